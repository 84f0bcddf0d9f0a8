#pragma once
// Reading EBML element heads and values: shared by the Matroska reader and the writer's tests.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace media::transcode::ebml {

struct Head {
    std::uint32_t id = 0;      // marker bits included
    std::uint64_t size = 0;    // content size; meaningless when unknown
    bool unknown = false;      // the all-ones size: the element runs until its parent's next sibling
    std::size_t length = 0;    // bytes of ID and size
};

// Length of a variable-length number from its first byte: 1 to 8, 0 for an invalid first byte.
inline int vint_length(std::uint8_t first) {
    for (int i = 0; i < 8; ++i) {
        if (first & (0x80 >> i)) return i + 1;
    }
    return 0;
}

// The head at the start of b; nothing when b is too short or the head is invalid.
inline std::optional<Head> read_head(std::span<const std::uint8_t> b) {
    if (b.empty()) return std::nullopt;
    const int idn = vint_length(b[0]);
    if (idn == 0 || idn > 4 || b.size() < std::size_t(idn) + 1) return std::nullopt;
    Head h;
    for (int i = 0; i < idn; ++i) h.id = (h.id << 8) | b[std::size_t(i)];
    const int sn = vint_length(b[std::size_t(idn)]);
    if (sn == 0 || b.size() < std::size_t(idn + sn)) return std::nullopt;
    std::uint64_t v = b[std::size_t(idn)] & (0xFFu >> sn);
    bool all_ones = v == (0xFFu >> sn);
    for (int i = 1; i < sn; ++i) {
        const std::uint8_t x = b[std::size_t(idn + i)];
        all_ones = all_ones && x == 0xFF;
        v = (v << 8) | x;
    }
    h.size = v;
    h.unknown = all_ones;
    h.length = std::size_t(idn + sn);
    return h;
}

inline std::uint64_t read_uint(std::span<const std::uint8_t> b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size() && i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

inline double read_float(std::span<const std::uint8_t> b) {
    if (b.size() == 4) {
        const auto bits = std::uint32_t(read_uint(b));
        float f;
        static_assert(sizeof f == 4);
        __builtin_memcpy(&f, &bits, 4);
        return f;
    }
    if (b.size() == 8) {
        const std::uint64_t bits = read_uint(b);
        double d;
        __builtin_memcpy(&d, &bits, 8);
        return d;
    }
    return 0.0;
}

inline std::string read_string(std::span<const std::uint8_t> b) {
    std::string s(b.begin(), b.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

}  // namespace media::transcode::ebml
