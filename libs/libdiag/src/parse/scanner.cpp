// The byte scanner: a read position over raw bytes with expected-token errors.

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "libdiag/parse.hpp"

namespace libdiag::parse {

namespace {
// Reads tokens from raw bytes through one shared position. The methods that expect something
// return an error with the wanted text, the found text and an offset, and on success leave the
// position just after what they read. On failure the position stays where it was, except in
// integer, which may already have passed a sign or digits; a caller that wants to try something
// else there has to restore it. Character classes are plain ASCII ranges, independent of the
// locale.
bool ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

// The byte is encoded as a code point of its own, so the message stays valid UTF-8 even inside a
// multi-byte character: byte 0xC3 shows as 'Ã'. The cast to unsigned char keeps a negative char
// from becoming a huge code point.
std::string ByteScanner::quoted_or_end() const {
    if (pos_ >= bytes_.size()) return "end of input";
    std::string ch;
    encoding::utf8::append(ch, static_cast<unsigned char>(bytes_[pos_]));
    return fmt::format("'{}'", ch);
}

std::expected<std::uint8_t, ParseError> ByteScanner::peek_byte() const {
    if (pos_ >= bytes_.size()) return std::unexpected(ParseError{"character", "end of input", pos_});
    return static_cast<std::uint8_t>(bytes_[pos_]);
}

// The end of input is an error here, not false, so a loop on this has to handle both.
std::expected<bool, ParseError> ByteScanner::at_whitespace() const {
    auto b = peek_byte();
    if (!b) return std::unexpected(b.error());
    return ws(static_cast<char>(*b));
}

void ByteScanner::skip_whitespace() {
    while (pos_ < bytes_.size() && ws(bytes_[pos_])) ++pos_;
}

std::expected<void, ParseError> ByteScanner::expect_whitespace() {
    if (pos_ >= bytes_.size() || !ws(bytes_[pos_])) return std::unexpected(ParseError{"whitespace", quoted_or_end(), pos_});
    skip_whitespace();
    return {};
}

// Unlike expect_whitespace this stops at a line end, so it can't run into the next line.
std::expected<void, ParseError> ByteScanner::expect_blank() {
    if (pos_ >= bytes_.size() || (bytes_[pos_] != ' ' && bytes_[pos_] != '\t'))
        return std::unexpected(ParseError{"space or tab", quoted_or_end(), pos_});
    while (pos_ < bytes_.size() && (bytes_[pos_] == ' ' || bytes_[pos_] == '\t')) ++pos_;
    return {};
}

std::expected<void, ParseError> ByteScanner::expect_newline() {
    if (starts_with("\r\n")) {
        pos_ += 2;
        return {};
    }
    if (starts_with("\n")) {
        pos_ += 1;
        return {};
    }
    return std::unexpected(ParseError{"newline", quoted_or_end(), pos_});
}

// The text is trimmed, and a "\n" or "\r\n" after it is consumed but not returned. At the end of
// input the result is empty with no error, the same as for a blank line.
std::string ByteScanner::rest_of_line() {
    auto end = pos_;
    while (end < bytes_.size() && bytes_[end] != '\n' && bytes_[end] != '\r') ++end;
    std::string text(content_parser::trim(bytes_.substr(pos_, end - pos_)));
    pos_ = end;
    if (starts_with("\r\n")) pos_ += 2;
    else if (starts_with("\n")) pos_ += 1;
    return text;
}

bool ByteScanner::starts_with(std::string_view literal) const {
    // set_pos takes any value and substr throws for a position past the end, so the bound is
    // tested first. As a result even an empty literal doesn't match at the end.
    return pos_ < bytes_.size() && bytes_.substr(pos_).starts_with(literal);
}

std::expected<std::string, ParseError> ByteScanner::expect_literal(std::string_view literal) {
    if (starts_with(literal)) {
        pos_ += literal.size();
        return std::string(literal);
    }
    if (pos_ >= bytes_.size()) return std::unexpected(ParseError{fmt::format("'{}'", literal), "end of input", pos_});
    // The found text is cut to the literal's length in bytes, which can split a character; it is
    // then shown as empty to keep the message valid UTF-8.
    auto next = bytes_.substr(pos_, literal.size());
    if (!encoding::utf8::is_valid(next)) next = {};
    return std::unexpected(ParseError{fmt::format("'{}'", literal), fmt::format("'{}'", next), pos_});
}

std::expected<std::string, ParseError> ByteScanner::text_between(std::uint64_t start, std::uint64_t end) const {
    // A start at the very end is refused even for an empty range: with 5 bytes, 5 to 5 fails while
    // 2 to 2 gives an empty text.
    if (start >= bytes_.size() || end > bytes_.size() || start > end)
        return std::unexpected(ParseError{"valid range", fmt::format("start={}, end={}", start, end), start});
    return std::string(bytes_.substr(start, end - start));
}

std::expected<ByteScanner::Token, ParseError> ByteScanner::identifier() {
    const auto start = pos_;
    // A letter has to come first, so "a_1" is read whole while "_a" and "1a" are refused.
    if (pos_ >= bytes_.size() || !alpha(bytes_[pos_])) return std::unexpected(ParseError{"identifier", quoted_or_end(), start});
    while (pos_ < bytes_.size() && (alpha(bytes_[pos_]) || digit(bytes_[pos_]) || bytes_[pos_] == '_')) ++pos_;
    return Token{std::string(bytes_.substr(start, pos_ - start)), start, pos_};
}

std::expected<ByteScanner::Integer, ParseError> ByteScanner::integer() {
    const auto start = pos_;
    if (starts_with("-")) ++pos_;
    if (pos_ >= bytes_.size() || !digit(bytes_[pos_])) return std::unexpected(ParseError{"digit", quoted_or_end(), start});
    while (pos_ < bytes_.size() && digit(bytes_[pos_])) ++pos_;
    const auto text = bytes_.substr(start, pos_ - start);
    const bool negative = text[0] == '-';
    unsigned __int128 magnitude = 0;
    for (char c : text.substr(negative ? 1 : 0)) {
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Stopping once the value passes 2^63 keeps the next multiplication far inside 128 bits,
        // however many digits follow.
        if (magnitude > (static_cast<unsigned __int128>(1) << 63)) break;
    }
    // The negative range reaches one further: -9223372036854775808 is accepted,
    // 9223372036854775808 is not.
    const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
    if (magnitude > limit) return std::unexpected(ParseError{"valid integer", fmt::format("'{}'", text), start});
    // Negated in 128 bits, because a magnitude of 2^63 doesn't fit a signed 64-bit value before
    // the sign is applied.
    const auto value = negative ? static_cast<std::int64_t>(-static_cast<__int128>(magnitude))
                                : static_cast<std::int64_t>(magnitude);
    return Integer{value, start, pos_};
}

}  // namespace libdiag::parse
