/*
 * Turns a text selection, given as two cell positions and an optional clip, into the UTF-8 text it
 * covers and a highlight rectangle for each row with ink. The scene is first laid out into glyph
 * hits and opaque rectangles, and the text is then read back from the hits row by row, so gaps
 * between glyphs become spaces and covered glyphs drop out. The region check runs once before the
 * layout, to skip that work when nothing is selected, and again on the hits to get the limits.
 */
#include "ui/layout/selection.hpp"

#include <encoding/utf8.hpp>
#include <gfx/numeric.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace ui::layout {
namespace {

using gfx::scene::resolve::OpaqueRect;
using gfx::scene::resolve::TextHit;

// All limits are inclusive cell indices. The first and last pairs hold the clip, the start and end
// pairs the ordered selection; end_row may lie past the grid, and last_row then stops the walk.
struct Bounds {
    std::uint64_t first_col, last_col, first_row, last_row;
    std::uint64_t start_col, start_row, end_col, end_row;
};

// Ordered ends and the clipped region; none when the selection covers nothing.
std::optional<Bounds> region(std::uint64_t w, std::uint64_t h, const TextSelection& sel) {
    std::uint64_t sc = sel.anchor_col, sr = sel.anchor_row, ec = sel.current_col, er = sel.current_row;
    // Row decides before column: an anchor at row 5, column 2 with a current end at row 3, column
    // 9 is swapped, so the region starts at row 3, column 9.
    const bool anchor_first = sr < er || (sr == er && sc <= ec);
    if (!anchor_first) {
        std::swap(sc, ec);
        std::swap(sr, er);
    }
    // A height of 0 also returns here, since sr >= 0 holds, so neither subtraction below can wrap.
    if (w == 0 || sr >= h) return std::nullopt;
    Bounds b{0, w - 1, 0, h - 1, sc, sr, ec, er};
    if (sel.clip) {
        const auto& c = *sel.clip;
        b.first_col = gfx::num::sat_cast<std::uint64_t>(gfx::num::fmax_nan(c.x, 0.0f));
        // The far edge is rounded up, then made inclusive: x = 2.5 and w = 3 give 5.5, then 6,
        // then last column 5. The lower bound of 1 keeps the subtraction from wrapping.
        b.last_col = std::min(w - 1, gfx::num::sat_cast<std::uint64_t>(gfx::num::fmax_nan(std::ceil(c.x + c.w), 1.0f)) - 1);
        b.first_row = gfx::num::sat_cast<std::uint64_t>(gfx::num::fmax_nan(c.y, 0.0f));
        if (er < b.first_row) return std::nullopt;
        b.last_row = std::min(h - 1, gfx::num::sat_cast<std::uint64_t>(gfx::num::fmax_nan(std::ceil(c.y + c.h), 1.0f)) - 1);
    }
    if (b.last_row < sr || b.last_col < b.first_col) return std::nullopt;
    b.start_col = std::min(b.start_col, w - 1);
    b.end_col = std::min(b.end_col, w - 1);
    return b;
}

bool occluded(const TextHit& g, const std::vector<OpaqueRect>& opaque) {
    // The glyph's centre decides: a hit from 4 to 6 in row 2 is tested at (5, 2.5). Rectangle
    // edges are half-open, and only one with a higher index than the glyph can hide it.
    const float cx = (g.x0 + g.x1) / 2.0f;
    const float cy = g.y + 0.5f;
    for (const auto& o : opaque) {
        if (o.index > g.index && cx >= o.rect.x && cx < o.rect.x + o.rect.w && cy >= o.rect.y &&
            cy < o.rect.y + o.rect.h) {
            return true;
        }
    }
    return false;
}

bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

}  // namespace

SelectionResult selection_from_cells(std::vector<TextHit> hits, const std::vector<OpaqueRect>& opaque,
                                     std::uint64_t width, std::uint64_t height, const TextSelection& sel) {
    const auto b = region(width, height, sel);
    if (!b) return {};
    std::map<std::uint64_t, std::vector<TextHit>> rows;
    const std::uint64_t row_from = std::max(b->start_row, b->first_row);
    const std::uint64_t row_to = std::min(b->end_row, b->last_row);
    for (auto& g : hits) {
        if (g.row < row_from || g.row > row_to || occluded(g, opaque)) continue;
        rows[g.row].push_back(g);
    }
    SelectionResult out;
    std::string text;
    bool blank = true;
    for (std::uint64_t r = row_from; r <= row_to; ++r) {
        // The break comes before the row is examined, so a row without hits still gives an empty
        // line.
        if (r != row_from) text.push_back('\n');
        // Only the first and last rows are cut by the selection's columns. clamp needs first_col
        // <= last_col, which region() has checked.
        const std::uint64_t a = std::clamp(r == b->start_row ? b->start_col : 0, b->first_col, b->last_col);
        const std::uint64_t z = std::clamp(r == b->end_row ? b->end_col : width - 1, b->first_col, b->last_col);
        if (z < a) continue;
        const float fa = static_cast<float>(a), fz1 = static_cast<float>(z) + 1.0f;
        std::vector<TextHit> gs;
        if (auto it = rows.find(r); it != rows.end()) {
            for (const auto& g : it->second) {
                // Any overlap counts: with columns 3 to 5 the span is [3, 6), so a wide glyph from
                // 2 to 4 is taken whole.
                if (g.x1 > fa && g.x0 < fz1) gs.push_back(g);
            }
        }
        std::stable_sort(gs.begin(), gs.end(), [](const TextHit& p, const TextHit& q) {
            return gfx::num::total_order_key(p.x0) < gfx::num::total_order_key(q.x0);
        });
        std::u32string line;
        float cursor = fa;
        const TextHit* last_ink = nullptr;
        float ymin = 0, ymax = 0;
        for (const auto& g : gs) {
            // The cursor starts at the row's left limit, so leading blanks are kept: cursor 3 and
            // a glyph at 6.4 give three spaces.
            const float gap = gfx::num::round_half_away(std::floor(g.x0) - cursor);
            const auto n = gfx::num::sat_cast<std::int64_t>(gap);
            if (n > 0) line.append(static_cast<std::size_t>(n), U' ');
            line.push_back(g.ch);
            // Taking the maximum keeps a glyph that overlaps a wider one from moving the cursor
            // back and adding spaces.
            cursor = gfx::num::fmax_nan(cursor, g.x1);
            if (g.ch != U' ') last_ink = &g;
        }
        while (!line.empty() && white_space(line.back())) line.pop_back();
        for (char32_t c : line) {
            if (!white_space(c)) blank = false;
            encoding::utf8::append(text, c);
        }
        // The rectangle runs from the first hit to the last one that is not a space, and is tall
        // enough for every hit in the row.
        if (last_ink) {
            ymin = gs.front().y;
            ymax = gs.front().y;
            for (const auto& g : gs) {
                ymin = std::min(ymin, g.y);
                ymax = std::max(ymax, g.y);
            }
            const float x = gs.front().x0;
            out.rects.push_back({x, ymin, last_ink->x1 - x, (ymax + 1.0f) - ymin});
        }
    }
    // A selection of nothing but white space gives no rectangles either.
    if (blank) return {};
    out.text = std::move(text);
    return out;
}

SelectionResult selection_text(const gfx::scene::Scene& scene, std::uint64_t width, std::uint64_t height,
                               const TextSelection& sel) {
    if (!region(width, height, sel)) return {};
    gfx::scene::resolve::LayoutSink sink;
    sink.row_limit = height;
    gfx::scene::resolve::resolve_layout(
        scene, {0, 0, static_cast<float>(width), static_cast<float>(height)}, 0.2f, sink);
    return selection_from_cells(std::move(sink.hits), sink.opaque, width, height, sel);
}

}  // namespace ui::layout
