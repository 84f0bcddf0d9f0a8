/*
 * Checks bitmap construction, sampling and colour conversion. Construction is tested through its
 * size limits, exact error texts, opacity scan and the ids given to each accepted bitmap. Sampling
 * uses a 2 x 2 image whose pixels all differ, so a wrong pick shows. NV12 conversion is compared
 * with a plain per-pixel loop, both inline and split over threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gfx/bitmap/bitmap.hpp"

using namespace gfx::bitmap;

TEST(Bitmap, ConstructorErrors) {
    struct Case {
        std::uint32_t w, h;
        std::size_t len;
        const char* error;  // null: accepted
    } cases[] = {
        {0, 10, 0, "bitmap dims 0x10 outside 1..=16384"},
        {16384, 1, 16384 * 4, nullptr},
        {16385, 1, 16385 * 4, "bitmap dims 16385x1 outside 1..=16384"},
        {1, 16385, 16385 * 4, "bitmap dims 1x16385 outside 1..=16384"},
        {2, 2, 15, "bitmap pixel buffer 15 bytes, expected 16 for 2x2 RGBA"},
        {2, 2, 16, nullptr},
    };
    for (const auto& c : cases) {
        // A failed construction must leave the counter where it was. The comparison holds only
        // while nothing else creates bitmaps in between.
        const auto before = NEXT_ID.load();
        // The bytes are all 255, so accepted bitmaps must come out opaque from the scan even
        // though the hint is false.
        auto r = Bitmap::from_rgba(c.w, c.h, std::vector<std::uint8_t>(c.len, 255), false);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(NEXT_ID.load(), before) << "no id is taken on an error";
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->w, c.w);
            EXPECT_TRUE(r->opaque);
            EXPECT_EQ(r->generation, 0u);
            EXPECT_FALSE(r->nearest);
            EXPECT_FALSE(r->video);
            EXPECT_FALSE(r->is_nv12());
        }
    }
}

TEST(Bitmap, Nv12Checks) {
    struct Case {
        std::uint32_t w, h;
        std::size_t y, uv;
        const char* error;
    } cases[] = {
        {0, 2, 0, 0, "bitmap dims 0x2 outside 1..=16384"},
        {3, 2, 6, 3, "NV12 needs even dims, got 3x2"},
        {4, 2, 8, 3, "NV12 plane sizes 8 + 3 bytes, expected 8 + 4 for 4x2"},
        {4, 2, 7, 4, "NV12 plane sizes 7 + 4 bytes, expected 8 + 4 for 4x2"},
        {4, 2, 8, 4, nullptr},
    };
    // Dimensions are checked first, so 0 x 2 reports its range and not its planes. For 4 x 2 the
    // luma plane needs 8 bytes and the chroma plane half that, 4; either one being a byte off is
    // refused.
    for (const auto& c : cases) {
        auto r = validate_nv12(c.w, c.h, c.y, c.uv);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
}

TEST(Bitmap, OpaqueScanAndHint) {
    std::vector<std::uint8_t> px(4 * 4 * 4, 255);
    // Alpha of pixel 7, byte 31: a single value of 254 is enough to make the scan answer not
    // opaque.
    px[7 * 4 + 3] = 254;
    EXPECT_FALSE(Bitmap::from_rgba(4, 4, px, false)->opaque);
    // A true hint is taken as given, so the same pixels now count as opaque.
    EXPECT_TRUE(Bitmap::from_rgba(4, 4, px, true)->opaque);
    px[7 * 4 + 3] = 255;
    EXPECT_TRUE(Bitmap::from_rgba(4, 4, px, false)->opaque);
}

TEST(Bitmap, IdsStartAtOneAndAreConsecutive) {
    // The threadsafe death-test style runs this in a fresh process, where no bitmap exists yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto a = Bitmap::from_rgba(1, 1, {0, 0, 0, 255}, false);
            auto b = Bitmap::from_rgba(1, 1, {0, 0, 0, 255}, false);
            auto copy = *a;
            std::exit(a->id == 1 && b->id == 2 && copy.id == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    auto a = Bitmap::from_rgba(1, 1, {0, 0, 0, 255}, false);
    auto b = Bitmap::from_rgba(1, 1, {0, 0, 0, 255}, false);
    // Ids come from one counter, so this needs the two constructions to follow each other
    // directly.
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(a->debug(), "Bitmap { id: " + std::to_string(a->id) + ", w: 1, h: 1 }");
}

TEST(Bitmap, Samplers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 2 x 2: red ramps 0 -> 255 left to right; each pixel distinct.
    auto bm = *Bitmap::from_rgba(2, 2, {0, 10, 20, 255, 255, 11, 21, 255, 0, 12, 22, 255, 255, 13, 23, 128}, false);
    auto packed = [](int r, int g, int b, int a) {
        // Red sits in the lowest byte and alpha in the highest, matching the byte order R, G, B, A
        // in little-endian memory.
        return static_cast<std::uint32_t>(r | g << 8 | b << 16 | a << 24);
    };
    // 1.0 times the width is column 2, one past the end, and is clamped to the last column.
    EXPECT_EQ(bm.sample_nearest(1.0f, 1.0f), packed(255, 13, 23, 128));
    // Negative coordinates and not-a-number both land on index 0.
    EXPECT_EQ(bm.sample_nearest(-3.0f, nan), packed(0, 10, 20, 255));
    // 0.74 x 2 is 1.48, so column 1; 0.2 x 2 is 0.4, so row 0.
    EXPECT_EQ(bm.sample_nearest(0.74f, 0.2f), packed(255, 11, 21, 255));
    // Pixel centres return the pixel.
    EXPECT_EQ(bm.sample_bilinear(0.25f, 0.25f), packed(0, 10, 20, 255));
    EXPECT_EQ(bm.sample_bilinear(0.75f, 0.75f), packed(255, 13, 23, 128));
    // Half-way between red 0 and red 255: 127.5 rounds away from zero.
    EXPECT_EQ(bm.sample_bilinear(0.5f, 0.25f) & 255u, 128u);
    // Outside clamps to the edge.
    EXPECT_EQ(bm.sample_bilinear(-1.0f, -1.0f), packed(0, 10, 20, 255));
}

TEST(Bitmap, YuvArithmetic) {
    // Luma runs from 16 for black to 235 for white, with 128 as neutral chroma.
    EXPECT_EQ(yuv_to_rgba(16, 128, 128), 0xFF000000u);
    EXPECT_EQ(yuv_to_rgba(235, 128, 128), 0xFFFFFFFFu);
    EXPECT_EQ(yuv_to_rgba(0, 0, 0) >> 24, 255u);
    // One chroma pair serves the whole 2 x 2 block; the right column has luma 235 and so reads as
    // white.
    auto bm = *Bitmap::from_nv12(2, 2, {16, 235, 16, 235}, {128, 128});
    EXPECT_EQ(bm.nv12_texel(0, 0), 0xFF000000u);
    EXPECT_EQ(bm.nv12_texel(1, 1), 0xFFFFFFFFu);
    auto t = bm.texel_f32(1, 0);
    EXPECT_EQ(t.r, 255.0f);
    EXPECT_EQ(t.a, 255.0f);
    EXPECT_EQ(bm.sample_nearest(0.9f, 0.1f), 0xFFFFFFFFu);
}

namespace {
// Reference conversion, kept simple so it can be trusted to judge the banded one: it looks up
// chroma afresh for every pixel and has no notion of bands.
std::vector<std::uint8_t> per_pixel(const std::vector<std::uint8_t>& y, const std::vector<std::uint8_t>& uv,
                                    std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t c = 0; c < w; ++c) {
            // A chroma row serves two luma rows and holds w/2 pairs, so it is also w bytes long.
            // Clearing the low bit of c finds the start of the pair: for w 8, r 3, c 5 this is 8 +
            // 4 = 12, and bytes 12 and 13 are used.
            const std::size_t ci = (r / 2) * w + (c & ~1u);
            const std::uint32_t p = yuv_to_rgba(y[r * w + c], uv[ci], uv[ci + 1]);
            for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(p >> (8 * k)));
        }
    return out;
}
}  // namespace

TEST(Bitmap, Nv12FrameConversion) {
    struct Case {
        std::uint32_t w, h;
        unsigned threads;
    } cases[] = {{998, 500, 1}, {1000, 500, 8}};  // 499,000 px inline; 500,000 px on workers
    for (const auto& c : cases) {
        EXPECT_EQ(nv12_threads(c.w, c.h, 8), c.threads);
        std::vector<std::uint8_t> y(c.w * c.h), uv(c.w * (c.h / 2));
        // The i / 999 term shifts the pattern as it goes, so distant rows are less likely to match
        // by chance.
        for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 7 + i / 999);
        for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(i * 13 + 5);
        EXPECT_EQ(nv12_to_rgba(y.data(), uv.data(), c.w, c.h, 8), per_pixel(y, uv, c.w, c.h));
    }
    // 499,500 pixels is just under the 500,000 at which threads start.
    EXPECT_EQ(nv12_threads(999, 500, 8), 1u);
    // Large frames stop at 8 threads however many are available, and zero available still means
    // one.
    EXPECT_EQ(nv12_threads(4000, 4000, 32), 8u);
    EXPECT_EQ(nv12_threads(4000, 4000, 0), 1u);
    // Each band takes the rounded-up share, 1000 / 3 to 334, and the last takes the 332 left over.
    EXPECT_EQ(nv12_band_rows(1000, 3), (std::vector<std::uint32_t>{334, 334, 332}));
    // With more threads than rows the share is 1, so only four bands come out and none is empty.
    EXPECT_EQ(nv12_band_rows(4, 8), (std::vector<std::uint32_t>{1, 1, 1, 1}));
    // Three workers on a 1000 x 1000 frame give the per-pixel bytes.
    std::vector<std::uint8_t> y(1000 * 1000), uv(1000 * 500);
    // 251 does not divide the row length, so neighbouring rows start at different values and a
    // band reading from the wrong row would show.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i % 251);
    for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(i % 241);
    EXPECT_EQ(nv12_to_rgba(y.data(), uv.data(), 1000, 1000, 3), per_pixel(y, uv, 1000, 1000));
}
