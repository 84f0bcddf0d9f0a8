/*
 * Turns progress or time into values: an Easing value picks the curve, a CustomFn is passed beside
 * it, and the caller supplies start, duration and now to a tween.
 */
#pragma once
// Easing curves, tweens and path morphing.

#include <cstdint>
#include <functional>

#include "gfx/scene/scene.hpp"

namespace gfx::anim {

enum class Easing : std::uint8_t {
    Linear = 0,
    QuadIn,
    QuadOut,
    QuadInOut,
    BackOut,
    ElasticOut,
    BounceOut,
    Custom
};

using CustomFn = std::function<float(float)>;

float ease(Easing kind, const CustomFn& custom, float t);
float tween(float from, float to, float start, float duration, float now, Easing kind, const CustomFn& custom);
scene::PathEls lerp_path(const scene::PathEls& a, const scene::PathEls& b, float t);

}  // namespace gfx::anim
