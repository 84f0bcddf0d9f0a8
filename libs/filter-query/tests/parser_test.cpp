/*
 * Runs query texts through parse and parse_expression and compares the trees and errors that come
 * back. The describe overloads flatten a tree into one string, so a table row needs only an input
 * and its notation, while error rows hold the two message parts and a byte position. Two
 * parameterized fixtures run these tables; the plain tests cover NaN, the nesting limit, very long
 * chains, the covered range and the operator texts. Literals with characters beyond ASCII are
 * compared by bytes, so the compiler must encode them as UTF-8.
 */
#include "filter-query/filter_query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

namespace {

using filter_query::FilterExpr;
using filter_query::FilterOp;
using filter_query::FilterValue;

std::string op_name(FilterOp op) {
    // Indexed by the enumerator's value, so the order must be that of FilterOp: Ge has the value 5
    // and picks "Ge". An enumerator added there needs its name at the same place here.
    static constexpr const char* kNames[] = {"Contains", "Eq", "Ne", "Gt", "Lt", "Ge",
                                             "Le", "Like", "NotLike", "In", "NotIn"};
    return kNames[static_cast<int>(op)];
}

// The kind stands before the value so that rows can tell Text 1 from Number 1, which would
// otherwise print alike.
std::string describe(const FilterValue& v) {
    struct Visitor {
        std::string operator()(const FilterValue::Text& t) const { return "Text " + t.text; }
        // fmt writes the shortest form that reads back as the same double: 30, 0.5, 1000 for 1e3,
        // and inf for an infinity.
        std::string operator()(const FilterValue::Number& n) const { return fmt::format("Number {}", n.value); }
        std::string operator()(const FilterValue::Bool& b) const { return b.value ? "Bool true" : "Bool false"; }
        std::string operator()(const FilterValue::Null&) const { return "Null"; }
        std::string operator()(const FilterValue::List& l) const {
            std::string out = "List[";
            // Calls describe again for each item. The separator goes before every item but the
            // first, so an empty list prints as List[].
            for (std::size_t i = 0; i < l.items.size(); ++i) out += (i ? ", " : "") + describe(l.items[i]);
            return out + "]";
        }
    };
    return std::visit(Visitor{}, v.value);
}

// The tree in a compact notation: And(Text foo, Text bar),
// Compare(age Ge Number 30), Incomplete(status Contains), Not(Text a).
std::string describe(const FilterExpr& e) {
    // Recurses once per tree level and reads the child pointers without a null test. It suits the
    // small trees of the tables; the million-word chain is walked by a loop instead.
    struct Visitor {
        std::string operator()(const FilterExpr::Compare& c) const {
            // Field, operator and value are joined by spaces without quotes, so a field with a
            // space prints as Compare(first name Contains Text Bob).
            return fmt::format("Compare({} {} {})", c.field, op_name(c.op), describe(c.value));
        }
        std::string operator()(const FilterExpr::Text& t) const { return "Text " + t.text; }
        std::string operator()(const FilterExpr::Incomplete& i) const {
            return fmt::format("Incomplete({} {})", i.field, op_name(i.op));
        }
        std::string operator()(const FilterExpr::And& a) const {
            return fmt::format("And({}, {})", describe(*a.left), describe(*a.right));
        }
        std::string operator()(const FilterExpr::Or& o) const {
            return fmt::format("Or({}, {})", describe(*o.left), describe(*o.right));
        }
        std::string operator()(const FilterExpr::Not& n) const { return fmt::format("Not({})", describe(*n.child)); }
    };
    return std::visit(Visitor{}, e.node);
}

// The input for test names: printable ASCII as it is, other bytes as \xNN.
std::string printable(std::string_view input) {
    std::string out;
    // The unsigned type matters: 0xE3 must compare as 227 and print as E3, where a signed char
    // would be negative.
    for (unsigned char ch : input) {
        // Accepts 0x20 to 0x7E. U+3000 therefore comes out as \xE3\x80\x80.
        if (ch >= 0x20 && ch < 0x7f) {
            out += static_cast<char>(ch);
        } else {
            out += fmt::format("\\x{:02X}", ch);
        }
    }
    return out;
}

// ---------------------------------------------------------------- trees

struct TreeCase {
    std::string input;
    // What describe must return for the parsed input, character by character.
    std::string tree;
};

// GoogleTest finds this through the argument's namespace when it prints a parameter, so it must
// stay in the namespace of TreeCase.
void PrintTo(const TreeCase& c, std::ostream* os) { *os << '"' << printable(c.input) << '"'; }

// Holds no state; each row is one test. The suites below supply the rows, and each needs a prefix
// that is unique for this fixture.
class ParsesTo : public testing::TestWithParam<TreeCase> {};

TEST_P(ParsesTo, Tree) {
    const auto& c = GetParam();
    const auto parsed = filter_query::parse(c.input);
    // Must be an ASSERT: the next line dereferences parsed, which holds no tree after an error.
    // The streamed part runs only on failure, when error() exists.
    ASSERT_TRUE(parsed.has_value()) << "input «" << c.input << "»: " << parsed.error().message();
    EXPECT_EQ(describe(*parsed), c.tree) << "input «" << c.input << "»";
}

// Precedence, grouping and the spellings of the logical words. "a or b and c" shows that and binds
// tighter. A single "&" or "|" is an ordinary word character, so "a & b" has three terms and "a|b"
// has one. A logical word at the end is dropped, but "or" alone is a search word, and "andy order"
// shows that a keyword must end at a boundary.
INSTANTIATE_TEST_SUITE_P(
    LogicalWords, ParsesTo,
    testing::Values(TreeCase{"foo bar", "And(Text foo, Text bar)"},
                    TreeCase{"a b c", "And(And(Text a, Text b), Text c)"},
                    TreeCase{"a or b and c", "Or(Text a, And(Text b, Text c))"},
                    TreeCase{"a or b", "Or(Text a, Text b)"},
                    TreeCase{"a OR b", "Or(Text a, Text b)"},
                    TreeCase{"a Or b", "Or(Text a, Text b)"},
                    TreeCase{"a || b", "Or(Text a, Text b)"},
                    TreeCase{"a||b", "Or(Text a, Text b)"},
                    TreeCase{"a or b or c", "Or(Or(Text a, Text b), Text c)"},
                    TreeCase{"a and b", "And(Text a, Text b)"},
                    TreeCase{"a AND b", "And(Text a, Text b)"},
                    TreeCase{"a&&b", "And(Text a, Text b)"},
                    TreeCase{"a & b", "And(And(Text a, Text &), Text b)"},
                    TreeCase{"a|b", "Text a|b"},
                    TreeCase{"a or", "Text a"},
                    TreeCase{"a or  ", "Text a"},
                    TreeCase{"a and", "Text a"},
                    TreeCase{"a ||", "Text a"},
                    TreeCase{"or", "Text or"},
                    TreeCase{"andy order", "And(Text andy, Text order)"},
                    TreeCase{"not a", "Not(Text a)"},
                    TreeCase{"NOT a", "Not(Text a)"},
                    TreeCase{"!a", "Not(Text a)"},
                    TreeCase{"! a", "Not(Text a)"},
                    TreeCase{"a !b", "And(Text a, Not(Text b))"},
                    TreeCase{"not not a", "Not(Not(Text a))"},
                    TreeCase{"not a b", "And(Not(Text a), Text b)"},
                    TreeCase{"not(a)", "Not(Text a)"},
                    TreeCase{"notable", "Text notable"},
                    TreeCase{"(a)", "Text a"},
                    TreeCase{"( ( a ) )", "Text a"},
                    TreeCase{"(a or b) c", "And(Or(Text a, Text b), Text c)"},
                    TreeCase{"a (b or c)", "And(Text a, Or(Text b, Text c))"},
                    TreeCase{"x:1 or y:2 and not z",
                             "Or(Compare(x Contains Number 1), And(Compare(y Contains Number 2), Not(Text z)))"}));

// Operators, missing values and lists. In "name NOT LIKE" the parser reads the operator, finds no
// value and rewinds to just after "name"; NOT then negates the word LIKE. In "k in (1)" the
// lower-case "in" is a word and the group holds a free term, which is never turned into a number,
// hence Text 1. Outside a list a comma belongs to the value, as in "x = a,b".
INSTANTIATE_TEST_SUITE_P(
    Comparisons, ParsesTo,
    testing::Values(TreeCase{"status:open", "Compare(status Contains Text open)"},
                    TreeCase{"status : open", "Compare(status Contains Text open)"},
                    TreeCase{"age >= 30", "Compare(age Ge Number 30)"},
                    TreeCase{"x==1", "Compare(x Eq Number 1)"},
                    TreeCase{"x = 1", "Compare(x Eq Number 1)"},
                    TreeCase{"x != 1", "Compare(x Ne Number 1)"},
                    TreeCase{"x<5", "Compare(x Lt Number 5)"},
                    TreeCase{"x>5", "Compare(x Gt Number 5)"},
                    TreeCase{"x<=5", "Compare(x Le Number 5)"},
                    TreeCase{"x>=-2.5", "Compare(x Ge Number -2.5)"},
                    TreeCase{"time:10:30", "Compare(time Contains Text 10:30)"},
                    TreeCase{"a:b:c", "Compare(a Contains Text b:c)"},
                    TreeCase{"x = a,b", "Compare(x Eq Text a,b)"},
                    TreeCase{"a:1 b:2", "And(Compare(a Contains Number 1), Compare(b Contains Number 2))"},
                    TreeCase{"x:a&&y", "And(Compare(x Contains Text a), Text y)"},
                    TreeCase{"x:a&b", "Compare(x Contains Text a&b)"},
                    TreeCase{"status:", "Incomplete(status Contains)"},
                    TreeCase{"status:  ", "Incomplete(status Contains)"},
                    TreeCase{"age >=", "Incomplete(age Ge)"},
                    TreeCase{"a !=", "Incomplete(a Ne)"},
                    TreeCase{"a <b", "Compare(a Lt Text b)"},
                    TreeCase{"a b:", "And(Text a, Incomplete(b Contains))"},
                    TreeCase{"name LIKE x", "Compare(name Like Text x)"},
                    TreeCase{"name LIKE Jo%", "Compare(name Like Text Jo%)"},
                    TreeCase{"name like x", "And(And(Text name, Text like), Text x)"},
                    TreeCase{"name NOT LIKE x", "Compare(name NotLike Text x)"},
                    TreeCase{"name NOT x", "And(Text name, Not(Text x))"},
                    TreeCase{"name LIKE", "And(Text name, Text LIKE)"},
                    TreeCase{"name NOT LIKE", "And(Text name, Not(Text LIKE))"},
                    TreeCase{"name LIKEx", "And(Text name, Text LIKEx)"},
                    TreeCase{"k IN (1, 'two', null)", "Compare(k In List[Number 1, Text two, Null])"},
                    TreeCase{"k IN ()", "Compare(k In List[])"},
                    TreeCase{"k IN (1,)", "Compare(k In List[Number 1])"},
                    TreeCase{"k IN(1)", "Compare(k In List[Number 1])"},
                    TreeCase{"k IN ( a , b:c )", "Compare(k In List[Text a, Text b:c])"},
                    TreeCase{"k NOT IN (a, b)", "Compare(k NotIn List[Text a, Text b])"},
                    TreeCase{"k IN x", "And(And(Text k, Text IN), Text x)"},
                    TreeCase{"k in (1)", "And(And(Text k, Text in), Text 1)"},
                    // A comma ends a value word in a list, keywords included.
                    TreeCase{"k IN (true,false)", "Compare(k In List[Bool true, Bool false])"},
                    TreeCase{"k IN (null,1)", "Compare(k In List[Null, Number 1])"},
                    TreeCase{"'first name':Bob", "Compare(first name Contains Text Bob)"},
                    TreeCase{"\"first name\" = 'Bob Smith'", "Compare(first name Eq Text Bob Smith)"}));

// How a value gets its type, and how quoted text is read. "1e400" is too large for a double and
// becomes inf, while "1e" and "0x10" are no decimal numbers and stay text. A missing closing quote
// is no error. In "'a'b" the closing quote ends the term, so b is the next one without a space.
// The doubled backslashes are C++ escapes: "'a\\" is a quote, an a and one backslash.
INSTANTIATE_TEST_SUITE_P(
    Values, ParsesTo,
    testing::Values(TreeCase{"x:true", "Compare(x Contains Bool true)"},
                    TreeCase{"x:FALSE", "Compare(x Contains Bool false)"},
                    TreeCase{"x:Null", "Compare(x Contains Null)"},
                    TreeCase{"x:nully", "Compare(x Contains Text nully)"},
                    TreeCase{"v:1e3", "Compare(v Contains Number 1000)"},
                    TreeCase{"v:1_000", "Compare(v Contains Text 1_000)"},
                    TreeCase{"v:.5", "Compare(v Contains Number 0.5)"},
                    TreeCase{"v:1.", "Compare(v Contains Number 1)"},
                    TreeCase{"v:+7", "Compare(v Contains Number 7)"},
                    TreeCase{"v:2E-2", "Compare(v Contains Number 0.02)"},
                    TreeCase{"v:-inf", "Compare(v Contains Number -inf)"},
                    TreeCase{"v:Infinity", "Compare(v Contains Number inf)"},
                    TreeCase{"v:1e400", "Compare(v Contains Number inf)"},
                    TreeCase{"v:1e", "Compare(v Contains Text 1e)"},
                    TreeCase{"v:.", "Compare(v Contains Text .)"},
                    TreeCase{"v:0x10", "Compare(v Contains Text 0x10)"},
                    TreeCase{"v:infinit", "Compare(v Contains Text infinit)"},
                    TreeCase{"'it\\'s'", "Text it's"},
                    TreeCase{"'open", "Text open"},
                    TreeCase{"'a\\", "Text a"},
                    TreeCase{"\"say 'hi'\"", "Text say 'hi'"},
                    TreeCase{"'a\\tb\\nc\\rd\\qe\\\\f'", "Text a\tb\nc\rdqe\\f"},
                    TreeCase{"'a'b", "And(Text a, Text b)"},
                    TreeCase{"v:'1'", "Compare(v Contains Text 1)"}));

// White space, letters and digits beyond ASCII.
INSTANTIATE_TEST_SUITE_P(
    Unicode, ParsesTo,
    testing::Values(TreeCase{"\u3000status:open\u2003", "Compare(status Contains Text open)"},
                    TreeCase{"a\u00A0b", "And(Text a, Text b)"},
                    TreeCase{"a\u2028b\u0085c", "And(And(Text a, Text b), Text c)"},
                    TreeCase{"x:a\u202Fy", "And(Compare(x Contains Text a), Text y)"},
                    TreeCase{"a\u200Bb", "Text a\u200Bb"},
                    TreeCase{"not\u00A0a", "Not(Text a)"},
                    TreeCase{"a\u3000or\u3000b", "Or(Text a, Text b)"},
                    TreeCase{"notá", "Text notá"},
                    TreeCase{"a orΣ", "And(Text a, Text orΣ)"},
                    TreeCase{"a \u041ER b", "And(And(Text a, Text \u041ER), Text b)"},
                    TreeCase{"a \uFF21\uFF2E\uFF24 b", "And(And(Text a, Text \uFF21\uFF2E\uFF24), Text b)"},
                    TreeCase{"名前:値", "Compare(名前 Contains Text 値)"},
                    TreeCase{"ΟΔΟΣ:οδος", "Compare(ΟΔΟΣ Contains Text οδος)"},
                    TreeCase{"Größe >= 3", "Compare(Größe Ge Number 3)"},
                    TreeCase{"v:١٢٣", "Compare(v Contains Text ١٢٣)"},
                    TreeCase{"v:１２", "Compare(v Contains Text １２)"},
                    TreeCase{"v:४२", "Compare(v Contains Text ४२)"},
                    TreeCase{"v:²", "Compare(v Contains Text ²)"},
                    TreeCase{"k IN (α,β)", "Compare(k In List[Text α, Text β])"}));

// Kept out of the tables because isnan accepts either sign, whereas a comparison of texts would
// depend on how the sign of a NaN is printed.
TEST(ParsesToNumber, NanIsANumberThatIsNotANumber) {
    for (const char* input : {"v:nan", "v:NaN", "v:-nan"}) {
        const auto parsed = filter_query::parse(input);
        ASSERT_TRUE(parsed.has_value()) << input;
        const auto* compare = std::get_if<FilterExpr::Compare>(&parsed->node);
        // Stops the test on a wrong kind; get_if gives null then, and the next line would
        // dereference it.
        ASSERT_NE(compare, nullptr) << input;
        const auto* number = std::get_if<FilterValue::Number>(&compare->value.value);
        ASSERT_NE(number, nullptr) << input;
        EXPECT_TRUE(std::isnan(number->value)) << input;
    }
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
    std::string input;
    // Only the part that message() puts after "expected", without a prefix.
    std::string expected;
    // The character in single quotes, or "end of input" without quotes. A quote found in the text
    // therefore appears as three quotes in a row.
    std::string found;
    // Counts bytes from the start of the text, leading white space included: the ")" of "a = 1 )"
    // is at 6.
    std::size_t position;
};

// The counterpart for error rows; overload resolution picks it by the parameter type.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << '"' << printable(c.input) << '"'; }

class FailsWith : public testing::TestWithParam<ErrorCase> {};

TEST_P(FailsWith, ExpectedFoundAndBytePosition) {
    const auto& c = GetParam();
    const auto parsed = filter_query::parse(c.input);
    // describe runs only when the assertion fails, which is just when there is a tree to show.
    ASSERT_FALSE(parsed.has_value()) << "input «" << c.input << "» gave " << describe(*parsed);
    const auto& e = parsed.error();
    EXPECT_EQ(e.expected, c.expected) << "input «" << c.input << "»";
    EXPECT_EQ(e.found, c.found) << "input «" << c.input << "»";
    EXPECT_EQ(e.position, c.position) << "input «" << c.input << "»";
    // Pins the wording of the full message as well. The checks above it show which part differs
    // when this one fails.
    EXPECT_EQ(e.message(),
              fmt::format("parse error at pos {}: expected {}, found {}", c.position, c.expected, c.found));
}

// Each row stops the parser at another place. "status: and x" names the operator because a keyword
// stands where the value belongs, but "x:||" gives a plain "value": the symbol is not a keyword,
// so parse_value runs and reads an empty word. The operator is shown as op_text spells it, so LIKE
// in the input appears as 'like'. The unclosed groups and lists end in "end of input", with the
// length of the text as position.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailsWith,
    testing::Values(ErrorCase{"", "expression", "end of input", 0},
                    ErrorCase{"   ", "expression", "end of input", 3},
                    ErrorCase{"a)", "end of input", "')'", 1},
                    ErrorCase{"(a) != 1", "end of input", "'!'", 4},
                    ErrorCase{"a = 1 )", "end of input", "')'", 6},
                    ErrorCase{"(a", "closing ')'", "end of input", 2},
                    ErrorCase{"((a)", "closing ')'", "end of input", 4},
                    ErrorCase{"=x", "identifier or text", "'='", 0},
                    ErrorCase{"!=a", "identifier or text", "'!'", 0},
                    ErrorCase{"not", "expression", "end of input", 3},
                    ErrorCase{"a !", "expression", "end of input", 3},
                    ErrorCase{"()", "expression", "')'", 1},
                    ErrorCase{"a or )", "expression", "')'", 5},
                    ErrorCase{"a && )", "expression", "')'", 5},
                    ErrorCase{"status: and x", "value after ':'", "'a'", 8},
                    ErrorCase{"(status:)", "value after ':'", "')'", 8},
                    ErrorCase{"x = (1)", "value after '='", "'('", 4},
                    ErrorCase{"x != or", "value after '!='", "'o'", 5},
                    ErrorCase{"x >= AND y", "value after '>='", "'A'", 5},
                    ErrorCase{"x < NoT y", "value after '<'", "'N'", 4},
                    ErrorCase{"name LIKE (x)", "value after 'like'", "'('", 10},
                    ErrorCase{"name NOT LIKE not", "value after 'not like'", "'n'", 14},
                    ErrorCase{"x:!y", "value", "'!'", 2},
                    ErrorCase{"x:&&y", "value", "'&'", 2},
                    ErrorCase{"x:||", "value", "'|'", 2},
                    ErrorCase{"x:=", "value", "'='", 2},
                    ErrorCase{"k IN (", "value", "end of input", 6},
                    ErrorCase{"k IN (,)", "value", "','", 6},
                    ErrorCase{"k IN (1", "',' or ')'", "end of input", 7},
                    ErrorCase{"k IN (1 2)", "',' or ')'", "'2'", 8},
                    ErrorCase{"k IN (1 'x')", "',' or ')'", "'''", 8}));

// Positions are byte offsets; found shows the whole character.
INSTANTIATE_TEST_SUITE_P(
    Unicode, FailsWith,
    testing::Values(ErrorCase{"\u3000", "expression", "end of input", 3},
                    ErrorCase{"\u00A0\u2003 ", "expression", "end of input", 6},
                    ErrorCase{"\u3000)", "expression", "')'", 3},
                    ErrorCase{"ΟΔΟΣ)", "end of input", "')'", 8},
                    ErrorCase{"名前:値 )", "end of input", "')'", 11},
                    ErrorCase{"x:\u3000(", "value after ':'", "'('", 5},
                    ErrorCase{"k IN (1 ж)", "',' or ')'", "'ж'", 8},
                    ErrorCase{"k IN (1 名)", "',' or ')'", "'名'", 8},
                    ErrorCase{"k IN (1 \xff)", "',' or ')'", "'\uFFFD'", 8},
                    ErrorCase{"(ΟΔΟΣ", "closing ')'", "end of input", 9}));

// ---------------------------------------------------------------- nesting and size

TEST(Nesting, DeepestAllowedGroupParses) {
    // The limit is tested before a level is entered, so the last permitted "(" sees a depth of
    // kMaxNesting - 1 and passes.
    const std::string input =
        std::string(filter_query::kMaxNesting, '(') + "a" + std::string(filter_query::kMaxNesting, ')');
    const auto parsed = filter_query::parse(input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    // Groups add no nodes, so all these levels leave a single text, which describe can print
    // without going deep.
    EXPECT_EQ(describe(*parsed), "Text a");
}

TEST(Nesting, DeeperInputIsRefusedNotACrash) {
    struct Case {
        std::string input;
        // Offset of the first level that is refused. The n levels before it were accepted, so with
        // one byte per level it is n.
        std::size_t position;
        std::string found;
    };
    const std::size_t n = filter_query::kMaxNesting;
    std::string nots;
    // Each "not " takes 4 bytes, so the refused one starts at byte 4 * n, which is 1024 for a
    // limit of 256. The word count is far above the limit, so a parser without the check would
    // recurse 100,000 levels.
    for (std::size_t i = 0; i < 100'000; ++i) nots += "not ";
    const Case cases[] = {
        {std::string(n + 1, '(') + "a" + std::string(n + 1, ')'), n, "'('"},
        {std::string(1'000'000, '('), n, "'('"},
        {std::string(n + 1, '!') + "a", n, "'!'"},
        {nots + "a", 4 * n, "'n'"},
    };
    // The input of a million "(" never closes, yet it must report the depth and not a missing ")":
    // the parser gives up on the way in.
    for (const auto& c : cases) {
        const auto parsed = filter_query::parse(c.input);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind, filter_query::FilterParseError::Kind::TooDeep);
        // The text is built from the constant, so a changed limit needs no edit here.
        EXPECT_EQ(parsed.error().expected, fmt::format("at most {} levels of nesting", n));
        EXPECT_EQ(parsed.error().position, c.position);
        EXPECT_EQ(parsed.error().found, c.found);
    }
}

// The depth limit does not apply to words that stand side by side: parse_and joins them in a loop,
// so the tree becomes very deep without a deep call stack. A destructor that recursed through the
// children would use up the stack here.
TEST(Nesting, LongChainsParseAndFreeWithoutDeepRecursion) {
    std::string words;
    for (int i = 0; i < 1'000'000; ++i) words += "a ";
    auto parsed = filter_query::parse(words);
    ASSERT_TRUE(parsed.has_value());
    std::size_t spine = 0;
    // Points into the tree that parsed owns, so it must not be used after the assignment further
    // down.
    const FilterExpr* e = &*parsed;
    // Walks down the left side, where the chain grows, and ends at the first word, which is a Text
    // and no And.
    while (const auto* a = std::get_if<FilterExpr::And>(&e->node)) {
        ++spine;
        e = a->left.get();
    }
    // A million words need one join fewer than there are words.
    EXPECT_EQ(spine, 999'999u);
    // Move-assigning over the chain frees it too.
    *parsed = FilterExpr::Text{"x"};
    // By now the tree is a single node; describe on the chain itself would recurse about a million
    // levels.
    EXPECT_EQ(describe(*parsed), "Text x");
}

// ---------------------------------------------------------------- parse_expression

TEST(ParseExpression, RangeRunsFromFirstNonWhiteSpaceToTheEnd) {
    struct Case {
        std::string input;
        // Byte offset of the first character that is not white space: 3 after U+3000, which takes
        // three bytes.
        std::size_t start;
        // The length of the whole input, so trailing white space is inside the range: 2 + 11 + 2 =
        // 15 in the second row, and 2 + 6 + 3 = 11 in the last.
        std::size_t end;
        std::string tree;
    };
    const Case cases[] = {
        {"status:open", 0, 11, "Compare(status Contains Text open)"},
        {"  status:open  ", 2, 15, "Compare(status Contains Text open)"},
        {"\u3000a", 3, 4, "Text a"},
        {"\u00A0a or b\u2003", 2, 11, "Or(Text a, Text b)"},
    };
    for (const auto& c : cases) {
        const auto parsed = filter_query::parse_expression(c.input);
        // Needed before the arrow operators below, which require a value.
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed->start, c.start) << c.input;
        EXPECT_EQ(parsed->end, c.end) << c.input;
        EXPECT_EQ(describe(parsed->expr), c.tree) << c.input;
    }
}

TEST(ParseExpression, GivesTheSameErrors) {
    const auto parsed = filter_query::parse_expression("  k IN (1");
    ASSERT_FALSE(parsed.has_value());
    // The unclosed list is 7 bytes long and has two spaces before it, so position 9 shows that the
    // offset counts from the start of the text and not from the start of the expression.
    EXPECT_EQ(parsed.error().message(), "parse error at pos 9: expected ',' or ')', found end of input");
}

// ---------------------------------------------------------------- operator texts

TEST(OpText, ElevenOperatorsWithTheirTexts) {
    struct Case {
        FilterOp op;
        // Compared by content, since op_text returns a string_view. These spellings also appear in
        // "value after" errors, and they are not always what was typed: "==" is read as Eq and
        // shown as "=".
        const char* text;
    };
    const Case cases[] = {
        {FilterOp::Contains, ":"}, {FilterOp::Eq, "="},       {FilterOp::Ne, "!="},     {FilterOp::Gt, ">"},
        {FilterOp::Lt, "<"},       {FilterOp::Ge, ">="},      {FilterOp::Le, "<="},     {FilterOp::Like, "like"},
        {FilterOp::NotLike, "not like"}, {FilterOp::In, "in"}, {FilterOp::NotIn, "not in"},
    };
    // The name is added on failure because the two texts alone would not say which row went wrong.
    // An operator missing from the table is not tested, so a new one needs a row.
    for (const auto& c : cases) EXPECT_EQ(filter_query::op_text(c.op), c.text) << op_name(c.op);
}

}  // namespace
