#pragma once
// Terminal input: the xterm byte protocol read into console events. Keys in their legacy,
// CSI and SS3 forms with modifier parameters (also the CSI-u and modifyOtherKeys forms of
// terminals that send them), SGR-1006 and X10 mouse reports, bracketed paste, focus reports,
// Alt as an ESC prefix and UTF-8 text. A lone ESC is only known to be the Escape key once no
// further byte followed it for a short while; the reader calls timeout() for that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

namespace gfx::tui {

struct KeyMods {
    bool shift = false, alt = false, ctrl = false, super = false;
    bool operator==(const KeyMods&) const = default;
};

enum class ConsoleKeyCode : std::uint8_t {
    Char,
    Enter,
    Tab,
    BackTab,
    Backspace,
    Delete,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Function,
};

struct ConsoleKey {
    ConsoleKeyCode code = ConsoleKeyCode::Char;
    char32_t ch = 0;            // Char only
    std::uint8_t function = 0;  // Function only: 1..12
    KeyMods mods;
    bool operator==(const ConsoleKey&) const = default;
};

enum class MouseAction : std::uint8_t { Down, Up, Drag, Move, WheelUp, WheelDown, WheelLeft, WheelRight };
enum class MouseButton : std::uint8_t { Left, Middle, Right, None };

struct ConsoleMouse {
    MouseAction action = MouseAction::Move;
    MouseButton button = MouseButton::None;
    std::uint32_t col = 0, row = 0;  // from 0
    KeyMods mods;
    bool operator==(const ConsoleMouse&) const = default;
};

struct ConsolePaste {
    std::string text;  // valid UTF-8, at most kMaxPasteChars code points
    bool operator==(const ConsolePaste&) const = default;
};

struct ConsoleFocus {
    bool gained = false;
    bool operator==(const ConsoleFocus&) const = default;
};

using ConsoleEvent = std::variant<ConsoleKey, ConsoleMouse, ConsolePaste, ConsoleFocus>;

// A paste keeps its first this many code points; the rest is dropped while it is read.
inline constexpr std::size_t kMaxPasteChars = 1'048'576;
// An escape sequence longer than this is dropped whole.
inline constexpr std::size_t kMaxSequenceBytes = 64;

class InputParser {
public:
    // Reads bytes; finished events queue up for next().
    void feed(std::string_view bytes);
    // An escape sequence or character has begun and waits for more bytes (not a paste: a paste
    // outlasts the short wait for a lone ESC, see end_stalled_paste).
    bool pending() const noexcept;
    // No more bytes came: a held ESC is the Escape key, ESC [ and ESC O are Alt+[ and Alt+O,
    // a partial character is U+FFFD, anything else held is dropped.
    void timeout();
    // Inside a bracketed paste, waiting for its end marker.
    bool in_paste() const noexcept { return state_ == State::Paste; }
    // The end marker of the paste never came (a broken terminal, a cut connection): the paste
    // ends with the text read so far, and the bytes that follow are keys again. A partial end
    // marker is dropped. Nothing happens outside a paste.
    void end_stalled_paste();
    bool next(ConsoleEvent& out);
    bool has_events() const noexcept { return !events_.empty(); }

private:
    enum class State : std::uint8_t { Ground, Esc, Csi, Ss3, Utf8, X10, Paste };

    void byte(unsigned char b);
    void ground(unsigned char b);
    void csi_final(unsigned char final);
    void ss3_final(unsigned char final);
    void paste_byte(unsigned char b);
    void paste_append(unsigned char b);
    void end_paste();
    void key(ConsoleKeyCode code, KeyMods mods = {}, char32_t ch = 0, std::uint8_t function = 0);
    void text_char(char32_t c);
    void finish_utf8();

    State state_ = State::Ground;
    bool alt_ = false;       // an ESC prefix applies to the next key
    std::string seq_;        // parameter and intermediate bytes of a CSI or SS3 sequence
    bool overlong_ = false;  // the sequence passed kMaxSequenceBytes and is dropped at its end
    std::string utf8_;
    std::size_t utf8_need_ = 0;
    unsigned char x10_[3] = {};
    std::size_t x10_have_ = 0;
    std::string paste_;
    std::size_t paste_chars_ = 0;
    bool paste_full_ = false;
    std::size_t paste_match_ = 0;  // bytes of the end marker seen so far
    std::deque<ConsoleEvent> events_;
};

}  // namespace gfx::tui
