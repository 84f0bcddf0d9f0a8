#pragma once
// Entering a back end: the console entry that runs a runtime in the terminal, and the
// error through which a back end that failed to run is reported.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "gfx/input/runtime.hpp"
#include "gfx/tui/terminal.hpp"

namespace ui::runtime {

class BackendError {
 public:
  enum class Kind { Terminal, Window, NotCompiled };

  static BackendError terminal(std::string message) { return {Kind::Terminal, std::move(message)}; }
  static BackendError window(std::string message) { return {Kind::Window, std::move(message)}; }
  // For builds that leave a back end out; `name` is the back end's name ("gpu", "tui").
  static BackendError not_compiled(std::string_view name) { return {Kind::NotCompiled, std::string(name)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "terminal backend: {}", "window backend: {}" or "the {} backend is not compiled into this build".
  std::string message() const;

 private:
  BackendError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Runs the runtime in the terminal of standard input and output until the application ends:
// raw mode, alternate screen, mouse reports, bracketed paste and a hidden cursor around the
// console loop, all put back on every way out. Answers the loop's result, or the text of the
// set-up step that failed (the loop then never runs). The runtime is released before returning.
std::expected<void, std::string> run_terminal(std::unique_ptr<gfx::input::Runtime> runtime);
// The same on the given terminal.
std::expected<void, std::string> run_terminal(std::unique_ptr<gfx::input::Runtime> runtime,
                                              gfx::tui::TerminalOptions terminal);

}  // namespace ui::runtime
