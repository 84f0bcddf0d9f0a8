// ui-demo --cpu on the fixture's Xvfb at GFX_ZOOM=1: the window shows exactly the offscreen
// rendering of the Scene it writes with --scene-out, also after the window is resized.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "demo_log.hpp"
#include "json/reader.hpp"
#include "ui/element/core.hpp"
#include "gfx/scene/offscreen.hpp"
#include "scene_json.hpp"
#include "xwindow.hpp"

namespace {

using namespace std::chrono_literals;
using common::process::Command;
using common::process::Stdio;
using ui_demo_test::region_in_log;
using ui_demo_test::slurp;
using ui_demo_test::xdotool;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Whether the window's pixels equal the rendering of the scene file at the window's size. The
// window is looked up again each time: the shell may replace its first window while starting.
bool matches(xtest::Display& d, unsigned long& win, const std::filesystem::path& scene_file, std::string& why) {
  if (auto now = d.find("Pixora UI demo")) win = *now;
  int w = 0, h = 0;
  auto px = d.pixels(win, w, h);
  if (!px) return why = "no pixels", false;
  std::ifstream in(scene_file);
  std::stringstream text;
  text << in.rdbuf();
  auto scene = gfx_tool::scene_from_json(text.str(), scene_file.parent_path());
  if (!scene) return why = scene.error(), false;
  const auto want = gfx::scene::render_to_pixels(*scene, static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  std::size_t differ = 0;
  for (std::size_t i = 0; i < want.size() && i < px->size(); ++i) differ += want[i] != (*px)[i];
  why = std::to_string(differ) + " of " + std::to_string(want.size()) + " pixels differ at " + std::to_string(w) +
        "x" + std::to_string(h);
  return differ == 0 && want.size() == px->size();
}

TEST(UiDemoWindow, PixelsEqualTheSceneOutEvenAfterAResize) {
  const auto dir = std::filesystem::temp_directory_path() / ("ui-demo-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scene_file = dir / "scene.json";
  auto child = Command(UI_DEMO_TOOL)
                   .arg("--cpu")
                   .arg("--scene-out")
                   .arg(scene_file.string())
                   .env("GFX_ZOOM", "1")
                   .stdout_to(Stdio::Null)
                   .stderr_to(Stdio::Piped)
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  xtest::Display d;
  ASSERT_TRUE(d.ok());
  auto win = d.wait_for("Pixora UI demo", 30s);
  ASSERT_TRUE(win) << "no ui-demo window";
  std::string why;
  EXPECT_TRUE(eventually([&] { return matches(d, *win, scene_file, why); })) << why;
  auto st = Command("xdotool").args({"windowsize", std::to_string(*win), "700", "500"}).stdout_to(Stdio::Null).status();
  ASSERT_TRUE(st && st->success());
  EXPECT_TRUE(eventually([&] {
    auto size = d.size(*win);
    return size && *size == std::pair{700, 500} && matches(d, *win, scene_file, why);
  })) << why;
  ASSERT_TRUE(d.request_close(*win));
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->status.success()) << std::string(out->err.begin(), out->err.end());
  std::filesystem::remove_all(dir);
}

}  // namespace

// Input from the X server reaches the demo's regions: keys, a click at the "inc" button found
// through the region log, wheel notches over the list, and the hover trace over empty space.
TEST(UiDemoWindow, KeysClicksAndTheWheelDriveTheSampleScreen) {
  const auto dir = std::filesystem::temp_directory_path() / ("ui-demo-input-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto scene_file = dir / "scene.json", log = dir / "log.jsonl";
  auto child = Command(UI_DEMO_TOOL)
                   .args({"--cpu", "--log", log.string(), "--scene-out", scene_file.string()})
                   .env("GFX_ZOOM", "1")
                   .env("GFX_DEBUG_HOVER", "1")
                   .stdout_to(Stdio::Null)
                   .stderr_to(Stdio::Piped)
                   .spawn();
  ASSERT_TRUE(child) << child.error().message();
  xtest::Display d;
  ASSERT_TRUE(d.ok());
  auto found = d.wait_for("Pixora UI demo", 30s);
  ASSERT_TRUE(found) << "no ui-demo window";
  std::string why;
  ASSERT_TRUE(eventually([&] { return matches(d, *found, scene_file, why); })) << why;
  std::string win = std::to_string(*found);  // the window that settled
  auto scene_says = [&](const std::string& text) {
    return eventually([&] { return slurp(scene_file).find("\"" + text + "\"") != std::string::npos; });
  };
  auto count_messages = [&](std::string_view needle) {
    const std::string text = slurp(log);
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };

  // Tab focuses "inc", the first entry of the focus order; Return presses it.
  found = d.focus("Pixora UI demo", 30s);
  ASSERT_TRUE(found) << "the window never took the focus";
  win = std::to_string(*found);
  ASSERT_TRUE(xdotool({"key", "--delay", "50", "Tab", "Return"}));
  EXPECT_TRUE(scene_says("count: 1")) << slurp(log);
  EXPECT_EQ(count_messages("{\"message\":1,"), 1u);

  // A click at the centre of the "inc" region (cells: 8 × 16 pixels).
  const auto inc = region_in_log(log, ui::element::key_of("inc"));
  ASSERT_TRUE(inc);
  const int x = static_cast<int>(((*inc)[0] + (*inc)[2] / 2) * 8), y = static_cast<int>(((*inc)[1] + (*inc)[3] / 2) * 16);
  ASSERT_TRUE(xdotool({"mousemove", "--window", win, std::to_string(x), std::to_string(y), "click", "1"}));
  EXPECT_TRUE(scene_says("count: 2"));
  EXPECT_TRUE(eventually([&] { return count_messages("{\"message\":1,") == 2; })) << slurp(log);
  EXPECT_TRUE(eventually([&] { return matches(d, *found, scene_file, why); })) << why;

  // Wheel notches over the list scroll it: its observer reports a new offset.
  const auto list = region_in_log(log, ui::element::key_of("list"));
  ASSERT_TRUE(list);
  const int lx = static_cast<int>(((*list)[0] + 4) * 8), ly = static_cast<int>(((*list)[1] + 2) * 16);
  ASSERT_TRUE(xdotool({"mousemove", "--window", win, std::to_string(lx), std::to_string(ly), "click", "--repeat", "3",
                       "5"}));
  EXPECT_TRUE(eventually([&] { return count_messages("{\"message\":7,\"value\":9}") >= 1; })) << slurp(log);
  EXPECT_TRUE(eventually([&] { return matches(d, *found, scene_file, why); })) << why;

  // Over empty space the hover trace names no region.
  ASSERT_TRUE(xdotool({"mousemove", "--window", win, "400", "8"}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(d.request_close(*found));
  auto out = child->wait_with_output();
  ASSERT_TRUE(out);
  const std::string err(out->err.begin(), out->err.end());
  EXPECT_TRUE(out->status.success()) << err;
  EXPECT_NE(err.find("hover: dispatch -> NO region at Vec2 { x: 50.0, y: 0.5 } (top layer 0, "), std::string::npos)
      << err;
  std::filesystem::remove_all(dir);
}
