/*
 * Checks the thumbhash encoder and decoder against fixed expectations. Synthetic pictures go
 * through rgba_to_thumbhash, and the result is either compared as hex with known hashes or passed
 * on to thumbhash_average and thumbhash_to_rgba, whose colours and sizes are then checked.
 * Malformed input must come back as an error from both directions. The last test skips the encoder
 * and compares decoded pixels with vectors read from a file. The tests share no state, only the
 * small helpers that build pictures and convert hex.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pixorafe/ingest/thumbhash.hpp"

namespace {

using namespace pixorafe::ingest;

// Red ramps from 0 to 255 across and green from 0 to 255 downwards, which the decoding test relies
// on; blue is a wrapping pattern. The expected hashes below belong to exactly these bytes, so any
// change to a formula invalidates them.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, bool alpha) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::size_t i = (std::size_t{y} * w + x) * 4;
            // The last column gets exactly 255. A width of 1 would divide by zero, so it yields 0
            // instead, as the 1x1 case needs.
            px[i] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
            px[i + 1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
            px[i + 2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
            // With alpha, the diagonals where x + y is a multiple of 5 are fully transparent, and
            // the rest stays between 128 and 255: x = 42 gives 255 - 126 = 129, x = 43 wraps to
            // 255 - 1 = 254.
            px[i + 3] = alpha ? ((x + y) % 5 == 0 ? 0 : static_cast<std::uint8_t>(255 - (x * 3) % 128)) : 255;
        }
    return px;
}

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s.push_back(d[c >> 4]);
        s.push_back(d[c & 15]);
    }
    return s;
}

// Hashes of the reference encoder for these pictures. (Pictures whose coefficients land exactly on a
// rounding edge depend on the last bit of cos() and are left out.)
TEST(ThumbHash, MatchesTheReferenceEncoder) {
    struct Case {
        std::uint32_t w, h;
        bool alpha;
        const char* hash;
    } cases[] = {
        {100, 67, false, "dff7093d9a8087778088887878788878707007f878"},
        {40, 100, false, "df070a331a70807777877777807008f878"},
        {50, 37, true, "dff785249219808570768868071777708ee73f7c7878788707"},
        {17, 100, true, "dff78929140b7070777777708108f7788f788787877888"},
        {64, 64, false, "df070a3f1a70867770788777777887777777070888808f07"},
        {100, 10, true, "e0f7892192197085707787718009f788a9f97888878787"},
        {1, 1, false, "000802070000000000000000000000000000000000000000"},
    };
    for (const auto& c : cases) {
        auto h = thumbhash::rgba_to_thumbhash(c.w, c.h, picture(c.w, c.h, c.alpha));
        // An assertion, not an expectation, because the next line dereferences the result.
        ASSERT_TRUE(h) << h.error();
        EXPECT_EQ(hex(*h), c.hash) << c.w << "x" << c.h;
    }
}

TEST(ThumbHash, AverageColourOfAUniformPicture) {
    std::vector<std::uint8_t> px(16 * 16 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 200;
        px[i + 1] = 100;
        px[i + 2] = 50;
        px[i + 3] = 255;
    }
    auto h = thumbhash::rgba_to_thumbhash(16, 16, px);
    ASSERT_TRUE(h);
    auto avg = thumbhash::thumbhash_average(*h);
    // The hash keeps the average only coarsely; 0.03 allows about 7.6 steps of 255.
    EXPECT_NEAR(avg.r, 200 / 255.0, 0.03);
    EXPECT_NEAR(avg.g, 100 / 255.0, 0.03);
    EXPECT_NEAR(avg.b, 50 / 255.0, 0.03);
    EXPECT_EQ(avg.a, 1.0);
}

TEST(ThumbHash, RefusesLargeOrInconsistentPictures) {
    // The buffer has the right size for 101x10, so only the width can be the reason for refusal.
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(101, 10, std::vector<std::uint8_t>(101 * 10 * 4)));
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(10, 10, std::vector<std::uint8_t>(10)));
    // An empty buffer agrees with 0 * 10 * 4 bytes, so the zero width itself has to be refused.
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(0, 10, {}));
}

TEST(ThumbHash, DecodesToThePictureItDescribes) {
    struct Case {
        std::uint32_t w, h;
        bool alpha;
        // The decoded size follows the ratio of luminance terms, not the source size: the longer
        // side is 32, and 7 by 5 terms give 32 * 5 / 7 = 22.9, rounded to 23.
        std::uint32_t out_w, out_h;
    } cases[] = {
        {100, 67, false, 32, 23},  // landscape: 7 by 5 luminance terms
        {40, 100, false, 14, 32},  // portrait: 3 by 7
        {50, 37, true, 32, 26},
        {64, 64, false, 32, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        auto h = thumbhash::rgba_to_thumbhash(c.w, c.h, picture(c.w, c.h, c.alpha));
        ASSERT_TRUE(h);
        auto p = thumbhash::thumbhash_to_rgba(*h);
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->width, c.out_w);
        EXPECT_EQ(p->height, c.out_h);
        ASSERT_EQ(p->rgba.size(), std::size_t{p->width} * p->height * 4);
        bool any_transparent = false;
        // Starts at 3 to visit the alpha bytes alone. The comparison below works both ways: an
        // opaque picture must not gain transparency either.
        for (std::size_t i = 3; i < p->rgba.size(); i += 4) any_transparent |= p->rgba[i] < 255;
        EXPECT_EQ(any_transparent, c.alpha);
        // The picture's gradient survives: red grows to the right, green downwards.
        const auto at = [&](std::uint32_t x, std::uint32_t y, int ch) {
            return p->rgba[(std::size_t{y} * p->width + x) * 4 + ch];
        };
        if (!c.alpha) {
            // Compares the two ends of the middle row, so a mirrored picture would fail.
            EXPECT_LT(at(0, p->height / 2, 0), at(p->width - 1, p->height / 2, 0));
            EXPECT_LT(at(p->width / 2, 0, 1), at(p->width / 2, p->height - 1, 1));
        }
    }

    std::vector<std::uint8_t> px(16 * 16 * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = 200;
        px[i + 1] = 100;
        px[i + 2] = 50;
        px[i + 3] = 255;
    }
    auto uniform = thumbhash::thumbhash_to_rgba(*thumbhash::rgba_to_thumbhash(16, 16, px));
    ASSERT_TRUE(uniform);
    for (std::size_t i = 0; i < uniform->rgba.size(); i += 4) {
        EXPECT_NEAR(uniform->rgba[i], 200, 8);
        EXPECT_NEAR(uniform->rgba[i + 1], 100, 8);
        EXPECT_NEAR(uniform->rgba[i + 2], 50, 8);
        EXPECT_EQ(uniform->rgba[i + 3], 255);
    }
}

TEST(ThumbHash, RefusesHashesThatDoNotDecode) {
    auto full = thumbhash::rgba_to_thumbhash(100, 67, picture(100, 67, false));
    ASSERT_TRUE(full);
    // The hash is 21 bytes long, and its header calls for all of them, so losing one must be
    // noticed.
    const std::vector<std::uint8_t> cut(full->begin(), full->end() - 1);
    EXPECT_FALSE(thumbhash::thumbhash_to_rgba(cut));
    EXPECT_FALSE(thumbhash::thumbhash_to_rgba({}));
    EXPECT_FALSE(thumbhash::thumbhash_to_rgba(std::vector<std::uint8_t>{1, 2, 3, 4}));
    // Headers with no horizontal (portrait) or no vertical (landscape) terms.
    std::vector<std::uint8_t> flat(20, 0);
    EXPECT_FALSE(thumbhash::thumbhash_to_rgba(flat));
    // The top bit of byte 4 marks landscape, so the same zero count now stands for the vertical
    // terms.
    flat[4] = 0x80;
    EXPECT_FALSE(thumbhash::thumbhash_to_rgba(flat));
}

}  // namespace

namespace {

// Inverse of hex. An odd last digit is dropped, and stoi throws when a pair does not start with a
// hex digit.
std::vector<std::uint8_t> unhex(std::string_view s) {
    std::vector<std::uint8_t> out(s.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(s.substr(2 * i, 2)), nullptr, 16));
    return out;
}

// Placeholders equal those of the published decoder (npm thumbhash 0.1.1) for the published
// encoder's hashes of gradients, stripes, discs and alpha pictures in eight shapes. The vectors
// come from tests/thumbhash-node/make_vectors.mjs. Rounding of the last bit may differ by one.
TEST(ThumbHash, DecodesAsThePublishedDecoder) {
    std::ifstream in(THUMBHASH_VECTORS);
    ASSERT_TRUE(in) << THUMBHASH_VECTORS;
    std::string hash, rgba;
    std::uint32_t w = 0, h = 0;
    int vectors = 0, alpha = 0;
    // Each record is four fields separated by whitespace. Reading stops quietly at the end or at
    // the first malformed record, which is why the count is checked afterwards.
    while (in >> hash >> w >> h >> rgba) {
        ++vectors;
        SCOPED_TRACE(hash);
        auto got = thumbhash::thumbhash_to_rgba(unhex(hash));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->width, w);
        EXPECT_EQ(got->height, h);
        const auto want = unhex(rgba);
        // Must hold before the loop below indexes both buffers by the same i.
        ASSERT_EQ(got->rgba.size(), want.size());
        int worst = 0;
        // The bytes promote to int, so the difference may be negative before abs. Keeping the
        // maximum gives one check per vector instead of one per byte.
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got->rgba[i] - want[i]));
        EXPECT_LE(worst, 1);
        for (std::size_t i = 3; i < want.size(); i += 4)
            if (want[i] != 255) {
                // Counts a vector once, at its first pixel that is not opaque.
                ++alpha;
                break;
            }
    }
    // Without this, an empty or shortened file would pass, since the loop would simply check less.
    EXPECT_EQ(vectors, 48);
    EXPECT_GT(alpha, 0) << "the vectors hold pictures with transparency";
}

}  // namespace
