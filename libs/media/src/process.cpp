/*
 * Turns raw bytes into text by lossy UTF-8 conversion and strips ASCII whitespace from both ends;
 * input of whitespace alone gives an empty string.
 */
#include "media/process.hpp"

#include <encoding/utf8.hpp>

namespace media::process {

std::string lossy_trimmed(std::span<const std::uint8_t> bytes) {
    std::string s = encoding::utf8::lossy(bytes);
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t a = 0, e = s.size();
    while (a < e && ws(s[a])) ++a;
    while (e > a && ws(s[e - 1])) --e;
    return s.substr(a, e - a);
}

}  // namespace media::process
