/*
 * Feeds literal SVG path strings to parse_path_data and checks either the exact error text or the
 * resulting list of path elements. Lists are compared whole where the output is exact; arcs are
 * checked by element count, end points and direction, since their cubics carry rounding. The last
 * test calls the number and flag readers directly on one parser, whose position moves on with each
 * call.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gfx/svg/svg.hpp"

using namespace gfx::scene;
using gfx::svg::parse_path_data;

TEST(Svg, Faults) {
    // The error strings are matched in full, so wording and offsets are part of the contract.
    // Offsets count from zero: in "M0 0 Z 5 5" the Z is at 5 and the stray 5 at 7. "M0 0 L" ends
    // before any number, so it reports offset 6, the length of the input, with an empty quote.
    struct Case {
        const char* data;
        const char* error;
    } cases[] = {
        {"M0 0 Z 5 5", "unexpected '5' after Z at char 7"},
        {"M0 0 X", "unsupported path command 'X'"},
        {"M0 0 x1", "unsupported path command 'x'"},
        {"10 10", "path data must start with a command, got '1'"},
        {"M0 0 L", "bad number at char 6: ''"},
        {"M0 0 L1e5.5 0", "bad number at char 6: '1e5.5'"},
        {"M0 0 L- 1", "bad number at char 6: '-'"},
        {"M0 0 L. 1", "bad number at char 6: '.'"},
        {"M0 0 L1e 1", "bad number at char 6: '1e'"},
        {"M0 0 A5 5 0 2 0 10 0", "expected arc flag, got Some('2')"},
        {"M0 0 A5 5 0 1", "expected arc flag, got None"},
        {"M0 0 z\u00e9", "unexpected '\u00e9' after Z at char 6"},
    };
    for (const auto& c : cases) {
        auto r = parse_path_data(c.data);
        ASSERT_FALSE(r.has_value()) << c.data;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Svg, Commands) {
    // Relative and shorthand commands come out as absolute elements. In "M1,2 H5 v3 h-1 V0" each
    // line keeps the other coordinate: (5,2), (5,5), (4,5), (4,0). S mirrors the last cubic
    // control point, (2,2) about (3,3) giving (4,4), but after a line it starts from the current
    // point. After Z, a relative command counts from the subpath's start, so l1 1 reaches (6,6).
    struct Case {
        const char* data;
        PathEls expected;
    } cases[] = {
        {"", {}},
        {" ,\t\n\u3000", {}},
        {"M10 10 20 20", {PathEl::move_to({10, 10}), PathEl::line_to({20, 20})}},
        {"m10 10 20 20", {PathEl::move_to({10, 10}), PathEl::line_to({30, 30})}},
        {"L10 10", {PathEl::line_to({10, 10})}},
        {"M0 0L10-5", {PathEl::move_to({0, 0}), PathEl::line_to({10, -5})}},
        {"M0 0 .5.5", {PathEl::move_to({0, 0}), PathEl::line_to({0.5f, 0.5f})}},
        {"M1,2 H5 v3 h-1 V0", {PathEl::move_to({1, 2}), PathEl::line_to({5, 2}), PathEl::line_to({5, 5}),
                               PathEl::line_to({4, 5}), PathEl::line_to({4, 0})}},
        {"M0 0 A0 5 0 0 1 10 0", {PathEl::move_to({0, 0}), PathEl::line_to({10, 0})}},
        {"M3 4 A5 5 0 0 1 3 4", {PathEl::move_to({3, 4}), PathEl::line_to({3, 4})}},
        {"M0 0 C1 1 2 2 3 3 S5 5 6 6",
         {PathEl::move_to({0, 0}), PathEl::cubic_to({1, 1}, {2, 2}, {3, 3}), PathEl::cubic_to({4, 4}, {5, 5}, {6, 6})}},
        {"M0 0 L3 3 S5 5 6 6", {PathEl::move_to({0, 0}), PathEl::line_to({3, 3}), PathEl::cubic_to({3, 3}, {5, 5}, {6, 6})}},
        {"M0 0 Q1 2 2 0 T4 0", {PathEl::move_to({0, 0}), PathEl::quad_to({1, 2}, {2, 0}), PathEl::quad_to({3, -2}, {4, 0})}},
        {"M0 0 q1 2 2 0 t2 0 t2 0",
         {PathEl::move_to({0, 0}), PathEl::quad_to({1, 2}, {2, 0}), PathEl::quad_to({3, -2}, {4, 0}),
          PathEl::quad_to({5, 2}, {6, 0})}},
        {"M5 5 L10 5 Z l1 1", {PathEl::move_to({5, 5}), PathEl::line_to({10, 5}), PathEl::close(), PathEl::line_to({6, 6})}},
        {"M4 12.5l5.5 5.5L20 6.5", {PathEl::move_to({4, 12.5f}), PathEl::line_to({9.5f, 18}), PathEl::line_to({20, 6.5f})}},
        {"M1-2+3e1-4E-1", {PathEl::move_to({1, -2}), PathEl::line_to({30, -0.4f})}},
    };
    for (const auto& c : cases) {
        auto r = parse_path_data(c.data);
        // gtest evaluates the streamed message only when the assertion fails, so r.error() is not
        // read on a successful parse.
        ASSERT_TRUE(r.has_value()) << c.data << ": " << r.error();
        EXPECT_EQ(*r, c.expected) << c.data;
    }
    // Overflow reads as infinity.
    auto big = parse_path_data("M1e99 0");
    ASSERT_TRUE(big.has_value());
    EXPECT_TRUE(std::isinf((*big)[0].p0.x));
}

TEST(Svg, Arcs) {
    // Three spellings of one half circle over a chord of 20. Radius 10 just fits, radius 5 has to
    // be doubled to reach, and for an exact half circle the large-arc flag makes no difference to
    // the size of the turn.
    for (const char* d : {"M0 0 A10 10 0 0 1 20 0", "M0 0 A5 5 0 0 1 20 0", "M0 0 a10 10 0 1 1 20 0"}) {
        auto r = parse_path_data(d);
        ASSERT_TRUE(r.has_value()) << d;
        ASSERT_EQ(r->size(), 3u) << d;  // move + two quarter-turn cubics
        EXPECT_EQ((*r)[1].kind, PathKind::CubicTo);
        const Vec2 mid = (*r)[1].p2, end = (*r)[2].p2;
        EXPECT_NEAR(end.x, 20, 1e-4f);
        EXPECT_NEAR(end.y, 0, 1e-4f);
        EXPECT_NEAR(mid.x, 10, 1e-4f);
        EXPECT_NEAR(std::fabs(mid.y), 10, 1e-4f);  // radius 10 (too-small radii scaled up)
    }
    // Sweep flag 1 from (0,0) to (20,0) turns through negative y (y down): the arc is above.
    auto up = parse_path_data("M0 0 A10 10 0 0 1 20 0");
    EXPECT_LT((*up)[1].p2.y, 0);
    auto down = parse_path_data("M0 0 A10 10 0 0 0 20 0");
    EXPECT_GT((*down)[1].p2.y, 0);
    // A full-ish circle splits into at most quarter turns.
    auto big = parse_path_data("M0 0 A10 10 0 1 0 0.1 0");
    ASSERT_TRUE(big.has_value());
    // End points 0.1 apart on a radius of 10 leave a sweep a little under 360 degrees, hence four
    // cubics after the move.
    EXPECT_EQ(big->size(), 5u);
    // After the arc, relative commands start from its end.
    auto rel = parse_path_data("M0 0 A10 10 0 0 1 20 0 l1 1");
    EXPECT_EQ(rel->back(), PathEl::line_to({21, 1}));
}

TEST(Svg, NumbersAndFlags) {
    // The calls below must keep this order, as each consumes input from p. Flags are single
    // characters: "01" gives false and then true, where a number reader would take both digits at
    // once.
    auto p = gfx::svg::PathParser::from_text("  1-2,  .5e1 01x");
    EXPECT_EQ(*gfx::svg::parse_number(p), 1.0f);
    EXPECT_EQ(*gfx::svg::parse_number(p), -2.0f);
    EXPECT_EQ(*gfx::svg::parse_number(p), 5.0f);
    EXPECT_EQ(*gfx::svg::parse_flag(p), false);
    EXPECT_EQ(*gfx::svg::parse_flag(p), true);
    EXPECT_EQ(gfx::svg::parse_flag(p).error(), "expected arc flag, got Some('x')");
    auto nl = gfx::svg::PathParser::from_text("M0 0 A1 1 0 \x01");
    // Index 12 is the control character itself, placing the reader past the path text before it.
    // The error shows it escaped, not raw.
    nl.pos = 12;
    EXPECT_EQ(gfx::svg::parse_flag(nl).error(), "expected arc flag, got Some('\\u{1}')");
}
