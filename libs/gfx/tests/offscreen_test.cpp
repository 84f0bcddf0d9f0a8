/*
 * Renders scenes without a window into pixel buffers, either returned or supplied by the caller,
 * with pixels laid out as 0x00RRGGBB. The tests check the clear colour, which pixels a cell or
 * region covers, and the stop on impossible sizes.
 */
#include <gtest/gtest.h>

#include "gfx/scene/offscreen.hpp"

using namespace gfx::scene;

TEST(Offscreen, ClearColourPacking) {
    Scene s;
    s.clear_colour = {1.5f, 0.5f, -2, 0};
    const auto px = render_to_pixels(s, 3, 2);
    ASSERT_EQ(px.size(), 6u);
    // Channels are clamped, then truncated: 1.5 gives FF, 0.5 gives 127.5 and so 7F, -2 gives 0.
    // Alpha does not reach the pixel.
    for (auto p : px) EXPECT_EQ(p, 0x00FF7F00u);
    EXPECT_EQ(pack_clear({std::nanf(""), 1, 0, 1}), 0x0000FF00u);
    EXPECT_EQ(render_to_pixels(Scene{}, 2, 2), std::vector<std::uint32_t>(4, 0u));
}

TEST(Offscreen, NarrowFramesAndRegions) {
    Scene s;
    s.fill_rect({-1, -1, 100, 100}, {1, 1, 1, 1});
    // Seven pixels are less than one cell and still draw.
    std::vector<std::uint32_t> px(7 * 16, 0);
    render_into(s, px, 7, 16);
    for (auto p : px) EXPECT_EQ(p, 0x00FFFFFFu);
    std::vector<std::uint32_t> none(16, 5);
    // A frame of zero width must return without writing, so the filler value 5 survives.
    render_into(s, none, 0, 16);
    for (auto p : none) EXPECT_EQ(p, 5u);
    // Zoom 8: cells are 16 x 32 pixels.
    Scene cell;
    cell.fill_rect({1, 1, 1, 1}, {1, 0, 0, 1});
    std::vector<std::uint32_t> big(64 * 96, 0);
    render_into_scaled(cell, big, 64, 96, 8);
    // Cell (1, 1) covers x 16..31 and y 32..63: its first and last pixels are red, the ones just
    // below and just right are not.
    EXPECT_EQ(big[32 * 64 + 16], 0x00FF0000u);
    EXPECT_EQ(big[63 * 64 + 31], 0x00FF0000u);
    EXPECT_EQ(big[64 * 64 + 31], 0u);
    EXPECT_EQ(big[32 * 64 + 32], 0u);
    // A region outside the viewport leaves the buffer untouched; one inside draws only there.
    std::vector<std::uint32_t> reg(80 * 64, 9);
    render_region(s, reg, 80, 64, 4, {20, 0, 5, 5});
    for (auto p : reg) EXPECT_EQ(p, 9u);
    // At zoom 4 a cell is 8 x 16 pixels. Columns -3 to 2 are cut to 0 to 2, giving x 0..15, and
    // row 1 gives y 16..31.
    render_region(s, reg, 80, 64, 4, {-3, 1, 5, 1});
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 80; ++x) EXPECT_EQ(reg[y * 80 + x] == 0x00FFFFFFu, x < 16 && y >= 16 && y < 32) << x << "," << y;
}

TEST(OffscreenDeath, ShortBufferStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scene s;
    s.fill_rect({0, 0, 1, 1}, {1, 1, 1, 1});
    std::vector<std::uint32_t> px(10);
    EXPECT_DEATH(render_into(s, px, 4, 4), "buffer holds 10 pixels, frame 4x4 needs 16");
    // The pixel count does not fit in 64 bits, so the multiplication itself has to be checked.
    EXPECT_DEATH(render_to_pixels(s, UINT64_MAX, 3), "overflows");
}
