#pragma once
// Small helpers shared by the kind parsers.

#include <string_view>

#include "libdiag/parse.hpp"

namespace libdiag::parse::detail {

// Offset of a piece of the source within it.
inline std::uint64_t offset_in(std::string_view src, std::string_view piece) {
    return static_cast<std::uint64_t>(piece.data() - src.data());
}

// Byte index of the first ":" outside double quotes, or npos.
inline std::size_t label_colon(std::string_view s) {
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        else if (s[i] == ':' && !quoted) return i;
    }
    return std::string_view::npos;
}

inline Cursor cursor_over(std::string_view src, std::string_view piece) { return Cursor(piece, offset_in(src, piece)); }

inline ParseError nesting_error(std::uint64_t line_start, std::string_view line) {
    return line_error(line_start, "at most 256 levels of nesting", line);
}

// The statement text of a line: comment stripped, trimmed at both ends.
inline std::string_view statement_text(const Line& line) { return content_parser::trim(strip_comment(line.text)); }

}  // namespace libdiag::parse::detail
