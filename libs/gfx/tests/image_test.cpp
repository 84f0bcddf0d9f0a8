#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "gfx/image/bands.hpp"
#include "gfx/image/draw.hpp"
#include "test_util.hpp"

using namespace gfx::image::draw;
using gfx_test::Frame;
using gfx_test::rgba;

namespace {
const std::uint32_t kBg = 0x00010203;

gfx::bitmap::Bitmap row_of_reds(std::vector<std::uint8_t> reds) {
    std::vector<std::uint8_t> px;
    for (auto r : reds) px.insert(px.end(), {r, 7, 9, 255});
    return rgba(static_cast<std::uint32_t>(reds.size()), 1, px);
}

gfx::bitmap::Bitmap nv12(std::uint8_t y) {
    return *gfx::bitmap::Bitmap::from_nv12(4, 2, std::vector<std::uint8_t>(8, y), std::vector<std::uint8_t>(4, 128));
}

std::uint32_t red(std::uint32_t p) { return (p >> 16) & 255; }
}  // namespace

TEST(Image, OneToOneIsANearestCopy) {
    struct Case {
        float x;
        int first_col;
        std::vector<std::uint32_t> reds;  // from first_col on
    } cases[] = {
        {0.0f, 0, {10, 20, 30, 40}},
        {0.5f, 0, {10, 20, 30, 40}},  // half a pixel: rounds to the nearer texel
        {0.25f, 0, {10, 20, 30, 40}},
        {0.75f, 1, {10, 20, 30, 40}},
        {-1.0f, 0, {20, 30, 40}},
    };
    const auto bm = row_of_reds({10, 20, 30, 40});
    for (const auto& c : cases) {
        Frame f(8, 1, kBg);
        draw_image(f.target(), {c.x, 0, 4, 1}, bm, 1.0f, {0, 0, 8, 1}, nullptr);
        for (int i = 0; i < static_cast<int>(c.reds.size()); ++i) {
            EXPECT_EQ(red(f.at(c.first_col + i, 0)), c.reds[i]) << c.x << " col " << c.first_col + i;
            EXPECT_EQ(f.at(c.first_col + i, 0) & 0xFFFF, 0x0709u);
        }
        EXPECT_EQ(f.at(c.first_col + static_cast<int>(c.reds.size()), 0), kBg) << c.x;
    }
}

// A rectangle of almost no width puts every column past one edge of the image: each takes that
// edge's texel, on the opaque and the bilinear path alike.
TEST(Image, NearZeroWidthRectangleTakesTheEdgeTexel) {
    struct Case {
        float x;
        std::uint32_t red;
    } cases[] = {{-1.0f, 200}, {100.0f, 10}};
    for (bool opaque : {true, false}) {
        auto bm = row_of_reds({10, 200});
        bm.opaque = opaque;
        for (const auto& c : cases) {
            Frame f(8, 1, kBg);
            blit_row(f.target(), {c.x, 0, 1e-30f, 1}, bm, 0, 0, 8, 0.5f);
            for (int col = 0; col < 8; ++col)
                EXPECT_EQ(red(f.at(col, 0)), c.red) << "opaque " << opaque << " x " << c.x << " col " << col;
        }
    }
}

TEST(Image, ScaledBilinearClampsTheLastColumn) {
    Frame f(4, 1, kBg);
    draw_image(f.target(), {0, 0, 4, 1}, row_of_reds({0, 200}), 1.0f, {0, 0, 4, 1}, nullptr);
    EXPECT_EQ(red(f.at(0, 0)), 0u);
    EXPECT_EQ(red(f.at(1, 0)), 50u);
    EXPECT_EQ(red(f.at(2, 0)), 150u);
    EXPECT_EQ(red(f.at(3, 0)), 200u);
    // A nearest bitmap stays blocky at any scale.
    auto near = row_of_reds({0, 200});
    near.nearest = true;
    Frame g(4, 1, kBg);
    draw_image(g.target(), {0, 0, 4, 1}, near, 1.0f, {0, 0, 4, 1}, nullptr);
    EXPECT_EQ(red(g.at(1, 0)), 0u);
    EXPECT_EQ(red(g.at(2, 0)), 200u);
}

// Opaque images at opacity 1 take a row-sum path of their own; a copy flagged not opaque (every
// alpha still 255) goes through blit_row's per-pixel 16.16 rule. Both must give the same bytes, at
// any scale and offset, under masks and in bands that start below row 0. (Scales of 1 are left
// out: there the opaque path copies the nearer texel.)
TEST(Image, OpaqueRowsEqualTheBilinearRule) {
    std::mt19937 rng(7);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int k = 0; k < 300; ++k) {
        const auto sw = static_cast<std::uint32_t>(1 + rng() % 40), sh = static_cast<std::uint32_t>(1 + rng() % 40);
        std::vector<std::uint8_t> px(static_cast<std::size_t>(sw) * sh * 4);
        for (std::size_t i = 0; i < px.size(); ++i) px[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
        const auto opaque = rgba(sw, sh, px);
        ASSERT_TRUE(opaque.opaque);
        auto plain = opaque;
        plain.opaque = false;
        const float w = static_cast<float>(sw) * uni(0.2f, 5.0f), h = static_cast<float>(sh) * uni(0.2f, 5.0f);
        if (std::fabs(static_cast<float>(sw) / w - 1.0f) < 0.01f) continue;
        const gfx::scene::Bounds r{uni(-20, 60), uni(-20, 40), w, h};
        const gfx::scene::Bounds clip{uni(-5, 30), uni(-5, 20), uni(10, 90), uni(10, 60)};
        gfx::raster::SpanMask mask;
        mask.first_row = static_cast<std::int32_t>(rng() % 10);
        for (int y = 0; y < 50; ++y) {
            std::vector<gfx::raster::Span> spans;
            for (float x = uni(-4, 10); x < 90; x += uni(2, 30)) {
                const float e = x + uni(0.3f, 25);
                spans.push_back({x, e});
                x = e;
            }
            mask.rows.push_back(spans);
        }
        const bool masked = k % 3 == 0;
        const std::int32_t y0 = static_cast<std::int32_t>(rng() % 12), y1 = y0 + 1 + static_cast<std::int32_t>(rng() % 50);
        std::vector<std::uint32_t> a(80 * static_cast<std::size_t>(y1 - y0), kBg), b = a;
        draw_image({a, 80, y0, y1}, r, opaque, 1.0f, clip, masked ? &mask : nullptr);
        draw_image({b, 80, y0, y1}, r, plain, 1.0f, clip, masked ? &mask : nullptr);
        ASSERT_EQ(a, b) << "case " << k << ": " << sw << "x" << sh << " into " << r.x << "," << r.y << " " << w << "x"
                        << h << (masked ? " masked" : "");
    }
}

TEST(Image, TranslucentTexelsAndOpacity) {
    const auto bm = rgba(3, 1, {255, 0, 0, 0, 0, 255, 0, 255, 200, 0, 0, 128});
    ASSERT_FALSE(bm.opaque);
    Frame f(3, 1, 0x000000FF);
    draw_image(f.target(), {0, 0, 3, 1}, bm, 1.0f, {0, 0, 3, 1}, nullptr);
    EXPECT_EQ(f.at(0, 0), 0x000000FFu);  // alpha 0 leaves the pixel
    EXPECT_EQ(f.at(1, 0), 0x0000FF00u);  // alpha 255 replaces it
    EXPECT_EQ(f.at(2, 0), (100u << 16) | 127u);  // integer blend: (128*200)/255, (127*255)/255

    // Opacity 0.5 on an opaque image: alpha A/255 * 0.5 through the float pixel rule.
    const auto op = rgba(1, 1, {200, 100, 50, 255});
    Frame g(1, 1, 0);
    draw_image(g.target(), {0, 0, 1, 1}, op, 0.5f, {0, 0, 1, 1}, nullptr);
    auto ch = [](float c) { return pack_channel(0.0f / 255.0f * (1.0f - 0.5f) + c / 255.0f * 0.5f); };
    EXPECT_EQ(g.at(0, 0), ch(200) << 16 | ch(100) << 8 | ch(50));
    // Opacity 0 draws nothing; a zero-width rectangle draws nothing.
    Frame h(2, 1, kBg);
    draw_image(h.target(), {0, 0, 1, 1}, op, 0.0f, {0, 0, 2, 1}, nullptr);
    draw_image(h.target(), {1, 0, 0, 1}, op, 1.0f, {0, 0, 2, 1}, nullptr);
    EXPECT_EQ(h.at(0, 0), kBg);
    EXPECT_EQ(h.at(1, 0), kBg);
}

TEST(Image, MaskedRows) {
    gfx::raster::SpanMask m;
    m.first_row = 0;
    m.rows = {{{1.5f, 3.5f}}};
    const auto bm = row_of_reds({10, 20, 30, 40});
    Frame f(4, 1, kBg);
    draw_image(f.target(), {0, 0, 4, 1}, bm, 1.0f, {0, 0, 4, 1}, &m);
    EXPECT_EQ(f.at(0, 0), kBg);
    EXPECT_EQ(red(f.at(1, 0)), 20u);  // columns ceil(1.5 - 0.5) to ceil(3.5 - 0.5)
    EXPECT_EQ(red(f.at(2, 0)), 30u);
    EXPECT_EQ(f.at(3, 0), kBg);
}

TEST(Image, Nv12ConvertedOncePerThreadTwoEntries) {
    // A thread of its own starts with an empty cache.
    std::thread([] {
        const auto a = nv12(16), b = nv12(100), c = nv12(235);
        Frame f(4, 2, kBg);
        auto draw = [&](const gfx::bitmap::Bitmap& bm) {
            draw_image(f.target(), {0, 0, 4, 2}, bm, 1.0f, {0, 0, 4, 2}, nullptr);
        };
        draw(a);
        EXPECT_EQ(f.at(1, 1), 0u);  // Y 16 is black
        draw(a);
        EXPECT_EQ(nv12_conversions_this_thread(), 1u);
        draw(b);
        draw(c);
        EXPECT_EQ(f.at(1, 1), 0x00FFFFFFu);  // Y 235 is white
        EXPECT_EQ(nv12_conversions_this_thread(), 3u);
        draw(c);
        draw(b);
        EXPECT_EQ(nv12_conversions_this_thread(), 3u);
        draw(a);  // evicted by the third frame
        EXPECT_EQ(nv12_conversions_this_thread(), 4u);
        const auto conv = nv12_as_rgba(a);
        EXPECT_TRUE(conv.opaque);
        EXPECT_FALSE(conv.video);
        EXPECT_FALSE(conv.is_nv12());
        EXPECT_EQ(conv.generation, 0u);
        EXPECT_NE(conv.id, a.id);
    }).join();
}

TEST(Image, TwoVideosBothDraw) {
    gfx::scene::Scene s;
    auto v1 = nv12(235), v2 = nv12(235);
    v1.video = v2.video = true;
    s.image({0, 0, 1, 1}, v1);
    s.image({2, 0, 1, 1}, v2);
    std::vector<std::uint32_t> px(32 * 16, 0);
    gfx::image::bands::render_scene(s, px, 32, 16, 4, {0, 0, 4, 1});
    EXPECT_EQ(px[3 * 32 + 3], 0x00FFFFFFu);
    EXPECT_EQ(px[3 * 32 + 19], 0x00FFFFFFu);
    EXPECT_EQ(px[3 * 32 + 11], 0u);
}

TEST(ImageDeath, MisuseStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto rgb = rgba(1, 1, {1, 2, 3, 255});
    EXPECT_DEATH(nv12_as_rgba(rgb), "nv12_as_rgba on RGBA bitmap");
    Frame f(4, 2, 0);
    EXPECT_DEATH(blit_row(f.target(), {0, 0, 4, 2}, nv12(16), 0, 0, 4, 0.5f), "blit requires RGBA texels");
}
