#pragma once
// Proportional glyphs: rasterised at the line height of zoom step q and text scale, at four
// quarter-pixel phases, with synthetic bold; a per-thread cache; the shelf-packed atlas.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace gfx::font::prop {

struct PropGlyph {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // empty glyph: null
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t xmin = 0;  // from the pen's whole pixel to the left column
    std::int32_t top = 0;   // from the line top to the top row
};

struct PropKey {
    char32_t character = 0;
    std::uint8_t bold = 0;
    std::uint8_t italic = 0;
    std::uint16_t font = 0;
    std::uint16_t scale = 8;  // eighths
};

struct GlyphKey {
    char32_t character = 0;
    std::uint8_t bold = 0;
    std::uint8_t italic = 0;
    std::uint16_t font = 0;
    std::uint16_t scale = 8;
    std::uint32_t phase = 0;
    bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& k) const noexcept;
};

struct AtlasGlyph {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::int32_t xmin = 0, top = 0;
};

struct PropAtlas {
    std::vector<std::uint8_t> pixels;
    std::unordered_map<GlyphKey, AtlasGlyph, GlyphKeyHash> map;
    std::uint32_t height = 0;
};

// Text scale as eighths: 8 below 0.999 (drawn shrunk from natural size), else round(8 s) in 1..64.
std::uint16_t eighths(float scale) noexcept;
// Line height in pixels at zoom step q and scale s: round(4 q s), at least 1.
std::uint32_t line_height(std::uint32_t q, float scale) noexcept;
PropGlyph rasterize(char32_t c, std::uint16_t font, std::uint32_t q, bool bold, bool italic, std::uint32_t phase,
                    float scale);
PropGlyph glyph(char32_t c, std::uint16_t font, std::uint32_t q, bool bold, bool italic, std::uint32_t phase,
                std::uint16_t eighths);
PropAtlas build_prop_atlas(const std::vector<PropKey>& keys, std::uint32_t q, std::uint32_t atlas_width,
                           std::uint32_t y_base);

}  // namespace gfx::font::prop
