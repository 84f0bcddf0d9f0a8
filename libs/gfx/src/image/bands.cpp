/*
 * Redraws the dirty part of a scene into a pixel buffer, over several threads when there are
 * enough pixels to share out. The dirty bounds, in units of 4 * pixel_scale pixels vertically,
 * become a range of pixel rows, and the area of those rows sets the number of workers. The range
 * is then cut into disjoint bands, each drawn by its own thread into its own slice of the buffer
 * with its own clip. The frame is checked against the buffer before any slice is taken, and a
 * mismatch aborts the process.
 */
#include "gfx/image/bands.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "gfx/numeric.hpp"

namespace gfx::image::bands {

unsigned hardware_threads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    // The standard library reports 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

// Rounds outward so that partly covered rows are included: with pixel_scale 2, y 2.3 and h 1 span
// 18.4 to 26.4 and give rows [18, 27).
RowRange rows_to_redraw(Bounds dirty, std::int32_t height, std::uint32_t pixel_scale) noexcept {
    const float px_h = 4.0f * static_cast<float>(pixel_scale);
    const std::int32_t hmax = std::max(height, 0);
    std::int32_t first = num::sat_cast<std::int32_t>(std::floor(dirty.y * px_h));
    first = std::clamp(first, 0, hmax);
    std::int32_t end = num::sat_cast<std::int32_t>(std::ceil((dirty.y + dirty.h) * px_h));
    // Clamping from first rather than 0 turns a negative height into an empty range instead of a
    // reversed one.
    end = std::clamp(end, first, hmax);
    return {first, end};
}

unsigned worker_count(std::int64_t rows, std::uint64_t width, unsigned available) noexcept {
    const unsigned __int128 px = static_cast<unsigned __int128>(static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0))) * width;
    // One worker per full 2^19 pixels: 1080 rows of 1920 are 2,073,600 pixels, so 3 workers,
    // before the caps of 16 and available. The 128-bit product cannot wrap.
    const unsigned __int128 n = px >> 19;
    if (n == 0) return 1;
    const unsigned avail = available == 0 ? 1 : available;
    std::uint64_t w = n > 16 ? 16 : static_cast<std::uint64_t>(n);
    w = std::min<std::uint64_t>(w, avail);
    return static_cast<unsigned>(std::min<std::uint64_t>(w, 16));
}

std::vector<RowRange> band_rows(RowRange rows, unsigned workers) {
    std::vector<RowRange> out;
    const std::int64_t total = rows.end - rows.first;
    if (total <= 0 || workers == 0) return out;
    // Rounded up, so there may be fewer bands than workers: 5 rows over 4 workers give 2 per band,
    // hence three bands of 2, 2 and 1.
    const std::int64_t per = (total + workers - 1) / workers;
    for (std::int64_t k = 0;; ++k) {
        const std::int64_t b = rows.first + k * per;
        if (b >= rows.end) break;
        out.push_back({static_cast<std::int32_t>(b), static_cast<std::int32_t>(std::min<std::int64_t>(b + per, rows.end))});
    }
    return out;
}

// Widens the band by one pixel row on each side, within the dirty bounds: rows [8, 16) at
// pixel_scale 1 give 1.75 to 4.25. The band's target still holds only its own rows.
Bounds band_clip(RowRange band, Bounds dirty, std::uint32_t pixel_scale) noexcept {
    const float px_h = 4.0f * static_cast<float>(pixel_scale);
    const float top = num::fmax_nan(static_cast<float>(band.first - 1) / px_h, dirty.y);
    const float bottom = num::fmin_nan(static_cast<float>(band.end + 1) / px_h, dirty.y + dirty.h);
    return {dirty.x, top, num::fmax_nan(dirty.w, 0.0f), num::fmax_nan(bottom - top, 0.0f)};
}

void render_band(const scene::Scene& scene, draw::BandTarget band, std::uint32_t pixel_scale, Bounds clip) {
    // Written as negations so that a NaN size is rejected too.
    if (!(clip.w > 0) || !(clip.h > 0)) return;
    draw::ImageSink sink(band, pixel_scale);
    scene::resolve::resolve_image(scene, clip, 0.05f, sink);
}

namespace {

// The frame must fit its buffer before any band is cut from it.
std::size_t checked_frame(std::span<std::uint32_t> pixels, std::uint64_t width, std::int32_t height) {
    const std::uint64_t h = static_cast<std::uint64_t>(std::max(height, 0));
    unsigned __int128 words = static_cast<unsigned __int128>(width) * h;
    // The width limit matters even for an empty frame, because the width is later narrowed to a
    // signed 32-bit value.
    if (words > static_cast<unsigned __int128>(SIZE_MAX) || width > static_cast<std::uint64_t>(INT32_MAX)) {
        std::fprintf(stderr, "render_scene: frame %llux%d overflows the address space\n",
                     static_cast<unsigned long long>(width), height);
        std::abort();
    }
    if (static_cast<std::size_t>(words) > pixels.size()) {
        std::fprintf(stderr, "render_scene: buffer holds %zu pixels, frame %llux%d needs %llu\n", pixels.size(),
                     static_cast<unsigned long long>(width), height, static_cast<unsigned long long>(words));
        std::abort();
    }
    return static_cast<std::size_t>(words);
}

}  // namespace

void render_scene_workers(const scene::Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                          std::int32_t height, std::uint32_t pixel_scale, Bounds dirty, unsigned workers) {
    checked_frame(pixels, width, height);
    if (height <= 0) return;
    const RowRange rows = rows_to_redraw(dirty, height, pixel_scale);
    if (rows.end <= rows.first) return;
    const auto w = static_cast<std::int32_t>(width);
    // Drawn on the calling thread, with the whole frame as target and the dirty bounds as the only
    // clip.
    if (workers < 2) {
        draw::BandTarget band{pixels.subspan(0, static_cast<std::size_t>(width) * static_cast<std::size_t>(height)), w,
                              0, height};
        render_band(scene, band, pixel_scale, dirty);
        return;
    }
    // The jthread destructors join when this vector goes out of scope, so the function returns
    // only after the bands are drawn, and the scene captured by reference outlives its readers.
    std::vector<std::jthread> threads;
    for (const RowRange& b : band_rows(rows, workers)) {
        draw::BandTarget band{pixels.subspan(static_cast<std::size_t>(b.first) * width,
                                             static_cast<std::size_t>(b.end - b.first) * width),
                              w, b.first, b.end};
        const Bounds clip = band_clip(b, dirty, pixel_scale);
        try {
            threads.emplace_back([&scene, band, pixel_scale, clip] { render_band(scene, band, pixel_scale, clip); });
        } catch (const std::system_error& e) {
            // Without its worker a band would stay undrawn; the frame cannot be completed.
            std::fprintf(stderr, "render_scene: cannot start a band worker: %s\n", e.what());
            std::abort();
        }
    }
}

void render_scene(const scene::Scene& scene, std::span<std::uint32_t> pixels, std::uint64_t width,
                  std::int32_t height, std::uint32_t pixel_scale, Bounds dirty, unsigned available) {
    checked_frame(pixels, width, height);
    const RowRange rows = rows_to_redraw(dirty, height, pixel_scale);
    // Counts only the rows to redraw, so a small change in a large frame starts no threads: 100
    // rows of 1920 pixels stay below 2^19.
    const unsigned workers = worker_count(rows.end - rows.first, width, available);
    render_scene_workers(scene, pixels, width, height, pixel_scale, dirty, workers);
}

}  // namespace gfx::image::bands
