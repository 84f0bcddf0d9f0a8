#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <ostream>
#include <cmath>
#include <random>

#include "gfx/image/draw.hpp"
#include "test_util.hpp"

using namespace gfx::image::draw;
using gfx::raster::Polyline;
using gfx::raster::SpanMask;
using gfx::scene::Scene;
using gfx_test::Frame;

namespace {
const Rgba kWhite{1, 1, 1, 1};
const std::uint32_t kBg = 0x00102030;

// A mask with the span [0, 100) on rows 0..99.
SpanMask full_mask() {
    SpanMask m;
    m.first_row = 0;
    m.rows.assign(100, {{0, 100}});
    return m;
}

std::vector<int> touched_columns(const Frame& f, int y) {
    std::vector<int> out;
    for (int x = 0; x < f.w; ++x)
        if (f.at(x, y) != kBg) out.push_back(x);
    return out;
}
std::vector<int> touched_rows(const Frame& f) {
    std::vector<int> out;
    for (int y = 0; y < f.h; ++y)
        if (!touched_columns(f, y).empty()) out.push_back(y);
    return out;
}

// The polygon rule in its plain form: four sub-scanlines per row, every edge's crossing
// sorted by x, stably and in total order (NaN of either sign at an end), spans by winding or
// parity, each span's ends held to the box by the NaN-aware max and min, each column's share
// of each span added in order (a quarter of the overlap per sub-scanline), rounded to 0..255
// and merged into runs. An edge with a NaN end crosses no sub-scanline.
struct CovRun {
    std::int32_t row, x0, x1;
    unsigned q;
    bool operator==(const CovRun&) const = default;
    friend std::ostream& operator<<(std::ostream& o, const CovRun& r) {
        return o << "row " << r.row << " [" << r.x0 << ", " << r.x1 << ") " << r.q;
    }
};
std::vector<CovRun> plain_runs(const gfx::raster::Polylines& polys, bool even_odd, Bounds clip) {
    namespace num = gfx::num;
    std::vector<CovRun> out;
    const Bounds bb = gfx::scene::resolve::polyline_bounds(polys);
    const float X0 = num::fmax_nan(bb.x, clip.x), X1 = num::fmin_nan(bb.x + bb.w, clip.x + clip.w);
    const float Y0 = num::fmax_nan(bb.y, clip.y), Y1 = num::fmin_nan(bb.y + bb.h, clip.y + clip.h);
    const auto col0 = num::sat_cast<std::int32_t>(std::floor(X0)), col1 = num::sat_cast<std::int32_t>(std::ceil(X1));
    if (static_cast<std::int64_t>(col1) - col0 < 1) return out;
    std::vector<float> cells(static_cast<std::size_t>(col1 - col0));
    for (auto row = num::sat_cast<std::int32_t>(std::floor(Y0)); static_cast<float>(row) < Y1; ++row) {
        std::fill(cells.begin(), cells.end(), 0.0f);
        for (int p = 0; p < 4; ++p) {
            const float sy = static_cast<float>(row) + (static_cast<float>(p) + 0.5f) * 0.25f;
            if (!(sy >= Y0 && sy < Y1)) continue;
            std::vector<std::pair<float, int>> xs;
            for (const auto& pl : polys)
                for (std::size_t i = 0; i + 1 < pl.size(); ++i) {
                    const auto a = pl[i], b = pl[i + 1];
                    if (a.y != a.y || b.y != b.y || (sy >= a.y) == (sy >= b.y)) continue;
                    xs.push_back({a.x + (b.x - a.x) * (sy - a.y) / (b.y - a.y), b.y > a.y ? 1 : -1});
                }
            std::stable_sort(xs.begin(), xs.end(), [](auto& l, auto& r) {
                return num::total_order_key(l.first) < num::total_order_key(r.first);
            });
            auto span = [&](float xa, float xb) {
                xa = num::fmax_nan(xa, X0);
                xb = num::fmin_nan(xb, X1);
                if (!(xa < xb)) return;
                const auto first = num::sat_cast<std::int32_t>(std::floor(xa));
                const auto last = std::max(num::sat_cast<std::int32_t>(std::ceil(xb) - 1.0f), first);
                for (auto c = std::max(first, col0); c <= std::min(last, col1 - 1); ++c) {
                    const float fc = static_cast<float>(c);
                    cells[static_cast<std::size_t>(c - col0)] +=
                        num::clampf(num::fmin_nan(xb, fc + 1.0f) - num::fmax_nan(xa, fc), 0.0f, 1.0f) * 0.25f;
                }
            };
            int w = 0;
            float start = 0;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (even_odd) {
                    if (i % 2 == 1) span(xs[i - 1].first, xs[i].first);
                    continue;
                }
                if (w == 0) start = xs[i].first;
                w += xs[i].second;
                if (w == 0) span(start, xs[i].first);
            }
        }
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const auto q = static_cast<unsigned>(num::round_half_away(num::clampf(cells[c], 0.0f, 1.0f) * 255.0f));
            const auto x = col0 + static_cast<std::int32_t>(c);
            if (q == 0) continue;
            if (!out.empty() && out.back().row == row && out.back().x1 == x && out.back().q == q)
                ++out.back().x1;
            else
                out.push_back({row, x, x + 1, q});
        }
    }
    return out;
}
}  // namespace

TEST(Raster, PlainRectSnapsToPixelCentres) {
    struct Case {
        Bounds r;
        bool masked;
        std::vector<int> cols, rows;
    } cases[] = {
        {{0.5f, 0, 1, 1}, false, {0}, {0}},
        {{0.6f, 0, 1, 1}, false, {1}, {0}},
        {{0, 0.7f, 1, 1}, false, {0}, {1}},
        {{0, 0.7f, 1, 1}, true, {0}, {0, 1}},
        {{2, 2, 0, 3}, false, {}, {}},
    };
    const SpanMask mask = full_mask();
    for (const auto& c : cases) {
        Frame f(8, 8, kBg);
        fill_rect(f.target(), c.r, kWhite, c.masked ? &mask : nullptr);
        EXPECT_EQ(touched_rows(f), c.rows) << c.r.x << "," << c.r.y;
        if (!c.rows.empty()) {
            EXPECT_EQ(touched_columns(f, c.rows.back()), c.cols);
        }
    }
}

// Packing a channel is sat_cast<uint32>(255 * clamp(c, 0, 1)), however it is computed: NaN of
// either sign, infinities, zeros of either sign, subnormals and a sweep of bit patterns.
TEST(Raster, PackChannelIsTheSaturatingRule) {
    auto rule = [](float c) { return gfx::num::sat_cast<std::uint32_t>(255.0f * gfx::num::clampf(c, 0.0f, 1.0f)); };
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), 0.0f,
                              -0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, std::nextafter(1.0f, 0.0f),
                              0.5f, 127.5f / 255.0f, 2.0f, -1.0f};
    for (float c : specials) EXPECT_EQ(pack_channel(c), rule(c)) << c;
    for (std::uint64_t b = 0; b < (1ull << 32); b += 4099) {
        const float c = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        ASSERT_EQ(pack_channel(c), rule(c)) << std::hex << b;
    }
}

TEST(Raster, PixelRule) {
    struct Case {
        Rgba c;
        std::uint32_t dst, expected;
    } cases[] = {
        {{0.5f, 1.7f, -0.2f, 1}, 0, 0x007FFF00},
        {{1, 1, 1, 1}, 0x00123456, 0x00FFFFFF},
        {{1, 1, 1, 0}, 0x00123456, 0x00123456},
        {{1, 1, 1, -1}, 0x00123456, 0x00123456},
        {{1, 0, 0, 0.999f}, 0x000000FF, 0x00FE0000},  // blended: red 254.745 -> 254, blue 0.255 -> 0
        {{1, 1, 1, 0.5f}, 0x00000000, 0x007F7F7F},
        {{0, 0, 0, 0.5f}, 0x00FFFFFF, 0x007F7F7F},
        {{1, 1, 1, 5.0f}, 0x00000000, 0x00FFFFFF},
        {{std::nanf(""), 0, 0, 1}, 0x00FFFFFF, 0x00000000},
        {{1, 1, 1, std::nanf("")}, 0x00123456, 0x00123456},
    };
    for (const auto& c : cases) {
        Frame f(1, 1, c.dst);
        blend_pixel(f.target(), 0, 0, c.c);
        EXPECT_EQ(f.at(0, 0), c.expected) << std::hex << c.expected;
    }
    EXPECT_EQ(pack_channel(0.5f), 127u);
    // The top byte of the destination is never read and always written as 0.
    Frame f(1, 1, 0xFF000000);
    blend_pixel(f.target(), 0, 0, {0, 0, 0, 0.5f});
    EXPECT_EQ(f.at(0, 0), 0u);
}

TEST(Raster, RoundedShapes) {
    // A radius beyond half the shorter side draws the same pill as the clamped radius.
    Frame a(40, 20, kBg), b(40, 20, kBg);
    const Bounds r{2.3f, 3.1f, 30, 12};
    fill_rounded_rect(a.target(), r, 100, {0, 0, 40, 20}, kWhite, nullptr);
    fill_rounded_rect(b.target(), r, 6, {0, 0, 40, 20}, kWhite, nullptr);
    EXPECT_EQ(a.px, b.px);
    EXPECT_EQ(a.at(17, 9), 0x00FFFFFFu);  // the inside is solid
    EXPECT_EQ(a.at(2, 3), kBg);           // the corner is cut
    EXPECT_NE(a.at(3, 9), kBg);           // the left edge is anti-aliased, not empty
    Frame neg(10, 10, kBg);
    fill_rounded_rect(neg.target(), {5, 5, -2, 3}, 1, {0, 0, 10, 10}, kWhite, nullptr);
    EXPECT_TRUE(touched_rows(neg).empty());

    // A square border is four one-pixel lines inside the rectangle; its corners blend twice.
    for (std::uint32_t q : {4u, 8u}) {
        constexpr int W = 48;
        std::vector<std::uint32_t> px(W * W, 0);
        ImageSink sink({px, W, 0, W}, q);
        Scene s;
        s.border({0.5f, 0.25f, 1, 1}, {1, 1, 1, 0.5f}, 0);
        gfx::scene::resolve::resolve_image(s, {0, 0, 100, 100}, 0.05f, sink);
        const int x0 = static_cast<int>(0.5f * 2 * q), y0 = static_cast<int>(0.25f * 4 * q);
        const int w = static_cast<int>(2 * q), h = static_cast<int>(4 * q);
        const std::uint32_t once = pack_channel(0.5f);
        const std::uint32_t twice = pack_channel(static_cast<float>(once) / 255.0f * (1.0f - 0.5f) + 1.0f * 0.5f);
        const std::uint32_t edge = once * 0x010101u, corner = twice * 0x010101u;
        EXPECT_GT(twice, once);
        EXPECT_EQ(px[y0 * W + x0], corner) << q;
        EXPECT_EQ(px[y0 * W + x0 + 1], edge) << q;
        EXPECT_EQ(px[(y0 + 1) * W + x0 + 1], 0u) << q;                // inside untouched
        EXPECT_EQ(px[(y0 + h - 1) * W + x0 + w - 1], corner) << q;    // opposite corner
        EXPECT_EQ(px[(y0 + h - 1) * W + x0 + w], 0u) << q;            // nothing outside
        EXPECT_EQ(px[(y0 + h) * W + x0 + 1], 0u) << q;
    }
    // A rounded border is 1.4 * quarter wide and straddles the outline.
    Frame ring(40, 40, 0);
    stroke_rounded_rect(ring.target(), {10, 10, 20, 20}, 4, 1.4f, {0, 0, 40, 40}, kWhite, nullptr);
    // Rows 9 and 10 have centres 0.5 outside and inside the outline: coverage 0.7 + 0.5 - 0.5 each.
    EXPECT_EQ(ring.at(20, 10), pack_channel(0.7f) * 0x010101u);
    EXPECT_EQ(ring.at(20, 9), ring.at(20, 10));
    EXPECT_EQ(ring.at(20, 8), 0u);
    EXPECT_EQ(ring.at(20, 20), 0u);          // hollow
}

TEST(Raster, ShadowFadesAndIsSolidInside) {
    Frame f(40, 40, 0);
    draw_shadow(f.target(), {10, 10, 10, 10}, 0, 0, 2, 3, {0, 0, 40, 40}, kWhite, nullptr);
    // The whole moved rectangle is solid, not a ring.
    for (int y = 13; y < 23; ++y)
        for (int x = 12; x < 22; ++x) EXPECT_EQ(f.at(x, y), 0x00FFFFFFu) << x << "," << y;
    // Blur 0 still fades over s = 0.6: the neighbouring pixel centre is 0.5 away.
    const float d = 0.5f, s = 0.6f;
    const float a = std::exp(-(d * d) / (2 * s * s));
    const auto expect = static_cast<std::uint32_t>(255.0f * a);
    EXPECT_EQ(f.at(22, 15) & 255u, expect);
    EXPECT_EQ(f.at(25, 15), 0u);  // beyond 3s
}

TEST(Raster, PolygonFiller) {
    const Polyline star = {{20, 2}, {31.8f, 38}, {1, 14}, {39, 14}, {8.2f, 38}, {20, 2}};
    Frame nz(40, 40, 0), eo(40, 40, 0);
    fill_polygons(nz.target(), {star}, false, {0, 0, 40, 40}, kWhite, nullptr);
    fill_polygons(eo.target(), {star}, true, {0, 0, 40, 40}, kWhite, nullptr);
    EXPECT_EQ(nz.at(20, 22), 0x00FFFFFFu);  // the centre pentagon
    EXPECT_EQ(eo.at(20, 22), 0u);
    EXPECT_EQ(nz.at(20, 8), 0x00FFFFFFu);  // a point
    EXPECT_EQ(eo.at(20, 8), 0x00FFFFFFu);
    // No closing edge: an open ring fills nothing.
    Frame open(40, 40, kBg);
    const Polyline ring = {{0, 0}, {30, 0}, {30, 30}, {0, 30}};
    fill_polygons(open.target(), gfx::raster::Polylines{ring}, false, {0, 0, 40, 40}, kWhite, nullptr);
    EXPECT_TRUE(touched_rows(open).empty());
    // Exact horizontal coverage: a square from x = 2.25 to 5.5 on whole rows.
    Frame sq(8, 4, 0);
    fill_polygons(sq.target(), {{{2.25f, 0}, {5.5f, 0}, {5.5f, 4}, {2.25f, 4}, {2.25f, 0}}}, false, {0, 0, 8, 4},
                  kWhite, nullptr);
    EXPECT_EQ(sq.at(1, 1), 0u);
    EXPECT_EQ(sq.at(2, 1), pack_channel(191.0f / 255.0f) * 0x010101u);  // 0.75: q = round(191.25)
    EXPECT_EQ(sq.at(3, 1), 0x00FFFFFFu);
    EXPECT_EQ(sq.at(5, 1), pack_channel(128.0f / 255.0f) * 0x010101u);  // 0.5: q = round(127.5)
    EXPECT_EQ(sq.at(6, 1), 0u);
}

// The scanline filler (active edges, whole runs of full columns, sums kept only where edges
// cross) gives the plain rule's runs, byte for byte, for random shapes under both fill rules.
TEST(Raster, PolygonRunsEqualThePlainRule) {
    std::mt19937 rng(11);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int k = 0; k < 300; ++k) {
        gfx::raster::Polylines polys(1 + rng() % 3);
        for (auto& pl : polys) {
            const int n = 2 + static_cast<int>(rng() % 30);
            const float cx = uni(-10, 70), cy = uni(-10, 50), r = uni(0.5f, 40);
            for (int i = 0; i < n; ++i) {
                const float a = uni(0, 6.2832f), d = r * uni(0.05f, 1.0f);
                pl.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
            }
            if (rng() % 4 != 0) pl.push_back(pl.front());
        }
        const bool even_odd = rng() % 2 == 0;
        const Bounds clip = k % 5 == 0 ? Bounds{-100, -100, 300, 300} : Bounds{uni(-5, 30), uni(-5, 20), uni(5, 60), uni(5, 50)};
        std::vector<CovRun> got;
        gfx::raster::coverage_runs(polys, even_odd, clip, INT32_MIN, INT32_MAX,
                                   [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                       got.push_back({row, x0, x1, q});
                                   });
        ASSERT_EQ(got, plain_runs(polys, even_odd, clip)) << "case " << k;
    }
}

// Equal crossings stay in the order the polylines list their edges, whatever the rows before
// left: an edge traced there and back (two equal crossings, down then up) beside an open
// polyline (crossings that never balance) gives the plain rule's spans. Taking the up edge
// first would close a span at it and fill the rows between the two shapes.
TEST(Raster, EqualCrossingsKeepEdgeOrder) {
    const gfx::raster::Polylines polys = {
        {{212.425995f, 409.912476f}, {266.617035f, 279.414917f}, {212.425995f, 409.912476f}},
        {{227.263687f, 361.189758f}, {18.0304432f, 152.443665f}, {-55.95187f, 86.1404572f}, {131.96698f, 396.261505f},
         {-47.2875252f, -49.3775024f}, {-193.070557f, 289.809326f}, {28.9664574f, 11.9554596f},
         {-14.0028229f, 276.920502f}, {34.1724548f, 320.498352f}, {-110.16777f, 156.593109f},
         {14.2291069f, 161.70961f}, {-157.250656f, 492.483185f}, {65.0876541f, 251.630981f}}};
    for (const Bounds clip : {Bounds{150, 280, 120, 130}, Bounds{0, 0, 400, 500}, Bounds{-300, -100, 700, 700}})
        for (const bool even_odd : {false, true}) {
            std::vector<CovRun> got;
            gfx::raster::coverage_runs(polys, even_odd, clip, INT32_MIN, INT32_MAX,
                                       [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                           got.push_back({row, x0, x1, q});
                                       });
            EXPECT_EQ(got, plain_runs(polys, even_odd, clip)) << clip.x << " " << even_odd;
        }
}

// Non-finite points: crossings of an edge from or to an infinite or NaN x are NaN or
// infinite, sort to an end in total order and are held to the box; an edge with a NaN y
// crosses nothing. A row whose spans then overlap (two NaN crossings close a span at the
// box's far edge) sums its columns as the plain rule does, and every column is cleared for
// the next row: the rows below see only their own edges.
TEST(Raster, NonFiniteCrossingsKeepToTheirRows) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    auto runs = [](const gfx::raster::Polylines& polys, bool even_odd, Bounds clip) {
        std::vector<CovRun> got;
        gfx::raster::coverage_runs(polys, even_odd, clip, INT32_MIN, INT32_MAX,
                                   [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                       got.push_back({row, x0, x1, q});
                                   });
        return got;
    };
    auto outside = [](std::vector<CovRun> v, std::int32_t r0, std::int32_t r1) {
        std::erase_if(v, [&](const CovRun& r) { return r.row >= r0 && r.row < r1; });
        return v;
    };
    const Bounds box{0, 0, 48, 48};
    struct Case {
        const char* name;
        gfx::raster::Polylines shape;
        Polyline bad;  // its edges span rows [r0, r1)
        std::int32_t r0, r1;
    } cases[] = {
        // Row 5 overlaps: a span over the whole box on top of the others; its quarters in the
        // columns whole on every sub-scanline used to stay behind and surface in row 20.
        {"NaN x, spans overlap",
         {{{44.3677101f, 20.3475056f}, {36.3757439f, 20.3099442f}, {43.486496f, 18.5593739f},
           {37.7366638f, 20.431448f}, {44.3677101f, 20.3475056f}}},
         {{nan, 4.74682522f}, {6.59535122f, 6.08357525f}, {32.1900024f, 5.98908043f}, {40.9834747f, 5.38575459f},
          {2.19425917f, 6.11990738f}, {nan, 4.74682522f}},
         4, 7},
        {"NaN x, whole rows", {{{36, 18}, {44, 18}, {44, 21}, {36, 21}, {36, 18}}},
         {{nan, 4}, {6, 6}, {32, 6}, {40, 5}, {2, 6}, {nan, 4}}, 4, 6},
        {"+inf x", {{{3.5f, 10}, {20, 10}, {20, 12.5f}, {3.5f, 12.5f}, {3.5f, 10}}},
         {{inf, 2}, {6, 4}, {40, 3}, {inf, 2}}, 2, 4},
        {"-inf x", {{{3.5f, 10}, {20, 10}, {20, 12.5f}, {3.5f, 12.5f}, {3.5f, 10}}},
         {{-inf, 2}, {6, 4}, {40, 3}, {-inf, 2}}, 2, 4},
        {"NaN y", {{{3.5f, 10}, {20, 10}, {20, 12.5f}, {3.5f, 12.5f}, {3.5f, 10}}},
         {{10, 2}, {30, nan}, {40, 3.5f}, {10, 2}}, 2, 4},
        {"+inf y", {{{3.5f, 30}, {20, 30}, {20, 32.5f}, {3.5f, 32.5f}, {3.5f, 30}}},
         {{10, 2}, {30, inf}, {40, 3.5f}, {10, 2}}, 2, 48},
    };
    for (const Case& c : cases) {
        for (bool even_odd : {false, true}) {
            gfx::raster::Polylines both = c.shape;
            both.push_back(c.bad);
            const auto got = runs(both, even_odd, box);
            EXPECT_EQ(got, plain_runs(both, even_odd, box)) << c.name << " even_odd " << even_odd;
            EXPECT_EQ(outside(got, c.r0, c.r1), outside(runs(c.shape, even_odd, box), c.r0, c.r1))
                << c.name << " even_odd " << even_odd;
        }
    }
    // The overlapping case by its numbers: row 5 whole from column 3 to 43, and column 37 of
    // row 20 as the shape alone gives it (the quarters left behind in row 5 made it 93).
    const auto got = runs({cases[0].shape[0], cases[0].bad}, false, box);
    EXPECT_TRUE(std::ranges::any_of(got, [](const CovRun& r) { return r.row == 5 && r.x0 <= 3 && r.x1 >= 44 && r.q == 255; }));
    EXPECT_TRUE(std::ranges::any_of(got, [](const CovRun& r) { return r.row == 20 && r.x0 == 37 && r.q == 61; }));

    // Random shapes with some coordinates infinite or NaN.
    std::mt19937 rng(7);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    const float xs[] = {inf, -inf, nan, -nan}, ys[] = {inf, -inf, nan};
    for (int k = 0; k < 1000; ++k) {
        gfx::raster::Polylines polys(1 + rng() % 3);
        for (auto& pl : polys) {
            const int n = 2 + static_cast<int>(rng() % 12);
            const float cx = uni(0, 40), cy = uni(0, 30), r = uni(2, 30);
            for (int i = 0; i < n; ++i) {
                const float a = uni(0, 6.2832f), d = r * uni(0.05f, 1.0f);
                pl.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
            }
            pl.push_back(pl.front());
            if (rng() % 3 == 0) pl[rng() % pl.size()].x = xs[rng() % 4];
            if (rng() % 8 == 0) pl[rng() % pl.size()].y = ys[rng() % 3];
        }
        const bool even_odd = rng() % 2 == 0;
        ASSERT_EQ(runs(polys, even_odd, box), plain_runs(polys, even_odd, box)) << "case " << k;
    }
}

// Rows crossed only by vertical edges repeat the row above without being worked out; what they
// hand on is still the plain rule's, where vertical edges begin and end on every part of a row
// (whole, fractional, exactly on a sub-scanline), beside slanted edges, and with the row window
// cut short.
TEST(Raster, UprightShapeRunsEqualThePlainRule) {
    std::mt19937 rng(23);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    // Ends on whole rows, quarter rows (sub-scanline boundaries), eighths (on a sub-scanline) or anywhere.
    auto coord = [&](float a, float b) {
        const float v = uni(a, b);
        switch (rng() % 4) {
            case 0: return std::floor(v);
            case 1: return std::floor(v * 4) / 4;
            case 2: return std::floor(v * 8) / 8;
            default: return v;
        }
    };
    for (int k = 0; k < 400; ++k) {
        gfx::raster::Polylines polys;
        const int shapes = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < shapes; ++i) {
            const float x = coord(-5, 50), y = coord(-5, 35), w = coord(0, 30), h = coord(0, 30);
            switch (rng() % 4) {
                case 0:  // a rectangle, either way round
                    if (rng() % 2)
                        polys.push_back({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}, {x, y}});
                    else
                        polys.push_back({{x, y}, {x, y + h}, {x + w, y + h}, {x + w, y}, {x, y}});
                    break;
                case 1: {  // a staircase: vertical edges that begin and end at many heights
                    const float s = coord(0.1f, 6);
                    polys.push_back({{x, y}, {x + w, y}, {x + w, y + s}, {x + w / 2, y + s}, {x + w / 2, y + h},
                                     {x, y + h}, {x, y}});
                    break;
                }
                case 2:  // a rounded rectangle: slanted corners, vertical sides
                    for (auto& pl : gfx::raster::rounded_rect_polylines({x, y, w, h}, uni(0, 8))) polys.push_back(pl);
                    break;
                default:  // vertical sides with a slanted top
                    polys.push_back({{x, y}, {x + w, y + coord(0, 5)}, {x + w, y + h}, {x, y + h}, {x, y}});
                    break;
            }
        }
        const bool even_odd = rng() % 2 == 0;
        const Bounds clip = k % 4 == 0 ? Bounds{-100, -100, 300, 300}
                                       : Bounds{coord(-5, 30), coord(-5, 20), coord(5, 60), coord(5, 50)};
        std::vector<CovRun> got;
        gfx::raster::coverage_runs(polys, even_odd, clip, INT32_MIN, INT32_MAX,
                                   [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                       got.push_back({row, x0, x1, q});
                                   });
        const std::vector<CovRun> want = plain_runs(polys, even_odd, clip);
        ASSERT_EQ(got, want) << "case " << k;
        // A window of rows: only those rows, the same runs.
        const auto r0 = static_cast<std::int32_t>(rng() % 40) - 5, r1 = r0 + static_cast<std::int32_t>(rng() % 30);
        std::vector<CovRun> window, want_window;
        gfx::raster::coverage_runs(polys, even_odd, clip, r0, r1,
                                   [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                       window.push_back({row, x0, x1, q});
                                   });
        for (const CovRun& r : want)
            if (r.row >= r0 && r.row < r1) want_window.push_back(r);
        ASSERT_EQ(window, want_window) << "case " << k << " rows " << r0 << ".." << r1;
    }
}

// Runs come a row at a time: each row once, rows rising, and within a row runs left to right
// that neither touch with equal coverage nor overlap (the painters and the tessellator's
// vertical merging rely on it), shapes far apart on one row included.
TEST(Raster, RowsOfRunsAreOrdered) {
    std::mt19937 rng(5);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int k = 0; k < 100; ++k) {
        gfx::raster::Polylines polys(1 + rng() % 4);
        for (auto& pl : polys) {
            const float cx = uni(0, 400), cy = uni(0, 40), r = uni(1, 30);
            for (int i = 0; i < 3 + static_cast<int>(rng() % 12); ++i) {
                const float a = uni(0, 6.2832f), d = r * uni(0.1f, 1.0f);
                pl.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
            }
            pl.push_back(pl.front());
        }
        std::int64_t last_row = std::numeric_limits<std::int64_t>::min();
        std::vector<CovRun> rows, each;
        gfx::raster::coverage_rows(polys, k % 2 == 0, Bounds{0, 0, 400, 60}, 0, 60,
                                   [&](std::int32_t row, std::span<const gfx::raster::CoverageRun> runs) {
                                       ASSERT_GT(row, last_row);
                                       ASSERT_FALSE(runs.empty());
                                       last_row = row;
                                       for (std::size_t i = 0; i < runs.size(); ++i) {
                                           ASSERT_LT(runs[i].x0, runs[i].x1);
                                           ASSERT_GT(runs[i].coverage, 0);
                                           if (i > 0) {
                                               ASSERT_LE(runs[i - 1].x1, runs[i].x0);
                                               if (runs[i - 1].x1 == runs[i].x0) {
                                                   ASSERT_NE(runs[i - 1].coverage, runs[i].coverage);
                                               }
                                           }
                                           rows.push_back({row, runs[i].x0, runs[i].x1, runs[i].coverage});
                                       }
                                   });
        ASSERT_EQ(rows, plain_runs(polys, k % 2 == 0, Bounds{0, 0, 400, 60})) << "case " << k;
    }
}

// Without a mask the filler paints short edge runs itself (remembering answers per coverage);
// it must leave the same pixels as fill_run on each run, over a background that changes from
// pixel to pixel and with colours opaque and translucent.
TEST(Raster, UnmaskedFillEqualsFillRunPerRun) {
    std::mt19937 rng(3);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    for (int k = 0; k < 60; ++k) {
        gfx::raster::Polylines polys(1 + rng() % 3);
        for (auto& pl : polys) {
            const float cx = uni(0, 64), cy = uni(0, 40), r = uni(2, 40);
            for (int i = 0; i < 3 + static_cast<int>(rng() % 20); ++i) {
                const float a = uni(0, 6.2832f), d = r * uni(0.1f, 1.0f);
                pl.push_back({cx + d * std::cos(a), cy + d * std::sin(a)});
            }
            pl.push_back(pl.front());
        }
        const Rgba colour{uni(0, 1), uni(0, 1), uni(0, 1), k % 3 == 0 ? 1.0f : uni(0, 1)};
        Frame got(64, 40), want(64, 40);
        for (std::size_t i = 0; i < got.px.size(); ++i) got.px[i] = want.px[i] = (i / 7 % 3 == 0) ? kBg : rng() & 0xFFFFFF;
        const Bounds clip{0, 0, 64, 40};
        fill_polygons(got.target(), polys, k % 2 == 0, clip, colour, nullptr);
        gfx::raster::coverage_runs(polys, k % 2 == 0, clip, 0, 40,
                                   [&](std::int32_t row, std::int32_t x0, std::int32_t x1, std::uint8_t q) {
                                       fill_run(want.target(), row, x0, x1, static_cast<float>(q) / 255.0f, colour, nullptr);
                                   });
        ASSERT_EQ(got.px, want.px) << "case " << k;
    }
}

TEST(Raster, NothingOutsideTheBand) {
    // The band covers rows 10..19 of a 30-row buffer; rows outside it must stay as they were.
    std::vector<std::uint32_t> px(16 * 30, kBg);
    BandTarget band{std::span<std::uint32_t>(px).subspan(10 * 16, 10 * 16), 16, 10, 20};
    const Bounds clip{-100, -100, 300, 300};
    fill_rect(band, {-5, -5, 50, 50}, kWhite, nullptr);
    fill_rounded_rect(band, {-5, -5, 50, 50}, 3, clip, {1, 0, 0, 0.5f}, nullptr);
    stroke_rounded_rect(band, {0, 0, 16, 30}, 3, 2, clip, kWhite, nullptr);
    stroke_rect(band, {0, 0, 16, 30}, clip, kWhite, nullptr);
    draw_shadow(band, {0, 0, 16, 30}, 3, 4, 1, 1, clip, kWhite, nullptr);
    fill_polygons(band, {{{0, 0}, {16, 0}, {16, 30}, {0, 0}}}, false, clip, kWhite, nullptr);
    for (int y = 0; y < 30; ++y) {
        if (y >= 10 && y < 20) continue;
        for (int x = 0; x < 16; ++x) ASSERT_EQ(px[y * 16 + x], kBg) << x << "," << y;
    }
    EXPECT_NE(px[15 * 16 + 5], kBg);
}
