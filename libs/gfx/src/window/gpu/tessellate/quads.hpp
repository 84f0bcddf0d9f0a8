#pragma once
// Quad tessellation: resolved primitives become one stream of textured vertices in
// pixels, with one draw batch per clip rectangle. Polygons are one-pixel-high coverage
// runs, clip paths cut quads along mask spans; shadows and rounded rectangles (outside clip
// paths' edges) are quads whose coverage the fragment stage takes from the signed distance.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gfx/cells/clip_mask.hpp"
#include "gfx/scene/resolve.hpp"
#include "window/gpu/glyphs.hpp"
#include "window/gpu/images.hpp"
#include "window/gpu/renderer/frame.hpp"

namespace gfx::window::gpu::tessellate {

using scene::Bounds;
using scene::Rgba;
using scene::Vec2;

// The vertex format of the pipeline (one binding, stride 52).
struct QuadVertex {
    float pos[2];
    float uv[2];
    float color[4];
    float tex;
    float extra[4];
};
static_assert(sizeof(QuadVertex) == 52);
static_assert(offsetof(QuadVertex, pos) == 0);
static_assert(offsetof(QuadVertex, uv) == 8);
static_assert(offsetof(QuadVertex, color) == 16);
static_assert(offsetof(QuadVertex, tex) == 32);
static_assert(offsetof(QuadVertex, extra) == 36);

inline constexpr float kTexGlyph = 0, kTexImage = 1, kTexShadow = 2, kTexVideoRgba = 3, kTexVideoNv12 = 4;
// A rounded rectangle's fill or border, its coverage taken per pixel from the signed distance
// (in_uv = radius and half the border's width, negative for a fill; in_extra = centre and half size).
inline constexpr float kTexRounded = 5;

struct DrawBatch {
    Bounds clip;  // pixels
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
};

// Which fragment shader a stretch of indices needs. A CPU rasteriser runs every branch of the
// general shader for every pixel, so the common kinds get pipelines of their own that run only
// theirs: solid colour (uv 0: the glyph atlas's fully covered cell), solid and opaque (every
// vertex at alpha 1, drawn without blending: the same pixels), glyphs, images, shadows, rounded
// rectangles.
enum class Variant : std::uint8_t { General, Solid, Opaque, Glyph, Image, Shadow, Rounded };
inline constexpr std::size_t kVariants = 7;

// A stretch of indices of one variant; runs follow each other in index order and cover every
// index the tessellation appends.
struct DrawRun {
    std::uint32_t first_index = 0;
    std::uint32_t index_count = 0;
    Variant variant = Variant::General;
};

// Reused every frame; every list keeps its capacity.
struct FrameGeometry {
    std::vector<QuadVertex> vertices;
    std::vector<std::uint32_t> indices;
    std::vector<DrawBatch> batches;
    std::vector<DrawRun> runs;
    std::vector<Bounds> clip_stack;
    cells::ClipMaskCache masks;
    scene::resolve::Polylines scratch;
    scene::resolve::ResolveStacks stacks;
    // High-water marks since the last trim: vertices, indices, batches, clip stack, polylines.
    std::array<std::size_t, 5> marks{};
    std::optional<std::chrono::steady_clock::time_point> last_trim;
};

// Primitives and vertices per class: rect (and shadow), border, text, poly, image.
struct TessStats {
    std::array<std::uint32_t, 5> prims{};
    std::array<std::uint32_t, 5> verts{};
    std::size_t total = 0;
};
// "tess: rect=..(..v) border=.. text=.. poly=.. image=.. -> N verts"
std::string debug_line(const TessStats& s);
// GFX_DEBUG_TESS present (any value), read once per process.
bool debug_enabled();

// The image atlas as the tessellator reads it: the map and the texture's size.
struct ImageAtlasView {
    const images::AtlasMap* map = nullptr;
    std::uint32_t width = 1, height = 1;
};

// `redraw` (pixels), when given, is all the frame draws: a primitive that cannot reach it adds
// nothing (text is always tessellated: glyphs may reach past their advances).
TessStats tessellate_scene(const scene::Scene& scene, float width, float height, std::uint32_t q,
                           const GlyphAtlas& glyphs, const ImageAtlasView& images,
                           const renderer::texture::VideoBinding& video, FrameGeometry& geometry,
                           const std::optional<Bounds>& redraw = std::nullopt);

// Segment count of a rounded corner of radius r (pixels): 2, or 3..24.
std::uint32_t corner_segments(float r) noexcept;
// Four corner arcs of n + 1 points each, radius clamped to half the size.
std::vector<Vec2> rounded_points(Bounds rect, float r, std::uint32_t n);

}  // namespace gfx::window::gpu::tessellate
