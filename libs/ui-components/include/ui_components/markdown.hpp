#pragma once
// Building blocks of the native Markdown view: inline content flattened into styled
// spans, and text laid out in character cells (word wrapping, table columns, padding).
// Everything is a pure function running on the caller's thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/scene/scene.hpp"
#include "md_parser/block.hpp"
#include "md_parser/inline.hpp"
#include "ui/element/arena.hpp"
#include "ui/element/core.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::markdown {

struct SpanStyle {
    bool strong = false;
    bool emphasis = false;
    bool code = false;
    bool strikethrough = false;
    bool link = false;
    bool math = false;
    bool image = false;
    bool operator==(const SpanStyle&) const = default;
};

struct InlineSpan {
    std::string text;
    std::optional<std::string> link;  // destination of the outermost enclosing link
    SpanStyle style;
};

struct SpanOptions {
    // The text shown for an image, from its plain description.
    std::function<std::string(std::string_view)> image_label = [](std::string_view d) { return std::string(d); };
    bool render_math = true;  // math sources shown as linear Unicode text
    bool strip_html = true;   // tags removed from raw HTML
};

struct ImageRef {
    const md_parser::LinkData* image = nullptr;
    const std::string* link = nullptr;  // destination of the link directly around the image
};

std::vector<InlineSpan> inline_spans(const std::vector<md_parser::Inline>& nodes, SpanStyle inherited,
                                     const SpanOptions& options);
std::string inline_plain_text(const std::vector<md_parser::Inline>& nodes, const SpanOptions& options);
std::string strip_tags(std::string_view text);
std::vector<ImageRef> collect_images(const std::vector<md_parser::Inline>& nodes);

// A span of unstyled text, outside any link.
InlineSpan plain_span(std::string_view text);
// The span as a Spans element's run in the arena: code and math on the raised
// panel in the warning colour, links and images in the accent colour underlined,
// anything else in `color`; strong is bold, emphasis italic, struck text dimmed.
ui::element::TextSpan span_element(ui::element::FrameArena& arena, const InlineSpan& span,
                                   const ui::runtime::UiTheme& theme, std::optional<gfx::scene::Rgba> color);
// The spans' texts joined, targets and styles dropped.
std::string plain_text(std::vector<InlineSpan>&& spans);
// A copy without images: top-level images go, a link keeps its children but
// its direct images (and goes when nothing is left); deeper images stay.
std::vector<md_parser::Inline> strip_images(const std::vector<md_parser::Inline>& nodes);
// The images among the list's direct children, in order; valid while `nodes` lives.
std::vector<const md_parser::LinkData*> images(const std::vector<md_parser::Inline>& nodes);
std::vector<md_parser::Inline> clone_nodes(const std::vector<md_parser::Inline>& nodes);

namespace blocks {

// Lengths and widths below count Unicode scalar values.
std::vector<std::string> wrap_words(std::string_view text, std::size_t width);
std::vector<std::size_t> column_widths(const std::vector<std::string>& header,
                                       const std::vector<std::vector<std::string>>& rows, std::size_t n,
                                       std::size_t available);
std::vector<std::vector<std::string>> wrap_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths);
void wrap_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
              std::vector<std::vector<std::string>>& out);
// Columns [first, last) only.
std::vector<std::vector<std::string>> wrap_row(const std::vector<std::string>& cells,
                                               const std::vector<std::size_t>& widths, std::size_t first,
                                               std::size_t last);
std::string pad_cell(std::string_view text, std::size_t width, md_parser::TableAlign alignment);
std::size_t char_prefix_len(std::string_view text, std::size_t n);
std::size_t char_count(std::string_view text);

}  // namespace blocks

}  // namespace ui_components::markdown
