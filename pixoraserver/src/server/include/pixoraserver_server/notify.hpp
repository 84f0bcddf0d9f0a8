#pragma once
// The process-wide change signal. It carries no content: a generation counter that every
// committed change raises, and a wait for the counter to move past a value read earlier.
//
// Waiting without missing a signal: read current() before looking at the data; after a
// look that found nothing, wait_for_change(that value, deadline); use its result as the
// next value.
//
// A change that concerns one scope alone can say so: it then wakes only the waits that
// watch that scope, and the waits that watch everything. The generation is still shared,
// so a wait that begins after it returns at once, as for any change.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pixoraserver::server::notify {

class Notifier {
public:
    // Raises the generation by one and wakes every waiter.
    void notify();
    // Raises the generation by one and wakes the waits that watch `scope` or everything.
    void notify(std::string_view scope);
    std::uint64_t current() const;
    // Waits until the generation is above `since` or the deadline passes; returns the
    // generation (equal to `since` when nothing changed in time).
    std::uint64_t wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline);
    // The same with a time-out; the flag tells whether the generation moved past `since`.
    std::pair<std::uint64_t, bool> wait_timeout(std::uint64_t since, std::chrono::steady_clock::duration timeout);
    // Waits as wait_for_change, woken only by changes to one of `scopes` and by changes to
    // no scope in particular. The generation it returns may also count changes to other
    // scopes that it slept through.
    std::uint64_t wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
                                  std::span<const std::string_view> scopes);

    // Wakes the waiters without a change, as a spurious wake-up would (tests).
    void wake_without_change();
    // The scopes watched by the waits under way, each wait's scopes counted once (tests).
    std::size_t watches() const;

    // The server is stopping: every wait, present and future, returns at once.
    void shut_down();
    bool is_shut_down() const;

private:
    struct ScopedWaiter {
        std::condition_variable cv;
        bool woken = false;
    };
    void wake_scoped_locked(bool change);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // The waits that watch given scopes, once under each of their distinct scopes. Ordered,
    // so that a wait keeps the positions of its own entries and takes them away alone, at
    // no cost that grows with the other waits of the same scope.
    std::multimap<std::string, ScopedWaiter*, std::less<>> scoped_;
    std::uint64_t generation_ = 0;
    bool shut_down_ = false;
};

}  // namespace pixoraserver::server::notify
