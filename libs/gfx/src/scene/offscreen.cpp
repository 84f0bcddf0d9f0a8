/*
 * Renders a scene into a caller's buffer of 32-bit pixels, or into a new one. The render functions
 * differ in how they derive the viewport, whose units are 2q pixels wide and 4q pixels high; they
 * then go through draw, which checks the frame and passes the work to the band renderer. A frame
 * that does not fit aborts the program, while an empty viewport returns with nothing drawn.
 */
#include "gfx/scene/offscreen.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "gfx/numeric.hpp"

namespace gfx::scene {

namespace {

float nonneg(float v) { return v < 0 ? 0.0f : v; }

// A frame whose size overflows, or that its buffer cannot hold, stops the
// program before anything is written.
void check_frame(std::uint64_t width, std::uint64_t height, std::size_t words) {
    // The 128-bit product of two 64-bit sizes cannot wrap, so the tests see the true pixel count.
    // The height has its own limit because draw narrows it to int32_t.
    const unsigned __int128 need = static_cast<unsigned __int128>(width) * height;
    if (height > static_cast<std::uint64_t>(INT32_MAX) || need > static_cast<unsigned __int128>(SIZE_MAX)) {
        std::fprintf(stderr, "offscreen render: frame %llux%llu overflows\n", static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(height));
        std::abort();
    }
    if (static_cast<std::size_t>(need) > words) {
        std::fprintf(stderr, "offscreen render: buffer holds %zu pixels, frame %llux%llu needs %zu\n", words,
                     static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                     static_cast<std::size_t>(need));
        std::abort();
    }
}

void draw(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width, std::uint64_t height,
          std::uint32_t q, Bounds viewport, unsigned available) {
    check_frame(width, height, pixels.size());
    if (!(viewport.w > 0) || !(viewport.h > 0)) return;
    const auto h = static_cast<std::int32_t>(std::min<std::uint64_t>(height, INT32_MAX));
    image::bands::render_scene(scene, pixels, width, h, q, viewport, available);
}

}  // namespace

std::uint32_t pack_clear(Rgba c) noexcept { return color_to_rgb24(c); }

void render_into(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width, std::uint64_t height,
                 unsigned available) {
    // The factors are 1/8 and 1/16, which matches q = 4: a frame of 800 by 480 pixels becomes a
    // viewport of 100 by 30.
    const Bounds vp{0, 0, nonneg(static_cast<float>(width) * 0.125f), nonneg(static_cast<float>(height) * 0.0625f)};
    draw(scene, pixels, width, height, 4, vp, available);
}

void render_into_scaled(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                        std::uint64_t height, std::uint32_t q, unsigned available) {
    const float qf = static_cast<float>(q);
    const Bounds vp{0, 0, nonneg(static_cast<float>(width) / (2 * qf)), nonneg(static_cast<float>(height) / (4 * qf))};
    draw(scene, pixels, width, height, q, vp, available);
}

void render_region(const Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width, std::uint64_t height,
                   std::uint32_t q, Bounds region, unsigned available) {
    const float qf = static_cast<float>(q);
    const float vw = nonneg(static_cast<float>(width) / (2 * qf)), vh = nonneg(static_cast<float>(height) / (4 * qf));
    // Cuts the region to the frame: x = -2 with width 10 becomes x = 0 with width 8.
    const float x0 = num::fmax_nan(region.x, 0.0f), y0 = num::fmax_nan(region.y, 0.0f);
    const float w = num::fmax_nan(num::fmin_nan(vw, region.x + region.w) - x0, 0.0f);
    const float h = num::fmax_nan(num::fmin_nan(vh, region.y + region.h) - y0, 0.0f);
    // Checked before the early return, so a bad frame stops the program even when the region is
    // empty.
    check_frame(width, height, pixels.size());
    if (!(w > 0) || !(h > 0)) return;
    draw(scene, pixels, width, height, q, Bounds{x0, y0, w, h}, available);
}

std::vector<std::uint32_t> render_to_pixels(const Scene& scene, std::uint64_t width, std::uint64_t height,
                                            unsigned available) {
    // No buffer exists yet, so SIZE_MAX leaves just the overflow tests; once they pass, width *
    // height below cannot wrap.
    check_frame(width, height, SIZE_MAX);
    const std::uint32_t word = pack_clear(scene.clear_colour);
    std::vector<std::uint32_t> buf(static_cast<std::size_t>(width * height), word);
    render_into(scene, buf, width, height, available);
    return buf;
}

}  // namespace gfx::scene

namespace gfx {

std::uint32_t color_to_rgb24(Rgba c) noexcept {
    // Channels are clamped before scaling, and alpha is dropped. Red lands in bits 16 to 23, green
    // in 8 to 15, blue in 0 to 7, and the top byte stays zero.
    auto ch = [](float v) { return num::sat_cast<std::uint32_t>(num::clampf(v, 0.0f, 1.0f) * 255.0f); };
    return ch(c.r) << 16 | ch(c.g) << 8 | ch(c.b);
}

}  // namespace gfx
