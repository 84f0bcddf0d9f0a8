/*
 * Checks the Lanczos3 resizer on small made-up RGBA pictures, stored row by row with four bytes a
 * pixel. The kernel is tested first on its own, then through whole pictures whose result is known
 * from the filter's properties: flat colour stays flat, a sharp edge overshoots and hidden colour
 * stays hidden. A picture resized on one thread then serves as the reference for the same job on
 * several. The last test separates errors in the source from errors in the target size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "pixorafe/ingest/resize.hpp"

namespace {

using namespace pixorafe::ingest;

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                std::uint8_t a) {
    // The width is widened first, so the product is computed in size_t and cannot wrap at 32 bits.
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
        px[i + 3] = a;
    }
    return px;
}

TEST(Lanczos3, KernelShape) {
    EXPECT_DOUBLE_EQ(resize::lanczos3(0), 1.0);
    // The kernel is zero at whole distances other than 0. At 1 and 2 that comes out of a rounded
    // sine, hence the tolerance; from 3 on the value is cut off and must be exactly zero.
    EXPECT_NEAR(resize::lanczos3(1), 0.0, 1e-12);
    EXPECT_NEAR(resize::lanczos3(2), 0.0, 1e-12);
    EXPECT_EQ(resize::lanczos3(3), 0.0);
    EXPECT_EQ(resize::lanczos3(-3.5), 0.0);
    EXPECT_LT(resize::lanczos3(1.5), 0.0);  // the negative lobe that a bilinear filter lacks
    EXPECT_GT(resize::lanczos3(2.5), 0.0);
}

TEST(Lanczos3, ConstantPicturesStayConstant) {
    auto src = solid(301, 199, 10, 128, 250, 255);
    // 301 to 100 is a ratio of 3.01, so the source pixels fall differently under each output
    // pixel. The colour stays exact only if the weights of every output pixel add up to one.
    auto out = resize::lanczos3_rgba(src, 301, 199, 100, 67);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 100u * 67 * 4);
    for (std::size_t i = 0; i < out->size(); i += 4) {
        ASSERT_EQ((*out)[i], 10);
        ASSERT_EQ((*out)[i + 1], 128);
        ASSERT_EQ((*out)[i + 2], 250);
        ASSERT_EQ((*out)[i + 3], 255);
    }
}

TEST(Lanczos3, SharpEdgeRingsUnlikeABoxOrBilinearFilter) {
    // A 1-pixel-high step from 50 to 200 halved in width: Lanczos3 overshoots next to the edge.
    const std::uint32_t w = 64;
    std::vector<std::uint8_t> src(w * 4);
    for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t v = x < w / 2 ? 50 : 200;
        src[x * 4] = src[x * 4 + 1] = src[x * 4 + 2] = v;
        src[x * 4 + 3] = 255;
    }
    auto out = resize::lanczos3_rgba(src, w, 1, w / 2, 1);
    ASSERT_TRUE(out);
    int lo = 255, hi = 0;
    for (std::uint32_t x = 0; x < w / 2; ++x) {
        // Red is enough, as the three colours are equal.
        lo = std::min<int>(lo, (*out)[x * 4]);
        hi = std::max<int>(hi, (*out)[x * 4]);
    }
    EXPECT_LT(lo, 50);   // undershoot before the edge
    EXPECT_GT(hi, 200);  // overshoot after it
    // Halving stretches the filter's reach to six source pixels. The outermost pixels lie far
    // beyond that from the edge and must keep their exact value, also where the filter runs over
    // the picture's border.
    EXPECT_EQ((*out)[0], 50);
    EXPECT_EQ((*out)[(w / 2 - 1) * 4], 200);
}

TEST(Lanczos3, TransparentPixelsDoNotBleedTheirColour) {
    // Left half opaque red, right half fully transparent green.
    const std::uint32_t w = 40, h = 4;
    std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &src[(y * w + x) * 4];
            if (x < w / 2) {
                p[0] = 255;
                p[3] = 255;
            } else {
                // Alpha keeps the zero it was created with, so this green must carry no weight.
                // Averaging colours without regard to alpha would mix it into the pixels next to
                // the boundary.
                p[1] = 255;
            }
        }
    auto out = resize::lanczos3_rgba(src, w, h, 10, 1);
    ASSERT_TRUE(out);
    for (std::uint32_t x = 0; x < 10; ++x) {
        const std::uint8_t* p = &(*out)[x * 4];
        // Almost transparent pixels are left out, as hardly any of their colour shows.
        if (p[3] > 8) {
            EXPECT_LE(p[1], 8) << "green bled into pixel " << x;
        }
    }
}

TEST(Lanczos3, UpscalingAndOneDirection) {
    auto src = solid(3, 5, 9, 9, 9, 255);
    // Only the width changes here, and only the height in the next call, so each pass also runs
    // without the other.
    auto wide = resize::lanczos3_rgba(src, 3, 5, 7, 5);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->size(), 7u * 5 * 4);
    auto tall = resize::lanczos3_rgba(src, 3, 5, 3, 1);
    ASSERT_TRUE(tall);
    EXPECT_EQ((*tall)[0], 9);
}

// Rows shared out over threads come out exactly as on one thread: both passes, one pass alone, more
// threads than rows, odd band edges and pixels with alpha.
TEST(Lanczos3, BandsOverThreadsGiveTheOneThreadResult) {
    struct Case {
        std::uint32_t sw, sh, dw, dh;
        bool alpha;
    };
    const Case cases[] = {
        {301, 199, 100, 67, false}, {640, 480, 512, 384, true}, {97, 1001, 13, 140, false},
        {200, 3, 50, 3, false},     {3, 200, 3, 41, true},      {5, 2, 2, 1, false},
        {64, 48, 64, 48, false},    {33, 17, 70, 30, true},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        std::vector<std::uint8_t> src(std::size_t{c.sw} * c.sh * 4);
        // Opaque cases get 255 in every fourth byte; the rest is noise, in which a row mixed up
        // between bands would show.
        for (std::size_t i = 0; i < src.size(); ++i)
            src[i] = static_cast<std::uint8_t>(i % 4 == 3 && !c.alpha ? 255 : rng());
        auto one = resize::lanczos3_rgba(src, c.sw, c.sh, c.dw, c.dh);
        ASSERT_TRUE(one);
        // 300 threads are far more than the rows of the small pictures, so some of them have
        // nothing to do.
        for (unsigned threads : {2u, 3u, 4u, 7u, 300u}) {
            SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " on "
                                              << threads << " threads");
            auto banded = resize::lanczos3_rgba(src, c.sw, c.sh, c.dw, c.dh, threads);
            ASSERT_TRUE(banded);
            // Compared as a plain truth value, so a failure does not print two whole pictures; the
            // trace names the case.
            EXPECT_TRUE(*banded == *one);
        }
    }
}

TEST(Lanczos3, Errors) {
    auto a = resize::lanczos3_rgba({}, 0, 5, 1, 1);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, resize::ResizeError::Kind::Source);
    // Two pixels need 8 bytes, and 7 are refused as a source error before any are read past the
    // end. The last case has a complete source and a target width of 0, which is reported as the
    // other kind.
    auto b = resize::lanczos3_rgba(std::vector<std::uint8_t>(7), 2, 1, 1, 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, resize::ResizeError::Kind::Source);
    auto c = resize::lanczos3_rgba(std::vector<std::uint8_t>(8), 2, 1, 0, 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, resize::ResizeError::Kind::Resize);
}

}  // namespace
