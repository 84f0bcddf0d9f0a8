/*
 * Runs the window loop on SDL2: it creates windows, delivers events, lets other threads wake the
 * loop and shows frames drawn in memory. create_platform starts SDL's video subsystem and
 * registers one user event type, under which windows post redraw requests and wakers post
 * wake-ups; both come back through wait or poll. The platform and its windows share one redraw
 * flag, set by request_redraw and cleared when the event leaves the queue, so requests made in
 * between collapse into one. run_cpu and run_gpu hand such a platform to run_app with their own
 * presenter factory.
 */
#include "gfx/window/sdl.hpp"

#include "gfx/window/app.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/gpu.hpp"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <SDL2/SDL_vulkan.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace gfx::window::sdl {

namespace {

using platform::Instant;

// Call it straight after the failing call, because a later SDL call may replace the stored
// message.
std::string sdl_error(const char* what) { return std::string(what) + ": " + SDL_GetError(); }

// Shared between the platform and every waker handed out: once the loop has
// ended, waking does nothing.
struct WakeTarget {
    // Held while a waker checks alive and posts its event, so the platform cannot shut SDL down
    // between the two.
    std::mutex mu;
    bool alive = true;
    std::uint32_t type = 0;
};

// SDL_PushEvent gives 1 when the event was queued, 0 when a filter dropped it and a negative value
// on error, so only 1 counts as posted. It may be called from any thread.
bool push_user(std::uint32_t type, std::int32_t code) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    e.user.code = code;
    return SDL_PushEvent(&e) == 1;
}

// The window's pixels through SDL's window surface. When its format or pitch is
// not rows of 0x00RRGGBB words, frames are drawn into a buffer of our own and the
// presented rectangles converted into the surface.
class SdlSurface final : public platform::PixelSurface {
public:
    explicit SdlSurface(SDL_Window* w) : win_(w) {}

    // Must succeed before the first present, since it is what fetches the window surface. With the
    // same size and an unchanged surface it returns early and keeps the buffer and its age.
    std::expected<void, std::string> set_size(std::uint32_t width, std::uint32_t height) override {
        if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
            return std::unexpected("size " + std::to_string(width) + "x" + std::to_string(height) + " out of range");
        SDL_Surface* s = SDL_GetWindowSurface(win_);
        if (!s) return std::unexpected(sdl_error("SDL_GetWindowSurface"));
        // The pointer alone is not enough: a new surface may be allocated at the address of a
        // freed one, so its pixels and size are compared too.
        const bool new_surface = s != sdl_ || s->pixels != pixels_seen_ || s->w != sw_ || s->h != sh_;
        if (!new_surface && width == w_ && height == h_) return {};
        // The two formats differ only in the meaning of the top byte, so the same words suit both.
        const bool xrgb = s->format->format == SDL_PIXELFORMAT_RGB888 || s->format->format == SDL_PIXELFORMAT_ARGB8888;
        // buffer() hands out one unbroken span, so rows may have no padding: a width of 800 needs
        // a pitch of exactly 3200 bytes. A surface that needs locking is ruled out because its
        // pixels may be touched only while locked.
        const bool direct = xrgb && static_cast<std::uint32_t>(s->w) == width &&
                            static_cast<std::uint32_t>(s->h) == height && s->pitch == static_cast<int>(width) * 4 &&
                            !SDL_MUSTLOCK(s);
        const bool size_changed = width != w_ || height != h_;
        sdl_ = s;
        pixels_seen_ = s->pixels;
        sw_ = s->w;
        sh_ = s->h;
        w_ = width;
        h_ = height;
        direct_ = direct;
        if (direct_) {
            own_.clear();
            own_.shrink_to_fit();
            age_ = 0;
        } else {
            // When only the window surface was replaced, own_ still holds the last frame and keeps
            // its age. It is empty after a spell of direct drawing and is then allocated afresh.
            if (size_changed || own_.empty()) {
                own_.assign(static_cast<std::size_t>(width) * height, 0);
                age_ = 0;
            }
            copy_all_ = true;  // the window surface is new: it gets the whole frame
        }
        return {};
    }

    std::span<std::uint32_t> buffer() override {
        if (direct_) return {static_cast<std::uint32_t*>(sdl_->pixels), static_cast<std::size_t>(w_) * h_};
        return own_;
    }

    // 0 until a frame has been shown from the current buffer, then 1: there is a single buffer, so
    // it holds the frame before.
    std::uint32_t age() const override { return age_; }

    std::expected<void, std::string> present() override {
        const damage::PixelRect all{0, 0, w_, h_};
        return show(std::span(&all, 1), true);
    }

    // Rectangles are half open, with x1 and y1 just outside. An empty or oversized one rejects the
    // whole call before anything is copied or shown.
    std::expected<void, std::string> present_with_damage(std::span<const damage::PixelRect> rects) override {
        for (const auto& r : rects)
            if (r.x1 <= r.x0 || r.y1 <= r.y0 || r.x1 > INT32_MAX || r.y1 > INT32_MAX)
                return std::unexpected("damage rectangle out of range");
        return show(rects, false);
    }

private:
    // Copies into the window surface where own_ is in use, then asks SDL to show either the whole
    // surface or just the rectangles.
    std::expected<void, std::string> show(std::span<const damage::PixelRect> rects, bool whole) {
        if (!sdl_) return std::unexpected("no surface");
        std::vector<SDL_Rect> out;
        if (!direct_) {
            std::vector<damage::PixelRect> copy(rects.begin(), rects.end());
            if (copy_all_) copy.assign(1, damage::PixelRect{0, 0, w_, h_});
            for (const auto& r : copy) {
                // Only the part that both the frame and the window surface hold.
                const std::uint64_t x1 = std::min<std::uint64_t>(r.x1, static_cast<std::uint64_t>(sw_));
                // With a surface 90 wide, a rectangle from x 80 to 100 is cut to 80..90, and one
                // starting at 90 is skipped below.
                const std::uint64_t y1 = std::min<std::uint64_t>(r.y1, static_cast<std::uint64_t>(sh_));
                if (x1 <= r.x0 || y1 <= r.y0) continue;
                const int cw = static_cast<int>(x1 - r.x0), ch = static_cast<int>(y1 - r.y0);
                // own_ is addressed in words, w_ to a row; the surface is addressed in bytes, with
                // its own pitch and pixel size.
                const std::uint32_t* src = own_.data() + r.y0 * w_ + r.x0;
                auto* dst = static_cast<std::uint8_t*>(sdl_->pixels) + r.y0 * static_cast<std::uint64_t>(sdl_->pitch) +
                            r.x0 * sdl_->format->BytesPerPixel;
                // A failure here leaves copy_all_ set, so the next call copies the whole frame
                // again.
                if (SDL_ConvertPixels(cw, ch, SDL_PIXELFORMAT_RGB888, src, static_cast<int>(w_ * 4),
                                      sdl_->format->format, dst, sdl_->pitch) != 0)
                    return std::unexpected(sdl_error("SDL_ConvertPixels"));
            }
            // The full copy changed pixels outside the given rectangles, so all of the surface has
            // to be shown.
            if (copy_all_) whole = true;
            copy_all_ = false;
        }
        int rc;
        if (whole) {
            rc = SDL_UpdateWindowSurface(win_);
        } else {
            // Corners become position and size: x0 10 and x1 30 give a width of 20.
            for (const auto& r : rects)
                out.push_back({static_cast<int>(r.x0), static_cast<int>(r.y0), static_cast<int>(r.x1 - r.x0),
                               static_cast<int>(r.y1 - r.y0)});
            rc = SDL_UpdateWindowSurfaceRects(win_, out.data(), static_cast<int>(out.size()));
        }
        if (rc != 0) return std::unexpected(sdl_error("SDL_UpdateWindowSurfaceRects"));
        // Reached only after a successful update; a failed one leaves the age as it was.
        age_ = 1;
        return {};
    }

    SDL_Window* win_;
    // Belongs to the SDL window and is never freed here.
    SDL_Surface* sdl_ = nullptr;
    void* pixels_seen_ = nullptr;
    // Size of the window surface, which can differ from the frame size below when the two were not
    // resized together.
    int sw_ = 0, sh_ = 0;
    std::uint32_t w_ = 0, h_ = 0;
    bool direct_ = false;
    bool copy_all_ = false;
    // Rows of w_ words without padding; empty while direct_ is set.
    std::vector<std::uint32_t> own_;
    std::uint32_t age_ = 0;
};

// Owns the SDL window and its cursors. A surface made by create_surface keeps the raw window
// pointer, so it must not be used after this object is gone.
class SdlWindow final : public platform::Window {
public:
    SdlWindow(SDL_Window* w, std::uint32_t user_type, std::shared_ptr<std::atomic<bool>> redraw_pending)
        : win_(w), user_type_(user_type), redraw_pending_(std::move(redraw_pending)) {}
    ~SdlWindow() override {
        for (auto* c : cursors_)
            if (c) SDL_FreeCursor(c);
        SDL_DestroyWindow(win_);
    }

    // Measured in pixels, which on a high-DPI display can be more than the window's size in screen
    // units.
    std::pair<std::uint32_t, std::uint32_t> inner_size() const override {
        int w = 0, h = 0;
        SDL_GetWindowSizeInPixels(win_, &w, &h);
        return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
    }

    // 96 dots per inch counts as scale 1, so 144 gives 1.5. The test !(ddpi > 0) turns away zero,
    // negatives and NaN alike, falling back to 1.
    double scale_factor() const override {
        float ddpi = 0;
        const int display = SDL_GetWindowDisplayIndex(win_);
        if (display < 0 || SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0 || !(ddpi > 0)) return 1.0;
        return static_cast<double>(ddpi) / 96.0;
    }

    // exchange returns the old value, so of several threads asking at once only the one that finds
    // false posts an event.
    void request_redraw() override {
        // One redraw event at a time; when it could not be posted, the next request tries again.
        if (!redraw_pending_->exchange(true) && !push_user(user_type_, platform::kRedrawCode))
            redraw_pending_->store(false);
    }

    void set_visible(bool v) override {
        if (v)
            SDL_ShowWindow(win_);
        else
            SDL_HideWindow(win_);
    }
    void set_minimized() override { SDL_MinimizeWindow(win_); }
    bool is_maximized() const override { return (SDL_GetWindowFlags(win_) & SDL_WINDOW_MAXIMIZED) != 0; }
    void set_maximized(bool on) override {
        if (on)
            SDL_MaximizeWindow(win_);
        else
            SDL_RestoreWindow(win_);
    }
    bool is_fullscreen() const override {
        // The desktop flag is made of several bits and includes the plain fullscreen bit, so all
        // of them are compared; a non-zero test would also accept exclusive fullscreen.
        return (SDL_GetWindowFlags(win_) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    void set_fullscreen(bool on) override { SDL_SetWindowFullscreen(win_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }

    // The window manager moves the window (_NET_WM_MOVERESIZE), as a title bar would.
    std::expected<void, std::string> drag_window() override {
        SDL_SysWMinfo info;
        // SDL reads this version to know the layout of the struct it fills, so it must be set
        // before the call.
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(win_, &info)) return std::unexpected(sdl_error("SDL_GetWindowWMInfo"));
        if (info.subsystem != SDL_SYSWM_X11) return std::unexpected("window drag needs X11");
        ::Display* d = info.info.x11.display;
        const ::Window w = info.info.x11.window;
        ::Window root = DefaultRootWindow(d), child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        // The message needs the pointer's position relative to the root window, which is rx and
        // ry; the other results are not used.
        XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask);
        // The window manager must grab the pointer itself to follow the drag, which fails while
        // this client still holds a grab from the button press.
        XUngrabPointer(d, CurrentTime);
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
        // Format 32 means the payload is passed as longs, in data.l.
        e.xclient.format = 32;
        e.xclient.data.l[0] = rx;
        e.xclient.data.l[1] = ry;
        e.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
        e.xclient.data.l[3] = Button1;
        e.xclient.data.l[4] = 1;  // a normal application
        // Sent to the root window with the substructure masks, which is how the window manager,
        // listening there, receives such requests.
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        // XSendEvent only queues the request; without the flush it could wait until some later
        // Xlib traffic.
        XFlush(d);
        return {};
    }

    // 0 is the arrow, 1 the hand and 2 the text beam; other values leave the cursor alone. Each
    // cursor is created on first use and kept until the window is destroyed.
    void set_cursor(std::uint8_t shape) override {
        static constexpr SDL_SystemCursor kinds[3] = {SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND,
                                                      SDL_SYSTEM_CURSOR_IBEAM};
        if (shape > 2) return;
        if (!cursors_[shape]) cursors_[shape] = SDL_CreateSystemCursor(kinds[shape]);
        if (cursors_[shape]) SDL_SetCursor(cursors_[shape]);
    }

    void set_ime_allowed(bool allowed) override {
        if (allowed) {
            SDL_StartTextInput();
        } else {
            // Stopping text input also switches off SDL's text events, so they have to be enabled
            // after this call, not before.
            SDL_StopTextInput();
            // Typed characters still arrive as text; only composition is off.
            SDL_EventState(SDL_TEXTINPUT, SDL_ENABLE);
        }
    }

    std::expected<std::unique_ptr<platform::PixelSurface>, std::string> create_surface() override {
        // Fetched only to report a failure early; SdlSurface fetches it again in set_size.
        if (!SDL_GetWindowSurface(win_)) return std::unexpected(sdl_error("SDL_GetWindowSurface"));
        return std::make_unique<SdlSurface>(win_);
    }

    std::uint32_t id() const override { return SDL_GetWindowID(win_); }

    // Asks twice, as SDL expects: first for the count, then for the names. They are copied into
    // strings, so the caller does not depend on SDL's storage.
    std::expected<std::vector<std::string>, std::string> vulkan_instance_extensions() const override {
        unsigned count = 0;
        if (!SDL_Vulkan_GetInstanceExtensions(win_, &count, nullptr))
            return std::unexpected(std::string(SDL_GetError()));
        std::vector<const char*> names(count);
        if (!SDL_Vulkan_GetInstanceExtensions(win_, &count, names.data()))
            return std::unexpected(std::string(SDL_GetError()));
        return std::vector<std::string>(names.begin(), names.begin() + count);
    }

    // The instance must have been created with the extensions listed by
    // vulkan_instance_extensions. The caller has to destroy the surface before that instance.
    std::expected<std::uint64_t, std::string> create_vulkan_surface(void* instance) override {
        VkSurfaceKHR surface{};
        if (!SDL_Vulkan_CreateSurface(win_, static_cast<VkInstance>(instance), &surface))
            return std::unexpected("failed to create surface: " + std::string(SDL_GetError()));
        // The handle travels as a plain integer, so the platform interface needs no Vulkan type.
        return reinterpret_cast<std::uint64_t>(surface);
    }

private:
    SDL_Window* win_;
    std::uint32_t user_type_;
    std::shared_ptr<std::atomic<bool>> redraw_pending_;
    SDL_Cursor* cursors_[3] = {nullptr, nullptr, nullptr};
};

// Takes over a video subsystem that is already started and quits it when destroyed, so its windows
// should be released first.
class SdlPlatform final : public platform::Platform {
public:
    SdlPlatform(std::uint32_t type) : target_(std::make_shared<WakeTarget>()) { target_->type = type; }
    ~SdlPlatform() override {
        {
            // Waits for a waker that is just posting; later ones find alive false. Only then is
            // SDL shut down.
            std::lock_guard lock(target_->mu);
            target_->alive = false;
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    std::expected<std::shared_ptr<platform::Window>, std::string> create_window(
        const platform::WindowAttributes& a) override {
        Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
        if (!a.decorations) flags |= SDL_WINDOW_BORDERLESS;
        flags |= a.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
        if (a.maximized) flags |= SDL_WINDOW_MAXIMIZED;
        if (a.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
        // A Vulkan window needs the loader; without one the software presenter still gets a window.
        const bool vulkan = a.vulkan && SDL_Vulkan_LoadLibrary(nullptr) == 0;
        if (vulkan) flags |= SDL_WINDOW_VULKAN;
        SDL_Window* w = SDL_CreateWindow(a.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                         static_cast<int>(a.width), static_cast<int>(a.height), flags);
        if (vulkan) SDL_Vulkan_UnloadLibrary();  // the window holds its own reference
        if (!w) return std::unexpected(std::string(SDL_GetError()));
        return std::make_shared<SdlWindow>(w, target_->type, redraw_pending_);
    }

    // Without a deadline it blocks until an event comes. False means none arrived in time.
    bool wait(SDL_Event& out, std::optional<Instant> deadline) override {
        int got;
        if (!deadline) {
            got = SDL_WaitEvent(&out);
        } else {
            const auto left = *deadline - now();
            // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and make the
            // caller spin until the deadline. A deadline already past is clamped to 0 and only
            // checks the queue.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            got = SDL_WaitEventTimeout(&out, static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX)));
        }
        // The redraw flag is cleared before the caller handles the event, so a redraw asked for
        // while drawing posts a new one.
        if (got) note(out);
        return got != 0;
    }

    bool poll(SDL_Event& out) override {
        const bool got = SDL_PollEvent(&out) != 0;
        if (got) note(out);
        return got;
    }

    // SDL allocates the dropped text and leaves freeing it to the receiver, so each drop event
    // taken from wait or poll has to come through here. The null keeps a second call from freeing
    // it twice.
    void release(SDL_Event& e) override {
        if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
            SDL_free(e.drop.file);
            e.drop.file = nullptr;
        }
    }

    // The closure holds the shared target and not this object, so a waker may outlive the platform
    // and be called from another thread.
    input::Waker waker() override {
        auto t = target_;
        return input::make_waker([t] {
            std::lock_guard lock(t->mu);
            if (t->alive) (void)push_user(t->type, platform::kWakeCode);  // a failed post is ignored
        });
    }

    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::uint32_t user_event_type() const override { return target_->type; }

private:
    void note(const SDL_Event& e) {
        if (e.type == target_->type && e.user.code == platform::kRedrawCode) redraw_pending_->store(false);
    }

    std::shared_ptr<WakeTarget> target_;
    std::shared_ptr<std::atomic<bool>> redraw_pending_ = std::make_shared<std::atomic<bool>>(false);
};

// Xlib's default answer to any protocol error is to end the process. An error here is almost
// always a request naming a window another client has just destroyed (a selection requestor, a
// dialog that closed), which costs nothing to skip: it is reported on standard error instead.
int report_x_error(::Display* d, ::XErrorEvent* e) {
    // Zeroed and passed one byte short, so the text stays terminated.
    char text[128] = {};
    XGetErrorText(d, e->error_code, text, sizeof text - 1);
    std::fprintf(stderr, "X error skipped: %s (request %u.%u, resource 0x%lx)\n", text,
                 static_cast<unsigned>(e->request_code), static_cast<unsigned>(e->minor_code),
                 static_cast<unsigned long>(e->resourceid));
    // Xlib ignores the value and carries on. A handler must not send requests on the display
    // itself.
    return 0;
}

}  // namespace

std::expected<std::unique_ptr<platform::Platform>, std::string> create_platform() {
    // Keeps SDL from asking the window manager to switch compositing off for the window.
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The click that brings the window to the front is delivered as a click too, instead of being
    // swallowed.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    // Set before SDL starts its X11 driver: the driver keeps the handler it finds and puts it back
    // when the video subsystem quits, so an error still pending at shutdown (the window just
    // destroyed) reaches this handler and not Xlib's, which would end the program.
    XSetErrorHandler(report_x_error);
    // A busy X server can refuse a connection for a moment ("x11 not available"): a few more tries
    // over about a second before giving up.
    for (int attempt = 0; SDL_InitSubSystem(SDL_INIT_VIDEO) != 0; ++attempt) {
        // attempt counts failures from 0, so the tenth one gives up, after nine pauses of 100 ms.
        if (attempt == 9) return std::unexpected(std::string(SDL_GetError()));
        SDL_Delay(100);
    }
    const Uint32 type = SDL_RegisterEvents(1);
    // SDL returns this value when its user event range is used up. No SdlPlatform exists yet to
    // quit the subsystem, so it is done here.
    if (type == static_cast<Uint32>(-1)) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return std::unexpected(std::string("no user event type left"));
    }
    return std::make_unique<SdlPlatform>(type);
}

}  // namespace gfx::window::sdl

namespace gfx::window {

// The platform is owned here and only lent to run_app, so it is destroyed after the loop has
// returned.
RunResult run_cpu(WindowOptions options, input::Runtime& runtime) {
    auto p = sdl::create_platform();
    if (!p) return std::unexpected("event loop: " + p.error());
    return run_app(**p, std::move(options), runtime, cpu::create, std::nullopt);
}

RunResult run_gpu(WindowOptions options, input::Runtime& runtime) {
    auto p = sdl::create_platform();
    if (!p) return std::unexpected("event loop: " + p.error());
    // Set before the options are moved: create_window reads its vulkan attribute to decide whether
    // to ask SDL for a Vulkan window.
    options.vulkan = true;
    return run_app(**p, std::move(options), runtime, gpu::create, std::nullopt);
}

}  // namespace gfx::window
