/*
 * Declares the drawing entry points for callers that have no window: three fill a pixel buffer the
 * caller owns, and one returns its pixels in a new vector. The default for `available` is
 * evaluated at each call that omits it, so passing a number makes the thread budget independent of
 * the machine.
 */
#pragma once
// A Scene as pixels without a window, through the banded renderer.

#include <cstdint>
#include <span>
#include <vector>

#include "gfx/image/bands.hpp"
#include "gfx/scene/scene.hpp"

namespace gfx::scene {

void render_into(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width, std::uint64_t height,
                 unsigned available = image::bands::hardware_threads());
void render_into_scaled(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                        std::uint64_t height, std::uint32_t q, unsigned available = image::bands::hardware_threads());
void render_region(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width, std::uint64_t height,
                   std::uint32_t q, Bounds region, unsigned available = image::bands::hardware_threads());
std::vector<std::uint32_t> render_to_pixels(const Scene& scene, std::uint64_t width, std::uint64_t height,
                                            unsigned available = image::bands::hardware_threads());
// The clear colour as gfx::color_to_rgb24 packs it.
std::uint32_t pack_clear(Rgba c) noexcept;

}  // namespace gfx::scene
