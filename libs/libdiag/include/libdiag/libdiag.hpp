#pragma once
// Public entry points of the diagram library: a source or a parsed diagram to SVG or text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libdiag/diagram.hpp"
#include "libdiag/parse.hpp"

namespace libdiag {

// SVG text (empty when there is nothing to draw), the parse error text, or for a graph whose
// names are too many to lay out the text of layout::names_too_large.
std::expected<std::string, std::string> render_svg(std::string_view source);
// Empty also for a graph that render_svg refuses as too large.
std::string render_diagram_svg(const Diagram& diagram);

// The drawing as text, or the parse error text (or the too-large text).
std::expected<std::string, std::string> render_text(std::string_view source, std::uint64_t width,
                                                    std::uint64_t height);
std::string render_diagram_text(const Diagram& diagram, std::uint64_t width, std::uint64_t height);

}  // namespace libdiag
