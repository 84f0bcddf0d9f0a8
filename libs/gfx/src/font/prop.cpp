/*
 * Draws glyphs for proportional text and packs them into an atlas. build_prop_atlas asks glyph()
 * for each key at four quarter-pixel phases; glyph() answers from a per-thread cache or calls
 * rasterize(), which resolves the font, fits its span to the line height and applies phase and
 * bold. Scales travel as whole eighths, so that they can be compared exactly as part of a cache
 * key. Positions in the returned map include y_base, while the returned pixels start at row 0.
 */
#include "gfx/font/prop.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/font/font.hpp"

namespace gfx::font::prop {

namespace {

// Narrowing the font id to 16 signed bits loses nothing: ids above 32767 turn negative but stay
// distinct.
struct CacheKey {
    char32_t c;
    std::int16_t font;
    std::int32_t q;
    std::uint8_t bold, italic;
    std::int32_t phase;
    std::uint16_t eighths;
    bool operator==(const CacheKey&) const = default;
};
struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept {
        std::uint64_t x = (static_cast<std::uint64_t>(k.c) << 32) ^ (static_cast<std::uint64_t>(k.q) << 20) ^
                          (static_cast<std::uint64_t>(static_cast<std::uint16_t>(k.font)) << 4) ^
                          (static_cast<std::uint64_t>(k.eighths) << 40) ^ (static_cast<std::uint64_t>(k.phase) << 2) ^
                          (static_cast<std::uint64_t>(k.bold) << 1) ^ k.italic;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

}  // namespace

// GlyphKey carries no q, so a constant 0 is hashed in its place; a map with these keys can't tell
// glyphs of different q apart.
std::size_t GlyphKeyHash::operator()(const GlyphKey& k) const noexcept {
    return CacheKeyHash{}(CacheKey{k.character, static_cast<std::int16_t>(k.font), 0, k.bold, k.italic,
                                   static_cast<std::int32_t>(k.phase), k.scale});
}

std::uint16_t eighths(float scale) noexcept {
    if (!(scale >= 0.999f)) return 8;
    const float r = std::round(8.0f * scale);
    const float clamped = std::clamp(r, 0.0f, 65535.0f);
    auto e = static_cast<std::uint32_t>(clamped);
    if (e == 0) e = 1;
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(e, 64));
}

// At least 1, also for NaN, and capped so that the conversion to an integer stays in range. q = 8
// at scale 1.25 gives 40.
std::uint32_t line_height(std::uint32_t q, float scale) noexcept {
    const float l = std::round(4.0f * static_cast<float>(q) * scale);
    if (!(l > 1.0f)) return 1;
    return static_cast<std::uint32_t>(std::min(l, 1.0e6f));
}

PropGlyph rasterize(char32_t c, std::uint16_t font, std::uint32_t q, bool bold, bool /*italic*/,
                    std::uint32_t phase, float scale) {
    if (c <= 0x20 || (c >= 0x7F && c <= 0x9F)) return {};
    const float lh = static_cast<float>(line_height(q, scale));
    const FontRef f = resolve_font(c, font);
    const float span = span_per_px(f);
    const float size = span > 0 ? lh / span : lh;
    const GlyphBitmap g = rasterize_glyph(f, c, size);
    const auto [asc, desc] = vertical_metrics_at(f, size);
    const auto baseline = static_cast<std::int32_t>(std::round((asc + lh + desc) * 0.5f));
    std::uint32_t n = 0;
    // The number of bold passes grows with the scale but is at least 1: q = 8 gives 2, and scale
    // 1.5 makes it 3.
    if (bold) n = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::max(0.0f, std::round(scale * static_cast<float>((q + 2) / 4)))));
    // One spare column takes the ink that the phase shift pushes past the right edge, and n more
    // take the bold spread.
    const std::uint32_t w = g.width + n + 1, h = g.height;
    PropGlyph out;
    out.width = w;
    out.height = h;
    out.xmin = g.xmin;
    out.top = baseline - g.ymin - static_cast<std::int32_t>(g.height);
    auto buf = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h, 0);
    // Shifts the ink right by p of a pixel by blending each column with its left neighbour. At
    // phase 1 a lone pixel of 200 becomes 150 and then 50 in the next column.
    const float p = static_cast<float>(phase & 3) * 0.25f;
    for (std::uint32_t r = 0; r < h; ++r) {
        const std::uint8_t* src = g.coverage.data() + static_cast<std::size_t>(r) * g.width;
        std::uint8_t* dst = buf->data() + static_cast<std::size_t>(r) * w;
        // Runs one column past the source on purpose, to write the share carried over from its
        // last column.
        for (std::uint32_t x = 0; x <= g.width; ++x) {
            const float a = x < g.width ? src[x] : 0.0f;
            const float b = x >= 1 ? src[x - 1] : 0.0f;
            const float v = std::clamp(a * (1.0f - p) + b * p, 0.0f, 255.0f);
            dst[x] = static_cast<std::uint8_t>(v);
        }
        for (std::uint32_t pass = 0; pass < n; ++pass)
            for (std::uint32_t j = w; j-- > 1;) dst[j] = std::max(dst[j], dst[j - 1]);
    }
    if (w == 0 || h == 0) return {};
    out.pixels = std::move(buf);
    return out;
}

// e is the scale in eighths, turned back into a float only on a miss. Copies taken from the cache
// share one pixel buffer.
PropGlyph glyph(char32_t c, std::uint16_t font, std::uint32_t q, bool bold, bool italic, std::uint32_t phase,
                std::uint16_t e) {
    thread_local std::unordered_map<CacheKey, PropGlyph, CacheKeyHash> cache;
    if (cache.size() > 8191) cache.clear();
    const CacheKey key{c, static_cast<std::int16_t>(font), static_cast<std::int32_t>(q), static_cast<std::uint8_t>(bold),
                       static_cast<std::uint8_t>(italic), static_cast<std::int32_t>(phase), e};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    PropGlyph g = rasterize(c, font, q, bold, italic, phase, static_cast<float>(e) * 0.125f);
    cache.emplace(key, g);
    return g;
}

// Fills shelves from left to right in an atlas a pixels wide, where hs is the tallest glyph on the
// current shelf. One blank pixel separates neighbours and shelves.
PropAtlas build_prop_atlas(const std::vector<PropKey>& keys, std::uint32_t q, std::uint32_t a, std::uint32_t y_base) {
    PropAtlas out;
    std::uint32_t x = 0, y = 0, hs = 0;
    for (const PropKey& k : keys) {
        const std::uint16_t e = eighths(static_cast<float>(k.scale) * 0.125f);
        for (std::uint32_t p = 0; p < 4; ++p) {
            const PropGlyph g = glyph(k.character, k.font, q, k.bold != 0, k.italic != 0, p, e);
            if (g.width == 0 || g.height == 0) continue;
            if (x + g.width + 1 > a) {
                x = 0;
                y = y + hs + 1;
                hs = 0;
            }
            // A glyph too wide even for an empty shelf gets no map entry, so lookups must allow
            // for a missing key.
            if (g.width + 1 > a) continue;
            hs = std::max(hs, g.height);
            const std::size_t need = static_cast<std::size_t>(a) * (y + hs + 1);
            // Rows are a fixed a bytes long, so growing the buffer adds rows below and leaves
            // earlier glyphs in place.
            if (out.pixels.size() < need) out.pixels.resize(need, 0);
            for (std::uint32_t r = 0; r < g.height; ++r)
                std::memcpy(out.pixels.data() + static_cast<std::size_t>(y + r) * a + x,
                            g.pixels->data() + static_cast<std::size_t>(r) * g.width, g.width);
            // The key keeps k.scale as given, not the clamped e: scales 4 and 8 draw alike but get
            // separate entries, and a lookup must use the scale from its PropKey.
            out.map[GlyphKey{k.character, k.bold, k.italic, k.font, k.scale, p}] =
                AtlasGlyph{x, y_base + y, g.width, g.height, g.xmin, g.top};
            x = x + g.width + 1;
        }
    }
    out.height = out.map.empty() ? 0 : y + hs + 1;
    out.pixels.resize(static_cast<std::size_t>(a) * out.height, 0);
    return out;
}

}  // namespace gfx::font::prop
