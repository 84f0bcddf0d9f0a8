// ui-demo --tui in tmux without a display: typing, Ctrl+A and Ctrl+X through the terminal's
// clipboard (OSC 52 into tmux's buffers), a drag over static text, and a bracketed paste.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "gfx/testing/tmux.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using gfx::testing::slurp;
using gfx::testing::wait_for;

class Tmux : public gfx::testing::TmuxServer {
 public:
  Tmux() : TmuxServer("ui-edit", "demo") {}
  fs::path log() const { return dir() / "log.jsonl"; }
  void start() const {
    const auto q = gfx::testing::shell_quote;
    // No display: the clipboard is the terminal's.
    start_script("unset DISPLAY WAYLAND_DISPLAY\n" + q(UI_DEMO_TOOL) + " --tui --screen sample --log " + q(log()) +
                     "\n" + "echo $? > " + q(dir() / "status") + "\n" + "exec sleep 600\n",
                 100, 30, {";", "set-option", "-s", "set-clipboard", "on"});
  }
  void bytes(std::string_view b) const {
    std::vector<std::string> args{"send-keys", "-t", "demo", "-H"};
    for (unsigned char c : b) args.push_back(fmt::format("{:02x}", c));
    tmux(args);
  }
  std::string buffer() const { return tmux({"show-buffer"}); }
};

// The row (0-based) and column of the first line holding the text.
std::optional<std::pair<int, int>> find_on_screen(const std::string& screen, std::string_view text) {
  std::stringstream in(screen);
  int row = 0;
  for (std::string line; std::getline(in, line); ++row)
    if (auto col = line.find(text); col != std::string::npos) return std::pair{row, static_cast<int>(col)};
  return std::nullopt;
}

std::string sgr(int button, int col, int row, bool press) {
  return fmt::format("\x1b[<{};{};{}{}", button, col + 1, row + 1, press ? 'M' : 'm');
}

}  // namespace

TEST(UiDemoTmuxEditing, TypeCutDragAndPasteThroughTheTerminal) {
  Tmux t;
  t.start();
  std::string screen;
  ASSERT_TRUE(wait_for([&] { return find_on_screen(screen = t.screen(), "count: 0").has_value(); })) << screen;
  // The "name" field shows its placeholder; click into it.
  const auto name = find_on_screen(screen, "name");
  ASSERT_TRUE(name) << screen;
  t.bytes(sgr(0, name->second, name->first, true) + sgr(0, name->second, name->first, false));
  t.tmux({"send-keys", "-t", "demo", "-l", "héllo"});
  EXPECT_TRUE(wait_for([&] { return find_on_screen(screen = t.screen(), "héllo").has_value(); })) << screen;
  EXPECT_TRUE(wait_for([&] { return slurp(t.log()).find("\"text\":\"héllo\"}") != std::string::npos; }));

  // Ctrl+A, Ctrl+X: the bytes 0x01 and 0x18.
  t.bytes("\x01\x18");
  EXPECT_TRUE(wait_for([&] { return t.buffer() == "héllo"; })) << t.buffer();
  EXPECT_TRUE(wait_for([&] {
    const std::string log = slurp(t.log());
    return log.size() >= 24 && log.find("{\"message\":4,\"value\":0}\n") != std::string::npos;
  })) << "the field empties";
  EXPECT_TRUE(wait_for([&] { return !find_on_screen(t.screen(), "héllo"); }));

  // A drag over static text copies it when the button is released.
  const auto count = find_on_screen(t.screen(), "count: 0");
  ASSERT_TRUE(count);
  t.bytes(sgr(0, count->second, count->first, true));
  t.bytes(sgr(32, count->second + 3, count->first, true));
  t.bytes(sgr(32, count->second + 5, count->first, true));
  t.bytes(sgr(0, count->second + 5, count->first, false));
  EXPECT_TRUE(wait_for([&] { return t.buffer() == "count:"; })) << t.buffer();

  // A bracketed paste into "notes": tmux sends line feeds as carriage returns, which are dropped.
  const auto notes = find_on_screen(t.screen(), "first line");
  ASSERT_TRUE(notes);
  t.bytes(sgr(0, notes->second, notes->first, true) + sgr(0, notes->second, notes->first, false));
  t.tmux({"set-buffer", "-b", "p", "AB\nCD"});
  t.tmux({"paste-buffer", "-p", "-b", "p", "-t", "demo"});
  EXPECT_TRUE(wait_for([&] {
    const std::string log = slurp(t.log());
    return log.find("{\"message\":6,\"value\":0,\"text\":\"ABCDfirst line\\nsecond line\"}") != std::string::npos;
  })) << slurp(t.log());
  t.tmux({"send-keys", "-t", "demo", "C-c"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); }));
}
