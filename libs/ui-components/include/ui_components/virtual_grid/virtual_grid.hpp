#pragma once
// The virtual grid: a long run of items as equal cells under section headers, in a vertical
// scroll container that builds only the headers and rows near its viewport. Arrow keys move the
// selection, Enter activates it, and a newly selected cell is scrolled into view.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::virtual_grid {

using ui::element::ScrollState;

struct GridSection {
  std::string_view title;
  std::uint64_t first = 0;  // the section's first item
};

struct VirtualGrid {
  std::string_view name;  // every key of the grid is derived from it
  std::span<const GridSection> sections;
  std::uint64_t item_count = 0;
  float width = 0;  // the width laid out for until the viewport is reported
  float min_cell_width = 1;
  float aspect_ratio = 1;  // cell width / cell height
  float gap = 0;
  float header_height = 1;
};

struct VirtualGridState {
  std::optional<std::uint64_t> selected;  // may lie past the last item
  std::optional<ScrollState> scroll;
  bool reveal = false;
  bool operator==(const VirtualGridState&) const = default;
};

struct Scrolled {
  ScrollState state;
  bool operator==(const Scrolled&) const = default;
};
struct Select {
  std::uint64_t index = 0;
  bool operator==(const Select&) const = default;
};
struct Activate {
  std::uint64_t index = 0;
  bool operator==(const Activate&) const = default;
};
struct Move {
  std::int64_t delta = 0;
  bool operator==(const Move&) const = default;
};
using VirtualGridMsg = std::variant<Scrolled, Select, Activate, Move>;

struct VirtualGridEvent {
  enum class Kind : std::uint8_t { Selected, Activated };
  Kind kind = Kind::Selected;
  std::uint64_t index = 0;
  bool operator==(const VirtualGridEvent&) const = default;
};

struct GridEntry {
  enum class Kind : std::uint8_t { Header, Row };
  Kind kind = Kind::Row;
  std::uint64_t index = 0;  // the section (Header) or the row (Row)
  std::uint64_t first = 0, end = 0;  // items of a Row
  bool operator==(const GridEntry&) const = default;
};

struct GridMetrics {
  std::uint64_t columns = 1, rows = 0;
  float cell_width = 1, cell_height = 1, row_height = 1;
  bool operator==(const GridMetrics&) const = default;
};

struct GridWindow {
  std::vector<GridEntry> entries;
  std::uint64_t columns = 1, rows = 0;
  float cell_width = 1, cell_height = 1, row_height = 1;
  float top_spacer = 0, bottom_spacer = 0, total_height = 0;
};

struct CellRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const CellRect&) const = default;
};

ui::element::Element<VirtualGridMsg> view(const VirtualGridState& state, ui::element::FrameArena& arena,
                                          const ui::runtime::UiTheme& theme, const VirtualGrid& grid);
std::optional<VirtualGridEvent> update(VirtualGridState& state, VirtualGridMsg message);

// The entries to build for the description and the last scroll report. Equal to walking every
// row and section, but found by arithmetic and binary search: its cost grows with the entries
// built and the number of sections, not with the item count.
GridWindow window(const VirtualGrid& grid, const std::optional<ScrollState>& scroll);
// The column count is at most MAX_COLUMNS: a cell is at least one cell wide, and no screen shows
// more cells side by side, so no width (an owner's, before the first report) can make a row's
// cells and fillers more than a screen's worth of work.
inline constexpr std::uint64_t MAX_COLUMNS = 4096;
GridMetrics metrics(const VirtualGrid& grid, float width);

// Whether the entries built for the scroll report `built_for` still cover the visible part of
// the scroll container at `now` (same columns, its whole viewport inside the built rows). An owner
// may then store `now` without rebuilding at once: the frame already shows the right rows, and
// the next rebuild uses the new window.
bool window_covers(const VirtualGrid& grid, const std::optional<ScrollState>& built_for, const ScrollState& now);

// Item `index`'s rectangle in content coordinates. Only sections that get a header (whose first
// item starts a row) move it down. Columns of 0 stop the program.
CellRect cell_rect(std::uint64_t index, const GridMetrics& metrics, std::span<const GridSection> sections, float gap,
                   float header_height);

// The hash of (name, a, b), made like identity keys.
std::uint64_t cache_key(std::string_view name, std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace ui_components::virtual_grid
