// ui-widgets table [--items N]: N generated rows (id, Status, Start date, owner, size) in the
// table view with its query bar. "/" focuses the query; every message is logged with what it
// did: the visible-row count after a query, the selected position, the activated row.

#include <fmt/format.h>

#include "json/writer.hpp"
#include "ui_components/table/table.hpp"
#include "ui_widgets.hpp"

namespace ui_widgets {

namespace {

namespace t = ui_components::table;
using ui::element::Length;

// The order must match the cells that generate() pushes for a row. The same array serves the view
// and the filter, so both see the same columns.
const t::TableColumn kColumns[] = {{"id", Length::fixed(7)},
                                   {"Status", Length::fixed(10)},
                                   {"Start date", Length::fixed(12)},
                                   {"owner", Length::fixed(8)},
                                   {"size", Length::fixed(8)}};

// Derives each cell from the row index alone, so equal n gives equal rows. Row 3 is "3", "Open"
// (21 % 6 = 3), "2023-04-06", "chen" (9 % 7 = 2), "23757". Taking the day modulo 28 keeps every
// date valid in any month. With n = 0 the result is empty.
std::vector<t::Row> generate(std::uint64_t n) {
  static const char* statuses[] = {"open", "closed", "pending", "Open", "reopened", "on hold"};
  static const char* owners[] = {"ana", "bo", "chen", "dita", "eli", "farah", "gus"};
  std::vector<t::Row> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    rows.push_back({std::to_string(i), statuses[(i * 7) % 6],
                    fmt::format("{}-{:02}-{:02}", 2020 + i % 5, (i * 5) % 12 + 1, (i * 11) % 28 + 1),
                    owners[(i * 3) % 7], std::to_string((i * 7919) % 100000)});
  return rows;
}

class TableApp final : public WidgetApp<t::TableMsg> {
 public:
  explicit TableApp(std::uint64_t n) : rows_(generate(n)) {}

  // Writes one JSON object per message. The fields taken from msg are written first, because
  // t::update receives it as an rvalue and may leave its text empty.
  bool update(t::TableMsg& msg) override {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("widget"), w.string("table");
    if (auto* q = std::get_if<t::Query>(&msg)) {
      w.key("event"), w.string("query"), w.key("text"), w.string(q->text);
    } else if (auto* s = std::get_if<t::Sort>(&msg)) {
      w.key("event"), w.string("sort"), w.key("column"), w.uint64(s->column);
    } else if (auto* s = std::get_if<t::Select>(&msg)) {
      w.key("event"), w.string("select"), w.key("position"), w.uint64(s->position);
    } else if (auto* a = std::get_if<t::Activate>(&msg)) {
      w.key("event"), w.string("activate"), w.key("row"), w.uint64(a->row);
    } else if (auto* s = std::get_if<t::Scrolled>(&msg)) {
      w.key("event"), w.string("scrolled"), w.key("offset_y"), w.float64(s->state.offset_y);
      w.key("viewport_h"), w.float64(s->state.viewport_h);
    } else {
      w.key("event"), w.string("focus_query");
    }
    // Noted before msg is moved from, for the same reason.
    const bool query = std::holds_alternative<t::Query>(msg);
    const auto activated = t::update(state_, std::move(msg));
    // Filtering runs after t::update, so the count reflects the state that the new query left
    // behind.
    if (query) {
      // The count the query bar shows.
      w.key("visible"), w.uint64(t::filter::filter_rows(state_.query, kColumns, rows_).size());
    }
    if (activated) w.key("activated"), w.uint64(*activated);
    w.end_object();
    log_line(out);
    bump();
    return false;
  }

  ui::element::Element<t::TableMsg> view(ui::element::FrameArena& arena, float, float,
                                         ui::runtime::UiTheme& theme) override {
    const t::TableSpec spec{kColumns, "table", true, false};
    return t::view(spec, arena, theme, state_, rows_);
  }

  // Goes through update() so that the slash key is logged and bumps the change counter like any
  // other message. The message is a named variable because update() takes a non-const reference.
  void focus_query() {
    t::TableMsg m = t::FocusQuery{};
    update(m);
  }

 private:
  std::vector<t::Row> rows_;
  t::TableState state_;
};

}  // namespace

int run_table(const Options& options) {
  auto app = std::make_unique<TableApp>(options.items.value_or(1000));
  // Taken before app is moved into the runtime, which leaves app null. The hook may use this
  // pointer only while the runtime keeps the application alive.
  TableApp* raw = app.get();
  Hooks hooks;
  hooks.on_slash = [raw] { raw->focus_query(); };
  return run(options, ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<t::TableMsg, Request>>(std::move(app))),
             std::move(hooks));
}

}  // namespace ui_widgets
