/*
 * Replaces the window system with memory: events sit in one queue, filled by push, by redraw
 * requests and by the waker, and leave it through take, which wait and poll share. When the queue
 * is empty, wait lets the on_idle hook add events, then either ends the loop with a quit event or
 * lets the deadline pass. mu_ guards the queue, the pending-redraw flag and the fake clock, and is
 * released while the hook runs. Windows and surfaces record what was asked of them and fail on
 * demand through their fail_ fields. The builders at the end make the SDL events that tests push.
 */
#include "gfx/testing/fake_platform.hpp"

#include <SDL2/SDL.h>

#include <climits>
#include <cstring>

namespace gfx::testing {

using window::damage::PixelRect;
using window::platform::Instant;

// A scripted failure wins over the range check, and either one leaves the surface untouched. Both
// sides must lie between 1 and INT32_MAX.
std::expected<void, std::string> FakeSurface::set_size(std::uint32_t w, std::uint32_t h) {
    if (fail_resize) return std::unexpected(*fail_resize);
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return std::unexpected("size out of range");
    // An unchanged size keeps the pixels and the age and does not count as a resize.
    if (w == width && h == height) return {};
    width = w;
    height = h;
    // A new buffer's contents are undefined: fill it with a pattern that no frame draws.
    pixels.assign(static_cast<std::size_t>(w) * h, 0xDEADBEu);
    // Age 0 tells the presenter that nothing in the buffer can be reused; a successful present
    // sets it to 1, as the single buffer then holds the frame just shown.
    age_ = 0;
    ++resizes;
    return {};
}

std::expected<void, std::string> FakeSurface::present() {
    if (fail_present) return std::unexpected(*fail_present);
    presents.push_back({PixelRect{0, 0, width, height}});
    whole.push_back(true);
    age_ = 1;
    return {};
}

// Every rectangle is checked before anything is recorded, so a rejected call adds no entry and
// keeps the age. The far edges are exclusive: {0, 0, 8, 16} passes, {8, 0, 8, 16} is empty and
// fails. An empty list is accepted and logged as a present with no rectangles.
std::expected<void, std::string> FakeSurface::present_with_damage(std::span<const PixelRect> rects) {
    if (fail_present) return std::unexpected(*fail_present);
    for (const auto& r : rects)
        if (r.x1 <= r.x0 || r.y1 <= r.y0 || r.x1 > INT32_MAX || r.y1 > INT32_MAX)
            return std::unexpected("rectangle out of range");
    presents.emplace_back(rects.begin(), rects.end());
    whole.push_back(false);
    age_ = 1;
    return {};
}

// Counts each request, even those the platform merges: three calls before the loop takes the event
// give redraw_requests = 3 but one queued redraw.
void FakeWindow::request_redraw() {
    ++redraw_requests;
    if (on_redraw_) on_redraw_();
}

std::expected<std::unique_ptr<window::platform::PixelSurface>, std::string> FakeWindow::create_surface() {
    if (fail_surface) return std::unexpected(*fail_surface);
    auto s = std::make_unique<FakeSurface>();
    // A non-owning pointer, valid only while the returned surface lives and replaced by the next
    // successful call.
    surface = s.get();
    return s;
}

FakePlatform::FakePlatform(bool real_time)
    : real_time_(real_time), fake_now_(Instant{} + std::chrono::seconds(1000)) {}

FakePlatform::~FakePlatform() {
    std::lock_guard lock(mu_);
    *alive_ = false;
}

std::expected<std::shared_ptr<window::platform::Window>, std::string> FakePlatform::create_window(
    const window::platform::WindowAttributes& attrs) {
    if (fail_window) return std::unexpected(*fail_window);
    auto w = std::make_shared<FakeWindow>([this] {
        std::lock_guard lock(mu_);
        // At most one redraw from the window waits in the queue; take clears the flag, so a
        // request made while drawing queues a fresh one.
        if (redraw_pending_) return;
        redraw_pending_ = true;
        queue_.push_back(sdl_event::user(window::platform::kRedrawCode));
        cv_.notify_all();
    });
    // The state is set directly rather than through the setters, so calls starts empty and logs
    // only later requests.
    w->attrs = attrs;
    w->visible = attrs.visible;
    w->maximized = attrs.maximized;
    w->fullscreen = attrs.fullscreen;
    window = w;
    return w;
}

// The caller must hold mu_.
bool FakePlatform::take(SDL_Event& out) {
    if (queue_.empty()) return false;
    out = queue_.front();
    queue_.pop_front();
    if (out.type == kUserType && out.user.code == window::platform::kRedrawCode) redraw_pending_ = false;
    return true;
}

// True means out holds an event; false means the wait ended without one. With real time and no
// deadline, it blocks for at most five seconds before going on to the idle steps.
bool FakePlatform::wait(SDL_Event& out, std::optional<Instant> deadline) {
    {
        // The inner scope drops the lock before on_idle runs, since the hook may call push, which
        // locks the same non-recursive mutex.
        std::unique_lock lock(mu_);
        if (take(out)) return true;
        if (real_time_) {
            if (deadline)
                cv_.wait_until(lock, *deadline, [&] { return !queue_.empty(); });
            else
                cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !queue_.empty(); });
            if (take(out)) return true;
        }
    }
    ++idle_waits;
    if (on_idle) on_idle(*this);
    std::lock_guard lock(mu_);
    if (take(out)) return true;
    // In fake time, an empty queue with no deadline would leave nothing to wait for, so the loop
    // is told to quit at once. Otherwise max_idle_waits bounds a loop that keeps waiting without
    // events.
    if (idle_waits >= max_idle_waits || (!deadline && !real_time_)) {
        out = sdl_event::quit();
        return true;
    }
    // Fake time jumps straight to the deadline: a wait until 16 ms from now returns immediately
    // with now() 16 ms later. A deadline already past does not move the clock back.
    if (!real_time_ && deadline && *deadline > fake_now_) fake_now_ = *deadline;
    return false;
}

bool FakePlatform::poll(SDL_Event& out) {
    std::lock_guard lock(mu_);
    return take(out);
}

input::Waker FakePlatform::waker() {
    auto alive = alive_;
    return input::make_waker([this, alive] {
        std::lock_guard lock(mu_);
        if (!*alive) return;
        queue_.push_back(sdl_event::user(window::platform::kWakeCode));
        cv_.notify_all();
    });
}

Instant FakePlatform::now() const {
    if (real_time_) return std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    return fake_now_;
}

void FakePlatform::push(const SDL_Event& e) {
    std::lock_guard lock(mu_);
    queue_.push_back(e);
    cv_.notify_all();
}

// Moves the fake clock only; with real_time, now() does not read it.
void FakePlatform::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    fake_now_ += d;
}

namespace sdl_event {

namespace {
// Zeroes the whole union, so fields a builder leaves alone have a known value. The mouse builders
// rely on it: which stays 0 rather than SDL_TOUCH_MOUSEID, which translate_event would discard.
SDL_Event blank(std::uint32_t type) {
    SDL_Event e;
    std::memset(&e, 0, sizeof e);
    e.type = type;
    return e;
}
}  // namespace

SDL_Event key(bool down, std::int32_t sym, std::uint16_t mod, bool repeat) {
    SDL_Event e = blank(down ? SDL_KEYDOWN : SDL_KEYUP);
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event text(const char* utf8) {
    SDL_Event e = blank(SDL_TEXTINPUT);
    // Copies one byte less than the array holds, so the zero from blank always ends the string;
    // longer text is cut.
    std::strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    return e;
}

SDL_Event editing(const char* utf8) {
    SDL_Event e = blank(SDL_TEXTEDITING);
    std::strncpy(e.edit.text, utf8, sizeof e.edit.text - 1);
    return e;
}

SDL_Event motion(std::int32_t x, std::int32_t y) {
    SDL_Event e = blank(SDL_MOUSEMOTION);
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

// Carries no position, and translate_event uses the last pointer, so push a motion first to click
// at a chosen place.
SDL_Event button(bool down, std::uint8_t b) {
    SDL_Event e = blank(down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP);
    e.button.button = b;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

SDL_Event wheel(float dx, float dy) {
    SDL_Event e = blank(SDL_MOUSEWHEEL);
    e.wheel.preciseX = dx;
    e.wheel.preciseY = dy;
    // The whole-number fields drop the fraction, so 0.5 becomes 0 here while preciseX keeps it.
    e.wheel.x = static_cast<std::int32_t>(dx);
    e.wheel.y = static_cast<std::int32_t>(dy);
    e.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
    return e;
}

// type is one of the SDL_FINGER constants; x and y are fractions of the window, not pixels.
SDL_Event finger(std::uint32_t type, float x, float y) {
    SDL_Event e = blank(type);
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

SDL_Event pinch(float ddist) {
    SDL_Event e = blank(SDL_MULTIGESTURE);
    e.mgesture.dDist = ddist;
    return e;
}

// Stores the pointer without copying, so the string must outlive the event's handling.
SDL_Event drop(char* file) {
    SDL_Event e = blank(SDL_DROPFILE);
    e.drop.file = file;
    return e;
}

SDL_Event window(std::uint8_t event, std::int32_t d1, std::int32_t d2) {
    SDL_Event e = blank(SDL_WINDOWEVENT);
    e.window.event = event;
    e.window.data1 = d1;
    e.window.data2 = d2;
    return e;
}

SDL_Event quit() { return blank(SDL_QUIT); }

SDL_Event user(std::int32_t code) {
    SDL_Event e = blank(FakePlatform::kUserType);
    e.user.code = code;
    return e;
}

}  // namespace sdl_event

}  // namespace gfx::testing
