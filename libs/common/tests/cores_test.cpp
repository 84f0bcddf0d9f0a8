#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/cores.hpp"

namespace {

// A thread confined to one core counts one core, whatever the machine has; the count follows the mask
// back when the mask is widened again.
TEST(Cores, FollowTheAffinityMask) {
    std::thread([] {
        cpu_set_t all;
        ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
        const int before = CPU_COUNT(&all);
        EXPECT_EQ(common::usable_cores(), static_cast<unsigned>(before));
        int first = 0;
        while (!CPU_ISSET(first, &all)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
        EXPECT_EQ(common::usable_cores(), 1u);
        ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
        EXPECT_EQ(common::usable_cores(), static_cast<unsigned>(before));
    }).join();
}

}  // namespace
