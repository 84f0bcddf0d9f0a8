/*
 * Pins the exact output of HTML escaping, for plain text and for attribute values, where each
 * attribute is written with a leading space.
 */
#include <gtest/gtest.h>

#include "md_parser/render.hpp"

namespace {

using md_parser::render::escape_html;
using md_parser::render::write_attributes;

// An existing entity gets no special treatment: "&amp;" becomes "&amp;amp;", so escaping the same
// text twice changes it.
TEST(EscapeHtml, ReplacesExactlyTheFiveCharacters) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b & 'd'", "a&lt;b &amp; &#039;d&#039;"},
        {"\"", "&quot;"},
        {"", ""},
        {"&amp;", "&amp;amp;"},
        {"é ✏️ \n\t", "é ✏️ \n\t"},
        {"<>\"'&", "&lt;&gt;&quot;&#039;&amp;"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_html(c.in), c.out) << c.in;
}

TEST(WriteAttributes, EscapesValuesNotNames) {
    EXPECT_EQ(write_attributes({{"class", "x"}, {"id", "y"}}), " class=\"x\" id=\"y\"");
    EXPECT_EQ(write_attributes({{"title", "a\"b"}}), " title=\"a&quot;b\"");
    EXPECT_EQ(write_attributes({}), "");
}

}  // namespace
