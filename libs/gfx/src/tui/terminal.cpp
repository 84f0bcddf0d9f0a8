#include "gfx/tui/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gfx/tui/writer.hpp"

namespace gfx::tui {

namespace {

std::string errno_text(const char* what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// ---- restoring from a signal handler -------------------------------------------------------
// Everything the handler touches is set up before it is installed and only read there.

// The signals sent to end a program come first; after them those whose default action ends it
// for another cause (a crash, an abort, a resource limit, a signal nobody handles), which would
// otherwise leave the terminal raw on the alternate screen. Those are taken over only while they
// keep their default action: a handler of the program's own (a sanitizer's, a profiler's) stays
// in place.
constexpr int kSignals[] = {SIGTERM, SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE,
                            SIGILL,  SIGSYS,  SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr std::size_t kEndingSignals = 4;

// The attribute reset, then the undo bytes of the escape steps from the last to the first, so
// the undo of the first d steps is a suffix of it.
constexpr char kRestore[] = "\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1049l";
constexpr int kRestoreLen = sizeof(kRestore) - 1;

struct sigaction g_old[kSignalCount];
bool g_taken[kSignalCount] = {};  // our handler was put in place of g_old
volatile sig_atomic_t g_active = 0;
volatile sig_atomic_t g_from = kRestoreLen;  // the handler writes kRestore[g_from..]
volatile sig_atomic_t g_raw = 0;              // the saved modes must be put back
int g_in = -1, g_out = -1;
struct termios g_saved {};

// A stack overflow raises SIGSEGV with no stack left to run the handler on, so the handler runs
// on a stack of its own, given to the thread that sets the session up (the console loop's) when
// that thread has none yet.
alignas(16) char g_signal_stack[64 * 1024];
bool g_signal_stack_ours = false;

void give_signal_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t ours{};
    ours.ss_sp = g_signal_stack;
    ours.ss_size = sizeof g_signal_stack;
    g_signal_stack_ours = ::sigaltstack(&ours, nullptr) == 0;
}

void take_signal_stack_back() {
    if (!g_signal_stack_ours) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != g_signal_stack ||
        (current.ss_flags & (SS_DISABLE | SS_ONSTACK)) != 0)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) g_signal_stack_ours = false;
}

// From a signal handler: undoes the set-up steps taken so far, and the raw mode.
void hand_terminal_back() {
    const int from = g_from;
    if (from < kRestoreLen) {
        // CAN first: it ends an escape sequence we may have been writing when interrupted.
        ssize_t ignored = ::write(g_out, "\x18", 1);
        ignored = ::write(g_out, kRestore + from, static_cast<std::size_t>(kRestoreLen - from));
        (void)ignored;
    }
    if (g_raw) ::tcsetattr(g_in, TCSANOW, &g_saved);
}

extern "C" void restore_on_signal(int sig) {
    const int saved_errno = errno;
    if (g_active) {
        g_active = 0;
        hand_terminal_back();
    }
    // The action from before the session comes back (the default one ends the process); the
    // signal is blocked until we return and is then delivered to it.
    for (std::size_t i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig) ::sigaction(sig, &g_old[i], nullptr);
    ::raise(sig);
    errno = saved_errno;
}

// ---- stopping and continuing ---------------------------------------------------------------
// A stop hands the shell its terminal back as it was; the continue takes the modes again and
// asks the loop to draw every cell, since the shell wrote over the screen meanwhile. Taken over
// only while SIGTSTP and SIGCONT keep their default actions.

constexpr char kSetup[] = "\x1b[?1049h\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[?25l";

struct sigaction g_old_tstp, g_old_cont;
bool g_tstp_taken = false, g_cont_taken = false;
struct termios g_raw_modes {};
volatile sig_atomic_t g_resumed = 0;
// How much of kSetup is in effect: the set-up writes it step by step, so a stop while it runs
// hands back, and the continue takes again, only the steps done so far.
volatile sig_atomic_t g_setup_len = 0;

// The program's modes again, and a whole redraw asked of the loop.
void take_modes_again() {
    if (!g_active) return;
    if (g_raw) ::tcsetattr(g_in, TCSANOW, &g_raw_modes);
    ssize_t ignored = ::write(g_out, kSetup, static_cast<std::size_t>(g_setup_len));
    (void)ignored;
    g_resumed = 1;
}

extern "C" void stop_on_signal(int sig) {
    const int saved_errno = errno;
    if (g_active) hand_terminal_back();
    // The default action stops the process here; the continue resumes after the raise.
    struct sigaction ours {};
    ::sigaction(sig, nullptr, &ours);
    ::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::sigaction(sig, &ours, nullptr);
    // Back from the stop, or never stopped: the kernel drops the stop of a process whose
    // group has no shell to hand the terminal to (an orphaned group), and then no SIGCONT
    // comes to take the modes again.
    take_modes_again();
    errno = saved_errno;
}

extern "C" void continue_on_signal(int) {
    const int saved_errno = errno;
    take_modes_again();
    errno = saved_errno;
}

bool take_default(int sig, struct sigaction& old, void (*handler)(int)) {
    if (::sigaction(sig, nullptr, &old) != 0) return false;
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return false;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_ONSTACK;
    return ::sigaction(sig, &sa, nullptr) == 0;
}

void give_back(int sig, bool& taken, const struct sigaction& old, void (*handler)(int)) {
    struct sigaction now {};
    if (taken && ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == handler)
        ::sigaction(sig, &old, nullptr);
    taken = false;
}

int restore_offset(int steps_done, bool full) {
    if (full) return 0;
    int len = 0;
    for (int s = 0; s < steps_done; ++s) len += static_cast<int>(undo_bytes(static_cast<SetupStep>(s)).size());
    return kRestoreLen - len;
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

}  // namespace

std::string_view setup_bytes(SetupStep step) noexcept {
    switch (step) {
        case SetupStep::AlternateScreen: return "\x1b[?1049h";
        case SetupStep::MouseCapture: return "\x1b[?1003h\x1b[?1006h";
        case SetupStep::BracketedPaste: return "\x1b[?2004h";
        case SetupStep::HideCursor: return "\x1b[?25l";
        default: return {};
    }
}

std::string_view undo_bytes(SetupStep step) noexcept {
    switch (step) {
        case SetupStep::AlternateScreen: return "\x1b[?1049l";
        case SetupStep::MouseCapture: return "\x1b[?1006l\x1b[?1003l";
        case SetupStep::BracketedPaste: return "\x1b[?2004l";
        case SetupStep::HideCursor: return "\x1b[?25h";
        default: return {};
    }
}

// ---- TerminalSession ------------------------------------------------------------------------

TerminalSession::TerminalSession(TerminalOptions options) : options_(std::move(options)) {}

TerminalSession::~TerminalSession() { restore(); }

std::expected<void, std::string> TerminalSession::set_up() {
    g_in = options_.in_fd;
    g_out = options_.out_fd;
    g_raw = 0;
    g_from = kRestoreLen;
    g_setup_len = 0;
    g_active = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    give_signal_stack();
    sa.sa_flags = SA_ONSTACK;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        ::sigaction(kSignals[i], nullptr, &g_old[i]);
        const bool default_action = (g_old[i].sa_flags & SA_SIGINFO) == 0 && g_old[i].sa_handler == SIG_DFL;
        // A signal the process ignores (started under nohup, say) stays ignored.
        g_taken[i] = i < kEndingSignals ? g_old[i].sa_handler != SIG_IGN : default_action;
        if (g_taken[i]) ::sigaction(kSignals[i], &sa, nullptr);
    }
    g_tstp_taken = take_default(SIGTSTP, g_old_tstp, stop_on_signal);
    g_cont_taken = take_default(SIGCONT, g_old_cont, continue_on_signal);
    handlers_ = true;

    for (int s = 0; s < kSetupSteps; ++s) {
        const auto step = static_cast<SetupStep>(s);
        if (options_.fault) {
            if (auto text = options_.fault(step)) {
                undo(false);
                return std::unexpected(std::move(*text));
            }
        }
        if (step == SetupStep::RawMode) {
            if (::tcgetattr(options_.in_fd, &saved_) != 0) {
                const int err = errno;
                undo(false);
                if (err == ENOTTY) return std::unexpected(std::string("the input is not a terminal"));
                return std::unexpected(errno_text("terminal modes", err));
            }
            g_saved = saved_;
            have_saved_ = true;
            struct termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
            raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            g_raw_modes = raw;
            if (::tcsetattr(options_.in_fd, TCSANOW, &raw) != 0) {
                const int err = errno;
                ++done_;  // whatever part of it took effect is put back
                undo(false);
                return std::unexpected(errno_text("raw mode", err));
            }
            g_raw = 1;
        } else if (step != SetupStep::Flush) {
            // Each step goes out at once, so a failure leaves no doubt which steps took effect.
            auto written = write_all(options_.out_fd, setup_bytes(step));
            if (!written) {
                ++done_;  // a partial write may have switched the mode: undo it as well
                undo(false);
                return std::unexpected(std::move(written.error()));
            }
        }
        ++done_;
        g_setup_len = g_setup_len + static_cast<sig_atomic_t>(setup_bytes(step).size());
        g_from = restore_offset(done_, false);
    }
    g_from = restore_offset(done_, true);
    return {};
}

void TerminalSession::undo(bool reset_attributes) {
    // Our signals wait while we undo; one that arrived meanwhile meets the previous handler.
    const sigset_t set = handled_set();
    sigset_t old;
    sigset_t with_stops = set;
    sigaddset(&with_stops, SIGTSTP);
    sigaddset(&with_stops, SIGCONT);
    ::pthread_sigmask(SIG_BLOCK, &with_stops, &old);
    g_active = 0;
    if (reset_attributes) (void)write_all(options_.out_fd, "\x1b[0m");
    for (int s = done_ - 1; s >= 0; --s) {
        const std::string_view bytes = undo_bytes(static_cast<SetupStep>(s));
        if (!bytes.empty()) (void)write_all(options_.out_fd, bytes);
    }
    // Raw mode is the first step, so its undo comes last.
    if (have_saved_) ::tcsetattr(options_.in_fd, TCSANOW, &saved_);
    done_ = 0;
    have_saved_ = false;
    g_raw = 0;
    if (handlers_) {
        // Only the ones still ours: a handler the program set meanwhile stays.
        for (std::size_t i = 0; i < kSignalCount; ++i) {
            struct sigaction now {};
            if (g_taken[i] && ::sigaction(kSignals[i], nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
                now.sa_handler == restore_on_signal)
                ::sigaction(kSignals[i], &g_old[i], nullptr);
        }
        give_back(SIGTSTP, g_tstp_taken, g_old_tstp, stop_on_signal);
        give_back(SIGCONT, g_cont_taken, g_old_cont, continue_on_signal);
        handlers_ = false;
        take_signal_stack_back();
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void TerminalSession::restore() {
    if (done_ == 0 && !have_saved_ && !handlers_) return;
    undo(done_ == kSetupSteps);
}

// ---- TerminalConsole ------------------------------------------------------------------------

TerminalConsole::TerminalConsole(int in_fd, int size_fd, std::shared_ptr<common::Clock> clock)
    : in_fd_(in_fd), size_fd_(size_fd), clock_(std::move(clock)) {}

std::expected<bool, std::string> TerminalConsole::poll(std::chrono::milliseconds timeout) {
    if (parser_.has_events()) return true;
    if (closed_) return std::unexpected(std::string("read: the terminal was closed"));
    using namespace std::chrono;
    const auto deadline = clock_->steady_now() + timeout;
    while (true) {
        const auto now = clock_->steady_now();
        auto until = deadline;
        if (parser_.pending()) {
            const auto esc_deadline = last_byte_ + kEscapeWait;
            if (now >= esc_deadline) {
                parser_.timeout();
                if (parser_.has_events()) return true;
                continue;
            }
            until = std::min(until, esc_deadline);
        }
        if (parser_.in_paste()) {
            const auto paste_deadline = last_byte_ + kPasteWait;
            if (now >= paste_deadline) {
                parser_.end_stalled_paste();
                if (parser_.has_events()) return true;
                continue;
            }
            until = std::min(until, paste_deadline);
        }
        const auto wait = until > now ? ceil<milliseconds>(until - now) : milliseconds(0);
        pollfd p{in_fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 1'000'000)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("poll", errno));
        }
        if (r == 0) {
            if (parser_.pending() && clock_->steady_now() >= last_byte_ + kEscapeWait) continue;
            if (parser_.in_paste() && clock_->steady_now() >= last_byte_ + kPasteWait) continue;
            if (clock_->steady_now() >= deadline) return false;
            continue;
        }
        if (p.revents & POLLNVAL) return std::unexpected(std::string("poll: the terminal is not open"));
        char buf[4096];
        const ssize_t n = ::read(in_fd_, buf, sizeof buf);
        if (n > 0) {
            parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            last_byte_ = clock_->steady_now();
            if (parser_.has_events()) return true;
            if (clock_->steady_now() >= deadline && !parser_.pending()) return false;
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0 || errno == EIO) {
            // The other side hung up: what was read is still handed on; the next poll fails.
            closed_ = true;
            if (parser_.pending()) parser_.timeout();
            parser_.end_stalled_paste();
            return parser_.has_events();
        }
        return std::unexpected(errno_text("read", errno));
    }
}

bool TerminalConsole::take_redraw() {
    if (!g_resumed) return false;
    g_resumed = 0;
    return true;
}

std::expected<ConsoleEvent, std::string> TerminalConsole::read() {
    ConsoleEvent e;
    if (!parser_.next(e)) return std::unexpected(std::string("read: no input event is ready"));
    return e;
}

std::expected<TermSize, std::string> TerminalConsole::size() {
    winsize ws{};
    if (::ioctl(size_fd_, TIOCGWINSZ, &ws) != 0) return std::unexpected(errno_text("terminal size", errno));
    return TermSize{ws.ws_col, ws.ws_row};
}

}  // namespace gfx::tui
