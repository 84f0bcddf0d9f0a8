#pragma once
// The runtime's console entry: terminal metrics for the whole process, a runtime around the
// application, the console loop; a failure becomes the terminal back end's error.

#include <expected>
#include <memory>

#include "ui/layout/text.hpp"
#include "ui/runtime/backend.hpp"
#include "ui/runtime/runtime.hpp"

namespace ui::runtime {

template <class Msg, class Request>
std::expected<void, BackendError> run_tui(std::unique_ptr<ui::App<Msg, Request>> app) {
  ui::layout::text::set_terminal_metrics();
  auto rt = UiRuntime::create(std::move(app));
  if (auto r = run_terminal(std::move(rt)); !r) return std::unexpected(BackendError::terminal(r.error()));
  return {};
}

}  // namespace ui::runtime
