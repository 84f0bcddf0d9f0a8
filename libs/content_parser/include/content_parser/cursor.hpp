#pragma once
// The text cursor and the error record of all diagram parsing. The cursor reads one piece
// of UTF-8 text (a line or a trimmed part of one) and knows where that piece starts in the
// whole source, so that every error can name an absolute byte offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace content_parser {

struct ParseError {
    std::string expected;
    std::string found;
    std::uint64_t pos = 0;

    // "parse error at pos {}: expected {}, found {}"
    std::string message() const;
    bool operator==(const ParseError&) const = default;
};

// Unicode White_Space property.
bool is_white_space(char32_t c);
// The text without White_Space characters at both ends / at its end / at its start; the
// result is a piece of the argument (an empty piece keeps a position inside it).
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim_start(std::string_view s);
// Code points of a UTF-8 text (bytes that do not start a scalar count one each).
std::uint64_t code_points(std::string_view s);
// The first n code points of a text.
std::string_view first_code_points(std::string_view s, std::uint64_t n);
// One scalar value at byte i of valid UTF-8 text, and its encoded length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);

class Cursor {
public:
    Cursor(std::string_view text, std::uint64_t base) : text_(text), base_(base) {}

    // A cursor over `piece`, which must lie inside `parent` (whose first byte is at
    // `parent_base` in the source). A piece from elsewhere stops the program.
    static Cursor sub(std::string_view parent, std::string_view piece, std::uint64_t parent_base);

    std::string_view text() const { return text_; }
    std::uint64_t pos() const { return pos_; }
    std::uint64_t base() const { return base_; }
    // base + pos: what errors report.
    std::uint64_t absolute() const { return base_ + pos_; }
    void set_pos(std::uint64_t p) { pos_ = p; }

    std::optional<char32_t> peek() const;
    std::optional<char32_t> next_char();
    std::optional<char32_t> ident_start();
    std::string_view ident_rest();
    void skip_blanks();
    std::optional<std::string_view> word();
    bool eat(std::string_view literal);
    std::string_view rest() const { return text_.substr(pos_); }
    bool at_end() const;
    std::string_view slice(std::uint64_t start, std::uint64_t end) const;

private:
    std::string_view text_;
    std::uint64_t pos_ = 0;
    std::uint64_t base_ = 0;
};

}  // namespace content_parser
