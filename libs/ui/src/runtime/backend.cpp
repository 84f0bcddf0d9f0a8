/*
 * Words backend failures by kind and runs an owned runtime in the terminal, the shorter
 * run_terminal supplying default options to the longer one.
 */
#include "ui/runtime/backend.hpp"

#include <fmt/format.h>

#include "gfx/tui/tui.hpp"

namespace ui::runtime {

std::string BackendError::message() const {
  switch (kind_) {
    case Kind::Terminal:
      return fmt::format("terminal backend: {}", detail_);
    case Kind::Window:
      return fmt::format("window backend: {}", detail_);
    case Kind::NotCompiled:
      return fmt::format("the {} backend is not compiled into this build", detail_);
  }
  return detail_;
}

std::expected<void, std::string> run_terminal(std::unique_ptr<gfx::input::Runtime> runtime) {
  return run_terminal(std::move(runtime), gfx::tui::TerminalOptions{0, 1, {}});
}

std::expected<void, std::string> run_terminal(std::unique_ptr<gfx::input::Runtime> runtime,
                                              gfx::tui::TerminalOptions terminal) {
  if (!runtime) return std::unexpected(std::string("no runtime to run"));
  auto result = gfx::tui::run_in_terminal(*runtime, std::move(terminal));
  // The run works on the runtime by reference, so it is destroyed only here, after that call has
  // returned.
  runtime.reset();
  return result;
}

}  // namespace ui::runtime
