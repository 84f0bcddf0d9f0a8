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

#include "gfx/image/bands.hpp"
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

namespace {

using ui::runtime::BackendError;
using ui::runtime::UiRuntime;
using ui_testing::TestMsg;

std::FILE* g_log = nullptr;
std::string g_scene_out;

namespace cmd = gfx::scene::cmd;

void floats(json::Writer& w, std::initializer_list<float> v) {
  w.begin_array();
  for (float f : v) w.float64(f);
  w.end_array();
}
void colour(json::Writer& w, const char* key, gfx::scene::Rgba c) {
  w.key(key);
  floats(w, {c.r, c.g, c.b, c.a});
}
void rect(json::Writer& w, const char* key, gfx::scene::Bounds b) {
  w.key(key);
  floats(w, {b.x, b.y, b.w, b.h});
}
std::string path_data(const gfx::scene::PathEls& els) {
  std::string d;
  for (const auto& e : els) {
    switch (e.kind) {
      case gfx::scene::PathKind::MoveTo: d += fmt::format("M{} {} ", e.p0.x, e.p0.y); break;
      case gfx::scene::PathKind::LineTo: d += fmt::format("L{} {} ", e.p0.x, e.p0.y); break;
      case gfx::scene::PathKind::QuadTo: d += fmt::format("Q{} {} {} {} ", e.p0.x, e.p0.y, e.p1.x, e.p1.y); break;
      case gfx::scene::PathKind::CubicTo:
        d += fmt::format("C{} {} {} {} {} {} ", e.p0.x, e.p0.y, e.p1.x, e.p1.y, e.p2.x, e.p2.y);
        break;
      case gfx::scene::PathKind::Close: d += "Z "; break;
    }
  }
  return d;
}

// The scene in gfx-render's form; every image as a PNG beside it.
void write_scene(const gfx::scene::Scene& scene, const std::filesystem::path& out) {
  namespace fs = std::filesystem;
  std::string text;
  json::Writer w(text);
  w.begin_object();
  colour(w, "clear", scene.clear_colour);
  w.key("commands");
  w.begin_array();
  for (const auto& c : scene.commands) {
    w.begin_object();
    if (auto* p = std::get_if<cmd::Rect>(&c.payload)) {
      w.key("kind"), w.string("Rect"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius);
    } else if (auto* p = std::get_if<cmd::Border>(&c.payload)) {
      w.key("kind"), w.string("Border"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius);
    } else if (auto* p = std::get_if<cmd::Text>(&c.payload)) {
      w.key("kind"), w.string("Text"), w.key("text"), w.string(p->text);
      w.key("pos"), floats(w, {p->pos.x, p->pos.y}), colour(w, "colour", p->colour);
      w.key("scale"), w.float64(p->scale), w.key("font"), w.uint64(p->font);
      w.key("bold"), w.boolean(p->bold), w.key("italic"), w.boolean(p->italic);
      w.key("underline"), w.boolean(p->underline), w.key("strike"), w.boolean(p->strike);
    } else if (auto* p = std::get_if<cmd::Path>(&c.payload)) {
      w.key("kind"), w.string("Path"), w.key("path"), w.string(path_data(p->elements));
      if (p->fill) colour(w, "fill", *p->fill);
      if (p->stroke) {
        w.key("stroke");
        w.begin_object();
        colour(w, "colour", p->stroke->colour);
        w.key("width"), w.float64(p->stroke->width);
        w.key("dash"), w.begin_array();
        for (float f : p->stroke->dash) w.float64(f);
        w.end_array();
        w.key("dash_offset"), w.float64(p->stroke->dash_offset);
        static const char* caps[] = {"Butt", "Square", "Round"};
        w.key("cap"), w.string(caps[static_cast<int>(p->stroke->cap)]);
        w.end_object();
      }
      w.key("even_odd"), w.boolean(p->even_odd);
    } else if (auto* p = std::get_if<cmd::Image>(&c.payload)) {
      const auto& bm = p->bitmap;
      const std::string name = fmt::format("{}-image-{}-{}.png", out.filename().string(), bm.id, bm.generation);
      if (!fs::exists(out.parent_path() / name) && bm.pixels && !bm.video) {
        std::vector<std::uint32_t> px(static_cast<std::size_t>(bm.w) * bm.h);
        const auto& b = *bm.pixels;
        for (std::size_t i = 0; i < px.size() && i * 4 + 3 < b.size(); ++i)
          px[i] = std::uint32_t(b[i * 4]) << 16 | std::uint32_t(b[i * 4 + 1]) << 8 | b[i * 4 + 2];
        const auto png = gfx::image::encode_png(px, bm.w, bm.h);
        std::ofstream(out.parent_path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      }
      w.key("kind"), w.string("Image"), rect(w, "rect", p->rect), w.key("image"), w.string(name);
      w.key("nearest"), w.boolean(bm.nearest);
    } else if (auto* p = std::get_if<cmd::Shadow>(&c.payload)) {
      w.key("kind"), w.string("Shadow"), rect(w, "rect", p->rect), colour(w, "colour", p->colour);
      w.key("radius"), w.float64(p->radius), w.key("blur"), w.float64(p->blur);
      w.key("offset_x"), w.float64(p->offset_x), w.key("offset_y"), w.float64(p->offset_y);
    } else if (auto* p = std::get_if<cmd::PushClip>(&c.payload)) {
      w.key("kind"), w.string("PushClip"), rect(w, "rect", p->rect);
    } else if (auto* p = std::get_if<cmd::PushClipPath>(&c.payload)) {
      w.key("kind"), w.string("PushClipPath"), w.key("path"), w.string(path_data(p->elements));
    } else if (std::get_if<cmd::PopClip>(&c.payload)) {
      w.key("kind"), w.string("PopClip");
    } else if (auto* p = std::get_if<cmd::PushTransform>(&c.payload)) {
      const auto& t = p->transform;
      w.key("kind"), w.string("PushTransform"), w.key("transform"), floats(w, {t.a, t.b, t.c, t.d, t.e, t.f});
    } else if (std::get_if<cmd::PopTransform>(&c.payload)) {
      w.key("kind"), w.string("PopTransform");
    } else if (auto* p = std::get_if<cmd::PushOpacity>(&c.payload)) {
      w.key("kind"), w.string("PushOpacity"), w.key("opacity"), w.float64(p->opacity);
    } else if (std::get_if<cmd::PopOpacity>(&c.payload)) {
      w.key("kind"), w.string("PopOpacity");
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  const fs::path tmp = out.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::error_code ec;
  fs::rename(tmp, out, ec);  // a reader sees the old scene or the new one, never half of one
}

void log_line(const std::string& line) {
  if (!g_log) return;
  std::fputs(line.c_str(), g_log);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

class LoggingApp final : public ui_testing::TestApp {
 public:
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
    if (s && rt_->last_scene.get() != last_.get()) {
      last_ = rt_->last_scene;
      if (!g_scene_out.empty()) write_scene(*s, g_scene_out);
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

int usage() {
  std::fputs("usage: ui-demo [--cpu|--gpu|--tui] [--screen sample|big] [--log FILE] [--scene-out FILE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string backend = "cpu", screen = "sample", log_path;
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
      g_scene_out = std::filesystem::absolute(argv[++i]).string();
    } else {
      return usage();
    }
  }
  if (!log_path.empty()) {
    g_log = std::fopen(log_path.c_str(), "w");
    if (!g_log) {
      std::fprintf(stderr, "cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  auto app = std::make_unique<LoggingApp>();
  app->screen = screen;
  std::expected<void, BackendError> result;
  if (backend == "tui") {
    ui::layout::text::set_terminal_metrics();
    auto rt = std::make_unique<DemoRuntime>(UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(app)));
    if (auto r = ui::runtime::run_terminal(std::move(rt)); !r) result = std::unexpected(BackendError::terminal(r.error()));
  } else {
    gfx::window::WindowOptions options("Pixora UI demo");
    options.zoom = 1.25f;
    options.decorations = true;
    options.maximized = false;
    DemoRuntime rt(UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(app)));
    gfx::window::RunResult r;
    if (backend == "gpu") {
      // The GPU presenter, and the software one when Vulkan is unavailable (as gfx-demo --gpu).
      options.vulkan = true;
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
  if (g_log) std::fclose(g_log);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
