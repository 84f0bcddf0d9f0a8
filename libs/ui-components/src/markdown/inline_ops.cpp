/*
 * Helpers around parsed inline Markdown and the styled spans made from it. One group turns spans
 * into drawable text elements or joins them into one string; the other copies, filters or searches
 * the parser's node vectors. The functions keep no state, and the node vectors they are given stay
 * unchanged.
 */
#include "ui_components/markdown.hpp"

namespace ui_components::markdown {

InlineSpan plain_span(std::string_view text) { return InlineSpan{std::string(text), std::nullopt, SpanStyle{}}; }

ui::element::TextSpan span_element(ui::element::FrameArena& arena, const InlineSpan& span,
                                   const ui::runtime::UiTheme& theme, std::optional<gfx::scene::Rgba> color) {
  using T = ui::runtime::UiTheme;
  ui::element::TextSpan out;
  out.text = arena.copy(span.text);
  out.bold = span.style.strong;
  out.italic = span.style.emphasis;
  out.dim = span.style.strikethrough;
  // Code and math win over link, so a code span inside a link gets the warning colour and no
  // underline.
  if (span.style.code || span.style.math) {
    out.background = theme.colors[T::RaisedPanel];
    out.color = theme.colors[T::Warning];
  } else if (span.style.link || span.style.image) {
    out.color = theme.colors[T::Accent];
    out.underline = true;
  } else {
    out.color = color;
  }
  return out;
}

std::string plain_text(std::vector<InlineSpan>&& spans) {
  std::size_t size = 0;
  for (const auto& s : spans) size += s.text.size();
  std::string out;
  out.reserve(size);
  for (const auto& s : spans) out += s.text;
  // The caller's vector is left empty, not just moved-from.
  spans.clear();
  return out;
}

std::vector<md_parser::Inline> clone_nodes(const std::vector<md_parser::Inline>& nodes) {
  // The node types are values: copying a vector copies every child list deeply.
  return std::vector<md_parser::Inline>(nodes.begin(), nodes.end());
}

std::vector<md_parser::Inline> strip_images(const std::vector<md_parser::Inline>& nodes) {
  std::vector<md_parser::Inline> out;
  for (const auto& node : nodes) {
    if (std::holds_alternative<md_parser::Image>(node.node)) continue;
    // A link is rebuilt without its direct image children and dropped when nothing remains. Images
    // nested deeper, say inside emphasis, stay.
    if (const auto* link = std::get_if<md_parser::Link>(&node.node)) {
      md_parser::Link copy;
      for (const auto& child : link->data.children)
        if (!std::holds_alternative<md_parser::Image>(child.node)) copy.data.children.push_back(child);
      if (copy.data.children.empty()) continue;
      copy.data.url = link->data.url;
      copy.data.title = link->data.title;
      out.push_back(md_parser::Inline{std::move(copy)});
      continue;
    }
    out.push_back(node);
  }
  return out;
}

// The pointers refer into nodes, so they hold only while that vector lives unchanged.
std::vector<const md_parser::LinkData*> images(const std::vector<md_parser::Inline>& nodes) {
  std::vector<const md_parser::LinkData*> out;
  for (const auto& node : nodes)
    if (const auto* image = std::get_if<md_parser::Image>(&node.node)) out.push_back(&image->data);
  return out;
}

}  // namespace ui_components::markdown
