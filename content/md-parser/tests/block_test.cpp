/*
 * Renders hand-built block trees to HTML and compares the result with exact strings. The small
 * builders wrap strings into blocks; text() runs the inline parser, so markup in paragraphs,
 * headings and table cells is live, while code, HTML and math blocks hold their strings as given.
 * Math expectations are composed from render_math itself, so those tests pin how a fence is split
 * and joined, not the markup of a formula.
 */
#include <gtest/gtest.h>

#include "md_parser/render.hpp"

namespace {

using namespace md_parser;
using md_parser::render::render_blocks;

std::vector<Inline> text(std::string s) { return inline_::parse(s); }
Block para(std::string s) { return Block{Paragraph{text(std::move(s))}}; }
Block code(std::string c, std::optional<std::string> lang) { return Block{CodeBlock{std::move(c), std::move(lang)}}; }

// Must equal the renderer's icon byte for byte, attribute order included, because Lists compares
// whole strings.
constexpr const char* kUnchecked =
    "<svg class=\"icon-checkbox\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "aria-hidden=\"true\"><rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"3\"></rect></svg>";
// Differs from kUnchecked only by the extra path element after the rect.
constexpr const char* kChecked =
    "<svg class=\"icon-checkbox\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "aria-hidden=\"true\"><rect x=\"3\" y=\"3\" width=\"18\" height=\"18\" rx=\"3\"></rect><path d=\"M8 12l3 3 "
    "5-6\"></path></svg>";

TEST(BlockHtml, SimpleBlocks) {
    struct Case {
        Block block;
        std::string html;
    };
    // Heading levels are written as given, so 9 yields h9. A code language keeps its case and is
    // escaped inside the class attribute; without one the class is still written, as "language-".
    // A style block comes out escaped while a div passes through unchanged.
    const Case cases[] = {
        {Block{Heading{2, text("A & B")}}, "<h2>A &amp; B</h2>"},
        {Block{Heading{9, text("x")}}, "<h9>x</h9>"},
        {para("x"), "<p>x</p>"},
        {Block{BlockQuote{{para("q"), Block{ThematicBreak{}}}}}, "<blockquote><p>q</p><hr></blockquote>"},
        {code("a<b", "sql"), "<pre><code class=\"language-sql\">a&lt;b</code></pre>"},
        {code("x", std::nullopt), "<pre><code class=\"language-\">x</code></pre>"},
        {code("x", "Math"), "<pre><code class=\"language-Math\">x</code></pre>"},
        {code("x", "\"><script>"), "<pre><code class=\"language-&quot;&gt;&lt;script&gt;\">x</code></pre>"},
        {Block{HtmlBlock{"<style>x</style>"}}, "&lt;style&gt;x&lt;/style&gt;"},
        {Block{HtmlBlock{"<div>x</div>"}}, "<div>x</div>"},
        {Block{Table{{text("a"), text("b")}, {0, 2}, {}}},
         "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody></tbody></table>"},
        {Block{Table{{text("a")}, {0}, {{text("1"), text("*2*")}}}},
         "<table><thead><tr><th>a</th></tr></thead><tbody><tr><td>1</td><td><em>2</em></td></tr></tbody></table>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render::render_block(c.block, std::nullopt), c.html);
    EXPECT_EQ(render_blocks({}), "");
    EXPECT_EQ(render_blocks({para("a"), para("b")}), "<p>a</p><p>b</p>");
    // The base is put in front of the relative image source: "/files/" and "p.png" give
    // "/files/p.png".
    EXPECT_EQ(render::render_blocks_with_base({para("![x](p.png)")}, "/files/"),
              "<p><img src=\"/files/p.png\" alt=\"x\" /></p>");
}

TEST(BlockHtml, MathFencesAndBlocks) {
    const auto one = render::render_math("x", true);
    const auto two = render::render_math("y", true);
    EXPECT_EQ(render_blocks({code("x\n\ny", "math")}), one + two);
    // Three blank lines in a row split just like one, so no empty piece is rendered between x and
    // y.
    EXPECT_EQ(render_blocks({code("x\n\n\n\ny", "math")}), one + two);
    // A fence of nothing but white space renders to an empty string, not to an empty formula.
    EXPECT_EQ(render_blocks({code(" \n\n\t", "math")}), "");
    EXPECT_EQ(render_blocks({Block{MathBlock{"x"}}}), one);
    // A piece is written untrimmed.
    EXPECT_EQ(render::render_math_fence("x\n\n y \n"), one + render::render_math(" y \n", true));
}

TEST(BlockHtml, DiagramFences) {
    EXPECT_EQ(render_blocks({code("", "diag")}), "<pre class=\"diag-error\">Diagram rendered empty</pre>");
    EXPECT_EQ(render_blocks({code("seq\na -> b: x", "diag")}), "<pre class=\"diag-error\">Diagram rendered empty</pre>");
    // The offset is counted from zero over the whole source: "a: x" and its newline take bytes 0
    // to 4, so the second line starts at 5. The quoted source is escaped in the message.
    EXPECT_EQ(render_blocks({code("a: x\n<b> -> c", "diag")}),
              "<pre class=\"diag-error\">expected edge source, found &lt;b&gt; -&gt; c at byte 5</pre>");
    const auto svg = render_blocks({code("a -> b", "diag")});
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    // The language match is case-sensitive, so "Diag" falls back to an ordinary code block.
    EXPECT_EQ(render_blocks({code("a -> b", "Diag")}), "<pre><code class=\"language-Diag\">a -&gt; b</code></pre>");
}

TEST(BlockHtml, Lists) {
    EXPECT_EQ(render_blocks({Block{BulletList{{ListItem{{para("x")}, std::nullopt}}}}}), "<ul><li>x</li></ul>");
    // The second member of ListItem has three states: nullopt is a plain item, true a checked
    // task, false an unchecked one. One task item is enough to give the list its class, while
    // plain items keep a bare li.
    EXPECT_EQ(render_blocks({Block{BulletList{{ListItem{{para("a")}, std::nullopt}, ListItem{{para("b")}, true}}}}}),
              std::string("<ul class=\"task-list\"><li>a</li><li class=\"task-list-item\">") + kChecked +
                  " b</li></ul>");
    EXPECT_EQ(render_blocks({Block{OrderedList{{ListItem{{para("c")}, false}}}}}),
              std::string("<ol class=\"task-list\"><li class=\"task-list-item\">") + kUnchecked + " c</li></ol>");
    // A tight item: the first paragraph bare, the nested list after it.
    const Block nested{BulletList{{ListItem{{para("x")}, std::nullopt}}}};
    // Only the leading paragraph loses its p tags; q follows the nested list and keeps them.
    EXPECT_EQ(render_blocks({Block{OrderedList{{ListItem{{para("p"), nested, para("q")}, std::nullopt}}}}}),
              "<ol><li>p<ul><li>x</li></ul><p>q</p></li></ol>");
    EXPECT_EQ(render_blocks({Block{BulletList{{ListItem{{nested}, std::nullopt}, ListItem{{}, std::nullopt}}}}}),
              "<ul><li><ul><li>x</li></ul></li><li></li></ul>");
}

}  // namespace
