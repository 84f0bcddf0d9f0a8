// ui-widgets --cpu player on the fixture's Xvfb: space, Left, a click on the progress bar and f,
// sent through xdotool, reach the view as TogglePause, SeekBy −10000, SeekTo and ToggleChrome, in
// that order in the program's log.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/process.hpp"
#include "xwindow.hpp"

using common::process::Command;
using common::process::Stdio;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log's player messages in order, pointer activity left out (the pointer's moves make it).
std::vector<std::string> messages(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::stringstream in(slurp(log));
  for (std::string line; std::getline(in, line);)
    if (line.find("\"player\"") != std::string::npos && line.find("PointerActivity") == std::string::npos)
      out.push_back(line);
  return out;
}

bool xdotool(std::vector<std::string> args) {
  auto st = Command("xdotool").args(args).stdout_to(Stdio::Null).stderr_to(Stdio::Null).status();
  return st && st->success();
}

}  // namespace

TEST(PlayerWindow, KeysAndAClickOnTheBarReachTheView) {
  const auto dir = std::filesystem::temp_directory_path() / ("ui-widgets-player-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "events.log";
  auto child = Command(UI_WIDGETS_TOOL)
                   .args({"--cpu", "--log", log.string(), "player"})
                   .env("GFX_ZOOM", "1")
                   .stdout_to(Stdio::Null)
                   .stderr_to(Stdio::Piped)
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  xtest::Display d;
  ASSERT_TRUE(d.ok());
  auto found = d.wait_for("Pixora UI widgets", 30s);
  ASSERT_TRUE(found) << "no ui-widgets window";
  std::this_thread::sleep_for(300ms);  // the first frames
  found = d.focus("Pixora UI widgets", 30s);
  ASSERT_TRUE(found) << "the window never took the focus";
  const std::string win = std::to_string(*found);
  const auto size = d.size(*found);
  ASSERT_TRUE(size);

  ASSERT_TRUE(xdotool({"key", "space"}));
  ASSERT_TRUE(eventually([&] { return messages(log).size() >= 1; })) << slurp(log);
  ASSERT_TRUE(xdotool({"key", "Left"}));
  ASSERT_TRUE(eventually([&] { return messages(log).size() >= 2; })) << slurp(log);

  // The bar: from cell 3 to W − 3, in the two rows above the controls (one row high at W ≥ 60)
  // and the chrome's bottom padding. Cells are 8 × 16 pixels at zoom 1.
  const float w = static_cast<float>(size->first) / 8, h = static_cast<float>(size->second) / 16;
  ASSERT_GE(w, 60.0f) << "the window is narrower than the layout this test reads";
  const int x = static_cast<int>((3 + (w - 6) / 2) * 8), y = static_cast<int>((h - 1 - 1 - 1) * 16);
  ASSERT_TRUE(xdotool({"mousemove", "--window", win, std::to_string(x), std::to_string(y), "click", "1"}));
  ASSERT_TRUE(eventually([&] { return messages(log).size() >= 3; })) << slurp(log);
  ASSERT_TRUE(xdotool({"key", "f"}));
  ASSERT_TRUE(eventually([&] { return messages(log).size() >= 4; })) << slurp(log);

  const auto got = messages(log);
  ASSERT_EQ(got.size(), 4u) << slurp(log);
  EXPECT_EQ(got[0], R"({"player":"TogglePause"})");
  EXPECT_EQ(got[1], R"({"player":"SeekBy","ms":-10000})");
  EXPECT_TRUE(got[2].starts_with(R"({"player":"SeekTo","ms":)")) << got[2];
  // Half way along the bar: half of the 90-second clip, within a cell of the bar.
  const long ms = std::stol(got[2].substr(got[2].find("\"ms\":") + 5));
  EXPECT_NEAR(static_cast<double>(ms), 45000.0, 90000.0 / (w - 6) + 1) << got[2];
  EXPECT_EQ(got[3], R"({"player":"ToggleChrome"})");

  ASSERT_TRUE(d.request_close(*found));
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << std::string(out->err.begin(), out->err.end());
  std::filesystem::remove_all(dir);
}
