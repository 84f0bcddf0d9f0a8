#pragma once
// A window platform without a window system, for tests of the window shell and
// the presenters: scripted SDL events, a clock that moves only when the loop
// waits (or real time), a window that records what the shell asked of it, and
// a pixel surface that keeps its buffer in memory.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gfx/window/platform.hpp"

namespace gfx::testing {

class FakeSurface final : public window::platform::PixelSurface {
public:
    std::expected<void, std::string> set_size(std::uint32_t width, std::uint32_t height) override;
    std::span<std::uint32_t> buffer() override { return pixels; }
    std::uint32_t age() const override { return age_; }
    std::expected<void, std::string> present() override;
    std::expected<void, std::string> present_with_damage(std::span<const window::damage::PixelRect> rects) override;

    std::vector<std::uint32_t> pixels;
    std::uint32_t width = 0, height = 0;
    std::uint32_t resizes = 0;  // buffers made
    // One entry per present: the rectangles shown (the whole buffer for present()).
    std::vector<std::vector<window::damage::PixelRect>> presents;
    std::vector<bool> whole;  // per present: present() rather than present_with_damage()
    std::optional<std::string> fail_resize, fail_present;

private:
    std::uint32_t age_ = 0;
};

class FakeWindow final : public window::platform::Window {
public:
    explicit FakeWindow(std::function<void()> on_redraw) : on_redraw_(std::move(on_redraw)) {}

    std::pair<std::uint32_t, std::uint32_t> inner_size() const override { return {width, height}; }
    double scale_factor() const override { return scale; }
    void request_redraw() override;
    void set_visible(bool v) override {
        visible = v;
        calls.push_back(v ? "show" : "hide");
    }
    void set_minimized() override { calls.push_back("minimise"); }
    bool is_maximized() const override { return maximized; }
    void set_maximized(bool on) override {
        maximized = on;
        calls.push_back(on ? "maximise" : "restore");
    }
    bool is_fullscreen() const override { return fullscreen; }
    void set_fullscreen(bool on) override {
        fullscreen = on;
        calls.push_back(on ? "fullscreen" : "windowed");
    }
    std::expected<void, std::string> drag_window() override {
        calls.push_back("drag");
        return std::unexpected("no window manager");
    }
    void set_cursor(std::uint8_t shape) override { calls.push_back("cursor " + std::to_string(shape)); }
    void set_ime_allowed(bool allowed) override {
        ime_allowed = allowed;
        calls.push_back(allowed ? "ime on" : "ime off");
    }
    std::expected<std::unique_ptr<window::platform::PixelSurface>, std::string> create_surface() override;
    std::uint32_t id() const override { return 1; }

    window::platform::WindowAttributes attrs;
    std::uint32_t width = 960, height = 720;
    double scale = 1.0;
    bool visible = true, maximized = false, fullscreen = false, ime_allowed = false;
    std::vector<std::string> calls;
    std::uint32_t redraw_requests = 0;
    FakeSurface* surface = nullptr;  // the last surface made (owned by its presenter)
    std::optional<std::string> fail_surface;

private:
    std::function<void()> on_redraw_;
};

class FakePlatform final : public window::platform::Platform {
public:
    // Fake time starts here and moves only when the loop waits for a deadline;
    // with real_time the steady clock serves and waits block.
    explicit FakePlatform(bool real_time = false);
    ~FakePlatform() override;

    std::expected<std::shared_ptr<window::platform::Window>, std::string> create_window(
        const window::platform::WindowAttributes& attrs) override;
    bool wait(SDL_Event& out, std::optional<window::platform::Instant> deadline) override;
    bool poll(SDL_Event& out) override;
    void release(SDL_Event&) override {}
    input::Waker waker() override;
    window::platform::Instant now() const override;
    std::uint32_t user_event_type() const override { return kUserType; }

    // Queues an event (any thread).
    void push(const SDL_Event& e);
    void advance(std::chrono::nanoseconds d);
    // Called when the loop would wait with nothing queued; may push events.
    std::function<void(FakePlatform&)> on_idle;
    // After this many waits with nothing queued, a quit event ends the loop.
    std::uint32_t max_idle_waits = 10'000;

    std::shared_ptr<FakeWindow> window;  // the last window made
    std::optional<std::string> fail_window;
    std::uint32_t idle_waits = 0;

    static constexpr std::uint32_t kUserType = 0x8000;  // SDL_USEREVENT

private:
    bool take(SDL_Event& out);

    bool real_time_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<SDL_Event> queue_;
    window::platform::Instant fake_now_;
    bool redraw_pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Synthetic SDL events.
namespace sdl_event {
SDL_Event key(bool down, std::int32_t sym, std::uint16_t mod = 0, bool repeat = false);
SDL_Event text(const char* utf8);
SDL_Event editing(const char* utf8);
SDL_Event motion(std::int32_t x, std::int32_t y);
SDL_Event button(bool down, std::uint8_t button);
SDL_Event wheel(float dx, float dy);
SDL_Event finger(std::uint32_t type, float x, float y);
SDL_Event pinch(float ddist);
SDL_Event drop(char* file);
SDL_Event window(std::uint8_t event, std::int32_t d1 = 0, std::int32_t d2 = 0);
SDL_Event quit();
SDL_Event user(std::int32_t code);
}  // namespace sdl_event

}  // namespace gfx::testing
