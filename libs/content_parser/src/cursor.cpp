/*
 * Reads UTF-8 text one scalar at a time and keeps byte offsets, so that a parser can report where
 * in the source it stopped. decode_at is the base: trimming, code point prefixes and the cursor's
 * character and word reads all step by the length it returns. A Cursor moves pos_ forward as its
 * reads succeed, and peek, at_end and slice leave it alone. Text that does not match gives an
 * empty result or false, whereas a wrong piece or slice range from the caller aborts the program.
 */
#include "content_parser/cursor.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>

namespace content_parser {

namespace {

[[noreturn]] void caller_error(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

bool is_ident_start(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident_rest(char32_t c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string ParseError::message() const {
    return fmt::format("parse error at pos {}: expected {}, found {}", pos, expected, found);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// i must be below s.size(). The first byte alone picks the length, and following bytes are not
// checked, only their low six bits used: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC. A sequence
// cut off by the end of s is treated as a stray byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const auto more = [&](std::size_t k) -> char32_t {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0;
    };
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < s.size()) {
        len = 2;
        return ((b0 & 0x1F) << 6) | more(1);
    }
    if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < s.size()) {
        len = 3;
        return ((b0 & 0x0F) << 12) | (more(1) << 6) | more(2);
    }
    if (b0 >= 0xF0 && i + 3 < s.size()) {
        len = 4;
        return ((b0 & 0x07) << 18) | (more(1) << 12) | (more(2) << 6) | more(3);
    }
    len = 1;  // a stray byte: one unit, never a White_Space character
    return 0xFFFD;
}

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(s, i, len);
        if (!is_white_space(c)) break;
        i += len;
    }
    // For an all-blank text this is an empty view at the end of s, still inside it, so Cursor::sub
    // accepts it.
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        // Walk back over continuation bytes to the first byte of the last character, taking at
        // most four bytes in all.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t len = 1;
        const char32_t c = decode_at(s, start, len);
        // The decoded character must end exactly at end, otherwise the tail is malformed and
        // stays. For 'a' E3 80 80, start is 1 and len 3, which meets end 4, so the ideographic
        // space is cut and end becomes 1.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::uint64_t code_points(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view first_code_points(std::string_view s, std::uint64_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        std::size_t len = 1;
        decode_at(s, i, len);
        i += len;
        --n;
    }
    return s.substr(0, i);
}

// The check compares addresses, so piece must be a view into parent's own memory, and equal text
// stored elsewhere does not count. With parent_base 100, a piece starting 4 bytes in gets base
// 104.
Cursor Cursor::sub(std::string_view parent, std::string_view piece, std::uint64_t parent_base) {
    if (piece.data() < parent.data() || piece.data() + piece.size() > parent.data() + parent.size())
        caller_error("subslice must come from parent");
    return Cursor(piece, parent_base + static_cast<std::uint64_t>(piece.data() - parent.data()));
}

std::optional<char32_t> Cursor::peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t len = 1;
    return decode_at(text_, pos_, len);
}

std::optional<char32_t> Cursor::next_char() {
    if (pos_ >= text_.size()) return std::nullopt;
    std::size_t len = 1;
    const char32_t c = decode_at(text_, pos_, len);
    pos_ += len;
    return c;
}

std::optional<char32_t> Cursor::ident_start() {
    // Identifier characters are ASCII, so one byte is enough to test and to step over; bytes from
    // 0x80 up never match.
    if (pos_ < text_.size() && is_ident_start(static_cast<unsigned char>(text_[pos_])))
        return static_cast<char32_t>(text_[pos_++]);
    return std::nullopt;
}

std::string_view Cursor::ident_rest() {
    const auto start = pos_;
    while (pos_ < text_.size() && is_ident_rest(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return text_.substr(start, pos_ - start);
}

void Cursor::skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
}

std::optional<std::string_view> Cursor::word() {
    // Only spaces and tabs are skipped here, but any White_Space ends the word. Before a newline
    // the result is therefore nullopt, with pos_ left after the blanks.
    skip_blanks();
    const auto start = pos_;
    while (pos_ < text_.size()) {
        std::size_t len = 1;
        const char32_t c = decode_at(text_, pos_, len);
        if (is_white_space(c)) break;
        pos_ += len;
    }
    if (pos_ == start) return std::nullopt;
    return text_.substr(start, pos_ - start);
}

// pos_ moves only on a full match. It must not lie past the end of the text, because rest() would
// then throw.
bool Cursor::eat(std::string_view literal) {
    if (!rest().starts_with(literal)) return false;
    pos_ += literal.size();
    return true;
}

bool Cursor::at_end() const { return trim(rest()).empty(); }

// start and end count from the start of this cursor's text, not from the source. The end of the
// text is a valid boundary, but an offset on a continuation byte is not: slice(0, 1) of a two-byte
// character aborts.
std::string_view Cursor::slice(std::uint64_t start, std::uint64_t end) const {
    const auto boundary = [&](std::uint64_t p) {
        return p == text_.size() || (p < text_.size() && (static_cast<unsigned char>(text_[p]) & 0xC0) != 0x80);
    };
    if (start > end || end > text_.size() || !boundary(start) || !boundary(end))
        caller_error("slice outside the text or off a character boundary");
    return text_.substr(start, end - start);
}

}  // namespace content_parser
