#pragma once
// What both back ends (window and console) hand to the UI runtime once per frame:
// back-end-neutral input events in cell units, the runtime's window requests, and
// the FrameInput record that carries them.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gfx/scene/scene.hpp"

namespace gfx::input {

using scene::Vec2;

// The window back end sets `ctrl` for Control or the logo key (so Control
// shortcuts also work with the logo key); `logo` alone reports the logo key.
// The console sets `ctrl` for Control only.
struct Modifiers {
    bool ctrl = false, alt = false, shift = false, logo = false;
    bool operator==(const Modifiers&) const = default;
};

// Named keys of a Key event; the numbers are fixed.
enum class KeyCode : std::uint8_t {
    Enter = 0,
    Tab = 1,
    Backspace = 2,
    Delete = 3,
    Escape = 4,
    Up = 5,
    Down = 6,
    Left = 7,
    Right = 8,
    Home = 9,
    End = 10,
    PageUp = 11,
    PageDown = 12,
    Insert = 13,
    Function = 14,  // F1..F12, the number in Key::function
    MediaPlayPause = 15,
    MediaNext = 16,
    MediaPrev = 17,
    MediaStop = 18,
};

enum class EventKind : std::uint8_t {
    Char = 0,
    Key = 1,
    Paste = 2,
    MouseDown = 3,
    MouseUp = 4,
    MouseMove = 5,
    RightClick = 6,
    Scroll = 7,
    Pinch = 8,
    FileDropped = 9,
    SetText = 10,
};

// Scroll units.
inline constexpr std::uint8_t kScrollLines = 0;
inline constexpr std::uint8_t kScrollPixels = 1;

namespace ev {
struct Char {
    Modifiers modifiers;
    char32_t ch = 0;
    bool repeat = false;  // typed again by a held key (a console cannot tell: always false there)
    bool operator==(const Char&) const = default;
};
struct Key {
    KeyCode code = KeyCode::Enter;
    std::uint8_t function = 0;  // 1..12, meaningful only for KeyCode::Function
    Modifiers modifiers;
    bool repeat = false;  // sent again by a held key (a console cannot tell: always false there)
    bool operator==(const Key&) const = default;
};
struct Paste {
    std::string text;
    bool operator==(const Paste&) const = default;
};
struct MouseDown {
    Vec2 pos;
    bool operator==(const MouseDown&) const = default;
};
struct MouseUp {
    Vec2 pos;
    bool operator==(const MouseUp&) const = default;
};
struct MouseMove {
    Vec2 pos;
    bool operator==(const MouseMove&) const = default;
};
struct RightClick {
    Vec2 pos;
    bool operator==(const RightClick&) const = default;
};
struct Scroll {
    std::uint8_t unit = kScrollLines;  // kScrollLines or kScrollPixels
    Vec2 pos;                          // the pointer
    Vec2 delta;                        // cells to scroll; the reverse sign of the platform's wheel
    bool operator==(const Scroll&) const = default;
};
struct Pinch {
    double delta = 0;  // the platform's magnification delta
    bool operator==(const Pinch&) const = default;
};
struct FileDropped {
    std::string path;  // bytes as the platform gave them
    bool operator==(const FileDropped&) const = default;
};
struct SetText {
    std::uint64_t cursor = 0;  // character index
    std::string text;
    bool operator==(const SetText&) const = default;
};
}  // namespace ev

// One input event; positions and deltas are in cells. The variant's index is the
// event's fixed kind number.
struct InputEvent {
    using Payload = std::variant<ev::Char, ev::Key, ev::Paste, ev::MouseDown, ev::MouseUp, ev::MouseMove,
                                 ev::RightClick, ev::Scroll, ev::Pinch, ev::FileDropped, ev::SetText>;
    Payload payload;

    template <class T>
        requires std::is_constructible_v<Payload, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, InputEvent>)
    InputEvent(T&& v) : payload(std::forward<T>(v)) {}
    InputEvent(const InputEvent&) = default;
    InputEvent(InputEvent&&) noexcept = default;
    InputEvent& operator=(const InputEvent&) = default;
    InputEvent& operator=(InputEvent&&) noexcept = default;

    EventKind kind() const noexcept { return static_cast<EventKind>(payload.index()); }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&payload);
    }
    template <class T>
    T* get() noexcept {
        return std::get_if<T>(&payload);
    }
    bool operator==(const InputEvent& o) const { return payload == o.payload; }
};

// Kinds of WindowRequest; the numbers are fixed.
enum class RequestKind : std::uint8_t {
    Drag = 0,
    Minimise = 1,
    ToggleMaximise = 2,
    ToggleFullscreen = 3,
    Cursor = 4,     // flag: 0 arrow, 1 pointing hand, 2 text beam
    TextInput = 5,  // flag 0/1
    KeepAwake = 6,  // flag 0/1
    Animating = 7,  // flag 0/1
    WakeAt = 8,     // seconds on the frame clock
};

inline constexpr std::uint8_t kCursorDefault = 0;
inline constexpr std::uint8_t kCursorPointer = 1;
inline constexpr std::uint8_t kCursorText = 2;

struct WindowRequest {
    RequestKind kind = RequestKind::Drag;
    std::uint8_t flag = 0;
    float seconds = 0;

    static WindowRequest drag() { return {RequestKind::Drag, 0, 0}; }
    static WindowRequest minimise() { return {RequestKind::Minimise, 0, 0}; }
    static WindowRequest toggle_maximise() { return {RequestKind::ToggleMaximise, 0, 0}; }
    static WindowRequest toggle_fullscreen() { return {RequestKind::ToggleFullscreen, 0, 0}; }
    static WindowRequest cursor(std::uint8_t shape) { return {RequestKind::Cursor, shape, 0}; }
    static WindowRequest text_input(bool on) { return {RequestKind::TextInput, std::uint8_t(on ? 1 : 0), 0}; }
    static WindowRequest keep_awake(bool on) { return {RequestKind::KeepAwake, std::uint8_t(on ? 1 : 0), 0}; }
    static WindowRequest animating(bool on) { return {RequestKind::Animating, std::uint8_t(on ? 1 : 0), 0}; }
    static WindowRequest wake_at(float seconds) { return {RequestKind::WakeAt, 0, seconds}; }

    // Kinds equal; for kinds 4..7 the flags equal; for kind 8 the seconds exactly
    // equal (a NaN never equals anything).
    bool operator==(const WindowRequest& o) const noexcept;
};

// Wakes the back end's loop from any thread. Shared; calling it after the loop
// ended does nothing.
using Waker = std::shared_ptr<const std::function<void()>>;
Waker make_waker(std::function<void()> fn);

// The frame's request list: appended to through a read-only FrameInput, so it
// guards its own mutation. At most 8 entries, no two equal.
class RequestQueue {
public:
    static constexpr std::size_t kCapacity = 8;

    RequestQueue() = default;
    RequestQueue(const RequestQueue& o);
    RequestQueue& operator=(const RequestQueue& o);

    // Appended unless the queue already holds 8 requests or an equal one.
    void push(WindowRequest r) const;
    std::vector<WindowRequest> snapshot() const;
    std::vector<WindowRequest> take() const;
    std::size_t size() const;
    void clear() const;

private:
    mutable std::mutex mu_;
    mutable std::vector<WindowRequest> items_;
};

// What a back end hands to the runtime for one frame.
struct FrameInput {
    RequestQueue requests;                    // filled by the runtime through request()
    std::array<float, 4> insets{0, 0, 0, 0};  // left, top, right, bottom, in cells
    Waker waker;                              // absent in the console loop
    std::span<const InputEvent> events;       // borrowed: everything since the previous frame
    Vec2 viewport;                            // the frame's size in cells
    float time = 0;                           // seconds since the back end started
    bool windowed = false;
    Vec2 cell_px;                                      // one cell in pixels (window only)
    std::optional<std::pair<float, float>> frame_stats;  // work ms of the last present, ms since the one before
    bool focused = true;

    void request(WindowRequest r) const { requests.push(r); }
    // The same input with the waker replaced (the previous one released).
    FrameInput& with_waker(Waker w) & {
        waker = std::move(w);
        return *this;
    }
    FrameInput&& with_waker(Waker w) && {
        waker = std::move(w);
        return std::move(*this);
    }
};

// The number of characters of the UTF-8 text before the UTF-16 offset (a character
// above U+FFFF counts 2 units); the text's character count at or past its end.
std::uint64_t char_index_for_utf16(std::string_view text, std::uint64_t utf16_offset);

// "Vec2 { x: 1.0, y: 2.0 }", the debug form used by trace lines.
std::string debug_vec2(Vec2 v);

}  // namespace gfx::input
