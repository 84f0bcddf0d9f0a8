#pragma once
// The software raster: the primitive sink that paints resolved primitives into
// one band of 0x00RRGGBB pixels, with the single straight-alpha pixel rule.

#include <cstdint>
#include <span>
#include <string_view>

#include "gfx/cells/clip_mask.hpp"
#include "gfx/raster/raster.hpp"
#include "gfx/scene/resolve.hpp"

namespace gfx::image::draw {

using scene::Bounds;
using scene::Rgba;
using scene::Vec2;
using Mask = const raster::SpanMask*;  // absent when null

struct BandTarget {
    std::span<std::uint32_t> pixels;  // rows y0..y1, width pixels each
    std::int32_t width = 0;
    std::int32_t y0 = 0;
    std::int32_t y1 = 0;
    std::uint32_t* row(std::int32_t y) const noexcept {
        return pixels.data() + static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(width);
    }
};

struct ImageSink {
    float cell_w = 8;
    float cell_h = 16;
    float quarter = 1;
    std::uint32_t pixel_scale = 4;
    cells::ClipMaskCache masks;
    BandTarget target;

    ImageSink(BandTarget t, std::uint32_t q)
        : cell_w(2.0f * static_cast<float>(q)),
          cell_h(4.0f * static_cast<float>(q)),
          quarter(static_cast<float>(q) * 0.25f),
          pixel_scale(q),
          target(t) {}
    void operator()(scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip) {
        draw_primitive(*this, std::move(p), clip);
    }
    static void draw_primitive(ImageSink& sink, scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip);
};

inline void draw_primitive(ImageSink& sink, scene::resolve::Primitive&& p, const scene::resolve::ClipState& clip) {
    ImageSink::draw_primitive(sink, std::move(p), clip);
}

// trunc(255 * clamp(c, 0, 1)); NaN gives 0.
std::uint32_t pack_channel(float c) noexcept;
std::uint32_t pack(Rgba c) noexcept;
void blend_pixel(const BandTarget& t, std::int32_t x, std::int32_t y, Rgba c) noexcept;
// Pixel test of a mask row, as floor of a pixel centre.
bool mask_has(Mask mask, std::int32_t x, std::int32_t y) noexcept;

void fill_rect(const BandTarget& t, Bounds r, Rgba colour, Mask mask) noexcept;
void fill_rounded_rect(const BandTarget& t, Bounds r, float radius, Bounds clip, Rgba colour, Mask mask) noexcept;
void stroke_rounded_rect(const BandTarget& t, Bounds r, float radius, float width, Bounds clip, Rgba colour,
                         Mask mask) noexcept;
void stroke_rect(const BandTarget& t, Bounds r, Bounds clip, Rgba colour, Mask mask) noexcept;
void draw_shadow(const BandTarget& t, Bounds r, float radius, float blur, float offset_x, float offset_y, Bounds clip,
                 Rgba colour, Mask mask) noexcept;
void fill_polygons(const BandTarget& t, const raster::Polylines& polys, bool even_odd, Bounds clip, Rgba colour,
                   Mask mask);
void fill_run(const BandTarget& t, std::int32_t row, std::int32_t x0, std::int32_t x1, float coverage, Rgba colour,
              Mask mask) noexcept;

// Images (still, thumbnails, NV12 video frames).
void draw_image(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, Bounds clip, Mask mask);
void blit_row(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, std::int32_t row, std::int32_t first,
              std::int32_t end, float v) noexcept;
void draw_image_row_masked(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row,
                           float left, float right, float v, Mask mask) noexcept;
// The calling thread's RGBA copy of an NV12 bitmap (two-entry cache).
bitmap::Bitmap nv12_as_rgba(const bitmap::Bitmap& bm);
// Conversions done by nv12_as_rgba on this thread (for tests and benchmarks).
std::uint64_t nv12_conversions_this_thread() noexcept;

struct TextStyle {
    float scale = 1;
    std::uint16_t font = 0;
    std::uint8_t bold = 0, italic = 0, underline = 0;
};
// Blends w x h coverage bytes (row-major) at a float pixel position, in the text colour.
void blit_coverage(const BandTarget& t, float x, float y, const std::uint8_t* buf, std::size_t len, std::uint32_t w,
                   std::uint32_t h, Bounds clip, Rgba colour, Mask mask);
// Draws one line of UTF-8 text whose top-left is (x, y) pixels.
void draw_text(const BandTarget& t, float x, float y, std::string_view text, Bounds clip, Rgba colour,
               std::uint32_t pixel_scale, TextStyle style, Mask mask);

}  // namespace gfx::image::draw

namespace gfx::scene::resolve {
// The walk built with the software band sink (local stacks).
void resolve_image(const Scene& scene, Bounds viewport, float tolerance, image::draw::ImageSink& sink);
}  // namespace gfx::scene::resolve
