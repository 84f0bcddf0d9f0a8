#pragma once
// When the window's event loop wakes on its own: 60 times a second while
// something moves or input just arrived, 4 times a second once idle, and at the
// time the UI asked for when it knows nothing changes before then. Also the
// keep-awake switch that keeps the display from sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace gfx::window::pacing {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::nanoseconds kFrameInterval{16'667'000};
inline constexpr std::chrono::nanoseconds kIdleInterval{250'000'000};
inline constexpr std::uint32_t kIdleThreshold = 45;
inline constexpr std::chrono::nanoseconds kWakeCap{250'000'000};

struct FramePacer {
    std::optional<float> wake_at;  // seconds since origin, the runtime's wish for this frame
    Instant origin;
    Instant deadline;
    std::uint32_t idle_frames = 0;  // consecutive redraws that presented nothing
    bool animating = false;

    static FramePacer starting_at(Instant start) {
        FramePacer p;
        p.origin = start;
        p.deadline = start;
        return p;
    }
};

// When the loop is about to wait: the deadline to wait for and whether to redraw now.
std::pair<Instant, bool> tick(FramePacer& p, Instant now);
// On the waker's event: whether to redraw now.
bool wake(FramePacer& p, Instant now);
// After a window event added input: whether to redraw now.
bool input(FramePacer& p, Instant now);

}  // namespace gfx::window::pacing

namespace gfx::window {

// The switch that keeps the display awake: calls the hook only when the state
// changes (process-wide flag under a process-wide lock).
void set_keep_awake(bool on);
// The two system calls themselves, without the flag: answer what the call answers.
bool keep_awake_on();
bool keep_awake_off();

// The system call behind the switch (default: SDL's screen saver off/on).
// Answers whether the call succeeded. Tests replace it; null restores the default.
using KeepAwakeHook = std::function<bool(bool on)>;
void set_keep_awake_hook(KeepAwakeHook hook);
// The flag as last set through set_keep_awake (tests).
bool keep_awake_state();
void reset_keep_awake_state_for_tests();

}  // namespace gfx::window
