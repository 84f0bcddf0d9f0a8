// ui-widgets --tui overlays end to end in tmux at 100 × 30 (private socket): the palette filters,
// moves and runs a command that the log names, a toast comes and goes on the sped-up clock, the
// finder shows its search in progress, then its groups and the failed source, and Escape closes.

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

#include "../ui_widgets_tmux.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ui_widgets_test::Tmux;
using gfx::testing::slurp;
using gfx::testing::wait_for;

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(OverlaysTmux, PaletteToastAndFinder) {
  Tmux t;
  t.start("--time-scale 10 overlays");
  std::string screen;
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "Ctrl+P command palette"); })) << screen;

  // The palette: 'gt' matches one command by its label and one by its detail.
  t.keys({"C-p"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "search…"); })) << screen;
  t.keys({"g", "t"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "2 of 25"); })) << screen;
  EXPECT_TRUE(has(screen, "Go To Line"));
  EXPECT_TRUE(has(screen, "Jump To Date"));
  t.keys({"Down"});
  ASSERT_TRUE(wait_for([&] { return has(t.log(), R"({"palette":"Select 1"})"); })) << t.log();
  t.keys({"Enter"});
  ASSERT_TRUE(wait_for([&] { return has(t.log(), R"({"event":"command","command":"Jump To Date"})"); })) << t.log();
  // The palette is gone; the toast comes, then leaves after five units of the tenfold clock.
  ASSERT_TRUE(wait_for([&] {
    screen = t.screen();
    return !has(screen, "of 25") && has(screen, "Ran Jump To Date");
  })) << screen;
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !has(screen = t.screen(), "Ran Jump To Date"); }, 3s)) << screen;
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 3s);  // five seconds on a clock ten times as fast
  EXPECT_TRUE(has(t.log(), R"({"toast":"expired"})"));

  // The finder: searching first, then both groups and the failed source.
  t.keys({"C-f"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "type to search"); })) << screen;
  t.keys({"c", "a"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "searching…"); })) << screen;
  ASSERT_TRUE(wait_for([&] {
    screen = t.screen();
    return has(screen, "files") && has(screen, "tags") && has(screen, "✕ text: failed: index offline");
  })) << screen;
  EXPECT_TRUE(has(screen, "cat.jpg"));
  EXPECT_TRUE(has(screen, "3 results"));
  EXPECT_FALSE(has(screen, "searching…"));
  t.keys({"Escape"});
  ASSERT_TRUE(wait_for([&] { return !has(screen = t.screen(), "3 results"); })) << screen;
  EXPECT_TRUE(has(t.log(), R"({"finder":"Close"})"));

  t.keys({"C-q"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); })) << "Ctrl+Q did not end the program";
  EXPECT_EQ(slurp(t.dir() / "status"), "0\n");
}
