// ui-demo --tui end to end in tmux at 100 × 30: the screen equals the committed golden grid,
// Ctrl+C ends the program and the terminal is put back.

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

std::string strip_trailing(const std::string& text) {
  std::stringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

class Tmux : public gfx::testing::TmuxServer {
 public:
  Tmux() : TmuxServer("ui", "demo") {}
  void start() const {
    const auto q = gfx::testing::shell_quote;
    start_script(q(UI_DEMO_TOOL) + " --tui --screen sample\n" + "echo $? > " + q(dir() / "status.tmp") + "\n" +
                 "mv " + q(dir() / "status.tmp") + " " + q(dir() / "status") + "\n" + "exec sleep 600\n");
  }
};

}  // namespace

TEST(UiDemoTmux, SampleScreenEqualsTheGoldenAndCtrlCRestores) {
  Tmux t;
  t.start();
  const std::string golden = slurp(fs::path(UI_GOLDEN_DIR) / "sample_100x30.txt");
  ASSERT_FALSE(golden.empty());
  std::string screen;
  // The entry transition runs for half a second; wait until the screen settles on the golden.
  const bool same = wait_for([&] {
    screen = strip_trailing(t.tmux({"capture-pane", "-p", "-t", "demo"}));
    return screen == golden;
  });
  EXPECT_TRUE(same) << screen;
  EXPECT_EQ(t.pane("#{alternate_on}"), "1");
  t.tmux({"send-keys", "-t", "demo", "C-c"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); })) << "Ctrl+C did not end the demo";
  EXPECT_EQ(slurp(t.dir() / "status"), "0\n");
  EXPECT_EQ(t.pane("#{alternate_on}"), "0");
  EXPECT_EQ(t.pane("#{cursor_flag}"), "1");
}

namespace {
// send-keys -H arguments: each byte of the text in hex.
std::vector<std::string> hex_keys(std::string_view bytes) {
  std::vector<std::string> out{"send-keys", "-t", "demo", "-H"};
  for (unsigned char c : bytes) out.push_back(fmt::format("{:02x}", c));
  return out;
}
std::string screen_of(const Tmux& t) { return strip_trailing(t.tmux({"capture-pane", "-p", "-t", "demo"})); }
}  // namespace

// Keys, SGR mouse clicks and the wheel reach the demo's regions: Tab then Enter presses "inc"
// (first in the focus order), a click on it presses it again, wheel notches scroll the list.
TEST(UiDemoTmux, KeysClicksAndTheWheelReachTheRegions) {
  Tmux t;
  t.start();
  std::string screen;
  ASSERT_TRUE(wait_for([&] { return (screen = screen_of(t)).find("count: 0") != std::string::npos; })) << screen;
  t.tmux({"send-keys", "-t", "demo", "Tab"});
  t.tmux({"send-keys", "-t", "demo", "Enter"});
  EXPECT_TRUE(wait_for([&] { return (screen = screen_of(t)).find("count: 1") != std::string::npos; })) << screen;
  // "inc" is drawn on the sixth line, columns 3 to 11 (SGR counts from 1).
  t.tmux(hex_keys("\x1b[<0;7;6M"));
  t.tmux(hex_keys("\x1b[<0;7;6m"));
  EXPECT_TRUE(wait_for([&] { return (screen = screen_of(t)).find("count: 2") != std::string::npos; })) << screen;
  ASSERT_NE(screen.find("\n  row 0 "), std::string::npos);
  for (int i = 0; i < 3; ++i) t.tmux(hex_keys("\x1b[<65;5;20M"));
  EXPECT_TRUE(wait_for([&] {
    screen = screen_of(t);
    return screen.find("\n  row 0 ") == std::string::npos && screen.find("\n  row 3 ") != std::string::npos;
  })) << screen;
  t.tmux({"send-keys", "-t", "demo", "C-c"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); }));
}
