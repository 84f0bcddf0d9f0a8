/*
 * Parses math text into a tree of MathExpr nodes by recursive descent, with a precedence loop for
 * binary operators. parse trims the text, rewrites some Unicode signs to their typed spelling if
 * needed, and runs a Parser over it. Control goes from equation through operands and unary to
 * primary, which calls expression again for anything in brackets. These methods share one position
 * and one error text: an empty result means failure, and the callers pass it up unchanged. The
 * file also holds the destructor that takes long operator chains apart without deep recursion.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "encoding/utf8.hpp"
#include "md_parser/math.hpp"
#include "text_util.hpp"

namespace md_parser::math {

namespace {

// Plain range tests cover ASCII only and do not depend on the locale. Bytes of multi-byte
// characters are never letters or digits.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

// The search resumes after the inserted text, so a replacement is not scanned again. The searched
// text must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

// A new operator here or in kWordOps also needs a line in precedence, unless it is meant to bind
// loosest, at 0.
constexpr std::array<std::string_view, 9> kTwoByteOps = {"->", "==", "!=", "<=", ">=", ":=", "&&", "||", "**"};
constexpr std::array<std::string_view, 17> kWordOps = {
    "in",  "pm",    "mp",     "or",       "cup",      "cap",       "vee",        "and",           "notin",
    "wedge", "equiv", "approx", "subseteq", "supseteq", "Leftarrow", "Rightarrow", "Leftrightarrow"};

// A node made in its place in the result.
template <class T>
std::optional<MathExpr> made(T&& node) {
    std::optional<MathExpr> r;
    r.emplace(std::forward<T>(node));
    return r;
}

// Holds a view of the text, so the text must outlive the parser. The nodes copy their names and
// numbers into strings, so the tree does not depend on it.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    // The entry point, which must consume the whole text. The result is an Equation even for a
    // single side. Only this level accepts "=", so (a=b) fails with a missing ')'.
    std::optional<MathExpr> equation() {
        std::vector<MathExpr> sides;
        auto first = expression(0);
        if (!first) return std::nullopt;
        sides.push_back(std::move(*first));
        skip_ws();
        while (peek() == '=') {
            ++pos_;
            skip_ws();
            auto next = expression(0);
            if (!next) return std::nullopt;
            sides.push_back(std::move(*next));
            skip_ws();
        }
        // There is no implied multiplication: in "2x" the number ends at position 1 and x is
        // reported as trailing. Positions count bytes from 0.
        if (pos_ < s_.size()) {
            error_ = fmt::format("Unexpected trailing token at position {}: {}", pos_, char_at(pos_));
            return std::nullopt;
        }
        return MathExpr(Equation{std::move(sides)});
    }

    // Set where a failure is found and read by parse after equation returns nothing.
    std::string error_;

private:
    // Returns a zero character at the end, which matches none of the characters the callers look
    // for, so they need no separate bounds check.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    // The whole character at byte i for error texts; U+0000 at the end.
    std::string char_at(std::size_t i) const {
        if (i >= s_.size()) return std::string(1, '\0');
        const std::size_t len = detail::char_len_at(s_, i);
        const std::string_view c = s_.substr(i, len);
        // A broken byte sequence is shown as the replacement character, which keeps the error text
        // valid UTF-8.
        return encoding::utf8::is_valid(c) ? std::string(c) : std::string("\xEF\xBF\xBD");
    }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    std::string_view read_word() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && is_letter(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // The caller has already seen a letter at the current position, so the first character is
    // taken unchecked.
    std::string read_identifier() {
        const std::size_t start = pos_;
        ++pos_;
        while (pos_ < s_.size() && (is_alnum(s_[pos_]) || s_[pos_] == '\'')) ++pos_;
        // An underscore joins the name only when a letter or digit follows: x_1 is one identifier,
        // while in x_(a+b) the underscore is left for read_operator. Quotes are not taken after an
        // underscore.
        while (pos_ + 1 < s_.size() && s_[pos_] == '_' && is_alnum(s_[pos_ + 1])) {
            ++pos_;
            while (pos_ < s_.size() && is_alnum(s_[pos_])) ++pos_;
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    // On failure the position is restored, so the caller can look at the same text again. The
    // returned view refers to a constant table and not to the input.
    std::optional<std::string_view> read_operator() {
        const std::size_t start = pos_;
        if (pos_ + 2 <= s_.size()) {
            const char a = s_[pos_], b = s_[pos_ + 1];
            // Two-byte operators are tried first, otherwise "<=" would be read as "<". A lone "="
            // is in neither table, which is how it ends an operand and reaches equation.
            for (auto op : kTwoByteOps) {
                if (op[0] == a && op[1] == b) {
                    pos_ += 2;
                    return op;
                }
            }
        }
        if (pos_ < s_.size()) {
            static constexpr std::string_view kOne = "*+-/:<>^_";
            const std::size_t k = kOne.find(s_[pos_]);
            if (k != std::string_view::npos) {
                ++pos_;
                return kOne.substr(k, 1);
            }
        }
        // The whole run of letters is compared, so a word such as "info" is not taken for "in".
        const std::string_view word = read_word();
        for (auto op : kWordOps)
            if (word == op) return op;
        pos_ = start;
        return std::nullopt;
    }

    std::optional<MathExpr> expression(int depth) { return operands(depth, 0); }

    // Operands joined by operators that bind at least as tightly as `min`, left to right:
    // each right operand takes only operators that bind tighter than its own, so equal
    // ones associate to the left. A chain of one precedence is built in this loop, and
    // the calls nest no deeper than there are precedences.
    std::optional<MathExpr> operands(int depth, int min) {
        std::optional<MathExpr> lhs = unary(depth);
        while (lhs) {
            skip_ws();
            const std::size_t at = pos_;
            const auto op = read_operator();
            if (!op) break;
            const int p = precedence(*op);
            // This operator belongs to a caller with a lower minimum, so it is put back unread.
            if (p < min) {
                pos_ = at;
                break;
            }
            skip_ws();
            // In a+b*c the right side of "+" is read with minimum 6 and takes "*" at 6. In a-b-c
            // it refuses the second "-" at 5, which returns to this loop and gives (a-b)-c.
            auto rhs = operands(depth, p + 1);
            if (!rhs) {
                lhs.reset();
                break;
            }
            // What has been read so far becomes the left child of the new node, so the tree grows
            // at its root.
            auto left = std::make_unique<MathExpr>(std::move(*lhs));
            lhs.emplace(Binary{std::string(*op), std::move(left), std::make_unique<MathExpr>(std::move(*rhs))});
        }
        return lhs;
    }

    // Reads one operand with at most one prefix or one postfix operator. A prefix returns early,
    // so the two are not combined here.
    std::optional<MathExpr> unary(int depth) {
        skip_ws();
        std::string_view prefix;
        if (peek() == '-') {
            prefix = "-";
            ++pos_;
        } else {
            const std::size_t start = pos_;
            // The full word is read, so "notin" is not split into "not" and "in". Any other word
            // is rewound and left for primary.
            if (read_word() == "not") {
                prefix = "not";
            } else {
                pos_ = start;
                if (peek() == '!') {
                    prefix = "!";
                    ++pos_;
                } else if (s_.substr(pos_, 2) == "++") {
                    prefix = "++";
                    pos_ += 2;
                }
            }
        }
        // One result object throughout, so that it is returned without a move.
        std::optional<MathExpr> operand = primary(depth);
        if (!operand) return operand;
        if (!prefix.empty()) {
            auto inner = std::make_unique<MathExpr>(std::move(*operand));
            operand.emplace(Unary{std::string(prefix), std::move(inner), true});
            return operand;
        }
        // No blanks are skipped first, so the operator must touch its operand. A quote after a
        // plain name is already part of the identifier; this one serves cases such as (f)' or
        // x_1'.
        static constexpr std::string_view kPostfix[] = {"!", "++", "--", "'"};
        for (auto op : kPostfix) {
            if (s_.substr(pos_, op.size()) == op) {
                pos_ += op.size();
                auto inner = std::make_unique<MathExpr>(std::move(*operand));
                operand.emplace(Unary{std::string(op), std::move(inner), false});
                return operand;
            }
        }
        return operand;
    }

    // Raises the caller's own copy of the depth, which primary received by value. Brackets side by
    // side therefore do not add up: (a)+(b) reaches depth 1 twice. The limit bounds the recursion
    // of parsing and of later walks over the tree.
    bool enter(int& depth) {
        if (++depth > kMaxNesting) {
            error_ = fmt::format("Expression nested too deeply at position {}", pos_);
            return false;
        }
        return true;
    }

    std::optional<MathExpr> primary(int depth) {
        skip_ws();
        const char c = peek();
        if (c == '(') {
            if (!enter(depth)) return std::nullopt;
            ++pos_;
            auto inner = expression(depth);
            if (!inner) return std::nullopt;
            // Blanks before the bracket are already gone, as operands skips them while looking for
            // an operator.
            if (peek() != ')') {
                error_ = "Expected ')'";
                return std::nullopt;
            }
            ++pos_;
            return made(Group{std::make_unique<MathExpr>(std::move(*inner))});
        }
        if (c == '{' || c == '[') {
            if (!enter(depth)) return std::nullopt;
            ++pos_;
            return list(c == '{', c == '{' ? '}' : ']', depth);
        }
        if (pos_ < s_.size() && is_letter(c)) {
            // Looks ahead for a "(" after the name, with blanks allowed between, then rewinds.
            // Without the rewind, the name would be lost to read_identifier.
            const std::size_t start = pos_;
            while (pos_ < s_.size() && (is_alnum(s_[pos_]) || s_[pos_] == '\'')) ++pos_;
            skip_ws();
            const bool call = peek() == '(';
            pos_ = start;
            if (!call) return made(Ident{read_identifier()});
            std::string name = read_identifier();
            skip_ws();
            if (!enter(depth)) return std::nullopt;
            ++pos_;
            skip_ws();
            std::vector<MathExpr> args;
            // An empty argument list is allowed, but after a separator another argument must
            // follow.
            if (peek() != ')') {
                auto a = expression(depth);
                if (!a) return std::nullopt;
                args.push_back(std::move(*a));
                skip_ws();
                while (peek() == ',' || peek() == ';') {
                    ++pos_;
                    skip_ws();
                    auto b = expression(depth);
                    if (!b) return std::nullopt;
                    args.push_back(std::move(*b));
                    skip_ws();
                }
            }
            if (peek() != ')') {
                error_ = "Expected ')'";
                return std::nullopt;
            }
            ++pos_;
            return made(Call{std::move(name), std::move(args)});
        }
        if (pos_ < s_.size() && is_digit(c)) {
            const std::size_t start = pos_;
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
            // Digits after the point are optional, so "3." is a number. A leading point is not
            // accepted, because this branch needs a digit first.
            if (peek() == '.') {
                ++pos_;
                while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
            }
            return made(Number{std::string(s_.substr(start, pos_ - start))});
        }
        error_ = "Expected primary expression but found " + char_at(pos_);
        return std::nullopt;
    }

    // The opening bracket has been consumed and the depth raised by primary. Only commas separate
    // items here, while calls also accept ";".
    std::optional<MathExpr> list(bool braces, char close, int depth) {
        skip_ws();
        std::vector<MathExpr> items;
        if (peek() != close) {
            auto a = expression(depth);
            if (!a) return std::nullopt;
            items.push_back(std::move(*a));
            skip_ws();
            while (peek() == ',') {
                ++pos_;
                skip_ws();
                auto b = expression(depth);
                if (!b) return std::nullopt;
                items.push_back(std::move(*b));
                skip_ws();
            }
        }
        if (peek() != close || pos_ >= s_.size()) {
            error_ = fmt::format("Expected '{}'", close);
            return std::nullopt;
        }
        ++pos_;
        return made(List{std::move(items), braces});
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

MathExpr::~MathExpr() {
    // Only a Binary's left spine grows with the input (a chain of left-associative
    // operators); it is taken apart link by link. Everything else nests at most
    // kMaxNesting deep, or a few levels of operator precedence.
    auto* b = std::get_if<Binary>(&node);
    if (!b || !b->lhs || !std::holds_alternative<Binary>(b->lhs->node)) return;
    // Each step detaches the left child before its parent is destroyed, so the parent's destructor
    // finds a null lhs and returns at once. Plain recursive destruction would use stack for every
    // link of a long chain.
    Box next = std::move(b->lhs);
    while (next) {
        auto* nb = std::get_if<Binary>(&next->node);
        if (!nb) break;
        Box after = std::move(nb->lhs);
        next = std::move(after);
    }
}

// Higher numbers bind tighter, from 0 to 7, and operators not listed get 0. operands passes the
// value plus one to the right side, so changing the range also changes how deep its calls can
// nest.
int precedence(std::string_view op) {
    if (op == "_") return 7;
    if (op == "*" || op == "/" || op == "^" || op == "**") return 6;
    if (op == "+" || op == "-" || op == "pm" || op == "mp") return 5;
    if (op == "<" || op == ">" || op == "<=" || op == ">=" || op == ":=") return 4;
    if (op == "==" || op == "!=") return 3;
    if (op == "&&" || op == "and" || op == "wedge" || op == "cap") return 2;
    if (op == "||" || op == "or" || op == "vee" || op == "cup") return 1;
    return 0;
}

// Returns the tree or the error text. Both paths below use the same grammar and differ only in
// whether the text is copied first.
std::expected<MathExpr, std::string> parse(std::string_view text) {
    const std::string_view trimmed = detail::trim(text);
    const bool ascii = std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // Nothing to replace: parse the text where it is.
        Parser p(trimmed);
        auto result = p.equation();
        if (!result) return std::unexpected(std::move(p.error_));
        return std::move(*result);
    }
    // The copy must live until equation returns, because the parser only views it. Error positions
    // on this path count bytes of the rewritten text: an arrow of three bytes has become the two
    // of "->".
    std::string prepared(trimmed);
    static constexpr std::pair<std::string_view, std::string_view> kReplace[] = {
        {"\u2192", "->"},        {"\u27FA", "Leftrightarrow"}, {"\u21D2", "Rightarrow"},
        {"\u21D4", "Leftrightarrow"}, {"\u21D0", "Leftarrow"},   {"\u2264", "<="},
        {"\u2265", ">="},        {"\u2260", "!="},             {"\u2261", "equiv"},
    };
    for (const auto& [from, to] : kReplace) replace_all(prepared, from, to);
    Parser p(prepared);
    auto result = p.equation();
    if (!result) return std::unexpected(std::move(p.error_));
    return std::move(*result);
}

}  // namespace md_parser::math
