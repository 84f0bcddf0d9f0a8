#include "gfx/image/draw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "image/pixel.hpp"

namespace gfx::image::draw {

using detail::ci;
using detail::put;

std::uint32_t pack_channel(float c) noexcept { return detail::chan(c); }
std::uint32_t pack(Rgba c) noexcept { return detail::chan(c.r) << 16 | detail::chan(c.g) << 8 | detail::chan(c.b); }

void blend_pixel(const BandTarget& t, std::int32_t x, std::int32_t y, Rgba c) noexcept { put(t, x, y, c, c.a); }

bool mask_has(Mask mask, std::int32_t x, std::int32_t y) noexcept {
    const auto* spans = mask->row(y);
    if (!spans) return false;
    const float xf = static_cast<float>(x);
    for (const raster::Span& s : *spans)
        if (std::ceil(s.x0 - 0.5f) <= xf && xf < std::ceil(s.x1 - 0.5f)) return true;
    return false;
}

namespace {

Bounds isect(Bounds a, Bounds b) noexcept { return scene::resolve::intersect(a, b); }

// Signed distance of (px, py) to a rounded rectangle centred at (cx, cy).
struct Dist {
    float d;
    // Every pixel of the row nearer the centre has this very distance: beside
    // a straight top or bottom edge, d = qy - r whatever qx (sqrt(qy * qy) is qy).
    bool flat;
};
inline Dist rr_distance(float px, float py, float cx, float cy, float hw, float hh, float r) noexcept {
    const float qx = std::fabs(px - cx) - (hw - r), qy = std::fabs(py - cy) - (hh - r);
    const float mx = num::fmax_nan(qx, 0.0f), my = num::fmax_nan(qy, 0.0f);
    return {num::fmin_nan(num::fmax_nan(qx, qy), 0.0f) + std::sqrt(mx * mx + my * my) - r, qx <= 0.0f && qy > 0.0f};
}

struct PixelBox {
    std::int32_t r0, r1, c0, c1;
};

// Rows floor(top)..ceil(bottom) within the band, columns floor(left) (>= 0) .. ceil(right) within the width.
PixelBox box_of(const BandTarget& t, Bounds vis) noexcept {
    PixelBox b;
    b.r0 = std::max(ci(std::floor(vis.y)), t.y0);
    b.r1 = std::min(ci(std::ceil(vis.y + vis.h)), t.y1);
    b.c0 = std::max(ci(std::floor(vis.x)), 0);
    b.c1 = std::min(ci(std::ceil(vis.x + vis.w)), t.width);
    return b;
}

// Coverage of one pixel, and whether every pixel of the row nearer the
// shape's centre gets the very same coverage (the shapes' distance grows
// monotonically with the horizontal distance from the centre, and so does
// its float evaluation).
struct Cov {
    float cov;
    bool inner;
};

// Runs an analytic shape over the pixels whose centres lie in vis (bounds
// inclusive) and pass the mask. Per row, pixels are shaded from both ends
// inward until a pixel whose coverage holds for all the pixels nearer the
// centre; that inner run is painted whole, with the same result as shading
// it pixel by pixel.
template <class F>
void shade(const BandTarget& t, Bounds vis, Rgba colour, Mask mask, F f) noexcept {
    const PixelBox b = box_of(t, vis);
    const float left = vis.x, right = vis.x + vis.w, top = vis.y, bottom = vis.y + vis.h;
    const std::uint32_t packed = pack(colour);
    for (std::int32_t y = b.r0; y < b.r1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        if (!(py >= top && py <= bottom)) continue;
        std::uint32_t* row = t.row(y);
        const auto* spans = mask ? mask->row(y) : nullptr;
        if (mask && !spans) continue;
        float inner_cov = 0;
        auto one = [&](std::int32_t x) -> int {  // -1 skipped, 0 shaded, 1 inner
            const float px = static_cast<float>(x) + 0.5f;
            if (!(px >= left && px <= right)) return -1;
            const Cov c = f(px, py);
            if (!mask || mask_has(mask, x, y)) {
                const float a = c.cov * colour.a;
                if (a >= 1.0f)
                    row[x] = packed;
                else if (a > 0.0f)
                    row[x] = detail::blend_word(row[x], colour, a);
            }
            inner_cov = c.cov;
            return c.inner ? 1 : 0;
        };
        std::int32_t l = b.c0;
        for (; l < b.c1; ++l)
            if (one(l) == 1) break;
        if (l >= b.c1) continue;
        const float left_cov = inner_cov;
        std::int32_t r = b.c1 - 1;
        for (; r > l; --r)
            if (one(r) == 1) break;
        // (l, r) exclusive: the inner run between the two inner pixels already shaded.
        const std::int32_t i0 = l + 1, i1 = r;
        if (i0 >= i1) continue;
        if (!(inner_cov == left_cov)) {  // not expected; shade the run pixel by pixel
            for (std::int32_t x = i0; x < i1; ++x) one(x);
            continue;
        }
        const float a = inner_cov * colour.a;
        if (!mask) {
            detail::paint_run(row, i0, i1, colour, a);
            continue;
        }
        for (const raster::Span& s : *spans) {
            const std::int32_t c0 = std::max(ci(std::ceil(s.x0 - 0.5f)), i0);
            const std::int32_t c1 = std::min(ci(std::ceil(s.x1 - 0.5f)), i1);
            detail::paint_run(row, c0, c1, colour, a);
        }
    }
}

}  // namespace

void fill_rect(const BandTarget& t, Bounds r, Rgba colour, Mask mask) noexcept {
    if (!(colour.a > 0.0f)) return;
    if (!mask) {
        const std::int32_t c0 = std::max(ci(std::ceil(r.x - 0.5f)), 0);
        const std::int32_t c1 = std::min(ci(std::ceil(r.x + r.w - 0.5f)), t.width);
        const std::int32_t r0 = std::max(ci(std::ceil(r.y - 0.5f)), t.y0);
        const std::int32_t r1 = std::min(ci(std::ceil(r.y + r.h - 0.5f)), t.y1);
        if (c0 >= c1) return;
        for (std::int32_t y = r0; y < r1; ++y) detail::paint_run(t.row(y), c0, c1, colour, colour.a);
        return;
    }
    const std::int32_t r0 = std::max(ci(std::floor(r.y)), t.y0);
    const std::int32_t r1 = std::min(ci(std::ceil(r.y + r.h)), t.y1);
    for (std::int32_t y = r0; y < r1; ++y) {
        const auto* spans = mask->row(y);
        if (!spans) continue;
        for (const raster::Span& s : *spans) {
            const std::int32_t c0 = std::max(ci(std::ceil(num::fmax_nan(r.x, s.x0) - 0.5f)), 0);
            const std::int32_t c1 = std::min(ci(std::ceil(num::fmin_nan(r.x + r.w, s.x1) - 0.5f)), t.width);
            if (c0 < c1) detail::paint_run(t.row(y), c0, c1, colour, colour.a);
        }
    }
}

void fill_rounded_rect(const BandTarget& t, Bounds r, float radius, Bounds clip, Rgba colour, Mask mask) noexcept {
    if (r.w < 0 || r.h < 0) return;
    const float hw = r.w / 2, hh = r.h / 2;
    const float rad = num::clampf(radius, 0.0f, num::fmin_nan(hw, hh));
    const Bounds vis = isect(r, clip);
    if (!(vis.w > 0) || !(vis.h > 0)) return;
    const float cx = r.x + hw, cy = r.y + hh;
    shade(t, vis, colour, mask, [&](float px, float py) {
        const Dist d = rr_distance(px, py, cx, cy, hw, hh, rad);
        const float c = num::clampf(0.5f - d.d, 0.0f, 1.0f);
        return Cov{c, c == 1.0f || d.flat};
    });
}

void stroke_rounded_rect(const BandTarget& t, Bounds r, float radius, float width, Bounds clip, Rgba colour,
                         Mask mask) noexcept {
    if (r.w < 0 || r.h < 0) return;
    const float hw = r.w / 2, hh = r.h / 2;
    const float rad = num::clampf(radius, 0.0f, num::fmin_nan(hw, hh));
    const float hb = width / 2;
    const float g = 1.0f + hb;
    const Bounds vis = isect(Bounds{r.x - g, r.y - g, r.w + 2 * g, r.h + 2 * g}, clip);
    if (!(vis.w > 0) || !(vis.h > 0)) return;
    const float cx = r.x + hw, cy = r.y + hh;
    shade(t, vis, colour, mask, [&](float px, float py) {
        const Dist d = rr_distance(px, py, cx, cy, hw, hh, rad);
        const float c = num::clampf(hb + 0.5f - std::fabs(d.d), 0.0f, 1.0f);
        return Cov{c, (d.d < 0.0f && c == 0.0f) || d.flat};
    });
}

void stroke_rect(const BandTarget& t, Bounds r, Bounds clip, Rgba colour, Mask mask) noexcept {
    // The four edges lie within this box: wholly beside the clip, none of them draws.
    const float bx0 = r.x + std::min(r.w - 1, 0.0f), bx1 = r.x + std::max(r.w, 1.0f);
    const float by0 = r.y + std::min(r.h - 1, 0.0f), by1 = r.y + std::max(r.h, 1.0f);
    if (bx1 <= clip.x || bx0 >= clip.x + clip.w || by1 <= clip.y || by0 >= clip.y + clip.h) return;
    const Bounds edges[4] = {{r.x, r.y, r.w, 1}, {r.x, r.y + r.h - 1, r.w, 1}, {r.x, r.y, 1, r.h},
                             {r.x + r.w - 1, r.y, 1, r.h}};
    for (const Bounds& e : edges) fill_rect(t, isect(e, clip), colour, mask);
}

void draw_shadow(const BandTarget& t, Bounds r, float radius, float blur, float offset_x, float offset_y, Bounds clip,
                 Rgba colour, Mask mask) noexcept {
    if (r.w < 0 || r.h < 0) return;
    const float hw = r.w / 2, hh = r.h / 2;
    const float s = num::fmax_nan(blur, 0.6f);
    const Bounds m{r.x + offset_x, r.y + offset_y, r.w, r.h};
    const float rad = num::clampf(radius, 0.0f, num::fmin_nan(hw, hh));
    const float g = 3 * s;
    const Bounds vis = isect(Bounds{m.x - g, m.y - g, m.w + 2 * g, m.h + 2 * g}, clip);
    if (!(vis.w > 0) || !(vis.h > 0)) return;
    const float cx = m.x + hw, cy = m.y + hh;
    const float k = 2 * s * s;
    // Beside the straight edges the same distances come back row after row (and
    // pixel after pixel along a row): their falloff is remembered by distance.
    struct Memo {
        float d = std::numeric_limits<float>::quiet_NaN();
        float i = 0;
    };
    Memo memo[64];
    shade(t, vis, colour, mask, [&](float px, float py) {
        const Dist dist = rr_distance(px, py, cx, cy, hw, hh, rad);
        const float d = dist.d;
        if (d <= 0) return Cov{1.0f, true};
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(d);
        Memo& m = memo[(bits ^ (bits >> 7) ^ (bits >> 15)) & 63];
        if (!(m.d == d)) {
            m.d = d;
            m.i = std::exp(-(d * d) / k);
        }
        return Cov{num::fmin_nan(m.i, 1.0f), dist.flat};
    });
}

void fill_run(const BandTarget& t, std::int32_t row, std::int32_t x0, std::int32_t x1, float coverage, Rgba colour,
              Mask mask) noexcept {
    if (row < t.y0 || row >= t.y1) return;
    const float a = coverage * colour.a;
    std::uint32_t* p = t.row(row);
    if (!mask) {
        detail::paint_run(p, std::max(x0, 0), std::min(x1, t.width), colour, a);
        return;
    }
    const auto* spans = mask->row(row);
    if (!spans) return;
    const float fx0 = static_cast<float>(x0), fx1 = static_cast<float>(x1);
    for (const raster::Span& s : *spans) {
        const float lo = num::fmax_nan(fx0, s.x0), hi = num::fmin_nan(fx1, s.x1);
        if (!(lo < hi)) continue;
        const std::int32_t c0 = std::max(ci(num::round_half_away(lo)), 0);
        const std::int32_t c1 = std::min(ci(num::round_half_away(hi)), t.width);
        detail::paint_run(p, c0, c1, colour, a);
    }
}

namespace {
struct Edge {
    Vec2 a, b;
    float ymin, ymax;
    float x;  // crossing of the current sub-scanline
};
struct Cross {
    float x;
    int dir;
};
// round(clamp(v, 0, 1) * 255) of a block of cells, halves away from zero (NaN gives 0);
// written without branches so that it vectorises.
void quantise_block(const float* cells, std::uint8_t* q, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        float v = cells[i];
        v = v > 0.0f ? v : 0.0f;
        v = v < 1.0f ? v : 1.0f;
        const float s = v * 255.0f;
        const std::int32_t t = static_cast<std::int32_t>(s);
        const float fl = static_cast<float>(t);
        q[i] = static_cast<std::uint8_t>(t + (s - fl >= 0.5f ? 1 : 0));
    }
}
}  // namespace

void fill_polygons(const BandTarget& t, const raster::Polylines& polys, bool even_odd, Bounds clip, Rgba colour,
                   Mask mask) {
    Bounds bb = scene::resolve::polyline_bounds(polys);
    bool any = false;
    for (const auto& pl : polys)
        if (!pl.empty()) any = true;
    if (!any) return;
    const float X0 = num::fmax_nan(bb.x, clip.x), X1 = num::fmin_nan(bb.x + bb.w, clip.x + clip.w);
    const float Y0 = num::fmax_nan(bb.y, clip.y), Y1 = num::fmin_nan(bb.y + bb.h, clip.y + clip.h);
    const std::int32_t col0 = ci(std::floor(X0)), col1 = ci(std::ceil(X1));
    if (!(col1 - static_cast<std::int64_t>(col0) >= 1)) return;
    const std::size_t ncols = static_cast<std::size_t>(static_cast<std::int64_t>(col1) - col0);
    std::int32_t row = ci(std::floor(Y0));
    // Rows outside the band are computed by no one: each row depends on its own sub-scanlines only.
    if (row < t.y0) row = t.y0;

    std::vector<Edge> edges;
    for (const auto& pl : polys)
        for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
            const Vec2 a = pl[i], b = pl[i + 1];
            if (a.y == b.y) continue;  // never crosses: (sy >= a.y) == (sy >= b.y)
            if (a.y != a.y || b.y != b.y) continue;  // no defined crossing
            edges.push_back({a, b, std::min(a.y, b.y), std::max(a.y, b.y), 0.0f});
        }
    std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) { return l.ymin < r.ymin; });
    std::size_t next_edge = 0;
    std::vector<Edge*> active;
    std::vector<Cross> xs;
    std::vector<float> cells(ncols);  // kept zero outside the columns a row touched
    std::vector<std::uint8_t> qs(ncols);
    struct Sp {
        float xa, xb;
        std::int64_t first, last;  // columns relative to col0
    };
    struct Range {
        std::int64_t a, b;  // [a, b)
    };
    std::vector<Sp> spans[4];
    std::vector<Range> full, next_full;

    // One column of a span, as the coverage accumulation computes it.
    auto add_col = [&](std::int64_t c, float xa, float xb) {
        const float fc = static_cast<float>(c + col0);
        cells[static_cast<std::size_t>(c)] +=
            num::clampf(num::fmin_nan(xb, fc + 1.0f) - num::fmax_nan(xa, fc), 0.0f, 1.0f) * 0.25f;
    };

    for (; static_cast<float>(row) < Y1 && row < t.y1; ++row) {
        // 1. The spans of the four sub-scanlines.
        bool all_four = true;
        for (int p = 0; p < 4; ++p) {
            spans[p].clear();
            const float sy = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
            if (!(sy >= Y0 && sy < Y1)) {
                all_four = false;
                continue;
            }
            while (next_edge < edges.size() && edges[next_edge].ymin <= sy) active.push_back(&edges[next_edge++]);
            std::erase_if(active, [sy](const Edge* e) { return !(sy < e->ymax); });
            xs.clear();
            for (Edge* e : active) {
                const Vec2 a = e->a, b = e->b;
                e->x = a.x + (b.x - a.x) * (sy - a.y) / (b.y - a.y);
            }
            // The active edges stay ordered by their last crossing, so from one
            // sub-scanline to the next this insertion sort has little to move.
            // (The order of equal x values does not change the spans.)
            for (std::size_t i = 1; i < active.size(); ++i) {
                Edge* e = active[i];
                const std::int32_t k = num::total_order_key(e->x);
                std::size_t j = i;
                while (j > 0 && num::total_order_key(active[j - 1]->x) > k) {
                    active[j] = active[j - 1];
                    --j;
                }
                active[j] = e;
            }
            for (const Edge* e : active) {
                const Vec2 a = e->a, b = e->b;
                if ((sy >= a.y) == (sy >= b.y)) continue;
                xs.push_back({e->x, b.y > a.y ? 1 : -1});
            }
            auto span = [&](float xa, float xb) {
                xa = num::fmax_nan(xa, X0);
                xb = num::fmin_nan(xb, X1);
                if (!(xa < xb)) return;
                spans[p].push_back({xa, xb, static_cast<std::int64_t>(ci(std::floor(xa))) - col0,
                                    static_cast<std::int64_t>(ci(std::ceil(xb) - 1.0f)) - col0});
            };
            if (even_odd) {
                for (std::size_t i = 0; i + 1 < xs.size(); i += 2) span(xs[i].x, xs[i + 1].x);
            } else {
                int w = 0;
                float start = 0;
                for (const Cross& c : xs) {
                    if (w == 0) start = c.x;
                    w += c.dir;
                    if (w == 0) span(start, c.x);
                }
            }
        }
        // 2. Columns whole on all four sub-scanlines sum to exactly 1: coverage 255 without adding.
        full.clear();
        if (all_four) {
            for (const Sp& sp : spans[0])
                if (sp.first + 1 < sp.last) full.push_back({sp.first + 1, sp.last});
            for (int p = 1; p < 4 && !full.empty(); ++p) {
                next_full.clear();
                std::size_t i = 0;
                for (const Sp& sp : spans[p]) {
                    if (!(sp.first + 1 < sp.last)) continue;
                    const Range r{sp.first + 1, sp.last};
                    while (i < full.size() && full[i].b <= r.a) ++i;
                    for (std::size_t k = i; k < full.size() && full[k].a < r.b; ++k) {
                        const std::int64_t a = std::max(full[k].a, r.a), b = std::min(full[k].b, r.b);
                        if (a < b) next_full.push_back({a, b});
                    }
                }
                std::swap(full, next_full);
            }
        }
        // 3. Everything else is accumulated column by column, sub-scanline by sub-scanline.
        std::int64_t lo = static_cast<std::int64_t>(ncols), hi = 0;
        for (int p = 0; p < 4; ++p) {
            std::size_t fi = 0;
            for (const Sp& sp : spans[p]) {
                lo = std::min(lo, sp.first);
                hi = std::max(hi, sp.last + 1);
                if (!(sp.first + 1 < sp.last)) {
                    for (std::int64_t c = sp.first; c <= std::max(sp.last, sp.first); ++c) add_col(c, sp.xa, sp.xb);
                    continue;
                }
                add_col(sp.first, sp.xa, sp.xb);
                std::int64_t c = sp.first + 1;
                while (fi < full.size() && full[fi].b <= c) ++fi;
                while (c < sp.last) {
                    const std::int64_t stop = (fi < full.size() && full[fi].a < sp.last) ? full[fi].a : sp.last;
                    for (; c < stop; ++c) cells[static_cast<std::size_t>(c)] += 0.25f;
                    if (fi < full.size() && full[fi].a < sp.last) {
                        c = std::max(c, full[fi].b);
                        ++fi;
                    }
                }
                add_col(sp.last, sp.xa, sp.xb);
            }
        }
        if (lo >= hi) continue;
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(ncols));
        // 4. Runs of equal coverage.
        std::int64_t run_start = lo;
        std::uint32_t run_q = 0;
        bool open = false;
        auto emit = [&](std::int64_t end) {
            if (open && run_q != 0)
                fill_run(t, row, col0 + static_cast<std::int32_t>(run_start), col0 + static_cast<std::int32_t>(end),
                         static_cast<float>(run_q) / 255.0f, colour, mask);
        };
        auto push = [&](std::int64_t c, std::uint32_t q) {
            if (open && q == run_q) return;
            emit(c);
            run_q = q;
            run_start = c;
            open = true;
        };
        std::size_t fi = 0;
        for (std::int64_t c = lo; c < hi;) {
            while (fi < full.size() && full[fi].b <= c) ++fi;
            if (fi < full.size() && full[fi].a <= c) {
                push(c, 255);
                c = full[fi].b;
                continue;
            }
            const std::int64_t stop = fi < full.size() ? std::min(full[fi].a, hi) : hi;
            const auto from = static_cast<std::size_t>(c), count = static_cast<std::size_t>(stop - c);
            quantise_block(cells.data() + from, qs.data() + from, count);
            std::fill(cells.begin() + static_cast<std::ptrdiff_t>(from),
                      cells.begin() + static_cast<std::ptrdiff_t>(from + count), 0.0f);
            for (; c < stop; ++c) push(c, qs[static_cast<std::size_t>(c)]);
        }
        emit(hi);
    }
}

void ImageSink::draw_primitive(ImageSink& sink, scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip) {
    using namespace scene::resolve;
    const float cw = sink.cell_w, ch = sink.cell_h;
    const Bounds pc{clip.rect.x * cw, clip.rect.y * ch, clip.rect.w * cw, clip.rect.h * ch};
    const cells::SharedMask held = cells::clip_mask(sink.masks, clip, cw, ch, pc);
    const Mask mask = held.get();
    const BandTarget& t = sink.target;
    auto px = [&](Bounds r) { return Bounds{r.x * cw, r.y * ch, r.w * cw, r.h * ch}; };
    switch (p.kind()) {
        case PrimitiveKind::Rect: {
            const auto& r = std::get<prim::Rect>(p.v);
            const Bounds b = px(r.rect);
            if (r.radius > 0) {
                fill_rounded_rect(t, b, r.radius * ch, pc, r.colour, mask);
            } else {
                const float x0 = num::fmax_nan(b.x, pc.x), y0 = num::fmax_nan(b.y, pc.y);
                const float x1 = num::fmin_nan(b.x + b.w, pc.x + pc.w), y1 = num::fmin_nan(b.y + b.h, pc.y + pc.h);
                fill_rect(t, Bounds{x0, y0, num::fmax_nan(x1 - x0, 0.0f), num::fmax_nan(y1 - y0, 0.0f)}, r.colour, mask);
            }
            break;
        }
        case PrimitiveKind::Border: {
            const auto& r = std::get<prim::Border>(p.v);
            if (r.radius > 0)
                stroke_rounded_rect(t, px(r.rect), r.radius * ch, 1.4f * sink.quarter, pc, r.colour, mask);
            else
                stroke_rect(t, px(r.rect), pc, r.colour, mask);
            break;
        }
        case PrimitiveKind::Text: {
            const auto& r = std::get<prim::Text>(p.v);
            draw_text(t, r.pos.x * cw, r.pos.y * ch, r.text, pc, r.colour, sink.pixel_scale,
                      TextStyle{r.scale, r.font, r.bold, r.italic, r.underline}, mask);
            break;
        }
        case PrimitiveKind::Poly: {
            auto& r = std::get<prim::Poly>(p.v);
            // The primitive's own polylines are consumed: scale them in place.
            for (auto& pl : r.polylines)
                for (Vec2& v : pl) v = {v.x * cw, v.y * ch};
            fill_polygons(t, r.polylines, r.even_odd != 0, pc, r.colour, mask);
            break;
        }
        case PrimitiveKind::Image: {
            const auto& r = std::get<prim::Image>(p.v);
            draw_image(t, px(r.rect), *r.bitmap, r.opacity, pc, mask);
            break;
        }
        case PrimitiveKind::Shadow: {
            const auto& r = std::get<prim::Shadow>(p.v);
            draw_shadow(t, px(r.rect), r.radius * ch, r.blur * 7.0f * sink.quarter, r.offset_x * cw, r.offset_y * ch,
                        pc, r.colour, mask);
            break;
        }
    }
}

}  // namespace gfx::image::draw

namespace gfx::scene::resolve {

void resolve_image(const Scene& scene, Bounds viewport, float tolerance, image::draw::ImageSink& sink) {
    ResolveStacks stacks;
    resolve_walk(scene, viewport, tolerance, stacks, sink);
}

}  // namespace gfx::scene::resolve
