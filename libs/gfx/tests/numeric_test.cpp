/*
 * Pins down the float helpers at the values where plain C++ operations are undefined or depend on
 * argument order: NaN, infinities, signed zeros and out-of-range numbers. It covers saturating
 * casts, rounding, NaN-aware min and max, and a stable sort in total order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gfx/numeric.hpp"

using namespace gfx::num;

// A plain static_cast of NaN or of a value outside the target's range is undefined behaviour;
// these must give 0 or the nearest limit.
TEST(Numeric, SaturatingCasts) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(sat_cast<std::int32_t>(nan), 0);
    EXPECT_EQ(sat_cast<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(sat_cast<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(sat_cast<std::int32_t>(3e9f), std::numeric_limits<std::int32_t>::max());
    // Truncates towards zero; flooring would give -3.
    EXPECT_EQ(sat_cast<std::int32_t>(-2.7f), -2);
    EXPECT_EQ(sat_cast<std::int32_t>(2.7f), 2);
    EXPECT_EQ(sat_cast<std::uint32_t>(-5.0f), 0u);
    EXPECT_EQ(sat_cast<std::uint8_t>(300.0f), 255);
    EXPECT_EQ(sat_cast<std::int64_t>(1e30f), std::numeric_limits<std::int64_t>::max());
}

TEST(Numeric, RoundingMinMaxClamp) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(round_half_away(0.5f), 1.0f);
    EXPECT_EQ(round_half_away(-0.5f), -1.0f);
    // Rounding halves to even would give 2.
    EXPECT_EQ(round_half_away(2.5f), 3.0f);
    EXPECT_EQ(round_half_away(127.5f), 128.0f);
    EXPECT_EQ(fmax_nan(nan, 0.0f), 0.0f);
    EXPECT_EQ(fmax_nan(0.0f, nan), 0.0f);
    EXPECT_EQ(fmin_nan(nan, 1.0f), 1.0f);
    // Unlike the min and max above, the clamp lets NaN through, so callers must deal with it
    // themselves.
    EXPECT_TRUE(std::isnan(clampf(nan, 0, 1)));
    EXPECT_EQ(clampf(1.7f, 0, 1), 1.0f);
    EXPECT_EQ(clampf(-0.2f, 0, 1), 0.0f);
}

TEST(Numeric, TotalOrderSortIsStable) {
    struct Item {
        float x;
        int tag;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The keys take five values, -2 to 2. With 5 items each occurs once; with 40 each occurs eight
    // times, which is what exercises stability.
    for (int n : {5, 40}) {
        std::vector<Item> v;
        for (int i = 0; i < n; ++i) v.push_back({static_cast<float>((i * 7) % 5) - 2.0f, i});
        v.push_back({nan, -1});
        v.push_back({-inf, -2});
        v.push_back({-0.0f, -3});
        v.push_back({0.0f, -4});
        stable_sort_total(v.begin(), v.end(), [](const Item& i) { return i.x; });
        EXPECT_EQ(v.front().tag, -2);
        EXPECT_EQ(v.back().tag, -1);
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
            EXPECT_LE(total_order_key(v[i - 1].x), total_order_key(v[i].x));
            // Tags from 0 up are insertion order, so equal keys must keep them rising. The special
            // items have negative tags and are left out, and the sign check keeps -0 apart from
            // +0, which compare equal with ==.
            if (v[i - 1].x == v[i].x && v[i - 1].tag >= 0 && v[i].tag >= 0 &&
                std::signbit(v[i - 1].x) == std::signbit(v[i].x)) {
                EXPECT_LT(v[i - 1].tag, v[i].tag);
            }
        }
        // -0 sorts before +0.
        auto neg = std::find_if(v.begin(), v.end(), [](const Item& i) { return i.tag == -3; });
        auto pos = std::find_if(v.begin(), v.end(), [](const Item& i) { return i.tag == -4; });
        EXPECT_LT(neg, pos);
    }
}
