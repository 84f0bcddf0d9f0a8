#include <gtest/gtest.h>

#include "pixorafe/ingest/thumbhash.hpp"

namespace {

using namespace pixorafe::ingest;

std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, bool alpha) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::size_t i = (std::size_t{y} * w + x) * 4;
            px[i] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
            px[i + 1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
            px[i + 2] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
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
    EXPECT_NEAR(avg.r, 200 / 255.0, 0.03);
    EXPECT_NEAR(avg.g, 100 / 255.0, 0.03);
    EXPECT_NEAR(avg.b, 50 / 255.0, 0.03);
    EXPECT_EQ(avg.a, 1.0);
}

TEST(ThumbHash, RefusesLargeOrInconsistentPictures) {
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(101, 10, std::vector<std::uint8_t>(101 * 10 * 4)));
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(10, 10, std::vector<std::uint8_t>(10)));
    EXPECT_FALSE(thumbhash::rgba_to_thumbhash(0, 10, {}));
}

}  // namespace
