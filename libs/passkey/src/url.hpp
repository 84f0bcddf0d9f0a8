#pragma once
// URL parts through libcurl's URL parser.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace passkey::detail {

struct UrlParts {
    std::string scheme;               // lower case
    std::optional<std::string> host;  // lower case; IPv6 in brackets
    std::uint32_t port = 0;           // the scheme's default when none is written (0 if unknown)
    std::string path;                 // "/" when empty
    bool has_query = false;
    bool has_fragment = false;
    bool has_user = false;
};

// The error is the parser's message.
std::expected<UrlParts, std::string> parse_url(std::string_view text);

}  // namespace passkey::detail
