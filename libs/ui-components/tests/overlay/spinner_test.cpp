// The spinner's painter: geometry, the two stroked paths and the turning arc.

#include <gtest/gtest.h>

#include <cmath>

#include "ui_components/spinner/spinner.hpp"

namespace {

using namespace ui_components::spinner;
using gfx::scene::PathKind;

TEST(SpinnerGeometry, Table) {
  const float nan = std::nanf("");
  struct Case {
    float w, h;
    float cx, cy, stroke, radius;
  } cases[] = {
      {2, 2, 1, 1, 0.3f, 0.8f},          // a canvas of 4 by 2 cells
      {0.2f, 0.2f, 0.1f, 0.1f, 0.15f, 0.25f},  // tiny: the circle overflows and is clipped
      {10, 10, 5, 5, 0.6f, 4.65f},
      {6, 2, 3, 1, 0.3f, 0.8f},          // wide: centred, radius from the height
      {nan, 2, nan, 1, 0.3f, 0.8f},      // a NaN side is ignored
  };
  for (const auto& c : cases) {
    const auto g = geometry(c.w, c.h);
    if (std::isnan(c.cx)) {
      EXPECT_TRUE(std::isnan(g.cx));
    } else {
      EXPECT_FLOAT_EQ(g.cx, c.cx);
    }
    EXPECT_FLOAT_EQ(g.cy, c.cy);
    EXPECT_FLOAT_EQ(g.stroke, c.stroke) << c.w;
    EXPECT_NEAR(g.radius, c.radius, 1e-6) << c.w;
  }
}

TEST(SpinnerPaint, TwoStrokedPathsAndATurningArc) {
  const gfx::scene::Rgba track{0.1f, 0.1f, 0.1f, 1}, arc{0.2f, 0.5f, 0.9f, 1};
  auto paths = [&](float t) {
    gfx::scene::Scene s;
    paint(s, 2, 2, t, track, arc);
    std::vector<gfx::scene::cmd::Path> out;
    for (const auto& c : s.commands)
      if (const auto* p = c.get<gfx::scene::cmd::Path>()) out.push_back(*p);
    EXPECT_EQ(out.size(), s.commands.size());
    return out;
  };
  const auto at0 = paths(0);
  ASSERT_EQ(at0.size(), 2u);
  EXPECT_EQ(at0[0].stroke->colour, track);
  EXPECT_EQ(at0[1].stroke->colour, arc);
  EXPECT_FLOAT_EQ(at0[0].stroke->width, 0.3f);
  EXPECT_FALSE(at0[0].fill);
  EXPECT_EQ(at0[0].elements.front().kind, PathKind::MoveTo);
  EXPECT_EQ(at0[0].elements.back().kind, PathKind::Close);
  // The arc: 25 points, open, starting right of the centre at t 0.
  const auto& a = at0[1].elements;
  ASSERT_EQ(a.size(), 25u);
  EXPECT_EQ(a[0].kind, PathKind::MoveTo);
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_EQ(a[i].kind, PathKind::LineTo);
  EXPECT_NEAR(a[0].p0.x, 1.8f, 1e-6);
  EXPECT_NEAR(a[0].p0.y, 1.0f, 1e-6);
  // Clockwise on screen (y down): a quarter of the way along 300 degrees lies below the start.
  EXPECT_GT(a[6].p0.y, a[0].p0.y);
  // At a quarter second the leading point has turned 0.3 of a turn; after 1/1.2 s a whole turn.
  const auto q = paths(0.25f)[1].elements[0].p0;
  EXPECT_NEAR(std::atan2(q.y - 1, q.x - 1), 0.3f * 6.2831855f, 1e-4);
  const auto full = paths(1.0f / 1.2f)[1].elements;
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_NEAR(full[i].p0.x, a[i].p0.x, 1e-4);
    EXPECT_NEAR(full[i].p0.y, a[i].p0.y, 1e-4);
  }
}

TEST(SpinnerElement, SizedCanvasIsSquareOnScreenAndNotStatic) {
  ui::element::FrameArena a;
  ui::runtime::UiTheme theme;
  auto e = ui_components::spinner_sized<int>(a, theme, 2);
  EXPECT_EQ(e.kind(), ui::element::ElementKind::Canvas);
  EXPECT_EQ(e.core().width, ui::element::Length::fixed(4));
  EXPECT_EQ(e.core().height, ui::element::Length::fixed(2));
  const auto& p = std::get<ui::element::CanvasPayload>(e.core().payload);
  EXPECT_FALSE(p.static_content);
  EXPECT_FALSE(e.core().key);
  gfx::scene::Scene s;
  p.painter(s, 2, 2, 0);
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[0].get<gfx::scene::cmd::Path>()->stroke->colour, theme.color(ui::runtime::UiTheme::RaisedPanel));
  EXPECT_EQ(s.commands[1].get<gfx::scene::cmd::Path>()->stroke->colour, theme.color(ui::runtime::UiTheme::Accent));
  auto plain = ui_components::spinner::spinner<int>(a, {}, {});
  EXPECT_EQ(plain.core().width, ui::element::Length::automatic());
}

}  // namespace
