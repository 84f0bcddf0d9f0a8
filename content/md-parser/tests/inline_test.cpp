/*
 * Runs the inline parser on short inputs and compares the node list, printed by describe, with an
 * expected string. A second table checks the byte ranges that parse_spanned attaches to the nodes.
 * The last two tests feed very deep or very long input, where finishing at all and keeping the
 * ranges ordered matter more than the exact nodes.
 */
#include <gtest/gtest.h>

#include <string>

#include "md_parser/inline.hpp"

namespace {

using md_parser::describe;
using md_parser::inline_::parse;
using md_parser::inline_::parse_spanned;

// The nodes string lists siblings separated by a space and children in brackets. Adjacent Text
// nodes are not merged in it, so an expectation also fixes where the parser cut the text.
struct Case {
    const char* in;
    const char* nodes;
};

TEST(InlineSyntax, EdgeCases) {
    // Some rows that are easy to misread: in "****a***" the surplus opening star becomes text
    // inside the node. "_ _" stays text although "* *" is emphasis, while "_ a_" shows that a
    // space after the opening underscore is allowed. In "$a$$b$" the formula closes on the second
    // of the two adjacent dollars, so its content is "a$". A backslash does not protect a closing
    // "~~" or backtick; it stays in the content.
    const Case cases[] = {
        // line breaks
        {"a  \nb", R"x(Text("a") HardBreak Text("b"))x"},
        {"a\\\nb", R"x(Text("a") HardBreak Text("b"))x"},
        {"a \nb", R"x(Text("a") SoftBreak Text("b"))x"},
        {"a\nb", R"x(Text("a") SoftBreak Text("b"))x"},
        {" \nb", R"x(SoftBreak Text("b"))x"},
        {"\n", "SoftBreak"},
        {"a\t\u00a0\nb", R"x(Text("a") SoftBreak Text("b"))x"},
        {"a \\\\\nb", R"x(Text("a") HardBreak Text("b"))x"},
        // the same after an escape has joined text from both sides of its backslash
        {"\\*a  \nb", R"x(Text("*a") HardBreak Text("b"))x"},
        {"x\\*a \t\nb", R"x(Text("x*a") SoftBreak Text("b"))x"},
        {"x\\*a\\\nb", R"x(Text("x*a") HardBreak Text("b"))x"},
        // emphasis
        {"**a**", R"x(Strong[Text("a")])x"},
        {"***a***", R"x(StrongEmphasis[Text("a")])x"},
        {"****a***", R"x(StrongEmphasis[Text("*a")])x"},
        {"**a*", R"x(Text("**a") Text("*"))x"},
        {"_ _", R"x(Text("_ ") Text("_"))x"},
        {"* *", R"x(Emphasis[Text(" ")])x"},
        {"**", R"x(Text("**"))x"},
        {"__", R"x(Text("__"))x"},
        {"_a_", R"x(Emphasis[Text("a")])x"},
        {"_ a_", R"x(Emphasis[Text(" a")])x"},
        {"a*b*c", R"x(Text("a") Emphasis[Text("b")] Text("c"))x"},
        {"*a\\*b*", R"x(Emphasis[Text("a*b")])x"},
        {"*a **b** c*", R"x(Emphasis[Text("a ") Strong[Text("b")] Text(" c")])x"},
        {"*a", R"x(Text("*a"))x"},
        // strikethrough
        {"~~a~~", R"x(Strikethrough[Text("a")])x"},
        {"~~~~", R"x(Strikethrough[])x"},
        {"~~~", R"x(Text("~~~"))x"},
        {"a~b", R"x(Text("a~b"))x"},
        {"~~a\\~~", R"x(Strikethrough[Text("a\\")])x"},
        // code spans
        {"`` ` ``", R"x(Code("`"))x"},
        {"`  `", R"x(Code("  "))x"},
        {"` a `", R"x(Code("a"))x"},
        {"`a", R"x(Text("`a"))x"},
        {"`a\nb`", R"x(Code("a b"))x"},
        {"``a`b``", R"x(Code("a`b"))x"},
        {"`a\\`", R"x(Code("a\\"))x"},
        {"x``a`", R"x(Text("x") Text("``a") Text("`"))x"},
        // math
        {"$x$", R"x(InlineMath("x"))x"},
        {"$ x$", R"x(Text("$ x") Text("$"))x"},
        {"$x $", R"x(Text("$x ") Text("$"))x"},
        {"5$ and 6$", R"x(Text("5") Text("$ and 6") Text("$"))x"},
        {"$$a+b$$", R"x(DisplayMath("a+b"))x"},
        {"$$", R"x(Text("$$"))x"},
        {"$$$$", R"x(DisplayMath(""))x"},
        {"$a$$b$", R"x(InlineMath("a$") Text("b") Text("$"))x"},
        {"$ a $", R"x(Text("$ a ") Text("$"))x"},
        // autolinks and raw html
        {"<https://x.org/a>", R"x(Link("https://x.org/a")[Text("https://x.org/a")])x"},
        {"<me@x.org>", R"x(Link("me@x.org")[Text("me@x.org")])x"},
        {"<b>", R"x(Html("<b>"))x"},
        {"<>", R"x(Html("<>"))x"},
        {"a<b", R"x(Text("a") Text("<b"))x"},
        {"<a\n>", R"x(Text("<a") SoftBreak Text(">"))x"},
        {"<a @b>", R"x(Html("<a @b>"))x"},
        // wiki links
        {"[[Page]]", R"x(Link("wiki:Page")[Text("Page")])x"},
        {"[[ Page | the page ]]", R"x(Link("wiki:Page")[Text("the page")])x"},
        {"[[ Page | ]]", R"x(Link("wiki:Page")[Text("Page")])x"},
        {"[[ ]]", R"x(Text("[") Text("[ ]]"))x"},
        {"[[a]b]]", R"x(Text("[") Text("[a]b]]"))x"},
        {"[[a\nb]]", R"x(Text("[") Text("[a") SoftBreak Text("b]]"))x"},
        // links
        {"[a](b 't')", R"x(Link("b" title="t")[Text("a")])x"},
        {"[a](<b c> 'x')", R"x(Link("b c" title="x")[Text("a")])x"},
        {"[a](b junk)", R"x(Link("b")[Text("a")])x"},
        {"[a](b \"t\" junk)", R"x(Link("b" title="t")[Text("a")])x"},
        {"[a](b (t))", R"x(Link("b" title="t")[Text("a")])x"},
        {"[a](b 't)", R"x(Link("b")[Text("a")])x"},
        {"[a] (b)", R"x(Text("[a] (b)"))x"},
        {"[a[b]c](d)", R"x(Link("d")[Text("a") Text("[b]c")])x"},
        {"[a](b(c)d)", R"x(Link("b(c)d")[Text("a")])x"},
        {"[a]( b )", R"x(Link("b")[Text("a")])x"},
        {"[a]()", R"x(Link("")[Text("a")])x"},
        {"[*a*](u)", R"x(Link("u")[Emphasis[Text("a")]])x"},
        {"[a\\](b)", R"x(Text("[a](b)"))x"},
        {"a[b", R"x(Text("a") Text("[b"))x"},
        // images
        {"![alt](x.png)", R"x(Image("x.png")[Text("alt")])x"},
        {"!a", R"x(Text("!a"))x"},
        {"![a]", R"x(Text("!") Text("[a]"))x"},
        {"![a](b", R"x(Text("!") Text("[a](b"))x"},
        // escapes
        {"\\*a\\*", R"x(Text("*a*"))x"},
        {"\\a", R"x(Text("\\a"))x"},
        {"a\\", R"x(Text("a\\"))x"},
        {"\\\\", R"x(Text("\\"))x"},
        // ill-formed UTF-8 passes through as it is, and is never white space
        {"*\xff*", "Emphasis[Text(\"\\xff\")]"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse(c.in)), c.nodes) << "input: " << c.in;
}

TEST(InlineSyntax, RangesAreBytes) {
    // Holds one pair of start and end per top-level node, in order, with the end exclusive.
    struct Range {
        const char* in;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
    };
    // Ranges cover the source, not the resulting text. In "é*a*" the é takes two bytes, so the
    // text is 0 to 2 and the emphasis, delimiters included, 2 to 5. In "a  \nb" the two spaces
    // that form the hard break count towards the first text node, 0 to 3, and the break itself
    // covers just the newline, 3 to 4.
    const Range cases[] = {
        {"é*a*", {{0, 2}, {2, 5}}},
        {"a  \nb", {{0, 3}, {3, 4}, {4, 5}}},
        {"a \nb", {{0, 2}, {2, 3}, {3, 4}}},
        {"**a*", {{0, 3}, {3, 4}}},
        {"![é](x) t", {{0, 8}, {8, 10}}},
        {"\\*x `c` <b>", {{0, 4}, {4, 7}, {7, 8}, {8, 11}}},
        {"[[ P ]]$x$", {{0, 7}, {7, 10}}},
        {"ü~~a~~", {{0, 2}, {2, 7}}},
    };
    for (const auto& c : cases) {
        const auto nodes = parse_spanned(c.in);
        // Has to be an ASSERT: the loop indexes c.ranges by node number and would run past its end
        // if the parser returned more nodes than expected.
        ASSERT_EQ(nodes.size(), c.ranges.size()) << c.in;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].start, c.ranges[i].first) << c.in << " node " << i;
            EXPECT_EQ(nodes[i].end, c.ranges[i].second) << c.in << " node " << i;
        }
    }
}

TEST(InlineSyntax, DeepNestingStaysText) {
    std::string text;
    // Builds 200 links nested inside each other: all the opening brackets, one x, then 200
    // closings with a destination.
    for (int i = 0; i < 200; ++i) text += "[";
    text += "x";
    for (int i = 0; i < 200; ++i) text += "](u)";
    auto nodes = parse(text);
    int depth = 0;
    // Points into nodes and then into the children of each link found, so nodes must stay alive
    // and unchanged during the walk.
    const std::vector<md_parser::Inline>* level = &nodes;
    for (;;) {
        const md_parser::Link* link = nullptr;
        // Text may stand before the link on the same level, so the siblings are searched for the
        // first Link; a level without one ends the walk.
        for (const auto& n : *level)
            if ((link = std::get_if<md_parser::Link>(&n.node))) break;
        if (!link) break;
        ++depth;
        level = &link->data.children;
    }
    // Exactly kMaxDepth links are nested; the remaining brackets do not add further Link levels.
    EXPECT_EQ(depth, md_parser::inline_::kMaxDepth);

    // Checks only that 200001 characters of mostly delimiters return with some nodes; their shape
    // is left open.
    std::string stars(100000, '*');
    EXPECT_FALSE(parse(stars + "a" + stars).empty());
}

// Unclosed openers of every kind over 100k characters: a quadratic scan would not finish
// within the test's timeout; the growth itself is measured in bench/markdown.
TEST(InlineSyntax, UnclosedOpenersDoNotGoQuadratic) {
    // Units run together when repeated: "``a `" joins its last backtick to the next unit's pair,
    // giving runs of three, and "[a](" places each new link inside the unfinished destination of
    // the one before.
    const char* units[] = {"*a ", "_a ", "**a ", "[a ", "`a ", "$a ", "~~a ", "<a ", "![a ", "[a](", "***a ", "``a `"};
    for (const char* u : units) {
        std::string text;
        while (text.size() < 100000) text += u;
        const auto nodes = parse_spanned(text);
        std::size_t last = 0;
        for (const auto& n : nodes) {
            // Nodes must come in source order without overlap. Gaps would pass, as a start may lie
            // beyond the previous end.
            EXPECT_GE(n.start, last);
            EXPECT_LE(n.end, text.size());
            last = n.end;
        }
    }
}

}  // namespace
