#pragma once
// ui-widgets: the data widgets in a window or the terminal, one subcommand each, with their
// events written to a log. Shared pieces of the subcommands.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app.hpp"
#include "ui/runtime/runtime.hpp"

namespace ui_widgets {

struct Options {
  std::string backend = "cpu";  // "cpu", "gpu" or "tui"
  std::string scene_out;        // absolute path, or empty
  std::optional<std::uint64_t> items;
  float time_scale = 1;  // --time-scale K: the widgets' clock runs K times as fast
  std::vector<std::string> args;  // what follows the subcommand, besides --items N
};

// The window request type of the widget programs' applications.
struct Request {
  std::uint8_t kind = 0;
  std::uint8_t flag = 0;
  float seconds = 0;
};

// The parts of an application every subcommand shares: the change counter (bump() after
// every change the view shows) and no window requests of its own.
template <class Msg>
class WidgetApp : public ui::App<Msg, Request> {
 public:
  std::uint64_t change_counter() const override { return changes_; }
  std::vector<Request> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  bool tick(float) override { return false; }
  void bump() noexcept { ++changes_; }

 private:
  std::uint64_t changes_ = 1;
};

// One line of the event log (nothing without --log).
void log_line(std::string_view line);

// Program keys, seen before the runtime gets a frame's events.
struct Hooks {
  // "/" while no text input has the focus (the key is then not passed on).
  std::function<void()> on_slash;
};

// Runs the runtime on the chosen back end until Ctrl+Q or the window closes; writes the
// last scene to --scene-out. Returns the process exit code.
int run(const Options& options, std::unique_ptr<ui::runtime::UiRuntime> runtime, Hooks hooks = {});

struct Subcommand {
  std::string_view name;
  std::string_view usage;  // what follows the name in the usage line
  int (*run)(const Options&);
};

// Every subcommand, in the order the usage text lists them (commands.cpp).
std::span<const Subcommand> subcommands();

}  // namespace ui_widgets
