#pragma once
// The GPU glyph atlas: the monospace atlas with the proportional glyphs packed under
// it in one single-channel texture, grown with what each frame's text needs.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gfx/font/font.hpp"
#include "gfx/font/prop.hpp"
#include "gfx/scene/scene.hpp"
#include "window/gpu/renderer/texture.hpp"

namespace gfx::window::gpu {

inline constexpr std::size_t kMaxAtlasChars = 1024;
inline constexpr std::size_t kMaxAtlasKeys = 1024;

// What the tessellator looks glyphs up in.
struct GlyphAtlas {
    std::vector<char32_t> chars;
    std::vector<font::prop::PropKey> keys;
    font::MonoSlots slots;
    std::unordered_map<font::prop::GlyphKey, font::prop::AtlasGlyph, font::prop::GlyphKeyHash> prop;
    std::uint32_t cells_per_row = 32, rows = 1, width = 0, height = 0;
    std::uint32_t q = 4;
};

struct GlyphRequests {
    std::vector<char32_t> chars;
    std::vector<font::prop::PropKey> keys;
};
bool operator==(const GlyphRequests& a, const GlyphRequests& b) noexcept;

// The requests of the frame whose rebuild had to leave some of them out (by the count caps or the
// height limit); while frames ask for exactly these at the same zoom, rebuilding again would make
// the same atlas, so nothing is done.
struct AtlasCut {
    bool active = false;
    std::uint32_t q = 0;
    GlyphRequests requests;
};

// The scale key of a proportional text size: 8 below 0.999 or NaN, else round(8 s) in 1..64 (the
// eighths the tessellator looks glyphs up by).
std::uint16_t scale_key(float size) noexcept;
// The characters (cell font) and proportional keys of the scene's text, spaces left out,
// in order of first appearance without repeats.
GlyphRequests glyph_requests(const scene::Scene& scene);

// The atlas pixels of a glyph set, built on the CPU.
struct BuiltAtlas {
    GlyphAtlas record;
    std::vector<std::uint8_t> pixels;  // width x height coverage bytes
};
BuiltAtlas build_glyph_atlas(std::vector<char32_t> chars, std::vector<font::prop::PropKey> keys, std::uint32_t q);

// The atlas and its texture, as the renderer keeps them.
struct GlyphAtlasState {
    GlyphAtlas record;
    AtlasCut cut;
    renderer::texture::GpuTexture texture;
    std::uint64_t rebuilds = 0;  // read by tests
};

// Makes the atlas hold every request at zoom q: rebuilds it (and rebinds the texture
// through `bind`) when something is missing or q changed. A failed texture keeps the old
// atlas whole. `max_height` is the device's largest texture side.
std::expected<void, std::string> update_glyph_atlas(
    GlyphAtlasState& state, const renderer::GpuDevice& dev, std::uint32_t q, const GlyphRequests& requests,
    const std::function<void(const renderer::texture::GpuTexture&)>& bind);

// The lists a rebuild starts from (steps before rasterising), with the height limit
// applied: exposed so its choices can be checked without a device.
struct AtlasPlan {
    std::vector<char32_t> chars;
    std::vector<font::prop::PropKey> keys;
    bool changed = false;  // false: nothing to do
    bool limited = false;  // the height limit cut the lists
    bool cut = false;      // some requests are left out of the lists
};
AtlasPlan plan_glyph_atlas(const GlyphAtlas& current, std::uint32_t q, const GlyphRequests& requests,
                           std::uint32_t max_height, const AtlasCut& cut = {});

// Height in pixels of the atlas of these lists at q, without rasterising the glyphs.
std::uint64_t atlas_height(const std::vector<char32_t>& chars, const std::vector<font::prop::PropKey>& keys,
                           std::uint32_t q);

}  // namespace gfx::window::gpu
