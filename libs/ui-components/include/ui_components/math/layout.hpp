#pragma once
// Math layout: a MathExpr becomes a tree of boxes in units of the size (em at size 1.0), y
// pointing down. Layout cannot fail: every expression yields a box.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "md_parser/math.hpp"

namespace ui_components::math::layout {

using md_parser::math::MathExpr;

enum class SymbolShape : std::uint8_t {
  Radical,
  Integral,
  ContourIntegral,
  Sum,
  Product,
  Paren,
  Bracket,
  Brace,
  Floor,
  Ceil,
  Bar,
  DoubleBar
};

struct PlacedGlyph {
  char32_t ch = 0;
  float x = 0;
  float size = 1;
  bool italic = false;
  bool operator==(const PlacedGlyph&) const = default;
};

struct PlacedBox;

struct Glyphs {
  std::vector<PlacedGlyph> glyphs;
};
struct Rule {};
struct SizedGlyph {
  std::uint16_t glyph = 0;
  float size = 1;
  float top = 0;
};
struct DrawnSymbol {
  SymbolShape shape = SymbolShape::Paren;
  std::uint8_t side = 0;
  float stroke = 0;
};
struct Compound {
  std::vector<PlacedBox> children;

  Compound() = default;
  Compound(const Compound&) = default;
  Compound(Compound&&) noexcept = default;
  Compound& operator=(const Compound&) = default;
  Compound& operator=(Compound&&) noexcept = default;
  // A long operator chain nests one group per operator: the nested groups are taken apart
  // without recursion.
  ~Compound();
};

using BoxKind = std::variant<Glyphs, Rule, SizedGlyph, DrawnSymbol, Compound>;

struct MathBox {
  BoxKind kind;
  float width = 0;
  float height = 0;
  float ascent = 0;
};

struct PlacedBox {
  float x = 0;
  float y = 0;
  MathBox box;
};

// A child for `place`: its baseline dy below the group's baseline.
struct Placement {
  MathBox box;
  float dx = 0;
  float dy = 0;
};

float script_size(float s);
float rule_thickness(float s);

MathBox layout_expr(float s, const MathExpr& e);
MathBox layout_default(const MathExpr& e);
MathBox text_run(float s, std::string_view text, bool italic);
MathBox symbol_run(float s, std::string_view display, std::string_view source);
MathBox place(std::vector<Placement> children);
MathBox row(std::vector<MathBox> boxes);
MathBox attach_scripts(float s, MathBox base, std::optional<MathBox> sup, std::optional<MathBox> sub);
MathBox delimiter(float s, char32_t ch, float content_height, float content_ascent, std::uint8_t side);
MathBox fence(float s, char32_t open, char32_t close, MathBox content);
MathBox comma_list(float s, std::span<const MathExpr> items);
MathBox matrix(float s, const std::vector<MathExpr>& rows);
std::string operator_symbol(std::string_view op);
std::array<std::string_view, 3> delimiter_pieces(std::string_view delim);

MathBox layout_call(float s, std::string_view name, const std::vector<MathExpr>& args);
std::optional<std::pair<std::string_view, std::size_t>> split_primes(std::string_view name);
MathBox apply(float s, MathBox head, std::span<const MathExpr> args);
MathBox under_over(float s, MathBox nucleus, std::optional<MathBox> over, std::optional<MathBox> under);
enum class BigOp : std::uint8_t { Sum, Product };
MathBox big_operator(float s, BigOp kind, const MathExpr& body, const MathExpr& lower, const MathExpr& upper);
MathBox radical(float s, MathBox radicand);
MathBox root(float s, const MathExpr& index, const MathExpr& radicand);
MathBox binomial(float s, const MathExpr& upper, const MathExpr& lower);
MathBox accent(float s, std::string_view name, MathBox base);

// The Glyphs box of a text at size 1.0, upright.
MathBox plain_text(std::string_view text);

// The box tree as JSON (for tools and tests).
std::string to_json(const MathBox& box);

}  // namespace ui_components::math::layout
