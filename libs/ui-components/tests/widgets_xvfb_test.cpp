// ui-widgets --cpu on the fixture's Xvfb, driven by xdotool with the keys of the tmux scripts:
// the event logs hold the same widget events as in the terminal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::process::Command;
using common::process::Stdio;

// Polls f every 50 ms until it holds or the timeout passes. The steady clock keeps the deadline
// unaffected by changes to the system time.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 30000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// A file that cannot be opened gives an empty string, so a poll may start before the program has
// created its log.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// False means either that xdotool could not be run or that it ended with a failure status. In the
// second case `out` has already been filled, so the result has to be checked before the output is
// used.
bool xdotool(std::vector<std::string> args, std::string* out = nullptr) {
  auto c = Command("xdotool").args(args).stderr_to(Stdio::Null);
  auto r = c.output();
  if (!r) return false;
  if (out) out->assign(r->out.begin(), r->out.end());
  return r->status.success();
}

// The widget events of a log (no scroll reports or metrics), one per line.
std::vector<std::string> events(const std::string& log) {
  std::vector<std::string> out;
  std::stringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"scrolled\"") == std::string::npos && line.find("\"metrics\"") == std::string::npos)
      out.push_back(line);
  return out;
}

class Widgets {
 public:
  explicit Widgets(std::vector<std::string> args) {
    // The process id and this counter make up the directory name, so neither a second instance in
    // one test nor a test process running in parallel shares a log.
    static int instances = 0;
    dir_ = fs::temp_directory_path() /
           ("ui-widgets-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(++instances));
    fs::create_directories(dir_);
    std::vector<std::string> all{"--cpu", "--log", (dir_ / "events.log").string()};
    // The caller's arguments follow the common ones, so the widget's name comes after the options,
    // as in "--cpu --log FILE table --items 10000".
    all.insert(all.end(), args.begin(), args.end());
    auto child = Command(UI_WIDGETS_TOOL)
                     .args(all)
                     .env("GFX_ZOOM", "1")
                     .stdout_to(Stdio::Null)
                     .stderr_to(Stdio::Null)
                     .spawn();
    if (child) child_ = std::move(*child);
    std::string id;
    // With --sync the search blocks until a window of that name exists. It prints one id a line
    // and the first is kept; if the search fails, window_ stays empty and ok() reports it.
    if (xdotool({"search", "--sync", "--name", "Pixora UI widgets"}, &id)) window_ = id.substr(0, id.find('\n'));
  }
  ~Widgets() {
    if (child_.running()) (void)child_.wait();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return !window_.empty(); }
  const std::string& window() const { return window_; }
  // Key events go to whichever window has the focus, so the focus is taken anew before each batch.
  // The result is false when either step fails.
  bool keys(std::vector<std::string> k) const {
    std::vector<std::string> args{"key", "--delay", "30"};
    args.insert(args.end(), k.begin(), k.end());
    return focus() && xdotool(args);
  }
  // The window is looked up again on each try: while the program starts, its window can be
  // replaced or briefly unmapped, and one focus request then fails.
  bool focus() const {
    // The do-while form makes at least one attempt before the deadline is looked at.
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      std::string id;
      if (xdotool({"search", "--onlyvisible", "--name", "^Pixora UI widgets$"}, &id) && !id.empty())
        window_ = id.substr(0, id.find('\n'));
      // When the search above finds nothing, the last known id is tried.
      if (xdotool({"windowfocus", "--sync", window_})) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  std::string log() const { return slurp(dir_ / "events.log"); }
  // Ctrl+Q ends the program with status 0.
  void quit() {
    // A failed ASSERT leaves only this function, not the test that called it. That form of return
    // is also why quit() must be void.
    ASSERT_TRUE(keys({"ctrl+q"}));
    auto st = child_.wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
  }

 private:
  fs::path dir_;
  common::process::Child child_;
  // Mutable because focus(), which is const, stores the id it has just looked up.
  mutable std::string window_;
};

TEST(WidgetsXvfb, TableScriptLogsTheSameEvents) {
  Widgets w({"table", "--items", "10000"});
  ASSERT_TRUE(w.ok()) << "no ui-widgets window";
  // No key is sent before the first scroll report shows up in the log.
  ASSERT_TRUE(eventually([&] { return w.log().find("\"scrolled\"") != std::string::npos; })) << w.log();
  ASSERT_TRUE(w.keys({"slash"}));
  ASSERT_TRUE(eventually([&] { return w.log().find("focus_query") != std::string::npos; })) << w.log();
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "status:op"}));
  // The wait is shorter than the default because this step tells whether typed input arrives. The
  // program is ended before FAIL returns from the test, since the destructor waits for a child
  // that is still running.
  if (!eventually([&] { return w.log().find("\"text\":\"status:op\"") != std::string::npos; }, 3000ms)) {
    w.quit();
    FAIL() << "typed text does not reach the query input (input dispatch)";
  }
  ASSERT_TRUE(w.keys({"Escape", "Down", "Down", "Down", "Return"}));
  ASSERT_TRUE(eventually([&] { return w.log().find("\"activate\"") != std::string::npos; })) << w.log();
  const auto ev = events(w.log());
  // The tail of the script: three selections from none, then the row at position 2.
  ASSERT_GE(ev.size(), 4u);
  // Three Downs from no selection give positions 0, 1 and 2, and Return adds the activation. These
  // are the last four events, so size - 4 is the first selection and size - 2 the third.
  EXPECT_NE(ev[ev.size() - 4].find("\"position\":0"), std::string::npos);
  EXPECT_NE(ev[ev.size() - 2].find("\"position\":2"), std::string::npos);
  w.quit();
}

TEST(WidgetsXvfb, GridScriptLogsTheSameEvents) {
  Widgets w({"grid", "--items", "10000"});
  ASSERT_TRUE(w.ok()) << "no ui-widgets window";
  ASSERT_TRUE(eventually([&] { return w.log().find("\"metrics\"") != std::string::npos; })) << w.log();
  std::smatch m;
  // The match results point into this string, so it must be a named object that lives as long as
  // m.
  const std::string log = w.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("\"columns\":([0-9]+)")));
  const long long c = std::stoll(m[1]);
  ASSERT_TRUE(w.keys({"Tab", "Down"}));
  // The first Down goes out alone as a probe; the long key sequence follows only once a selection
  // has been logged.
  if (!eventually([&] { return w.log().find("\"selected\"") != std::string::npos; }, 3000ms)) {
    w.quit();
    FAIL() << "keys do not reach the grid's bindings (input dispatch)";
  }
  std::vector<std::string> keys;
  // Starts at 1 because one Down has already been sent: 39 here make 40 in all.
  for (int i = 1; i < 40; ++i) keys.push_back("Down");
  keys.push_back("Right");
  keys.push_back("Right");
  keys.push_back("Return");
  ASSERT_TRUE(w.keys(keys));
  // 40 Downs of one row each and two Rights: with 5 columns that is 40 * 5 + 2 = 202.
  const std::string want = "\"index\":" + std::to_string(40 * c + 2);
  // Return is the last key, so its event marks the end of the sequence and the log can be counted.
  ASSERT_TRUE(eventually([&] { return w.log().find("\"activated\"") != std::string::npos; })) << w.log();
  const auto ev = events(w.log());
  ASSERT_EQ(ev.size(), 43u) << w.log();  // 42 selections and the activation
  // The last selection and the activation must name the same item.
  EXPECT_NE(ev[41].find(want), std::string::npos) << ev[41];
  EXPECT_NE(ev[42].find(want), std::string::npos) << ev[42];
  w.quit();
}

// The suggestion field: the owner's text after the last logged message, and whether the list shows.
std::string last_value(const std::string& log) {
  // Each matching line overwrites v, so the last one wins. The result joins both members, as in
  // "apricot|false", and is empty while no line matches.
  std::smatch m;
  std::string v;
  std::stringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (std::regex_search(line, m, std::regex("\"value\":\"([^\"]*)\",\"shown\":(true|false)"))) v = m[1].str() + "|" + m[2].str();
  return v;
}

TEST(WidgetsXvfb, SuggestionKeysTakeAndHide) {
  {
    // The block scope destroys this instance before the next one starts. Windows are found by
    // title, so two at once could be mixed up.
    Widgets w({"suggest", "ap"});
    ASSERT_TRUE(w.ok()) << "no ui-widgets window";
    ASSERT_TRUE(w.keys({"Down"}));
    if (!eventually([&] { return w.log().find("\"move\"") != std::string::npos; }, 3000ms)) {
      w.quit();
      FAIL() << "keys do not reach the focused field (input dispatch)";
    }
    ASSERT_TRUE(w.keys({"Return"}));
    EXPECT_TRUE(eventually([&] { return last_value(w.log()) == "apricot|false"; })) << w.log();
    w.quit();
  }
  {
    Widgets w({"suggest", "ap"});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.keys({"Escape"}));
    // Escape closes the list and leaves the typed "ap" as it was.
    EXPECT_TRUE(eventually([&] { return last_value(w.log()) == "ap|false"; })) << w.log();
    w.quit();
  }
}

TEST(WidgetsXvfb, SuggestionClickTakesTheRow) {
  Widgets w({"suggest", "ap"});
  ASSERT_TRUE(w.ok()) << "no ui-widgets window";
  // Row 2 of the list: the box starts 2 columns in and 3 rows down, inside half a cell of
  // padding, rows 1.5 tall (cells of 8 × 16 pixels).
  const int x = static_cast<int>((2 + 0.5 + 3) * 8), y = static_cast<int>((3 + 0.5 + 1.5 * 2 + 0.75) * 16);
  // The point works out to x = 5.5 * 8 = 44 and y = 7.25 * 16 = 116, relative to the window's
  // corner because of --window. The 0.75 is half of a row's height, which puts the click in the
  // middle of the row.
  ASSERT_TRUE(xdotool({"mousemove", "--window", w.window(), std::to_string(x), std::to_string(y), "click", "1"}));
  if (!eventually([&] { return w.log().find("\"accept\"") != std::string::npos; }, 3000ms)) {
    w.quit();
    FAIL() << "clicks do not reach the list's rows (input dispatch)";
  }
  EXPECT_EQ(last_value(w.log()), "april showers|false") << w.log();
  w.quit();
}

TEST(WidgetsXvfb, SuggestionTypingOpensTheList) {
  Widgets w({"suggest"});
  ASSERT_TRUE(w.ok()) << "no ui-widgets window";
  // xdotool's type command sends to the focused window and, unlike keys(), the helper does not
  // take the focus itself.
  ASSERT_TRUE(w.focus());
  ASSERT_TRUE(xdotool({"type", "--delay", "30", "ap"}));
  // The list must be reported as shown before Down and Return are sent, because those keys are
  // meant for its rows.
  if (!eventually([&] { return last_value(w.log()) == "ap|true"; }, 3000ms)) {
    w.quit();
    FAIL() << "typed text does not reach the field (text editing)";
  }
  ASSERT_TRUE(w.keys({"Down", "Return"}));
  EXPECT_TRUE(eventually([&] { return last_value(w.log()) == "apricot|false"; })) << w.log();
  w.quit();
}

}  // namespace
