#pragma once
// The query language of the table query bar: free words, field comparisons
// ("status:open", "age>=30", "name LIKE Jo%"), IN lists, parentheses and the logical
// words and, or, not. Parsing only: the caller evaluates the tree.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace filter_query {

enum class FilterOp : std::uint8_t { Contains, Eq, Ne, Gt, Lt, Ge, Le, Like, NotLike, In, NotIn };

// ":", "=", "!=", ">", "<", ">=", "<=", "like", "not like", "in", "not in".
std::string_view op_text(FilterOp op);

class FilterValue {
public:
    struct Text {
        std::string text;
    };
    struct Number {
        double value = 0;
    };
    struct Bool {
        bool value = false;
    };
    struct Null {};
    // Made only by In and NotIn.
    struct List {
        std::vector<FilterValue> items;
    };
    enum class Kind : std::uint8_t { Text, Number, Bool, Null, List };
    using Variant = std::variant<Text, Number, Bool, Null, List>;

    // From any of the five kinds: FilterValue v = FilterValue::Number{30};
    template <typename T>
        requires(!std::same_as<std::remove_cvref_t<T>, FilterValue> && std::constructible_from<Variant, T>)
    FilterValue(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
    Kind kind() const { return static_cast<Kind>(value.index()); }

    Variant value;
};

// A node of the expression tree. Destroying a tree takes constant stack depth, however
// long its chains of and/or/not are.
class FilterExpr {
public:
    struct Compare {
        std::string field;
        FilterOp op;
        FilterValue value;
    };
    // A free-text term: a word or a quoted text standing alone.
    struct Text {
        std::string text;
    };
    // A field and an operator at the end of the input, with no value yet.
    struct Incomplete {
        std::string field;
        FilterOp op;
    };
    struct And {
        std::unique_ptr<FilterExpr> left;
        std::unique_ptr<FilterExpr> right;
    };
    struct Or {
        std::unique_ptr<FilterExpr> left;
        std::unique_ptr<FilterExpr> right;
    };
    struct Not {
        std::unique_ptr<FilterExpr> child;
    };
    enum class Kind : std::uint8_t { Compare, Text, Incomplete, And, Or, Not };
    using Variant = std::variant<Compare, Text, Incomplete, And, Or, Not>;

    // From any of the six kinds: FilterExpr e = FilterExpr::Text{"foo"};
    template <typename T>
        requires(!std::same_as<std::remove_cvref_t<T>, FilterExpr> && std::constructible_from<Variant, T>)
    FilterExpr(T&& v) : node(std::forward<T>(v)) {}  // NOLINT: implicit by design
    FilterExpr(FilterExpr&&) noexcept;
    FilterExpr& operator=(FilterExpr&&) noexcept;
    FilterExpr(const FilterExpr&) = delete;
    FilterExpr& operator=(const FilterExpr&) = delete;
    ~FilterExpr();

    Kind kind() const { return static_cast<Kind>(node.index()); }

    Variant node;
};

struct FilterParseError {
    enum class Kind : std::uint8_t {
        Expression,        // "expression"
        EndOfInput,        // "end of input"
        ClosingParen,      // "closing ')'"
        IdentifierOrText,  // "identifier or text"
        Value,             // "value"
        ValueAfterOp,      // "value after '{op}'"
        CommaOrParen,      // "',' or ')'"
        TooDeep,           // "at most {kMaxNesting} levels of nesting"
    };
    Kind kind = Kind::Expression;
    std::string expected;
    // "'{character}'" or "end of input".
    std::string found;
    // Byte offset in the text where the parser stood.
    std::size_t position = 0;

    // "parse error at pos {position}: expected {expected}, found {found}"
    std::string message() const;
};

// Parentheses and "not" may nest this deep; deeper input is refused rather than
// exhausting the stack.
inline constexpr std::size_t kMaxNesting = 256;

// The tree and the byte range it covers: from the first character that is not white
// space to the end of the text.
struct ParsedExpression {
    FilterExpr expr;
    std::size_t start = 0;
    std::size_t end = 0;
};

std::expected<FilterExpr, FilterParseError> parse(std::string_view text);
std::expected<ParsedExpression, FilterParseError> parse_expression(std::string_view text);

}  // namespace filter_query
