/*
 * Checks what is written from math expressions: MathML from a parsed tree, an HTML span that wraps
 * this MathML for editing, and one-line Unicode text. The MathML test parses first and passes the
 * tree on, while to_html and expression_to_text take the source string and hand a parse error back
 * to the caller. Two string helpers, for trailing primes and image file names, are tested
 * alongside.
 */
#include <gtest/gtest.h>

#include <string>

#include "md_parser/math.hpp"

namespace {

namespace m = md_parser::math;

struct Pair {
    const char* in;
    const char* out;
};

// The included rows must be brace initialisers that fit Pair, input first and exact output second.
const Pair kMathml[] = {
#include "mathml_cases.inc"
};

TEST(MathMl, ByteExact) {
    for (const auto& c : kMathml) {
        auto tree = m::parse(c.in);
        ASSERT_TRUE(tree.has_value()) << c.in << ": " << tree.error();
        EXPECT_EQ(m::to_mathml(*tree), c.out) << c.in;
    }
}

TEST(MathMl, EditableSpan) {
    // The surrounding spaces of the input are gone from data-expression too, not just from the
    // formula.
    EXPECT_EQ(m::to_html(" x ", false).value(),
              "<span class=\"math-equation\" data-expression=\"x\" data-editable=\"true\" contenteditable=\"false\">"
              "<math><mi>x</mi></math><span class=\"math-edit-icon\" style=\"display: none;\">\u270F\uFE0F</span></span>");
    EXPECT_EQ(m::to_html("x", true).value(),
              "<span class=\"math-equation\" data-expression=\"x\" data-editable=\"true\" contenteditable=\"false\" "
              "style=\"display: block;\"><math display=\"block\"><mi>x</mi></math>"
              "<span class=\"math-edit-icon\" style=\"display: none;\">\u270F\uFE0F</span></span>");
    // The attribute keeps the author's text, escaped, before the arrow replacements.
    const std::string arrow = m::to_html("a → b < c", false).value();
    EXPECT_NE(arrow.find("data-expression=\"a → b &lt; c\""), std::string::npos) << arrow;
    EXPECT_EQ(m::to_html("a b", false).error(), "Unexpected trailing token at position 2: b");
}

TEST(MathMl, SplitPrimesAndImageNames) {
    // The result is the name without its trailing primes and their number. "1'" and a lone "'"
    // have no name in front and "f'g" does not end in a prime, so these yield nothing.
    EXPECT_EQ(m::split_primes("f''"), std::make_pair(std::string_view("f"), std::size_t{2}));
    EXPECT_EQ(m::split_primes("x_1'"), std::make_pair(std::string_view("x_1"), std::size_t{1}));
    for (const char* none : {"'", "1'", "f'g", "f", ""}) EXPECT_FALSE(m::split_primes(none).has_value()) << none;
    // The part after the last dot decides, in any letter case, so "jpg.txt" fails. A name without
    // a dot is compared whole, which is why "png" passes.
    for (const char* yes : {"photo.JPG", "png", "a.b.tiff", "x.HeIc"}) EXPECT_TRUE(m::is_image_file_name(yes)) << yes;
    for (const char* no : {"archive.tar.gz", "image.", "", "jpg.txt"}) EXPECT_FALSE(m::is_image_file_name(no)) << no;
}

TEST(MathText, LinearText) {
    // An exponent or index uses Unicode script characters where the writer has them, as in "x^10",
    // and otherwise falls back to parentheses, as in "x^q". Function names get their special form
    // only with a fitting number of arguments: sqrt(x) becomes √x, but sqrt(a, b) is printed as an
    // ordinary call, and int drops its bounds one by one.
    const Pair cases[] = {
        {"x^2", "x²"},
        {"x^10", "x¹⁰"},
        {"x^(n+1)", "x^(n + 1)"},
        {"e^(-x)", "e⁻ˣ"},
        {"x^q", "x^(q)"},
        {"x^A", "x^(A)"},
        {"(a+b)^2", "(a + b)²"},
        {"x_(i)", "xᵢ"},
        {"x_(b)", "x_(b)"},
        {"x_i", "x_i"},
        {"sub(x, 1)", "x₁"},
        {"subsup(x, i, 2)", "xᵢ^(2)"},
        {"sub(x, (i))", "x₍ᵢ₎"},
        {"a*b", "a · b"},
        {"a := b", "a ≔ b"},
        {"a == b", "a ≡ b"},
        {"a != b", "a ≠ b"},
        {"a - b", "a - b"},
        {"x in A", "x ∈ A"},
        {"a pm b", "a ± b"},
        {"a ⇒ b", "a ⇒ b"},
        {"p or q and r", "p ∨ q ∧ r"},
        {"alpha + beta", "α + β"},
        {"a/b", "a/b"},
        {"(a+b)/c", "(a + b)/c"},
        {"a*b/c", "a · b/c"},
        {"not p", "¬p"},
        {"-x", "-x"},
        {"n!", "n!"},
        {"(f)'", "(f)′"},
        {"f''(x)", "f′′(x)"},
        {"f'", "f'"},
        {"sqrt(x)", "√x"},
        {"sqrt(2)", "√2"},
        {"sqrt(x+1)", "√(x + 1)"},
        {"sqrt(a, b)", "sqrt(a, b)"},
        {"sum(x_k, k, n)", "∑_(k)^(n) x_k"},
        {"sum(x)", "∑(x)"},
        {"int(f, a, b)", "∫_(a)^(b) f"},
        {"int(f, a)", "∫_(a) f"},
        {"int(f)", "∫ f"},
        {"int()", "∫"},
        {"lim(x -> 0, f)", "lim_(x → 0) f"},
        {"log(2, x)", "log₂(x)"},
        {"log(b, x)", "log_(b)(x)"},
        {"log(x)", "log(x)"},
        {"abs(x)", "|x|"},
        {"abs()", "abs"},
        {"norm(x, y)", "‖x, y‖"},
        {"floor(x)", "⌊x⌋"},
        {"ceil(x)", "⌈x⌉"},
        {"binom(n, k)", "C(n, k)"},
        {"fact(n)", "n!"},
        {"vec(v)", "vec(v)"},
        {"[[1,2],[3,4]]", "[[1, 2], [3, 4]]"},
        {"{a}", "{a}"},
        {"a = b = c", "a = b = c"},
        {"alpha(x)", "α(x)"},
    };
    // A parse failure turns into "ERR", so it shows up as a mismatch for that input and the loop
    // goes on.
    for (const auto& c : cases) EXPECT_EQ(m::expression_to_text(c.in).value_or("ERR"), c.out) << c.in;
    EXPECT_EQ(m::expression_to_text("a b").error(), "Unexpected trailing token at position 2: b");
}

}  // namespace
