#pragma once
// The shared pixel rule in forms the routines inline: one pixel, or a run.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "gfx/image/draw.hpp"
#include "gfx/numeric.hpp"

namespace gfx::image::draw::detail {

// sat_cast<uint32>(255 * clampf(c, 0, 1)) without branches: NaN and everything up to +0
// give 0 either way (the clamp keeps NaN, whose cast is 0), the rest truncates alike.
inline std::uint32_t chan(float c) noexcept {
    float v = c > 0.0f ? c : 0.0f;
    v = v < 1.0f ? v : 1.0f;
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(255.0f * v));
}

// d / 255 for every byte, made once with the same division the rule spells out.
struct ByteScale {
    float v[256];
    ByteScale() noexcept {
        for (int d = 0; d < 256; ++d) v[d] = static_cast<float>(d) / 255.0f;
    }
};
inline const ByteScale& byte_scale() noexcept {
    static const ByteScale table;
    return table;
}

inline std::uint32_t blend_chan(std::uint32_t d, float c, float a) noexcept {
    return chan(byte_scale().v[d] * (1.0f - a) + c * a);
}

inline std::uint32_t blend_word(std::uint32_t dst, Rgba c, float a) noexcept {
    return blend_chan((dst >> 16) & 255, c.r, a) << 16 | blend_chan((dst >> 8) & 255, c.g, a) << 8 |
           blend_chan(dst & 255, c.b, a);
}

// Per-channel blend tables of one colour and alpha, built with the very same
// arithmetic as blend_chan; a few recent ones are kept per thread, since a
// frame repeats its colours.
struct BlendTable {
    std::uint32_t key[4] = {0, 0, 0, 0};
    bool used = false;
    std::uint32_t r[256], g[256], b[256];
};

inline const BlendTable* blend_table(Rgba c, float a, bool build) noexcept {
    thread_local BlendTable tables[8];
    thread_local unsigned next = 0;
    const std::uint32_t key[4] = {std::bit_cast<std::uint32_t>(c.r), std::bit_cast<std::uint32_t>(c.g),
                                  std::bit_cast<std::uint32_t>(c.b), std::bit_cast<std::uint32_t>(a)};
    for (const BlendTable& t : tables)
        if (t.used && t.key[0] == key[0] && t.key[1] == key[1] && t.key[2] == key[2] && t.key[3] == key[3]) return &t;
    if (!build) return nullptr;
    BlendTable& t = tables[next++ % 8];
    for (std::uint32_t d = 0; d < 256; ++d) {
        t.r[d] = blend_chan(d, c.r, a) << 16;
        t.g[d] = blend_chan(d, c.g, a) << 8;
        t.b[d] = blend_chan(d, c.b, a);
    }
    std::copy(key, key + 4, t.key);
    t.used = true;
    return &t;
}

// Applies the pixel rule to a run of one row with a fixed colour and alpha
// (alpha already multiplied in).
inline void paint_run(std::uint32_t* row, std::int32_t x0, std::int32_t x1, Rgba c, float a) noexcept {
    if (x0 >= x1) return;
    if (a >= 1.0f) {
        std::fill(row + x0, row + x1, chan(c.r) << 16 | chan(c.g) << 8 | chan(c.b));
        return;
    }
    if (!(a > 0.0f)) return;
    const BlendTable* t = x1 - x0 >= 8 ? blend_table(c, a, x1 - x0 >= 96) : nullptr;
    if (!t) {
        for (std::int32_t x = x0; x < x1; ++x) row[x] = blend_word(row[x], c, a);
        return;
    }
    for (std::int32_t x = x0; x < x1; ++x) {
        const std::uint32_t d = row[x];
        row[x] = t->r[(d >> 16) & 255] | t->g[(d >> 8) & 255] | t->b[d & 255];
    }
}

inline void put(const BandTarget& t, std::int32_t x, std::int32_t y, Rgba c, float a) noexcept {
    if (x < 0 || x >= t.width || y < t.y0 || y >= t.y1) return;
    std::uint32_t* p = t.row(y) + x;
    if (a >= 1.0f)
        *p = chan(c.r) << 16 | chan(c.g) << 8 | chan(c.b);
    else if (a > 0.0f)
        *p = blend_word(*p, c, a);
}

inline std::int32_t ci(float v) noexcept { return num::sat_cast<std::int32_t>(v); }

}  // namespace gfx::image::draw::detail
