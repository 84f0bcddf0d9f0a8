#include "gfx/window/pacing.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace gfx::window::pacing {

namespace {

// Seconds on the frame clock as an instant; NaN and negatives count as 0. Times
// beyond any sensible wake (more than a day) are held at a day, which the cap of
// 250 ms makes irrelevant.
Instant at_seconds(Instant origin, float seconds) {
    double s = seconds > 0 ? static_cast<double>(seconds) : 0.0;
    s = std::min(s, 86'400.0);
    return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(s * 1e9));
}

}  // namespace

std::pair<Instant, bool> tick(FramePacer& p, Instant now) {
    if (now >= p.deadline) {
        const auto interval = (p.animating || p.idle_frames < kIdleThreshold) ? kFrameInterval : kIdleInterval;
        p.deadline = now + interval;
        return {p.deadline, true};
    }
    if (p.animating || !p.wake_at) return {p.deadline, false};
    const Instant t = at_seconds(p.origin, *p.wake_at);
    if (t <= p.deadline) return {p.deadline, false};
    const Instant capped = std::min(t, now + kWakeCap);
    p.deadline = std::max(p.deadline, capped);
    return {p.deadline, false};
}

bool wake(FramePacer& p, Instant now) {
    p.idle_frames = 0;
    p.wake_at.reset();
    const Instant d = now + kFrameInterval;
    if (d < p.deadline) p.deadline = d;
    if (now >= p.deadline) {
        p.deadline = d;
        return true;
    }
    return false;
}

bool input(FramePacer& p, Instant now) {
    p.idle_frames = 0;
    p.wake_at.reset();
    if (now < p.deadline && p.deadline <= now + kFrameInterval) return false;
    p.deadline = now + kFrameInterval;
    return true;
}

}  // namespace gfx::window::pacing

namespace gfx::window {

namespace {

std::mutex& keep_awake_mutex() {
    static std::mutex m;
    return m;
}
bool g_keep_awake = false;
KeepAwakeHook g_hook;  // guarded by keep_awake_mutex

// Called with the lock held.
bool call_system(bool on) {
    if (g_hook) return g_hook(on);
    if (on)
        SDL_DisableScreenSaver();
    else
        SDL_EnableScreenSaver();
    return true;
}

}  // namespace

void set_keep_awake(bool on) {
    std::lock_guard lock(keep_awake_mutex());
    if (on == g_keep_awake) return;
    call_system(on);  // the answer is not examined: the flag follows the request
    g_keep_awake = on;
}

bool keep_awake_on() {
    KeepAwakeHook hook;
    {
        std::lock_guard lock(keep_awake_mutex());
        hook = g_hook;
    }
    if (hook) {
        hook(true);
        return true;
    }
    SDL_DisableScreenSaver();
    return true;
}

bool keep_awake_off() {
    KeepAwakeHook hook;
    {
        std::lock_guard lock(keep_awake_mutex());
        hook = g_hook;
    }
    if (hook) return hook(false);
    SDL_EnableScreenSaver();
    return true;
}

void set_keep_awake_hook(KeepAwakeHook hook) {
    std::lock_guard lock(keep_awake_mutex());
    g_hook = std::move(hook);
}

bool keep_awake_state() {
    std::lock_guard lock(keep_awake_mutex());
    return g_keep_awake;
}

void reset_keep_awake_state_for_tests() {
    std::lock_guard lock(keep_awake_mutex());
    g_keep_awake = false;
}

}  // namespace gfx::window
