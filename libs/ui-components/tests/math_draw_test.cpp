/*
 * Follows a formula from text to filled polygons: lay() parses and lays it out as a MathBox,
 * drawn() turns the box into polygons, and render() does the whole path behind a cache. The
 * drawing tests compare polygons with each other, with font outlines or with hand-worked numbers.
 * The cache tests share one process-wide cache and its render counter, so they clear it or compare
 * counts from a noted start. The last two tests push nesting and chain length to large sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ui_components/math/draw.hpp"
#include "ui_components/math/font.hpp"
#include "ui_components/math/render.hpp"

using namespace ui_components::math;
using namespace ui_components::math::draw;
using layout::MathBox;
namespace mf = ui_components::math::font;

namespace {
MathBox lay(std::string_view text) {
  auto e = md_parser::math::parse(text);
  EXPECT_TRUE(e) << text;
  return layout::layout_default(*e);
}
// Starts from an empty list on every call, so two drawings can be compared polygon by polygon.
// With the default x and y the box's top left corner is the origin and y grows downwards, which
// puts the baseline of size 1 text at y = 0.792.
MathPolygons drawn(const MathBox& b, float x = 0, float y = 0) {
  MathPolygons out;
  draw::draw(b, x, y, out);
  return out;
}
}  // namespace

TEST(MathDraw, GlyphRuns) {
  // A space draws nothing and keeps the pen of what follows.
  const auto spaced = layout::text_run(1, "a b", false);
  const auto alone = layout::text_run(1, "a", false);
  const auto with_space = drawn(spaced);
  // Letters "a" and "b" have the same number of contours, so exactly twice the count of "a" leaves
  // nothing for the space.
  EXPECT_EQ(with_space.size(), 2 * drawn(alone).size());
  // The space keeps its own entry in the run, at index 1, so "b" is glyph 2.
  const float b_pen = std::get<layout::Glyphs>(spaced.kind).glyphs[2].x;
  auto b_only = layout::text_run(1, "b", false);
  const auto b_alone = translate(drawn(b_only), b_pen, 0);
  // Contours come out in glyph order, so those of "b" are the tail of the list. They are compared
  // exactly, without a tolerance.
  EXPECT_TRUE(std::equal(b_alone.begin(), b_alone.end(), with_space.end() - static_cast<long>(b_alone.size())));

  // An absent character: a hollow 0.5 × 0.6 placeholder standing on the baseline, 0.1 after the pen.
  const auto missing = drawn(layout::text_run(1, "\U0001F600", false));
  ASSERT_FALSE(missing.empty());
  float minx = 1e9f, maxx = -1e9f, miny = 1e9f, maxy = -1e9f;
  for (const auto& p : missing) {
    for (const auto& q : p) {
      minx = std::min(minx, q.x), maxx = std::max(maxx, q.x), miny = std::min(miny, q.y), maxy = std::max(maxy, q.y);
    }
  }
  // The stroke is centred on the rectangle's edge, so half of its 0.062 falls outside: x runs from
  // 0.069 to 0.631 and y from 0.161 to 0.823.
  const float half = (0.05f + 0.012f) / 2;
  EXPECT_NEAR(minx, 0.1f - half, 1e-3f);
  EXPECT_NEAR(maxx, 0.6f + half, 1e-3f);
  EXPECT_NEAR(miny, 0.792f - 0.6f - half, 1e-3f);
  EXPECT_NEAR(maxy, 0.792f + half, 1e-3f);

  // Italic x is the italic glyph unslanted; italic "1" is the digit slanted by 0.21.
  const auto ix = drawn(layout::text_run(1, "x", true));
  const auto ox = mf::glyph_for_drawing(U'x', true)->outline;
  ASSERT_EQ(ix.size(), ox->contours.size());
  EXPECT_NEAR(ix[0][0].x, ox->contours[0][0].x, 1e-6f);
  const auto one = drawn(layout::text_run(1, "1", true));
  const auto o1 = mf::glyph_for_drawing(U'1', false)->outline;
  const Point p = o1->contours[0][0];
  // Outline points above the baseline have negative y, so subtracting 0.21 * y leans them to the
  // right: y = -0.7 moves a point by +0.147. The slant leaves y alone; only the baseline offset of
  // 0.792 is added.
  EXPECT_NEAR(one[0][0].x, p.x - 0.21f * p.y, 1e-6f);
  EXPECT_NEAR(one[0][0].y, p.y + 0.792f, 1e-6f);
}

TEST(MathDraw, ShapesStrokesAndOrientation) {
  // A right paren mirrors the left one within its box.
  const float v = 0.4f, u = 3;
  for (auto shape : {layout::SymbolShape::Paren, layout::SymbolShape::Brace}) {
    MathBox left{layout::DrawnSymbol{shape, 0, 0.062f}, v, u, 1.5f};
    MathBox right{layout::DrawnSymbol{shape, 1, 0.062f}, v, u, 1.5f};
    const auto l = drawn(left), r = drawn(right);
    ASSERT_EQ(l.size(), r.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      ASSERT_EQ(l[i].size(), r[i].size());
      std::vector<std::pair<float, float>> a, b;
      // Reflects the left symbol within the box width v. Points are rounded to 1e-4 and sorted
      // because a reflected contour may list the same points in another order.
      for (const auto& q : l[i]) a.emplace_back(std::round((v - q.x) * 1e4f), std::round(q.y * 1e4f));
      for (const auto& q : r[i]) b.emplace_back(std::round(q.x * 1e4f), std::round(q.y * 1e4f));
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_EQ(a, b);
    }
    // One common orientation matters where stroke pieces overlap: under a nonzero winding rule,
    // pieces of opposite sign would cancel and leave gaps.
    for (const auto& poly : l) EXPECT_GE(shoelace(poly), 0.0f);
  }
  // No length, nothing drawn.
  for (auto shape : {layout::SymbolShape::Paren, layout::SymbolShape::Brace, layout::SymbolShape::Radical}) {
    EXPECT_TRUE(drawn(MathBox{layout::DrawnSymbol{shape, 0, 0.062f}, 0, 0, 0}).empty());
  }
  // Every stroked shape is oriented; glyph holes run against their outer contour.
  {
    // Without a font the signs are stroked instead of taken from glyph outlines, whose holes would
    // fail the sign check below. The guard ends with this block, so the "o" after it has its font
    // outline again.
    mf::ScopedNoFont none;
    const auto polys = drawn(lay("sum(k, 1, n) + oint(f) + sqrt([[1],[2],[3]]) + ({[[1],[2],[3]]})"));
    ASSERT_FALSE(polys.empty());
    for (const auto& poly : polys) EXPECT_GE(shoelace(poly), 0.0f);
  }
  const auto o = drawn(layout::text_run(1, "o", false));
  ASSERT_EQ(o.size(), 2u);
  // The product is negative only when the two areas have opposite signs, whichever contour comes
  // first.
  EXPECT_LT(shoelace(o[0]) * shoelace(o[1]), 0.0f);

  // Both ends of the step range count, so 0 to 24 gives 25 points, while a range that starts past
  // its end gives none.
  EXPECT_EQ(circle_points(0, 0, 1, 1, 0, 24).size(), 25u);
  EXPECT_TRUE(circle_points(0, 0, 1, 1, 3, 2).empty());
  const auto ring = circle_points(1, 2, 3, 4, 0, 6);
  // Step 6 of 24 is a quarter turn: from centre (1, 2) with radii 3 and 4 it lands on (1, 2 + 4).
  EXPECT_NEAR(ring[6].x, 1.0f, 1e-5f);
  EXPECT_NEAR(ring[6].y, 6.0f, 1e-5f);
}

TEST(MathDraw, NormalsAndTranslation) {
  // A sharp turn falls back to the incoming normal; a right angle takes a mitre, capped at 2.
  const Polygon back{{0, 0}, {1, 0}, {0, 0.01f}};
  const Point sharp = polyline_normal(back, 1);
  EXPECT_NEAR(sharp.x, 0.0f, 1e-6f);
  EXPECT_NEAR(sharp.y, 1.0f, 1e-6f);
  const Polygon corner{{0, 0}, {1, 0}, {1, 1}};
  // The two segment normals are (0, 1) and (-1, 0). Their average (-0.5, 0.5) is 0.707 long, and
  // stretching the unit normal by 1/0.707 gives (-1, 1), which keeps a stroke's width constant
  // round the corner.
  const Point mitre = polyline_normal(corner, 1);
  EXPECT_NEAR(mitre.x, -1.0f, 1e-5f);
  EXPECT_NEAR(mitre.y, 1.0f, 1e-5f);
  // A 126.5° turn: the averaged normal is 0.45 long, so the mitre (1/0.45) is capped at 2.
  const float turn = 126.5f * 3.14159265f / 180;
  const Polygon steep{{0, 0}, {1, 0}, {1 + std::cos(turn), std::sin(turn)}};
  const Point capped = polyline_normal(steep, 1);
  EXPECT_NEAR(std::hypot(capped.x, capped.y), 2.0f, 1e-4f);
  // Sharper still (|a| < 0.4): the incoming normal, unscaled.
  const Polygon acute{{0, 0}, {1, 0}, {0.2f, 0.5f}};
  const Point back_in = polyline_normal(acute, 1);
  EXPECT_NEAR(back_in.x, 0.0f, 1e-6f);
  EXPECT_NEAR(back_in.y, 1.0f, 1e-6f);
  // An end point touches a single segment and takes that segment's normal: (0, 1) at the start,
  // (-1, 0) at the end.
  EXPECT_NEAR(polyline_normal(corner, 0).y, 1.0f, 1e-6f);
  EXPECT_NEAR(polyline_normal(corner, 2).x, -1.0f, 1e-6f);

  for (const char* text : {"x^2 + sqrt(a/b)", "sum(k, k:=1, n)", "int(f, 0, 1)"}) {
    const auto box = lay(text);
    // Moving finished polygons must equal drawing at the offset. The small tolerance is for float
    // sums made in a different order.
    const auto moved = translate(drawn(box), 3.5f, -2.25f), direct = drawn(box, 3.5f, -2.25f);
    ASSERT_EQ(moved.size(), direct.size()) << text;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      ASSERT_EQ(moved[i].size(), direct[i].size()) << text;
      for (std::size_t j = 0; j < moved[i].size(); ++j) {
        EXPECT_NEAR(moved[i][j].x, direct[i][j].x, 1e-5f);
        EXPECT_NEAR(moved[i][j].y, direct[i][j].y, 1e-5f);
      }
    }
  }
}

TEST(MathRenderCache, SharesEvictsAndMeasures) {
  render_cache::clear();
  // Counts are checked as differences from this value, so renders made by earlier tests don't
  // matter.
  const auto before = render_cache::renders();
  const auto a = render("x^2 + y");
  const auto b = render("x^2 + y");
  // Compares the handles, not the contents: the second call must return the very same result.
  EXPECT_EQ(a, b);
  EXPECT_EQ(render_cache::renders(), before + 1);
  EXPECT_TRUE(a->ok);

  const auto kept = render("kept");
  // Fills the cache with 64 distinct formulas, n0 to n63. Asking for "kept" again at i = 30 leaves
  // only 33 newer entries after it, while "x^2 + y" is not asked for again and is the one to go.
  for (int i = 0; i < 64; ++i) {
    std::string text = std::to_string(i);
    text.insert(text.begin(), 'n');
    (void)render(text);
    if (i == 30) (void)render("kept");
  }
  const auto n = render_cache::renders();
  EXPECT_EQ(render("kept"), kept);
  EXPECT_EQ(render_cache::renders(), n);
  const auto again = render("x^2 + y");
  // The old result is still held through a, so a different handle proves a fresh render. Its
  // polygons are read below after eviction, so a result has to outlive its cache entry.
  EXPECT_NE(again, a);
  EXPECT_EQ(render_cache::renders(), n + 1);
  EXPECT_EQ(again->polygons, a->polygons);
  EXPECT_LE(render_cache::size(), render_cache::kCapacity);

  const auto bad = render("(x +");
  EXPECT_FALSE(bad->ok);
  EXPECT_FALSE(bad->polygons.empty());
  // Text that doesn't parse is still drawn, as its plain source, with ok left false.
  EXPECT_NEAR(bad->width, layout::plain_text("(x +").width, 1e-6f);

  const auto empty = render("");
  EXPECT_TRUE(empty->polygons.empty());
  EXPECT_EQ(measure_cells("", 1), std::make_pair(1u, 1u));
  const auto w = render("x")->width, h = render("x")->height;
  // The scale is held between 0.75 and 8, so 0.5 counts as 0.75 and the 20 below as 8. Width is
  // doubled because one unit spans two columns but one row; at scale 8 that makes the factors 16
  // and 8.
  EXPECT_EQ(measure_cells("x", 0.5f),
            std::make_pair(static_cast<std::uint32_t>(std::ceil(w * 0.75f * 2)),
                           static_cast<std::uint32_t>(std::ceil(h * 0.75f))));
  EXPECT_EQ(measure_cells("x", 20),
            std::make_pair(static_cast<std::uint32_t>(std::ceil(w * 16)), static_cast<std::uint32_t>(std::ceil(h * 8))));
  // NaN is not pulled into the scale range; it gives a size of zero cells.
  EXPECT_EQ(measure_cells("x", NAN), std::make_pair(0u, 0u));
}

TEST(MathRenderCache, DeepFormulasRenderWithFinitePoints) {
  std::string deep;
  for (int i = 0; i < 255; ++i) deep += "sqrt(";
  deep += "x";
  for (int i = 0; i < 255; ++i) deep += ")";
  std::string nested(255, '(');
  nested += "a/b";
  nested += std::string(255, ')');
  std::string scripts = "x";
  for (int i = 0; i < 200; ++i) scripts += "^(y";
  scripts += std::string(200, ')');
  // Each kind of nesting must parse, and its offsets and sizes must stay finite all the way down.
  for (const std::string& text : {deep, nested, scripts}) {
    const auto r = render(text);
    EXPECT_TRUE(r->ok) << text.substr(0, 20);
    EXPECT_FALSE(r->polygons.empty());
    for (const auto& p : r->polygons) {
      for (const auto& q : p) ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
    }
  }
}

// Left-associative chains nest one box per operator: 100,000 terms lay out, draw and are freed
// without running out of stack (the test also runs under AddressSanitizer).
TEST(MathRenderCache, LongOperatorChainsRender) {
  // Joins the given number of "x" terms with op: chain("+", 3) is "x+x+x". The loop starts at 1
  // because the first term is already there.
  auto chain = [](std::string_view op, std::size_t terms) {
    std::string s = "x";
    for (std::size_t i = 1; i < terms; ++i) s.append(op).append("x");
    return s;
  };
  // Two halves of 50,000 terms make 100,000 in the product, so the same polygon minimum holds for
  // it.
  const std::string inner = chain("+", 50000);
  for (const std::string& text :
       {chain("+", 100000), chain("/", 100000), chain("^", 100000), chain(" - ", 100000),
        "(" + inner + ") * (" + inner + ")"}) {
    // Drops the previous huge result first, so freeing it is exercised too and two of them don't
    // pile up.
    render_cache::clear();
    const auto r = render(text);
    EXPECT_TRUE(r->ok) << text.substr(0, 8);
    // Each "x" adds at least one contour, hence at least one polygon per term.
    EXPECT_GE(r->polygons.size(), 100000u) << text.substr(0, 8);
    for (const auto& p : r->polygons) {
      for (const auto& q : p) ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y)) << text.substr(0, 8);
    }
  }
  render_cache::clear();
}
