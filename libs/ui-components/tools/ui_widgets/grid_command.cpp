// ui-widgets grid [--items N]: N items in sections of 100 in the virtual grid. Selections and
// activations are logged, and the grid's metrics whenever its column count changes.

#include <fmt/format.h>

#include "json/writer.hpp"
#include "ui_components/virtual_grid/virtual_grid.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

namespace g = ui_components::virtual_grid;

class GridApp final : public WidgetApp<g::VirtualGridMsg> {
 public:
  // Makes one section for every hundred items begun: 250 items give titles at 0, 100 and 200, so
  // three sections, the last with 50 items. Zero items give no sections.
  explicit GridApp(std::uint64_t n) : count_(n) {
    for (std::uint64_t first = 0; first < n; first += 100) titles_.push_back(fmt::format("Section {}", first / 100 + 1));
    // A second loop, run once titles_ is complete, so no later growth can move a string that has
    // been handed to a section.
    for (std::uint64_t s = 0; s < titles_.size(); ++s) sections_.push_back({titles_[s], s * 100});
    grid_ = g::VirtualGrid{"grid", sections_, count_, 80, 10, 2.5f, 1, 1};
  }

  bool update(g::VirtualGridMsg& msg) override {
    // A scroll report the built rows still cover needs no rebuild now; the next one uses it.
    const auto* scrolled = std::get_if<g::Scrolled>(&msg);
    // Has to be worked out before g::update, which takes the message by move and may change the
    // scroll state being compared. A pending reveal rules the shortcut out.
    const bool covered = scrolled && !state_.reveal && g::window_covers(grid_, state_.scroll, scrolled->state);
    const auto event = g::update(state_, std::move(msg));
    // Metrics need a viewport width, so nothing is logged until the state holds a scroll report.
    if (state_.scroll) {
      const auto m = g::metrics(grid_, state_.scroll->viewport_w);
      if (m.columns != logged_columns_) {
        logged_columns_ = m.columns;
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key("widget"), w.string("grid"), w.key("event"), w.string("metrics");
        w.key("columns"), w.uint64(m.columns), w.key("rows"), w.uint64(m.rows);
        w.key("row_height"), w.float64(m.row_height);
        w.end_object();
        log_line(out);
      }
    }
    if (event) {
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key("widget"), w.string("grid");
      w.key("event"), w.string(event->kind == g::VirtualGridEvent::Kind::Selected ? "selected" : "activated");
      w.key("index"), w.uint64(event->index);
      w.end_object();
      log_line(out);
    }
    // Any message other than a covered scroll report gets here, including one that produced no
    // event.
    if (!covered) bump();
    return false;
  }

  ui::element::Element<g::VirtualGridMsg> view(ui::element::FrameArena& arena, float, float,
                                               ui::runtime::UiTheme& theme) override {
    return g::view(state_, arena, theme, grid_);
  }

 private:
  std::uint64_t count_;
  std::vector<std::string> titles_;
  std::vector<g::GridSection> sections_;
  g::VirtualGrid grid_;
  g::VirtualGridState state_;
  // The column count last logged. It starts at 0, so the first nonzero count is logged as a
  // change.
  std::uint64_t logged_columns_ = 0;
};

}  // namespace

int run_grid(const Options& options) {
  // Without --items the grid gets 1000 items, which makes ten sections.
  return run(options, ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<g::VirtualGridMsg, Request>>(
                          std::make_unique<GridApp>(options.items.value_or(1000)))));
}

}  // namespace ui_widgets
