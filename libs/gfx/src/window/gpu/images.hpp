#pragma once
// The image atlas: one RGBA8 texture holding every still image of a frame. The
// allocator gives each bitmap a rectangle, reuses the rectangles of bitmaps that left
// the scene (same size only), grows the atlas when full, and when even 4096 x 4096
// cannot hold the scene, everything is packed once, shrunk, into a texture of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"
#include "window/gpu/renderer/texture.hpp"

namespace gfx::window::gpu::images {

using renderer::texture::AtlasPlacement;

struct TexRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const TexRect&) const = default;
};
using AtlasMap = std::unordered_map<std::uint64_t, TexRect>;

struct ImageAtlas {
    std::unordered_map<std::uint64_t, AtlasPlacement> placements;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> free_slots;
    std::uint32_t cursor_x = 0, shelf_y = 0, shelf_h = 0;
    std::uint32_t width = 0, height = 0;
};

struct AtlasUpdate {
    std::vector<std::pair<std::uint64_t, AtlasPlacement>> placed;
    bool resized = false;
    std::uint32_t width = 0, height = 0;
    bool overflow = false;
};

struct SizedId {
    std::uint64_t id;
    std::uint32_t w, h;
};

inline constexpr std::size_t kMaxFreeSizes = 127;
inline constexpr std::size_t kMaxFreeOrigins = 32;
inline constexpr std::uint32_t kMaxAtlas = 4096;

AtlasUpdate place(ImageAtlas& atlas, std::span<const SizedId> list);

struct PackedAtlas {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 1, height = 1;
    AtlasMap map;
};
PackedAtlas pack_fallback(std::span<const bitmap::Bitmap* const> bitmaps);

AtlasMap atlas_map(std::span<const bitmap::Bitmap* const> bitmaps,
                   const std::unordered_map<std::uint64_t, AtlasPlacement>& placements, std::uint32_t width,
                   std::uint32_t height);

// The allocator after a fallback: placements derived back from the packed rectangles,
// no free slots, and a cursor below the packed texture so the next bitmap grows it.
void reset_to_packed(ImageAtlas& atlas, const PackedAtlas& packed);

// The renderer's share of the image atlas.
struct AtlasState {
    ImageAtlas allocator;
    renderer::texture::GpuTexture texture;  // none until the first atlas
    std::vector<std::pair<std::uint64_t, std::uint64_t>> signature;  // sorted (id, generation)
    AtlasMap map;
};

// Called with the new atlas texture whenever it was replaced (the sampler binding is
// rewritten there).
using BindTexture = std::function<void(const renderer::texture::GpuTexture&)>;

// Brings the atlas texture, its map and the signature up to date with the scene's
// atlas bitmaps (RGBA8, scene order), uploading only what is new or changed.
std::expected<void, std::string> sync_atlas(AtlasState& state, const renderer::GpuDevice& dev,
                                            renderer::texture::Uploads& uploads,
                                            std::span<const bitmap::Bitmap* const> bitmaps, const BindTexture& bind);

}  // namespace gfx::window::gpu::images
