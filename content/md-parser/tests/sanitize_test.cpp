/*
 * Checks that sanitize_html gives one of two results: the text unchanged, or the whole of it
 * escaped as escape_html does. Literal tables cover both outcomes, a shared list of vectors widens
 * the second, and very long inputs exercise the scan itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "md_parser/render.hpp"
#include "sanitize_vectors.hpp"

namespace {

using md_parser::render::escape_html;
using md_parser::render::sanitize_html;

TEST(SanitizeHtml, HarmlessHtmlPassesUnchanged) {
    const char* harmless[] = {
        "<div class=x>",
        "<!-- c -->",
        "<scriptx>",
        "<div>x</div>",
        "<b>",
        "</b>",
        "<br/>",
        "<a href=\"https://x.org/a?b=1&amp;c=2\">x</a>",
        "<a href='http://x'>x</a>",
        "<a href=\"mailto:me@x.org\">me</a>",
        "<a href=\"#top\">top</a>",
        "<a href=\"/docs/a:b\">docs</a>",
        "<a href=\"page.html\">page</a>",
        "<img src=\"pic.png\" alt=\"a > b\">",
        "<span title=\"a<b\">x</span>",
        "<p>a < b</p>",
        "<details open><summary>s</summary>t</details>",
        "<!---->",
        "<!-->",
        "<!DOCTYPE html>",
        "<table><tr><td colspan=2>x</td></tr></table>",
        "<kbd>Ctrl</kbd>+<kbd>C</kbd>",
        "<img src=x/onerror=alert(1)>",  // one src value: "x/onerror=alert(1)"
        "<a href=tr-\f:x>",               // a form feed ends the value: href="tr-"
        "<b x\xee!c= onerror=1>",         // "onerror=1" is the value of the attribute "x\xee!c"
        "<irc:head/RAz.>",                // one unknown element named "irc:head"
    };
    for (const char* h : harmless) EXPECT_EQ(sanitize_html(h), h) << h;
}

// One blocked tag is enough to escape everything around it, so the harmless b tag before a script
// tag is escaped too. Upper case and a lone closing tag count as well.
TEST(SanitizeHtml, BlockedTagsEscapeTheWholeText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"<SCRIPT>alert(1)</SCRIPT>", "&lt;SCRIPT&gt;alert(1)&lt;/SCRIPT&gt;"},
        {"</style>", "&lt;/style&gt;"},
        {"  <meta charset=x>", "  &lt;meta charset=x&gt;"},
        {"<b><script>", "&lt;b&gt;&lt;script&gt;"},
        {"<style>x</style>", "&lt;style&gt;x&lt;/style&gt;"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_html(c.in), c.out) << c.in;
}

TEST(SanitizeHtml, HostileVectorsAreEscaped) {
    // Guards the loop below, which would pass just as well on a list cut down to a few entries.
    ASSERT_GE(std::size(sanitize_vectors::kHostile), 30u);
    for (const char* v : sanitize_vectors::kHostile) EXPECT_EQ(sanitize_html(v), escape_html(v)) << v;
}

TEST(SanitizeHtml, LongHostileLinesStayLinear) {
    // Each 14-character repeat adds two "<" and no ">", about 21,429 repeats in all. A scan that
    // ran to the single final ">" from every "<" would take quadratic time.
    std::string many;
    while (many.size() < 300000) many += "<a x=<a/title=";
    many += ">";
    EXPECT_EQ(sanitize_html(many), many);
    std::string urls;
    while (urls.size() < 300000) urls += "<a/href=";
    urls += ">";
    const std::string out = sanitize_html(urls);
    // Either outcome is accepted here, but not a partly escaped text. EXPECT_TRUE also keeps a
    // failure from printing strings of 300,000 characters.
    EXPECT_TRUE(out == urls || out == escape_html(urls));
}

}  // namespace
