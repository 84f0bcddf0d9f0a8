/*
 * Escapes text for HTML: append_escaped extends a string the caller owns, while escape_html
 * returns a new one. write_attributes builds on the former.
 */
#include <array>
#include <cstdint>

#include "md_parser/render.hpp"
#include "appender.hpp"

namespace md_parser::render {

void append_escaped(std::string& out, std::string_view text) { detail::escape_into(out, text); }

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string write_attributes(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string out;
    for (const auto& [name, value] : attributes) {
        out.push_back(' ');
        // Written unescaped, unlike the value, so it must already be a valid attribute name.
        out.append(name);
        out.append("=\"");
        append_escaped(out, value);
        out.push_back('"');
    }
    return out;
}

}  // namespace md_parser::render
