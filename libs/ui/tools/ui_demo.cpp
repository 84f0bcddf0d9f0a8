// ui-demo [--cpu|--gpu|--tui] [--screen sample|big] [--log FILE] [--scene-out FILE]
// Runs the test application's screens the way the client's run command runs the client.
// --scene-out keeps the last Scene in gfx-render's scene form (images as PNG files beside it),
// replaced atomically.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "gfx/window/app.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/gpu.hpp"
#include "gfx/window/sdl.hpp"
#include <fmt/format.h>
#include "json/writer.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/backend.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "scene_out.hpp"

namespace {

using ui::runtime::BackendError;
using ui::runtime::UiRuntime;
using ui_testing::TestMsg;

// Null means logging is off. main sets it before the runtime starts and closes it after the
// runtime has ended.
std::FILE* g_log = nullptr;
// Empty means no scene is kept.
std::string g_scene_out;

// Flushes after each record, so a test polling the file sees it while the demo is still running.
void log_line(const std::string& line) {
  if (!g_log) return;
  std::fputs(line.c_str(), g_log);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

class LoggingApp final : public ui_testing::TestApp {
 public:
  // Logs the message before the base class handles it, so the record shows what arrived, then
  // passes the base class's answer on. A typed text gives a line such as
  // {"message":4,"value":0,"text":"hé"}.
  bool update(TestMsg& msg) override {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("message");
    w.uint64(msg.tag);
    w.key("value");
    w.uint64(msg.value);
    if (msg.tag == ui_testing::kSecret) {
      w.key("length");
      w.uint64(msg.text.size());  // never the masked text itself
    } else if (!msg.text.empty()) {
      // An empty text leaves the key out, so a cleared input logs only its message and value.
      w.key("text");
      w.string(msg.text);
    }
    w.end_object();
    log_line(out);
    return ui_testing::TestApp::update(msg);
  }
};

// Logs the regions of every frame that rebuilt.
class DemoRuntime final : public gfx::input::Runtime {
 public:
  explicit DemoRuntime(std::unique_ptr<UiRuntime> rt) : rt_(std::move(rt)) {}
  gfx::scene::SharedScene frame(const gfx::input::FrameInput& input) override {
    auto s = rt_->frame(input);
    // A new scene pointer is the sign of a rebuild. Holding last_ keeps the old scene alive, so
    // its address cannot be reused by a new scene and mistaken for it. When frame returns null,
    // last_ stays as it is and the change is picked up on a later frame.
    if (s && rt_->last_scene.get() != last_.get()) {
      last_ = rt_->last_scene;
      // Written before the log line, so whoever reads a rebuild record finds the scene file
      // already dealt with.
      if (!g_scene_out.empty()) ui_tools::write_scene(*s, g_scene_out);
      if (g_log) {
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("rebuild");
        w.float64(input.time);
        w.key("regions");
        w.begin_array();
        for (const auto& r : rt_->regions) {
          w.begin_object();
          w.key("id");
          w.uint64(r.id);
          w.key("kind");
          w.uint64(static_cast<std::uint64_t>(r.kind));
          w.key("rect");
          w.begin_array();
          // The order is x, y, width, height, in layout units and not pixels; the edit test
          // multiplies by the cell size before clicking.
          for (float v : {r.rect.x, r.rect.y, r.rect.w, r.rect.h}) w.float64(v);
          w.end_array();
          w.end_object();
        }
        w.end_array();
        w.end_object();
        log_line(out);
      }
    }
    return s;
  }

 private:
  std::unique_ptr<UiRuntime> rt_;
  gfx::scene::SharedScene last_;
};

// Exit status 2 marks a wrong command line; failures while opening the log or running give 1.
int usage() {
  std::fputs("usage: ui-demo [--cpu|--gpu|--tui] [--screen sample|big] [--log FILE] [--scene-out FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "cpu", screen = "sample", log_path;
  // An option that needs a value but stands last fails its i + 1 test and falls through to the
  // usage text. Of several back end switches, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--cpu" || a == "--gpu" || a == "--tui") {
      backend = std::string(a.substr(2));
    } else if (a == "--screen" && i + 1 < argc) {
      screen = argv[++i];
      if (screen != "sample" && screen != "big") return usage();
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--scene-out" && i + 1 < argc) {
      // Made absolute at once, so the scene and the images beside it stay in one place even if the
      // working directory changes later.
      g_scene_out = std::filesystem::absolute(argv[++i]).string();
    } else {
      return usage();
    }
  }
  if (!log_path.empty()) {
    // Opening with "w" empties the log of an earlier run, so old records cannot satisfy a new
    // search.
    g_log = std::fopen(log_path.c_str(), "w");
    if (!g_log) {
      std::fprintf(stderr, "cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  auto app = std::make_unique<LoggingApp>();
  // Has to happen before the app is moved into the runtime below.
  app->screen = screen;
  std::expected<void, BackendError> result;
  if (backend == "tui") {
    // Set before the runtime is created, so its first layout already measures in terminal cells.
    ui::layout::text::set_terminal_metrics();
    auto rt = std::make_unique<DemoRuntime>(UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(app)));
    if (auto r = ui::runtime::run_terminal(std::move(rt)); !r) result = std::unexpected(BackendError::terminal(r.error()));
  } else {
    gfx::window::WindowOptions options("Pixora UI demo");
    options.zoom = 1.25f;
    options.decorations = true;
    options.maximized = false;
    // The window loops borrow this runtime by reference, so it lives on the stack until they
    // return; the terminal loop is handed ownership instead.
    DemoRuntime rt(UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(app)));
    gfx::window::RunResult r;
    if (backend == "gpu") {
      // The GPU presenter, and the software one when Vulkan is unavailable (as gfx-demo --gpu).
      options.vulkan = true;
      // A platform that cannot be created becomes an ordinary run error, so it is reported through
      // the same path as a failed run.
      auto platform = gfx::window::sdl::create_platform();
      if (!platform)
        r = std::unexpected("event loop: " + platform.error());
      else
        r = gfx::window::run_app(**platform, std::move(options), rt, gfx::window::gpu::create,
                                 gfx::window::RendererFactory(gfx::window::cpu::create));
    } else {
      r = gfx::window::run_cpu(std::move(options), rt);
    }
    if (!r) result = std::unexpected(BackendError::window(r.error()));
  }
  // Both kinds of runtime are gone by now, so no frame or message can still write to the log.
  if (g_log) std::fclose(g_log);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
