#pragma once
// The window and event-loop component the shell is written against. SDL2 serves
// it in the program (gfx/window/sdl.hpp); tests drive the shell through a fake.
// Events are SDL_Events: the fake scripts synthetic ones.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gfx/input/input.hpp"
#include "gfx/window/damage.hpp"
#include "gfx/window/pacing.hpp"

union SDL_Event;

namespace gfx::window::platform {

using pacing::Instant;

// User events the platform posts to its own loop (SDL_Event::user.code).
inline constexpr std::int32_t kWakeCode = 0;    // from the waker, any thread
inline constexpr std::int32_t kRedrawCode = 1;  // Window::request_redraw

struct WindowAttributes {
    std::string title;
    std::uint32_t width = 960, height = 720;  // logical inner size
    bool decorations = true;
    bool visible = true;
    bool maximized = false;
    bool fullscreen = false;  // borderless on the current monitor
    // Asked for by a GPU presenter's factory: the window can carry a Vulkan surface when
    // the platform found a Vulkan loader (without one the window is made all the same).
    bool vulkan = false;
};

// A software pixel buffer bound to a window: width x height words 0x00RRGGBB,
// row after row with no gap, whatever the window system's own format and pitch.
class PixelSurface {
public:
    virtual ~PixelSurface() = default;
    // Both 1..2,147,483,647; a new buffer (size changed) has undefined contents.
    virtual std::expected<void, std::string> set_size(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::span<std::uint32_t> buffer() = 0;
    // 0 when the contents are undefined (new, or never presented), else how many
    // presents ago they were shown.
    virtual std::uint32_t age() const = 0;
    virtual std::expected<void, std::string> present() = 0;
    // Shows the given rectangles (x0, y0, x1, y1 in pixels).
    virtual std::expected<void, std::string> present_with_damage(std::span<const damage::PixelRect> rects) = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual std::pair<std::uint32_t, std::uint32_t> inner_size() const = 0;  // physical pixels
    virtual double scale_factor() const = 0;
    // A redraw event (kRedrawCode) arrives soon after; several requests make one.
    virtual void request_redraw() = 0;
    virtual void set_visible(bool visible) = 0;
    virtual void set_minimized() = 0;
    virtual bool is_maximized() const = 0;
    virtual void set_maximized(bool on) = 0;
    virtual bool is_fullscreen() const = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual std::expected<void, std::string> drag_window() = 0;
    virtual void set_cursor(std::uint8_t shape) = 0;  // 0 arrow, 1 hand, 2 text beam
    virtual void set_ime_allowed(bool allowed) = 0;
    virtual std::expected<std::unique_ptr<PixelSurface>, std::string> create_surface() = 0;
    // The window system's id of the window (tests find it by this).
    virtual std::uint32_t id() const = 0;
    // The instance extensions a Vulkan surface of this window needs.
    virtual std::expected<std::vector<std::string>, std::string> vulkan_instance_extensions() const {
        return std::unexpected(std::string("Vulkan is not available for this window"));
    }
    // A VkSurfaceKHR (as its 64-bit handle) for the VkInstance given as a pointer;
    // "failed to create surface: " + the reason.
    virtual std::expected<std::uint64_t, std::string> create_vulkan_surface(void* instance) {
        (void)instance;
        return std::unexpected(std::string("failed to create surface: Vulkan is not available for this window"));
    }
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowAttributes& attrs) = 0;
    // The next event; none when the deadline passes first (no deadline: wait for one).
    virtual bool wait(SDL_Event& out, std::optional<Instant> deadline) = 0;
    // The next event already queued, without waiting.
    virtual bool poll(SDL_Event& out) = 0;
    // Frees what an event owns once it was handled (a dropped file's name).
    virtual void release(SDL_Event& e) = 0;
    // Posts a kWakeCode user event from any thread; does nothing once the loop ended.
    virtual input::Waker waker() = 0;
    virtual Instant now() const = 0;
    // The user-event type of kWakeCode/kRedrawCode events.
    virtual std::uint32_t user_event_type() const = 0;
};

}  // namespace gfx::window::platform
