#pragma once
// The terminal itself: raw mode and the screen modes the console presenter needs (alternate
// screen, mouse reports, bracketed paste, hidden cursor), put back on every way out; reading
// input with a time-out; the window size.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <termios.h>

#include "common/clock.hpp"
#include "gfx/tui/input.hpp"

namespace gfx::tui {

struct TermSize {
    std::uint16_t columns = 0, rows = 0;
    bool operator==(const TermSize&) const = default;
};

// What the console loop reads: input events and the size.
class Console {
public:
    virtual ~Console() = default;
    // Whether an event is ready, waiting at most timeout for one.
    virtual std::expected<bool, std::string> poll(std::chrono::milliseconds timeout) = 0;
    // The next event; call after poll answered true.
    virtual std::expected<ConsoleEvent, std::string> read() = 0;
    virtual std::expected<TermSize, std::string> size() = 0;
    // Whether the screen must be drawn whole again (its content is no longer what was drawn,
    // as after the program was stopped and continued); answers true once per such event.
    virtual bool take_redraw() { return false; }
};

// A held ESC is the Escape key once this long passed without a further byte.
inline constexpr std::chrono::milliseconds kEscapeWait{25};
// A bracketed paste ends with what it read once this long passed without a further byte: a
// terminal that never sends the end marker would otherwise turn every later key, Escape and
// Ctrl+C included, into pasted text. A real paste arrives in one stream, far faster.
inline constexpr std::chrono::milliseconds kPasteWait{2000};

// Input from a terminal's file descriptor, the size from the same or another one.
class TerminalConsole final : public Console {
public:
    TerminalConsole(int in_fd, int size_fd, std::shared_ptr<common::Clock> clock = common::system_clock());
    std::expected<bool, std::string> poll(std::chrono::milliseconds timeout) override;
    std::expected<ConsoleEvent, std::string> read() override;
    std::expected<TermSize, std::string> size() override;
    bool take_redraw() override;

private:
    int in_fd_, size_fd_;
    std::shared_ptr<common::Clock> clock_;
    InputParser parser_;
    std::chrono::steady_clock::time_point last_byte_{};
    bool closed_ = false;
};

// The set-up steps in order; restoring undoes them in reverse.
enum class SetupStep : int { RawMode = 0, AlternateScreen, MouseCapture, BracketedPaste, HideCursor, Flush };
inline constexpr int kSetupSteps = 6;

// The bytes each set-up step writes and the bytes that undo it.
std::string_view setup_bytes(SetupStep step) noexcept;
std::string_view undo_bytes(SetupStep step) noexcept;

struct TerminalOptions {
    int in_fd = 0;   // raw mode and input
    int out_fd = 1;  // screen modes and output
    // Test seam: a step for which this answers a text fails with that text before it acts.
    std::function<std::optional<std::string>(SetupStep)> fault;
};

// One terminal switched to the presenter's modes for the life of the value. Restores on
// restore(), on destruction (so also while an exception passes) and, through a handler, on
// SIGTERM, SIGHUP, SIGINT and SIGQUIT, after which the signal goes to the action it had before
// the session (the default one ends the process); a signal the process ignores stays ignored.
// The other signals whose default action ends the process (SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGSYS, SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2) restore it the same way while they
// keep that default action; one with a handler of the program's own is left to it.
// SIGTSTP, while it keeps its default action, restores the terminal before the process stops,
// and SIGCONT sets the modes again and asks the console loop for a whole redraw.
// One session at a time per process.
class TerminalSession {
public:
    explicit TerminalSession(TerminalOptions options);
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    ~TerminalSession();

    // Runs the steps in order. On failure the steps already taken are undone in reverse and the
    // failing step's text is answered.
    std::expected<void, std::string> set_up();
    // Attempts every undo step of what set_up did (after an attribute reset), errors ignored,
    // the saved terminal modes always last. Does nothing the second time.
    void restore();
    // Steps completed by set_up and not yet undone.
    int steps_done() const noexcept { return done_; }

private:
    void undo(bool reset_attributes);

    TerminalOptions options_;
    int done_ = 0;
    bool have_saved_ = false;
    bool handlers_ = false;
    struct termios saved_ {};
};

}  // namespace gfx::tui
