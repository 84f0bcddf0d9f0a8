/*
 * Checks easing curves, time-based tweens and path interpolation against values worked out by
 * hand. Curves are tested at and beyond both ends of their range as well as inside it, and path
 * blending is tested on matching, mismatched and unequal paths.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gfx/anim/anim.hpp"

using namespace gfx::anim;
using namespace gfx::scene;

TEST(Anim, EaseClampsAndShapes) {
    const Easing all[] = {Easing::Linear,  Easing::QuadIn,     Easing::QuadOut,   Easing::QuadInOut,
                          Easing::BackOut, Easing::ElasticOut, Easing::BounceOut};
    for (Easing e : all) {
        EXPECT_FLOAT_EQ(ease(e, {}, -1.0f), ease(e, {}, 0.0f));
        EXPECT_FLOAT_EQ(ease(e, {}, 2.0f), ease(e, {}, 1.0f));
        EXPECT_NEAR(ease(e, {}, 0.0f), 0.0f, 1e-6f);
        EXPECT_NEAR(ease(e, {}, 1.0f), 1.0f, 1e-6f);
    }
    // BackOut overshoots its target before settling, so a value above 1 inside the range is
    // required here.
    EXPECT_GT(ease(Easing::BackOut, {}, 0.8f), 1.0f);
    EXPECT_EQ(ease(Easing::ElasticOut, {}, 0.0f), 0.0f);
    EXPECT_EQ(ease(Easing::ElasticOut, {}, 1.0f), 1.0f);
    for (float t : {0.1f, 0.3f, 0.55f, 0.9f}) {
        const double expected = std::pow(2.0, -10.0 * t) * std::sin((10.0 * t - 0.75) * 2.0 * M_PI / 3.0) + 1.0;
        EXPECT_NEAR(ease(Easing::ElasticOut, {}, t), expected, 1e-5) << t;
    }
    // The first half follows 2t², giving 0.125 at 0.25; the second mirrors it as 1 - 2(1-t)²,
    // giving 0.875 at 0.75.
    EXPECT_FLOAT_EQ(ease(Easing::QuadInOut, {}, 0.25f), 0.125f);
    EXPECT_FLOAT_EQ(ease(Easing::QuadInOut, {}, 0.75f), 0.875f);
    // 0.2 lies before 1/2.75, in the first arc of the bounce, where the curve is simply 7.5625 t².
    EXPECT_FLOAT_EQ(ease(Easing::BounceOut, {}, 0.2f), 7.5625f * 0.04f);
    EXPECT_TRUE(std::isnan(ease(Easing::Linear, {}, std::nanf(""))));
    float seen = -1;
    EXPECT_EQ(ease(Easing::Custom, [&](float t) { seen = t; return 42.0f; }, 3.0f), 42.0f);
    EXPECT_EQ(seen, 1.0f);  // the custom curve gets the clamped t
}

TEST(Anim, Tween) {
    // The arguments run from, to, start, duration, now. A zero or negative duration gives the end
    // value even when now is before the start, which also avoids dividing by it.
    EXPECT_EQ(tween(0, 10, 5, 0, -100, Easing::Linear, {}), 10.0f);
    EXPECT_EQ(tween(0, 10, 5, -1, 100, Easing::Linear, {}), 10.0f);
    // (6 - 5) / 2 is half-way, so 5 of 10.
    EXPECT_FLOAT_EQ(tween(0, 10, 5, 2, 6, Easing::Linear, {}), 5.0f);
    EXPECT_FLOAT_EQ(tween(0, 10, 5, 2, 0, Easing::QuadIn, {}), 0.0f);
    EXPECT_FLOAT_EQ(tween(0, 10, 5, 2, 99, Easing::QuadOut, {}), 10.0f);
}

TEST(Anim, LerpPath) {
    const PathEls a = {PathEl::move_to({0, 0}), PathEl::line_to({10, 0}), PathEl::quad_to({0, 0}, {4, 4})};
    const PathEls b = {PathEl::move_to({2, 2}), PathEl::line_to({20, 10}), PathEl::quad_to({2, 2}, {8, 0})};
    EXPECT_EQ(lerp_path(a, b, 0.5f),
              (PathEls{PathEl::move_to({1, 1}), PathEl::line_to({15, 5}), PathEl::quad_to({1, 1}, {6, 2})}));
    PathEls c = b;
    // Elements of different kinds have no common points to blend, so that element alone switches
    // from a to c at 0.5.
    c[1] = PathEl::cubic_to({1, 1}, {2, 2}, {3, 3});
    EXPECT_EQ(lerp_path(a, c, 0.5f)[1], c[1]);
    EXPECT_EQ(lerp_path(a, c, 0.49f)[1], a[1]);
    const PathEls shorter = {PathEl::move_to({5, 5})};
    // Unequal lengths make the whole path switch at 0.5 rather than element by element.
    EXPECT_EQ(lerp_path(a, shorter, 0.49f), a);
    EXPECT_EQ(lerp_path(a, shorter, 0.5f), shorter);
    const PathEls closes = {PathEl::close()};
    EXPECT_EQ(lerp_path(closes, closes, 0.3f), closes);
}
