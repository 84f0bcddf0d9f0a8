#pragma once
// Strict HTTP/1.0 and HTTP/1.1 request-head parser (request line and header lines).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {

struct RequestHead {
    std::string_view method;
    std::string_view target;
    int minor_version = 1;  // 0 or 1
    // Names as written; values without surrounding spaces and tabs. Views into the head.
    std::vector<std::pair<std::string_view, std::string_view>> headers;
};

inline constexpr std::size_t kMaxHeaderLines = 64;

// `head` runs up to and including the blank line (CR LF CR LF). On failure the
// error is a short text such as "invalid header name".
std::expected<RequestHead, std::string> parse_request_head(std::string_view head,
                                                           std::size_t max_headers = kMaxHeaderLines);

// `section` is header lines and the blank line after them (CR LF), as in the trailer of
// a chunked body; held to the same rules as the lines of a head.
std::expected<void, std::string> check_field_section(std::string_view section);

// A byte that may appear in a field value: HTAB, SP, VCHAR and obs-text.
bool is_field_value_byte(unsigned char c);

// RFC 9110 token character.
bool is_tchar(unsigned char c);

}  // namespace httplib
