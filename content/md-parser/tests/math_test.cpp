/*
 * Exercises the math parser through three kinds of result: the tree, printed by shape() as a fully
 * bracketed string, the error message, and the size of the output for a very long expression. The
 * last test compares the symbol table with an expected list, encoding each code point to UTF-8 on
 * its own so that the check does not depend on the library's strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "md_parser/math.hpp"

namespace {

namespace m = md_parser::math;

// Fully parenthesised form of a tree; "g" marks a group, "#" a number.
std::string shape(const m::MathExpr& e) {
    // Recurses once per tree level, so it suits the short inputs of Trees; the 200000-term chain
    // further down is checked through output sizes instead.
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, m::Equation>) {
                std::string s;
                for (std::size_t i = 0; i < v.sides.size(); ++i) s += (i ? " = " : "") + shape(v.sides[i]);
                return s;
            } else if constexpr (std::is_same_v<T, m::Unary>) {
                // No space is put between operator and operand, so "(nota)" is the operator not
                // applied to a, whereas a bare "nota" is a single name.
                return v.prefix ? "(" + v.op + shape(*v.operand) + ")" : "(" + shape(*v.operand) + v.op + ")";
            } else if constexpr (std::is_same_v<T, m::Binary>) {
                return "(" + shape(*v.lhs) + " " + v.op + " " + shape(*v.rhs) + ")";
            } else if constexpr (std::is_same_v<T, m::Group>) {
                // The g separates parentheses written in the input from those added here: "(f)'"
                // prints as "(gf')".
                return "g" + shape(*v.inner);
            } else if constexpr (std::is_same_v<T, m::List>) {
                std::string s = v.braces ? "{" : "[";
                for (std::size_t i = 0; i < v.items.size(); ++i) s += (i ? "," : "") + shape(v.items[i]);
                return s + (v.braces ? "}" : "]");
            } else if constexpr (std::is_same_v<T, m::Call>) {
                // Arguments are joined with ";" and list items with ",", so the two cannot be
                // confused in an expected string.
                std::string s = v.name + "(";
                for (std::size_t i = 0; i < v.args.size(); ++i) s += (i ? ";" : "") + shape(v.args[i]);
                return s + ")";
            } else if constexpr (std::is_same_v<T, m::Number>) {
                return "#" + v.text;
            } else {
                // Takes whatever alternative is left and needs it to have a name member; a new
                // node type without one fails to compile here.
                return v.name;
            }
        },
        e.node);
}

TEST(MathParse, Trees) {
    // Grouping differs from usual notation. A prefix minus binds before "^", and "*", "/" and "^"
    // group from the left: "2*x^2" is ((#2 * x) ^ #2) and "a^b^c" is ((a ^ b) ^ c). An arrow is
    // replaced by text before parsing, so "a⇒b" without spaces turns into one name. In "a!=b" the
    // "!" attaches to a as a postfix and "=" then splits the equation.
    const struct {
        const char* in;
        const char* tree;
    } cases[] = {
        {"a = b = c", "a = b = c"},
        {"a == b", "(a == b)"},
        {"a ⇒ b", "(a Rightarrow b)"},
        {"a⇒b", "aRightarrowb"},
        {"a → b", "(a -> b)"},
        {"a ≤ b ≠ c", "((a <= b) != c)"},
        {"sin (x)", "sin(x)"},
        {"sin(x)", "sin(x)"},
        {"f()", "f()"},
        {"f(a; b)", "f(a;b)"},
        {"x_1", "x_1"},
        {"x_max", "x_max"},
        {"a_b_c", "a_b_c"},
        {"x_(1)", "(x _ g#1)"},
        {"x_{1}", "(x _ {#1})"},
        {"f'", "f'"},
        {"f'(x)", "f'(x)"},
        {"(f)'", "(gf')"},
        {"n!", "(n!)"},
        {"-x^2", "((-x) ^ #2)"},
        {"a/b^2", "((a / b) ^ #2)"},
        {"2*x^2", "((#2 * x) ^ #2)"},
        {"a^b^c", "((a ^ b) ^ c)"},
        {"a**b**c", "((a ** b) ** c)"},
        {"x in A cup B", "(x in (A cup B))"},
        {"a + b * c - d", "((a + (b * c)) - d)"},
        {"a -> b or c and d", "(a -> (b or (c and d)))"},
        {"not a", "(nota)"},
        {"not(a)", "(notga)"},
        {"nota", "nota"},
        {"1.", "#1."},
        {"007", "#007"},
        {"3.25", "#3.25"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[[1,2],[3,4]]", "[[#1,#2],[#3,#4]]"},
        {"++i", "(++i)"},
        {"i++", "(i++)"},
        {"!p", "(!p)"},
        {"  x  ", "x"},
        {"a!=b", "(a!) = b"},
    };
    for (const auto& c : cases) {
        auto r = m::parse(c.in);
        // The value must be present before it is dereferenced below. The streamed r.error() is
        // evaluated only when the assertion fails.
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
        EXPECT_EQ(shape(*r), c.tree) << c.in;
    }
}

TEST(MathParse, Errors) {
    const struct {
        const char* in;
        // A std::string and not a char pointer, because the message for input that ends too early
        // finishes with a NUL character, which a C string comparison would drop.
        std::string error;
    } cases[] = {
        {"", std::string("Expected primary expression but found ") + '\0'},
        {"   ", std::string("Expected primary expression but found ") + '\0'},
        {"a b", "Unexpected trailing token at position 2: b"},
        {"2x", "Unexpected trailing token at position 1: x"},
        {"a → b c", "Unexpected trailing token at position 7: c"},
        {"()", "Expected primary expression but found )"},
        {"f(x=1)", "Expected ')'"},
        {"n !", "Unexpected trailing token at position 2: !"},
        {"-n!", "Unexpected trailing token at position 2: !"},
        {"--x", "Expected primary expression but found -"},
        {"a--b", "Unexpected trailing token at position 3: b"},
        {"α", "Expected primary expression but found α"},
        {"1.2.3", "Unexpected trailing token at position 3: ."},
        {".5", "Expected primary expression but found ."},
        {"[1,]", "Expected primary expression but found ]"},
        {"[1;2]", "Expected ']'"},
        {"{1, 2", "Expected '}'"},
        {"(a", "Expected ')'"},
        {"a +", std::string("Expected primary expression but found ") + '\0'},
        {"x ≤ y é", "Unexpected trailing token at position 7: é"},
        {"\xff", "Expected primary expression but found \uFFFD"},
        {"a \xe2\x82", "Unexpected trailing token at position 2: \uFFFD"},
    };
    for (const auto& c : cases) {
        auto r = m::parse(c.in);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error(), c.error) << c.in;
    }
}

TEST(MathParse, NestingCapAndLongChains) {
    // 256 levels are the most the parser accepts. One more fails at offset 256, which is the 257th
    // parenthesis counted from zero.
    std::string ok(256, '(');
    ok += "x" + std::string(256, ')');
    EXPECT_TRUE(m::parse(ok).has_value());
    std::string deep(257, '(');
    deep += "x" + std::string(257, ')');
    auto r = m::parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Expression nested too deeply at position 256");
    std::string calls;
    for (int i = 0; i < 300; ++i) calls += "f(";
    // Calls count towards the same cap. Each "f(" takes two bytes, so the 257th parenthesis sits
    // at 256 * 2 + 1 = 513.
    EXPECT_EQ(m::parse(calls).error(), "Expression nested too deeply at position 513");
    // Positions count bytes of the prepared text: "→" became "->", one byte shorter.
    EXPECT_EQ(m::parse("x →" + std::string(300, '[')).error(), "Expression nested too deeply at position 260");

    // A long chain is a deep left spine: parsing, writing and freeing it must not recurse.
    std::string chain = "x";
    for (int i = 0; i < 200000; ++i) chain += "+x";
    auto tree = m::parse(chain);
    ASSERT_TRUE(tree.has_value());
    // Every "+x" wraps the tree so far in an mrow and adds an operator and an operand, 33 bytes in
    // all; the final 10 are the innermost <mi>x</mi>.
    EXPECT_EQ(m::to_mathml(*tree).size(), 200000 * (std::string("<mrow></mrow><mo>+</mo><mi>x</mi>").size()) + 10);
    // 200001 names, two spaces around each of the 200000 operators, and the operators themselves;
    // no parentheses are added.
    EXPECT_EQ(m::to_text(*tree).size(), 200001 + 200000 * 2 + 200000);
}

TEST(MathSymbols, EveryEntry) {
    const struct {
        const char* name;
        char32_t cp;
    } table[] = {
#include "symbols_expected.inc"
    };
    // Lookups alone would miss a surplus entry in the library's table, so both sizes are fixed as
    // well.
    ASSERT_EQ(std::size(table), 150u);
    ASSERT_EQ(m::symbol_table().size(), 150u);
    for (const auto& e : table) {
        std::string want;
        const char32_t c = e.cp;
        if (c < 0x80) {
            want.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two-byte form: U+0391 gives 0xC0 | 0x0E = 0xCE and 0x80 | 0x11 = 0x91.
            want.push_back(static_cast<char>(0xC0 | (c >> 6)));
            want.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Three bytes reach up to U+FFFF, so expected entries must not lie above that.
            want.push_back(static_cast<char>(0xE0 | (c >> 12)));
            want.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            want.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        EXPECT_EQ(m::symbol_for(e.name), want) << e.name;
    }
    // A name that is not in the table comes back unchanged, the empty one included. Lookup is
    // case-sensitive: "Alpha" is found and "ALPHA" is not.
    for (const char* none : {"ALPHA", "x", "sin", "log", "le", "ne", "to", "land", "neg", ""})
        EXPECT_EQ(m::symbol_for(none), none);
    EXPECT_EQ(m::symbol_for("Alpha"), "\u0391");
}

}  // namespace
