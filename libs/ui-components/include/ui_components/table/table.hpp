#pragma once
// The table view: rows of text cells under a header row, an optional query bar with the filter
// language and its completions, sortable columns and a body that builds only the rows near its
// viewport. The owner keeps the TableState, maps TableMsg into its own messages and feeds them
// back through update, which reports activated rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"
#include "ui_components/table/column.hpp"
#include "ui_components/table/filter.hpp"

namespace ui_components::table {

using Row = filter::Row;
using ui::element::ScrollState;

struct TableSpec {
  std::span<const TableColumn> columns;
  std::string_view id;  // first part of every key of the view
  bool show_query = true;
  bool activate_on_click = false;
};

struct TableState {
  std::optional<std::uint64_t> selected;  // a position in the visible rows
  std::string query;
  std::uint64_t sort_column = 0;
  std::uint8_t sort_direction = 2;  // 0 descending, 1 ascending, 2 unsorted
  std::uint64_t focus_generation = 0;
  std::optional<ScrollState> scroll;
  bool reveal = false;  // from a selection change to the next scroll report
  bool operator==(const TableState&) const = default;
};

struct Query {
  std::string text;
  bool operator==(const Query&) const = default;
};
struct Sort {
  std::uint64_t column = 0;
  bool operator==(const Sort&) const = default;
};
struct Select {
  std::uint64_t position = 0;
  bool operator==(const Select&) const = default;
};
struct Activate {
  std::uint64_t row = 0;
  bool operator==(const Activate&) const = default;
};
struct Scrolled {
  ScrollState state;
  bool operator==(const Scrolled&) const = default;
};
struct FocusQuery {
  bool operator==(const FocusQuery&) const = default;
};
using TableMsg = std::variant<Query, Sort, Select, Activate, Scrolled, FocusQuery>;

struct TableSuggestion {
  std::string label;
  std::string completion;  // the whole query text taking it puts in place
  bool operator==(const TableSuggestion&) const = default;
};

inline constexpr std::size_t kMaxSuggestions = 5;
inline constexpr std::size_t kSuggestionRowLimit = 2000;
inline constexpr std::uint64_t kRowsBeforeReport = 64;

ui::element::Element<TableMsg> view(const TableSpec& spec, ui::element::FrameArena& arena,
                                    const ui::runtime::UiTheme& theme, const TableState& state,
                                    std::span<const Row> rows);

struct WidgetArgs {
  const ui::runtime::UiTheme& theme;
  const TableSpec& spec;
  std::span<const Row> rows;
};
ui::element::Element<TableMsg> widget(const TableState& state, ui::element::FrameArena& arena, const WidgetArgs& args);

// Applies one message; the row index of Activate, none for every other message.
std::optional<std::uint64_t> update(TableState& state, TableMsg message);

std::vector<std::uint64_t> visible_rows(const TableSpec& spec, const TableState& state, std::span<const Row> rows);
bool compare_rows(std::span<const Row> rows, std::uint64_t column, std::uint8_t direction, std::uint64_t a,
                  std::uint64_t b);

std::vector<ui::element::Element<TableMsg>> header_cells(const TableSpec& spec, const TableState& state,
                                                         const ui::runtime::UiTheme& theme,
                                                         ui::element::FrameArena& arena);
ui::element::Element<TableMsg> row_cells(const TableSpec& spec, ui::element::FrameArena& arena,
                                         const ui::runtime::UiTheme& theme, std::span<const Row> rows,
                                         std::uint64_t row, std::uint64_t position, bool selected);

// Completions of the query's last token: column names, or the values of the named column.
std::vector<TableSuggestion> suggestions(std::span<const TableColumn> columns, std::span<const Row> rows,
                                         std::string_view query);
std::vector<TableSuggestion> field_suggestions(std::span<const TableColumn> columns, std::string_view token,
                                               std::string_view before);
bool suggests_field(std::string_view token, const TableColumn& column);

// The rows the body builds: [first, last) of the visible positions, and the height of one row.
struct RowWindow {
  std::uint64_t first = 0, last = 0;
  float row_height = 1;
};
RowWindow row_window(const std::optional<ScrollState>& scroll, std::uint64_t n, float row_height);

}  // namespace ui_components::table
