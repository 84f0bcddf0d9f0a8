/*
 * Checks the recorded form of a scene: which commands the append calls store, what a copy shares
 * with its source, and when two commands compare equal. Nothing is resolved here, so values are
 * expected just as they were recorded, even an opacity above 1. Text is duplicated by a clone,
 * while pixels and path lists stay shared, which the tests see through data pointers and use
 * counts. Those counts depend on every holder alive at that moment, so an extra copy of a command
 * or bitmap in a test changes the expected number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gfx/scene/scene.hpp"
#include "test_util.hpp"

using namespace gfx::scene;
using gfx_test::rgba;

namespace {
const float kNaN = std::numeric_limits<float>::quiet_NaN();
}

TEST(Scene, TranslateAll) {
    // wraps says whether a push and pop pair is expected around the scene. An empty scene or a
    // zero offset adds nothing; a NaN offset is not equal to zero, so it does wrap.
    struct Case {
        bool empty;
        float dx, dy;
        bool wraps;
    } cases[] = {{true, 3, 4, false}, {false, 0, 0, false}, {false, 3, 4, true},
                 {false, kNaN, 0, true}, {false, 0, -1, true}};
    for (const auto& c : cases) {
        Scene s;
        if (!c.empty) {
            s.fill_rect({1, 2, 3, 4}, {1, 0, 0, 1});
            // An unmatched pop as last command shows that the closing PopTransform goes after
            // whatever the scene already ends with.
            s.pop_clip();
        }
        const auto before = s.commands.size();
        s.translate_all(c.dx, c.dy);
        if (!c.wraps) {
            EXPECT_EQ(s.commands.size(), before);
            continue;
        }
        ASSERT_EQ(s.commands.size(), before + 2);
        const auto* t = s.commands.front().get<cmd::PushTransform>();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->transform.a, 1);
        EXPECT_EQ(t->transform.d, 1);
        EXPECT_EQ(t->transform.b, 0);
        EXPECT_EQ(t->transform.c, 0);
        // NaN never equals itself, so that case needs the isnan pair in place of the plain
        // comparison.
        EXPECT_TRUE(t->transform.e == c.dx || (std::isnan(c.dx) && std::isnan(t->transform.e)));
        EXPECT_EQ(t->transform.f, c.dy);
        EXPECT_EQ(s.commands.back().kind(), CommandKind::PopTransform);
        // The pushed transform takes index 0, so the old first command has moved to index 1.
        EXPECT_EQ(s.commands[1].kind(), CommandKind::Rect);
    }
}

TEST(Scene, AppendOperationsStoreTheirDefaults) {
    Scene s;
    s.outline({0, 0, 1, 1}, {1, 1, 1, 1});
    s.stroke_path({PathEl::move_to({0, 0}), PathEl::line_to({1, 1})}, {1, 0, 0, 1}, 2.5f);
    s.push_opacity(1.7f);
    // An empty path is still stored as a command, which keeps the later indices valid.
    s.fill_path_even_odd({}, {0, 1, 0, 1});
    s.fill_rect({0, 0, 1, 1}, {0, 0, 0, 1});
    ASSERT_EQ(s.commands.size(), 5u);
    EXPECT_EQ(s.commands[0].get<cmd::Border>()->radius, 0.0f);
    const auto* p = s.commands[1].get<cmd::Path>();
    ASSERT_TRUE(p->stroke.has_value());
    EXPECT_TRUE(p->stroke->dash.empty());
    EXPECT_EQ(p->stroke->dash_offset, 0.0f);
    EXPECT_EQ(p->stroke->cap, LineCap::Square);
    EXPECT_EQ(p->stroke->width, 2.5f);
    EXPECT_FALSE(p->fill.has_value());
    EXPECT_FALSE(p->even_odd);
    // Recording does not clamp; 1.7 is brought down to 1 only when the scene is resolved.
    EXPECT_EQ(s.commands[2].get<cmd::PushOpacity>()->opacity, 1.7f);
    EXPECT_TRUE(s.commands[3].get<cmd::Path>()->even_odd);
    EXPECT_EQ(s.commands[4].get<cmd::Rect>()->radius, 0.0f);
    EXPECT_EQ(close_path({PathEl::move_to({0, 0})}).back().kind, PathKind::Close);
}

TEST(Scene, CloneCopiesTextAndSharesPixels) {
    Scene s;
    s.commands.emplace_back(cmd::Text{"hello", {1, 2}, {1, 1, 1, 1}, 1, 0, false, false, false, false});
    s.image({0, 0, 2, 2}, rgba(1, 1, {1, 2, 3, 255}));
    const SceneCommand text = s.commands[0].clone();
    EXPECT_EQ(text, s.commands[0]);
    // Equal contents at different addresses: the clone has its own string and does not depend on
    // the source command.
    EXPECT_NE(text.get<cmd::Text>()->text.data(), s.commands[0].get<cmd::Text>()->text.data());
    const SceneCommand img = s.commands[1].clone();
    EXPECT_EQ(img.get<cmd::Image>()->bitmap.pixels.get(), s.commands[1].get<cmd::Image>()->bitmap.pixels.get());
    // One holder is the command in the scene, the other its clone; the temporary bitmap passed to
    // image() keeps no reference.
    EXPECT_EQ(img.get<cmd::Image>()->bitmap.pixels.use_count(), 2);
    auto shared = s.share();
    ASSERT_EQ(shared->commands.size(), 2u);
    EXPECT_EQ(shared->commands, s.commands);
    // The shared scene holds its own commands but the same pixel buffer, which makes a third
    // holder beside s and img.
    EXPECT_EQ(shared->commands[1].get<cmd::Image>()->bitmap.pixels.use_count(), 3);
}

// A path's list is never changed: copies of the command share it, a list made elsewhere is taken
// as it is, and commands compare by elements however they hold them.
TEST(Scene, PathCopiesShareTheirList) {
    Scene s;
    s.stroke_path({PathEl::move_to({0, 0}), PathEl::line_to({1, 1})}, {1, 0, 0, 1}, 1);
    const SceneCommand copy = s.commands[0].clone();
    const PathList made = s.commands[0].get<cmd::Path>()->elements;
    EXPECT_EQ(copy.get<cmd::Path>()->elements.data(), made.data());
    // The holders are the stored command, its clone and made; a list duplicated by clone() would
    // not be counted here.
    EXPECT_EQ(made.shared().use_count(), 3);
    EXPECT_EQ(copy, s.commands[0]);
    auto kept = std::make_shared<const PathEls>(PathEls{PathEl::move_to({0, 0}), PathEl::line_to({1, 1})});
    s.fill_path(kept, {1, 0, 0, 1});
    // Compares the pointers, so an equal list built anew would fail; the next check compares
    // elements across two separate lists.
    EXPECT_EQ(s.commands[1].get<cmd::Path>()->elements.shared(), kept);
    EXPECT_EQ(s.commands[1].get<cmd::Path>()->elements, made);
    s.fill_path(PathEls{}, {1, 0, 0, 1});
    s.fill_path({}, {1, 0, 0, 1});
    EXPECT_TRUE(s.commands[2].get<cmd::Path>()->elements.empty());
    EXPECT_EQ(s.commands[2], s.commands[3]);
    const PathEls& read = s.commands[0].get<cmd::Path>()->elements;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1], PathEl::line_to({1, 1}));
}

TEST(Scene, Equality) {
    const Rgba c{1, 0, 0, 1};
    // Fields compare as floats, so a NaN radius makes a command unequal even to one built from the
    // same values.
    EXPECT_NE(SceneCommand(cmd::Rect{{0, 0, 1, 1}, c, kNaN}), SceneCommand(cmd::Rect{{0, 0, 1, 1}, c, kNaN}));
    EXPECT_EQ(SceneCommand(cmd::Rect{{0, 0, 1, 1}, c, 2}), SceneCommand(cmd::Rect{{0, 0, 1, 1}, c, 2}));
    // Same rectangle, colour and radius, yet the kind alone makes them differ.
    EXPECT_NE(SceneCommand(cmd::Rect{{0, 0, 1, 1}, c, 0}), SceneCommand(cmd::Border{{0, 0, 1, 1}, c, 0}));
    EXPECT_EQ(SceneCommand(cmd::PopClip{}), SceneCommand(cmd::PopClip{}));
    EXPECT_NE(SceneCommand(cmd::PopClip{}), SceneCommand(cmd::PopOpacity{}));
    // Points a kind does not use play no part.
    PathEl a = PathEl::line_to({1, 2}), b = a;
    // A line has a single point, so changing p1 must not matter; in a quad both points count, as
    // the next check shows.
    b.p1 = {9, 9};
    EXPECT_EQ(a, b);
    EXPECT_NE(PathEl::quad_to({1, 1}, {2, 2}), PathEl::quad_to({1, 1}, {2, 3}));
    // Dash lists: length first, then values.
    Stroke s1{c, 1, {1, 2}, 0, LineCap::Butt}, s2 = s1;
    // The first two dashes still match, so only the length tells the lists apart.
    s2.dash.push_back(3);
    EXPECT_NE(SceneCommand(cmd::Path{{}, s1, std::nullopt, false}), SceneCommand(cmd::Path{{}, s2, std::nullopt, false}));
    EXPECT_NE(SceneCommand(cmd::Path{{}, s1, std::nullopt, false}), SceneCommand(cmd::Path{{}, std::nullopt, c, false}));

    // Images: by id and generation, never by pixels.
    auto bm = rgba(1, 1, {1, 2, 3, 255});
    // Same pixels from a separate rgba() call: it has an identity of its own, so it differs from
    // bm, whereas a plain copy such as newer keeps the id and differs only once its generation is
    // changed.
    auto other = rgba(1, 1, {1, 2, 3, 255});
    auto newer = bm;
    newer.generation = 1;
    EXPECT_EQ(SceneCommand(cmd::Image{{0, 0, 1, 1}, bm}), SceneCommand(cmd::Image{{0, 0, 1, 1}, bm}));
    EXPECT_NE(SceneCommand(cmd::Image{{0, 0, 1, 1}, bm}), SceneCommand(cmd::Image{{0, 0, 1, 1}, other}));
    EXPECT_NE(SceneCommand(cmd::Image{{0, 0, 1, 1}, bm}), SceneCommand(cmd::Image{{0, 0, 1, 1}, newer}));
    EXPECT_NE(SceneCommand(cmd::Image{{0, 0, 1, 1}, bm}), SceneCommand(cmd::Image{{0, 0, 2, 1}, bm}));
}
