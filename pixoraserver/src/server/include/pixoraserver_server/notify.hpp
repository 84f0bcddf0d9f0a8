#pragma once
// The process-wide change signal. It carries no content: a generation counter that every
// committed change raises, and a wait for the counter to move past a value read earlier.
//
// Waiting without missing a signal: read current() before looking at the data; after a
// look that found nothing, wait_for_change(that value, deadline); use its result as the
// next value.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace pixoraserver::server::notify {

class Notifier {
public:
    // Raises the generation by one and wakes every waiter.
    void notify();
    std::uint64_t current() const;
    // Waits until the generation is above `since` or the deadline passes; returns the
    // generation (equal to `since` when nothing changed in time).
    std::uint64_t wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline);
    // The same with a time-out; the flag tells whether the generation moved past `since`.
    std::pair<std::uint64_t, bool> wait_timeout(std::uint64_t since, std::chrono::steady_clock::duration timeout);

    // Wakes the waiters without a change, as a spurious wake-up would (tests).
    void wake_without_change();

    // The server is stopping: every wait, present and future, returns at once.
    void shut_down();
    bool is_shut_down() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    bool shut_down_ = false;
};

}  // namespace pixoraserver::server::notify
