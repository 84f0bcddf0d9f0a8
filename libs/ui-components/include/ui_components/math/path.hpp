#pragma once
// A vector path written in the caller's own coordinates (y down), handed unchanged to the
// drawing core's flattener: the hand-drawn math symbols and the busy spinner use it.

#include <utility>
#include <vector>

#include "gfx/scene/scene.hpp"

namespace ui_components::math {

using PathElement = gfx::scene::PathEl;

struct PathPoint {
  float x = 0, y = 0;
};

// A chainable value: each appending call takes the builder and returns it.
class PathBuilder {
 public:
  PathBuilder() = default;

  PathBuilder move_to(float x, float y) &&;
  PathBuilder line_to(float x, float y) &&;
  PathBuilder quad_to(float cx, float cy, float x, float y) &&;
  PathBuilder cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) &&;
  PathBuilder move_to(float x, float y) const& { return PathBuilder(*this).move_to(x, y); }
  PathBuilder line_to(float x, float y) const& { return PathBuilder(*this).line_to(x, y); }
  PathBuilder quad_to(float cx, float cy, float x, float y) const& {
    return PathBuilder(*this).quad_to(cx, cy, x, y);
  }
  PathBuilder cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) const& {
    return PathBuilder(*this).cubic_to(c1x, c1y, c2x, c2y, x, y);
  }

  // MoveTo the first point, LineTo every further one, Close; no points give a lone Close.
  static PathBuilder polygon(const std::vector<PathPoint>& points);
  // A closed ellipse of four cubic quarters, clockwise on a y-down screen from the rightmost point.
  static PathBuilder ellipse(float cx, float cy, float rx, float ry);
  static PathBuilder arc(float cx, float cy, float r) { return ellipse(cx, cy, r, r); }

  const std::vector<PathElement>& elements() const noexcept { return elements_; }
  std::vector<PathElement> take() && { return std::move(elements_); }

 private:
  std::vector<PathElement> elements_;
};

// 4/3·(√2 − 1) in single precision.
inline constexpr float kKappa = 0.5522848f;

}  // namespace ui_components::math
