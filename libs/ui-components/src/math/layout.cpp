/*
 * Turns a parsed math expression into a tree of measured boxes and can write that tree as JSON.
 * layout_expr visits a node, lays out its parts by calling back into itself at the same or a
 * smaller size, and joins them mostly through row and place. Lengths scale with s, y grows
 * downwards, and ascent is the distance from a box's top to its baseline. Boxes are moved into
 * their group, so their measures must be read first. Chains of left operands are walked with loops
 * in layout, destruction and output, so that their length does not become call depth.
 */
#include "ui_components/math/layout.hpp"

#include <algorithm>
#include <cmath>

#include "encoding/utf8.hpp"
#include "json/writer.hpp"
#include "ui_components/math/font.hpp"

namespace ui_components::math::layout {

namespace mm = md_parser::math;

namespace {

// The scalars of a text; ill-formed bytes read as U+FFFD.
std::u32string scalars(std::string_view text) {
  std::u32string out;
  // Backs the view when the text had to be repaired, so it must live as long as the decoding loop.
  std::string owned;
  if (!encoding::utf8::is_valid(text)) {
    owned = encoding::utf8::lossy(text);
    text = owned;
  }
  // The text is well-formed by now, so the lead byte alone gives the length. The bytes E2 88 91
  // start as 0x2, become 0x88 after the second byte and 0x2211 after the third, which is the
  // summation sign.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    char32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if (b < 0xE0) {
      c = b & 0x1F, len = 2;
    } else if (b < 0xF0) {
      c = b & 0x0F, len = 3;
    } else {
      c = b & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string s;
  encoding::utf8::append(s, c);
  return s;
}

MathBox space(float w) { return MathBox{Glyphs{}, w, 0, 0}; }

// Takes off one level of parentheses where the layout itself shows the grouping, as in a fraction
// or a script. The result refers into the expression passed in, so it must not outlive it. A group
// with no content is returned as it is.
const MathExpr& strip_group(const MathExpr& e) {
  if (const auto* g = std::get_if<mm::Group>(&e.node); g != nullptr && g->inner) return *g->inner;
  return e;
}

// False without an active font, which makes callers fall back to the source spelling. Spaces are
// exempt because they need no outline.
bool all_glyphs(std::string_view display) {
  if (font::active_font() == nullptr) return false;
  for (char32_t c : scalars(display)) {
    if (c != U' ' && !font::has_glyph(c)) return false;
  }
  return true;
}

// Expects the operator as written in the source, not its display symbol. binary_with uses the
// answer to pick the gap on each side: s/6 for a relation, 2s/9 for other operators.
bool is_relation(std::string_view op) {
  static constexpr std::string_view kRelations[] = {"<",  "=",  ">",     "==",     "!=",       "<=",       ">=",
                                                    ":=", "->", "in",    "notin",  "equiv",    "approx",   "subseteq",
                                                    "supseteq", "Rightarrow"};
  return std::find(std::begin(kRelations), std::end(kRelations), op) != std::end(kRelations);
}

// The rightmost glyph of a box, for the italic correction of scripts.
const PlacedGlyph* rightmost_glyph(const MathBox& box) {
  // Walks down in a loop rather than by recursion, since a long operator chain nests groups
  // deeply. The pointer returned refers into the box and dies with it. Rules, sized glyphs and
  // drawn symbols give null, which callers take as no correction.
  const MathBox* b = &box;
  for (;;) {
    if (const auto* g = std::get_if<Glyphs>(&b->kind)) return g->glyphs.empty() ? nullptr : &g->glyphs.back();
    const auto* c = std::get_if<Compound>(&b->kind);
    if (c == nullptr) return nullptr;
    const PlacedBox* best = nullptr;
    for (const auto& child : c->children) {
      // With equal right edges the later child wins, because of the >= comparison.
      if (best == nullptr || child.x + child.box.width >= best->x + best->box.width) best = &child;
    }
    if (best == nullptr) return nullptr;
    b = &best->box;
  }
}

// Scales a font variant to size s. A negative last argument puts the baseline at the bottom edge;
// otherwise the glyph is centred that far above the baseline. With a height of 2 and an axis of
// 0.25 the ascent is 1 + 0.25 = 1.25, leaving 0.75 below.
MathBox sized_glyph(float s, const font::VariantGlyph& v, float ascent_of_height_fn_axis) {
  MathBox b{SizedGlyph{v.glyph, s, v.top * s}, v.advance * s, v.height * s, 0};
  b.ascent = ascent_of_height_fn_axis < 0 ? b.height : b.height / 2 + ascent_of_height_fn_axis;
  return b;
}

// Opening and closing forms share a shape; delimiter passes the side separately to tell them
// apart. Characters without a drawn form give nullopt.
std::optional<SymbolShape> shape_of(char32_t ch) {
  switch (ch) {
    case U'(':
    case U')':
      return SymbolShape::Paren;
    case U'[':
    case U']':
      return SymbolShape::Bracket;
    case U'{':
    case U'}':
      return SymbolShape::Brace;
    case U'\u230A':
    case U'\u230B':
      return SymbolShape::Floor;
    case U'\u2308':
    case U'\u2309':
      return SymbolShape::Ceil;
    case U'|':
      return SymbolShape::Bar;
    case U'\u2016':
      return SymbolShape::DoubleBar;
    default:
      return std::nullopt;
  }
}

// An integral, sum, product or limit and, after a thin space, its operand at the same size.
MathBox operator_then(float s, MathBox op, const MathExpr& operand) {
  std::vector<MathBox> r;
  r.push_back(std::move(op));
  r.push_back(space(s / 6));
  r.push_back(layout_expr(s, operand));
  return row(std::move(r));
}

// The arguments are the operand, then the lower limit, then the upper limit; at least the operand
// must be present. Limits sit beside the sign rather than above and below it, and k is the slant
// that pushes the upper one right and the lower one left.
MathBox integral(float s, char32_t ch, const std::vector<MathExpr>& args) {
  const float t = rule_thickness(s);
  MathBox op;
  float k;
  if (auto v = font::vertical_variant(ch, 2.0f)) {
    op = sized_glyph(s, *v, 0.25f * s);
    k = v->italic_correction * s;
  } else {
    // The drawn sign is centred on the same axis as a font glyph: 1.3s of ascent less half of 2.1s
    // is 0.25s above the baseline.
    op = MathBox{DrawnSymbol{ch == U'\u222B' ? SymbolShape::Integral : SymbolShape::ContourIntegral, 0, 1.15f * t},
                 0.75f * s, 2.1f * s, 1.3f * s};
    k = 0.15f * s;
  }
  if (args.size() == 1) return operator_then(s, std::move(op), args[0]);
  const float ss = script_size(s);
  // Copied out because op is moved into parts before the limits are positioned.
  const float ow = op.width, oh = op.height, oa = op.ascent;
  std::vector<Placement> parts;
  parts.push_back({std::move(op), 0, 0});
  if (args.size() >= 3) parts.push_back({layout_expr(ss, args[2]), k + ow, 0.5f * s - oa});
  // For the drawn sign at s = 1 the lower limit starts at 0.75 - 0.15 - 0.1 = 0.5 and the upper
  // one at 0.9. The clamp keeps a narrow sign from pushing the lower limit left of the box.
  parts.push_back({layout_expr(ss, args[1]), std::max(0.0f, ow - k - 0.1f * s), (oh - oa) - 0.1f * s});
  return operator_then(s, place(std::move(parts)), args[0]);
}

// One Binary with its left operand already laid out (at size s).
MathBox binary_with(float s, const mm::Binary& n, MathBox lhs_box) {
  // Stands in for a missing right operand, so that an incomplete expression still gets a layout.
  static const MathExpr kEmpty{mm::Ident{""}};
  const MathExpr& rhs = n.rhs ? *n.rhs : kEmpty;
  if (n.op == "/") {
    const float t = rule_thickness(s);
    MathBox num = std::move(lhs_box);
    MathBox den = layout_expr(s, strip_group(rhs));
    float w = std::max(num.width, den.width);
    // Widens the bar of a narrow fraction so that it sticks out past both operands; they are then
    // centred on the new width.
    if (w < s) w += 0.2f * s;
    // The offsets move baselines, so the numerator's descent and the denominator's ascent are
    // included to leave 0.15s between each and the bar. At s = 1 the bar is 0.062 thick and
    // centred 0.25 above the baseline, so the numerator ends 0.431 above the baseline and the
    // denominator starts 0.069 above it.
    const float num_dy = -0.25f * s - t / 2 - 0.15f * s - (num.height - num.ascent);
    const float den_dy = -0.25f * s + t / 2 + 0.15f * s + den.ascent;
    const float nx = (w - num.width) / 2, dx = (w - den.width) / 2;
    std::vector<Placement> parts;
    parts.push_back({std::move(num), nx, num_dy});
    parts.push_back({MathBox{Rule{}, w, t, t / 2}, 0, -0.25f * s});
    parts.push_back({std::move(den), dx, den_dy});
    return place(std::move(parts));
  }
  if (n.op == "^" || n.op == "**") {
    // The raised position already shows the grouping, so x^(a+b) loses its parentheses. The base
    // keeps its own, as (a+b)^2 would read differently without them.
    return attach_scripts(s, std::move(lhs_box), layout_expr(script_size(s), strip_group(rhs)), std::nullopt);
  }
  if (n.op == "_") {
    return attach_scripts(s, std::move(lhs_box), std::nullopt, layout_expr(script_size(s), strip_group(rhs)));
  }
  const std::string display = operator_symbol(n.op);
  const float w = (is_relation(n.op) ? 1.0f / 6 : 2.0f / 9) * s;
  std::vector<MathBox> r;
  r.push_back(std::move(lhs_box));
  r.push_back(space(w));
  // If one symbol of the display form is missing from the font, the whole operator is shown as it
  // was typed.
  r.push_back(text_run(s, all_glyphs(display) ? std::string_view(display) : std::string_view(n.op), false));
  r.push_back(space(w));
  r.push_back(layout_expr(s, rhs));
  return row(std::move(r));
}

// A Binary and the chain of Binaries down its left operands (a left-associative run such as
// x+x+…+x, as deep as it is long), laid out from the innermost outwards in a loop. Every left
// operand is laid out at size s; a fraction's numerator loses its outer parentheses.
MathBox binary_chain(float s, const MathExpr& e) {
  static const MathExpr kEmpty{mm::Ident{""}};
  // Holds the nodes from the outermost to the innermost. The expression must be a Binary, or
  // spine.back() below would read an empty vector.
  std::vector<const mm::Binary*> spine;
  const MathExpr* leaf = &e;
  while (const auto* b = std::get_if<mm::Binary>(&leaf->node)) {
    spine.push_back(b);
    leaf = b->lhs ? b->lhs.get() : &kEmpty;
  }
  // For a+b+c the spine is the outer and then the inner sum, and the leaf is a. The loop runs
  // backwards, building a+b first and then adding c. Only the leaf can be a parenthesised left
  // operand, so this is the one place where a numerator needs stripping.
  MathBox acc = layout_expr(s, spine.back()->op == "/" ? strip_group(*leaf) : *leaf);
  for (std::size_t k = spine.size(); k-- > 0;) acc = binary_with(s, *spine[k], std::move(acc));
  return acc;
}

}  // namespace

Compound::~Compound() {
  // Moves every nested group's children out into a list and lets them go one group at a time,
  // so that destroying a group never destroys a group inside it.
  std::vector<Compound> pending;
  // Takes the groups directly below c and skips empty ones, which have nothing left to nest.
  auto take = [&](Compound& c) {
    for (auto& child : c.children) {
      if (auto* inner = std::get_if<Compound>(&child.box.kind); inner != nullptr && !inner->children.empty())
        pending.push_back(std::move(*inner));
    }
  };
  take(*this);
  while (!pending.empty()) {
    // c is destroyed at the end of each pass, after take has moved its nested groups to the list,
    // so its own destructor finds nothing to descend into.
    Compound c = std::move(pending.back());
    pending.pop_back();
    take(c);
  }
}

// The lower bound keeps nested scripts legible: size 1 gives 0.7, the next level 0.49 is raised to
// 0.5, and deeper levels stay there.
float script_size(float s) { return std::max(0.7f * s, 0.5f); }
// The constant part keeps strokes from thinning in full proportion to the text: 0.062 at size 1
// but 0.047 at size 0.7.
float rule_thickness(float s) { return 0.05f * s + 0.012f; }

MathBox layout_default(const MathExpr& e) { return layout_expr(1.0f, e); }

// Height and ascent depend on the size and not on the glyphs, so runs of one size line up whatever
// they contain. Empty text gives a box of no width but full height. Each glyph is placed at the
// sum of the advances before it.
MathBox text_run(float s, std::string_view text, bool italic) {
  Glyphs g;
  float pen = 0;
  for (char32_t c : scalars(text)) {
    g.glyphs.push_back({c, pen, s, italic});
    pen += font::advance(c, italic) * s;
  }
  return MathBox{std::move(g), pen, s, 0.792f * s};
}

MathBox plain_text(std::string_view text) { return text_run(1.0f, text, false); }

// Shows the display form if the font covers it, else the source name in italics. Of the display
// forms, a single Latin letter or a lowercase Greek one from alpha to omega is italic; longer
// names and capital Greek letters stay upright.
MathBox symbol_run(float s, std::string_view display, std::string_view source) {
  if (!all_glyphs(display)) return text_run(s, source, true);
  const auto cs = scalars(display);
  const bool italic = cs.size() == 1 && ((cs[0] >= U'a' && cs[0] <= U'z') || (cs[0] >= U'A' && cs[0] <= U'Z') ||
                                         (cs[0] >= U'\u03B1' && cs[0] <= U'\u03C9'));
  return text_run(s, display, italic);
}

// Joins children given by baseline offsets, where a negative dy raises a child, into one group
// whose children are stored by their top-left corners. The first pass finds the extent above and
// below the shared baseline, since no y can be known before the largest ascent is. An empty list
// gives a box of zero size.
MathBox place(std::vector<Placement> children) {
  float ascent = 0, descent = 0, width = 0;
  for (const auto& c : children) {
    ascent = std::max(ascent, c.box.ascent - c.dy);
    descent = std::max(descent, c.dy + c.box.height - c.box.ascent);
    width = std::max(width, c.dx + c.box.width);
  }
  Compound group;
  group.children.reserve(children.size());
  for (auto& c : children) {
    // With a base of ascent 0.792 at dy 0 and a script of ascent 0.5544 at dy -0.432, the group's
    // ascent is 0.9864; the script lands at y 0 and the base at 0.1944.
    const float y = c.dy + ascent - c.box.ascent;
    group.children.push_back(PlacedBox{c.dx, y, std::move(c.box)});
  }
  return MathBox{std::move(group), width, ascent + descent, ascent};
}

// Sets boxes side by side on one baseline with no gap of its own; callers insert space boxes where
// they want one.
MathBox row(std::vector<MathBox> boxes) {
  std::vector<Placement> parts;
  parts.reserve(boxes.size());
  float x = 0;
  for (auto& b : boxes) {
    const float w = b.width;
    parts.push_back({std::move(b), x, 0});
    x += w;
  }
  return place(std::move(parts));
}

MathBox attach_scripts(float s, MathBox base, std::optional<MathBox> sup, std::optional<MathBox> sub) {
  // Points into base, so it must be used before base is moved into parts.
  const PlacedGlyph* last = rightmost_glyph(base);
  // An italic last glyph leans to the right, so scripts move out by 7% of that glyph's own size,
  // which can differ from s.
  const float c = last != nullptr && last->italic ? 0.07f * last->size : 0.0f;
  const float dx = base.width + c + 0.02f * s;
  // A tall base carries its scripts with it, while the first value is the least shift for a low
  // one. For plain text at s = 1 the superscript rises by max(0.42, 0.792 - 0.36) = 0.432.
  const float sup_dy = -std::max(0.42f * s, base.ascent - 0.36f * s);
  const float sub_dy = std::max(0.2f * s, (base.height - base.ascent) - 0.08f * s);
  std::vector<Placement> parts;
  parts.push_back({std::move(base), 0, 0});
  if (sup) parts.push_back({std::move(*sup), dx, sup_dy});
  if (sub) parts.push_back({std::move(*sub), dx, sub_dy});
  return place(std::move(parts));
}

// Tries an ordinary glyph for low content, then a taller variant from the font, then a drawn
// shape, and last the ordinary glyph even though it is too short. A font variant is centred on the
// axis, so content_ascent matters only for the drawn shape.
MathBox delimiter(float s, char32_t ch, float content_height, float content_ascent, std::uint8_t side) {
  if (content_height <= 1.3f * s && font::has_glyph(ch)) return text_run(s, utf8(ch), false);
  const float t_height = content_height + 0.1f * s;
  // The font is asked in multiples of the size, hence the division; s must not be zero.
  if (auto v = font::vertical_variant(ch, t_height / s)) return sized_glyph(s, *v, 0.25f * s);
  if (auto shape = shape_of(ch)) {
    return MathBox{DrawnSymbol{*shape, side, rule_thickness(s)},
                   std::min(0.65f * s, std::max(0.3f * s, 0.14f * t_height)), t_height,
                   content_ascent + 0.05f * s};
  }
  return text_run(s, utf8(ch), false);
}

MathBox fence(float s, char32_t open, char32_t close, MathBox content) {
  // Both delimiters are sized from the content, which is moved into the row before the closing one
  // is made.
  const float h = content.height, a = content.ascent;
  std::vector<MathBox> r;
  r.push_back(delimiter(s, open, h, a, 0));
  r.push_back(std::move(content));
  r.push_back(delimiter(s, close, h, a, 1));
  return row(std::move(r));
}

MathBox comma_list(float s, std::span<const MathExpr> items) {
  std::vector<MathBox> r;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) r.push_back(text_run(s, ", ", false));
    r.push_back(layout_expr(s, items[i]));
  }
  return row(std::move(r));
}

MathBox matrix(float s, const std::vector<MathExpr>& rows) {
  std::vector<std::vector<MathBox>> cells;
  for (const auto& r : rows) {
    const auto* list = std::get_if<mm::List>(&r.node);
    // An entry that is not a list contributes no row.
    if (list == nullptr) continue;
    std::vector<MathBox> row_cells;
    for (const auto& item : list->items) row_cells.push_back(layout_expr(s, item));
    cells.push_back(std::move(row_cells));
  }
  std::size_t columns = 0;
  for (const auto& r : cells) columns = std::max(columns, r.size());
  // Rows may differ in length: the longest sets the number of columns, and a shorter one leaves
  // its last columns blank.
  std::vector<float> col_width(columns, 0.0f);
  for (const auto& r : cells) {
    for (std::size_t j = 0; j < r.size(); ++j) col_width[j] = std::max(col_width[j], r[j].width);
  }
  const float row_gap = 0.35f * s, col_gap = 0.55f * s;
  Compound group;
  float top = 0;
  for (auto& r : cells) {
    // Each row has its own ascent and descent, so its cells share a baseline even when their
    // heights differ.
    float ra = 0, rd = 0;
    for (const auto& c : r) {
      ra = std::max(ra, c.ascent);
      rd = std::max(rd, c.height - c.ascent);
    }
    float x = 0;
    for (std::size_t j = 0; j < r.size(); ++j) {
      const float cx = x + (col_width[j] - r[j].width) / 2;
      const float cy = top + ra - r[j].ascent;
      x += col_width[j] + col_gap;
      group.children.push_back(PlacedBox{cx, cy, std::move(r[j])});
    }
    top += ra + rd + row_gap;
  }
  float width = 0;
  for (float w : col_width) width += w;
  if (columns > 0) width += col_gap * static_cast<float>(columns - 1);
  // Takes off the gap added after the last row; the clamp covers a matrix with no rows. Two rows
  // of height 1 at s = 1 bring top to 2.7, so the height is 2.35 and the ascent, centred on the
  // axis, 1.425.
  const float height = std::max(0.0f, top - row_gap);
  return MathBox{std::move(group), width, height, 0.25f * s + height / 2};
}

// The fixed spellings come first, so they win over the name lookup. Other operators made wholly of
// letters go through symbol_for, and the rest are returned unchanged.
std::string operator_symbol(std::string_view op) {
  if (op == "and" || op == "&&") return "\u2227";
  if (op == "||" || op == "or") return "\u2228";
  if (op == "==") return "\u2261";
  if (op == "!=") return "\u2260";
  if (op == "->") return "\u2192";
  if (op == "<=") return "\u2264";
  if (op == ">=") return "\u2265";
  if (op == "*") return "\u00B7";
  if (op == "-") return "\u2212";
  const bool letters = !op.empty() && std::all_of(op.begin(), op.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (letters) return std::string(mm::symbol_for(op));
  return std::string(op);
}

// Gives the top, middle and bottom characters for a delimiter several lines high. The middle piece
// of a curly brace is its point, not a stretch that can be repeated like that of a parenthesis or
// bracket. A delimiter not listed gets a plain vertical line.
std::array<std::string_view, 3> delimiter_pieces(std::string_view d) {
  if (d == "(") return {"\u239B", "\u239C", "\u239D"};
  if (d == ")") return {"\u239E", "\u239F", "\u23A0"};
  if (d == "[") return {"\u23A1", "\u23A2", "\u23A3"};
  if (d == "]") return {"\u23A4", "\u23A5", "\u23A6"};
  if (d == "{") return {"\u23A7", "\u23A8", "\u23A9"};
  if (d == "}") return {"\u23AB", "\u23AC", "\u23AD"};
  if (d == "\u2016") return {"\u2016", "\u2016", "\u2016"};
  return {"\u2502", "\u2502", "\u2502"};
}

// Picks the layout by node type. Sizes shrink in the helpers that set scripts and limits, not
// here.
MathBox layout_expr(float s, const MathExpr& e) {
  const float thin = s / 6;
  return std::visit(
      [&](const auto& n) -> MathBox {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, mm::Equation>) {
          std::vector<MathBox> r;
          for (std::size_t i = 0; i < n.sides.size(); ++i) {
            if (i > 0) {
              r.push_back(space(thin));
              r.push_back(text_run(s, "=", false));
              r.push_back(space(thin));
            }
            r.push_back(layout_expr(s, n.sides[i]));
          }
          return row(std::move(r));
        } else if constexpr (std::is_same_v<T, mm::Unary>) {
          MathBox operand = n.operand ? layout_expr(s, *n.operand) : space(0);
          std::vector<MathBox> r;
          if (n.prefix) {
            const std::string display = n.op == "-" ? "\u2212" : n.op == "not" ? "\u00AC" : n.op;
            r.push_back(symbol_run(s, display, n.op));
            r.push_back(std::move(operand));
            return row(std::move(r));
          }
          if (n.op == "'") {
            return attach_scripts(s, std::move(operand), text_run(script_size(s), "\u2032", false), std::nullopt);
          }
          r.push_back(std::move(operand));
          r.push_back(text_run(s, n.op, false));
          return row(std::move(r));
        } else if constexpr (std::is_same_v<T, mm::Binary>) {
          // Passes the whole expression and not n, because the chain is collected by walking down
          // from the expression node.
          return binary_chain(s, e);
        } else if constexpr (std::is_same_v<T, mm::Group>) {
          return fence(s, U'(', U')', n.inner ? layout_expr(s, *n.inner) : row({}));
        } else if constexpr (std::is_same_v<T, mm::List>) {
          if (n.braces) return fence(s, U'{', U'}', comma_list(s, n.items));
          // A bracketed list is a matrix when it has items and all of them are lists without
          // braces: [[1,2],[3,4]] becomes a grid, while [1,[2]] stays a comma list.
          const bool is_matrix = !n.items.empty() && std::all_of(n.items.begin(), n.items.end(), [](const MathExpr& i) {
            const auto* l = std::get_if<mm::List>(&i.node);
            return l != nullptr && !l->braces;
          });
          return fence(s, U'[', U']', is_matrix ? matrix(s, n.items) : comma_list(s, n.items));
        } else if constexpr (std::is_same_v<T, mm::Call>) {
          return layout_call(s, n.name, n.args);
        } else if constexpr (std::is_same_v<T, mm::Number>) {
          return text_run(s, n.text, false);
        } else {
          return symbol_run(s, mm::symbol_for(n.name), n.name);
        }
      },
      e.node);
}

// ---- named constructs ----

std::optional<std::pair<std::string_view, std::size_t>> split_primes(std::string_view name) {
  return mm::split_primes(name);
}

// Without arguments the head stands alone, with no empty parentheses after it.
MathBox apply(float s, MathBox head, std::span<const MathExpr> args) {
  if (args.empty()) return head;
  std::vector<MathBox> r;
  r.push_back(std::move(head));
  r.push_back(fence(s, U'(', U')', comma_list(s, args)));
  return row(std::move(r));
}

// Centres all parts on the widest one and keeps the nucleus on the baseline, so an operator with
// limits still lines up with its operand.
MathBox under_over(float s, MathBox nucleus, std::optional<MathBox> over, std::optional<MathBox> under) {
  const float w = std::max({nucleus.width, over ? over->width : 0.0f, under ? under->width : 0.0f});
  const float g = 0.12f * s;
  std::vector<Placement> parts;
  if (over) {
    const float dx = (w - over->width) / 2, dy = -nucleus.ascent - g - (over->height - over->ascent);
    parts.push_back({std::move(*over), dx, dy});
  }
  if (under) {
    const float dx = (w - under->width) / 2, dy = (nucleus.height - nucleus.ascent) + g + under->ascent;
    parts.push_back({std::move(*under), dx, dy});
  }
  const float nx = (w - nucleus.width) / 2;
  // Added last because both offsets above read the measures of the nucleus, which this move gives
  // away.
  parts.push_back({std::move(nucleus), nx, 0});
  return place(std::move(parts));
}

MathBox big_operator(float s, BigOp kind, const MathExpr& body, const MathExpr& lower, const MathExpr& upper) {
  MathBox op;
  if (auto v = font::vertical_variant(kind == BigOp::Sum ? U'\u2211' : U'\u220F', 1.35f)) {
    op = sized_glyph(s, *v, 0.25f * s);
  } else {
    // The drawn form is centred 0.25s above the baseline like the font glyph: 0.975s less half of
    // 1.45s.
    op = MathBox{DrawnSymbol{kind == BigOp::Sum ? SymbolShape::Sum : SymbolShape::Product, 0, 1.25f * rule_thickness(s)},
                 1.05f * s, 1.45f * s, 0.975f * s};
  }
  const float ss = script_size(s);
  return operator_then(s, under_over(s, std::move(op), layout_expr(ss, upper), layout_expr(ss, lower)), body);
}

MathBox radical(float s, MathBox radicand) {
  const float g = 0.12f * s, t = rule_thickness(s);
  // The sign has to cover the radicand, the gap above it and the bar.
  const float h = g + radicand.height + t;
  MathBox sign;
  float sign_dy, radicand_dx;
  if (auto v = font::vertical_variant(U'\u221A', h / s)) {
    // The negative argument sets the ascent to the full height. The offset on the next line then
    // puts the sign's top level with the top of the bar, and any extra height of the variant hangs
    // below the radicand.
    sign = sized_glyph(s, *v, -1);
    sign_dy = sign.height - (t + g + radicand.ascent);
    radicand_dx = sign.width + 0.02f * s;
  } else {
    sign = MathBox{DrawnSymbol{SymbolShape::Radical, 0, t}, 0.06f * radicand.height + 0.42f * s, h,
                   radicand.ascent - radicand.height + h};
    sign_dy = 0;
    radicand_dx = sign.width + 0.06f * s;
  }
  const float sw = sign.width;
  const float ra = radicand.ascent;
  MathBox bar{Rule{}, 0.15f * s + radicand.width, t, t / 2};
  std::vector<Placement> parts;
  parts.push_back({std::move(sign), 0, sign_dy});
  // Starts 0.04s inside the sign so that the two join without a break, and runs slightly past the
  // radicand on the right.
  parts.push_back({std::move(bar), sw - 0.04f * s, -(t / 2 + g + ra)});
  parts.push_back({std::move(radicand), radicand_dx, 0});
  return place(std::move(parts));
}

MathBox root(float s, const MathExpr& index, const MathExpr& radicand) {
  MathBox r = radical(s, layout_expr(s, radicand));
  // Puts the baseline of the index 0.1s below the top of the radical. The radical moves right by a
  // fixed 0.12s, whatever the width of the index.
  const float dy = -(r.ascent - 0.1f * s);
  std::vector<Placement> parts;
  parts.push_back({layout_expr(std::max(0.5f, 0.7f * script_size(s)), index), 0, dy});
  parts.push_back({std::move(r), 0.12f * s, 0});
  return place(std::move(parts));
}

MathBox binomial(float s, const MathExpr& upper, const MathExpr& lower) {
  MathBox a = layout_expr(s, upper);
  MathBox b = layout_expr(s, lower);
  const float w = std::max(a.width, b.width);
  const float height = a.height + 0.18f * s + b.height;
  const float ax = (w - a.width) / 2, bx = (w - b.width) / 2, by = a.height + 0.18f * s;
  // Built directly rather than with place, since the two parts are stacked by their top edges and
  // share no baseline. Two parts of height 1 at s = 1 put the lower one at 1.18 and give a height
  // of 2.18 with an ascent of 1.34.
  Compound group;
  group.children.push_back(PlacedBox{ax, 0, std::move(a)});
  group.children.push_back(PlacedBox{bx, by, std::move(b)});
  return fence(s, U'(', U')', MathBox{std::move(group), w, height, 0.25f * s + height / 2});
}

MathBox accent(float s, std::string_view name, MathBox base) {
  MathBox mark;
  if (name == "vec") {
    mark = text_run(script_size(s), "\u2192", false);
  } else if (name == "hat") {
    mark = text_run(script_size(s), "^", false);
  } else {
    const float t = rule_thickness(s);
    mark = MathBox{Rule{}, base.width, t, t / 2};
  }
  // A mark wider than its base starts at the base's left edge instead of going to a negative x.
  const float dx = std::max(0.0f, base.width - mark.width) / 2;
  const float dy = -(base.ascent + 0.12f * s + (mark.height - mark.ascent));
  std::vector<Placement> parts;
  parts.push_back({std::move(mark), dx, dy});
  parts.push_back({std::move(base), 0, 0});
  return place(std::move(parts));
}

// Matches a name together with its least number of arguments. With too few, the call falls through
// to the last line and is set as an ordinary function, so sum(a, b) shows its arguments in
// parentheses.
MathBox layout_call(float s, std::string_view name, const std::vector<MathExpr>& args) {
  const float ss = script_size(s);
  const std::size_t n = args.size();
  // Tested before the names below, so a primed name is set as a function with its marks raised.
  if (auto primes = split_primes(name)) {
    std::string marks;
    for (std::size_t i = 0; i < primes->second; ++i) marks += "\u2032";
    MathBox head = attach_scripts(s, symbol_run(s, mm::symbol_for(primes->first), primes->first),
                                  text_run(ss, marks, false), std::nullopt);
    return apply(s, std::move(head), args);
  }
  if (name == "sub" && n >= 2) return attach_scripts(s, layout_expr(s, args[0]), std::nullopt, layout_expr(ss, args[1]));
  if (name == "sup" && n >= 2) return attach_scripts(s, layout_expr(s, args[0]), layout_expr(ss, args[1]), std::nullopt);
  if (name == "subsup" && n >= 3) {
    // The source order is base, subscript, superscript, while attach_scripts takes the superscript
    // first.
    return attach_scripts(s, layout_expr(s, args[0]), layout_expr(ss, args[2]), layout_expr(ss, args[1]));
  }
  if (name == "sum" && n >= 3) return big_operator(s, BigOp::Sum, args[0], args[1], args[2]);
  if (name == "prod" && n >= 3) return big_operator(s, BigOp::Product, args[0], args[1], args[2]);
  if ((name == "int" || name == "iint" || name == "iiint") && n >= 1) return integral(s, U'\u222B', args);
  if (name == "oint" && n >= 1) return integral(s, U'\u222E', args);
  if (name == "lim" && n >= 2) {
    return operator_then(s, under_over(s, text_run(s, "lim", false), std::nullopt, layout_expr(ss, args[0])), args[1]);
  }
  if (name == "log" && n >= 2) {
    // The first of several arguments is the base and goes below; the rest follow in parentheses.
    // With a single argument log is an ordinary function.
    MathBox head = attach_scripts(s, text_run(s, "log", false), std::nullopt, layout_expr(ss, args[0]));
    return apply(s, std::move(head), std::span(args).subspan(1));
  }
  if (name == "sqrt" && n >= 1) return radical(s, comma_list(s, args));
  if (name == "root" && n >= 2) return root(s, args[0], args[1]);
  if (name == "abs" && n >= 1) return fence(s, U'|', U'|', comma_list(s, args));
  if (name == "norm" && n >= 1) return fence(s, U'\u2016', U'\u2016', comma_list(s, args));
  if (name == "floor" && n >= 1) return fence(s, U'\u230A', U'\u230B', comma_list(s, args));
  if (name == "ceil" && n >= 1) return fence(s, U'\u2308', U'\u2309', comma_list(s, args));
  if (name == "fact" && n >= 1) {
    std::vector<MathBox> r;
    r.push_back(layout_expr(s, args[0]));
    r.push_back(text_run(s, "!", false));
    return row(std::move(r));
  }
  if (name == "binom" && n >= 2) return binomial(s, args[0], args[1]);
  if ((name == "vec" || name == "hat" || name == "bar") && n >= 1) return accent(s, name, layout_expr(s, args[0]));
  return apply(s, symbol_run(s, mm::symbol_for(name), name), args);
}

// ---- JSON ----

namespace {
const char* shape_name(SymbolShape s) {
  // Indexed by the enumerator's value, so the names must keep the order of SymbolShape, and a new
  // shape needs its name at the same position.
  static constexpr const char* kNames[] = {"Radical", "Integral", "ContourIntegral", "Sum",  "Product", "Paren",
                                           "Bracket", "Brace",    "Floor",           "Ceil", "Bar",     "DoubleBar"};
  return kNames[static_cast<std::size_t>(s)];
}

// The fields of one box; a group's "children" array is left open for the caller to fill.
void write_fields(json::Writer& w, const MathBox& b) {
  // This object is left open on return; write_box closes it at once for a plain box, and after the
  // last child for a group.
  w.begin_object();
  w.key("kind");
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Glyphs>) {
          w.string("Glyphs");
          w.key("glyphs");
          w.begin_array();
          for (const auto& g : k.glyphs) {
            w.begin_object();
            w.key("char");
            w.string(utf8(g.ch));
            w.key("x");
            w.float64(g.x);
            w.key("size");
            w.float64(g.size);
            w.key("italic");
            w.boolean(g.italic);
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<T, Rule>) {
          w.string("Rule");
        } else if constexpr (std::is_same_v<T, SizedGlyph>) {
          w.string("SizedGlyph");
          w.key("glyph");
          w.uint64(k.glyph);
          w.key("size");
          w.float64(k.size);
          w.key("top");
          w.float64(k.top);
        } else if constexpr (std::is_same_v<T, DrawnSymbol>) {
          w.string("DrawnSymbol");
          w.key("shape");
          w.string(shape_name(k.shape));
          w.key("side");
          w.uint64(k.side);
          w.key("stroke");
          w.float64(k.stroke);
        } else {
          w.string("Compound");
        }
      },
      b.kind);
  w.key("width");
  w.float64(b.width);
  w.key("height");
  w.float64(b.height);
  w.key("ascent");
  w.float64(b.ascent);
}

// Depth first with a stack of our own, as deep groups come from long operator chains.
void write_box(json::Writer& w, const MathBox& root) {
  struct Open {
    const Compound* group;
    // Index of the next child to write; above zero it also means that an earlier child's placement
    // object is still open.
    std::size_t next;
  };
  std::vector<Open> stack;
  auto start = [&](const MathBox& b) {
    write_fields(w, b);
    if (const auto* c = std::get_if<Compound>(&b.kind)) {
      w.key("children");
      w.begin_array();
      stack.push_back({c, 0});
    } else {
      w.end_object();
    }
  };
  start(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next > 0) w.end_object();  // the previous child's placement, its box written
    if (top.next == top.group->children.size()) {
      w.end_array();
      w.end_object();
      stack.pop_back();
      continue;
    }
    // ch refers into the box tree, not the stack. start may push and so move the stack's storage,
    // after which top must not be used.
    const PlacedBox& ch = top.group->children[top.next++];
    w.begin_object();
    w.key("x");
    w.float64(ch.x);
    w.key("y");
    w.float64(ch.y);
    w.key("box");
    start(ch.box);
  }
}
}  // namespace

std::string to_json(const MathBox& box) {
  std::string out;
  json::Writer w(out, json::Style::Indented);
  write_box(w, box);
  return out;
}

}  // namespace ui_components::math::layout
