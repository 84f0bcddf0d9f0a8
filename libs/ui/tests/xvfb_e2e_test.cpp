// ui-demo --cpu on the fixture's Xvfb at GFX_ZOOM=1: the window shows exactly the offscreen
// rendering of the Scene it writes with --scene-out, also after the window is resized.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "gfx/scene/offscreen.hpp"
#include "scene_json.hpp"
#include "xwindow.hpp"

namespace {

using namespace std::chrono_literals;
using common::process::Command;
using common::process::Stdio;

template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Whether the window's pixels equal the rendering of the scene file at the window's size.
bool matches(xtest::Display& d, unsigned long win, const std::filesystem::path& scene_file, std::string& why) {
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
  auto win = d.wait_for("Pixora UI demo", 10s);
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
