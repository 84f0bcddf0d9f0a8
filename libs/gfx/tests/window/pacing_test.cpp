#include <gtest/gtest.h>

#include <vector>

#include "gfx/window/pacing.hpp"

namespace {

using namespace gfx::window::pacing;
using namespace std::chrono_literals;

const Instant T0 = Instant{} + 100s;

TEST(Pacer, DueDeadlineRearmsByIdleCount) {
    struct Case {
        std::uint32_t idle;
        bool animating;
        std::chrono::nanoseconds want;
    } cases[] = {{0, false, 16'667'000ns}, {44, false, 16'667'000ns}, {45, false, 250'000'000ns},
                 {45, true, 16'667'000ns}, {UINT32_MAX, false, 250'000'000ns}};
    for (auto c : cases) {
        FramePacer p = FramePacer::starting_at(T0);
        p.idle_frames = c.idle;
        p.animating = c.animating;
        const Instant now = T0 + 3ms;
        auto [deadline, redraw] = tick(p, now);
        EXPECT_TRUE(redraw);
        EXPECT_EQ(deadline - now, c.want) << c.idle << " " << c.animating;
        EXPECT_EQ(p.deadline, deadline);
    }
}

TEST(Pacer, WakeTimeOnlyPostponesUpToTheCap) {
    FramePacer p = FramePacer::starting_at(T0);
    p.deadline = T0 + 200ms;
    const Instant now = T0 + 190ms;
    // 100 ms after the deadline, within the cap: the deadline moves there.
    p.wake_at = 0.3f;
    auto [d1, r1] = tick(p, now);
    EXPECT_FALSE(r1);
    EXPECT_NEAR(std::chrono::duration<double>(d1 - T0).count(), 0.3, 1e-6);
    // 10 s ahead: now + 250 ms.
    p.deadline = T0 + 200ms;
    p.wake_at = 10.2f;
    auto [d2, r2] = tick(p, now);
    EXPECT_FALSE(r2);
    EXPECT_EQ(d2, now + 250ms);
    // Earlier than the deadline: nothing moves.
    p.deadline = T0 + 200ms;
    p.wake_at = 0.1f;
    EXPECT_EQ(tick(p, now).first, T0 + 200ms);
    // NaN and negative times count as the origin, which is earlier.
    for (float w : {std::numeric_limits<float>::quiet_NaN(), -5.0f}) {
        p.wake_at = w;
        EXPECT_EQ(tick(p, now).first, T0 + 200ms);
    }
    // While animating the wake time is ignored.
    p.animating = true;
    p.wake_at = 10.2f;
    EXPECT_EQ(tick(p, now).first, T0 + 200ms);
    // A deadline already later than now + cap stays.
    p.animating = false;
    p.deadline = now + 400ms;
    p.wake_at = 100.0f;
    EXPECT_EQ(tick(p, now).first, now + 400ms);
}

TEST(Pacer, InputAndWakePullTheFrameForward) {
    FramePacer p = FramePacer::starting_at(T0);
    p.idle_frames = 50;
    p.wake_at = 3.0f;
    p.deadline = T0 + 10ms;
    // 5 ms before a deadline 5 ms away: the tick comes soon enough.
    EXPECT_FALSE(input(p, T0 + 5ms));
    EXPECT_EQ(p.deadline, T0 + 10ms);
    EXPECT_EQ(p.idle_frames, 0u);
    EXPECT_FALSE(p.wake_at);
    // 5 ms before a deadline 100 ms away: redraw now, one frame ahead.
    p.deadline = T0 + 105ms;
    EXPECT_TRUE(input(p, T0 + 5ms));
    EXPECT_EQ(p.deadline, T0 + 5ms + 16'667'000ns);
    // wake after the deadline passed: true and one frame ahead.
    p.idle_frames = 9;
    EXPECT_TRUE(wake(p, T0 + 50ms));
    EXPECT_EQ(p.deadline, T0 + 50ms + 16'667'000ns);
    EXPECT_EQ(p.idle_frames, 0u);
    // wake before an idle deadline pulls it to one frame ahead without a redraw now.
    p.deadline = T0 + 300ms;
    EXPECT_FALSE(wake(p, T0 + 60ms));
    EXPECT_EQ(p.deadline, T0 + 60ms + 16'667'000ns);
}

TEST(KeepAwake, CallsTheSystemOnlyOnChange) {
    std::vector<bool> calls;
    gfx::window::reset_keep_awake_state_for_tests();
    gfx::window::set_keep_awake_hook([&](bool on) {
        calls.push_back(on);
        return true;
    });
    gfx::window::set_keep_awake(true);
    gfx::window::set_keep_awake(true);
    EXPECT_EQ(calls, std::vector<bool>{true});
    gfx::window::set_keep_awake(false);
    gfx::window::set_keep_awake(false);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_TRUE(gfx::window::keep_awake_on());
    EXPECT_EQ(calls.size(), 3u);
    gfx::window::set_keep_awake_hook(nullptr);
}

}  // namespace
