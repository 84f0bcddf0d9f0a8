/*
 * Draws a ring and, over it, a 300 degree arc whose start angle turns in proportion to t, both
 * sized from the given box.
 */
#include "ui_components/spinner/spinner.hpp"

#include <algorithm>
#include <cmath>

#include "ui_components/math/path.hpp"

namespace ui_components::spinner {

Geometry geometry(float w, float h) noexcept {
  Geometry g;
  g.cx = 0.5f * w;
  g.cy = 0.5f * h;
  // fmin ignores a NaN operand.
  const float b = 0.5f * std::fmin(w, h);
  // The stroke stays within 0.15 to 0.6 and the radius never drops below 0.25. A box of 2 by 2
  // gives b = 1, stroke 0.3 and radius 0.8.
  g.stroke = std::fmin(std::fmax(0.3f * b, 0.15f), 0.6f);
  g.radius = std::fmax(b - 0.5f * g.stroke - 0.05f, 0.25f);
  return g;
}

float phase(float t) noexcept { return t * 6.2831855f * 1.2f; }

void paint(gfx::scene::Scene& scene, float w, float h, float t, Rgba track, Rgba arc) {
  const auto g = geometry(w, h);
  scene.stroke_path(math::PathBuilder::ellipse(g.cx, g.cy, g.radius, g.radius).take(), track, g.stroke);
  const float phi = phase(t);
  math::PathBuilder b;
  // 25 points span the arc as 24 chords of 12.5 degrees.
  for (int u = 0; u <= 24; ++u) {
    const float a = static_cast<float>(u) * 5.235988f / 24.0f + phi;
    const float x = g.cx + g.radius * std::cos(a), y = g.cy + g.radius * std::sin(a);
    b = u == 0 ? std::move(b).move_to(x, y) : std::move(b).line_to(x, y);
  }
  scene.stroke_path(std::move(b).take(), arc, g.stroke);
}

}  // namespace ui_components::spinner
