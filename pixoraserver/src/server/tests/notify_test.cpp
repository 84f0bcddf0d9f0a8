// The change notifier with real threads and short deadlines.

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

#include "pixoraserver_server/notify.hpp"

using pixoraserver::server::notify::Notifier;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(Notifier, ReturnsAtOnceWhenAlreadyPastSinceOrDeadline) {
    Notifier n;
    EXPECT_EQ(n.current(), 0u);
    // Deadline already past, nobody ever signalled.
    auto t0 = Steady::now();
    EXPECT_EQ(n.wait_for_change(0, t0 - 1s), 0u);
    EXPECT_LT(Steady::now() - t0, 500ms);
    // Since below the current generation: at once, with the current value.
    n.notify();
    n.notify();
    n.notify();
    t0 = Steady::now();
    EXPECT_EQ(n.wait_for_change(1, Steady::now() + 10s), 3u);
    EXPECT_LT(Steady::now() - t0, 500ms);
}

TEST(Notifier, SignalsBetweenReadAndWaitAreNotMissed) {
    Notifier n;
    const auto seen = n.current();
    n.notify();
    n.notify();
    const auto t0 = Steady::now();
    EXPECT_EQ(n.wait_for_change(seen, Steady::now() + 10s), seen + 2);
    EXPECT_LT(Steady::now() - t0, 500ms);
}

TEST(Notifier, TimesOutWithTheSameGeneration) {
    Notifier n;
    const auto t0 = Steady::now();
    auto [g, changed] = n.wait_timeout(0, 50ms);
    EXPECT_EQ(g, 0u);
    EXPECT_FALSE(changed);
    EXPECT_GE(Steady::now() - t0, 50ms);
}

TEST(Notifier, OneSignalWakesEightWaiters) {
    Notifier n;
    std::atomic<int> started{0}, woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; ++i) {
        waiters.emplace_back([&] {
            ++started;
            if (n.wait_for_change(0, Steady::now() + 20s) == 1) ++woken;
        });
    }
    while (started < 8) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // let them reach the wait
    const auto t0 = Steady::now();
    n.notify();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, 8);
    EXPECT_LT(Steady::now() - t0, 5s);
}

TEST(Notifier, SpuriousWakeGoesBackToWaiting) {
    Notifier n;
    std::atomic<bool> done{false};
    const auto t0 = Steady::now();
    std::thread waiter([&] {
        EXPECT_EQ(n.wait_for_change(0, Steady::now() + 1s), 0u);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    n.wake_without_change();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);  // still waiting after the wake
    waiter.join();
    EXPECT_GE(Steady::now() - t0, 1s);
}

TEST(Notifier, ShutDownEndsPresentAndFutureWaits) {
    Notifier n;
    auto waiter = std::thread([&] { n.wait_for_change(0, Steady::now() + 30s); });
    std::this_thread::sleep_for(20ms);
    const auto t0 = Steady::now();
    n.shut_down();
    waiter.join();
    EXPECT_LT(Steady::now() - t0, 2s);
    EXPECT_TRUE(n.is_shut_down());
    EXPECT_EQ(n.wait_for_change(0, Steady::now() + 30s), 0u);
    EXPECT_LT(Steady::now() - t0, 2s);
}

TEST(Notifier, ScopedWaitsWakeForTheirScopesAndForChangesToNoScope) {
    Notifier n;
    const std::vector<std::string_view> ab = {"a", "b"}, a = {"a"};
    std::atomic<bool> done{false};
    std::uint64_t got = 0;
    std::thread waiter([&] {
        got = n.wait_for_change(0, Steady::now() + 20s, ab);
        done = true;
    });
    std::this_thread::sleep_for(50ms);
    n.notify("c");
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done);  // another scope's change leaves it waiting
    n.notify("b");
    waiter.join();
    EXPECT_EQ(got, 2u);  // and counts the change it slept through

    // A change to no scope in particular wakes it too; so does the end.
    waiter = std::thread([&] { got = n.wait_for_change(2, Steady::now() + 20s, a); });
    std::this_thread::sleep_for(50ms);
    n.notify();
    waiter.join();
    EXPECT_EQ(got, 3u);
    waiter = std::thread([&] { got = n.wait_for_change(3, Steady::now() + 20s, a); });
    std::this_thread::sleep_for(50ms);
    n.wake_without_change();
    n.shut_down();
    waiter.join();
    EXPECT_EQ(got, 3u);
}

TEST(Notifier, ScopedChangesWakeWaitsForEverythingAndAreNeverMissed) {
    Notifier n;
    std::uint64_t got = 0;
    std::thread waiter([&] { got = n.wait_for_change(0, Steady::now() + 20s); });
    std::this_thread::sleep_for(50ms);
    n.notify("x");
    waiter.join();
    EXPECT_EQ(got, 1u);
    // Signalled between the read and the wait, for another scope: at once.
    const std::vector<std::string_view> a = {"a"};
    const auto seen = n.current();
    n.notify("x");
    const auto t0 = Steady::now();
    EXPECT_EQ(n.wait_for_change(seen, Steady::now() + 10s, a), seen + 1);
    EXPECT_LT(Steady::now() - t0, 500ms);
}

// A wait may name one scope many times (a poll may list it thousands of times): it is
// watched once, and a wait that ends takes away its own watches alone.
TEST(Notifier, AScopeNamedManyTimesIsWatchedOnce) {
    Notifier n;
    const std::vector<std::string_view> many_a(2000, "a");
    std::vector<std::string_view> a_and_b(1000, "a");
    a_and_b.insert(a_and_b.end(), 1000, "b");
    std::uint64_t got_a = 0, got_ab = 0;
    std::thread only_a([&] { got_a = n.wait_for_change(0, Steady::now() + 20s, many_a); });
    std::thread both([&] { got_ab = n.wait_for_change(0, Steady::now() + 20s, a_and_b); });
    while (n.watches() < 3) std::this_thread::yield();  // both waits have begun
    EXPECT_EQ(n.watches(), 3u);

    n.notify("b");
    both.join();
    EXPECT_EQ(got_ab, 1u);
    EXPECT_EQ(n.watches(), 1u);  // the other wait still watches "a"
    n.notify("a");
    only_a.join();
    EXPECT_EQ(got_a, 2u);
    EXPECT_EQ(n.watches(), 0u);
}
