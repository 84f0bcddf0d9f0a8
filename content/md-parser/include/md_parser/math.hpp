#pragma once
// The math expression language: a small plain-text notation for formulas, parsed into a
// MathExpr tree and written as MathML (inside an editable HTML span) or as linear text.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace md_parser::math {

struct MathExpr;
using Box = std::unique_ptr<MathExpr>;

struct Equation { std::vector<MathExpr> sides; };
struct Unary { std::string op; Box operand; bool prefix = true; };
struct Binary { std::string op; Box lhs; Box rhs; };
struct Group { Box inner; };
struct List { std::vector<MathExpr> items; bool braces = false; };
struct Call { std::string name; std::vector<MathExpr> args; };
struct Number { std::string text; };
struct Ident { std::string name; };

// The variant order is fixed.
using MathNode = std::variant<Equation, Unary, Binary, Group, List, Call, Number, Ident>;

struct MathExpr {
    MathNode node;

    MathExpr() = default;
    template <class T>
        requires std::is_constructible_v<MathNode, T&&> && (!std::is_same_v<std::decay_t<T>, MathExpr>)
    MathExpr(T&& v) : node(std::forward<T>(v)) {}
    MathExpr(MathExpr&&) noexcept = default;
    MathExpr& operator=(MathExpr&&) noexcept = default;
    // Long operator chains make deep trees; they are taken apart without recursion.
    ~MathExpr();
};

// Parentheses, lists and calls nest at most this deep.
inline constexpr int kMaxNesting = 256;

// Parses one math text; the root is always an Equation. The error is the message shown in
// place of the formula; positions in it are byte offsets into the prepared text.
std::expected<MathExpr, std::string> parse(std::string_view text);

// The character of a symbol name ("alpha" -> "α"), or the name itself.
std::string_view symbol_for(std::string_view name);
// Every (name, symbol) pair of the table, in table order.
const std::vector<std::pair<std::string_view, std::string_view>>& symbol_table();

// A name ending in primes ("f''") as (stem, count).
std::optional<std::pair<std::string_view, std::size_t>> split_primes(std::string_view name);

std::string to_mathml(const MathExpr& expr);
// The editable "math-equation" span, or the parse error message.
std::expected<std::string, std::string> to_html(std::string_view text, bool display);
// to_html appended to `out`; on a parse error, false with the message in `error`.
bool append_html(std::string& out, std::string_view text, bool display, std::string& error);

// Linear Unicode text.
std::string to_text(const MathExpr& expr);
std::expected<std::string, std::string> expression_to_text(std::string_view text);

bool is_image_file_name(std::string_view name);

// Binding power of a binary operator (higher binds tighter).
int precedence(std::string_view op);

}  // namespace md_parser::math
