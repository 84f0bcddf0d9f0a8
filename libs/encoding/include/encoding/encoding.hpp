#pragma once
// Small text encodings shared across the system: lower-case hex of bytes, percent-encoded
// URL and form text, a URL test, query-string parsing and MIME types by file extension.
// Pure functions: no state, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace encoding {

// Two lower-case hex digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::span<const std::byte> bytes);
std::string hex_encode(std::string_view bytes);

// Base64url without padding ("-" and "_" as the two extra letters, no "=").
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict reading: only the 64 letters, no padding, no white space, and no stray low bits in
// the last letter (so every byte string has exactly one text). The error says what is wrong.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

// The MIME type for a path by the text after its last "." (case-insensitive);
// "application/octet-stream" when unknown. A constant text.
std::string_view mime_type_for_path(std::string_view path);

// The text without the characters of the Unicode White_Space property at both ends.
std::string_view trim_white_space(std::string_view s);
// The words of a text split at runs of White_Space characters; no empty words.
std::vector<std::string_view> split_white_space(std::string_view s);

namespace url {

class DecodeError {
public:
    enum class Kind { InvalidPercent, InvalidUtf8, IncompleteUtf8 };

    static DecodeError invalid_percent() { return DecodeError(Kind::InvalidPercent, 0, 0); }
    static DecodeError invalid_utf8(std::size_t error_len, std::size_t valid_up_to) {
        return DecodeError(Kind::InvalidUtf8, valid_up_to, error_len);
    }
    static DecodeError incomplete_utf8(std::size_t valid_up_to) {
        return DecodeError(Kind::IncompleteUtf8, valid_up_to, 0);
    }

    Kind kind() const { return kind_; }
    // Byte offset (in the decoded bytes) where the valid UTF-8 prefix ends.
    std::size_t valid_up_to() const { return valid_up_to_; }
    // Length of the invalid sequence (InvalidUtf8 only).
    std::size_t error_len() const { return error_len_; }
    // "Invalid percent encoding", "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;

private:
    DecodeError(Kind k, std::size_t valid_up_to, std::size_t error_len)
        : kind_(k), valid_up_to_(valid_up_to), error_len_(error_len) {}
    Kind kind_;
    std::size_t valid_up_to_;
    std::size_t error_len_;
};

// Percent-decoding with "+" as space; the result must be valid UTF-8.
std::expected<std::string, DecodeError> decode(std::string_view text);

// Byte-wise percent encoding; unreserved characters (A-Z a-z 0-9 - . _ ~) stay, the rest
// become "%XX" with upper-case hex. form_encode writes a space as "+", percent_encode as "%20".
std::string form_encode(std::string_view text);
std::string percent_encode(std::string_view text);

// "scheme://rest" after trimming Unicode white space: a scheme of an ASCII letter followed by
// letters, digits, "+", "-", "."; a non-empty rest without white space.
bool is_url(std::string_view text);
// The same check under the name the configuration readers use; the text itself is not changed.
bool is_valid_url(std::string_view text);

using QueryMap = std::unordered_map<std::string, std::string>;

// Parses "a=1&b=2" (the text after "?"). Pieces without "=" are skipped; a part that does not
// decode keeps its raw text; a later name replaces an earlier one. Never fails.
QueryMap parse_query(std::string_view query);

}  // namespace url
}  // namespace encoding
