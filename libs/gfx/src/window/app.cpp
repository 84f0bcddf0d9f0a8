/*
 * Runs an application in an SDL window, from opening it to the final release of the renderer.
 * run_app waits for events and hands them to WindowState, which translates input into a queue and
 * asks the pacer when to draw. A redraw passes the queue to the runtime as one frame, carries out
 * the requests that come back and then presents the scene. Zoom is kept in quarter steps, so 4
 * means a scale of 1. Failures set an error and an exit flag that the loop checks before each
 * event.
 */
#include "gfx/window/app.hpp"

#include <SDL2/SDL.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "encoding/utf8.hpp"
#include "gfx/font/font.hpp"
#include "gfx/window/cpu.hpp"

namespace gfx::window::app {

using namespace input;

namespace {

// The casts to unsigned char matter: isspace is undefined for negative char values, which bytes
// outside ASCII can be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// A float as a decimal or exponent text (an optional sign, "inf", "nan" accepted).
std::optional<float> parse_float(std::string_view s) {
    s = trim(s);
    // from_chars accepts a minus sign but not a plus, so the plus is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    float v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text has to be a number: "1.5x" is refused, not read as 1.5.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Keys, text, mouse activity and gaining focus count as signs that the window is in view again.
// window_event uses this to end the occluded state without waiting for a shown or exposed event.
bool is_occlusion_breaking(const SDL_Event& e) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEWHEEL:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            return true;
        case SDL_WINDOWEVENT:
            return e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
        default:
            return false;
    }
}

}  // namespace

// Rounds to quarter steps between 4 and 24, that is 1x to 6x: 1.3 * 4 = 5.2 gives 5, a scale of
// 1.25.
std::uint32_t quantize_zoom(float factor) {
    const float steps = std::round(factor * 4.0f);
    if (!(steps >= 4.0f)) return 4;  // NaN too
    if (steps >= 24.0f) return 24;
    return static_cast<std::uint32_t>(steps);
}

// A valid GFX_ZOOM replaces everything else, the display's scale factor included; text that is
// malformed, zero, negative or infinite is ignored. Otherwise the scale factor is multiplied by
// the option: 1.5 on the display and 2 in the options give 3, so 12 steps.
std::uint32_t zoom(const WindowOptions& options, const platform::Window* window) {
    if (const char* env = std::getenv("GFX_ZOOM"); env != nullptr && encoding::utf8::is_valid(env)) {
        if (auto f = parse_float(env); f && std::isfinite(*f) && *f > 0) return quantize_zoom(*f);
    }
    float factor = window ? static_cast<float>(window->scale_factor()) : 1.0f;
    if (options.zoom && std::isfinite(*options.zoom) && *options.zoom > 0) factor *= *options.zoom;
    return quantize_zoom(factor);
}

// Only the exact words true, 1, false and 0 override the option; other text, such as TRUE, leaves
// it as it was.
bool fullscreen_from_env(bool option) {
    const char* env = std::getenv("GFX_FULLSCREEN");
    if (!env) return option;
    const std::string_view v = env;
    if (v == "true" || v == "1") return true;
    if (v == "false" || v == "0") return false;
    return option;
}

// On unless the variable is exactly 0.
bool occlusion_from_env() {
    const char* env = std::getenv("GFX_OCCLUSION");
    return !(env && std::string_view(env) == "0");
}

// Creates neither window nor renderer; both stay empty until resumed, and the methods that can run
// without them test for that.
WindowState::WindowState(platform::Platform& platform, WindowOptions options, Runtime& runtime,
                         RendererFactory primary, std::optional<RendererFactory> fallback, pacing::Instant start,
                         bool debug_startup, bool occlusion)
    : platform_(platform),
      runtime_(runtime),
      options_(std::move(options)),
      pacer_(pacing::FramePacer::starting_at(start)),
      start_(start),
      primary_(std::move(primary)),
      waker_(platform.waker()),
      fallback_(std::move(fallback)),
      debug_startup_(debug_startup),
      occlusion_(occlusion) {}

double WindowState::ms_since_start() const {
    return std::chrono::duration<double, std::milli>(platform_.now() - start_).count();
}

// Also ends the loop: run_app sees the exit flag, releases the renderer and returns this text.
void WindowState::set_error(std::string e) {
    error_ = std::move(e);
    exit_ = true;
}

void WindowState::request_redraw() {
    if (window_) window_->request_redraw();
}

// Does nothing if a window exists. Otherwise it creates the window, then a renderer for it, then
// works out the zoom, which needs the window's scale factor. A failure at either of the first two
// steps goes through set_error.
void WindowState::resumed() {
    if (window_) return;
    const bool fullscreen = fullscreen_from_env(options_.fullscreen);
    // A window that starts maximised is created hidden and shown only once its renderer is ready.
    // Fullscreen takes precedence, and such a window is visible from the start.
    const bool hidden_start = options_.maximized && !fullscreen;
    platform::WindowAttributes attrs;
    attrs.title = options_.title;
    attrs.decorations = options_.decorations;
    attrs.maximized = options_.maximized;
    attrs.visible = !hidden_start;
    attrs.fullscreen = fullscreen;
    attrs.vulkan = options_.vulkan;
    auto w = platform_.create_window(attrs);
    if (!w) {
        set_error("window: " + w.error());
        return;
    }
    std::shared_ptr<platform::Window> window = std::move(*w);
    window->set_ime_allowed(true);
    if (debug_startup_) std::fprintf(stderr, "gfx-startup: window at %.1fms\n", ms_since_start());

    auto r = primary_(window);
    if (!r && fallback_) {
        std::fprintf(stderr, "gfx: renderer unavailable (%s), trying fallback\n", r.error().c_str());
        // Overwrites the first result, so if the fallback fails too, its error is the one
        // returned; the primary's appears only on stderr.
        r = (*fallback_)(window);
    }
    if (!r) {
        window_ = window;
        set_error(r.error());
        return;
    }
    renderer_ = std::move(*r);
    window_ = std::move(window);
    if (debug_startup_) std::fprintf(stderr, "gfx-startup: renderer at %.1fms\n", ms_since_start());
    zoom_ = app::zoom(options_, window_.get());
    if (hidden_start) window_->set_visible(true);
}

// The renderer was made for the window, so it is released and dropped before the window goes. A
// later resumed call builds both anew.
void WindowState::suspended() {
    if (renderer_) renderer_->release();
    renderer_.reset();
    window_.reset();
}

void WindowState::exiting() {
    if (renderer_) renderer_->release();
}

// A wake-up leads to a redraw only if the pacer agrees.
void WindowState::user_event() {
    if (pacing::wake(pacer_, platform_.now()) && window_) window_->request_redraw();
}

// Called before each wait. It gives the time by which the loop should come round again, and
// requests a redraw if one is due now. While occluded there is no deadline and the pacer is not
// ticked.
std::optional<pacing::Instant> WindowState::about_to_wait() {
    if (occluded_) return std::nullopt;
    auto [deadline, redraw_now] = pacing::tick(pacer_, platform_.now());
    if (redraw_now && window_) window_->request_redraw();
    return deadline;
}

// Redraw requests and wake-ups share one registered event type and are told apart by their code; a
// code other than kRedrawCode counts as a wake-up.
void WindowState::dispatch(const SDL_Event& e) {
    if (e.type == platform_.user_event_type()) {
        if (e.user.code == platform::kRedrawCode) {
            handle_redraw_result(redraw());
        } else {
            user_event();
        }
        return;
    }
    window_event(e);
}

void WindowState::handle_redraw_result(RedrawResult r) {
    if (!r) {
        set_error(r.error());
    } else if (*r == RedrawOutcome::Quit) {
        exit_ = true;
    }
}

void WindowState::window_event(const SDL_Event& e) {
    // Done before the event itself is handled, so the key or click that ends the occlusion is
    // still processed as input.
    if (occluded_ && is_occlusion_breaking(e)) {
        occluded_ = false;
        request_redraw();
    }
    if (e.type == SDL_QUIT) {
        exit_ = true;
        return;
    }
    if (e.type == SDL_WINDOWEVENT) {
        switch (e.window.event) {
            // The renderer learns the new size first, and the frame is then drawn at once instead
            // of being requested.
            case SDL_WINDOWEVENT_SIZE_CHANGED: {
                if (renderer_ && window_) {
                    auto [w, h] = window_->inner_size();
                    renderer_->invalidate(w, h);
                }
                handle_redraw_result(redraw());
                return;
            }
            case SDL_WINDOWEVENT_CLOSE:
                exit_ = true;
                return;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
            case SDL_WINDOWEVENT_FOCUS_LOST:
                focused_ = e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
                request_redraw();
                return;
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                // Another display may have another scale factor. A zoom chosen with the keys is
                // kept.
                if (!zoom_overridden_) zoom_ = app::zoom(options_, window_.get());
                request_redraw();
                return;
            case SDL_WINDOWEVENT_HIDDEN:
            case SDL_WINDOWEVENT_MINIMIZED:
                // With occlusion handling turned off this stores false, so drawing goes on while
                // the window is hidden or minimised.
                occluded_ = occlusion_;
                return;
            case SDL_WINDOWEVENT_SHOWN:
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED:
                occluded_ = false;
                request_redraw();
                return;
            case SDL_WINDOWEVENT_EXPOSED:
                // The window system lost what was shown: draw the whole frame again.
                occluded_ = false;
                if (renderer_ && window_) {
                    auto [w, h] = window_->inner_size();
                    renderer_->invalidate(w, h);
                }
                request_redraw();
                return;
            // The only window event that goes on to translation as input.
            case SDL_WINDOWEVENT_LEAVE:
                input_event(e);
                return;
            default:
                return;
        }
    }
    input_event(e);
}

// Appends what the event translates to, then adjusts the new entries: text from a held key is
// marked as repeating, successive mouse moves are merged and zoom shortcuts are taken out. The
// pacer hears of input only if something is left.
void WindowState::input_event(const SDL_Event& e) {
    const std::size_t n = events_.size();
    const Modifiers before = modifiers_;
    std::pair<std::uint32_t, std::uint32_t> px{0, 0};
    if (window_) px = window_->inner_size();
    // Zoom goes in as a scale factor: 6 steps become 1.5.
    translate_event(e, events_, pointer_, modifiers_, ime_composing_, static_cast<float>(zoom_) * 0.25f, px);
    // Text comes after its key, without a word of repeating: a held key's text takes it from there.
    if (e.type == SDL_KEYDOWN || e.type == SDL_KEYUP) key_repeating_ = e.type == SDL_KEYDOWN && e.key.repeat != 0;
    if (e.type == SDL_TEXTINPUT && key_repeating_)
        for (std::size_t i = n; i < events_.size(); ++i)
            if (auto* c = events_[i].get<ev::Char>()) c->repeat = true;

    if (!(modifiers_ == before)) {
        command_held_ = modifiers_.ctrl || modifiers_.logo;
        if (modifiers_.alt != alt_held_) {
            alt_held_ = modifiers_.alt;
            // The input method is off while Alt is held, and a composition in progress no longer
            // counts. On release it returns to what the runtime last asked for, which text_input_
            // remembers.
            if (alt_held_) {
                if (window_) window_->set_ime_allowed(false);
                ime_composing_ = false;
            } else if (window_) {
                window_->set_ime_allowed(text_input_);
            }
        }
    }

    const std::size_t added = events_.size() - n;
    // Of two neighbouring moves only the newer is kept. With a press and a move queued, another
    // move gives n = 2 and added = 1, and the entry at index 1 is erased. A click in between
    // prevents the merge, so presses and releases keep their positions.
    if (added == 1 && n >= 1 && events_.back().kind() == EventKind::MouseMove &&
        events_[n - 1].kind() == EventKind::MouseMove) {
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(n - 1));
    }
    const std::size_t first = events_.size() - added;  // the coalescing removed one older event
    if (added > 0 && command_held_) {
        // With Ctrl or the logo key held, plus or equals zooms in by a quarter step, minus zooms
        // out and 0 returns to the zoom from the environment, options and display. The range stays
        // 4 to 24.
        if (const auto* c = events_[first].get<ev::Char>();
            c && (c->ch == U'+' || c->ch == U'=' || c->ch == U'-' || c->ch == U'0')) {
            const bool repeat = e.type == SDL_KEYDOWN && e.key.repeat != 0;
            // A held key changes the zoom once; its repeats are still removed from the queue
            // below.
            if (!repeat) {
                if (c->ch == U'+' || c->ch == U'=') {
                    zoom_ = std::min<std::uint32_t>(zoom_ + 1, 24);
                    zoom_overridden_ = true;
                } else if (c->ch == U'-') {
                    zoom_ = std::max<std::uint32_t>(zoom_ - 1, 4);
                    zoom_overridden_ = true;
                } else {
                    zoom_ = app::zoom(options_, window_.get());
                    // Lets a change of display set the zoom again.
                    zoom_overridden_ = false;
                }
            }
            // The runtime does not get to see the shortcut.
            events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end());
            return;
        }
    }
    if (events_.size() > first) {
        if (pacing::input(pacer_, platform_.now()) && window_) window_->request_redraw();
    }
}

// Carries out one request from the runtime. WakeAt only fills in wake for the caller, so the last
// such request in a frame wins.
void WindowState::carry_out(const WindowRequest& r, std::optional<float>& wake) {
    switch (r.kind) {
        case RequestKind::Drag:
            if (window_) (void)window_->drag_window();
            break;
        case RequestKind::Minimise:
            if (window_) window_->set_minimized();
            break;
        case RequestKind::ToggleMaximise:
            if (window_) {
                // In fullscreen this request leaves fullscreen and does not touch the maximised
                // state.
                if (window_->is_fullscreen())
                    window_->set_fullscreen(false);
                else
                    window_->set_maximized(!window_->is_maximized());
            }
            break;
        case RequestKind::ToggleFullscreen:
            if (window_) window_->set_fullscreen(!window_->is_fullscreen());
            break;
        case RequestKind::Cursor:
            // Cursor numbers above kCursorText are ignored, and an unchanged cursor is not set
            // again.
            if (r.flag != cursor_ && r.flag <= kCursorText) {
                cursor_ = r.flag;
                if (window_) window_->set_cursor(r.flag);
            }
            break;
        case RequestKind::TextInput:
            text_input_ = r.flag != 0;
            // The wish is stored above even while Alt blocks it, and input_event applies it when
            // Alt is released.
            if (window_) window_->set_ime_allowed(text_input_ && !alt_held_);
            break;
        case RequestKind::KeepAwake: {
            const bool on = r.flag != 0;
            // set_keep_awake runs only when the state changes, so a runtime may repeat the request
            // in each frame.
            if (on != keep_awake_) {
                keep_awake_ = on;
                set_keep_awake(on);
            }
            break;
        }
        case RequestKind::Animating:
            pacer_.animating = r.flag != 0;
            break;
        case RequestKind::WakeAt:
            wake = r.seconds;
            break;
    }
}

RedrawResult WindowState::redraw() {
    // Queued events stay in place when nothing can be drawn, and go to the runtime with the next
    // frame that is.
    if (occluded_ || !window_ || !renderer_) return RedrawOutcome::Success;
    auto [width, height] = window_->inner_size();
    // The renderer's own surface size, where it has one, takes precedence over the window's.
    if (auto s = renderer_->surface_size()) std::tie(width, height) = *s;
    if (width == 0 || height == 0) return RedrawOutcome::Success;
    const pacing::Instant t0 = platform_.now();

    FrameInput in;
    in.events = events_;
    const float z = static_cast<float>(zoom_);
    // A cell is 2 * zoom pixels wide and 4 * zoom high: at zoom 4 that is 8 by 16, so 800 by 600
    // pixels give a viewport of 100 by 37.5 cells.
    in.viewport = {static_cast<float>(width) / (2 * z), static_cast<float>(height) / (4 * z)};
    in.cell_px = {2 * z, 4 * z};
    in.time = static_cast<float>(std::chrono::duration<double>(t0 - start_).count());
    in.windowed = true;
    in.frame_stats = frame_stats_;
    in.focused = focused_;
    in.waker = waker_;

    scene::SharedScene scene = runtime_.frame(in);

    std::optional<float> wake;
    // Requests are carried out before the check for a missing scene, so those made in the last
    // frame still take effect.
    for (const auto& r : in.requests.take()) carry_out(r, wake);
    // Replaced in every frame: a runtime that still wants to be woken has to ask again each time.
    pacer_.wake_at = wake;
    events_.clear();
    if (!scene) return RedrawOutcome::Quit;

    auto presented = renderer_->render(scene, width, height, zoom_);
    if (!presented) return std::unexpected("render: " + presented.error());
    // False means the renderer had no error but presented nothing. Such frames are counted as
    // idle, and a presented one sets the count back to zero.
    if (*presented) {
        pacer_.idle_frames = 0;
        const pacing::Instant now = platform_.now();
        const float work = static_cast<float>(std::chrono::duration<double, std::milli>(now - t0).count());
        // Work runs from the start of the frame to the end of rendering, the interval from one
        // presented frame's start to the next. Starts at 84 and 100 ms with rendering done at 104
        // give 4 and 16. The first interval is 0, and the runtime gets the pair with its next
        // frame.
        const float interval =
            last_present_ ? static_cast<float>(std::chrono::duration<double, std::milli>(t0 - *last_present_).count())
                          : 0.0f;
        frame_stats_ = std::pair{work, interval};
        if (debug_startup_ && !presented_once_)
            std::fprintf(stderr, "gfx-startup: first present at %.1fms\n", ms_since_start());
        presented_once_ = true;
        last_present_ = t0;
    } else if (pacer_.idle_frames != UINT32_MAX) {
        ++pacer_.idle_frames;
    }
    return RedrawOutcome::Success;
}

}  // namespace gfx::window::app

namespace gfx::window {

// Font prewarming is started before the window is created. The loop then alternates between asking
// for a deadline, waiting, and emptying the event queue, until something sets the exit flag.
RunResult run_app(platform::Platform& platform, WindowOptions options, input::Runtime& runtime,
                  RendererFactory primary, std::optional<RendererFactory> fallback) {
    font::spawn_prewarm();
    const pacing::Instant start = platform.now();
    const bool debug_startup = std::getenv("GFX_DEBUG_STARTUP") != nullptr;
    const bool occlusion = app::occlusion_from_env();
    app::WindowState st(platform, std::move(options), runtime, std::move(primary), std::move(fallback), start,
                        debug_startup, occlusion);
    // If this fails the exit flag is already set, so the loop is skipped and the error is returned
    // at the end.
    st.resumed();
    SDL_Event e;
    while (!st.exit_requested()) {
        const auto deadline = st.about_to_wait();
        // No event came, so go round again and let the pacer decide whether a redraw is due.
        if (!platform.wait(e, deadline)) continue;
        st.dispatch(e);
        platform.release(e);
        // Everything already queued is handled before the next wait, so a burst of input can share
        // one frame. Each event is released only after its dispatch, and an exit request leaves
        // the rest unread.
        while (!st.exit_requested() && platform.poll(e)) {
            st.dispatch(e);
            platform.release(e);
        }
    }
    st.exiting();
    if (st.error()) return std::unexpected(*st.error());
    return {};
}

}  // namespace gfx::window
