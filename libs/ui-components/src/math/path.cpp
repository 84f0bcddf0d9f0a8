/*
 * Collects path elements in drawing order and passes the builder on by move. The step methods are
 * rvalue-qualified, so a chain runs on a temporary and leaves the earlier builder moved-from,
 * while polygon and ellipse start a fresh builder and finish it with a close element.
 */
#include "ui_components/math/path.hpp"

namespace ui_components::math {

using gfx::scene::PathEl;

PathBuilder PathBuilder::move_to(float x, float y) && {
  elements_.push_back(PathEl::move_to({x, y}));
  return std::move(*this);
}

PathBuilder PathBuilder::line_to(float x, float y) && {
  elements_.push_back(PathEl::line_to({x, y}));
  return std::move(*this);
}

PathBuilder PathBuilder::quad_to(float cx, float cy, float x, float y) && {
  elements_.push_back(PathEl::quad_to({cx, cy}, {x, y}));
  return std::move(*this);
}

PathBuilder PathBuilder::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) && {
  elements_.push_back(PathEl::cubic_to({c1x, c1y}, {c2x, c2y}, {x, y}));
  return std::move(*this);
}

// An empty list yields a lone close element; three points yield a move, two lines and the close.
PathBuilder PathBuilder::polygon(const std::vector<PathPoint>& points) {
  PathBuilder b;
  for (std::size_t i = 0; i < points.size(); ++i) {
    b.elements_.push_back(i == 0 ? PathEl::move_to({points[i].x, points[i].y})
                                 : PathEl::line_to({points[i].x, points[i].y}));
  }
  b.elements_.push_back(PathEl::close());
  return b;
}

// Four cubic quarters join the ends of the axes: with centre (0, 0), rx 2 and ry 1 they run (2,
// 0), (0, 1), (-2, 0), (0, -1) and back to (2, 0).
PathBuilder PathBuilder::ellipse(float cx, float cy, float rx, float ry) {
  const float k = kKappa;
  PathBuilder b = PathBuilder()
                      .move_to(cx + rx, cy)
                      .cubic_to(cx + rx, cy + k * ry, cx + k * rx, cy + ry, cx, cy + ry)
                      .cubic_to(cx - k * rx, cy + ry, cx - rx, cy + k * ry, cx - rx, cy)
                      .cubic_to(cx - rx, cy - k * ry, cx - k * rx, cy - ry, cx, cy - ry)
                      .cubic_to(cx + k * rx, cy - ry, cx + rx, cy - k * ry, cx + rx, cy);
  b.elements_.push_back(PathEl::close());
  return b;
}

}  // namespace ui_components::math
