/*
 * Scans closed polygons into masks that hold, for each pixel row, the column spans inside the
 * shape, then checks how those masks are cut, intersected, queried and cached. Expected spans are
 * half-open and named by absolute row, while the stored rows start at first_row. The last two
 * tests leave polygon scanning for coverage sums over one row and for the mask cache an image sink
 * keeps while a scene is resolved.
 */
#include <gtest/gtest.h>

#include "gfx/image/draw.hpp"
#include "gfx/raster/raster.hpp"

using namespace gfx::raster;
using gfx::scene::Bounds;

namespace {
// Repeats the first corner at the end because the scanner adds no closing edge. Reversing the
// points keeps the outline but flips the sign of every edge's winding, which is what cuts a hole.
Polyline square(float x, float y, float s, bool ccw = false) {
    Polyline p = {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}};
    if (ccw) std::reverse(p.begin(), p.end());
    return p;
}
// A row outside the mask gives a null pointer, turned here into an empty list, so it compares the
// same as a stored row without spans.
std::vector<Span> row(const SpanMask& m, int r) { return m.row(r) ? *m.row(r) : std::vector<Span>{}; }
}  // namespace

TEST(Mask, Square) {
    const SpanMask m = scan_polygons({square(0, 0, 10)}, {0, 0, 20, 20});
    EXPECT_EQ(m.first_row, 0);
    ASSERT_EQ(m.rows.size(), 20u);
    for (int r = 0; r < 20; ++r) {
        if (r < 10)
            EXPECT_EQ(row(m, r), (std::vector<Span>{{0, 10}})) << r;
        else
            EXPECT_TRUE(row(m, r).empty()) << r;
    }
}

TEST(Mask, NoImplicitClosingEdge) {
    Polyline open = square(0, 0, 10);
    // Drops the left edge: each row then crosses only the right edge, the winding never returns to
    // 0 and no span closes.
    open.pop_back();
    const SpanMask m = scan_polygons({open}, {0, 0, 20, 20});
    for (const auto& r : m.rows) EXPECT_TRUE(r.empty());
}

TEST(Mask, SliverKeepsOnePixel) {
    // From 3.2 to 3.4 the shape misses the centre of column 3 at 3.5, and rounding both ends to
    // the nearest column would leave [3, 3); the whole column must survive.
    const SpanMask m = scan_polygons({{{3.2f, 0}, {3.4f, 0}, {3.4f, 5}, {3.2f, 5}, {3.2f, 0}}}, {0, 0, 10, 10});
    for (int r = 0; r < 5; ++r) EXPECT_EQ(row(m, r), (std::vector<Span>{{3, 4}})) << r;
    EXPECT_TRUE(row(m, 5).empty());
}

TEST(Mask, WindingUnionHoleStar) {
    const Bounds rect{0, 0, 30, 30};
    // Same orientation: the union.
    SpanMask u = scan_polygons({square(0, 0, 10), square(5, 5, 10)}, rect);
    EXPECT_EQ(row(u, 2), (std::vector<Span>{{0, 10}}));
    // Crossings at 0, 5, 10 and 15 take the winding through 1, 2, 1, 0, so the overlap does not
    // split the span.
    EXPECT_EQ(row(u, 7), (std::vector<Span>{{0, 15}}));
    EXPECT_EQ(row(u, 12), (std::vector<Span>{{5, 15}}));
    // Opposite orientation inside: a hole.
    SpanMask h = scan_polygons({square(0, 0, 20), square(5, 5, 10, true)}, rect);
    // The reversed inner square cancels the outer one: winding 1, 0, 1, 0 at 0, 5, 15 and 20.
    EXPECT_EQ(row(h, 7), (std::vector<Span>{{0, 5}, {15, 20}}));
    EXPECT_EQ(row(h, 2), (std::vector<Span>{{0, 20}}));
    // A self-crossing star is filled in its centre too.
    Polyline star = {{10, 0}, {16, 18}, {0, 7}, {20, 7}, {4, 18}, {10, 0}};
    SpanMask s = scan_polygons({star}, rect);
    // The line y = 9.5 crosses the star near 3.6, 6.8, 13.2 and 16.4 with winding depth 1, 2, 1,
    // 0. Even-odd filling would give two spans here.
    ASSERT_EQ(row(s, 9).size(), 1u);
    EXPECT_LT(row(s, 9)[0].x0, 6.0f);
    EXPECT_GT(row(s, 9)[0].x1, 14.0f);
}

TEST(Mask, RectangleRowsAndCuts) {
    const SpanMask m = scan_polygons({square(-5, -5, 20)}, {2, -2.5f, 4, 5});
    EXPECT_EQ(m.first_row, -3);
    // The rectangle runs from y = -2.5 to 2.5, widened outwards to whole rows -3 to 2, hence six.
    ASSERT_EQ(m.rows.size(), 6u);
    EXPECT_EQ(row(m, -2), (std::vector<Span>{{2, 6}}));  // cut at rx and rx + rw
    EXPECT_EQ(row(m, -3), (std::vector<Span>{{2, 6}}));  // sample line -2.5 lies inside
    EXPECT_EQ(row(m, 2), (std::vector<Span>{{2, 6}}));
    // A shape wholly left of the rectangle leaves nothing after the cut; the one-pixel minimum
    // must not revive it.
    EXPECT_TRUE(scan_polygons({square(-20, 0, 5)}, {0, 0, 10, 10}).rows[2].empty());
    for (const auto& r : scan_polygons({}, {0, 0, 4, 4}).rows) EXPECT_TRUE(r.empty());
    // A single point has no edge, so it crosses no row.
    for (const auto& r : scan_polygons({{{1, 1}}}, {0, 0, 4, 4}).rows) EXPECT_TRUE(r.empty());
}

TEST(Mask, FillSpansIntersects) {
    auto path = [](Polyline p) {
        auto c = std::make_shared<gfx::scene::resolve::ClipPath>();
        c->polylines = {std::move(p)};
        return gfx::scene::resolve::ClipPathRef(c);
    };
    const Bounds rect{0, 0, 40, 40};
    std::vector<ClipPathRef> apart = {path(square(0, 0, 5)), path(square(10, 10, 5))};
    for (const auto& r : fill_spans(apart, 1, 1, rect).rows) EXPECT_TRUE(r.empty());
    std::vector<ClipPathRef> one = {path(square(1, 1, 6))};
    const SpanMask single = fill_spans(one, 1, 1, rect);
    const SpanMask direct = scan_polygons({square(1, 1, 6)}, rect);
    EXPECT_EQ(single.rows, direct.rows);
    std::vector<ClipPathRef> overlap = {path(square(0, 0, 10)), path(square(5, 5, 10))};
    const SpanMask both = fill_spans(overlap, 2, 2, rect);  // scaled by 2
    // The squares become 0..20 and 10..30 in pixels, which share 10..20 on both axes; row 5 lies
    // in the first one only. The rectangle is not scaled.
    EXPECT_EQ(row(both, 15), (std::vector<Span>{{10, 20}}));
    EXPECT_TRUE(row(both, 5).empty());
}

TEST(Mask, PixelTest) {
    SpanMask m;
    m.first_row = 0;
    // Fractional ends show which point is compared: the expected answers are those of the pixel's
    // centre, floor(x) + 0.5, against [2.5, 5.5). So 2.0 counts as 2.5 and is inside, 5.0 counts
    // as 5.5 and is outside.
    m.rows = {{{2.5f, 5.5f}}};
    EXPECT_FALSE(m.contains(1.9f, 0.5f));
    EXPECT_TRUE(m.contains(2.0f, 0.5f));
    EXPECT_TRUE(m.contains(3.7f, 0.0f));
    EXPECT_TRUE(m.contains(4.99f, 0.9f));
    EXPECT_FALSE(m.contains(5.0f, 0.5f));
    EXPECT_FALSE(m.contains(3.0f, 1.0f));
    EXPECT_FALSE(m.contains(3.0f, -0.5f));
}

TEST(Mask, AccumulateCoverage) {
    std::vector<float> row(6, 0.0f);
    // The second argument is the column of row[0], so the span covers half of column 11, all of 12
    // and a quarter of 13.
    accumulate_coverage(row, 10, 11.5f, 13.25f, 1.0f);
    EXPECT_EQ(row, (std::vector<float>{0, 0.5f, 1, 0.25f, 0, 0}));
    accumulate_coverage(row, 10, 0.0f, 100.0f, 0.0f);  // columns outside the row are skipped
    // A NaN start counts from column 0; the NaN-aware max then takes the column's own edge.
    accumulate_coverage(row, 10, std::numeric_limits<float>::quiet_NaN(), 11.0f, 1.0f);
    EXPECT_EQ(row[0], 1.0f);
    // A NaN end still covers the start column (the range is at least one column).
    accumulate_coverage(row, 10, 12.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f);
    // 1 from the first call plus 1 from this one.
    EXPECT_EQ(row[2], 2.0f);
}

TEST(Mask, CacheReusesTheMaskOfTheInnermostPath) {
    using namespace gfx::scene;
    Scene s;
    s.push_clip_path({PathEl::move_to({1, 1}), PathEl::line_to({5, 1}), PathEl::line_to({5, 3}), PathEl::close()});
    s.fill_rect({0, 0, 10, 10}, {1, 0, 0, 1});
    s.fill_rect({0, 0, 10, 10}, {0, 1, 0, 0.5f});
    s.push_clip({0, 0, 3, 3});
    s.fill_rect({0, 0, 10, 10}, {0, 1, 0, 0.5f});  // same innermost path: still cached
    s.push_clip_path(resolve::rect_path({2, 1, 1, 1}));
    s.fill_rect({0, 0, 10, 10}, {0, 0, 1, 1});
    std::vector<std::uint32_t> px(80 * 64, 0);
    gfx::image::draw::ImageSink sink({px, 80, 0, 64}, 4);
    resolve::resolve_image(s, {0, 0, 10, 4}, 0.05f, sink);
    // The first three fills share one mask, since a clip rectangle does not change the innermost
    // path; the second clip path needs its own.
    EXPECT_EQ(sink.masks.builds, 2u);
    EXPECT_EQ(sink.masks.entries.size(), 2u);
}
