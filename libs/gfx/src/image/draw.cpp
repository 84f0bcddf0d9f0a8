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

void fill_polygons(const BandTarget& t, const raster::Polylines& polys, bool even_odd, Bounds clip, Rgba colour,
                   Mask mask) {
    // Rows outside the band are computed by no one: each row depends on its own sub-scanlines only.
    if (!mask) {
        // fill_run without a mask, with the short runs of edges (most runs) done in place.
        const std::uint32_t packed = pack(colour);
        // The rule is a function of the pixel and the coverage alone (the colour is fixed): edge
        // pixels over one background repeat it, so the last answer for each coverage is kept.
        struct Memo {
            std::uint32_t in = 0, out = 0;
            bool set = false;
        };
        Memo memo[256];
        const float* scale = detail::byte_scale().v;
        raster::coverage_rows(polys, even_odd, clip, t.y0, t.y1,
                              [&](std::int32_t row, std::span<const raster::CoverageRun> runs) {
            if (row < t.y0 || row >= t.y1) return;
            std::uint32_t* p = t.row(row);
            // Held in locals: the pixel stores could otherwise alias what the references reach.
            const std::int32_t width = t.width;
            const float alpha = colour.a;
            const float* const scales = scale;
            // Each run's first pixel is asked for before any is read, so that their cache
            // misses overlap instead of coming one after another.
            for (const raster::CoverageRun& r : runs)
                if (r.x0 >= 0 && r.x0 < width) __builtin_prefetch(p + r.x0, 1);
            for (const raster::CoverageRun& r : runs) {
                const std::uint8_t q = r.coverage;
                const float a = scales[q] * alpha;
                const std::int32_t c0 = std::max(r.x0, 0), c1 = std::min(r.x1, width);
                if (a >= 1.0f) {
                    if (c0 < c1) std::fill(p + c0, p + c1, packed);  // paint_run's opaque case
                } else if (c1 - c0 >= 8) {
                    detail::paint_run(p, c0, c1, colour, a);
                } else if (a > 0.0f) {
                    Memo& m = memo[q];
                    for (std::int32_t x = c0; x < c1; ++x) {
                        const std::uint32_t d = p[x];
                        if (!m.set || m.in != d) {
                            m = {d, detail::blend_word(d, colour, a), true};
                        }
                        p[x] = m.out;
                    }
                }
            }
        });
        return;
    }
    raster::coverage_runs(polys, even_odd, clip, t.y0, t.y1,
                          [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                              fill_run(t, row, x0, x1, detail::byte_scale().v[q], colour, mask);
                          });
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
