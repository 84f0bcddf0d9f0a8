/*
 * Computes the in-between values of an animation without keeping any state. ease turns a progress
 * fraction into an eased one, tween applies it to a pair of floats over a time span, and lerp_path
 * blends two paths with the t it is given, neither eased nor clamped.
 */
#include "gfx/anim/anim.hpp"

#include <cmath>

#include "gfx/numeric.hpp"

namespace gfx::anim {

float ease(Easing kind, const CustomFn& custom, float t) {
    t = num::clampf(t, 0.0f, 1.0f);
    switch (kind) {
        case Easing::Linear:
            return t;
        case Easing::QuadIn:
            return t * t;
        case Easing::QuadOut:
            return 1.0f - (1.0f - t) * (1.0f - t);
        case Easing::QuadInOut:
            return t < 0.5f ? 2.0f * t * t : 1.0f - 2.0f * (1.0f - t) * (1.0f - t);
        // Runs past 1 before settling: at t = 0.5, u is -0.5 and the result is 1 + 0.25 * 0.35079,
        // about 1.088.
        case Easing::BackOut: {
            const float u = t - 1.0f;
            return 1.0f + u * u * (2.70158f * u + 1.70158f);
        }
        case Easing::ElasticOut:
            // Both ends are returned exactly, since at t = 1 the formula gives about 1.0005.
            if (t == 0.0f) return 0.0f;
            if (t == 1.0f) return 1.0f;
            return std::exp2(-10.0f * t) * std::sin((10.0f * t - 0.75f) * (2.0f * 3.14159265f / 3.0f)) + 1.0f;
        case Easing::BounceOut: {
            const float k = 7.5625f;
            if (t < 0.36363637f) return k * t * t;
            if (t < 0.72727275f) {
                const float u = t - 0.54545456f;
                return k * u * u + 0.75f;
            }
            if (t < 0.90909094f) {
                const float u = t - 0.8181818f;
                return k * u * u + 0.9375f;
            }
            const float u = t - 0.95454544f;
            return k * u * u + 0.984375f;
        }
        case Easing::Custom:
            return custom ? custom(t) : t;
    }
    return t;
}

float tween(float from, float to, float start, float duration, float now, Easing kind, const CustomFn& custom) {
    // Must come before the division. A now earlier than start gives a negative fraction, which
    // ease clamps to 0.
    if (duration <= 0.0f) return to;
    return from + (to - from) * ease(kind, custom, (now - start) / duration);
}

scene::PathEls lerp_path(const scene::PathEls& a, const scene::PathEls& b, float t) {
    // Paths of different lengths cannot be paired element by element, so the result switches from
    // a to b at the halfway point.
    if (a.size() != b.size()) return t < 0.5f ? a : b;
    scene::PathEls out;
    out.reserve(a.size());
    auto mix = [t](scene::Vec2 p, scene::Vec2 q) { return scene::Vec2{p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)}; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &ea = a[i], &eb = b[i];
        if (ea.kind != eb.kind) {
            out.push_back(t < 0.5f ? ea : eb);
            continue;
        }
        scene::PathEl e = ea;
        // The cases fall through from most points to fewest, so a cubic blends p2, p1 and p0, and
        // a line just p0.
        switch (ea.kind) {
            case scene::PathKind::CubicTo:
                e.p2 = mix(ea.p2, eb.p2);
                [[fallthrough]];
            case scene::PathKind::QuadTo:
                e.p1 = mix(ea.p1, eb.p1);
                [[fallthrough]];
            case scene::PathKind::MoveTo:
            case scene::PathKind::LineTo:
                e.p0 = mix(ea.p0, eb.p0);
                break;
            case scene::PathKind::Close:
                break;
        }
        out.push_back(e);
    }
    return out;
}

}  // namespace gfx::anim
