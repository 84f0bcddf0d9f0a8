#pragma once
// SVG path data ("M4 12.5l5.5 5.5L20 6.5") to path elements; arcs become cubics.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/scene/scene.hpp"

namespace gfx::svg {

struct PathParser {
    std::vector<char32_t> chars;  // Unicode scalar values
    std::size_t pos = 0;

    // Decodes UTF-8 text (invalid sequences become U+FFFD).
    static PathParser from_text(std::string_view text);
};

std::expected<scene::PathEls, std::string> parse_path_data(PathParser parser);
inline std::expected<scene::PathEls, std::string> parse_path_data(std::string_view text) {
    return parse_path_data(PathParser::from_text(text));
}
std::expected<float, std::string> parse_number(PathParser& p);
std::expected<bool, std::string> parse_flag(PathParser& p);

}  // namespace gfx::svg
