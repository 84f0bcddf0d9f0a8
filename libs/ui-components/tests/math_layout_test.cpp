/*
 * Checks how formulas become nested boxes: positions, sizes, and whether a symbol is a text glyph,
 * a taller font variant or a drawn shape. Text passes through expr() and lay(); the tests then
 * walk the tree with kids() and glyphs() by index, so the order of children is part of what they
 * fix. Lengths are in em at size 1, and y grows downwards from a box's top, with the baseline one
 * ascent below it. Most expected widths are built from the font's own advances.
 */
#include <gtest/gtest.h>

#include "ui_components/math/font.hpp"
#include "ui_components/math/layout.hpp"

using namespace ui_components::math::layout;
namespace mf = ui_components::math::font;
namespace mm = md_parser::math;

namespace {
constexpr float kEps = 1e-5f;

// A formula with one side is taken out of its Equation, so that child indexes in the tests start
// at the expression itself. One with several sides is returned whole.
mm::MathExpr expr(std::string_view text) {
  auto e = mm::parse(text);
  EXPECT_TRUE(e) << text << ": " << (e ? "" : e.error());
  auto& eq = std::get<mm::Equation>(e->node);
  if (eq.sides.size() == 1) return std::move(eq.sides[0]);
  return std::move(*e);
}

MathBox lay(std::string_view text) { return layout_expr(1.0f, expr(text)); }

// Returns a reference into b, so b must outlive its use; a temporary lasts only to the end of the
// full expression. A box of another kind fails the test and gives the static empty list, which is
// safe to refer to.
const std::vector<PlacedBox>& kids(const MathBox& b) {
  static const std::vector<PlacedBox> none;
  const auto* c = std::get_if<Compound>(&b.kind);
  EXPECT_NE(c, nullptr);
  return c ? c->children : none;
}

const std::vector<PlacedGlyph>& glyphs(const MathBox& b) {
  static const std::vector<PlacedGlyph> none;
  const auto* g = std::get_if<Glyphs>(&b.kind);
  EXPECT_NE(g, nullptr);
  return g ? g->glyphs : none;
}

// A child's baseline relative to its group's baseline.
float baseline_dy(const MathBox& group, const PlacedBox& child) { return child.y + child.box.ascent - group.ascent; }

// Walks the tree depth first and gathers the sizes of text glyphs; other leaves, such as rules and
// drawn symbols, add nothing.
void all_sizes(const MathBox& b, std::vector<float>& out) {
  if (const auto* g = std::get_if<Glyphs>(&b.kind)) {
    for (const auto& p : g->glyphs) out.push_back(p.size);
  }
  if (const auto* c = std::get_if<Compound>(&b.kind)) {
    for (const auto& k : c->children) all_sizes(k.box, out);
  }
}

float adv(char32_t c, bool italic) { return mf::advance(c, italic); }
}  // namespace

TEST(MathLayout, ScriptsAndFractions) {
  // x^2: the 2 at 0.7, its baseline 0.432 up, starting 0.07 + 0.02 after the italic x.
  const auto sup = lay("x^2");
  ASSERT_EQ(kids(sup).size(), 2u);
  const auto& two = kids(sup)[1];
  EXPECT_FLOAT_EQ(glyphs(two.box)[0].size, 0.7f);
  EXPECT_NEAR(baseline_dy(sup, two), -0.432f, kEps);
  EXPECT_NEAR(two.x, adv(U'x', true) + 0.09f, kEps);
  EXPECT_TRUE(glyphs(kids(sup)[0].box)[0].italic);

  // A script of a script stops at 0.5.
  std::vector<float> sizes;
  all_sizes(lay("x^(y^2)"), sizes);
  // Two steps of 0.7 would give 0.49, so the lower limit of 0.5 takes over.
  EXPECT_FLOAT_EQ(*std::min_element(sizes.begin(), sizes.end()), 0.5f);

  // a/b: the bar is the wider letter + 0.2, 0.062 thick, centred 0.25 above the baseline.
  const auto frac = lay("a/b");
  ASSERT_EQ(kids(frac).size(), 3u);
  const float w = std::max(adv(U'a', true), adv(U'b', true)) + 0.2f;
  EXPECT_NEAR(frac.width, w, kEps);
  const auto& bar = kids(frac)[1];
  EXPECT_TRUE(std::holds_alternative<Rule>(bar.box.kind));
  EXPECT_NEAR(bar.box.height, 0.062f, kEps);
  // Positions count from the top of the box, so subtracting the ascent makes them relative to the
  // baseline; negative means above it.
  EXPECT_NEAR(bar.y + bar.box.height / 2 - frac.ascent, -0.25f, kEps);
  EXPECT_NEAR(kids(frac)[0].x, (w - adv(U'a', true)) / 2, kEps);

  // x_(i)^2: the 2 follows the whole subscripted box, corrected for its rightmost glyph, the
  // italic i at 0.7.
  const auto both = lay("x_(i)^2");
  ASSERT_EQ(kids(both).size(), 2u);
  // The correction shrinks with the glyph it belongs to: 0.07 * 0.7 = 0.049, while the gap of 0.02
  // stays whole.
  EXPECT_NEAR(kids(both)[1].x, kids(both)[0].box.width + 0.07f * 0.7f + 0.02f, kEps);
}

TEST(MathLayout, FencesListsAndMatrices) {
  const auto plain = lay("(a)");
  EXPECT_EQ(glyphs(kids(plain)[0].box)[0].ch, U'(');
  EXPECT_EQ(glyphs(kids(plain)[2].box)[0].ch, U')');
  const auto tall = lay("(a/b)");
  EXPECT_TRUE(std::holds_alternative<SizedGlyph>(kids(tall)[0].box.kind));
  EXPECT_TRUE(std::holds_alternative<SizedGlyph>(kids(tall)[2].box.kind));

  // Builds a column of 12 rows, ([[1],[2],...,[12]]). At 1 em a row and 0.35 between rows it is at
  // least 15.85 em tall, far beyond the tallest parenthesis in the font, so the fences have to be
  // drawn.
  std::string rows = "([";
  for (int i = 1; i <= 12; ++i) rows += (i > 1 ? ",[" : "[") + std::to_string(i) + "]";
  rows += "])";
  const auto big = lay(rows);
  const auto& left = kids(big)[0].box;
  ASSERT_TRUE(std::holds_alternative<DrawnSymbol>(left.kind));
  EXPECT_EQ(std::get<DrawnSymbol>(left.kind).shape, SymbolShape::Paren);
  const float t_height = kids(big)[1].box.height + 0.1f;
  EXPECT_NEAR(left.height, t_height, kEps);
  // The width follows the height but stays between 0.3 and 0.65. Here 0.14 times the height is
  // over 2, so the upper limit applies.
  EXPECT_NEAR(left.width, std::min(0.65f, std::max(0.3f, 0.14f * t_height)), kEps);
  EXPECT_EQ(std::get<DrawnSymbol>(kids(big)[2].box.kind).side, 1);
  EXPECT_EQ(std::get<DrawnSymbol>(kids(kids(big)[1].box)[0].box.kind).shape, SymbolShape::Bracket);

  const auto empty = lay("[]");
  // An empty list keeps its middle child, with no width, so the closing fence is still at index 2.
  ASSERT_EQ(kids(empty).size(), 3u);
  EXPECT_EQ(kids(empty)[1].box.width, 0.0f);

  const auto m = lay("[[1,2],[3]]");
  const auto& grid = kids(m)[1].box;
  // The short second row gets no box for its absent cell: three children, not four.
  ASSERT_EQ(kids(grid).size(), 3u);
  EXPECT_NEAR(grid.width, adv(U'1', false) + 0.55f + adv(U'2', false), kEps);
  EXPECT_NEAR(grid.height, 2 + 0.35f, kEps);
  // The grid is centred 0.25 above the baseline, the same height as a fraction bar.
  EXPECT_NEAR(grid.ascent, 0.25f + grid.height / 2, kEps);
}

TEST(MathLayout, OperatorsAndNames) {
  struct Case {
    const char* text;
    float space;
  };
  for (const Case c : {Case{"a -> b", 1.0f / 6}, Case{"a + b", 2.0f / 9}, Case{"a <= b", 1.0f / 6}}) {
    const auto b = lay(c.text);
    // The five children are operand, space, operator, space, operand. Arrows and relations get 1/6
    // on each side, a plus gets 2/9.
    ASSERT_EQ(kids(b).size(), 5u) << c.text;
    EXPECT_NEAR(kids(b)[1].box.width, c.space, kEps) << c.text;
  }
  EXPECT_EQ(glyphs(kids(lay("a -> b"))[2].box)[0].ch, U'\u2192');

  struct Name {
    const char* text;
    std::u32string chars;
    bool italic;
  };
  // A Greek name turns into its letter, and a single letter is italic. Longer names stay upright
  // in one run, so the underscore of "x_1" is an ordinary character and makes no subscript.
  for (const Name& n : {Name{"alpha", U"\u03B1", true}, Name{"ab", U"ab", false}, Name{"x1", U"x1", false},
                        Name{"x_1", U"x_1", false}, Name{"x", U"x", true}}) {
    const auto b = lay(n.text);
    std::u32string got;
    for (const auto& g : glyphs(b)) {
      got.push_back(g.ch);
      EXPECT_EQ(g.italic, n.italic) << n.text;
    }
    EXPECT_EQ(got, n.chars) << n.text;
  }
}

TEST(MathLayout, NamedConstructs) {
  // sum(k, k:=1, n): limits 0.12 from the sign, centred; then 1/6 and the body.
  const auto sum = lay("sum(k, k:=1, n)");
  ASSERT_EQ(kids(sum).size(), 3u);
  const auto& uo = kids(sum)[0].box;
  ASSERT_EQ(kids(uo).size(), 3u);
  // The limits come before the sign among the children, which is not their order from top to
  // bottom.
  const auto& over = kids(uo)[0], &under = kids(uo)[1], &sign = kids(uo)[2];
  EXPECT_TRUE(std::holds_alternative<SizedGlyph>(sign.box.kind));
  EXPECT_NEAR(sign.y - (over.y + over.box.height), 0.12f, kEps);
  EXPECT_NEAR(under.y - (sign.y + sign.box.height), 0.12f, kEps);
  EXPECT_NEAR(over.x + over.box.width / 2, uo.width / 2, kEps);
  EXPECT_NEAR(under.x + under.box.width / 2, uo.width / 2, kEps);
  EXPECT_NEAR(kids(sum)[1].box.width, 1.0f / 6, kEps);
  EXPECT_FLOAT_EQ(glyphs(over.box)[0].size, 0.7f);

  EXPECT_EQ(glyphs(kids(lay("sum(x)"))[0].box)[0].ch, U'\u2211');
  // Names are case-sensitive: "Sum" is no operator and is spelled out in three letters.
  EXPECT_EQ(glyphs(kids(lay("Sum(x)"))[0].box).size(), 3u);

  const auto lower_only = lay("int(f, 0)");
  EXPECT_EQ(kids(kids(lower_only)[0].box).size(), 2u);
  const auto limits = lay("int(f, 0, 1)");
  const auto& g = kids(limits)[0].box;
  ASSERT_EQ(kids(g).size(), 3u);
  // The upper limit's baseline lies 0.5 below the top of the sign.
  EXPECT_NEAR(baseline_dy(g, kids(g)[1]) - (kids(g)[0].y - g.ascent), 0.5f, kEps);
  // Comparing the JSON compares the whole tree: a double integral is laid out just like a single
  // one.
  EXPECT_EQ(to_json(lay("iint(f)")), to_json(lay("int(f)")));

  const auto primes = lay("f''(x)");
  ASSERT_EQ(kids(primes).size(), 2u);
  EXPECT_EQ(glyphs(kids(kids(primes)[0].box)[1].box).size(), 2u);
  std::vector<mm::MathExpr> args;
  args.push_back(expr("x"));
  // Only trailing quotes become primes. One inside the name is kept as a character, so this name
  // has three glyphs.
  const auto ordinary = layout_call(1, "a'b", args);
  EXPECT_EQ(glyphs(kids(ordinary)[0].box).size(), 3u);

  const auto r = lay("root(3, x)");
  ASSERT_EQ(kids(r).size(), 2u);
  EXPECT_EQ(kids(r)[0].x, 0.0f);
  EXPECT_FLOAT_EQ(glyphs(kids(r)[0].box)[0].size, 0.5f);
  EXPECT_NEAR(kids(r)[1].x, 0.12f, kEps);

  // An argument too many is ignored, while one too few, as in the next check, makes the name be
  // written out as an ordinary call.
  EXPECT_EQ(to_json(lay("fact(n, m)")), to_json(lay("fact(n)")));
  EXPECT_EQ(glyphs(kids(lay("binom(n)"))[0].box).size(), 5u);
  const auto log = lay("log(2, x, y)");
  ASSERT_EQ(kids(log).size(), 2u);
  EXPECT_EQ(glyphs(kids(kids(log)[0].box)[1].box)[0].ch, U'2');
  // The first argument becomes the subscript and the remaining ones share the parentheses.
  EXPECT_EQ(kids(kids(kids(log)[1].box)[1].box).size(), 3u);  // x, ", ", y
}

TEST(MathLayout, WithoutAFontTheSymbolsAreDrawn) {
  mf::ScopedNoFont none;
  const float t = 0.062f;
  const auto sum = lay("sum(k, k:=1, n)");
  const auto& sign = kids(kids(sum)[0].box)[2].box;
  ASSERT_TRUE(std::holds_alternative<DrawnSymbol>(sign.kind));
  EXPECT_NEAR(std::get<DrawnSymbol>(sign.kind).stroke, 1.25f * t, kEps);
  EXPECT_NEAR(sign.width, 1.05f, kEps);
  EXPECT_NEAR(sign.height, 1.45f, kEps);
  // The sign is centred 0.25 above the baseline: 0.25 + 1.45 / 2 = 0.975. The integral below
  // follows the same rule, 0.25 + 2.1 / 2 = 1.3.
  EXPECT_NEAR(sign.ascent, 0.975f, kEps);

  const auto in = lay("int(f, 0, 1)");
  const auto& g = kids(in)[0].box;
  const auto& op = kids(g)[0].box;
  ASSERT_TRUE(std::holds_alternative<DrawnSymbol>(op.kind));
  EXPECT_NEAR(std::get<DrawnSymbol>(op.kind).stroke, 1.15f * t, kEps);
  EXPECT_NEAR(op.width, 0.75f, kEps);
  EXPECT_NEAR(op.height, 2.1f, kEps);
  EXPECT_NEAR(op.ascent, 1.3f, kEps);
  // The upper limit starts 0.15 right of the sign, at 0.9. The lower one is pulled back under the
  // sign's slant, to 0.5.
  EXPECT_NEAR(kids(g)[1].x, 0.15f + 0.75f, kEps);
  EXPECT_NEAR(kids(g)[2].x, 0.75f - 0.15f - 0.1f, kEps);
  // Names fall back to their source, italic, at 0.6 em a character.
  const auto name = lay("alpha");
  EXPECT_EQ(glyphs(name).size(), 5u);
  EXPECT_TRUE(glyphs(name)[0].italic);
  EXPECT_NEAR(name.width, 3.0f, kEps);
}

TEST(MathLayout, RadicalsBeyondTheTallestSignAreDrawn) {
  const auto small = lay("sqrt(x)");
  EXPECT_TRUE(std::holds_alternative<SizedGlyph>(kids(small)[0].box.kind));
  // Three rows and two gaps come to at least 3.7 em, more than the 2.87 em of the tallest root
  // sign in the font.
  const auto big = lay("sqrt([[1],[2],[3]])");
  const auto& sign = kids(big)[0].box;
  ASSERT_TRUE(std::holds_alternative<DrawnSymbol>(sign.kind));
  const auto& radicand = kids(big)[2].box;
  // The drawn sign widens slowly with its content: a radicand 4 em tall would give 0.24 + 0.42 =
  // 0.66.
  EXPECT_NEAR(sign.width, 0.06f * radicand.height + 0.42f, kEps);
  EXPECT_NEAR(kids(big)[2].x, sign.width + 0.06f, kEps);
  // Its bottom sits on the radicand's bottom.
  EXPECT_NEAR(kids(big)[0].y + sign.height, kids(big)[2].y + radicand.height, kEps);
}
