#include <gtest/gtest.h>

#include "ui_components/math/path.hpp"

using namespace ui_components::math;
using gfx::scene::PathKind;

namespace {
std::vector<PathKind> kinds(const PathBuilder& b) {
  std::vector<PathKind> k;
  for (const auto& e : b.elements()) k.push_back(e.kind);
  return k;
}
}  // namespace

TEST(PathBuilder, ArcIsFourClockwiseQuartersClosed) {
  const auto b = PathBuilder::arc(0, 0, 1);
  ASSERT_EQ(kinds(b), (std::vector{PathKind::MoveTo, PathKind::CubicTo, PathKind::CubicTo, PathKind::CubicTo,
                                   PathKind::CubicTo, PathKind::Close}));
  const auto& e = b.elements();
  EXPECT_EQ(e[0].p0.x, 1.0f);
  EXPECT_EQ(e[0].p0.y, 0.0f);
  const float ends[4][2] = {{0, 1}, {-1, 0}, {0, -1}, {1, 0}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e[1 + i].p2.x, ends[i][0]) << i;
    EXPECT_EQ(e[1 + i].p2.y, ends[i][1]) << i;
  }
  // First quarter's controls: (1, κ) and (κ, 1).
  EXPECT_EQ(e[1].p0.x, 1.0f);
  EXPECT_EQ(e[1].p0.y, 0.5522848f);
  EXPECT_EQ(e[1].p1.x, 0.5522848f);
  EXPECT_EQ(e[1].p1.y, 1.0f);
  // Ellipse radii scale each axis on its own.
  const auto el = PathBuilder::ellipse(10, 20, 2, 3);
  EXPECT_EQ(el.elements()[2].p2.x, 8.0f);
  EXPECT_EQ(el.elements()[2].p2.y, 20.0f);
  EXPECT_EQ(el.elements()[1].p2.y, 23.0f);
}

TEST(PathBuilder, PolygonsAndChaining) {
  EXPECT_EQ(kinds(PathBuilder::polygon({{0, 0}, {1, 0}, {1, 1}})),
            (std::vector{PathKind::MoveTo, PathKind::LineTo, PathKind::LineTo, PathKind::Close}));
  EXPECT_EQ(kinds(PathBuilder::polygon({})), (std::vector{PathKind::Close}));
  EXPECT_EQ(kinds(PathBuilder().move_to(0, 0).line_to(1, 1)), (std::vector{PathKind::MoveTo, PathKind::LineTo}));
  // A leading line_to is kept as written: the flattener decides what it means.
  const auto lead = PathBuilder().line_to(2, 3).quad_to(1, 1, 4, 4);
  EXPECT_EQ(kinds(lead), (std::vector{PathKind::LineTo, PathKind::QuadTo}));
  EXPECT_EQ(lead.elements()[0].p0.x, 2.0f);
  EXPECT_EQ(lead.elements()[1].p1.y, 4.0f);
  // An lvalue builder is not changed by appending to a copy of it.
  const PathBuilder base = PathBuilder().move_to(0, 0);
  const auto longer = base.line_to(1, 0);
  EXPECT_EQ(base.elements().size(), 1u);
  EXPECT_EQ(longer.elements().size(), 2u);
}
