#include "pixoraserver_server/notify.hpp"

namespace pixoraserver::server::notify {

void Notifier::notify() {
    {
        std::lock_guard lock(mu_);
        ++generation_;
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
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    return generation_;
}

std::pair<std::uint64_t, bool> Notifier::wait_timeout(std::uint64_t since, std::chrono::steady_clock::duration timeout) {
    const auto g = wait_for_change(since, std::chrono::steady_clock::now() + timeout);
    return {g, g > since};
}

void Notifier::wake_without_change() { cv_.notify_all(); }

void Notifier::shut_down() {
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
    }
    cv_.notify_all();
}

bool Notifier::is_shut_down() const {
    std::lock_guard lock(mu_);
    return shut_down_;
}

}  // namespace pixoraserver::server::notify
