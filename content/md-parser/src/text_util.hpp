#pragma once
// Unicode white space (the White_Space property) over UTF-8 bytes. Ill-formed bytes are
// single characters that are not white space.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace md_parser::detail {

inline bool is_ascii_ws(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Whether the character starting at byte i is white space; len gets its byte length.
inline bool ws_at(std::string_view t, std::size_t i, std::size_t& len) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
        len = 1;
        return is_ascii_ws(c);
    }
    std::int32_t j = static_cast<std::int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(t.data()), j, static_cast<std::int32_t>(t.size()), cp);
    len = static_cast<std::size_t>(j) - i;
    return cp >= 0 && u_isUWhiteSpace(cp);
}

inline bool ws_at(std::string_view t, std::size_t i) {
    std::size_t len = 0;
    return ws_at(t, i, len);
}

// Whether the character that ends right before byte i is white space.
inline bool ws_before(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i - 1]);
    if (c < 0x80) return is_ascii_ws(c);
    std::int32_t j = static_cast<std::int32_t>(i);
    UChar32 cp = 0;
    U8_PREV(reinterpret_cast<const std::uint8_t*>(t.data()), 0, j, cp);
    return cp >= 0 && u_isUWhiteSpace(cp);
}

inline std::size_t char_len_at(std::string_view t, std::size_t i) {
    if (static_cast<unsigned char>(t[i]) < 0x80) return 1;
    std::int32_t j = static_cast<std::int32_t>(i);
    UChar32 cp = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(t.data()), j, static_cast<std::int32_t>(t.size()), cp);
    (void)cp;
    return static_cast<std::size_t>(j) - i;
}

inline std::string_view trim_start(std::string_view t) {
    std::size_t i = 0, len = 0;
    while (i < t.size() && ws_at(t, i, len)) i += len;
    return t.substr(i);
}

inline std::string_view trim_end(std::string_view t) {
    std::size_t e = t.size();
    while (e > 0 && ws_before(t, e)) {
        std::int32_t j = static_cast<std::int32_t>(e);
        UChar32 cp = 0;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(t.data()), 0, j, cp);
        (void)cp;
        e = static_cast<std::size_t>(j);
    }
    return t.substr(0, e);
}

inline std::string_view trim(std::string_view t) { return trim_end(trim_start(t)); }

}  // namespace md_parser::detail
