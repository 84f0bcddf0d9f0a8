/*
 * Records small scenes command by command, resolves them into draw primitives and checks each
 * primitive together with the clip it carries. Most tests go through resolve_all, whose sink keeps
 * the output in emission order in got; the first also calls resolve_walk directly, to look at the
 * stacks afterwards. Clip, transform and opacity are running state: a push or pop affects the
 * commands recorded after it, so the order of calls in a scene is part of the expected result. The
 * last test calls the rectangle helpers on their own.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "test_util.hpp"

using namespace gfx::scene;
using namespace gfx::scene::resolve;
using gfx_test::resolve_all;

namespace {
const Rgba kOpaque{1, 0, 0, 1};
// std::get throws when entry i holds another kind of primitive, so a wrong kind fails the test
// instead of giving a stray alpha.
float rect_alpha(const gfx_test::RecordingSink& s, std::size_t i) { return std::get<prim::Rect>(s.got[i].prim.v).colour.a; }
}  // namespace

TEST(Resolve, EmptySceneAndBasePops) {
    Scene empty;
    EXPECT_TRUE(resolve_all(empty).got.empty());
    ResolveStacks st;
    gfx_test::RecordingSink sink;
    resolve_walk(empty, {0, 0, 10, 10}, 0.05f, st, sink);
    EXPECT_EQ(st.clips.size(), 1u);
    EXPECT_EQ(st.transforms.size(), 1u);
    EXPECT_EQ(st.opacities.size(), 1u);

    Scene s;
    // Pops without a push must leave the base entries alone: the rect still comes out unmoved, at
    // its own alpha, clipped to the 50 x 40 viewport.
    s.pop_clip();
    s.pop_transform();
    s.pop_opacity();
    s.fill_rect({1, 2, 3, 4}, {1, 0, 0, 0.5f});
    const auto got = resolve_all(s, {0, 0, 50, 40});
    ASSERT_EQ(got.got.size(), 1u);
    const auto& r = std::get<prim::Rect>(got.got[0].prim.v);
    EXPECT_EQ(r.rect, (Bounds{1, 2, 3, 4}));
    EXPECT_EQ(r.colour.a, 0.5f);
    EXPECT_EQ(got.got[0].clip.rect, (Bounds{0, 0, 50, 40}));
    EXPECT_TRUE(got.got[0].clip.paths.empty());
}

TEST(Resolve, Opacity) {
    struct Case {
        std::vector<float> pushes;
        float alpha;
    } cases[] = {{{0.5f, 2.0f}, 0.5f}, {{-1.0f}, 0.0f}, {{0.5f, 0.5f}, 0.25f}, {{1.7f}, 1.0f}};
    // Each value is clamped to 0..1 before it is multiplied in: 0.5 then 2.0 gives 0.5 * 1 = 0.5,
    // where clamping only the product would give 1.
    for (const auto& c : cases) {
        Scene s;
        for (float v : c.pushes) s.push_opacity(v);
        s.fill_rect({0, 0, 1, 1}, kOpaque);
        const auto got = resolve_all(s);
        ASSERT_EQ(got.got.size(), 1u);
        EXPECT_FLOAT_EQ(rect_alpha(got, 0), c.alpha);
    }
    Scene nan;
    nan.push_opacity(std::nanf(""));
    nan.fill_rect({0, 0, 1, 1}, {1, 1, 1, 0.7f});
    EXPECT_EQ(rect_alpha(resolve_all(nan), 0), 0.7f);  // a NaN opacity leaves alpha alone
}

TEST(Resolve, ShadowThresholdAndTextStrike) {
    // The cut-off applies to colour alpha times opacity: 0.5 * 0.007 = 0.0035 is dropped, 0.5 *
    // 0.008 = 0.004 is kept.
    for (auto [opacity, emitted] : {std::pair{0.007f, false}, std::pair{0.008f, true}}) {
        Scene s;
        s.push_opacity(opacity);
        s.shadow({0, 0, 4, 4}, {0, 0, 0, 0.5f}, 1, 2, 0.5f, 0.5f);
        const auto got = resolve_all(s);
        ASSERT_EQ(got.got.size(), emitted ? 1u : 0u) << opacity;
        if (emitted) {
            const auto& sh = std::get<prim::Shadow>(got.got[0].prim.v);
            EXPECT_EQ(sh.rect, (Bounds{0, 0, 4, 4}));  // the offset is not added
            EXPECT_EQ(sh.offset_x, 0.5f);
            EXPECT_EQ(sh.blur, 2.0f);
        }
    }
    Scene s;
    s.push_opacity(0.5f);
    s.commands.emplace_back(cmd::Text{"ab", {1, 1}, {1, 1, 1, 1}, 1.5f, 3, true, false, true, true});
    const auto got = resolve_all(s);
    ASSERT_EQ(got.got.size(), 1u);
    const auto& t = std::get<prim::Text>(got.got[0].prim.v);
    // Colour alpha 1 times opacity 0.5 would give 0.5; the text takes a further factor of 0.275.
    EXPECT_FLOAT_EQ(t.colour.a, 0.1375f);
    EXPECT_EQ(t.strike, 0);
    EXPECT_EQ(t.bold, 1);
    EXPECT_EQ(t.underline, 1);
    EXPECT_EQ(t.font, 3);
    EXPECT_EQ(t.text, "ab");
    EXPECT_EQ(t.text.data(), s.commands[1].get<cmd::Text>()->text.data());  // borrowed, not copied
}

TEST(Resolve, Transforms) {
    Scene s;
    s.push_transform({1, 0, 0, 1, 5, 5});
    // The inner transform applies first: (1, 1) becomes (2 + 10, 2 + 0) = (12, 2), then the outer
    // shift gives (17, 7). The opposite order would give (22, 12).
    s.push_transform({2, 0, 0, 2, 10, 0});
    s.commands.emplace_back(cmd::Text{"x", {1, 1}, kOpaque, 1, 0, false, false, false, false});
    s.fill_rect({1, 1, 1, 1}, kOpaque);
    s.pop_transform();
    s.pop_transform();
    // One pop more than there were pushes; the next rect must still resolve with the identity.
    s.pop_transform();
    s.fill_rect({1, 1, 1, 1}, kOpaque);
    const auto got = resolve_all(s);
    ASSERT_EQ(got.got.size(), 3u);
    EXPECT_EQ(std::get<prim::Text>(got.got[0].prim.v).pos, (Vec2{17, 7}));
    EXPECT_EQ(std::get<prim::Rect>(got.got[1].prim.v).rect, (Bounds{17, 7, 2, 2}));
    EXPECT_EQ(std::get<prim::Rect>(got.got[2].prim.v).rect, (Bounds{1, 1, 1, 1}));

    // 90 degrees: a rectangle becomes a closed five-point polyline, a border stays a border.
    Scene r;
    // Maps (x, y) to (-y, x), so corner (1, 2) lands on (-2, 1) and the opposite corner (4, 6) on
    // (-6, 4).
    r.push_transform({0, 1, -1, 0, 0, 0});
    r.rounded_rect({1, 2, 3, 4}, kOpaque, 0.5f);
    r.border({1, 2, 3, 4}, kOpaque, 0.5f);
    const auto rot = resolve_all(r);
    ASSERT_EQ(rot.got.size(), 2u);
    const auto& poly = std::get<prim::Poly>(rot.got[0].prim.v);
    ASSERT_EQ(poly.polylines.size(), 1u);
    EXPECT_EQ(poly.polylines[0], (Polyline{{-2, 1}, {-2, 4}, {-6, 4}, {-6, 1}, {-2, 1}}));
    EXPECT_EQ(poly.even_odd, 0);
    const auto& border = std::get<prim::Border>(rot.got[1].prim.v);
    EXPECT_EQ(border.rect, (Bounds{-6, 1, 4, 3}));
    EXPECT_EQ(border.radius, 0.5f);
}

TEST(Resolve, PathsAndClips) {
    const PathEls tri = {PathEl::move_to({0, 0}), PathEl::line_to({4, 0}), PathEl::line_to({0, 4}), PathEl::close()};
    Scene s;
    s.fill_stroke_path(tri, Rgba{0, 1, 0, 1}, Stroke{kOpaque, 0.5f, {}, 0, LineCap::Butt});
    // With neither fill nor stroke a path emits nothing, which keeps the total at five.
    s.path(tri, std::nullopt, std::nullopt, true);
    s.push_clip({1, 1, 10, 10});
    s.push_clip_path(tri);
    s.fill_rect({0, 0, 1, 1}, kOpaque);
    s.push_clip_path({PathEl::move_to({3, 3})});
    s.fill_rect({0, 0, 1, 1}, kOpaque);
    s.pop_clip();
    s.pop_clip();
    s.fill_rect({0, 0, 1, 1}, kOpaque);
    const auto got = resolve_all(s, {0, 0, 20, 20});
    ASSERT_EQ(got.got.size(), 5u);
    EXPECT_EQ(std::get<prim::Poly>(got.got[0].prim.v).colour.g, 1.0f);  // fill first
    EXPECT_EQ(std::get<prim::Poly>(got.got[1].prim.v).colour.r, 1.0f);  // then the stroke
    // The closed triangle strokes as 3 segment quads plus 3 joins of two wedges each.
    EXPECT_EQ(std::get<prim::Poly>(got.got[1].prim.v).polylines.size(), 3u + 6u);
    const auto& c1 = got.got[2].clip;
    // A clip path also narrows the clip rectangle to its bounds: {1, 1, 10, 10} cut by the
    // triangle's {0, 0, 4, 4} leaves {1, 1, 3, 3}.
    EXPECT_EQ(c1.rect, (Bounds{1, 1, 3, 3}));
    ASSERT_EQ(c1.paths.size(), 1u);
    const auto& c2 = got.got[3].clip;
    EXPECT_EQ(c2.rect.w, 0.0f);  // a clip path without a polyline clips everything
    ASSERT_EQ(c2.paths.size(), 2u);
    EXPECT_EQ(c2.paths[0], c1.paths[0]);  // shared, not copied
    // Two pops remove both clip paths, so the rectangle pushed before them is in force again.
    EXPECT_EQ(got.got[4].clip.rect, (Bounds{1, 1, 10, 10}));
}

TEST(Resolve, StrokeScalesYForTheCellAspect) {
    Scene s;
    s.stroke_path_with({PathEl::move_to({0, 0}), PathEl::line_to({0, 10})}, Stroke{kOpaque, 2, {}, 0, LineCap::Butt});
    const auto got = resolve_all(s);
    const auto& poly = std::get<prim::Poly>(got.got[0].prim.v);
    ASSERT_EQ(poly.polylines.size(), 1u);
    // A vertical line: width 2 in x; its length stays 10 after the y round trip.
    float x0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (auto p : poly.polylines[0]) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    EXPECT_FLOAT_EQ(x1 - x0, 2.0f);
    EXPECT_FLOAT_EQ(y1, 10.0f);
}

TEST(Resolve, HelperGeometry) {
    EXPECT_EQ(intersect({0, 0, 10, 10}, {5, 5, 10, 10}), (Bounds{5, 5, 5, 5}));
    // Disjoint inputs keep the larger origin and get size 0, not the negative 1 - 5 = -4.
    EXPECT_EQ(intersect({0, 0, 1, 1}, {5, 5, 1, 1}), (Bounds{5, 5, 0, 0}));
    EXPECT_EQ(device_rect({2, 0, 0, 3, 1, 1}, {1, 1, 2, 2}), (Bounds{3, 4, 4, 6}));
}
