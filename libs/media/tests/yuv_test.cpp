/*
 * Checks that planar and NV12 pictures turn into RGBA exactly as the one-pixel formula says, and
 * that RGBA turns into Y, U and V with the expected values and plane sizes. A table of fixed
 * colours pins yuv_pixel_to_rgba first; several larger tests then use it as their reference for
 * whole pictures, row ranges and the kernel choices. Those choices and the streaming setting
 * outlive a test, so the code that changes them puts them back through destructors, even when an
 * assertion leaves early. Two Frame tests check when a pixel buffer is shared, converted or handed
 * over.
 */
#include "media/video/yuv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "media/video/frame.hpp"
#include "video/yuv/yuv_internal.hpp"

using namespace media::video;
using namespace media::video::yuv;

namespace {

struct Rgba {
    int r, g, b, a;
};
// Red sits in the lowest byte and alpha in the highest, so a little-endian machine stores the
// value in memory as R, G, B, A. The tests below that copy four output bytes into a std::uint32_t
// rely on that order. For example 0xFF0018FF unpacks to (255, 24, 0, 255).
Rgba unpack(std::uint32_t v) { return {int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}; }

}  // namespace

// The wanted values follow from the sums in previous_pixel further down. For (81, 90, 240) red is
// 18151621 >> 16 = 276, clamped to 255, green is 1612303 >> 16 = 24, and blue is negative and
// clamps to 0.
TEST(YuvPixel, FormulaTable) {
    struct Case {
        int y, u, v;
        Rgba want;
    };
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0, 255}},        // black
        {235, 128, 128, {255, 255, 255, 255}}, // white
        {128, 128, 128, {130, 130, 130, 255}}, // mid grey
        {0, 128, 128, {0, 0, 0, 255}},         // below the range clamps
        {255, 128, 128, {255, 255, 255, 255}}, // above the range clamps
        {81, 90, 240, {255, 24, 0, 255}},
        {63, 102, 240, {255, 1, 0, 255}},  // red after a round trip through convert_yuv
        {16, 240, 128, {0, 0, 237, 255}},  // strong blue difference
    };
    for (const auto& c : cases) {
        Rgba got = unpack(yuv_pixel_to_rgba(std::uint8_t(c.y), std::uint8_t(c.u), std::uint8_t(c.v)));
        EXPECT_EQ(got.r, c.want.r) << c.y << "," << c.u << "," << c.v;
        EXPECT_EQ(got.g, c.want.g) << c.y << "," << c.u << "," << c.v;
        EXPECT_EQ(got.b, c.want.b) << c.y << "," << c.u << "," << c.v;
        EXPECT_EQ(got.a, 255);
    }
}

// Each case is a single 4:4:4 pixel with neutral chroma, so only the rounding of luma decides the
// grey. Without the clamp, (4095 + 8) >> 4 = 256 would wrap to 0 in a byte and turn white into
// black.
TEST(YuvToRgba, DeepSamplesAreRoundedDownToEightBits) {
    // 10-bit: (s + 2) >> 2, 12-bit: (s + 8) >> 4, clamped to 255.
    struct Case {
        std::uint32_t depth;
        std::uint16_t y;
        int want_grey;
    };
    const Case cases[] = {
        {10, 1023, 255},      // 256 clamps to 255
        {10, 512, 130},       // 128 -> mid grey
        {10, 64, 0},          // 16 -> black
        {12, 128 * 16, 130},  // 128
        {12, 4095, 255},
    };
    for (const auto& c : cases) {
        // Samples deeper than 8 bits take two bytes, low byte first: 1023 becomes 255, 3. The
        // strides of this one-pixel picture are 2 because they count bytes, not samples.
        std::uint8_t yb[2] = {std::uint8_t(c.y & 255), std::uint8_t(c.y >> 8)};
        // Neutral chroma scaled to the depth: 512 for 10 bits and 2048 for 12. Both round back to
        // 128, which adds no colour.
        const std::uint16_t mid = std::uint16_t(128u << (c.depth - 8));
        std::uint8_t ub[2] = {std::uint8_t(mid & 255), std::uint8_t(mid >> 8)};
        YuvPlanes p;
        p.y = yb;
        p.u = ub;
        p.v = ub;
        p.y_stride = 2;
        p.uv_stride = 2;
        p.width = 1;
        p.height = 1;
        p.bit_depth = c.depth;
        p.layout = ChromaLayout::I444;
        auto out = yuv_to_rgba(p);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(out[0], c.want_grey) << c.depth << " " << c.y;
        EXPECT_EQ(out[1], c.want_grey);
        EXPECT_EQ(out[3], 255);
    }
}

// I400 must give equal red, green and blue from luma alone, the same greys that neutral chroma
// gives: 128 becomes 130, as in the formula table.
TEST(YuvToRgba, MonochromeNeverReadsChroma) {
    std::vector<std::uint8_t> y = {16, 128, 235, 128};
    YuvPlanes p;
    p.y = y;  // u and v stay empty: reading them would be out of bounds
    p.y_stride = 2;
    p.width = 2;
    p.height = 2;
    p.layout = ChromaLayout::I400;
    auto out = yuv_to_rgba(p);
    const std::uint8_t want[] = {0, 130, 255, 130};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(out[i * 4], want[i]);
        EXPECT_EQ(out[i * 4 + 1], want[i]);
        EXPECT_EQ(out[i * 4 + 2], want[i]);
    }
}

// Halving the column gives 2 >> 1 = 1, so the last pixel of an odd row has a chroma sample to
// itself. The chroma size must therefore round up, (3 + 1) / 2 = 2; rounded down, column 2 would
// read beyond its chroma row.
TEST(YuvToRgba, OddSizesReuseTheLastChromaSample) {
    // 3x3 I420: chroma is 2x2; column 2 and row 2 use chroma index 1.
    std::vector<std::uint8_t> y(9, 81);
    std::vector<std::uint8_t> u = {128, 90, 128, 90};
    std::vector<std::uint8_t> v = {128, 240, 128, 240};
    YuvPlanes p;
    p.y = y;
    p.u = u;
    p.v = v;
    p.y_stride = 3;
    p.uv_stride = 2;
    p.width = 3;
    p.height = 3;
    p.layout = ChromaLayout::I420;
    auto out = yuv_to_rgba(p);
    // Finds a pixel's four bytes by row and column: (2, 2) starts at byte (2 * 3 + 2) * 4 = 32 of
    // 36.
    auto px = [&](int r, int c) { return &out[(r * 3 + c) * 4]; };
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(px(r, 2)[0], 255);  // (81, 90, 240) -> (255, 24, 0)
        EXPECT_EQ(px(r, 2)[1], 24);
        EXPECT_EQ(px(r, 0)[1], px(r, 0)[0]);  // neutral chroma -> grey
    }
    EXPECT_EQ(px(2, 2)[1], 24);
}

// V stays neutral, so a pixel's blue depends only on the U sample it was given. With luma 128 the
// four I444 samples 90, 200, 30 and 160 give blue 50, 255, 0 and 198, so a wrong index cannot pass
// unnoticed.
TEST(YuvToRgba, LayoutsPickTheirChromaSamples) {
    // A 2x2 picture whose chroma planes differ by position; check the sample each pixel uses.
    struct Case {
        ChromaLayout layout;
        std::int64_t uv_stride;
        std::vector<std::uint8_t> u;
        int expect_index[4];  // chroma index used by pixels (0,0) (0,1) (1,0) (1,1)
    };
    const Case cases[] = {
        {ChromaLayout::I420, 1, {90}, {0, 0, 0, 0}},
        {ChromaLayout::I422, 1, {90, 200}, {0, 0, 1, 1}},
        {ChromaLayout::I444, 2, {90, 200, 30, 160}, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> y(4, 128);
        std::vector<std::uint8_t> v(c.u.size(), 128);
        YuvPlanes p;
        p.y = y;
        p.u = c.u;
        p.v = v;
        p.y_stride = 2;
        p.uv_stride = c.uv_stride;
        p.width = 2;
        p.height = 2;
        p.layout = c.layout;
        auto out = yuv_to_rgba(p);
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t u = c.u[std::size_t(c.expect_index[i])];
            const std::uint32_t want = yuv_pixel_to_rgba(128, u, 128);
            // The shift binds tighter than the mask, so this takes bits 16 to 23, the blue
            // channel, to compare with byte 2 of the pixel.
            EXPECT_EQ(out[std::size_t(i) * 4 + 2], want >> 16 & 255) << int(c.layout) << " pixel " << i;
        }
    }
}

// Below 500000 pixels, or when the parallelism is unknown, the answer is 1; otherwise it is the
// available count, at most 8. The cases 499999 and 500000 fix the threshold as inclusive.
TEST(YuvThreads, ThreadCountDecisions) {
    struct Case {
        std::uint64_t pixels;
        std::optional<unsigned> available;
        unsigned want;
    };
    const Case cases[] = {
        {499999, 16, 1},           // below the threshold: calling thread
        {500000, 16, 8},           // capped at 8
        {500000, std::nullopt, 1}, // unknown parallelism
        {500000, 4, 4},
        {3840 * 2160, 2, 2},
        {500000, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(conversion_threads(c.pixels, c.available), c.want) << c.pixels;
    }
}

// Bands are half-open row ranges that cover the rows once and in order. Their height is the row
// count divided by the thread count, rounded up: 10 rows over 4 threads give 3, leaving one row
// for the last band. Nine rows also give 3, so three bands use them all and a fourth would be the
// empty {9, 9}.
TEST(YuvThreads, BandSplits) {
    using Bands = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(row_bands(1000, 8), (Bands{{0, 125}, {125, 250}, {250, 375}, {375, 500}, {500, 625}, {625, 750},
                                         {750, 875}, {875, 1000}}));
    EXPECT_EQ(row_bands(3, 8), (Bands{{0, 1}, {1, 2}, {2, 3}}));        // only 3 bands start
    EXPECT_EQ(row_bands(10, 4), (Bands{{0, 3}, {3, 6}, {6, 9}, {9, 10}})); // last band shorter
    EXPECT_EQ(row_bands(9, 4), (Bands{{0, 3}, {3, 6}, {6, 9}}));          // an empty band is not started
    EXPECT_EQ(row_bands(5, 1), (Bands{{0, 5}}));
}

TEST(YuvThreads, BandedConversionMatchesRowByRow) {
    // 1000 x 600 = 600000 pixels: above the threshold, so the banded path runs on a multi-core machine.
    const std::uint32_t w = 1000, h = 600;
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
    // From one row to the next the ramp moves on by 7000 mod 256 = 88, plus 1 for the row number.
    // Neighbouring rows thus differ, and a band written one row off would show.
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::uint8_t(i * 7 + i / w);
    for (std::size_t i = 0; i < u.size(); ++i) {
        u[i] = std::uint8_t(i * 3);
        v[i] = std::uint8_t(255 - i * 5);
    }
    YuvPlanes p;
    p.y = y;
    p.u = u;
    p.v = v;
    p.y_stride = w;
    p.uv_stride = w / 2;
    p.width = w;
    p.height = h;
    p.layout = ChromaLayout::I420;
    auto banded = yuv_to_rgba(p);
    std::vector<std::uint8_t> serial(std::size_t(w) * h * 4);
    // The reference converts rows 0 to h in one call. The argument just before the width is the
    // vertical chroma shift: 1 here, because two luma rows share a chroma row.
    yuv_rows_to_rgba(p, 0, h, 1, 1, w, serial);
    EXPECT_EQ(banded, serial);

    // NV12 of the same picture gives the same pixels.
    std::vector<std::uint8_t> uv(std::size_t(w) * (h / 2));
    for (std::uint32_t r = 0; r < h / 2; ++r) {
        for (std::uint32_t c = 0; c < w / 2; ++c) {
            // NV12 stores U and V as byte pairs. As w is even, a row of w / 2 pairs takes exactly
            // w bytes, which is why w serves as the stride of both planes in the call below.
            uv[r * w + 2 * c] = u[r * (w / 2) + c];
            uv[r * w + 2 * c + 1] = v[r * (w / 2) + c];
        }
    }
    EXPECT_EQ(nv12_to_rgba(y, w, uv, w, w, h), serial);
}

// The pair's byte offset is the column with its lowest bit cleared. Three pixels therefore need
// two whole pairs, so the chroma row is 4 bytes long, one more than the width.
TEST(Nv12, OddWidthUsesTheEvenPair) {
    // 3x1: pixel 2 reads the pair at byte 2.
    std::vector<std::uint8_t> y = {81, 81, 81};
    std::vector<std::uint8_t> uv = {128, 128, 90, 240};
    auto out = nv12_to_rgba(y, 3, uv, 4, 3, 1);
    EXPECT_EQ(out[0], out[1]);  // grey
    EXPECT_EQ(out[8], 255);
    EXPECT_EQ(out[9], 24);
    EXPECT_EQ(out[10], 0);
}

TEST(ConvertYuv, ColourTable) {
    struct Case {
        std::uint8_t r, g, b;
        int y, u, v;
    };
    const Case cases[] = {
        {255, 255, 255, 235, 128, 128},
        {0, 0, 0, 16, 128, 128},
        {255, 0, 0, 63, 102, 240},
        {0, 0, 255, 32, 240, 118},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> rgba;
        // Four equal pixels make the averaged chroma that of the colour itself, so the table tests
        // the colour sums alone. The alpha of 7 must have no effect on them.
        for (int i = 0; i < 4; ++i) rgba.insert(rgba.end(), {c.r, c.g, c.b, 7});
        auto img = convert_yuv(rgba, 2, 2);
        ASSERT_EQ(img.y.size(), 4u);
        ASSERT_EQ(img.u.size(), 1u);
        EXPECT_EQ(img.y[0], c.y);
        EXPECT_EQ(img.u[0], c.u);
        EXPECT_EQ(img.v[0], c.v);
    }
}

// Chroma sizes round down here, unlike the planes read by yuv_to_rgba: a width of 1 leaves 1 / 2 =
// 0 chroma columns and so an empty plane, and 5 x 3 gives 2 x 1 = 2 samples. Luma keeps the full
// 15.
TEST(ConvertYuv, PlaneSizes) {
    EXPECT_TRUE(convert_yuv(std::vector<std::uint8_t>(1 * 4 * 4, 0), 1, 4).u.empty());
    auto img = convert_yuv(std::vector<std::uint8_t>(5 * 3 * 4, 255), 5, 3);
    EXPECT_EQ(img.y.size(), 15u);
    EXPECT_EQ(img.u.size(), 2u);
    EXPECT_EQ(img.v.size(), 2u);
}

TEST(Frame, ToRgbaSharesOrConverts) {
    auto buf = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(2 * 2 * 4, 9));
    Frame rgba{{}, FramePixels{FramePixels::Rgba{buf}}, 2, 2};
    // Equal addresses show that RGBA pixels are passed on without a copy, so whoever holds the
    // result shares the frame's buffer.
    EXPECT_EQ(rgba.to_rgba().get(), buf.get());

    auto luma = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4, 235));
    auto chroma = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(2, 128));
    Frame nv12{{}, FramePixels{FramePixels::Nv12{luma, chroma}}, 2, 2};
    auto a = nv12.to_rgba();
    // Both results are alive at once, so different addresses mean two separate conversions and not
    // one freed block used again. A caller that needs the pixels twice should keep the first
    // result.
    auto b = nv12.to_rgba();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(*a, std::vector<std::uint8_t>(16, 255));
}

TEST(Frame, IntoImageTakesTheBufferWhenAlone) {
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4, 1));
    // The address has to be noted before the pointer is moved into the frame, since owned is null
    // afterwards.
    const std::uint8_t* data = owned->data();
    Frame f{{}, FramePixels{FramePixels::Rgba{std::move(owned)}}, 1, 1};
    auto img = std::move(f).into_image();
    EXPECT_EQ(img.pixels.data(), data);  // taken over, not copied

    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(4, 2));
    Frame g{{}, FramePixels{FramePixels::Rgba{shared}}, 1, 1};
    // The test still holds shared, so the frame is not the only owner. Taking the buffer here
    // would empty it under the other holder; the pixels must be copied instead.
    auto copy = std::move(g).into_image();
    EXPECT_NE(copy.pixels.data(), shared->data());
    EXPECT_EQ(copy.pixels, *shared);
}

namespace {

// Runs f(vector, wide) with each set of kernels the machine may pick: the 512-bit ones, the 256-bit
// ones, the portable loops (where the machine lacks one, the next is used), then restores the choice.
template <class F>
void for_each_kernel(F&& f) {
    // The destructor runs however the function is left, so later tests start with both switches
    // on.
    struct Restore {
        ~Restore() {
            media::video::yuv::detail::set_vector_kernels(true);
            media::video::yuv::detail::set_wide_vector_kernels(true);
        }
    } restore;
    for (const auto& [vector, wide] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, false}}) {
        media::video::yuv::detail::set_vector_kernels(vector);
        media::video::yuv::detail::set_wide_vector_kernels(wide);
        // An ASSERT that fails inside f returns from f alone; the loop goes on, and the remaining
        // kernels are still tested.
        f(vector, wide);
    }
}

// 8-bit planes without padding: rows of w luma and (w + 1) / 2 chroma samples.
YuvPlanes packed_planes(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                        std::span<const std::uint8_t> v, std::uint32_t w, std::uint32_t h, ChromaLayout layout) {
    // The planes are views, so the caller's vectors must outlive the result. The chroma stride
    // suits I420 and I422, which halve the width; I444 would need w.
    YuvPlanes p;
    p.y = y;
    p.u = u;
    p.v = v;
    p.y_stride = w;
    p.uv_stride = (w + 1) / 2;
    p.width = w;
    p.height = h;
    p.layout = layout;
    return p;
}

}  // namespace

TEST(YuvToRgba, EveryPathMatchesThePixelFormula) {
    // Random samples over many widths (the vector kernels work in blocks of 64 and 16 with a scalar
    // tail), with each set of kernels.
    for_each_kernel([&](bool vector, bool wide) {
        // The seed starts afresh inside the lambda, so each set of kernels sees the same samples
        // and a failure can be compared between them.
        std::uint32_t seed = 12345;
        auto rnd = [&] {
            // The multiplication wraps at 32 bits by design. Bits 16 to 23 are used because the
            // lowest bits of such a generator repeat after a few steps.
            seed = seed * 1103515245u + 12345u;
            return std::uint8_t(seed >> 16);
        };
        for (std::uint32_t w : {1u, 2u, 7u, 15u, 16u, 17u, 31u, 33u, 63u, 64u, 65u, 100u, 129u, 200u}) {
            const std::uint32_t h = 5;
            const std::uint32_t cw = (w + 1) / 2;
            // Rows carry 3 spare luma bytes and 5 spare chroma bytes, filled with random values
            // too, so a kernel that mistakes the width for the stride gives wrong pixels. Chroma
            // has h rows, as I422 needs; I420 uses only the first three.
            std::vector<std::uint8_t> y(std::size_t(w + 3) * h), u(std::size_t(cw + 5) * h), v(u.size());
            for (auto* plane : {&y, &u, &v}) {
                for (auto& b : *plane) b = rnd();
            }
            for (auto layout : {ChromaLayout::I420, ChromaLayout::I422}) {
                const std::uint32_t ys = layout == ChromaLayout::I420 ? 1 : 0;
                YuvPlanes p;
                p.y = y;
                p.u = u;
                p.v = v;
                p.y_stride = w + 3;
                p.uv_stride = cw + 5;
                p.width = w;
                p.height = h;
                p.layout = layout;
                auto out = yuv_to_rgba(p);
                for (std::uint32_t r = 0; r < h; ++r) {
                    for (std::uint32_t c = 0; c < w; ++c) {
                        // For w = 7, where cw is 4, the I420 pixel at row 3, column 5 uses chroma
                        // (3 >> 1) * 9 + (5 >> 1) = 11. I422 does not halve the row and uses 3 * 9
                        // + 2 = 29.
                        const std::size_t ci = std::size_t(r >> ys) * (cw + 5) + (c >> 1);
                        const std::uint32_t want = yuv_pixel_to_rgba(y[r * (w + 3) + c], u[ci], v[ci]);
                        std::uint32_t got;
                        // The output is a byte vector, so memcpy is the defined way to read a
                        // pixel as one 32-bit value.
                        std::memcpy(&got, &out[(std::size_t(r) * w + c) * 4], 4);
                        ASSERT_EQ(got, want) << "w " << w << " layout " << int(layout) << " at " << r << "," << c
                                             << " vector " << vector << " wide " << wide;
                    }
                }
            }
            // NV12 with a padded chroma stride.
            const std::size_t uv_stride = 2 * cw + 6;
            std::vector<std::uint8_t> uv(uv_stride * ((h + 1) / 2));
            for (auto& b : uv) b = rnd();
            auto nv = nv12_to_rgba(y, w + 3, uv, uv_stride, w, h);
            for (std::uint32_t r = 0; r < h; ++r) {
                for (std::uint32_t c = 0; c < w; ++c) {
                    // For w = 7 the stride is 2 * 4 + 6 = 14, so row 3, column 5 finds U at 1 * 14
                    // + 4 = 18 and V at 19.
                    const std::size_t at = std::size_t(r / 2) * uv_stride + (c & ~1u);
                    const std::uint32_t want = yuv_pixel_to_rgba(y[r * (w + 3) + c], uv[at], uv[at + 1]);
                    std::uint32_t got;
                    std::memcpy(&got, &nv[(std::size_t(r) * w + c) * 4], 4);
                    ASSERT_EQ(got, want) << "nv12 w " << w << " at " << r << "," << c << " vector " << vector
                                         << " wide " << wide;
                }
            }
        }
    });
}

TEST(YuvToRgba, OutputsAtEveryAlignmentMatchThePixelFormula) {
    // Large pictures are written with streamed stores from the first 64-byte boundary of a row on: outputs
    // starting anywhere within a line, row pairs whose starts differ within a line, rows too short to
    // reach a boundary, ranges starting on an odd row, for each set of kernels, streamed and not. Every
    // pixel must follow the formula and no byte outside the output may change.
    struct Restore {
        // Declared before the loops, so the streaming setting is also put back if a check ends the
        // test early.
        ~Restore() { media::video::yuv::detail::set_streamed_bytes(std::nullopt); }
    } restore;
    std::uint32_t seed = 777;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return std::uint8_t(seed >> 16);
    };
    for_each_kernel([&](bool vector, bool wide) {
        for (const bool streamed : {true, false}) {
            // A limit of 0 bytes brings streamed stores to these small pictures, which are at most
            // 203 * 6 * 4 = 4872 bytes; nullopt leaves the usual choice in force.
            media::video::yuv::detail::set_streamed_bytes(streamed ? std::optional<std::size_t>(0) : std::nullopt);
            // The row length decides how alignment changes down the picture. 128 pixels are 512
            // bytes, so all rows start at the same place within a 64-byte line; 70 pixels are 280
            // bytes and move each row on by 24.
            for (std::uint32_t w : {20u, 70u, 128u, 150u, 203u}) {
                const std::uint32_t h = 6, cw = (w + 1) / 2;
                std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * h), v(u.size());
                for (auto* plane : {&y, &u, &v}) {
                    for (auto& b : *plane) b = rnd();
                }
                const YuvPlanes p = packed_planes(y, u, v, w, h, ChromaLayout::I420);
                for (std::uint32_t first : {0u, 1u}) {
                    const std::size_t bytes = std::size_t(h - first) * w * 4;
                    for (std::size_t offset : {0u, 1u, 2u, 4u, 8u, 12u, 16u, 28u, 32u, 44u, 56u, 60u}) {
                        // 64 guard bytes either side, the output at `offset` past a 64-byte boundary.
                        std::vector<std::uint8_t> buffer(bytes + 256, 0xA5);
                        // Bytes to skip to reach a 64-byte boundary, where the outer modulo turns
                        // 64 into 0 for a buffer already on one. With lead at most 63 and offset
                        // at most 60, the 256 extra bytes leave at least 256 - 63 - 64 - 60 = 69
                        // guard bytes after the output.
                        const std::size_t lead = (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;
                        const std::size_t at = lead + 64 + offset;
                        yuv_rows_to_rgba(p, first, h, 1, 1, w, std::span(buffer.data() + at, bytes));
                        const auto where = [&] {
                            return testing::Message() << "w " << w << " from row " << first << " offset " << offset
                                                      << " streamed " << streamed << " vector " << vector << " wide "
                                                      << wide;
                        };
                        // A store that rounds the start down or the end up to a whole line would
                        // replace some 0xA5 here, even though the pixels themselves might be
                        // right.
                        for (std::size_t i = 0; i < buffer.size(); ++i) {
                            if (i < at || i >= at + bytes) {
                                ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " " << where();
                            }
                        }
                        for (std::uint32_t r = first; r < h; ++r) {
                            for (std::uint32_t c = 0; c < w; ++c) {
                                // Chroma follows the picture's row, while the output position
                                // below counts from first. Starting at row 1, the first output row
                                // uses chroma row 0 and the next one already uses chroma row 1, so
                                // rows must not be paired from the start of the range.
                                const std::size_t ci = std::size_t(r / 2) * cw + c / 2;
                                std::uint32_t got;
                                std::memcpy(&got, buffer.data() + at + (std::size_t(r - first) * w + c) * 4, 4);
                                ASSERT_EQ(got, yuv_pixel_to_rgba(y[std::size_t(r) * w + c], u[ci], v[ci]))
                                    << "at " << r << "," << c << " " << where();
                            }
                        }
                    }
                }
                // Whole pictures in their own buffers, planar and NV12.
                const auto planar = yuv_to_rgba(p);
                std::vector<std::uint8_t> uv(std::size_t(2 * cw) * ((h + 1) / 2));
                // The loop stops at the (h + 1) / 2 = 3 chroma rows that I420 uses, although u and
                // v were filled for 6.
                for (std::size_t i = 0; i < uv.size() / 2; ++i) {
                    uv[2 * i] = u[i];
                    uv[2 * i + 1] = v[i];
                }
                const auto nv12 = nv12_to_rgba(y, w, uv, 2 * cw, w, h);
                for (std::uint32_t r = 0; r < h; ++r) {
                    for (std::uint32_t c = 0; c < w; ++c) {
                        const std::size_t ci = std::size_t(r / 2) * cw + c / 2;
                        const std::uint32_t want = yuv_pixel_to_rgba(y[std::size_t(r) * w + c], u[ci], v[ci]);
                        std::uint32_t got_planar, got_nv12;
                        std::memcpy(&got_planar, &planar[(std::size_t(r) * w + c) * 4], 4);
                        std::memcpy(&got_nv12, &nv12[(std::size_t(r) * w + c) * 4], 4);
                        ASSERT_EQ(got_planar, want) << "planar w " << w << " at " << r << "," << c << " streamed "
                                                    << streamed << " vector " << vector << " wide " << wide;
                        ASSERT_EQ(got_nv12, want) << "nv12 w " << w << " at " << r << "," << c << " streamed "
                                                  << streamed << " vector " << vector << " wide " << wide;
                    }
                }
            }
        }
    });
}

namespace {

// The conversion as it was before the vector kernels were reworked: one pixel at a time, 32-bit sums.
void previous_pixel(std::uint8_t* out, std::int32_t y, std::int32_t u, std::int32_t v) {
    // Sums can leave the byte range at both ends, so the clamp has to come before the narrowing
    // cast.
    auto clamp = [](std::int32_t x) { return std::uint8_t(x < 0 ? 0 : (x > 255 ? 255 : x)); };
    // Fixed point with 16 fraction bits. The constant is 16 * 76309 - 32768: it takes off the
    // black level of 16 and adds one half. Luma 128 gives 8579376 >> 16 = 130. The largest sums
    // stay near 36 million, far inside 32 bits.
    const std::int32_t base = 76309 * y - 1188176;
    const std::int32_t du = u - 128, dv = v - 128;
    out[0] = clamp((base + 117489 * dv) >> 16);
    out[1] = clamp((base - 13975 * du - 34925 * dv) >> 16);
    out[2] = clamp((base + 138438 * du) >> 16);
    out[3] = 255;
}

}  // namespace

TEST(YuvToRgba, RandomFramesMatchThePreviousConversion) {
    // Whole random frames of odd and even sizes, converted at once, in row ranges starting on odd
    // rows, and as NV12; every byte must equal the previous routine's.
    std::uint32_t seed = 99;
    auto rnd = [&] {
        seed = seed * 1664525u + 1013904223u;
        return std::uint8_t(seed >> 24);
    };
    struct Size {
        std::uint32_t w, h;
    };
    // 1920 x 1080 is above the 500000-pixel threshold for threads, 643 x 481 = 309283 is below it,
    // and 33 x 7 has rows with little room for vector blocks. The last two are odd in both
    // directions.
    for (const Size sz : {Size{1920, 1080}, Size{643, 481}, Size{33, 7}}) {
        const std::uint32_t w = sz.w, h = sz.h, cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(cw) * ch), v(u.size());
        for (auto* plane : {&y, &u, &v}) {
            for (auto& b : *plane) b = rnd();
        }
        for (auto layout : {ChromaLayout::I420, ChromaLayout::I422}) {
            const std::uint32_t ys = layout == ChromaLayout::I420 ? 1 : 0;
            // I422 needs one chroma row for each luma row, but the planes hold only ch of them, so
            // that layout converts just the top ch rows. Using h would read past the end of u and
            // v.
            const YuvPlanes p = packed_planes(y, u, v, w, layout == ChromaLayout::I420 ? h : ch, layout);
            std::vector<std::uint8_t> want(std::size_t(w) * p.height * 4);
            for (std::uint32_t r = 0; r < p.height; ++r) {
                for (std::uint32_t c = 0; c < w; ++c) {
                    const std::size_t ci = std::size_t(r >> ys) * cw + (c >> 1);
                    previous_pixel(&want[(std::size_t(r) * w + c) * 4], y[std::size_t(r) * w + c], u[ci], v[ci]);
                }
            }
            // The vectors are compared inside EXPECT_TRUE, so a mismatch does not make the test
            // print millions of bytes.
            EXPECT_TRUE(yuv_to_rgba(p) == want) << w << "x" << h << " layout " << int(layout);
            const std::uint32_t first = 1, end = p.height;
            std::vector<std::uint8_t> part(std::size_t(end - first) * w * 4);
            // Output for a row range starts at the beginning of its own buffer, so part lines up
            // with want from row 1 on. The vertical shift ys is 1 for I420 and 0 for I422.
            yuv_rows_to_rgba(p, first, end, 1, ys, w, part);
            EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + std::size_t(first) * w * 4))
                << w << "x" << h << " rows from 1, layout " << int(layout);
            if (layout == ChromaLayout::I420) {
                std::vector<std::uint8_t> uv(std::size_t(2 * cw) * ch);
                for (std::size_t i = 0; i < u.size(); ++i) {
                    uv[2 * i] = u[i];
                    uv[2 * i + 1] = v[i];
                }
                EXPECT_TRUE(nv12_to_rgba(y, w, uv, 2 * cw, w, h) == want) << w << "x" << h << " nv12";
            }
        }
    }
}

TEST(YuvToRgba, EverySampleCombinationMatchesThePixelFormula) {
    // All 256^3 Y, U, V combinations through each kernel, as I420 and as NV12: U is the chroma column
    // and V the chroma row of a 256 x 256 chroma plane, and 64 luma frames give each chroma sample's
    // 2 x 2 pixels every Y value. Rows are 512 pixels, whole blocks for every vector width.
    constexpr std::uint32_t w = 512, h = 512;
    std::vector<std::uint8_t> u(256 * 256), v(u.size()), uv(2 * u.size()), y(std::size_t(w) * h);
    for (std::uint32_t i = 0; i < 256; ++i) {
        for (std::uint32_t j = 0; j < 256; ++j) {
            u[i * 256 + j] = std::uint8_t(j);
            v[i * 256 + j] = std::uint8_t(i);
            uv[i * 512 + 2 * j] = std::uint8_t(j);
            uv[i * 512 + 2 * j + 1] = std::uint8_t(i);
        }
    }
    // The formula's results are worked out once and looked up for each kernel. The index packs Y,
    // U and V into 24 bits, and the table takes 64 MiB.
    std::vector<std::uint32_t> table(256 * 256 * 256);
    for (std::uint32_t yy = 0; yy < 256; ++yy) {
        for (std::uint32_t uu = 0; uu < 256; ++uu) {
            for (std::uint32_t vv = 0; vv < 256; ++vv) {
                table[(yy << 16) | (uu << 8) | vv] =
                    yuv_pixel_to_rgba(std::uint8_t(yy), std::uint8_t(uu), std::uint8_t(vv));
            }
        }
    }
    for_each_kernel([&](bool vector, bool wide) {
        for (std::uint32_t base = 0; base < 256; base += 4) {
            for (std::uint32_t r = 0; r < h; ++r) {
                for (std::uint32_t c = 0; c < w; ++c) {
                    // The two low bits of luma come from the pixel's place in its 2 x 2 block:
                    // base 8 gives 8 and 9 in even rows, 10 and 11 in odd ones. With base going up
                    // in fours to 252, each value from 0 to 255 meets each chroma pair once.
                    y[std::size_t(r) * w + c] = std::uint8_t(base + (r & 1) * 2 + (c & 1));
                }
            }
            YuvPlanes p;
            p.y = y;
            p.u = u;
            p.v = v;
            p.y_stride = w;
            p.uv_stride = 256;
            p.width = w;
            p.height = h;
            p.layout = ChromaLayout::I420;
            const auto planar = yuv_to_rgba(p);
            const auto nv12 = nv12_to_rgba(y, w, uv, 512, w, h);
            // Mismatches are counted and checked once per frame, which keeps the assertion out of
            // a loop that runs about 50 million times over the three kernel sets.
            std::size_t wrong_planar = 0, wrong_nv12 = 0;
            for (std::uint32_t r = 0; r < h; ++r) {
                for (std::uint32_t c = 0; c < w; ++c) {
                    const std::size_t at = std::size_t(r) * w + c;
                    // The chroma planes hold their own coordinates, so U is c / 2 and V is r / 2.
                    // With base 8, the pixel at row 5, column 6 has Y 10, U 3 and V 2.
                    const std::uint32_t want = table[(std::uint32_t(y[at]) << 16) | ((c / 2) << 8) | (r / 2)];
                    std::uint32_t got_planar, got_nv12;
                    std::memcpy(&got_planar, &planar[at * 4], 4);
                    std::memcpy(&got_nv12, &nv12[at * 4], 4);
                    wrong_planar += got_planar != want;
                    wrong_nv12 += got_nv12 != want;
                }
            }
            ASSERT_EQ(wrong_planar, 0u) << "I420, luma from " << base << ", vector " << vector << " wide " << wide;
            ASSERT_EQ(wrong_nv12, 0u) << "NV12, luma from " << base << ", vector " << vector << " wide " << wide;
        }
    });
}
