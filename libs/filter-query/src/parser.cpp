// Recursive descent over the text with one byte cursor that always stands on a
// character boundary.

#include "filter-query/filter_query.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <locale.h>
#include <optional>

namespace filter_query {
namespace {

using Error = FilterParseError;
template <typename T>
using Result = std::expected<T, Error>;
using ExprPtr = std::unique_ptr<FilterExpr>;

// One decoded character. The length is at least 1 even for an ill-formed byte, so a loop that adds
// it to the cursor makes progress on any input.
struct Char {
    UChar32 cp;           // negative for an ill-formed byte
    std::size_t length;   // bytes
};

// Needs pos < text.size(), because U8_NEXT reads the first byte without a bounds check; callers
// test for the end first.
Char read_char(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = pos;
    const std::size_t length = text.size();
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return {-1, 1};  // an ill-formed sequence is taken one byte at a time
    return {c, i - pos};
}

// Looking at a single byte is enough: the sets are ASCII, and no byte of a multi-byte UTF-8
// character is below 0x80.
bool is_ascii_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Characters that end a word of the first position, besides white space, "&&" and "||".
constexpr std::string_view kWordStops = "!\"'():<=>";
// The same for a value word: ":" belongs to a value.
constexpr std::string_view kValueStops = "!\"'()<=>";
// What may follow a keyword, besides white space and the end.
constexpr std::string_view kBoundary = "!\"'():<=>|&";

// Folds only a, so b must already be in lower case: ("OR", "or") is equal, ("or", "OR") is not.
// Bytes beyond ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Decimal floating-point syntax: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// or [sign] inf / infinity / nan in any ASCII case. ASCII digits only.
bool is_decimal_number(std::string_view w) {
    std::size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    const std::string_view rest = w.substr(i);
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) return true;
    // Moves i over a run of digits and returns how many there were, possibly 0.
    auto digits = [&] {
        const std::size_t from = i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        return i - from;
    };
    std::size_t mantissa = digits();
    if (i < w.size() && w[i] == '.') {
        ++i;
        mantissa += digits();
    }
    // One digit on either side of the point will do: ".5" and "1." both count 1, while "." and a
    // lone sign count 0 and stay text.
    if (mantissa == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        // An exponent mark needs digits after it, so "1e" is text.
        if (digits() == 0) return false;
    }
    // The whole word must be used up. "1_000" and "0x10" both stop at i = 1 and are therefore
    // text.
    return i == w.size();
}

// Call it only with a word that is_decimal_number accepted; strtod alone would also take forms
// such as "0x10" and would ignore trailing characters.
double to_number(std::string_view word) {
    // strtod in the "C" locale: the decimal point is always "."; overflow gives an
    // infinity and underflow zero, as a decimal reading should.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // A string_view need not end in a NUL, which strtod requires, hence the copy.
    const std::string copy(word);
    // When newlocale gave nothing, the number is read in the locale of the process.
    if (c_locale == static_cast<locale_t>(nullptr)) return std::strtod(copy.c_str(), nullptr);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

// One run over one text. Precedence comes from the call chain: parse_or calls parse_and, which
// calls parse_unary, which calls parse_primary, and a "(" leads back to parse_or. They share the
// cursor and the nesting depth. A method that succeeds leaves the cursor after what it took; an
// error is made from the place where the cursor stands, and callers pass it up unchanged.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Result<FilterExpr> parse_whole() {
        skip_white_space();
        // Blank input is refused here, after the white space, so three spaces give position 3.
        if (at_end()) return std::unexpected(fail(Error::Kind::Expression));
        auto expr = parse_or();
        if (!expr) return std::unexpected(std::move(expr.error()));
        skip_white_space();
        // The lower levels stop at what they cannot use and leave it to their caller. What is
        // still there at the top is an error, such as the ")" in "a)".
        if (!at_end()) return std::unexpected(fail(Error::Kind::EndOfInput));
        // The first star opens the Result and the second the pointer; the root node is moved out
        // of its heap cell.
        return std::move(**expr);
    }

    std::size_t position() const { return pos_; }
    void skip_white_space() {
        while (!at_end()) {
            const Char c = read_char(text_, pos_);
            // Goes by the Unicode property, so U+00A0 and U+3000 are skipped but U+200B is not. An
            // ill-formed byte ends the run.
            if (c.cp < 0 || !u_isUWhiteSpace(c.cp)) return;
            pos_ += c.length;
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    bool at_end(std::size_t p) const { return p >= text_.size(); }
    bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
    bool at_ascii(std::string_view set) const { return !at_end() && is_ascii_one_of(text_[pos_], set); }

    bool is_white_space_at(std::size_t p) const {
        if (at_end(p)) return false;
        const Char c = read_char(text_, p);
        return c.cp >= 0 && u_isUWhiteSpace(c.cp);
    }

    // Keeps "notable" a word while "not(a)" is a negation. A comma counts only on request: in
    // "x:true,false" the value is one text, in a list it is two booleans.
    bool is_boundary_at(std::size_t p, bool comma_too = false) const {
        if (at_end(p)) return true;
        if (is_ascii_one_of(text_[p], kBoundary)) return true;
        if (comma_too && text_[p] == ',') return true;
        return is_white_space_at(p);
    }

    // The keyword in any ASCII case (or exactly, when `upper_only`), followed by a boundary.
    bool at_keyword(std::string_view word, bool upper_only = false, bool comma_too = false) const {
        // substr throws if pos_ is past the end, so the cursor must never exceed text_.size().
        const std::string_view here = text_.substr(pos_, word.size());
        if (here.size() != word.size()) return false;
        // ascii_iequals folds only the query's side: pass the word in lower case, or in its exact
        // form with upper_only.
        const bool same = upper_only ? here == word : ascii_iequals(here, word);
        return same && is_boundary_at(pos_ + word.size(), comma_too);
    }

    // "||" or "or"; returns the length to consume, 0 when there is none.
    std::size_t or_word_length() const {
        // The symbol needs no boundary after it, so "a||b" splits without spaces.
        if (starts_with("||")) return 2;
        if (at_keyword("or")) return 2;
        return 0;
    }
    std::size_t and_word_length() const {
        if (starts_with("&&")) return 2;
        if (at_keyword("and")) return 3;
        return 0;
    }

    // Reads the cursor but does not move it, so the cursor must already stand on the offending
    // character when this is called. Only ValueAfterOp uses op.
    Error fail(Error::Kind kind, std::string_view op = {}) const {
        Error e;
        e.kind = kind;
        switch (kind) {
            case Error::Kind::Expression: e.expected = "expression"; break;
            case Error::Kind::EndOfInput: e.expected = "end of input"; break;
            case Error::Kind::ClosingParen: e.expected = "closing ')'"; break;
            case Error::Kind::IdentifierOrText: e.expected = "identifier or text"; break;
            case Error::Kind::Value: e.expected = "value"; break;
            case Error::Kind::ValueAfterOp: e.expected = fmt::format("value after '{}'", op); break;
            case Error::Kind::CommaOrParen: e.expected = "',' or ')'"; break;
            case Error::Kind::TooDeep: e.expected = fmt::format("at most {} levels of nesting", kMaxNesting); break;
        }
        if (at_end()) {
            e.found = "end of input";
        } else {
            const Char c = read_char(text_, pos_);
            // Shows the whole character, not its first byte. An ill-formed byte becomes U+FFFD,
            // which keeps the message valid UTF-8.
            const std::string_view shown = c.cp < 0 ? std::string_view("\uFFFD") : text_.substr(pos_, c.length);
            e.found = fmt::format("'{}'", shown);
        }
        e.position = pos_;
        return e;
    }

    template <typename Kind>
    static ExprPtr node(Kind k) {
        return std::make_unique<FilterExpr>(std::move(k));
    }

    // Guards one level of parentheses or "not".
    struct Nesting {
        // The destructor gives the level back on every return, errors included. Callers compare
        // depth_ with kMaxNesting before they create the guard, so the count never passes the
        // limit. "not" and "(" share the counter: "not (a)" uses two levels.
        explicit Nesting(std::size_t& depth) : depth_(depth) { ++depth_; }
        ~Nesting() { --depth_; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;
        std::size_t& depth_;
    };

    // Builds to the left in a loop: "a or b or c" becomes Or(Or(a, b), c), and a long chain costs
    // no stack while parsing.
    Result<ExprPtr> parse_or() {
        auto left = parse_and();
        if (!left) return left;
        ExprPtr result = std::move(*left);
        for (;;) {
            skip_white_space();
            const std::size_t len = or_word_length();
            if (len == 0) return result;
            pos_ += len;
            skip_white_space();
            if (at_end()) return result;  // a trailing or-word is dropped
            // Only the end of the text excuses a missing right side; "a or )" fails at the
            // parenthesis.
            auto right = parse_and();
            if (!right) return right;
            result = node(FilterExpr::Or{std::move(result), std::move(*right)});
        }
    }

    // Binds tighter than or, and also builds to the left: "a b c" becomes And(And(a, b), c).
    Result<ExprPtr> parse_and() {
        auto left = parse_unary();
        if (!left) return left;
        ExprPtr result = std::move(*left);
        for (;;) {
            skip_white_space();
            if (const std::size_t len = and_word_length(); len != 0) {
                pos_ += len;
                skip_white_space();
                if (at_end()) return result;
            } else if (at_end() || or_word_length() != 0 || starts_with("!=") || at_ascii("):<=>")) {
                // A ")" belongs to the group that is open and an or-word to parse_or. No term can
                // begin with an operator character, so a caller reports it: "(a) != 1" fails at
                // byte 4.
                return result;
            }
            // Terms that stand side by side are joined by and.
            auto right = parse_unary();
            if (!right) return right;
            result = node(FilterExpr::And{std::move(result), std::move(*right)});
        }
    }

    // Takes only the next term, so "not a b" is And(Not(a), b).
    Result<ExprPtr> parse_unary() {
        skip_white_space();
        std::size_t len = 0;
        if (at_keyword("not")) {
            len = 3;
        } else if (starts_with("!") && !starts_with("!=")) {
            // "!=" is no negation; it falls through to parse_primary, which refuses it.
            len = 1;
        }
        if (len == 0) return parse_primary();
        // Tested before the word is consumed, so the error points at the first "not" that is too
        // deep.
        if (depth_ >= kMaxNesting) return std::unexpected(fail(Error::Kind::TooDeep));
        Nesting guard(depth_);
        pos_ += len;
        auto child = parse_unary();
        if (!child) return child;
        return node(FilterExpr::Not{std::move(*child)});
    }

    Result<ExprPtr> parse_primary() {
        skip_white_space();
        if (at_end() || text_[pos_] == ')') return std::unexpected(fail(Error::Kind::Expression));
        if (text_[pos_] == '(') {
            if (depth_ >= kMaxNesting) return std::unexpected(fail(Error::Kind::TooDeep));
            Nesting guard(depth_);
            ++pos_;
            skip_white_space();
            auto inner = parse_or();
            if (!inner) return inner;
            skip_white_space();
            // parse_or also stops at characters it cannot use, so anything but ")" here is an
            // error. The parentheses themselves leave no node in the tree.
            if (at_end() || text_[pos_] != ')') return std::unexpected(fail(Error::Kind::ClosingParen));
            ++pos_;
            return inner;
        }

        std::string word;
        if (text_[pos_] == '\'' || text_[pos_] == '"') {
            word = read_quoted();
        } else {
            const std::size_t start = pos_;
            // Logical words are not looked for at this point, so the query "or" alone is the text
            // "or".
            read_word(kWordStops, false);
            if (pos_ == start) return std::unexpected(fail(Error::Kind::IdentifierOrText));
            word.assign(text_.substr(start, pos_ - start));
        }
        const std::size_t after_word = pos_;
        // Gives up on the operator and rewinds to just after the word, so that what follows is
        // read as terms of its own. It moves word away, so it can run only once.
        auto alone = [&]() -> Result<ExprPtr> {
            pos_ = after_word;
            return node(FilterExpr::Text{std::move(word)});
        };

        skip_white_space();
        const std::optional<FilterOp> op = read_operator();
        if (!op) return alone();
        if (*op == FilterOp::In || *op == FilterOp::NotIn) return parse_list(std::move(word), *op);

        skip_white_space();
        if (at_end()) {
            // A word operator without a value may be a plain search word: "name LIKE" becomes two
            // texts, while "status:" becomes Incomplete.
            if (*op == FilterOp::Like || *op == FilterOp::NotLike) return alone();
            return node(FilterExpr::Incomplete{std::move(word), *op});
        }
        // Caught before parse_value, which would take "and" for a text. A quoted 'and' starts with
        // a quote and passes as a value.
        if (at_ascii("()") || at_keyword("and") || at_keyword("or") || at_keyword("not")) {
            return std::unexpected(fail(Error::Kind::ValueAfterOp, op_text(*op)));
        }
        auto value = parse_value(false);
        if (!value) return std::unexpected(std::move(value.error()));
        return node(FilterExpr::Compare{std::move(word), *op, std::move(*value)});
    }

    // The operator after a first word, consumed; none leaves the cursor where it was.
    std::optional<FilterOp> read_operator() {
        struct Symbol {
            std::string_view text;
            FilterOp op;
        };
        // The two-character symbols must come first: with ">" ahead of ">=", "age>=30" would leave
        // "=30" as the value.
        static constexpr Symbol kSymbols[] = {
            {"==", FilterOp::Eq}, {"!=", FilterOp::Ne}, {">=", FilterOp::Ge}, {"<=", FilterOp::Le},
            {":", FilterOp::Contains}, {"<", FilterOp::Lt}, {"=", FilterOp::Eq}, {">", FilterOp::Gt},
        };
        for (const auto& s : kSymbols) {
            if (starts_with(s.text)) {
                pos_ += s.text.size();
                return s.op;
            }
        }
        const std::size_t start = pos_;
        bool negated = false;
        // Word operators count only in capitals; "name like x" is three search words.
        if (at_keyword("NOT", true)) {
            negated = true;
            pos_ += 3;
            skip_white_space();
        }
        if (at_keyword("LIKE", true)) {
            pos_ += 4;
            return negated ? FilterOp::NotLike : FilterOp::Like;
        }
        if (at_keyword("IN", true)) {
            pos_ += 2;
            skip_white_space();
            // IN needs a "(" after it, and the cursor stays on it for parse_list. Otherwise the
            // reset below undoes NOT as well, so "name NOT x" can become a negated term.
            if (!at_end() && text_[pos_] == '(') return negated ? FilterOp::NotIn : FilterOp::In;
        }
        pos_ = start;
        return std::nullopt;
    }

    // Expects the cursor on "(". Items come from parse_value, which makes no lists, so lists
    // cannot nest and do not count towards kMaxNesting.
    Result<ExprPtr> parse_list(std::string field, FilterOp op) {
        ++pos_;  // "("
        std::vector<FilterValue> items;
        for (;;) {
            skip_white_space();
            if (!at_end() && text_[pos_] == ')') break;  // empty list or trailing comma
            // In "(,)" the word before the comma is empty, so parse_value fails there with
            // "value".
            auto value = parse_value(true);
            if (!value) return std::unexpected(std::move(value.error()));
            items.push_back(std::move(*value));
            skip_white_space();
            if (!at_end() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (!at_end() && text_[pos_] == ')') break;
            return std::unexpected(fail(Error::Kind::CommaOrParen));
        }
        ++pos_;  // ")"
        return node(FilterExpr::Compare{std::move(field), op, FilterValue::List{std::move(items)}});
    }

    // The order matters: quoted input is tried first, so '1' and 'true' stay texts, then the
    // keywords, then numbers. What is left is text.
    Result<FilterValue> parse_value(bool list_mode) {
        skip_white_space();
        if (!at_end() && (text_[pos_] == '\'' || text_[pos_] == '"')) return FilterValue::Text{read_quoted()};
        // In a list a comma ends the keyword too, so "(true,false)" holds two booleans.
        if (at_keyword("null", false, list_mode)) {
            pos_ += 4;
            return FilterValue::Null{};
        }
        if (at_keyword("true", false, list_mode)) {
            pos_ += 4;
            return FilterValue::Bool{true};
        }
        if (at_keyword("false", false, list_mode)) {
            pos_ += 5;
            return FilterValue::Bool{false};
        }
        const std::size_t start = pos_;
        read_word(kValueStops, list_mode);
        // Nothing was read: the text has ended or a stop character stands here, as in "x:!y".
        if (pos_ == start) return std::unexpected(fail(Error::Kind::Value));
        const std::string_view word = text_.substr(start, pos_ - start);
        if (word.find(':') == std::string_view::npos && is_decimal_number(word)) {
            return FilterValue::Number{to_number(word)};
        }
        return FilterValue::Text{std::string(word)};
    }

    // Moves the cursor over a bare word: up to white space, a stop character, "&&" or
    // "||" (a single "&" or "|" belongs to the word), and a comma in list mode.
    void read_word(std::string_view stops, bool list_mode) {
        while (!at_end()) {
            const char c = text_[pos_];
            if (is_ascii_one_of(c, stops)) return;
            if (list_mode && c == ',') return;
            if (starts_with("&&") || starts_with("||")) return;
            const Char ch = read_char(text_, pos_);
            if (ch.cp >= 0 && u_isUWhiteSpace(ch.cp)) return;
            // An ill-formed byte becomes part of the word, one byte at a time.
            pos_ += ch.length;
        }
    }

    // A quoted text from its opening quote to the next unescaped quote of the same kind.
    // Running out of text ends it without an error.
    std::string read_quoted() {
        // Works byte by byte: the quotes and the backslash are ASCII and cannot occur inside a
        // multi-byte character. The other kind of quote is kept as ordinary text.
        const char quote = text_[pos_++];
        std::string out;
        while (!at_end()) {
            const char c = text_[pos_++];
            if (c == quote) return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash that ends the text is dropped.
            if (at_end()) return out;
            const char escaped = text_[pos_++];
            switch (escaped) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += escaped; break;  // the bytes after a lead byte follow as they are
            }
        }
        return out;
    }

    // Not owned: the text must outlive the parser. The results hold copies in std::string.
    std::string_view text_;
    std::size_t pos_ = 0;
    // Open levels of parentheses and "not" together, changed only through Nesting.
    std::size_t depth_ = 0;
};

}  // namespace

std::expected<FilterExpr, FilterParseError> parse(std::string_view text) {
    Parser parser(text);
    return parser.parse_whole();
}

std::expected<ParsedExpression, FilterParseError> parse_expression(std::string_view text) {
    Parser parser(text);
    parser.skip_white_space();
    const std::size_t start = parser.position();
    // The first parser only finds the start. The text is parsed again from byte 0, so error
    // positions count the leading white space.
    auto expr = parse(text);
    if (!expr) return std::unexpected(std::move(expr.error()));
    return ParsedExpression{std::move(*expr), start, text.size()};
}

}  // namespace filter_query
