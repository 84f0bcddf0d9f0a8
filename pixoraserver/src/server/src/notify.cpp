/*
 * Lets threads sleep until a shared generation counter moves past the value they last saw, until a
 * deadline, or until shutdown. Unscoped waiters share one condition variable, while scoped waiters
 * register a stack-held waiter under their scope names and are woken through it. The counter, the
 * shutdown flag and the scope table are guarded by one mutex.
 */
#include "pixoraserver_server/notify.hpp"

#include <algorithm>
#include <vector>

namespace pixoraserver::server::notify {

void Notifier::wake_scoped_locked(bool change) {
    // Call with the mutex held: the waiter lives on the sleeping thread's stack and could be gone
    // once the lock is released.
    for (auto& [scope, waiter] : scoped_) {
        if (change) waiter->woken = true;
        waiter->cv.notify_one();
    }
}

void Notifier::notify() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
        wake_scoped_locked(true);
    }
    cv_.notify_all();
}

void Notifier::notify(std::string_view scope) {
    {
        std::lock_guard lock(mu_);
        ++generation_;
        const auto [first, last] = scoped_.equal_range(scope);
        for (auto it = first; it != last; ++it) {
            it->second->woken = true;
            it->second->cv.notify_one();
        }
    }
    cv_.notify_all();
}

std::uint64_t Notifier::current() const {
    std::lock_guard lock(mu_);
    return generation_;
}

std::uint64_t Notifier::wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    while (generation_ <= since && !shut_down_) {
        // Checked before sleeping, so a wake without a change also ends a wait whose deadline has
        // passed.
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return generation_;
}

std::uint64_t Notifier::wait_for_change(std::uint64_t since, std::chrono::steady_clock::time_point deadline,
                                        std::span<const std::string_view> scopes) {
    std::unique_lock lock(mu_);
    // The counter is shared by all scopes, so a change elsewhere since the caller's value also
    // returns at once.
    if (generation_ > since || shut_down_) return generation_;
    // A scope named many times is watched once: one entry, one wake per change.
    std::vector<std::string_view> distinct(scopes.begin(), scopes.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    ScopedWaiter self;
    std::vector<decltype(scoped_)::iterator> mine;
    mine.reserve(distinct.size());
    for (auto scope : distinct) mine.push_back(scoped_.emplace(std::string(scope), &self));
    while (!self.woken && !shut_down_) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    // Unregisters under the lock, before the waiter those entries point to is destroyed.
    for (auto it : mine) scoped_.erase(it);
    return generation_;
}

std::pair<std::uint64_t, bool> Notifier::wait_timeout(std::uint64_t since, std::chrono::steady_clock::duration timeout) {
    const auto g = wait_for_change(since, std::chrono::steady_clock::now() + timeout);
    // Shutdown leaves the counter alone, so a wait it ends with no change reports false.
    return {g, g > since};
}

void Notifier::wake_without_change() {
    {
        std::lock_guard lock(mu_);
        wake_scoped_locked(false);
    }
    cv_.notify_all();
}

void Notifier::shut_down() {
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        wake_scoped_locked(true);
    }
    cv_.notify_all();
}

std::size_t Notifier::watches() const {
    std::lock_guard lock(mu_);
    return scoped_.size();
}

bool Notifier::is_shut_down() const {
    std::lock_guard lock(mu_);
    return shut_down_;
}

}  // namespace pixoraserver::server::notify
