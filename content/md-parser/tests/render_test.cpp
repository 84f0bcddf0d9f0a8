/*
 * Pins the inline renderer's HTML as whole strings, so a change in escaping or attribute order
 * shows up at once. Most inputs are Markdown run through inline_::parse and then render_inlines,
 * which tests the two steps together. Others are nodes built by hand with small helpers, so the
 * renderer is checked whatever the parser would make of such text. Plain text and math spans are
 * checked through their own functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "md_parser/inline.hpp"
#include "md_parser/render.hpp"

namespace {

using namespace md_parser;
using render::render_inlines;

Inline text(std::string s) { return Inline{Text{std::move(s)}}; }
Inline link(std::string url, std::vector<Inline> children) { return Inline{Link{LinkData{std::move(children), std::move(url), {}}}}; }
Inline image(std::string url, std::vector<Inline> children) {
    return Inline{Image{LinkData{std::move(children), std::move(url), {}}}};
}

TEST(InlineHtml, MarkdownToHtml) {
    const struct {
        const char* md;
        const char* html;
    } cases[] = {
        {"Visit http://x.org/a.", "Visit <a href=\"http://x.org/a\">http://x.org/a</a>."},
        {"(https://x.org/p?q=1)", "(<a href=\"https://x.org/p?q=1\">https://x.org/p?q=1</a>)"},
        {"ahttp://x", "a<a href=\"http://x\">http://x</a>"},
        {"see https://x.org/a,b!?: next", "see <a href=\"https://x.org/a,b\">https://x.org/a,b</a>!?: next"},
        {"HTTP://x and http:/x", "HTTP://x and http:/x"},
        {"http://a\"b", "<a href=\"http://a\">http://a</a>&quot;b"},
        {"[x](http://a) <https://x>", "<a href=\"http://a\">x</a> <a href=\"https://x\">https://x</a>"},
        {"[see https://x](/p)", "<a href=\"/p\">see https://x</a>"},
        {"a&b 'c' <d", "a&amp;b &#039;c&#039; &lt;d"},
        {"a  \nb\nc", "a<br>b<br>c"},
        {"`a<b`", "<code>a&lt;b</code>"},
        {"*a* **b** ***c*** ~~d~~", "<em>a</em> <strong>b</strong> <strong><em>c</em></strong> <strike>d</strike>"},
        {"[a](javascript:alert(1))", "<a href=\"#\">a</a>"},
        {"[a](page.html) [b](HTTPS://x) [c]()", "<a href=\"#\">a</a> <a href=\"#\">b</a> <a href=\"#\">c</a>"},
        {"[[Page]]", "<a href=\"#\">Page</a>"},
        {"[a](#top) [b](/docs) [c](mailto:a@b.c)", "<a href=\"#top\">a</a> <a href=\"/docs\">b</a> <a href=\"mailto:a@b.c\">c</a>"},
        {"<me@x.org>", "<a href=\"#\">me@x.org</a>"},
        {"[a](x \"t\")", "<a href=\"#\">a</a>"},
        {"![A *b*](p.png)", "<img src=\"p.png\" alt=\"A b\" />"},
        {"<b>x</b>", "<b>x</b>"},
        {"<script>", "&lt;script&gt;"},
        {"$a b$", "<span class=\"math-error\" data-expression=\"a b\">Error: Unexpected trailing token at position 2: b</span>"},
        {"$x<y z$", "<span class=\"math-error\" data-expression=\"x&lt;y z\">Error: Unexpected trailing token at position 4: z</span>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_inlines(inline_::parse(c.md), std::nullopt), c.html) << c.md;
}

TEST(InlineHtml, Nodes) {
    EXPECT_EQ(render::render_inline(text("a&b\n"), std::nullopt), "a&amp;b<br>");
    EXPECT_EQ(render::render_inline(Inline{Emphasis{}}, std::nullopt), "<em></em>");
    // Leading spaces do not make an https address fail, and they stay in the output; a
    // non-breaking space before a script address does not get it through.
    EXPECT_EQ(render::render_inline(link("  https://x", {text("a")}), std::nullopt), "<a href=\"  https://x\">a</a>");
    EXPECT_EQ(render::render_inline(link("\u00a0javascript:x", {}), std::nullopt), "<a href=\"#\"></a>");
    EXPECT_EQ(render::render_inline(link("/a\"onmouseover=\"x", {}), std::nullopt),
              "<a href=\"/a&quot;onmouseover=&quot;x\"></a>");
    // One anchor for an angle-bracket address: link text is never linked again.
    EXPECT_EQ(render_inlines(inline_::parse("<https://x.org/a>"), std::nullopt),
              "<a href=\"https://x.org/a\">https://x.org/a</a>");

    // The base goes only in front of a relative address: "pic.png" becomes "/files/pic.png", while
    // the data: and https: addresses stay as they are.
    const render::ImageBase base = std::string("/files/");
    EXPECT_EQ(render::render_inline(image("pic.png", {}), base), "<img src=\"/files/pic.png\" alt=\"\" />");
    EXPECT_EQ(render::render_inline(image("data:image/png;base64,AA", {}), base),
              "<img src=\"data:image/png;base64,AA\" alt=\"\" />");
    EXPECT_EQ(render::render_inline(image("https://h/p.png", {}), base), "<img src=\"https://h/p.png\" alt=\"\" />");
    EXPECT_EQ(render::render_inline(image("pic.png", {}), std::nullopt), "<img src=\"pic.png\" alt=\"\" />");
    EXPECT_EQ(render::render_inline(image("a\"b", {text("x\"y")}), std::nullopt),
              "<img src=\"a&quot;b\" alt=\"x&quot;y\" />");
    // The alt text is the children's plain text: emphasis, code and math lose their markup, and
    // the line break stays a newline.
    EXPECT_EQ(render::render_inline(image("p", inline_::parse("A *b*\nc `d` $e$")), std::nullopt),
              "<img src=\"p\" alt=\"A b\nc d e\" />");
}

TEST(InlineHtml, PlainText) {
    // The raw tag is kept unescaped, and the addresses g and i are dropped.
    EXPECT_EQ(render::plain_text(inline_::parse("a *b* `c` <i> $d$ $$e$$ [f](g) ![h](i)\nj")), "a b c <i> d e f h\nj");
}

TEST(InlineHtml, MathSpans) {
    const std::string ok = render::render_math(" x ", false);
    // With position 0, rfind can match only at the start, so this tests the prefix and leaves the
    // rest of the markup open.
    EXPECT_EQ(ok.rfind("<span class=\"math-equation\" data-expression=\"x\"", 0), 0u) << ok;
    // The position counts after trimming: b is at 2 in "a b", not at 4 as in the padded input.
    EXPECT_EQ(render::render_math("  a b  ", true),
              "<span class=\"math-error\" data-expression=\"a b\">Error: Unexpected trailing token at position 2: b</span>");
    EXPECT_EQ(render_inlines(inline_::parse("$$x$$"), std::nullopt), render::render_math("x", true));
}

}  // namespace
