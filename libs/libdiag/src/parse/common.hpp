#pragma once
// Small helpers shared by the kind parsers.

#include <optional>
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

// A statement line of a block: the line and its statement text.
struct BlockLine {
    Line line;
    std::string_view stmt;
};

// The next statement of a block, or none once the block has ended: at the end of the input
// for the outer block, at its "}" (consumed) for a nested one. The outer block has no "}":
// one there fails as where `what` was expected.
inline std::expected<std::optional<BlockLine>, ParseError> next_block_line(LineReader& r, bool nested,
                                                                          std::string_view what) {
    if (auto s = skip_blank_lines(r); !s) return std::unexpected(s.error());
    if (r.at_end()) {
        if (nested) return std::unexpected(ParseError{"}", "end of input", r.src.size()});
        return std::nullopt;
    }
    auto line = read_line(r);
    if (!line) return std::unexpected(line.error());
    const auto stmt = statement_text(*line);
    if (stmt == "}") {
        if (!nested) return std::unexpected(line_error(line->start, what, "}"));
        r.pos = line->next;
        return std::nullopt;
    }
    return BlockLine{*line, stmt};
}

}  // namespace libdiag::parse::detail
