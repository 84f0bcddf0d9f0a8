/*
 * Draws a scene as a grid of character cells. render_cells makes a grid in the clear colour and
 * passes a sink through resolve_cells to the scene walk; the sink's call operator forwards a
 * primitive and its clip to draw_primitive, which obtains the clip mask and chooses the drawing
 * function by type. Drawing changes the cells in place, so order matters: a later primitive blends
 * with or replaces what is there. Fills work on backgrounds, text and borders set characters and
 * foregrounds, and images use both colours of a half block to show two samples per cell.
 */
#include "gfx/cells/cells.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "../font/chars.hpp"
#include "gfx/font/font.hpp"
#include "gfx/numeric.hpp"
#include "gfx/scene/resolve_walk.hpp"

namespace gfx::cells {

using scene::resolve::ClipState;
using scene::resolve::Primitive;
namespace prim = scene::resolve::prim;

namespace {

constexpr char32_t kCaret = 0x258F;        // left one-eighth block
constexpr char32_t kUpperHalf = 0x2580;    // upper half block
constexpr float kTolerance = 0.2f;

// floor(v) as a cell index; NaN has none.
bool cell_index(float v, std::int64_t& out) {
    // NaN is the one value not equal to itself, and it has no cell to be cast to.
    if (v != v) return false;
    out = num::sat_cast<std::int64_t>(std::floor(static_cast<double>(v)));
    return true;
}

std::int64_t floor_i(double v) { return num::sat_cast<std::int64_t>(std::floor(v)); }
std::int64_t ceil_i(double v) { return num::sat_cast<std::int64_t>(std::ceil(v)); }

// The weight a belongs to c. The result's alpha is set to 1 and the base's alpha is ignored, so
// blended cell colours stay opaque.
Rgba mix(Rgba base, Rgba c, float a) {
    return {base.r * (1 - a) + c.r * a, base.g * (1 - a) + c.g * a, base.b * (1 - a) + c.b * a, 1.0f};
}

bool in_grid(const CellSink& s, std::int64_t col, std::int64_t row) {
    return col >= 0 && row >= 0 && col < static_cast<std::int64_t>(s.columns) &&
           row < static_cast<std::int64_t>(s.rows);
}

bool mask_ok(const SpanMask* mask, std::int64_t col, std::int64_t row) {
    // No mask means no restriction. Otherwise the centre of the cell decides.
    return !mask || mask->contains(static_cast<float>(col) + 0.5f, static_cast<float>(row) + 0.5f);
}

// The cell lies inside the clip rectangle (its top-left corner), in the grid and in the mask.
bool cell_inside(const CellSink& s, const Bounds& clip, const SpanMask* mask, std::int64_t col, std::int64_t row) {
    const double c = static_cast<double>(col), r = static_cast<double>(row);
    // Half-open, so neighbouring clips do not both claim a cell. With clip.x = 1.5 and clip.w = 3,
    // columns 2, 3 and 4 pass. Written as a negated test, it also turns away a NaN clip.
    if (!(clip.x <= c && c < static_cast<double>(clip.x + clip.w))) return false;
    if (!(clip.y <= r && r < static_cast<double>(clip.y + clip.h))) return false;
    return in_grid(s, col, row) && mask_ok(mask, col, row);
}

// The cell overlaps the clip rectangle, lies in the grid and in the mask.
bool cell_overlaps(const CellSink& s, const Bounds& clip, const SpanMask* mask, std::int64_t col, std::int64_t row) {
    const double c = static_cast<double>(col), r = static_cast<double>(row);
    // Any shared part is enough: with clip.x = 1.5 and clip.w = 3, column 1 passes here although
    // cell_inside rejects it.
    if (!(c < static_cast<double>(clip.x + clip.w) && c + 1 > clip.x)) return false;
    if (!(r < static_cast<double>(clip.y + clip.h) && r + 1 > clip.y)) return false;
    return in_grid(s, col, row) && mask_ok(mask, col, row);
}

void fill_cell(Cell& cell, Rgba colour) {
    // An opaque fill hides what was there, so the character becomes a space and its style is
    // reset. A translucent one tints background and foreground alike, and the character stays
    // visible beneath it.
    if (colour.a >= 1.0f) {
        cell.bg = {colour.r, colour.g, colour.b, 1.0f};
        cell.ch = U' ';
        cell.scale = 1.0f;
        cell.font = 0;
        cell.bold = cell.italic = cell.underline = cell.strike = 0;
    } else {
        const float a = num::fmax_nan(colour.a, 0.0f);
        cell.bg = mix(cell.bg, colour, a);
        cell.fg = mix(cell.fg, colour, a);
    }
}

void draw_caret(CellSink& s, const prim::Rect& r, const Bounds& clip, const SpanMask* mask) {
    std::int64_t col, row;
    if (!cell_index(r.rect.x, col) || !cell_index(r.rect.y, row)) return;
    if (!cell_inside(s, clip, mask, col, row)) return;
    Cell& cell = s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
    // The caret is a character itself and would replace a letter, so it appears only in a blank
    // cell.
    if (cell.ch != U' ') return;
    cell.ch = kCaret;
    cell.fg = r.colour;
}

// The one character that `base` followed by the zero-width `mark` composes into (an "e" and a
// combining acute accent into "é"), or 0.
char32_t composed(char32_t base, char32_t mark) {
    // A code point takes at most 4 bytes in UTF-8, so two always fit.
    utf8proc_uint8_t in[8];
    utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(base), in);
    n += utf8proc_encode_char(static_cast<utf8proc_int32_t>(mark), in + n);
    utf8proc_int32_t buf[8];
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE);
    utf8proc_ssize_t got = utf8proc_decompose(in, n, buf, 8, options);
    // utf8proc answers a negative number on error and the needed length when the buffer is too
    // small; neither leaves usable contents.
    if (got < 1 || got > 8) return 0;
    got = utf8proc_normalize_utf32(buf, got, options);
    // Only a pair that merged into one code point counts. A base with no precomposed form for the
    // mark stays two long and gives 0.
    return got == 1 ? static_cast<char32_t>(buf[0]) : 0;
}

// Writes one line of text from the cell holding t.pos. Characters left of the grid or outside the
// clip still advance the column, so the visible rest keeps its place.
void draw_text(CellSink& s, const prim::Text& t, const Bounds& clip, const SpanMask* mask) {
    std::int64_t col, row;
    if (!cell_index(t.pos.x, col) || !cell_index(t.pos.y, row)) return;
    if (row < 0 || row >= static_cast<std::int64_t>(s.rows)) return;
    const float a = num::fmax_nan(t.colour.a, 0.0f);
    const std::int64_t columns = s.columns;
    Cell* last = nullptr;  // the cell the character before took, when drawn
    font::detail::for_each_char(t.text, [&](char32_t raw) {
        if (col >= columns) return;  // nothing further can land in the grid
        // A mark that composes with the character before it joins that character's cell, as a
        // terminal would draw it; any other zero-width character takes a cell as a space.
        if (last && zero_width(raw)) {
            if (const char32_t one = composed(last->ch, raw)) {
                last->ch = one;
                return;
            }
        }
        const char32_t c = printable(raw);
        // Cleared before the test, so a mark that follows an undrawn character cannot join an
        // earlier cell.
        last = nullptr;
        if (cell_overlaps(s, clip, mask, col, row)) {
            Cell& cell = s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
            last = &cell;
            cell.ch = c;
            cell.scale = t.scale;
            cell.font = t.font;
            cell.bold = t.bold;
            cell.italic = t.italic;
            cell.underline = t.underline;
            cell.strike = t.strike;
            // A cell has no alpha for its text, so translucent text is blended with the background
            // already there.
            cell.fg = a < 1.0f ? mix(cell.bg, t.colour, a) : t.colour;
        }
        const std::uint32_t w = char_width(c);
        // A character of width 2 at column 3 also takes column 4, whose ch of 0 marks it as the
        // right half. The next character starts at column 5. In the last column there is no right
        // half to write.
        if (w == 2 && cell_overlaps(s, clip, mask, col + 1, row))
            s.grid->at(static_cast<std::uint32_t>(col + 1), static_cast<std::uint32_t>(row)).ch = 0;
        col += w;
    });
}

// Shows two image samples in each cell: the upper half block paints the upper one as foreground,
// and the background shows the lower one.
void draw_image(CellSink& s, const prim::Image& im, const Bounds& clip, const SpanMask* mask) {
    const Bounds r = im.rect;
    // The negated comparisons reject NaN sizes as well as zero and negative ones.
    if (!(r.w > 0) || !(r.h > 0) || !im.bitmap) return;
    const Bounds v = scene::resolve::intersect(r, clip);
    if (!(v.w > 0) || !(v.h > 0)) return;
    const std::int64_t row0 = std::max<std::int64_t>(floor_i(v.y), 0);
    const std::int64_t row1 = std::min<std::int64_t>(s.rows, ceil_i(static_cast<double>(v.y + v.h)));
    const std::int64_t col0 = std::max<std::int64_t>(floor_i(v.x), 0);
    const std::int64_t col1 = std::min<std::int64_t>(s.columns, ceil_i(static_cast<double>(v.x + v.w)));
    const bitmap::Bitmap& bm = *im.bitmap;
    auto channel = [](std::uint32_t packed, int shift) {
        return static_cast<float>((packed >> shift) & 0xFFu) / 255.0f;
    };
    for (std::int64_t row = row0; row < row1; ++row) {
        for (std::int64_t col = col0; col < col1; ++col) {
            if (!mask_ok(mask, col, row)) continue;
            // Measured against the whole image rectangle, not the clipped part, so clipping does
            // not shift or stretch the picture. With r.x = 2 and r.w = 4, column 3 samples u = 1.5
            // / 4 = 0.375. The rows are sampled a quarter and three quarters down the cell. A cell
            // only partly covered can give a value outside 0 to 1, which sample_nearest clamps.
            const float u = (static_cast<float>(col) + 0.5f - r.x) / r.w;
            const float vu = (static_cast<float>(row) + 0.25f - r.y) / r.h;
            const float vl = (static_cast<float>(row) + 0.75f - r.y) / r.h;
            const std::uint32_t up = bm.sample_nearest(u, vu), lo = bm.sample_nearest(u, vl);
            const float au = num::clampf(channel(up, 24) * im.opacity, 0.0f, 1.0f);
            const float al = num::clampf(channel(lo, 24) * im.opacity, 0.0f, 1.0f);
            const Rgba cu{channel(up, 0), channel(up, 8), channel(up, 16), 1};
            const Rgba cl{channel(lo, 0), channel(lo, 8), channel(lo, 16), 1};
            Cell& cell = s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
            // Kept because bg is overwritten first, and both halves must blend with the earlier
            // background.
            const Rgba old = cell.bg;
            cell.bg = mix(old, cl, al);
            cell.fg = mix(old, cu, au);
            cell.ch = kUpperHalf;
            cell.scale = 1.0f;
            cell.font = 0;
            cell.bold = cell.italic = cell.underline = cell.strike = 0;
        }
    }
}

}  // namespace

CellGrid::CellGrid(std::uint32_t c, std::uint32_t r, Rgba clear) : columns(c), rows(r) {
    Cell blank;
    blank.bg = clear;
    cells.assign(static_cast<std::size_t>(c) * r, blank);
}

std::uint32_t char_width(char32_t c) noexcept { return font::cell_width(c); }

bool zero_width(char32_t c) noexcept {
    // Below U+00A0 every character takes its column (the controls are made spaces apart); past
    // the last code point or a surrogate it is no character at all, drawn as U+FFFD.
    if (c < 0xA0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)) == 0;
}

char32_t printable(char32_t c) noexcept {
    // Control characters must not reach the grid, but they still take a column. A zero-width
    // character gets here only after draw_text failed to join it to the one before.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return U' ';
    return zero_width(c) ? U' ' : c;
}

// fill_polylines needs the crossings from left to right, as it pairs neighbours or adds up
// windings. The sort is stable, so crossings at the same x keep their edge order.
void sort_by_x(std::vector<Crossing>& crossings) {
    num::stable_sort_total(crossings.begin(), crossings.end(), [](const Crossing& c) { return c.x; });
}

// Fills every cell the rectangle touches, even partly, as a whole cell: x = 1.2 with width 2 ends
// at 3.2 and covers columns 1, 2 and 3. With a mask, this happens for each of the row's spans, cut
// to the rectangle.
void fill_rect(CellSink& s, Bounds r, Rgba colour, const SpanMask* mask) {
    const std::int64_t row0 = std::max<std::int64_t>(floor_i(r.y), 0);
    const std::int64_t row1 = std::min<std::int64_t>(ceil_i(static_cast<double>(r.y + r.h)), s.rows);
    if (row0 >= row1) return;
    const float start = num::fmax_nan(r.x, 0.0f);
    const float end = num::fmin_nan(r.x + r.w, static_cast<float>(s.columns));
    if (start != start || end != end) return;
    auto cover = [&](std::int64_t row, std::int64_t c0, std::int64_t c1) {
        c0 = std::max<std::int64_t>(c0, 0);
        c1 = std::min<std::int64_t>(c1, s.columns);
        for (std::int64_t col = c0; col < c1; ++col)
            fill_cell(s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row)), colour);
    };
    for (std::int64_t row = row0; row < row1; ++row) {
        if (!mask) {
            cover(row, floor_i(start), ceil_i(end));
            continue;
        }
        const auto* spans = mask->row(static_cast<std::int32_t>(row));
        // A row without spans in the mask lets nothing through.
        if (!spans) continue;
        for (const raster::Span& sp : *spans) {
            const float a = std::max(sp.x0, start), b = std::min(sp.x1, end);
            if (!(a < b)) continue;
            cover(row, floor_i(a), std::min<std::int64_t>(ceil_i(b), s.columns));
        }
    }
}

void draw_border(CellSink& s, const prim::Border& b, const ClipState& clip, const SpanMask* mask) {
    std::int64_t x0, y0;
    if (!cell_index(b.rect.x, x0) || !cell_index(b.rect.y, y0)) return;
    const float right = b.rect.x + b.rect.w, bottom = b.rect.y + b.rect.h;
    if (right != right || bottom != bottom) return;
    // In floating point first, so an edge at minus infinity cannot overflow.
    const std::int64_t x1 = num::sat_cast<std::int64_t>(std::ceil(static_cast<double>(right)) - 1.0);
    const std::int64_t y1 = num::sat_cast<std::int64_t>(std::ceil(static_cast<double>(bottom)) - 1.0);
    // A border needs at least two columns and two rows, or opposite sides would fall on the same
    // cells. The far edge is the last cell touched: x = 2 with width 5 ends at 7, so x1 = 6.
    if (!(x0 < x1 && y0 < y1)) return;
    // Sets the character and foreground only, so the background drawn earlier remains.
    auto put = [&](std::int64_t col, std::int64_t row, char32_t ch) {
        if (!cell_inside(s, clip.rect, mask, col, row)) return;
        Cell& cell = s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
        cell.ch = ch;
        cell.fg = b.colour;
    };
    // Only the part of each line that can meet the grid is walked.
    const std::int64_t c_lo = std::max<std::int64_t>(x0 + 1, 0), c_hi = std::min<std::int64_t>(x1 - 1, s.columns);
    for (std::int64_t col = c_lo; col <= c_hi; ++col) {
        put(col, y0, U'─');
        put(col, y1, U'─');
    }
    const std::int64_t r_lo = std::max<std::int64_t>(y0 + 1, 0), r_hi = std::min<std::int64_t>(y1 - 1, s.rows);
    for (std::int64_t row = r_lo; row <= r_hi; ++row) {
        put(x0, row, U'│');
        put(x1, row, U'│');
    }
    // The side loops leave the corners out; they are written here. Any positive radius picks the
    // round characters, as a cell cannot show its size.
    const bool round = b.radius > 0;
    put(x0, y0, round ? U'╭' : U'┌');
    put(x1, y0, round ? U'╮' : U'┐');
    put(x0, y1, round ? U'╰' : U'└');
    put(x1, y1, round ? U'╯' : U'┘');
}

// Fills row by row: it finds where the edges cross the row's centre line, turns the crossings into
// spans by the fill rule, and tints the cells under them. The last point is not joined to the
// first, so a closed outline must repeat its starting point.
void fill_polylines(CellSink& s, const scene::resolve::Polylines& polylines, Rgba colour, bool even_odd, Bounds clip,
                    const SpanMask* mask) {
    // The vertical extent limits the walk to rows the shape can reach. Points with a NaN y are
    // left out of it.
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    bool any = false;
    for (const auto& pl : polylines)
        for (const scene::Vec2& p : pl) {
            if (p.y != p.y) continue;
            lo = std::min(lo, p.y);
            hi = std::max(hi, p.y);
            any = true;
        }
    if (!any) return;
    const double first = std::floor(static_cast<double>(num::fmax_nan(lo, clip.y)));
    const double limit = static_cast<double>(num::fmin_nan(hi, clip.y + clip.h));
    if (first != first || limit != limit) return;
    const float a = num::clampf(num::fmax_nan(colour.a, 0.0f), 0.0f, 1.0f);
    const float clip_end = clip.x + clip.w;
    std::vector<Crossing> crossings;
    std::vector<std::pair<float, float>> spans;
    // Rows above the grid tint nothing, so the walk starts at row 0 at the earliest.
    for (double r = std::max(first, 0.0); r < limit && r < static_cast<double>(s.rows); r += 1.0) {
        const float yc = static_cast<float>(r) + 0.5f;
        crossings.clear();
        for (const auto& pl : polylines)
            for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
                const scene::Vec2 p0 = pl[i], p1 = pl[i + 1];
                // Counts an edge only when its ends lie on different sides of the line. A vertex
                // exactly on the line is therefore not counted twice where an outline passes
                // through it, and horizontal edges drop out before the division by p1.y - p0.y.
                if ((yc >= p0.y) == (yc >= p1.y)) continue;
                // From (0, 0) to (4, 2), the line at 0.5 is crossed at x = 4 * 0.25 = 1, with
                // winding 1 because y grows.
                const float x = p0.x + (p1.x - p0.x) * ((yc - p0.y) / (p1.y - p0.y));
                crossings.push_back({x, p0.y < p1.y ? 1 : -1});
            }
        sort_by_x(crossings);
        spans.clear();
        if (even_odd) {
            for (std::size_t i = 0; i + 1 < crossings.size(); i += 2)
                spans.emplace_back(crossings[i].x, crossings[i + 1].x);
        } else {
            // Nonzero rule: a span opens when the sum leaves 0 and closes when it returns.
            // Windings 1, 1, -1, -1 at x = 1, 2, 3, 4 give one span from 1 to 4, where even-odd
            // gives 1 to 2 and 3 to 4.
            int wind = 0;
            float start = 0;
            for (const Crossing& c : crossings) {
                const int before = wind;
                wind += c.winding;
                if (before == 0 && wind != 0) start = c.x;
                else if (before != 0 && wind == 0) spans.emplace_back(start, c.x);
            }
        }
        const auto row = static_cast<std::int64_t>(r);
        for (auto [x0, x1] : spans) {
            x0 = std::max(x0, clip.x);
            x1 = std::min(x1, clip_end);
            if (!(x0 < x1)) continue;
            // Asks whether a cell centre lies between x0 and x1. From 2.8 to 3.2 both sides round
            // up to 3, so there is none; the middle, 3.0, picks cell 3 alone, where tint would
            // otherwise colour cells 2 and 3.
            if (!(std::ceil(x1 - 0.5f) > std::ceil(x0 - 0.5f))) {
                // A sliver between two cell centres still tints the cell under its middle.
                const float m = std::floor((x0 + x1) / 2.0f);
                x0 = std::max(m, clip.x);
                x1 = std::min(m + 1.0f, clip_end);
                if (!(x0 < x1)) continue;
            }
            // Colours each touched column's background and leaves its character and foreground
            // alone.
            auto tint = [&](float a0, float a1) {
                const std::int64_t c0 = floor_i(std::max(a0, 0.0f));
                const std::int64_t c1 = std::min<std::int64_t>(ceil_i(a1), s.columns);
                for (std::int64_t col = c0; col < c1; ++col) {
                    Cell& cell = s.grid->at(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
                    cell.bg = mix(cell.bg, colour, a);
                }
            };
            if (!mask) {
                tint(x0, x1);
                continue;
            }
            const auto* mspans = mask->row(static_cast<std::int32_t>(row));
            if (!mspans) continue;
            for (const raster::Span& sp : *mspans) {
                const float b0 = std::max(sp.x0, x0), b1 = std::min(sp.x1, x1);
                if (b0 < b1) tint(b0, b1);
            }
        }
    }
}

void draw_primitive(CellSink& s, Primitive&& p, const ClipState& clip) {
    // The shared pointer keeps the mask alive while the drawing functions use the raw pointer
    // taken from it.
    const SharedMask held = clip_mask(s.masks, clip, 1.0f, 1.0f, clip.rect);
    const SpanMask* mask = held.get();
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, prim::Rect>) {
                // A rectangle this thin and about one row tall is drawn as a caret, because
                // fill_rect would colour the whole cell.
                if (v.rect.w < 0.35f && v.rect.h <= 1.5f) draw_caret(s, v, clip.rect, mask);
                else fill_rect(s, scene::resolve::intersect(v.rect, clip.rect), v.colour, mask);
            } else if constexpr (std::is_same_v<T, prim::Border>) {
                draw_border(s, v, clip, mask);
            } else if constexpr (std::is_same_v<T, prim::Text>) {
                draw_text(s, v, clip.rect, mask);
            } else if constexpr (std::is_same_v<T, prim::Poly>) {
                fill_polylines(s, v.polylines, v.colour, v.even_odd != 0, clip.rect, mask);
                // Swapping with an empty value gives the memory back at once; clear would keep the
                // capacity.
                scene::resolve::Polylines().swap(v.polylines);
            } else if constexpr (std::is_same_v<T, prim::Image>) {
                draw_image(s, v, clip.rect, mask);
            } else if constexpr (std::is_same_v<T, prim::Shadow>) {
                // A shadow has no soft edge here: it is a plain fill grown on each side by a
                // quarter of the blur, up to one cell. A blur of 2 adds 0.5, a blur of 8 adds 1.
                const float e = num::fmin_nan(v.blur * 0.25f, 1.0f);
                const Bounds r{v.rect.x + v.offset_x - e, v.rect.y + v.offset_y - e, v.rect.w + 2 * e,
                               v.rect.h + 2 * e};
                fill_rect(s, scene::resolve::intersect(r, clip.rect), v.colour, mask);
            }
        },
        p.v);
}

void CellSink::operator()(Primitive&& p, const ClipState& clip) { draw_primitive(*this, std::move(p), clip); }

CellGrid render_cells(const scene::Scene& scene, std::uint32_t columns, std::uint32_t rows) {
    CellGrid grid(columns, rows, scene.clear_colour);
    CellSink sink;
    sink.columns = columns;
    sink.rows = rows;
    sink.grid = &grid;
    // The viewport has the grid's own size, so one unit is one column across and one row down. The
    // sink points at the local grid and must not be used after this call.
    scene::resolve::resolve_cells(scene, {0, 0, static_cast<float>(columns), static_cast<float>(rows)}, kTolerance,
                                  sink);
    return grid;
}

}  // namespace gfx::cells

namespace gfx::scene::resolve {

void resolve_cells(const Scene& scene, Bounds viewport, float tolerance, cells::CellSink& sink) {
    // Made anew for each call, so no clip or other walk state carries over from one scene to the
    // next.
    ResolveStacks st;
    resolve_walk(scene, viewport, tolerance, st, sink);
}

}  // namespace gfx::scene::resolve
