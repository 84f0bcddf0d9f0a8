#pragma once
// The window shell: one native window whose events become InputEvents, a frame
// from the runtime whenever a redraw is due, the frame's scene handed to the
// presenter, the runtime's window requests carried out, and the loop asleep
// until the pacer, input or the waker wakes it.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gfx/input/input.hpp"
#include "gfx/input/runtime.hpp"
#include "gfx/window/pacing.hpp"
#include "gfx/window/platform.hpp"
#include "gfx/window/renderer.hpp"

union SDL_Event;

namespace gfx::window {

struct WindowOptions {
    std::string title;
    std::optional<float> zoom;  // extra factor on the display scale
    bool decorations = true;
    bool fullscreen = false;  // overridden by GFX_FULLSCREEN
    bool maximized = false;
    // Set when the primary factory draws through Vulkan: the window is made able to carry
    // a Vulkan surface when a loader is present (and is made all the same when not).
    bool vulkan = false;

    explicit WindowOptions(std::string t) : title(std::move(t)) {}
};

using RunResult = std::expected<void, std::string>;

// Runs the loop until the window closes, the runtime answers no scene, or an
// error; the error's text is the result.
RunResult run_app(platform::Platform& platform, WindowOptions options, input::Runtime& runtime,
                  RendererFactory primary, std::optional<RendererFactory> fallback = std::nullopt);
// SDL2 window with the software presenter, no fallback.
RunResult run_cpu(WindowOptions options, input::Runtime& runtime);

// SDL2 window with the GPU presenter, no fallback.
RunResult run_gpu(WindowOptions options, input::Runtime& runtime);

// Builds the runtime R from the application state and runs it in a window with
// the software presenter. The caller wraps an error text as its own back-end error.
template <std::derived_from<input::Runtime> R, class State>
RunResult run_cpu_app(WindowOptions options, State&& state) {
    R runtime(std::forward<State>(state));
    return run_cpu(std::move(options), runtime);
}

// As run_cpu_app, with the GPU presenter and no fallback.
template <std::derived_from<input::Runtime> R, class State>
RunResult run_gpu_app(WindowOptions options, State&& state) {
    R runtime(std::forward<State>(state));
    return run_gpu(std::move(options), runtime);
}

}  // namespace gfx::window

namespace gfx::window::app {

// Appends the InputEvents of one platform event. `window_px` is the window's
// pixel size (touch positions arrive as fractions of it).
void translate_event(const SDL_Event& e, std::vector<input::InputEvent>& queue, input::Vec2& pointer,
                     input::Modifiers& modifiers, bool& composing, float zoom_factor,
                     std::pair<std::uint32_t, std::uint32_t> window_px = {0, 0});

// Nearest quarter step of the factor (halves away from zero), within 4..24; NaN gives 4.
std::uint32_t quantize_zoom(float factor);
// GFX_ZOOM when it is a finite factor above 0, else the display scale (1 without a
// window) times the option's zoom; quantised.
std::uint32_t zoom(const WindowOptions& options, const platform::Window* window);
// GFX_FULLSCREEN "1"/"true" on, "0"/"false" off, else the option.
bool fullscreen_from_env(bool option);
// GFX_OCCLUSION: honoured unless exactly "0".
bool occlusion_from_env();

enum class RedrawOutcome : std::uint8_t { Success, Quit };
using RedrawResult = std::expected<RedrawOutcome, std::string>;

// The handler state of one run. Everything runs on the event-loop thread; only
// the waker is called from other threads.
class WindowState {
public:
    WindowState(platform::Platform& platform, WindowOptions options, input::Runtime& runtime,
                RendererFactory primary, std::optional<RendererFactory> fallback, pacing::Instant start,
                bool debug_startup, bool occlusion);

    // Application events, in the platform's order.
    void resumed();
    void suspended();
    void window_event(const SDL_Event& e);
    void user_event();  // the waker's event
    // The instant to wait until, or none to wait for the next event.
    std::optional<pacing::Instant> about_to_wait();
    void exiting();
    // Dispatches one event from the platform (user events included).
    void dispatch(const SDL_Event& e);

    RedrawResult redraw();

    bool exit_requested() const { return exit_; }
    const std::optional<std::string>& error() const { return error_; }

    // Read by tests.
    std::uint32_t zoom() const { return zoom_; }
    bool occluded() const { return occluded_; }
    bool focused() const { return focused_; }
    bool text_input() const { return text_input_; }
    bool keep_awake() const { return keep_awake_; }
    std::uint8_t cursor() const { return cursor_; }
    bool zoom_overridden() const { return zoom_overridden_; }
    const std::vector<input::InputEvent>& queued_events() const { return events_; }
    const pacing::FramePacer& pacer() const { return pacer_; }
    pacing::FramePacer& pacer() { return pacer_; }
    const std::shared_ptr<platform::Window>& window() const { return window_; }
    Renderer* renderer() const { return renderer_.get(); }
    const std::optional<std::pair<float, float>>& frame_stats() const { return frame_stats_; }

private:
    void input_event(const SDL_Event& e);
    void handle_redraw_result(RedrawResult r);
    void carry_out(const input::WindowRequest& r, std::optional<float>& wake);
    void request_redraw();
    void set_error(std::string e);
    double ms_since_start() const;

    platform::Platform& platform_;
    input::Runtime& runtime_;
    WindowOptions options_;
    std::vector<input::InputEvent> events_;
    std::optional<std::string> error_;
    pacing::FramePacer pacer_;
    pacing::Instant start_;
    std::optional<pacing::Instant> last_present_;
    RendererFactory primary_;
    input::Waker waker_;
    std::optional<RendererFactory> fallback_;
    std::shared_ptr<platform::Window> window_;
    std::unique_ptr<Renderer> renderer_;
    input::Vec2 pointer_{0, 0};
    std::optional<std::pair<float, float>> frame_stats_;
    input::Modifiers modifiers_;
    std::uint32_t zoom_ = 4;
    bool command_held_ = false;
    bool ime_composing_ = false;
    bool key_repeating_ = false;  // the last key down was a held key's repeat
    bool text_input_ = true;
    bool alt_held_ = false;
    bool zoom_overridden_ = false;
    bool keep_awake_ = false;
    bool focused_ = true;
    bool debug_startup_ = false;
    bool occluded_ = false;
    bool occlusion_ = true;
    std::uint8_t cursor_ = 0;
    bool exit_ = false;
    bool presented_once_ = false;
};

}  // namespace gfx::window::app
