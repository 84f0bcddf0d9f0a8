#pragma once
// Banded software rendering of a Scene into a 0x00RRGGBB frame, and the PNG
// writing of a rendered frame.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gfx/image/draw.hpp"
#include "gfx/scene/scene.hpp"

namespace gfx::image::bands {

using scene::Bounds;

unsigned hardware_threads() noexcept;

// Rows [first, end) of the frame that a dirty rectangle (cells) redraws.
struct RowRange {
    std::int32_t first = 0, end = 0;
};
RowRange rows_to_redraw(Bounds dirty, std::int32_t height, std::uint32_t pixel_scale) noexcept;
// Workers for a redraw of `rows` rows of `width` pixels: one per 524,288 pixels, at most 16.
unsigned worker_count(std::int64_t rows, std::uint64_t width, unsigned available) noexcept;
// The bands [b, e) that `workers` workers draw.
std::vector<RowRange> band_rows(RowRange rows, unsigned workers);
// A band's clip in cells: one pixel row beyond the band on either side, within dirty.
Bounds band_clip(RowRange band, Bounds dirty, std::uint32_t pixel_scale) noexcept;

// Draws the dirty rectangle of the scene; `available` is the hardware thread count.
// Stops the program when width x height overflows or the buffer is shorter.
void render_scene(const scene::Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                  std::int32_t height, std::uint32_t pixel_scale, Bounds dirty,
                  unsigned available = hardware_threads());
// The same with an explicit worker count (1 draws inline).
void render_scene_workers(const scene::Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                          std::int32_t height, std::uint32_t pixel_scale, Bounds dirty, unsigned workers);
void render_band(const scene::Scene& scene, draw::BandTarget band, std::uint32_t pixel_scale, Bounds clip);

}  // namespace gfx::image::bands

namespace gfx::image {
// Length, type, data, CRC-32 of type and data.
void write_png_chunk(std::vector<std::uint8_t>& out, const char type[4], std::span<const std::uint8_t> data);
// An 8-bit RGB PNG of 0x00RRGGBB pixels.
std::vector<std::uint8_t> encode_png(std::span<const std::uint32_t> pixels, std::uint32_t width, std::uint32_t height);
}  // namespace gfx::image
