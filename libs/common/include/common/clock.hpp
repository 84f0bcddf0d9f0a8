#pragma once
// The one seam through which code reads the time and sleeps, so that tests can
// move time forward without waiting.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace common {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time, for durations and deadlines.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;

    // Whole seconds since the Unix epoch.
    std::int64_t unix_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    }
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that only moves when told to. sleep_for advances it at once, so code
// that sleeps runs instantly under test.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                             std::chrono::seconds{1'700'000'000}});
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override;
    void advance(std::chrono::nanoseconds d);
    void set(std::chrono::system_clock::time_point t);

private:
    mutable std::mutex mu_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_;
};

}  // namespace common
