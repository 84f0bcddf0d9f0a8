/*
 * Checks how a font's drawing commands become flattened polygons in em units with y pointing down.
 * The first tests drive GlyphOutlineCollector by hand: move, line, curve and close calls gather
 * points, scaled by the units per em given to the constructor, and finish hands over the contours.
 * compute_bounds is then tried on hand-built outlines. The remaining tests load font files through
 * MathFont and pass glyph ids to glyph_outline, so parser, collector and bounds are exercised
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ui_components/math/glyph_outline.hpp"

namespace {

using namespace ui_components::math;

TEST(GlyphOutlineCollector, ContoursNeedThreePoints) {
  {
    GlyphOutlineCollector c(1000);
    c.move_to(0, 0);
    c.line_to(100, 0);
    c.close_contour();
    EXPECT_TRUE(c.finish().empty());
  }
  {
    GlyphOutlineCollector c(1000);
    c.move_to(0, 0);
    c.line_to(100, 0);
    c.line_to(100, 100);
    c.close_contour();
    auto out = c.finish();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Contour{{0, 0}, {0.1f, 0}, {0.1f, -0.1f}}));
  }
  {
    // A second move keeps three points without a close, drops fewer.
    GlyphOutlineCollector c(1000);
    c.move_to(0, 0);
    c.line_to(1, 0);
    c.line_to(1, 1);
    // This move keeps the three points before it. The two points of the second contour are dropped
    // by the move to (9, 9), and finish drops the single point left.
    c.move_to(5, 5);
    c.line_to(6, 5);
    c.move_to(9, 9);
    auto out = c.finish();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), 3u);
  }
  {
    // After a close a line starts the next contour at its end; last is not stored again.
    GlyphOutlineCollector c(1);
    c.move_to(0, 0);
    c.line_to(1, 0);
    c.line_to(1, 1);
    c.close_contour();
    c.line_to(2, 0);
    c.line_to(3, 0);
    c.line_to(3, 3);
    // finish also keeps a contour that was never closed, provided it has three points.
    auto out = c.finish();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], (Contour{{2, 0}, {3, 0}, {3, -3}}));
  }
}

TEST(GlyphOutlineCollector, ScalesToEmsWithYDown) {
  GlyphOutlineCollector c(1000);
  c.move_to(250, 500);
  // Stored points are scaled and flipped (250 / 1000 = 0.25), while last stays in unscaled font
  // units with y up.
  EXPECT_EQ(c.points[0], (Point{0.25f, -0.5f}));
  EXPECT_EQ(c.last, (Point{250, 500}));
}

// The curve's start is not stored, so a curve taken as one segment counts 1. With cy = 3 the
// curve's middle lies 1.5 units off the chord, and 1.5 squared is the 2.25 limit; with cy = 4 it
// is 2 units, squared 4, so the curve splits.
std::size_t quad_points(float cy) {
  GlyphOutlineCollector c(1);
  c.quadratic_to(50, cy, 100, 0);
  return c.points.size();
}
// Control points at thirds of the chord cancel the x terms, leaving 3 * c1y: 6 for a height of 2,
// which still passes, and 9 for 3, which splits.
std::size_t cubic_points(float c1y, float c2y) {
  GlyphOutlineCollector c(1);
  c.cubic_to(100, c1y, 200, c2y, 300, 0);
  return c.points.size();
}

TEST(GlyphOutlineCollector, FlatnessThresholds) {
  struct Case {
    const char* name;
    std::size_t got, expected;
  };
  // The limits are inclusive. A NaN control point never counts as flat, so the result is 1024 =
  // 2^10 points: halving has to stop at a fixed depth.
  const Case cases[] = {
      {"quadratic at exactly 2.25", quad_points(3), 1},
      {"quadratic beyond", quad_points(4), 2},
      {"straight quadratic", quad_points(0), 1},
      {"cubic at exactly 6", cubic_points(2, 2), 1},
      {"cubic beyond", cubic_points(3, 3), 2},
      {"quadratic with NaN", quad_points(NAN), 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;

  GlyphOutlineCollector q(1);
  q.quadratic_to(50, 3, 100, 0);
  EXPECT_EQ(q.points.back(), (Point{100, 0}));
  EXPECT_EQ(q.last, (Point{100, 0}));
  GlyphOutlineCollector k(100);
  k.cubic_to(100, 2, 200, 2, 300, 0);
  EXPECT_EQ(k.points.back(), (Point{3, 0}));
}

TEST(GlyphOutlineCollector, CubicWithANaNComponentSplitsOnlyAsTheOthersNeed) {
  GlyphOutlineCollector c(1);
  c.cubic_to(NAN, 2, 200, 2, 300, 0);  // |U.x| NaN passed over, the rest ≤ 6
  EXPECT_EQ(c.points.size(), 1u);
}

TEST(GlyphOutline, BoundsSkipNaNAndDefaultToZero) {
  GlyphOutline none;
  compute_bounds(none);
  EXPECT_EQ(none.min, (Point{0, 0}));
  EXPECT_EQ(none.max, (Point{0, 0}));

  GlyphOutline o;
  // NaN is skipped per component: the second point adds nothing to x, yet its y of -1 becomes the
  // minimum.
  o.contours = {{{1, 2}, {NAN, -1}, {3, 0}}, {{-2, 5}, {0, 0}, {0, 1}}};
  compute_bounds(o);
  EXPECT_EQ(o.min, (Point{-2, -1}));
  EXPECT_EQ(o.max, (Point{3, 5}));
}

struct FontCase {
  const char* path;
  const char* name;
};

class FontOutlines : public testing::TestWithParam<FontCase> {};

TEST_P(FontOutlines, GlyphsWalkedThroughTheParser) {
  auto font = MathFont::from_file(GetParam().path);
  ASSERT_TRUE(font.has_value()) << font.error();
  // The first id past the end must give no outline. With 65536 glyphs the cast would wrap to 0, a
  // valid id, hence the guard.
  if (font->glyph_count() <= 65535u) {
    EXPECT_FALSE(glyph_outline(*font, static_cast<std::uint16_t>(font->glyph_count())).has_value());
  }

  auto o_glyph = font->glyph_of(U'O');
  ASSERT_TRUE(o_glyph);
  auto o = glyph_outline(*font, *o_glyph);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->contours.size(), 2u) << GetParam().name;
  EXPECT_GT(o->advance, 0.2f);
  EXPECT_LT(o->advance, 1.5f);
  for (const auto& c : o->contours) {
    EXPECT_GE(c.size(), 3u);
    for (const auto& p : c) {
      // Inside the font's box: em units, y down, well within [-2, 2].
      EXPECT_GT(p.x, -0.5f);
      EXPECT_LT(p.x, 2.0f);
      EXPECT_GT(p.y, -2.0f);
      EXPECT_LT(p.y, 0.5f);
    }
  }
  EXPECT_LT(o->min.y, o->max.y);

  auto space = font->glyph_of(U' ');
  ASSERT_TRUE(space);
  auto s = glyph_outline(*font, *space);
  // A blank glyph is a success with no contours and zero bounds, unlike an id outside the font,
  // which yields no value.
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->contours.empty());
  EXPECT_EQ(s->min, (Point{0, 0}));
  EXPECT_EQ(s->max, (Point{0, 0}));
}

// A missing font file fails the test instead of skipping it. The second field becomes part of the
// test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    ThreeOutlineFormats, FontOutlines,
    testing::Values(FontCase{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "TrueType"},
                    FontCase{"/usr/share/texmf/fonts/opentype/public/tex-gyre-math/texgyredejavu-math.otf", "CFF"},
                    FontCase{UI_COMPONENTS_FIXTURES "/small_cff2.otf", "CFF2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MathFont, GlyphIdsOutsideTheFont) {
  auto font = MathFont::from_file(UI_COMPONENTS_FIXTURES "/small_cff2.otf");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->glyph_count(), 3u);
  EXPECT_FALSE(glyph_outline(*font, 3).has_value());
  // Ids run from 0 to 2 here. An id past the end has no outline but still gets an advance, equal
  // to that of glyph 2.
  EXPECT_EQ(glyph_advance(*font, 3), 0.6f);
  EXPECT_EQ(glyph_advance(*font, 2), 0.6f);  // "O" is 600 of 1000 units wide
  EXPECT_EQ(glyph_advance(*font, 1), 0.25f);
  EXPECT_FALSE(MathFont::from_bytes({1, 2, 3}).has_value());

  // A rectangle of straight edges: the parser's closing line back to the
  // start is not stored, so four corners and no repeat.
  auto notdef = glyph_outline(*font, 0);
  ASSERT_TRUE(notdef);
  ASSERT_EQ(notdef->contours.size(), 1u);
  EXPECT_EQ(notdef->contours[0], (Contour{{0.05f, 0}, {0.45f, 0}, {0.45f, -0.7f}, {0.05f, -0.7f}}));
  // With y down, min.y is the top edge of the glyph and max.y its baseline.
  EXPECT_EQ(notdef->min, (Point{0.05f, -0.7f}));
  EXPECT_EQ(notdef->max, (Point{0.45f, 0}));
}

}  // namespace
