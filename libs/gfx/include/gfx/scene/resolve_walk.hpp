/*
 * Turns the command list into device-space primitives in one forward pass. Push and pop commands
 * change three independent stacks, while drawing commands read the tops and hand the sink finished
 * geometry and colour. Entries are stored already accumulated, so a pop restores the outer state
 * without recomputing it. The clip reference, text view and bitmap pointer a sink receives point
 * into the stacks or the scene, so it must copy what it keeps.
 */
#pragma once
// Body of the resolver walk; included by resolve.hpp. Each sink gets its own
// instantiation, so the per-primitive call is direct.

#include <cmath>

#include "gfx/numeric.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx::scene::resolve {

template <class Sink>
void resolve_walk(const Scene& scene, Bounds viewport, float tolerance, ResolveStacks& st, Sink& sink) {
    // Clearing keeps the vectors' capacity for reuse between walks; the base entries pushed next
    // make back() valid throughout.
    st.clips.clear();
    st.transforms.clear();
    st.opacities.clear();
    st.clips.push_back(ClipState{viewport, {}});
    st.transforms.push_back(Affine::identity());
    st.opacities.push_back(1.0f);

    for (const SceneCommand& command : scene.commands) {
        const Affine t = st.transforms.back();
        const float v = st.opacities.back();
        // Skew counts too, and the negated tests make a NaN count as rotated.
        const bool rotated = !(t.b == 0.0f) || !(t.c == 0.0f);
        auto alpha = [v](Rgba c) {
            if (v < 1.0f) c.a = c.a * v;
            return c;
        };
        std::visit(
            [&](const auto& c) {
                using T = std::decay_t<decltype(c)>;
                const ClipState& clip = st.clips.back();
                if constexpr (std::is_same_v<T, cmd::Rect>) {
                    if (rotated) {
                        Primitive p{prim::Poly{0, alpha(c.colour), flatten_path(rect_path(c.rect), t, tolerance)}};
                        sink(std::move(p), clip);
                    } else {
                        sink(Primitive{prim::Rect{c.radius, device_rect(t, c.rect), alpha(c.colour)}}, clip);
                    }
                } else if constexpr (std::is_same_v<T, cmd::Border>) {
                    sink(Primitive{prim::Border{c.radius, device_rect(t, c.rect), alpha(c.colour)}}, clip);
                } else if constexpr (std::is_same_v<T, cmd::Text>) {
                    Rgba col = alpha(c.colour);
                    // Fades the alpha that already includes opacity: 0.8 becomes 0.55 * 0.64 =
                    // 0.352. The primitive's own strike field goes out as 0.
                    if (c.strike) col.a = 0.55f * col.a * col.a;
                    sink(Primitive{prim::Text{c.scale, c.font, static_cast<std::uint8_t>(c.bold),
                                              static_cast<std::uint8_t>(c.italic),
                                              static_cast<std::uint8_t>(c.underline), 0, t.apply(c.pos), col,
                                              std::string_view(c.text)}},
                         clip);
                } else if constexpr (std::is_same_v<T, cmd::Path>) {
                    // Returning leaves only the visitor; the walk goes on with the next command.
                    if (!c.stroke && !c.fill) return;
                    Polylines p = flatten_path(c.elements, t, tolerance);
                    if (!c.stroke) {
                        sink(Primitive{prim::Poly{static_cast<std::uint8_t>(c.even_odd), alpha(*c.fill), std::move(p)}},
                             clip);
                        return;
                    }
                    // Stroked before the fill is emitted, because the fill moves p away; emitted
                    // after it, so the stroke lies on top.
                    Polylines stroked = stroke_device(p, *c.stroke);
                    if (c.fill)
                        sink(Primitive{prim::Poly{static_cast<std::uint8_t>(c.even_odd), alpha(*c.fill), std::move(p)}},
                             clip);
                    // Non-zero rule whatever the path's own, since the stroke's overlapping pieces
                    // must paint as a union.
                    sink(Primitive{prim::Poly{0, alpha(c.stroke->colour), std::move(stroked)}}, clip);
                } else if constexpr (std::is_same_v<T, cmd::Image>) {
                    sink(Primitive{prim::Image{v, device_rect(t, c.rect), &c.bitmap}}, clip);
                } else if constexpr (std::is_same_v<T, cmd::Shadow>) {
                    const float a = c.colour.a * v;
                    // Drops shadows below about 1/255 alpha, and NaN: colour alpha 0.01 under
                    // opacity 0.3 gives 0.003 and is skipped.
                    if (!(a >= 0.003921569f)) return;
                    if (rotated) {
                        // A rotated shadow becomes a plain polygon grown by a quarter of the blur
                        // on each side, at most 1: blur 2 adds 0.5, blur 8 adds 1.
                        const float s = num::fmin_nan(c.blur * 0.25f, 1.0f);
                        Bounds r{c.rect.x + c.offset_x - s, c.rect.y + c.offset_y - s, c.rect.w + 2 * s,
                                 c.rect.h + 2 * s};
                        sink(Primitive{prim::Poly{0, alpha(c.colour), flatten_path(rect_path(r), t, tolerance)}}, clip);
                    } else {
                        sink(Primitive{prim::Shadow{c.radius, c.blur, c.offset_x, c.offset_y, device_rect(t, c.rect),
                                                    alpha(c.colour)}},
                             clip);
                    }
                } else if constexpr (std::is_same_v<T, cmd::PushClip>) {
                    // Built completely before the push, which may reallocate the stack and leave
                    // `clip` dangling. Intersecting with the parent means nested clips can only
                    // narrow.
                    ClipState next{intersect(clip.rect, device_rect(t, c.rect)), clip.paths};
                    st.clips.push_back(std::move(next));
                } else if constexpr (std::is_same_v<T, cmd::PushClipPath>) {
                    auto path = std::make_shared<ClipPath>();
                    path->polylines = flatten_path(c.elements, t, tolerance);
                    // The rectangle shrinks to the path's box; a path without points has a zero
                    // box, which leaves an empty clip.
                    ClipState next{intersect(clip.rect, polyline_bounds(path->polylines)), clip.paths};
                    next.paths.push_back(std::move(path));
                    st.clips.push_back(std::move(next));
                } else if constexpr (std::is_same_v<T, cmd::PopClip>) {
                    // An unmatched pop is ignored so that the base entry survives.
                    if (st.clips.size() > 1) st.clips.pop_back();
                } else if constexpr (std::is_same_v<T, cmd::PushTransform>) {
                    st.transforms.push_back(concat(t, c.transform));
                } else if constexpr (std::is_same_v<T, cmd::PopTransform>) {
                    if (st.transforms.size() > 1) st.transforms.pop_back();
                } else if constexpr (std::is_same_v<T, cmd::PushOpacity>) {
                    // Clamping keeps a nested group from being more opaque than its parent: 0.5
                    // inside 0.5 gives 0.25.
                    st.opacities.push_back(v * num::clampf(c.opacity, 0.0f, 1.0f));
                } else if constexpr (std::is_same_v<T, cmd::PopOpacity>) {
                    if (st.opacities.size() > 1) st.opacities.pop_back();
                }
            },
            command.payload);
    }
}

}  // namespace gfx::scene::resolve
