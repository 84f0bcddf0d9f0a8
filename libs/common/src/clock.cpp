/*
 * Gives the program its time sources: one shared real clock, and a manual one whose wall and
 * steady times move only when told to, with a sleep that advances them at once instead of waiting.
 */
#include "common/clock.hpp"

#include <thread>

namespace common {

void SystemClock::sleep_for(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start)
    : wall_(start), steady_(std::chrono::steady_clock::time_point{std::chrono::hours{1}}) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mu_);
    return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mu_);
    return steady_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) { advance(d); }

void ManualClock::advance(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    // A jump forward moves the steady time equally; a jump back changes only the wall time, so the
    // steady time never decreases.
    if (t > wall_) steady_ += t - wall_;
    wall_ = t;
}

}  // namespace common
