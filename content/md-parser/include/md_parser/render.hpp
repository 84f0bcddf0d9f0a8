#pragma once
// HTML output of Markdown inline content, and the HTML text helpers every writer of the
// tree shares. escape_html is the project's one HTML escaper.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "md_parser/block.hpp"
#include "md_parser/inline.hpp"

namespace md_parser::render {

// Replaces exactly ", &, ', <, > by &quot; &amp; &#039; &lt; &gt;; everything else is copied.
std::string escape_html(std::string_view text);
// Appends escape_html(text) to out.
void append_escaped(std::string& out, std::string_view text);

// Raw HTML written by an author: returned unchanged when harmless, otherwise escaped whole.
std::string sanitize_html(std::string_view text);

// ` name="escaped value"` for each pair, in order.
std::string write_attributes(const std::vector<std::pair<std::string, std::string>>& attributes);

using ImageBase = std::optional<std::string>;

std::string render_inline(const Inline& node, const ImageBase& image_base);
std::string render_inlines(const std::vector<Inline>& nodes, const ImageBase& image_base);
// Plain text of inline content (image descriptions).
std::string plain_text(const std::vector<Inline>& nodes);
// Math source as the editable MathML span, or the inline error span.
std::string render_math(std::string_view source, bool display);

// Blocks as HTML, joined with nothing between them. "math" fences become display math and
// "diag" fences the diagram's SVG (or a "diag-error" block); other fences escaped code.
std::string render_block(const Block& block, const ImageBase& image_base);
std::string render_blocks(const std::vector<Block>& blocks);
std::string render_blocks_with_base(const std::vector<Block>& blocks, std::string image_base);
// A list with its tag ("ul" or "ol"), one item's content, and a math fence split at blank lines.
std::string render_list(const std::vector<ListItem>& items, std::string_view tag, const ImageBase& image_base);
std::string render_list_item(const ListItem& item, const ImageBase& image_base);
std::string render_math_fence(std::string_view code);

}  // namespace md_parser::render
