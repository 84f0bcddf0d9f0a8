/*
 * Checks the helpers that work on parsed inline nodes and on the styled spans made from them, plus
 * the packing of a colour into 24 bits. Small builders assemble node trees without the parser, and
 * show turns a tree into a string so that whole trees can be compared and a mismatch reads easily.
 * Node tests compare such strings before and after an operation, which also proves that the input
 * was left alone. Span tests go through plain_span, span_element and plain_text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ui_components/markdown.hpp"

namespace {

using namespace ui_components::markdown;
using md_parser::Inline;
using Nodes = std::vector<Inline>;
using gfx::scene::Rgba;
using ui::runtime::UiTheme;

Inline text(std::string t) { return Inline{md_parser::Text{std::move(t)}}; }
Inline image(std::string src, Nodes description = {}) {
  return Inline{md_parser::Image{{std::move(description), std::move(src), std::nullopt}}};
}
// The defaults serve cases where only the children matter; pass std::nullopt to get a link without
// a title, which show prints as "-".
Inline link(Nodes children, std::string url = "u", std::optional<std::string> title = "t") {
  return Inline{md_parser::Link{{std::move(children), std::move(url), std::move(title)}}};
}
Inline emphasis(Nodes children) { return Inline{md_parser::Emphasis{std::move(children)}}; }

// A compact text form of a node list, enough to compare trees.
void show_into(std::string& out, const Nodes& nodes);
// The two overloads call each other, one per node and one per list, which is why the list form is
// declared first.
void show_into(std::string& out, const Inline& n) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, md_parser::Text>) {
          out.append(v.text);
        } else if constexpr (std::is_same_v<V, md_parser::Emphasis>) {
          out.append("em(");
          show_into(out, v.children);
          out.append(")");
        } else if constexpr (std::is_same_v<V, md_parser::Link>) {
          out.append("link[").append(v.data.url).append("|").append(v.data.title.value_or("-")).append("](");
          show_into(out, v.data.children);
          out.append(")");
        } else if constexpr (std::is_same_v<V, md_parser::Image>) {
          out.append("img[").append(v.data.url).append("](");
          show_into(out, v.data.children);
          out.append(")");
        } else {
          // Other node kinds all print as "?", so a test that cares which kind it got must check
          // kind() as well.
          out.append("?");
        }
      },
      n.node);
}
void show_into(std::string& out, const Nodes& nodes) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    show_into(out, nodes[i]);
  }
}
std::string show(const Nodes& nodes) {
  std::string out;
  show_into(out, nodes);
  return out;
}

TEST(MarkdownInlineOps, PlainSpan) {
  const InlineSpan s = plain_span("abc");
  EXPECT_EQ(s.text, "abc");
  EXPECT_FALSE(s.link);
  EXPECT_EQ(s.style, SpanStyle{});
}

TEST(MarkdownInlineOps, SpanElement) {
  const UiTheme theme;
  // Differs from the theme colours the cases expect, so a result shows whether the caller's colour
  // or the theme's won.
  const Rgba given{0.1f, 0.2f, 0.3f, 1};
  const Rgba accent = theme.colors[UiTheme::Accent], raised = theme.colors[UiTheme::RaisedPanel],
             warning = theme.colors[UiTheme::Warning];
  struct Case {
    const char* name;
    SpanStyle style;
    std::optional<Rgba> color;
    std::optional<Rgba> want_color, want_background;
    bool bold, italic, underline, dim;
  };
  // Code and math come first: they take the warning colour on a raised background and suppress a
  // link's underline. Links and images take the accent colour. The caller's colour reaches only
  // spans with none of these styles, and without one the colour stays unset.
  const Case cases[] = {
      {"plain", {}, std::nullopt, std::nullopt, std::nullopt, false, false, false, false},
      {"plain coloured", {}, given, given, std::nullopt, false, false, false, false},
      {"strong + strike", {.strong = true, .strikethrough = true}, std::nullopt, std::nullopt, std::nullopt, true, false, false, true},
      {"emphasis coloured", {.emphasis = true}, given, given, std::nullopt, false, true, false, false},
      {"code + link", {.code = true, .link = true}, given, warning, raised, false, false, false, false},
      {"math", {.math = true}, given, warning, raised, false, false, false, false},
      {"link", {.link = true}, given, accent, std::nullopt, false, false, true, false},
      {"image only", {.image = true}, std::nullopt, accent, std::nullopt, false, false, true, false},
  };
  ui::element::FrameArena arena;
  for (const auto& c : cases) {
    // Each span has a link target, even the plain ones that must not be underlined: the style
    // flags decide the look, not the presence of a target.
    InlineSpan span{"word", std::string("target"), c.style};
    const auto e = span_element(arena, span, theme, c.color);
    // The element must not refer to the span's own string, since the span may change or go away
    // before the element is used.
    span.text = "changed";
    EXPECT_EQ(e.text, "word") << c.name;
    EXPECT_EQ(e.color, c.want_color) << c.name;
    EXPECT_EQ(e.background, c.want_background) << c.name;
    EXPECT_EQ(e.bold, c.bold) << c.name;
    EXPECT_EQ(e.italic, c.italic) << c.name;
    EXPECT_EQ(e.underline, c.underline) << c.name;
    EXPECT_EQ(e.dim, c.dim) << c.name;
  }
}

TEST(MarkdownInlineOps, PlainText) {
  std::vector<InlineSpan> spans{InlineSpan{"a", std::string("x"), SpanStyle{.link = true}}, plain_span("b")};
  // Texts are joined without a separator, and styles and link targets are dropped.
  EXPECT_EQ(plain_text(std::move(spans)), "ab");
  EXPECT_EQ(plain_text({}), "");
}

TEST(MarkdownInlineOps, StripImages) {
  struct Case {
    Nodes input;
    std::string expected;
  };
  // Images go from the top level and from the direct children of links, and a link left with no
  // children goes too. Images inside emphasis stay, even when the emphasis is in a link. A kept
  // link retains its target and title.
  const Case cases[] = {
      {{text("x"), image("i"), link({image("j")})}, "x"},
      {{link({image("i"), text("t")}, "dest", "title")}, "link[dest|title](t)"},
      {{emphasis({image("i")})}, "em(img[i]())"},
      {{link({})}, ""},
      {{link({emphasis({image("i")}), text("t")}, "d", std::nullopt)}, "link[d|-](em(img[i]()) t)"},
  };
  for (const auto& c : cases) {
    const std::string before = show(c.input);
    EXPECT_EQ(show(strip_images(c.input)), c.expected) << before;
    EXPECT_EQ(show(c.input), before);  // input unchanged
  }
}

TEST(MarkdownInlineOps, Images) {
  // Only top-level images are found, so B inside the emphasis is passed over.
  const Nodes nodes{image("A", {text("a")}), emphasis({image("B")}), text("x"), image("C")};
  const auto found = images(nodes);
  ASSERT_EQ(found.size(), 2u);
  // The results point into the given nodes, so the list must outlive them and stay unmodified
  // while they are in use.
  EXPECT_EQ(found[0], &std::get<md_parser::Image>(nodes[0].node).data);
  EXPECT_EQ(found[1], &std::get<md_parser::Image>(nodes[3].node).data);
  EXPECT_TRUE(images({text("x")}).empty());
}

TEST(MarkdownInlineOps, CloneIsDeep) {
  const Nodes original{text("a"), Inline{md_parser::SoftBreak{}}, link({emphasis({text("b"), image("i")})}, "d", "t")};
  Nodes copy = clone_nodes(original);
  EXPECT_EQ(show(copy), show(original));
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy[1].kind(), md_parser::InlineKind::SoftBreak);
  // Editing a text two levels down and the link's target in the copy would show up in the original
  // if any level were shared.
  auto& inner = std::get<md_parser::Emphasis>(std::get<md_parser::Link>(copy[2].node).data.children[0].node);
  std::get<md_parser::Text>(inner.children[0].node).text = "changed";
  std::get<md_parser::Link>(copy[2].node).data.url = "other";
  EXPECT_EQ(show(original), "a ? link[d|t](em(b img[i]()))");
}

TEST(ColorToRgb24, Packs) {
  struct Case {
    Rgba c;
    std::uint32_t expected;
  };
  // Channels are clamped to 0..1, scaled by 255 and truncated: 0.5 gives 127.5, stored as 0x7F,
  // and 0.25 gives 63.75, stored as 0x3F. NaN becomes 0, alpha is ignored, and red is the highest
  // byte.
  const Case cases[] = {
      {{1.0f, 0.5f, 0.0f, 0.3f}, 0xFF7F00u},
      {{2.0f, -1.0f, 0.25f, 1.0f}, 0xFF003Fu},
      {{std::nanf(""), 1.0f, std::nanf(""), 1.0f}, 0x00FF00u},
      {{0, 0, 1.0f, 0}, 0x0000FFu},
  };
  for (const auto& c : cases) EXPECT_EQ(gfx::color_to_rgb24(c.c), c.expected);
}

}  // namespace
