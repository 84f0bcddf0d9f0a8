// ui-widgets grid
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {
struct Msg {};
class App final : public WidgetApp<Msg> {
 public:
  bool update(Msg&) override { return false; }
  ui::element::Element<Msg> view(ui::element::FrameArena& arena, float, float, ui::runtime::UiTheme&) override {
    return ui::element::text<Msg>(arena, "grid");
  }
};
}  // namespace

int run_grid(const Options& options) {
  return run(options, ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<Msg, Request>>(std::make_unique<App>())));
}

}  // namespace ui_widgets
