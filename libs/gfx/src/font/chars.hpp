#pragma once
// Character-by-character walk over UTF-8 text; bad bytes become U+FFFD through the lossy decoder,
// so the walk never reads past the end.

#include <encoding/utf8.hpp>

#include <string>
#include <string_view>

namespace gfx::font::detail {

// Decodes text that is known to be valid UTF-8.
template <class F>
void for_each_valid_char(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned b = p[i];
        char32_t c;
        if (b < 0x80) {
            c = b;
            i += 1;
        } else if (b < 0xE0) {
            c = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            i += 2;
        } else if (b < 0xF0) {
            c = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            i += 3;
        } else {
            c = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            i += 4;
        }
        f(c);
    }
}

template <class F>
void for_each_char(std::string_view s, F&& f) {
    if (encoding::utf8::is_valid(s)) {
        for_each_valid_char(s, f);
    } else {
        const std::string fixed = encoding::utf8::lossy(s);
        for_each_valid_char(fixed, f);
    }
}

}  // namespace gfx::font::detail
