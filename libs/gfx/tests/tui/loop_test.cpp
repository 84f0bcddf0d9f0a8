// The console loop and the terminal set-up on real pseudo-terminals, and the loop's pass rules
// with an in-memory console.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "gfx/testing/fake_runtime.hpp"
#include "gfx/tui/terminal.hpp"
#include "gfx/tui/tui.hpp"

using namespace std::chrono_literals;
using gfx::testing::ScriptedRuntime;
using gfx::testing::Step;
using namespace gfx::tui;
namespace scene = gfx::scene;

namespace {

constexpr std::string_view kSetupBytes = "\x1b[?1049h\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[?25l";
constexpr std::string_view kRestoreBytes = "\x1b[0m\x1b[?25h\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1049l";

scene::SharedScene text_scene(std::string text) {
    auto s = std::make_shared<scene::Scene>();
    s->clear_colour = {0, 0, 0, 1};
    s->commands.emplace_back(scene::cmd::Text{std::move(text), {0, 0}, {1, 1, 1, 1}, 1.0f, 0, false, false, false,
                                              false});
    return s;
}

bool same_modes(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag && a.c_cflag == b.c_cflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal whose output is drained into a string by a thread of its own.
class Pty {
public:
    explicit Pty(std::uint16_t cols = 20, std::uint16_t rows = 5) {
        winsize ws{rows, cols, 0, 0};
        if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
        ::tcgetattr(slave_, &original_);
        reader_ = std::thread([this] { drain(); });
    }
    ~Pty() {
        stop_reader();
        if (master_ >= 0) ::close(master_);
        ::close(slave_);
    }
    int slave() const { return slave_; }
    int master() const { return master_; }
    const termios& original() const { return original_; }
    termios current() const {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    void type(std::string_view bytes) const {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void resize(std::uint16_t cols, std::uint16_t rows) const {
        winsize ws{rows, cols, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &ws);
    }
    // Everything the terminal received so far (after waiting until `until` is in it, at most 5 s).
    std::string output(std::string_view until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (true) {
            {
                std::lock_guard lock(mu_);
                if (until.empty() || out_.find(until) != std::string::npos ||
                    std::chrono::steady_clock::now() > deadline)
                    return out_;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    void close_master() {
        stop_reader();
        ::close(master_);
        master_ = -1;
    }

private:
    void stop_reader() {
        if (!reader_.joinable()) return;
        stop_ = true;
        reader_.join();
    }
    void drain() {
        char buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            std::lock_guard lock(mu_);
            out_.append(buf, static_cast<std::size_t>(n));
        }
    }

    int master_ = -1, slave_ = -1;
    termios original_{};
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string out_;
};

// Raw already, so that bytes typed before the loop starts are readable at once.
void make_raw(int fd) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
}

// An in-memory console: events handed out one poll at a time, never any waiting.
class ScriptedConsole final : public Console {
public:
    std::vector<ConsoleEvent> pending;
    TermSize size_{10, 3};
    std::expected<bool, std::string> poll(std::chrono::milliseconds) override { return !pending.empty(); }
    std::expected<ConsoleEvent, std::string> read() override {
        ConsoleEvent e = std::move(pending.front());
        pending.erase(pending.begin());
        return e;
    }
    std::expected<TermSize, std::string> size() override { return size_; }
};

class CountingOutput final : public Output {
public:
    int writes = 0, flushes = 0;
    std::string bytes;
    std::expected<void, std::string> write(std::string_view b) override {
        ++writes;
        bytes.append(b);
        return {};
    }
    std::expected<void, std::string> flush() override {
        ++flushes;
        return {};
    }
};

}  // namespace

TEST(ConsoleLoop, UnchangedPassesWriteAndFlushNothing) {
    // A new scene, the same pointer twice, then an equal copy (rendered, compared: no change).
    ScriptedRuntime rt({Step::show(text_scene("hi")), Step::same(), Step::same(), Step::equal(), Step::quit()});
    ScriptedConsole console;
    CountingOutput out;
    ASSERT_TRUE(run(rt, console, out));
    EXPECT_EQ(rt.frames(), 5u);
    EXPECT_EQ(out.writes, 1);
    EXPECT_EQ(out.flushes, 1);
    // Another scene after that writes the difference only.
    ScriptedRuntime rt2({Step::show(text_scene("hi")), Step::show(text_scene("ho")), Step::quit()});
    CountingOutput out2;
    ASSERT_TRUE(run(rt2, console, out2));
    EXPECT_EQ(out2.writes, 2);
    EXPECT_TRUE(out2.bytes.ends_with("\x1b[0m\x1b[1;2H\x1b[38;2;255;255;255m\x1b[48;2;0;0;0mo"));
}

TEST(ConsoleLoop, FrameInputOfTheConsole) {
    ScriptedRuntime rt({Step::quit()});
    ScriptedConsole console;
    console.size_ = {120, 40};
    ConsoleKey k;
    k.ch = U'q';
    console.pending.push_back(k);
    console.pending.push_back(ConsoleFocus{true});
    CountingOutput out;
    ASSERT_TRUE(run(rt, console, out));
    ASSERT_EQ(rt.lines().size(), 1u);
    const std::string line = rt.lines()[0];
    EXPECT_NE(line.find("\"viewport\":[120.0,40.0]"), std::string::npos) << line;
    EXPECT_NE(line.find("\"windowed\":false"), std::string::npos) << line;
    EXPECT_NE(line.find("\"focused\":true"), std::string::npos) << line;
    EXPECT_NE(line.find("\"waker\":false"), std::string::npos) << line;
    ASSERT_EQ(rt.events().size(), 1u);  // the focus report was dropped
    EXPECT_EQ(out.writes, 0);
}

TEST(ConsoleLoopPty, PendingEventsAreReadAtMost65APass) {
    Pty pty;
    make_raw(pty.slave());
    pty.type(std::string(100, 'a'));
    std::vector<std::size_t> counts;
    ScriptedRuntime rt([&](const gfx::input::FrameInput& in, std::uint64_t i) {
        counts.push_back(in.events.size());
        return i < 2 ? Step::show(text_scene("x")) : Step::quit();
    });
    const auto r = run_in_terminal(rt, {pty.slave(), pty.slave(), {}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(counts.size(), 3u);
    EXPECT_EQ(counts[0], 65u);
    EXPECT_EQ(counts[1], 35u);
    EXPECT_EQ(counts[2], 0u);
}

TEST(ConsoleLoopPty, CtrlCEndsBeforeTheRuntimeSeesThePass) {
    Pty pty;
    ScriptedRuntime first({Step::show(text_scene("x"))});
    // The first pass draws; then "ab" and Ctrl+C arrive together.
    std::thread typist([&] {
        pty.output("\x1b[1;1H");
        pty.type("ab\x03");
    });
    const auto r = run_in_terminal(first, {pty.slave(), pty.slave(), {}});
    typist.join();
    ASSERT_TRUE(r) << r.error();
    for (const auto& e : first.events()) EXPECT_NE(e.kind(), gfx::input::EventKind::Char) << "the pass was not seen";
    // Raw mode is gone again and the screen put back.
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
    const std::string out = pty.output(kRestoreBytes);
    EXPECT_TRUE(out.starts_with(kSetupBytes));
    EXPECT_TRUE(out.ends_with(kRestoreBytes));
}

TEST(ConsoleLoopPty, NoSceneEndsWithSuccessAndDrawsNothing) {
    Pty pty;
    ScriptedRuntime rt({Step::quit()});
    ASSERT_TRUE(run_in_terminal(rt, {pty.slave(), pty.slave(), {}}));
    EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + std::string(kRestoreBytes));
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
}

TEST(ConsoleLoopPty, HeightChangeAloneRedrawsTheWholeGrid) {
    Pty pty(20, 5);
    const auto s = text_scene("x");
    ScriptedRuntime rt([&](const gfx::input::FrameInput& in, std::uint64_t i) {
        if (i == 1) pty.resize(20, 8);  // seen by the next pass
        if (in.viewport.y == 8 && i >= 3) return Step::quit();
        return Step::show(s);  // always the very same scene
    });
    ASSERT_TRUE(run_in_terminal(rt, {pty.slave(), pty.slave(), {}}));
    const std::string out = pty.output(kRestoreBytes);
    const std::size_t resized = out.find("\x1b[0m\x1b[1;1H", out.find("\x1b[5;1H"));
    ASSERT_NE(resized, std::string::npos) << "the grid was not written again";
    for (int row = 1; row <= 8; ++row)
        EXPECT_NE(out.find("\x1b[" + std::to_string(row) + ";1H", resized), std::string::npos) << row;
}

TEST(ConsoleLoopPty, StopAndContinueHandBackTheTerminalAndRedrawIt) {
    // A stop (kill -TSTP, or job control) must not leave the shell a raw terminal on the
    // alternate screen with mouse reports on; after the continue the modes come back and the
    // screen, which the shell wrote over meanwhile, is drawn whole again. A process whose group
    // is orphaned (a session of its own here) is not stopped at all: the kernel drops the stop,
    // and the program must carry on in its own modes with no SIGCONT to tell it so.
    for (const bool orphaned : {false, true}) {
        SCOPED_TRACE(orphaned ? "orphaned group: the stop is dropped" : "own group under this process: it stops");
        Pty pty(20, 5);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Either way the stop does not depend on the group the test runner gave this process.
            if (orphaned ? ::setsid() < 0 : ::setpgid(0, 0) != 0) ::_exit(4);
            const auto s = text_scene("x");
            ScriptedRuntime rt([&](const gfx::input::FrameInput&, std::uint64_t i) {
                if (i == 2) ::raise(SIGTSTP);
                if (i >= 6) return Step::quit();
                return Step::show(s);  // always the very same scene
            });
            ::_exit(run_in_terminal(rt, {pty.slave(), pty.slave(), {}}) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        if (!orphaned) {
            ASSERT_TRUE(WIFSTOPPED(status)) << status;
            const std::string stopped = pty.output(kRestoreBytes);
            EXPECT_NE(stopped.find(kRestoreBytes), std::string::npos) << "stopped on the program's modes";
            EXPECT_TRUE(same_modes(pty.current(), pty.original()));
            ASSERT_EQ(::kill(child, SIGCONT), 0);
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Everything was written before the exit; the reader may still be taking it in. The
        // stop and the end each restore the terminal, the end last of all.
        std::string out;
        for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(2ms)) {
            out = pty.output();
            const std::size_t first = out.find(kRestoreBytes);
            if (first != std::string::npos && out.find(kRestoreBytes, first + 1) != std::string::npos &&
                out.ends_with(kRestoreBytes))
                break;
        }
        const std::size_t handed = out.find(kRestoreBytes);
        ASSERT_NE(handed, std::string::npos) << "the terminal was not handed back";
        const std::size_t resumed = out.find(kSetupBytes, handed);
        ASSERT_NE(resumed, std::string::npos) << "the modes were not set again";
        const std::size_t redrawn = out.find("\x1b[0m\x1b[1;1H", resumed);
        ASSERT_NE(redrawn, std::string::npos) << "the grid was not written again";
        for (int row = 1; row <= 5; ++row)
            EXPECT_NE(out.find("\x1b[" + std::to_string(row) + ";1H", redrawn), std::string::npos) << row;
        EXPECT_TRUE(out.ends_with(kRestoreBytes)) << "the end did not restore the terminal";
        EXPECT_TRUE(same_modes(pty.current(), pty.original()));
    }
}

TEST(ConsoleLoopPty, StopWhileSettingUpHandsBackWhatWasSetAndTakesItAgain) {
    // A stop that comes while the session is being set up (raw mode, the alternate screen and
    // mouse reports on, bracketed paste not yet): the shell gets back the terminal as it was, and
    // after the continue those steps are taken again before the set-up goes on.
    using gfx::tui::SetupStep;
    Pty pty(20, 5);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setpgid(0, 0) != 0) ::_exit(4);
        const auto s = text_scene("x");
        ScriptedRuntime rt([&](const gfx::input::FrameInput&, std::uint64_t i) {
            if (i >= 2) return Step::quit();
            return Step::show(s);
        });
        gfx::tui::TerminalOptions options{pty.slave(), pty.slave(), {}};
        options.fault = [](SetupStep step) -> std::optional<std::string> {
            if (step == SetupStep::BracketedPaste) ::raise(SIGTSTP);
            return std::nullopt;
        };
        ::_exit(run_in_terminal(rt, std::move(options)) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    constexpr std::string_view kDone = "\x1b[?1049h\x1b[?1003h\x1b[?1006h";
    constexpr std::string_view kUndone = "\x1b[?1006l\x1b[?1003l\x1b[?1049l";
    const std::string stopped = pty.output(kUndone);
    EXPECT_NE(stopped.find(kUndone, stopped.find(kDone)), std::string::npos) << "stopped on the alternate screen";
    EXPECT_TRUE(same_modes(pty.current(), pty.original())) << "stopped in raw mode";
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string out = pty.output(kRestoreBytes);
    const std::size_t handed = out.find(kUndone);
    ASSERT_NE(handed, std::string::npos);
    EXPECT_NE(out.find(kSetupBytes, handed), std::string::npos) << "the modes were not all set after the continue";
    EXPECT_TRUE(out.ends_with(kRestoreBytes));
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
}

TEST(ConsoleLoopPty, ClosedTerminalEndsWithTheWriteError) {
    Pty pty;
    ScriptedRuntime rt([&](const gfx::input::FrameInput&, std::uint64_t i) {
        if (i == 2) pty.close_master();
        return Step::show(text_scene("frame " + std::to_string(i)));
    });
    TerminalOptions opts{pty.slave(), pty.slave(), {}};
    const auto r = run_in_terminal(rt, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write: Input/output error");
    EXPECT_EQ(rt.frames(), 3u);
}

TEST(ConsoleLoopPty, ClosedOutputStillRestoresTheInputModes) {
    // Keyboard on one terminal, screen on another that goes away: the loop ends with the write
    // error, the restore steps that fail on the dead screen do not keep the modes from coming back.
    Pty keyboard, screen;
    ScriptedRuntime rt([&](const gfx::input::FrameInput&, std::uint64_t i) {
        if (i == 2) screen.close_master();
        return Step::show(text_scene("frame " + std::to_string(i)));
    });
    const auto r = run_in_terminal(rt, {keyboard.slave(), screen.slave(), {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "write: Input/output error");
    EXPECT_TRUE(same_modes(keyboard.current(), keyboard.original()));
}

TEST(ConsoleLoopPty, ExceptionRestoresTheTerminal) {
    Pty pty;
    ScriptedRuntime rt([&](const gfx::input::FrameInput&, std::uint64_t i) -> Step {
        if (i == 1) throw std::runtime_error("boom");
        return Step::show(text_scene("x"));
    });
    EXPECT_THROW((void)run_in_terminal(rt, {pty.slave(), pty.slave(), {}}), std::runtime_error);
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
    EXPECT_TRUE(pty.output(kRestoreBytes).ends_with(kRestoreBytes));
}

TEST(TerminalSetup, RawModeFlags) {
    Pty pty;
    TerminalSession session({pty.slave(), pty.slave(), {}});
    ASSERT_TRUE(session.set_up());
    const termios t = pty.current();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(session.steps_done(), kSetupSteps);
    session.restore();
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
    session.restore();  // the second time does nothing
    EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + std::string(kRestoreBytes));
}

TEST(TerminalSetup, FailureAtEachStepUndoesTheEarlierOnes) {
    for (int k = 0; k < kSetupSteps; ++k) {
        Pty pty;
        const auto failing = static_cast<SetupStep>(k);
        TerminalSession session({pty.slave(), pty.slave(), [&](SetupStep s) -> std::optional<std::string> {
                                     if (s == failing) return "step " + std::to_string(k) + " failed";
                                     return std::nullopt;
                                 }});
        const auto r = session.set_up();
        ASSERT_FALSE(r) << k;
        EXPECT_EQ(r.error(), "step " + std::to_string(k) + " failed");
        EXPECT_EQ(session.steps_done(), 0);
        std::string want;
        for (int s = 0; s < k; ++s) want += setup_bytes(static_cast<SetupStep>(s));
        for (int s = k - 1; s >= 0; --s) want += undo_bytes(static_cast<SetupStep>(s));
        if (k > 1) EXPECT_EQ(pty.output(undo_bytes(SetupStep::AlternateScreen)), want) << k;
        else EXPECT_EQ(pty.output(), want) << k;
        EXPECT_TRUE(same_modes(pty.current(), pty.original())) << k;
    }
}

TEST(TerminalSetup, NotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TerminalSession session({fds[0], fds[1], {}});
    const auto r = session.set_up();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the input is not a terminal");
    session.restore();
    ::close(fds[1]);
    char c;
    EXPECT_EQ(::read(fds[0], &c, 1), 0) << "nothing was written";
    ::close(fds[0]);
}

TEST(TerminalSetup, SignalRestoresAndStillEndsTheProcess) {
    // The ones sent to end a program, and those that end it by default for another cause (a
    // crash, an abort, a limit, a signal nobody handles).
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGXCPU,
                    SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2}) {
        Pty pty;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            TerminalSession session({pty.slave(), pty.slave(), {}});
            if (!session.set_up()) ::_exit(3);
            ::raise(sig);
            ::_exit(4);  // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + "\x18" + std::string(kRestoreBytes))
            << strsignal(sig);
        EXPECT_TRUE(same_modes(pty.current(), pty.original())) << strsignal(sig);
    }
}

namespace {

// Deep enough to overflow any stack: each call keeps a page of its own alive.
volatile bool g_keep_recursing = true;
[[gnu::noinline]] int recurse_forever(int depth) {
    volatile char page[4096];
    page[0] = static_cast<char>(depth);
    if (g_keep_recursing) return recurse_forever(depth + 1) + page[0];
    return page[0];
}

}  // namespace

TEST(TerminalSetup, StackOverflowStillRestores) {
    // The crash leaves no stack to run a handler on; the terminal must be restored all the same.
    Pty pty;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const rlimit small_stack{1 << 21, 1 << 21};
        ::setrlimit(RLIMIT_STACK, &small_stack);
        TerminalSession session({pty.slave(), pty.slave(), {}});
        if (!session.set_up()) ::_exit(3);
        ::_exit(recurse_forever(0) == 0 ? 4 : 5);  // not reached: the overflow ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + "\x18" + std::string(kRestoreBytes));
    EXPECT_TRUE(same_modes(pty.current(), pty.original()));
}

TEST(TerminalSetup, SignalGoesToTheActionFromBefore) {
    // Ignored before the session: still ignored, nothing restored early.
    {
        Pty pty;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGHUP, SIG_IGN);
            TerminalSession session({pty.slave(), pty.slave(), {}});
            if (!session.set_up()) ::_exit(3);
            ::raise(SIGHUP);
            session.restore();
            ::_exit(7);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + std::string(kRestoreBytes));
    }
    // A handler of the program's own runs after the terminal was restored.
    {
        Pty pty;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int slave;
            slave = pty.slave();
            ::signal(SIGTERM, [](int) {
                termios t{};
                ::tcgetattr(slave, &t);
                ::_exit((t.c_lflag & ICANON) ? 9 : 8);
            });
            TerminalSession session({pty.slave(), pty.slave(), {}});
            if (!session.set_up()) ::_exit(3);
            ::raise(SIGTERM);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 9) << "the program's handler ran, on a restored terminal";
    }
    // A signal that only ends the process by default is left to a handler of the program's own,
    // before the session or set during it.
    {
        Pty pty;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static volatile sig_atomic_t got = 0;
            ::signal(SIGUSR1, [](int) { got = 1; });
            TerminalSession session({pty.slave(), pty.slave(), {}});
            if (!session.set_up()) ::_exit(3);
            ::signal(SIGALRM, [](int) { got = got + 2; });
            ::raise(SIGUSR1);
            session.restore();
            ::raise(SIGALRM);
            ::_exit(got == 3 ? 7 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 7);
        EXPECT_EQ(pty.output(kRestoreBytes), std::string(kSetupBytes) + std::string(kRestoreBytes));
    }
}

TEST(TerminalConsole, PasteWithoutItsEndStillLetsKeysThrough) {
    // A terminal starts a paste and never ends it: the paste arrives with its text once the
    // terminal stays quiet, and Ctrl+C typed afterwards is Ctrl+C, not more pasted text.
    Pty pty;
    make_raw(pty.slave());
    TerminalConsole console(pty.slave(), pty.slave());
    pty.type("\x1b[200~hello");
    auto ready = console.poll(60s);  // generous: a paste that never ends makes this answer false
    ASSERT_TRUE(ready);
    ASSERT_TRUE(*ready);
    auto e = console.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ConsolePaste>(*e).text, "hello");
    pty.type("\x03");
    ready = console.poll(60s);
    ASSERT_TRUE(ready && *ready);
    e = console.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ConsoleKey>(*e).ch, U'c');
    EXPECT_TRUE(std::get<ConsoleKey>(*e).mods.ctrl);
}

TEST(TerminalConsole, LoneEscapeIsEscapeAfterTheWait) {
    Pty pty;
    make_raw(pty.slave());
    TerminalConsole console(pty.slave(), pty.slave());
    pty.type("\x1b");
    const auto start = std::chrono::steady_clock::now();
    auto ready = console.poll(2000ms);
    ASSERT_TRUE(ready && *ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kEscapeWait);
    auto e = console.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ConsoleKey>(*e).code, ConsoleKeyCode::Escape);
    // A whole sequence in one write is one key, not Escape and text.
    pty.type("\x1b[1;5A");
    ready = console.poll(2000ms);
    ASSERT_TRUE(ready && *ready);
    e = console.read();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ConsoleKey>(*e).code, ConsoleKeyCode::Up);
    EXPECT_TRUE(std::get<ConsoleKey>(*e).mods.ctrl);
    // Nothing typed: the poll answers false after its time-out.
    ready = console.poll(1ms);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
    EXPECT_EQ(console.size(), (TermSize{20, 5}));
}
