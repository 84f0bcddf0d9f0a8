/*
 * Checks that sleeping on a manual clock moves wall and steady time by exactly the span asked for.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ManualClock, SleepAdvancesBothClocksWithoutWaiting) {
    common::ManualClock clock;
    auto wall = clock.now();
    auto steady = clock.steady_now();
    clock.sleep_for(24h);
    EXPECT_EQ(clock.now() - wall, 24h);
    EXPECT_EQ(clock.steady_now() - steady, 24h);
    EXPECT_EQ(clock.unix_seconds(), 1'700'000'000 + 86'400);
}
