// ui-widgets --tui end to end in tmux at 100 × 30: the grid and the table driven by keys and the
// wheel, checked on the screen and in the event log; Ctrl+Q puts the terminal back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "ui_widgets_tmux.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using ui_widgets_test::Tmux;
using gfx::testing::slurp;
using gfx::testing::wait_for;

// The last number logged under `key` in lines holding `event`, or -1.
long long last_logged(const std::string& log, const std::string& event, const std::string& key) {
  // Later matches overwrite earlier ones, so logged positions 0, 1 and 2 give 2.
  long long v = -1;
  std::stringstream in(log);
  std::string line;
  // Only unquoted digits match. A negative or quoted value is passed over and the previous number
  // stands.
  const std::regex re("\"" + key + "\":([0-9]+)");
  while (std::getline(in, line)) {
    if (line.find("\"event\":\"" + event + "\"") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, re)) v = std::stoll(m[1]);
  }
  return v;
}

// The first cell label of the body (the lowest item number on screen).
long long first_item_on_screen(const std::string& screen) {
  std::stringstream in(screen);
  std::string line;
  // Leading spaces and the word "item" are optional, so "  item 42  item 43" gives 42, while a
  // heading such as "Section 1" does not match.
  const std::regex num("^\\s*(?:item )?([0-9]+)\\b");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, num)) return std::stoll(m[1]);
  }
  return -1;
}

}  // namespace

TEST(WidgetsTmux, GridKeysWheelAndEnter) {
  Tmux t;
  t.start("grid --items 10000");
  // The column count must be known before the expected index can be worked out from it.
  ASSERT_TRUE(wait_for([&] { return last_logged(t.log(), "metrics", "columns") > 0; })) << t.log();
  const long long c = last_logged(t.log(), "metrics", "columns");
  EXPECT_NE(t.screen().find("Section 1"), std::string::npos);
  EXPECT_EQ(t.pane("#{alternate_on}"), "1");

  t.keys({"Tab"});
  t.keys({"Down"});
  // The first Down is confirmed alone, with a shorter wait, so that dead key input fails here with
  // a clear message. quit comes before FAIL because FAIL returns from the test at once.
  if (!wait_for([&] { return last_logged(t.log(), "selected", "index") >= 0; }, 3000ms)) {
    t.quit();
    FAIL() << "keys do not reach the grid's bindings (input dispatch)";
  }
  // Starts at 1 because one Down has already been sent, which makes 40 in total.
  for (int i = 1; i < 40; ++i) t.keys({"Down"});
  t.keys({"Right"});
  t.keys({"Right"});
  // Counting from index 0, each Down adds one row of c items and the two Rights add 2. With 10
  // columns that is item 402.
  const long long want = 40 * c + 2;
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "selected", "index") == want; })) << t.log();
  // The log alone would not show that the grid scrolled; the selected item's label must also be on
  // the screen.
  EXPECT_TRUE(wait_for([&] { return t.screen().find(fmt::format("item {}", want)) != std::string::npos; }))
      << t.screen();

  // Wheel notches down over the grid (SGR report of button 65 at column 20, row 15).
  const long long before = first_item_on_screen(t.screen());
  // With -H, tmux takes each argument as the hexadecimal code of one character, so the mouse
  // report reaches the program as a raw sequence.
  for (int i = 0; i < 3; ++i) t.keys({"-H", "1b", "5b", "3c", "36", "35", "3b", "32", "30", "3b", "31", "35", "4d"});
  EXPECT_TRUE(wait_for([&] { return first_item_on_screen(t.screen()) != before; })) << t.screen();

  // The wheel has scrolled the view since the selection was made, so this also checks that
  // scrolling left the selected index alone.
  t.keys({"Enter"});
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "activated", "index") == want; })) << t.log();
  t.quit();
}

TEST(WidgetsTmux, TableQueryArrowsAndEnter) {
  Tmux t;
  t.start("table --items 10000");
  ASSERT_TRUE(wait_for([&] { return t.screen().find("10000 / 10000") != std::string::npos; })) << t.screen();
  t.keys({"/"});
  // The text is typed only after the focus is logged; sent earlier, its characters could arrive
  // while the input is not yet focused.
  ASSERT_TRUE(wait_for([&] { return t.log().find("focus_query") != std::string::npos; })) << t.log();
  // The -l flag makes tmux send the string literally instead of looking it up as key names.
  t.keys({"-l", "status:op"});
  if (!wait_for([&] { return t.log().find("\"text\":\"status:op\"") != std::string::npos; }, 3000ms)) {
    t.quit();
    FAIL() << "typed text does not reach the query input (input dispatch)";
  }
  // The match count is read from the log, so the test does not depend on how the rows are
  // generated. It must be above zero for the arrows and Enter to have a row to act on.
  const long long visible = last_logged(t.log(), "query", "visible");
  ASSERT_GT(visible, 0);
  EXPECT_TRUE(wait_for([&] { return t.screen().find(fmt::format("{} / 10000", visible)) != std::string::npos; }))
      << t.screen();
  t.keys({"Escape"});
  for (int i = 0; i < 3; ++i) t.keys({"Down"});
  // The first Down selects position 0, so three of them end at position 2.
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "select", "position") == 2; })) << t.log();
  t.keys({"Enter"});
  // Under a filter, position 2 need not be row 2, so any logged row is accepted.
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "activate", "row") >= 0; })) << t.log();
  t.quit();
}

TEST(WidgetsTmux, TableArrowsAndEnterWithoutAQuery) {
  Tmux t;
  t.start("table --items 10000");
  ASSERT_TRUE(wait_for([&] { return t.screen().find("10000 / 10000") != std::string::npos; })) << t.screen();
  t.keys({"Down"});
  // The table starts with no selection, so the first Down lands on position 0 rather than 1.
  if (!wait_for([&] { return last_logged(t.log(), "select", "position") == 0; }, 3000ms)) {
    t.quit();
    FAIL() << "keys do not reach the table's bindings (input dispatch)";
  }
  t.keys({"Down"});
  t.keys({"Down"});
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "select", "position") == 2; })) << t.log();
  t.keys({"Enter"});
  // Unfiltered and unsorted, position 2 shows row 2.
  EXPECT_TRUE(wait_for([&] { return last_logged(t.log(), "activate", "row") == 2; })) << t.log();
  t.quit();
}

TEST(WidgetsTmux, SlashFocusesTheQueryAndCtrlQRestores) {
  Tmux t;
  t.start("table --items 50");
  ASSERT_TRUE(wait_for([&] { return t.screen().find("50 / 50") != std::string::npos; })) << t.screen();
  t.keys({"/"});
  EXPECT_TRUE(wait_for([&] { return t.log().find("\"event\":\"focus_query\"") != std::string::npos; })) << t.log();
  // tmux reports 1 here while the pane shows the alternate screen, so this has to be read before
  // quit.
  EXPECT_EQ(t.pane("#{alternate_on}"), "1");
  t.quit();
}
