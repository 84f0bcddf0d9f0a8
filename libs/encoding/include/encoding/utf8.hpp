#pragma once
// UTF-8 checking and lossy decoding, strict as Unicode defines it: no overlong forms,
// no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace encoding::utf8 {

// The first fault of a text: where the valid prefix ends, and the length of the bad
// sequence (1 to 3 bytes), or 0 when the text ends in the middle of a sequence.
struct Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;
    bool incomplete() const { return error_len == 0; }
    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
};

std::optional<Fault> check(std::string_view s) noexcept;

inline bool is_valid(std::string_view s) noexcept {
    // Long ASCII runs are the common case; skip them eight bytes at a time.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
    }
    for (; i < n && p[i] < 0x80; ++i) {
    }
    return i == n || !check(s.substr(i));
}

// Each maximal ill-formed subpart becomes one U+FFFD.
std::string lossy(std::string_view s);
inline std::string lossy(std::span<const std::uint8_t> b) {
    return lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Appends the UTF-8 form of a code point (which the caller has checked is a scalar value).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace encoding::utf8
