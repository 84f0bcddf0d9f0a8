/*
 * Builds one repeatable scene by appending commands to a Scene in order: the title and side bars
 * first, then the cards inside a clip path shaped like the panel. photo computes the pictures, so
 * no image files are needed, and ui_scene places one on each card. Coordinates are in cells of 8 x
 * 16 pixels, not in pixels. Widths and tints are drawn from a generator with a fixed seed, so the
 * order of those draws is part of the scene's content.
 */
#pragma once
// The 1920 x 1080 UI scene of the drawing benchmarks (about 2,000 commands: bars, cards
// with photos, shadows, rounded panels under a clip path), shared by bench/gfx and bench/gpu.

#include <cstdint>
#include <random>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"
#include "gfx/raster/raster.hpp"
#include "gfx/scene/scene.hpp"

namespace bench_scene {

using namespace gfx::scene;

inline constexpr int kW = 1920, kH = 1080;
inline constexpr float kCellW = 8, kCellH = 16;

inline gfx::bitmap::Bitmap photo(std::uint32_t seed) {
    std::vector<std::uint8_t> px(160 * 160 * 4);
    for (std::uint32_t y = 0; y < 160; ++y)
        for (std::uint32_t x = 0; x < 160; ++x) {
            std::uint8_t* p = &px[(y * 160 + x) * 4];
            // The casts keep the low 8 bits, so the ramps wrap and the seed shifts them: x = 100
            // with seed 2 gives 300 + 80 = 380, stored as 124.
            p[0] = static_cast<std::uint8_t>(x * 3 + seed * 40);
            p[1] = static_cast<std::uint8_t>(y * 2 + seed * 17);
            p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
            p[3] = 255;
        }
    return *gfx::bitmap::Bitmap::from_rgba(160, 160, std::move(px), true);
}

inline Scene ui_scene() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(0, 1);
    Scene s;
    s.clear_colour = {0.96f, 0.96f, 0.97f, 1};
    const float cols = kW / kCellW, rows = kH / kCellH;  // 240 x 67.5 cells
    s.fill_rect({0, 0, cols, 3}, {0.15f, 0.2f, 0.3f, 1});  // title bar
    s.fill_rect({0, 3, 30, rows - 3}, {0.9f, 0.91f, 0.93f, 1});  // side bar
    for (int i = 0; i < 30; ++i) {  // side bar items
        s.fill_rect({1, 4 + i * 2.0f, 28, 1.6f}, {0.2f, 0.4f, 0.9f, i % 5 == 0 ? 0.25f : 0.05f});
        s.border({1, 4 + i * 2.0f, 28, 1.6f}, {0.5f, 0.5f, 0.6f, 0.4f}, 0);
    }
    // A rounded panel clipped to its outline.
    PathEls panel;
    {
        const auto outline = gfx::raster::rounded_rect_polylines({32, 4, 206, 62}, 1.0f);
        // The first polyline becomes the clip path: a move to its first point, lines through the
        // others, then a close back to the start.
        panel.push_back(PathEl::move_to(outline[0][0]));
        for (std::size_t i = 1; i < outline[0].size(); ++i) panel.push_back(PathEl::line_to(outline[0][i]));
        panel.push_back(PathEl::close());
    }
    s.push_clip_path(panel);
    s.fill_rect({32, 4, 206, 62}, {1, 1, 1, 1});
    std::vector<gfx::bitmap::Bitmap> photos;
    for (std::uint32_t i = 0; i < 30; ++i) photos.push_back(photo(i));
    // A grid of cards: 6 x 5 with photos, the rest text-like rows.
    int img = 0;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 6; ++c) {
            // The last card ends at x = 34 + 170 + 32 = 236 and y = 6 + 48 + 11 = 65, inside the
            // panel's 238 and 66.
            const float x = 34 + c * 34.0f, y = 6 + r * 12.0f;
            if ((r * 6 + c) % 3 == 0) s.shadow({x, y, 32, 11}, {0, 0, 0, 0.25f}, 0.5f, 1.0f, 0.2f, 0.15f);
            s.rounded_rect({x, y, 32, 11}, {0.98f, 0.98f, 0.99f, 1}, 0.5f);
            s.border({x, y, 32, 11}, {0.8f, 0.8f, 0.85f, 1}, 0.5f);
            // 30 cards take 30 photos, one each; the modulo matters only for a larger grid.
            s.image({x + 1, y + 0.5f, 18, 7.5f}, photos[static_cast<std::size_t>(img++ % 30)]);
            for (int k = 0; k < 8; ++k) {  // text-like bars and badges
                const float bx = x + 20, by = y + 0.7f + k * 1.2f;
                // Two draws per row, the width here (4 to 11 cells) and the red tint below;
                // another draw would shift every later value.
                s.fill_rect({bx, by, 4 + u(rng) * 7, 0.6f}, {0.3f, 0.3f, 0.35f, 0.8f});
                s.rounded_rect({bx + 8, by, 3, 0.8f}, {u(rng), 0.5f, 0.8f, 0.6f}, 0.4f);
            }
            for (int k = 0; k < 14; ++k)
                s.fill_rect({x + 1 + k * 2.2f, y + 8.6f, 1.8f, 0.4f}, {0.2f, 0.6f, 0.3f, k % 2 ? 1.0f : 0.5f});
            for (int k = 0; k < 10; ++k) {  // a strip of small icons with outlines
                s.fill_rect({x + 30.6f, y + 0.5f + k * 1.0f, 1.0f, 0.6f}, {0.9f, 0.5f, 0.2f, 0.5f + 0.05f * k});
                s.outline({x + 30.5f, y + 0.45f + k * 1.0f, 1.2f, 0.7f}, {0.3f, 0.3f, 0.3f, 0.7f});
            }
            for (int k = 0; k < 6; ++k) {
                s.rounded_rect({x + 1 + k * 5.0f, y + 9.4f, 4.5f, 1.2f}, {0.9f, 0.92f, 0.95f, 1}, 0.3f);
                s.border({x + 1 + k * 5.0f, y + 9.4f, 4.5f, 1.2f}, {0.6f, 0.6f, 0.7f, 0.8f}, k % 2 ? 0.3f : 0);
            }
        }
    s.pop_clip();
    return s;
}

}  // namespace bench_scene
