/*
 * Checks how the difference between two scenes becomes a damaged rectangle in cells, and then
 * pixels. The result is nothing, one rectangle, or the full window when a change cannot be
 * bounded. Most tests build two scenes from a common base, edit one and compare them through a
 * helper that fixes the window size. Others call the separate steps directly: the bounds of a
 * command, the comparison of command lists, the union over past frames and the rounding to pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "gfx/bitmap/bitmap.hpp"
#include "gfx/font/font.hpp"
#include "gfx/window/damage.hpp"

namespace {

using namespace gfx::window::damage;
using gfx::scene::Affine;
using gfx::scene::Bounds;
using gfx::scene::Rgba;
using gfx::scene::Scene;
using gfx::scene::SharedScene;

const Rgba kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1};
// In cells: 640 / 8 by 400 / 16 at scale 4, which matches the frame size used below.
const Bounds kViewport{0, 0, 80, 25};

SharedScene share(Scene s) { return std::make_shared<const Scene>(std::move(s)); }

// Tests replace commands by index, so the order matters: 0 is the top bar, 1 the red rectangle and
// 2 the border.
Scene base() {
    Scene s;
    s.clear_colour = {0.1f, 0.1f, 0.1f, 1};
    s.fill_rect({0, 0, 80, 1}, kBlue);
    s.fill_rect({10, 2, 5, 1}, kRed);
    s.border({20, 5, 10, 4}, kBlue, 0);
    return s;
}

// Damage in going from a to b with size and scale unchanged, so that the scenes' content alone
// decides the result.
Damage diff(const Scene& a, const Scene& b) {
    PreviousFrame prev{share(a), 640, 400, 4};
    return frame_damage(&prev, share(b), 640, 400, 4, kViewport);
}

TEST(Damage, PreviousFrameMissingOrDifferentSizeIsFull) {
    auto s = share(base());
    EXPECT_EQ(frame_damage(nullptr, s, 640, 400, 4, kViewport), Damage::full());
    // Each case is off by one in a single value. The scene is the same object throughout, so a
    // mismatch in size or scale must win over an equal scene.
    for (auto [w, h, q] : {std::tuple{641u, 400u, 4u}, {640u, 401u, 4u}, {640u, 400u, 5u}}) {
        PreviousFrame prev{s, w, h, q};
        EXPECT_EQ(frame_damage(&prev, s, 640, 400, 4, kViewport), Damage::full());
    }
}

TEST(Damage, SameOrEqualSceneIsNone) {
    auto s = share(base());
    PreviousFrame prev{s, 640, 400, 4};
    EXPECT_EQ(frame_damage(&prev, s, 640, 400, 4, kViewport), Damage::none());
    // Two separately built scenes, so equality has to be found by value and not by pointer.
    EXPECT_EQ(diff(base(), base()), Damage::none());
}

TEST(Damage, ChangedRectIsWidenedByOneCell) {
    Scene b = base();
    b.commands[1] = gfx::scene::cmd::Rect{{10, 2, 5, 1}, kBlue, 0};
    EXPECT_EQ(diff(base(), b), Damage::of({9, 1, 7, 3}));
    // Clipped to the viewport.
    Scene c = base();
    // Widening gives {-1, -1, 82, 3}, and the viewport cuts that to {0, 0, 80, 2}.
    c.commands[0] = gfx::scene::cmd::Rect{{0, 0, 80, 1}, kRed, 0};
    EXPECT_EQ(diff(base(), c), Damage::of({0, 0, 80, 2}));
}

TEST(Damage, ChangeInsideATransformIsMoved) {
    Scene a, b;
    for (Scene* s : {&a, &b}) {
        // The shift of 3 applies before widening: 10 + 3 - 1 = 12.
        s->push_transform(Affine{1, 0, 0, 1, 3, 0});
        s->fill_rect({10, 2, 5, 1}, s == &a ? kRed : kBlue);
        s->pop_transform();
        s->fill_rect({0, 10, 1, 1}, kRed);
    }
    EXPECT_EQ(diff(a, b), Damage::of({12, 1, 7, 3}));
}

TEST(Damage, UnboundableChangesAreFull) {
    auto bm = *gfx::bitmap::Bitmap::from_rgba(2, 2, std::vector<std::uint8_t>(16, 255), true);
    // Holds the same bytes as bm, yet swapping one for the other still counts as a change.
    auto bm2 = *gfx::bitmap::Bitmap::from_rgba(2, 2, std::vector<std::uint8_t>(16, 255), true);
    // add runs with alt false for the old scene and true for the new one, so the two differ just
    // in what alt selects.
    struct Case {
        const char* name;
        std::function<void(Scene&, bool)> add;
    } cases[] = {
        {"path", [](Scene& s, bool alt) { s.fill_path({gfx::scene::PathEl::move_to({0, 0}),
                                                        gfx::scene::PathEl::line_to({alt ? 2.0f : 1.0f, 1})},
                                                       kRed); }},
        {"image", [&](Scene& s, bool alt) { s.image({1, 1, 2, 2}, alt ? bm2 : bm); }},
        {"clip", [](Scene& s, bool alt) {
             // The rectangle inside is identical in both scenes; the clip's own change is what
             // makes the damage full.
             s.push_clip({0, 0, alt ? 5.0f : 4.0f, 4});
             s.fill_rect({1, 1, 1, 1}, kRed);
             s.pop_clip();
         }},
        {"appended path", [](Scene& s, bool alt) {
             if (alt) s.fill_path({gfx::scene::PathEl::move_to({0, 0})}, kRed);
         }},
    };
    for (const auto& c : cases) {
        Scene a = base(), b = base();
        c.add(a, false);
        c.add(b, true);
        EXPECT_EQ(diff(a, b), Damage::full()) << c.name;
    }
}

TEST(Damage, AppendedCommandIsItsBounds) {
    Scene b = base();
    b.fill_rect({40, 10, 2, 2}, kRed);
    EXPECT_EQ(diff(base(), b), Damage::of({39, 9, 4, 4}));
    // Removed again: the same rectangle.
    EXPECT_EQ(diff(b, base()), Damage::of({39, 9, 4, 4}));
    // Inserted in the middle.
    Scene c = base();
    // The insertion shifts the later commands by one place. They must still be matched with their
    // old selves, or the border would join the damage.
    c.commands.insert(c.commands.begin() + 1, gfx::scene::cmd::Rect{{5, 5, 1, 1}, kRed, 0});
    EXPECT_EQ(diff(base(), c), Damage::of({4, 4, 3, 3}));
}

TEST(Damage, ListGrowingInsideATransformIsBoundedWhereItIsDrawn) {
    Scene a;
    a.push_transform(Affine{1, 0, 0, 1, 3, 0});
    a.fill_rect({1, 1, 2, 2}, kRed);
    a.pop_transform();
    Scene b = a;
    // Index 2 lies between the rectangle and the pop, so the new command is still under the shift.
    // diff_frames neither widens nor clips, so the result is the bare rectangle at 10 + 3 = 13.
    b.commands.insert(b.commands.begin() + 2, gfx::scene::cmd::Rect{{10, 2, 5, 1}, kBlue, 0});
    EXPECT_EQ(diff_frames(a.commands, b.commands), Damage::of({13, 2, 5, 1}));
    // Nested and scaled: both transforms apply, outermost first.
    Scene c;
    c.push_transform(Affine{1, 0, 0, 1, 3, 0});
    c.push_transform(Affine{2, 0, 0, 2, 0, 0});
    c.fill_rect({1, 1, 2, 2}, kRed);
    c.pop_transform();
    c.pop_transform();
    Scene d = c;
    // The inner scale acts first: {1, 1, 1, 1} becomes {2, 2, 2, 2}, and the shift then moves it
    // to x = 5. The other order would give (1 + 3) * 2 = 8.
    d.commands.insert(d.commands.begin() + 3, gfx::scene::cmd::Rect{{1, 1, 1, 1}, kBlue, 0});
    EXPECT_EQ(diff_frames(c.commands, d.commands), Damage::of({5, 2, 2, 2}));
}

TEST(Damage, OutsideTheViewportIsNone) {
    Scene b = base();
    b.fill_rect({200, 100, 2, 2}, kRed);
    EXPECT_EQ(diff(base(), b), Damage::none());
}

TEST(Damage, ClearColourChangeIsFull) {
    Scene b = base();
    // Alpha alone is enough, since the clear colour lies under every cell.
    b.clear_colour.a = 0.5f;
    EXPECT_EQ(diff(base(), b), Damage::full());
}

TEST(Damage, ShadowBoundsCoverThreeSigma) {
    // The offset moves the box to 1, 1 and the blur adds 5.25 cells on each side: 1 - 5.25 = -4.25
    // and 4 + 10.5 = 14.5. Vertically the margin is 2.625, the same distance in pixels because a
    // cell is twice as high as it is wide.
    gfx::scene::SceneCommand c = gfx::scene::cmd::Shadow{{0, 0, 4, 2}, kRed, 0, 2, 1, 1};
    EXPECT_EQ(*command_bounds(c), (Bounds{-4.25f, -1.625f, 14.5f, 7.25f}));
    // A negative blur adds no margin, leaving just the offset rectangle.
    gfx::scene::SceneCommand neg = gfx::scene::cmd::Shadow{{0, 0, 4, 2}, kRed, 0, -2, 1, 1};
    EXPECT_EQ(*command_bounds(neg), (Bounds{1, 1, 4, 2}));
}

TEST(Damage, TextBoundsCoverScaledText) {
    gfx::scene::cmd::Text t;
    t.text = "abc";
    t.pos = {2, 5};
    EXPECT_EQ(*command_bounds(t), (Bounds{2, 5, 3, 1}));
    // The width is 3 * 3 = 9. Growing up from the cell's bottom at 6 reaches 3 and growing down
    // from 5 reaches 8, so the bounds cover rows 3..8 for both kinds.
    t.scale = 3;
    // Scaled cell text grows up from the bottom of its cell, plain text down from its top.
    EXPECT_EQ(*command_bounds(t), (Bounds{2, 3, 9, 5}));
    // Below scale 1 the bounds stay at whole cells and do not shrink with the text.
    t.scale = 0.5f;
    EXPECT_EQ(*command_bounds(t), (Bounds{2, 5, 3, 1}));
}

TEST(Damage, Accumulate) {
    // accumulate joins the damage of the frames after the given one. From 5 it joins 6 and 7; from
    // 3 it would need frame 4, which is not kept, so the answer is full; from 7 nothing is left to
    // add.
    DamageHistory h{{5, {0, 0, 1, 1}}, {6, {2, 2, 1, 1}}, {7, {4, 0, 1, 1}}};
    EXPECT_EQ(accumulate(h, 5), Damage::of({2, 0, 3, 3}));
    EXPECT_EQ(accumulate(h, 3), Damage::full());
    EXPECT_EQ(accumulate(h, 4), Damage::of({0, 0, 5, 3}));
    EXPECT_EQ(accumulate(h, 7), Damage::none());
}

TEST(Damage, ToPixelsRoundsOutwardAndSaturates) {
    // Left 1.1 * 8 = 8.8 rounds down to 8 and right 3.1 * 8 = 24.8 rounds up to 25.
    EXPECT_EQ(to_pixels({1.1f, 0.5f, 2, 1}, 4, 640, 400), (PixelRect{8, 8, 25, 24}));
    EXPECT_EQ(to_pixels({-3, -1, 200, 100}, 4, 640, 400), (PixelRect{0, 0, 640, 400}));
    // Both horizontal edges become 0 for NaN, which gives an empty rectangle, while the rows are
    // still converted normally.
    EXPECT_EQ(to_pixels({NAN, 1, 1, 1}, 4, 640, 400), (PixelRect{0, 16, 0, 32}));
}

TEST(Damage, UniteUsesTheFirstOperandForNaN) {
    EXPECT_EQ(unite({0, 0, 1, 1}, {2, 2, 1, 1}), (Bounds{0, 0, 3, 3}));
    // Only x is NaN, so x falls back to the first operand's 1 while y still takes the smaller
    // value, 0.
    Bounds u = unite({1, 1, 1, 1}, {NAN, 0, 1, 1});
    EXPECT_EQ(u.x, 1);
    EXPECT_EQ(u.y, 0);
}

}  // namespace
