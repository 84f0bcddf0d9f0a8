#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gfx/raster/raster.hpp"

using namespace gfx::raster;

namespace {
Polylines stroke(Polyline p, float width, LineCap cap, std::vector<float> dash = {}, float offset = 0) {
    return stroke_dashed({std::move(p)}, width, cap, dash, offset);
}
float dist(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }
// x extent of a butt-capped horizontal quad.
std::pair<float, float> xspan(const Polyline& q) {
    float lo = q[0].x, hi = q[0].x;
    for (auto p : q) lo = std::min(lo, p.x), hi = std::max(hi, p.x);
    return {lo, hi};
}
}  // namespace

TEST(Stroke, Caps) {
    const Polylines butt = stroke({{0, 0}, {10, 0}}, 2, LineCap::Butt);
    ASSERT_EQ(butt.size(), 1u);
    EXPECT_EQ(butt[0], (Polyline{{0, 1}, {10, 1}, {10, -1}, {0, -1}, {0, 1}}));
    const Polylines square = stroke({{0, 0}, {10, 0}}, 2, LineCap::Square);
    ASSERT_EQ(square.size(), 1u);
    EXPECT_EQ(square[0], (Polyline{{-1, 1}, {11, 1}, {11, -1}, {-1, -1}, {-1, 1}}));
    const Polylines round = stroke({{0, 0}, {10, 0}}, 2, LineCap::Round);
    ASSERT_EQ(round.size(), 3u);
    EXPECT_EQ(round[0], butt[0]);
    for (int k : {1, 2}) {
        ASSERT_EQ(round[k].size(), 17u);
        const Vec2 c = k == 1 ? Vec2{0, 0} : Vec2{10, 0};
        for (auto p : round[k]) EXPECT_NEAR(dist(p, c), 1.0f, 1e-5f);
        EXPECT_NEAR(round[k].front().x, round[k].back().x, 1e-5f);
    }
    // Width 0 strokes at 0.01; unknown caps act as butt.
    const Polylines thin = stroke({{0, 0}, {10, 0}}, 0, LineCap::Butt);
    EXPECT_NEAR(thin[0][0].y, 0.005f, 1e-7f);
    EXPECT_EQ(stroke({{0, 0}, {10, 0}}, 2, static_cast<LineCap>(9))[0], butt[0]);
}

TEST(Stroke, Joins) {
    // Right angle: two miter wedges, tips at half * sqrt(2) from the vertex.
    const Polylines right = stroke({{0, 0}, {10, 0}, {10, 10}}, 2, LineCap::Butt);
    ASSERT_EQ(right.size(), 4u);
    for (int k : {2, 3}) {
        ASSERT_EQ(right[k].size(), 5u);
        float far = 0;
        for (auto p : right[k]) far = std::max(far, dist(p, {10, 0}));
        EXPECT_NEAR(far, std::sqrt(2.0f), 1e-5f);
    }
    // Either side of 165.6 degrees: miter below, bevel above.
    struct Case {
        float turn_deg;
        std::size_t wedge_points;
    } cases[] = {{165.0f, 5}, {166.5f, 4}, {90.0f, 5}, {30.0f, 5}};
    for (const auto& c : cases) {
        const float a = c.turn_deg * 3.14159265f / 180.0f;
        const Polylines out = stroke({{0, 0}, {10, 0}, {10 + 10 * std::cos(a), 10 * std::sin(a)}}, 2, LineCap::Square);
        ASSERT_EQ(out.size(), 4u) << c.turn_deg;
        EXPECT_EQ(out[2].size(), c.wedge_points) << c.turn_deg;
        EXPECT_EQ(out[3].size(), c.wedge_points) << c.turn_deg;
    }
    // Straight on, and a full reversal: no join.
    EXPECT_EQ(stroke({{0, 0}, {5, 0}, {10, 0}}, 2, LineCap::Butt).size(), 2u);
    EXPECT_EQ(stroke({{0, 0}, {10, 0}, {5, 0}}, 2, LineCap::Butt).size(), 2u);
}

TEST(Stroke, ClosedRingAndDegenerates) {
    const Polylines ring = stroke({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 2, LineCap::Square);
    ASSERT_EQ(ring.size(), 4u + 8u);  // 4 quads, 4 joins of two wedges each
    EXPECT_EQ(ring[0], (Polyline{{0, 1}, {10, 1}, {10, -1}, {0, -1}, {0, 1}}));  // no cap extension
    // The join at the first point: wedges around (0, 0).
    bool at_start = false;
    for (std::size_t i = 4; i < ring.size(); ++i)
        for (auto p : ring[i]) at_start |= (p.x == 0 && p.y == 0);
    EXPECT_TRUE(at_start);
    // A zero-length first segment strokes like the plain segment.
    EXPECT_EQ(stroke({{0, 0}, {0, 0}, {10, 0}}, 2, LineCap::Square), stroke({{0, 0}, {10, 0}}, 2, LineCap::Square));
    EXPECT_EQ(stroke({{0, 0}, {0, 0}, {10, 0}}, 2, LineCap::Butt), stroke({{0, 0}, {10, 0}}, 2, LineCap::Butt));
    for (LineCap cap : {LineCap::Butt, LineCap::Square, LineCap::Round}) {
        EXPECT_TRUE(stroke({{3, 3}}, 2, cap).empty());
        EXPECT_TRUE(stroke({{3, 3}, {3, 3}, {3, 3}}, 2, cap).empty());
    }
}

TEST(Stroke, Dashes) {
    struct Case {
        std::vector<float> dash;
        float offset;
        std::vector<std::pair<float, float>> pieces;
    } cases[] = {
        {{4, 2}, 0, {{0, 4}, {6, 10}}},
        {{4, 2}, 5, {{1, 5}, {7, 10}}},
        {{4, 2}, -1, {{1, 5}, {7, 10}}},  // phase made non-negative: 5
        {{3}, 0, {{0, 3}, {6, 9}}},
        {{0, 0}, 0, {{0, 10}}},
        {{-1, 0.5f}, 0, {{0, 10}}},
    };
    for (const auto& c : cases) {
        const Polylines out = stroke({{0, 0}, {10, 0}}, 2, LineCap::Butt, c.dash, c.offset);
        ASSERT_EQ(out.size(), c.pieces.size()) << c.offset;
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto [lo, hi] = xspan(out[i]);
            EXPECT_NEAR(lo, c.pieces[i].first, 1e-5f);
            EXPECT_NEAR(hi, c.pieces[i].second, 1e-5f);
        }
    }
    // The pattern restarts for every polyline and runs on across corners.
    const Polylines two = stroke_dashed({{{0, 0}, {3, 0}, {3, 3}}, {{0, 5}, {10, 5}}}, 1, LineCap::Butt,
                                        std::vector<float>{4, 2}, 0);
    // First polyline: one piece bending round the corner (quads + one join), second: 0-4 and 6-10.
    EXPECT_EQ(two.size(), 2u + 2u + 2u);
}

// A dashed line far longer than float steps can walk dash by dash still finishes: cutting stops
// after a bounded number of dashes and the rest of the line, and any later polyline, is solid.
TEST(Stroke, VeryLongDashedLineFinishes) {
    {
        const float length = 1e8f;
        const Polylines out = stroke_dashed({{{0, 0}, {length, 0}}, {{0, 5}, {10, 5}}}, 1, LineCap::Butt,
                                            std::vector<float>{1, 1}, 0);
        ASSERT_GE(out.size(), 2u);
        ASSERT_LE(out.size(), (std::size_t{1} << 20) + 2);
        // The first dash is exact, the line is covered up to its end, the second polyline is whole.
        auto [lo0, hi0] = xspan(out.front());
        EXPECT_NEAR(lo0, 0, 1e-3f);
        EXPECT_NEAR(hi0, 1, 1e-3f);
        float far = 0;
        for (const auto& q : out)
            if (q[0].y < 3) far = std::max(far, xspan(q).second);
        EXPECT_EQ(far, length);
        auto [lo, hi] = xspan(out.back());
        EXPECT_EQ(lo, 0);
        EXPECT_EQ(hi, 10);
    }
}

TEST(Stroke, EveryPolygonWindsTheSameWay) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-20, 20);
    for (int iter = 0; iter < 300; ++iter) {
        Polyline p;
        const int n = 2 + iter % 7;
        for (int i = 0; i < n; ++i) p.push_back({coord(rng), coord(rng)});
        if (iter % 3 == 0) p.push_back(p.front());
        const LineCap cap = static_cast<LineCap>(iter % 3);
        std::vector<float> dash;
        if (iter % 4 == 1) dash = {3, 1.5f};
        for (const auto& poly : stroke(p, 0.5f + static_cast<float>(iter % 5), cap, dash, 1.0f)) {
            std::span<const Vec2> corners(poly.data(), poly.size() - 1);
            EXPECT_LE(shoelace(corners), 0.0f) << iter;
        }
    }
}

TEST(Stroke, HelpersForOtherPresenters) {
    EXPECT_EQ(corner_segments(0), 2u);
    EXPECT_EQ(corner_segments(std::numeric_limits<float>::quiet_NaN()), 2u);
    EXPECT_EQ(corner_segments(10), 4u);  // ceil(sqrt(10 / 2.4) * pi / 2) = 4
    EXPECT_EQ(corner_segments(1e6f), 24u);
    const Polylines plain = rounded_rect_polylines({0, 0, 4, 2}, 0);
    EXPECT_EQ(plain, (Polylines{{{0, 0}, {4, 0}, {4, 2}, {0, 2}, {0, 0}}}));
    const Polylines rr = rounded_rect_polylines({0, 0, 4, 2}, 5);  // radius clamped to 2 and 1
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].front(), (Vec2{2, 0}));
    EXPECT_EQ(rr[0].back(), (Vec2{2, 0}));
    const Polylines sq = stroke_polylines({{{0, 0}, {10, 0}}}, 2);
    EXPECT_EQ(sq[0][0], (Vec2{-1, 1}));
    EXPECT_FALSE(segment_direction({1, 1}, {1, 1.0000001f}).has_value());
    EXPECT_EQ(*segment_direction({0, 0}, {0, 3}), (Vec2{0, 1}));
}
