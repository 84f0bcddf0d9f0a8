/*
 * Checks the texts of backend errors, then runs the terminal backend on a pseudo-terminal with a
 * counting runtime. One run goes through the loop and the other is refused during setup. Both must
 * destroy the runtime they were given and leave the terminal's modes as they were found.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "gfx/testing/fake_runtime.hpp"
#include "ui/runtime/backend.hpp"

using gfx::testing::ScriptedRuntime;
using gfx::testing::Step;
using ui::runtime::BackendError;

TEST(BackendError, Texts) {
  EXPECT_EQ(BackendError::terminal("raw mode: Input/output error").message(),
            "terminal backend: raw mode: Input/output error");
  EXPECT_EQ(BackendError::window("no display").message(), "window backend: no display");
  EXPECT_EQ(BackendError::not_compiled("gpu").message(), "the gpu backend is not compiled into this build");
  EXPECT_EQ(BackendError::terminal("x").kind(), BackendError::Kind::Terminal);
}

namespace {

// Counts its own destruction, so a test sees the runtime released.
class Probe final : public gfx::input::Runtime {
 public:
  Probe(int* frames, bool* released) : frames_(frames), released_(released) {}
  ~Probe() override { *released_ = true; }
  gfx::scene::SharedScene frame(const gfx::input::FrameInput&) override {
    ++*frames_;
    // The loop is expected to end on a null scene, so a normal run counts exactly one frame.
    return nullptr;
  }

 private:
  // Both point at locals of the test, since the runtime is moved into the backend and is gone when
  // the results are checked.
  int* frames_;
  bool* released_;
};

// Owns both ends of the pair and records the slave's modes before the backend can change them.
struct PtyPair {
  int master = -1, slave = -1;
  termios original{};
  PtyPair() {
    // 10 rows by 40 columns; the pixel sizes stay zero.
    winsize ws{10, 40, 0, 0};
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    ::tcgetattr(slave, &original);
  }
  ~PtyPair() {
    ::close(master);
    ::close(slave);
  }
  bool restored() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag == original.c_lflag && t.c_iflag == original.c_iflag &&
           std::memcmp(t.c_cc, original.c_cc, sizeof t.c_cc) == 0;
  }
};

}  // namespace

TEST(RunTerminal, RunsTheLoopAndReleasesTheRuntime) {
  PtyPair pty;
  int frames = 0;
  bool released = false;
  auto r = ui::runtime::run_terminal(std::make_unique<Probe>(&frames, &released), {pty.slave, pty.slave, {}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(released);
  EXPECT_TRUE(pty.restored());
}

TEST(RunTerminal, SetupFailureIsAnsweredWithoutRunningTheLoop) {
  PtyPair pty;
  int frames = 0;
  bool released = false;
  // A returned text refuses that step and becomes the run's error; nullopt lets the step go ahead.
  gfx::tui::TerminalOptions opts{pty.slave, pty.slave, [](gfx::tui::SetupStep s) -> std::optional<std::string> {
                                   if (s == gfx::tui::SetupStep::BracketedPaste) return "bracketed paste refused";
                                   return std::nullopt;
                                 }};
  auto r = ui::runtime::run_terminal(std::make_unique<Probe>(&frames, &released), std::move(opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bracketed paste refused");
  // The run returns the bare reason; the backend prefix comes only from BackendError.
  EXPECT_EQ(BackendError::terminal(r.error()).message(), "terminal backend: bracketed paste refused");
  EXPECT_EQ(frames, 0);
  EXPECT_TRUE(released);
  EXPECT_TRUE(pty.restored());
}
