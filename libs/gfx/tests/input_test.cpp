/*
 * Checks per-frame input handling: the request queue inside FrameInput, its waker, UTF-16 offset
 * conversion, event equality and kind numbers, and a scripted runtime. Requests are added through
 * a const FrameInput, dropped when equal to a queued one or when eight are waiting, and leave
 * through take(). The last test joins these parts: each frame() call plays one scripted step, may
 * queue requests on the input it was given, and logs that input as a JSON line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "gfx/input/input.hpp"
#include "gfx/testing/fake_runtime.hpp"

namespace {

using namespace gfx::input;

TEST(RequestQueue, DropsDuplicatesAndTheNinth) {
    FrameInput in;
    const FrameInput& ro = in;
    ro.request(WindowRequest::cursor(1));
    ro.request(WindowRequest::cursor(1));
    EXPECT_EQ(in.requests.size(), 1u);
    ro.request(WindowRequest::cursor(2));
    EXPECT_EQ(in.requests.size(), 2u);
    // Kinds without an argument compare by kind alone; a flag on them is ignored.
    ro.request(WindowRequest::drag());
    ro.request(WindowRequest{RequestKind::Drag, 7, 3.0f});
    EXPECT_EQ(in.requests.size(), 3u);
    // Equal wake times are one request; NaN never equals, so it queues every time.
    ro.request(WindowRequest::wake_at(1.5f));
    ro.request(WindowRequest::wake_at(1.5f));
    EXPECT_EQ(in.requests.size(), 4u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Four requests are already queued, so only the first four of these ten fit under the limit of
    // eight.
    for (int i = 0; i < 10; ++i) ro.request(WindowRequest::wake_at(nan));
    ASSERT_EQ(in.requests.size(), 8u);
    auto items = in.requests.snapshot();
    EXPECT_EQ(items[0], WindowRequest::cursor(1));
    EXPECT_EQ(items[1], WindowRequest::cursor(2));
    EXPECT_EQ(items[3], WindowRequest::wake_at(1.5f));
    // NaN differs from itself, so comparing with wake_at(nan) would fail even for the right
    // entries.
    for (std::size_t i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(items[i].seconds));
    // The ninth distinct request is dropped.
    ro.request(WindowRequest::minimise());
    EXPECT_EQ(in.requests.size(), 8u);
}

TEST(RequestQueue, CopiesAndAppendsFromManyThreads) {
    FrameInput in;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&in, t] {
            // The 400 calls carry four distinct values, below the limit of eight, so the final
            // count does not depend on how the threads interleave.
            for (int i = 0; i < 100; ++i) in.request(WindowRequest::cursor(static_cast<std::uint8_t>(t)));
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(in.requests.size(), 4u);
    FrameInput copy = in;
    EXPECT_EQ(copy.requests.size(), 4u);
    // take() empties only this queue; the copy keeps its own four entries.
    EXPECT_EQ(in.requests.take().size(), 4u);
    EXPECT_EQ(in.requests.size(), 0u);
    EXPECT_EQ(copy.requests.size(), 4u);
}

TEST(FrameInputTest, WithWakerReplacesIt) {
    int a = 0, b = 0;
    FrameInput in;
    in.with_waker(make_waker([&] { ++a; }));
    // A second owner keeps the first waker callable after in drops it; the use count of 1 below
    // shows that in let go.
    Waker first = in.waker;
    in.with_waker(make_waker([&] { ++b; }));
    (*in.waker)();
    (*first)();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(first.use_count(), 1);
}

TEST(CharIndexForUtf16, CountsSurrogatePairsAsTwo) {
    // The literal is split because a hex escape takes every hex digit after it, and b is one.
    const std::string text = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600, b
    struct Case {
        // Offset 3 covers a (one unit) and the emoji (two), giving 2 characters; offset 10 is past
        // the end and stops at 3.
        std::uint64_t offset, want;
    } cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 3}, {10, 3}};
    for (auto c : cases) EXPECT_EQ(char_index_for_utf16(text, c.offset), c.want) << c.offset;
    EXPECT_EQ(char_index_for_utf16("", 5), 0u);
    EXPECT_EQ(char_index_for_utf16("\xC3\xA9t\xC3\xA9", 2), 2u);
}

TEST(InputEventTest, KindsAndEquality) {
    InputEvent a = ev::Char{{true, false, false, false}, U'a'};
    EXPECT_EQ(a.kind(), EventKind::Char);
    InputEvent k = ev::Key{KeyCode::Function, 12, {}};
    EXPECT_EQ(static_cast<int>(k.kind()), 1);
    InputEvent s = ev::SetText{3, "hello"};
    EXPECT_EQ(static_cast<int>(s.kind()), 10);
    InputEvent s2 = s;
    EXPECT_EQ(s, s2);
    EXPECT_NE(a, k);
    EXPECT_EQ(debug_vec2({10, 5.5f}), "Vec2 { x: 10.0, y: 5.5 }");
    EXPECT_EQ(debug_vec2({-1, 0.1f}), "Vec2 { x: -1.0, y: 0.1 }");
}

TEST(ScriptedRuntimeTest, PlaysStepsAndLogsInputs) {
    using gfx::testing::ScriptedRuntime;
    using gfx::testing::Step;
    auto s1 = std::make_shared<gfx::scene::Scene>();
    s1->fill_rect({1, 1, 2, 2}, {1, 0, 0, 1});
    // In order: s1 itself, the same pointer again, a different scene with equal commands, then
    // null.
    ScriptedRuntime rt({Step::show(s1, {WindowRequest::animating(true)}), Step::same(), Step::equal(), Step::quit()});
    std::vector<InputEvent> evs{ev::Char{{false, false, true, false}, U'A'}, ev::MouseDown{{10, 5}}};
    FrameInput in;
    in.events = evs;
    in.viewport = {80, 25};
    in.windowed = true;
    auto a = rt.frame(in);
    EXPECT_EQ(a.get(), s1.get());
    EXPECT_EQ(in.requests.snapshot().at(0), WindowRequest::animating(true));
    FrameInput in2;
    auto b = rt.frame(in2);
    EXPECT_EQ(b.get(), a.get());
    auto c = rt.frame(in2);
    EXPECT_NE(c.get(), a.get());
    EXPECT_EQ(c->commands, a->commands);
    EXPECT_EQ(rt.frame(in2), nullptr);
    auto lines = rt.lines();
    // The quitting frame is logged too.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              R"({"frame":0,"time":0.0,"viewport":[80.0,25.0],"cell_px":[0.0,0.0],"insets":[0.0,0.0,0.0,0.0],)"
              R"("windowed":true,"focused":true,"frame_stats":null,"waker":false,"events":[)"
              R"({"kind":0,"name":"Char","ch":"A","code":65,"modifiers":{"ctrl":false,"alt":false,"shift":true,"logo":false}},)"
              R"({"kind":3,"name":"MouseDown","pos":[10.0,5.0]}]})");
    // The three later frames carried no events, and the first frame's two are still kept.
    EXPECT_EQ(rt.events().size(), 2u);
}

}  // namespace
