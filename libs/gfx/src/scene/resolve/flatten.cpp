/*
 * Turns paths into polylines and supplies the geometry around that step. flatten_path_into
 * transforms the points first and then cuts curves into straight pieces, so the tolerance is
 * measured in transformed units. A close element repeats the first point of the line, which is how
 * the stroker recognises a closed outline. The other functions compute boxes, combine transforms,
 * and stroke lines in a space where y is doubled.
 */
#include <cmath>

#include "gfx/numeric.hpp"
#include "gfx/raster/raster.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx::scene::resolve {

PathEls rect_path(Bounds r) {
    return {PathEl::move_to({r.x, r.y}), PathEl::line_to({r.x + r.w, r.y}), PathEl::line_to({r.x + r.w, r.y + r.h}),
            PathEl::line_to({r.x, r.y + r.h}), PathEl::close()};
}

namespace {

// The count grows with the root of the distance between the curve's ends; the control points play
// no part. Ends 27 apart at tolerance 0.3 give ceil(sqrt(90)) = 10 pieces, and the result stays
// within 2 to 64.
std::size_t segment_count(Vec2 s, Vec2 p, float tol) {
    const float d = std::fabs(p.x - s.x) + std::fabs(p.y - s.y);
    auto n = num::sat_cast<std::size_t>(std::ceil(std::sqrt(d / tol)));
    if (n < 3) n = 2;
    if (n > 64) n = 64;
    return n;
}

}  // namespace

void flatten_path_into(const PathEls& elements, const Affine& t, float tolerance, Polylines& out) {
    const float tol = num::fmax_nan(tolerance, 0.001f);
    Polyline c;
    // A lone move leaves one point and is dropped. The reset gives the moved-from vector a known
    // empty state for the next line.
    auto finish = [&] {
        if (c.size() >= 2) out.push_back(std::move(c));
        c = Polyline();
    };
    for (const PathEl& el : elements) {
        switch (el.kind) {
            case PathKind::MoveTo:
                finish();
                c.push_back(t.apply(el.p0));
                break;
            case PathKind::LineTo:
                c.push_back(t.apply(el.p0));
                break;
            case PathKind::QuadTo: {
                const Vec2 cp = t.apply(el.p0), p = t.apply(el.p1);
                // Held by value, as the push_back calls below change c.back().
                const Vec2 s = c.empty() ? cp : c.back();
                const std::size_t n = segment_count(c.empty() ? Vec2{0, 0} : s, p, tol);
                for (std::size_t i = 1; i <= n; ++i) {
                    const float tt = static_cast<float>(i) / static_cast<float>(n);
                    const float mt = 1.0f - tt;
                    const float a = mt * mt, b = 2.0f * mt * tt, d = tt * tt;
                    c.push_back({a * s.x + b * cp.x + d * p.x, a * s.y + b * cp.y + d * p.y});
                }
                break;
            }
            case PathKind::CubicTo: {
                const Vec2 c1 = t.apply(el.p0), c2 = t.apply(el.p1), p = t.apply(el.p2);
                const Vec2 s = c.empty() ? c1 : c.back();
                const std::size_t n = segment_count(c.empty() ? Vec2{0, 0} : s, p, tol);
                for (std::size_t i = 1; i <= n; ++i) {
                    const float tt = static_cast<float>(i) / static_cast<float>(n);
                    const float mt = 1.0f - tt;
                    const float a = mt * mt * mt, b = 3.0f * mt * mt * tt, d = 3.0f * mt * tt * tt, e = tt * tt * tt;
                    c.push_back({a * s.x + b * c1.x + d * c2.x + e * p.x, a * s.y + b * c1.y + d * c2.y + e * p.y});
                }
                break;
            }
            case PathKind::Close:
                // The line is not ended here, so drawing that follows without a move carries on
                // from the repeated point.
                if (!c.empty()) c.push_back(c.front());
                break;
        }
    }
    finish();
}

Polylines flatten_path(const PathEls& elements, const Affine& t, float tolerance) {
    Polylines out;
    flatten_path_into(elements, t, tolerance, out);
    return out;
}

Bounds polyline_bounds(const Polylines& polylines) {
    bool any = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const auto& pl : polylines)
        for (const Vec2& p : pl) {
            if (!any) {
                x0 = x1 = p.x;
                y0 = y1 = p.y;
                any = true;
            } else {
                x0 = num::fmin_nan(x0, p.x);
                y0 = num::fmin_nan(y0, p.y);
                x1 = num::fmax_nan(x1, p.x);
                y1 = num::fmax_nan(y1, p.y);
            }
        }
    if (!any) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

Bounds intersect(Bounds a, Bounds b) noexcept {
    const float x = num::fmax_nan(a.x, b.x), y = num::fmax_nan(a.y, b.y);
    // Boxes that miss each other give size 0, not a negative one: 0..10 and 20..30 give x = 20, w
    // = 0.
    const float w = num::fmax_nan(num::fmin_nan(a.x + a.w, b.x + b.w) - x, 0.0f);
    const float h = num::fmax_nan(num::fmin_nan(a.y + a.h, b.y + b.h) - y, 0.0f);
    return {x, y, w, h};
}

Bounds device_rect(const Affine& t, Bounds r) noexcept {
    const Vec2 p[4] = {t.apply({r.x, r.y}), t.apply({r.x + r.w, r.y}), t.apply({r.x, r.y + r.h}),
                       t.apply({r.x + r.w, r.y + r.h})};
    // All four corners count, since a rotation or flip can make any of them the smallest: scaling
    // x by -1 turns x = 2, w = 3 into x = -5, w = 3.
    float x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (int i = 1; i < 4; ++i) {
        x0 = num::fmin_nan(x0, p[i].x);
        x1 = num::fmax_nan(x1, p[i].x);
        y0 = num::fmin_nan(y0, p[i].y);
        y1 = num::fmax_nan(y1, p[i].y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

// The result applies p first and then t: with t scaling by 2 and p moving x by 3, e becomes 6,
// where the other order would give 3.
Affine concat(const Affine& t, const Affine& p) noexcept {
    return {t.a * p.a + t.c * p.b,        t.b * p.a + t.d * p.b,        t.a * p.c + t.c * p.d,
            t.b * p.c + t.d * p.d,        t.a * p.e + t.c * p.f + t.e, t.b * p.e + t.d * p.f + t.f};
}

// The renderer gives a unit of y twice as many pixels as a unit of x, so the pen is applied with y
// doubled and the result squeezed back. A horizontal line of width 1 ends up 0.5 units tall, the
// same pixel thickness as a vertical one 1 unit wide.
Polylines stroke_device(const Polylines& p, const Stroke& s) {
    Polylines doubled = raster::scale_polylines(p, 1.0f, 2.0f);
    Polylines out = raster::stroke_dashed(doubled, s.width, s.cap, s.dash, s.dash_offset);
    for (auto& pl : out)
        for (Vec2& v : pl) v.y *= 0.5f;
    return out;
}

}  // namespace gfx::scene::resolve
