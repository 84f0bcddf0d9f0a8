/*
 * Checks the path from Markdown source to styled text and the text layout used for blocks. Source
 * strings go through the real inline parser, inline_spans flattens the tree into spans that carry
 * the styles and link of their ancestors, and show prints them for comparison. The block tests
 * call the wrapping, column width and padding helpers directly. Those helpers measure in
 * characters, not bytes, which the accented inputs verify.
 */
#include <gtest/gtest.h>

#include "md_parser/inline.hpp"
#include "ui_components/markdown.hpp"

namespace {

using namespace ui_components::markdown;
using namespace ui_components::markdown::blocks;
using md_parser::inline_::parse;

// "text|flags|link" per span; flags from s(trong) e(mphasis) c(ode) x (strike) l(ink) m(ath) i(mage).
std::string show(const std::vector<InlineSpan>& spans) {
    std::string out;
    for (const auto& s : spans) {
        if (!out.empty()) out += " ; ";
        out += s.text + "|";
        if (s.style.strong) out += "s";
        if (s.style.emphasis) out += "e";
        if (s.style.code) out += "c";
        if (s.style.strikethrough) out += "x";
        if (s.style.link) out += "l";
        if (s.style.math) out += "m";
        if (s.style.image) out += "i";
        if (s.link) out += "|" + *s.link;
    }
    return out;
}

TEST(InlineSpans, Styles) {
    SpanOptions opts;
    // Receives the image's description as plain text, so the emphasis in "A *b*" is gone by the
    // time the label is built.
    opts.image_label = [](std::string_view d) { return "[img: " + std::string(d) + "]"; };
    // A soft break becomes a span of one space and a hard break one of a newline. In nested links
    // the outer target wins for all the text. HTML that is empty once its tags are stripped yields
    // no span.
    const struct {
        const char* md;
        const char* spans;
    } cases[] = {
        {"a *b **c** d*", "a | ; b |e ; c|se ;  d|e"},
        {"a\nb", "a| ;  | ; b|"},
        {"a  \nb", "a| ; \n| ; b|"},
        {"[x `y`](u)", "x |l|u ; y|cl|u"},
        {"[a [b](inner) c](outer)", "a |l|outer ; b|l|outer ;  c|l|outer"},
        {"![A *b*](p.png)", "[img: A b]|i"},
        {"<br>", ""},
        {"a <b>bold</b>", "a | ; bold|"},
        {"$x^2$", "x²|m"},
        {"$a b$", "a b|m"},
        {"~~***z***~~", "z|sex"},
        {"`c`", "c|c"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(inline_spans(parse(c.md), {}, opts)), c.spans) << c.md;

    SpanOptions raw;
    // With both options off, tags and math source come through verbatim, but the math span keeps
    // its flag.
    raw.render_math = false;
    raw.strip_html = false;
    EXPECT_EQ(show(inline_spans(parse("<br>$x^2$"), {}, raw)), "<br>| ; x^2|m");
    SpanStyle inherited;
    inherited.strong = true;
    EXPECT_EQ(show(inline_spans(parse("*a*"), inherited, opts)), "a|se");
    EXPECT_EQ(inline_plain_text(parse("a [b](u) *c* $x^2$"), opts), "a b c x²");
}

TEST(InlineSpans, StripTagsAndImages) {
    // A lone ">" is dropped as well, leaving the two spaces around it, and an unclosed "<"
    // swallows the rest. Trimming comes after the removal and covers Unicode spaces.
    EXPECT_EQ(strip_tags(" <b>bold</b> and > here "), "bold and  here");
    EXPECT_EQ(strip_tags("\u00a0<i>x</i>\u3000"), "x");
    EXPECT_EQ(strip_tags("a <b"), "a");
    // Only top-level images and direct children of links are collected: C and D sit inside
    // emphasis and are left out.
    const auto nodes = parse("![A](a.png) t [![B](b.png) u](link) *![C](c.png)* [*![D](d.png)*](l2)");
    const auto images = collect_images(nodes);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].image->url, "a.png");
    EXPECT_EQ(images[0].link, nullptr);
    EXPECT_EQ(images[1].image->url, "b.png");
    ASSERT_NE(images[1].link, nullptr);
    EXPECT_EQ(*images[1].link, "link");
}

TEST(Blocks, WrapWords) {
    using L = std::vector<std::string>;
    // Lines break at spaces only, so tabs and newlines count as ordinary characters, and runs of
    // spaces collapse to one. A word longer than the width starts on a new line and is cut into
    // pieces. Empty or blank text still gives one line, and width 0 acts as 1.
    const struct {
        const char* text;
        std::size_t width;
        L lines;
    } cases[] = {
        {"aaa bb c", 6, {"aaa bb", "c"}},
        {"aaa bb c", 3, {"aaa", "bb", "c"}},
        {"abcdefgh", 3, {"abc", "def", "gh"}},
        {"x abcdefgh", 3, {"x", "abc", "def", "gh"}},
        {"abcdef", 3, {"abc", "def"}},
        {"", 5, {""}},
        {"   ", 5, {""}},
        {"ab", 0, {"a", "b"}},
        {"a  b", 10, {"a b"}},
        {"héllo wörld", 5, {"héllo", "wörld"}},
        {"a\tb c\nd", 3, {"a\tb", "c\nd"}},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap_words(c.text, c.width), c.lines) << c.text << " / " << c.width;
}

TEST(Blocks, ColumnWidthsRowsAndPadding) {
    // The natural widths 4 and 40 exceed 20, so the wide column shrinks to 16 and the narrow one
    // is untouched.
    EXPECT_EQ(column_widths({"name", "description"}, {{"x", std::string(40, 'd')}}, 2, 20),
              (std::vector<std::size_t>{4, 16}));
    // The columns stay at 6 although 18 exceeds 10, so the result can be wider than requested.
    EXPECT_EQ(column_widths({"aaaaaa", "b", "c"}, {{"x", "bbbbbb", "cccccc"}}, 3, 10),
              (std::vector<std::size_t>{6, 6, 6}));
    // One character too many: of two equal columns, the later one gives it up.
    EXPECT_EQ(column_widths({std::string(10, 'a'), std::string(10, 'b')}, {}, 2, 19), (std::vector<std::size_t>{10, 9}));
    EXPECT_EQ(column_widths({"é"}, {{"ab", "extra cell ignored"}}, 1, 80), (std::vector<std::size_t>{2}));

    // The result has one entry per column, each a list of lines. A column without a cell gets one
    // empty line.
    const auto rows = wrap_row({"aaa bb", "c"}, {3, 4, 2});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"aaa", "bb"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"c"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{""}));
    // The last two arguments are a half-open column range: 1 to 2 selects the middle column alone.
    const auto part = wrap_row({"a", "b c", "d"}, {1, 1, 1}, 1, 2);
    ASSERT_EQ(part.size(), 1u);
    EXPECT_EQ(part[0], (std::vector<std::string>{"b", "c"}));

    // Centring three spare spaces puts one on the left and two on the right. Text wider than the
    // cell is returned uncut.
    EXPECT_EQ(pad_cell("ab", 5, md_parser::kAlignCenter), " ab  ");
    EXPECT_EQ(pad_cell("ab", 5, md_parser::kAlignRight), "   ab");
    EXPECT_EQ(pad_cell("ab", 5, 0), "ab   ");
    EXPECT_EQ(pad_cell("ab", 5, 1), "ab   ");
    EXPECT_EQ(pad_cell("é", 3, md_parser::kAlignRight), "  é");
    EXPECT_EQ(pad_cell("abcdef", 3, md_parser::kAlignCenter), "abcdef");

    // Returns the byte length of the first n characters: "hé" takes 3 bytes because é takes two in
    // UTF-8. A count past the end gives the whole length.
    EXPECT_EQ(char_prefix_len("héllo", 2), 3u);
    EXPECT_EQ(char_prefix_len("héllo", 0), 0u);
    EXPECT_EQ(char_prefix_len("héllo", 9), 6u);
}

}  // namespace
