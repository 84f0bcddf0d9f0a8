// ui-widgets [--cpu|--gpu|--tui] [--log FILE] [--scene-out FILE] SUBCOMMAND [ARGS]
// The data widgets run the way the client's run command runs the client: in a window
// (--cpu, the default) or in the terminal (--tui). Widget events go to the log as JSON lines;
// Ctrl+Q quits.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "gfx/window/app.hpp"
#include "scene_out.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/backend.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

// Null unless --log was given. main opens it before the subcommand runs and closes it afterwards,
// and log_line does nothing while it is null.
std::FILE* g_log = nullptr;

// Accepts either letter case as well as 0x11, the control character that Ctrl+Q stands for in
// ASCII. The ctrl modifier must be set in each case.
bool is_ctrl_q(const gfx::input::InputEvent& e) {
  if (auto* c = e.get<gfx::input::ev::Char>()) return c->modifiers.ctrl && (c->ch == U'q' || c->ch == U'Q' || c->ch == 0x11);
  return false;
}

// Ctrl and Alt combinations are left out so they stay available as shortcuts. Shift is not
// checked, because some keyboard layouts need it to type a slash.
bool is_slash(const gfx::input::InputEvent& e) {
  auto* c = e.get<gfx::input::ev::Char>();
  return c && c->ch == U'/' && !c->modifiers.ctrl && !c->modifiers.alt;
}

// The program's own keys around the UI runtime; the last scene to --scene-out.
class ProgramRuntime final : public gfx::input::Runtime {
 public:
  ProgramRuntime(std::unique_ptr<ui::runtime::UiRuntime> rt, Hooks hooks, std::string scene_out)
      : rt_(std::move(rt)), hooks_(std::move(hooks)), scene_out_(std::move(scene_out)) {}

  // Filters the events, then passes the frame on to the UI runtime. Ctrl+Q returns a null scene
  // straight away, so the widgets see none of that frame's events, not even those that came before
  // it.
  gfx::scene::SharedScene frame(const gfx::input::FrameInput& input) override {
    events_.clear();
    for (const auto& e : input.events) {
      if (is_ctrl_q(e)) return nullptr;
      // The slash goes to the hook only if one is set and the runtime reports no text input state.
      // Otherwise it passes on like any other character, so it can still be typed into a field.
      if (is_slash(e) && hooks_.on_slash && !ui::runtime::keys::text_input_state(*rt_, rt_->regions)) {
        hooks_.on_slash();
        continue;
      }
      events_.push_back(e);
    }
    // The input is const, so a copy carries the filtered list. The list itself is a member, which
    // keeps its storage alive beyond this call.
    gfx::input::FrameInput own = input;
    own.events = events_;
    auto s = rt_->frame(own);
    // The pointer is compared, not the content, so an unchanged scene is not written again.
    // Holding last_ keeps the old scene alive, so a new one cannot appear at the same address and
    // be mistaken for it.
    if (s && s.get() != last_.get()) {
      last_ = s;
      if (!scene_out_.empty()) ui_tools::write_scene(*s, scene_out_);
    }
    return s;
  }

 private:
  std::unique_ptr<ui::runtime::UiRuntime> rt_;
  Hooks hooks_;
  std::string scene_out_;
  std::vector<gfx::input::InputEvent> events_;
  gfx::scene::SharedScene last_;
};

int usage() {
  std::string text = "usage: ui-widgets [--cpu|--gpu|--tui] [--log FILE] [--scene-out FILE] [--time-scale K] SUBCOMMAND\n";
  // The list is built from the subcommand table, so an entry added there shows up here without
  // further work.
  for (const auto& s : subcommands()) {
    text += "  ";
    text += s.name;
    text += ' ';
    text += s.usage;
    text += '\n';
  }
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

void log_line(std::string_view line) {
  if (!g_log) return;
  std::fwrite(line.data(), 1, line.size(), g_log);
  std::fputc('\n', g_log);
  // Flushed after each line, so the log can be followed while the program runs and keeps its lines
  // if the program dies.
  std::fflush(g_log);
}

// Runs the program in the chosen backend and blocks until it ends, returning 0, or 1 after
// printing the backend's error. The result starts out as success, so only a failure has to set it.
int run(const Options& options, std::unique_ptr<ui::runtime::UiRuntime> runtime, Hooks hooks) {
  std::expected<void, ui::runtime::BackendError> result;
  auto program = std::make_unique<ProgramRuntime>(std::move(runtime), std::move(hooks), options.scene_out);
  if (options.backend == "tui") {
    if (auto r = ui::runtime::run_terminal(std::move(program)); !r)
      result = std::unexpected(ui::runtime::BackendError::terminal(r.error()));
  } else if (options.backend == "gpu") {
    result = std::unexpected(ui::runtime::BackendError::not_compiled("gpu"));
  } else {
    gfx::window::WindowOptions window("Pixora UI widgets");
    window.zoom = 1.25f;
    window.decorations = true;
    window.maximized = false;
    // run_cpu works on a reference while run_terminal takes ownership, so here `program` must stay
    // alive in this function until the window is done.
    if (auto r = gfx::window::run_cpu(std::move(window), *program); !r)
      result = std::unexpected(ui::runtime::BackendError::window(r.error()));
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ui_widgets

int main(int argc, char** argv) {
  using namespace ui_widgets;
  Options options;
  std::string log_path;
  const Subcommand* command = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--cpu" || a == "--gpu" || a == "--tui") {
      options.backend = std::string(a.substr(2));
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--time-scale" && i + 1 < argc) {
      char* end = nullptr;
      const float k = std::strtof(argv[++i], &end);
      // Rejects text without a number, trailing characters (for 2x, end stops at the x), zero,
      // negatives and infinity. Writing !(k > 0) instead of k <= 0 also catches NaN, for which
      // every ordered comparison is false.
      if (end == argv[i] || *end != '\0' || !(k > 0) || !std::isfinite(k)) return usage();
      options.time_scale = k;
    } else if (a == "--scene-out" && i + 1 < argc) {
      // Made absolute at startup, so a later change of the working directory cannot redirect the
      // output.
      options.scene_out = std::filesystem::absolute(argv[++i]).string();
    } else if (a == "--items" && i + 1 < argc && command) {
      // Reached only once a subcommand has been named; an earlier --items ends in usage(). The
      // whole value must be an unsigned number, so -1, 5x and values beyond 64 bits are refused.
      const std::string_view v = argv[++i];
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
      options.items = n;
    } else if (!command && !a.starts_with("-")) {
      // The entries live in a static table, so the pointer kept in `command` stays valid for the
      // rest of the run.
      for (const auto& s : subcommands())
        if (s.name == a) command = &s;
      if (!command) return usage();
    } else if (command) {
      // The program's own options are still recognised after the subcommand. Whatever matches none
      // of them, with or without a leading dash, becomes an argument of the subcommand.
      options.args.emplace_back(a);
    } else {
      return usage();
    }
  }
  if (!command) return usage();
  if (!log_path.empty()) {
    // Mode "w" empties an existing log, so each run starts afresh.
    g_log = std::fopen(log_path.c_str(), "w");
    if (!g_log) {
      std::fprintf(stderr, "cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  // Must come before the subcommand runs, since the widgets' text is measured from then on.
  if (options.backend == "tui") ui::layout::text::set_terminal_metrics();
  const int rc = command->run(options);
  if (g_log) std::fclose(g_log);
  return rc;
}
