#pragma once
// The scan that both value readers use to pass over the plain bytes of a
// string: 16 bytes at a time where SSE2 is there, a byte at a time otherwise.

#include <array>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json::detail {

// Bytes that end the fast scan of a string: the quote, the backslash and the
// control characters.
inline constexpr auto kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// The first byte in [p, e) that ends the fast scan of a string (or e);
// high collects the top bits of the bytes passed over.
inline const char* scan_string(const char* p, const char* e, unsigned char& high) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(x));
        if (mask) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
            if (top & ((1u << k) - 1)) high |= 0x80;
            return p + k;
        }
        if (top) high |= 0x80;
        p += 16;
    }
#endif
    while (p < e) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (kStringStop[c]) break;
        high |= c;
        ++p;
    }
    return p;
}

}  // namespace json::detail
