#include <gtest/gtest.h>

#include "gfx/scene/resolve.hpp"

using namespace gfx::scene;
using namespace gfx::scene::resolve;

TEST(Flatten, RectPath) {
    const auto els = rect_path({1, 2, 3, 4});
    ASSERT_EQ(els.size(), 5u);
    EXPECT_EQ(els[4].kind, PathKind::Close);
    const auto out = flatten_path(els, Affine::identity(), 0.05f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Polyline{{1, 2}, {4, 2}, {4, 6}, {1, 6}, {1, 2}}));
}

TEST(Flatten, CurveSegmentCounts) {
    struct Case {
        Vec2 end;
        float tol;
        std::size_t segments;
    } cases[] = {
        {{0.1f, 0}, 0.05f, 2},    // ceil(sqrt(2)) = 2
        {{5, 5}, 0.05f, 15},      // ceil(sqrt(200)) = 15
        {{400, 0}, 0.05f, 64},    // capped
        {{0.001f, 0}, 0.05f, 2},  // never fewer than 2
        {{0.1f, 0}, 0.0f, 10},    // tolerance 0 acts as 0.001: ceil(sqrt(100))
        {{0.1f, 0}, -3.0f, 10},
    };
    for (const auto& c : cases) {
        const auto out = flatten_path({PathEl::move_to({0, 0}), PathEl::quad_to({0.5f, 1}, c.end)}, Affine::identity(),
                                      c.tol);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), c.segments + 1) << c.end.x;
        EXPECT_EQ(out[0].back(), c.end);
        EXPECT_EQ(out[0].front(), (Vec2{0, 0}));
        const auto cubic = flatten_path({PathEl::move_to({0, 0}), PathEl::cubic_to({1, 1}, {2, -1}, c.end)},
                                        Affine::identity(), c.tol);
        EXPECT_EQ(cubic[0].size(), c.segments + 1);
        EXPECT_EQ(cubic[0].back(), c.end);
    }
    // The tiny quadratic gets t = 0.5 and t = 1 after its start.
    const auto q = flatten_path({PathEl::move_to({0, 0}), PathEl::quad_to({0, 0}, {0.001f, 0})}, Affine::identity(), 0.05f);
    EXPECT_EQ(q[0], (Polyline{{0, 0}, {0.00025f, 0}, {0.001f, 0}}));
}

TEST(Flatten, SubpathRules) {
    const Affine id = Affine::identity();
    EXPECT_TRUE(flatten_path({}, id, 0.05f).empty());
    EXPECT_TRUE(flatten_path({PathEl::move_to({1, 1})}, id, 0.05f).empty());
    EXPECT_TRUE(flatten_path({PathEl::move_to({1, 1}), PathEl::move_to({2, 2})}, id, 0.05f).empty());
    EXPECT_TRUE(flatten_path({PathEl::close()}, id, 0.05f).empty());
    // Two closed sub-paths, each ending on its own first point.
    auto two = flatten_path({PathEl::move_to({0, 0}), PathEl::line_to({1, 0}), PathEl::line_to({1, 1}),
                             PathEl::close(), PathEl::move_to({5, 5}), PathEl::line_to({6, 5}), PathEl::close()},
                            id, 0.05f);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].back(), (Vec2{0, 0}));
    EXPECT_EQ(two[1], (Polyline{{5, 5}, {6, 5}, {5, 5}}));
    // A line after Close continues the same polyline.
    auto cont = flatten_path({PathEl::move_to({0, 0}), PathEl::line_to({1, 0}), PathEl::close(), PathEl::line_to({3, 3})},
                             id, 0.05f);
    ASSERT_EQ(cont.size(), 1u);
    EXPECT_EQ(cont[0].size(), 4u);
    // Points are transformed on the way in.
    auto t = flatten_path({PathEl::move_to({1, 1}), PathEl::line_to({2, 1})}, Affine{2, 0, 0, 3, 10, 20}, 0.05f);
    EXPECT_EQ(t[0], (Polyline{{12, 23}, {14, 23}}));
    // A curve with no current point starts at its control point.
    auto bare = flatten_path({PathEl::quad_to({1, 1}, {1, 1})}, id, 0.05f);
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].size(), 7u);  // d from the origin = 2: 7 segments, the control point not appended
}

TEST(Flatten, PolylineBounds) {
    EXPECT_EQ(polyline_bounds({}), (Bounds{0, 0, 0, 0}));
    EXPECT_EQ(polyline_bounds({{{1, 2}, {4, -1}}, {{0, 5}}}), (Bounds{0, -1, 4, 6}));
}
