#pragma once
// The finder: a "search everything" modal over several search sources. The owner searches;
// the finder shows each source's answer as a group (pending, failed or ready with results),
// a sweeping bar while a search runs and a footer with the result count. It shares the
// palette's state record, result row and modal frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ui_components/palette/palette.hpp"

namespace ui_components::palette {

struct FinderHit {
  std::string title;     // the row's main text
  std::string subtitle;  // muted, takes the free width; may be empty
  std::string detail;    // muted, at the right end; may be empty
};

struct Pending {};
struct Failed {
  std::string error;
};
struct Ready {
  std::vector<FinderHit> results;
};
using GroupStatus = std::variant<Pending, Failed, Ready>;

struct FinderGroup {
  GroupStatus status;
  std::string name;
};

// The result list's scroll container moved or changed size: its new offset and extent.
struct Scrolled {
  ui::element::ScrollState state;
  bool operator==(const Scrolled&) const = default;
};

// The palette's four messages as a type of its own (Open carries a flat result position), and
// the result list's scroll report, which the owner feeds back like any other message.
struct FinderMsg : std::variant<Query, Select, Open, Close, Scrolled> {
  using variant::variant;
  const variant& base() const noexcept { return *this; }
  bool operator==(const FinderMsg& o) const { return base() == o.base(); }
};

struct QueryChanged {
  std::string text;
  bool operator==(const QueryChanged&) const = default;
};
struct Opened {
  std::uint64_t position = 0;
  bool operator==(const Opened&) const = default;
};
using FinderEvent = std::variant<QueryChanged, Opened>;

// Query resets the selection and reports QueryChanged only when the text really changed;
// Select stores the position; Open closes and reports it; Close closes; Scrolled stores the
// report (no event: the owner rebuilds after it as after any message that changed its state).
std::optional<FinderEvent> finder_update(PaletteState& state, FinderMsg msg);

// The number of results of the ready groups.
std::uint64_t total_results(std::span<const FinderGroup> groups) noexcept;

// The card with its search input and key bindings: what every open state of the view starts from.
Element<FinderMsg> finder_card(const PaletteState& state, FrameArena& arena, const UiTheme& theme,
                               std::span<const FinderGroup> groups, float viewport_w);

// None while closed. `time` (seconds) drives the progress bar. Rows far from what the list's
// scroll container shows (after the last Scrolled report and the reveal of the selected row)
// are stood in for by spacers of their height: the list's extent, the shown rows and their keys
// are those of building every row.
std::optional<Element<FinderMsg>> finder_view(const PaletteState& state, FrameArena& arena, const UiTheme& theme,
                                              std::span<const FinderGroup> groups, bool searching, float viewport_w,
                                              float viewport_h, float time);

struct FinderOverlayArgs {
  const UiTheme& theme;
  std::span<const FinderGroup> groups;
  float viewport_w = 0, viewport_h = 0;
  bool searching = false;
  float time = 0;
};
// The view's element, or a 0 × 0 spacer without a key while closed.
Element<FinderMsg> finder_overlay(const PaletteState& state, FrameArena& arena, const FinderOverlayArgs& args);

// The finder card's width: 72 at most, 20 at least, else 8 less than the viewport.
float finder_width(float viewport_w) noexcept;

// The left spacer's width of the indeterminate bar at time t for a bar of width w (one eased
// sweep every 1/0.9 s), and the block's width.
struct ProgressGeometry {
  float track = 0, block = 0, lead = 0;
};
ProgressGeometry progress_geometry(float time, float width) noexcept;

// An indeterminate progress bar: a block sweeping across a track, driven by time.
template <class M>
Element<M> progress_bar(FrameArena& a, const UiTheme& theme, float time, float width) {
  namespace el = ui::element;
  using el::Length;
  const auto g = progress_geometry(time, width);
  return el::row<M>(a)
      .width(Length::fixed(g.track))
      .height(Length::fixed(0.35f))
      .background(theme.color(UiTheme::Panel))
      .radius(theme.radius)
      .child(el::spacer<M>(a).width(Length::fixed(g.lead)).height(Length::fill(1)))
      .child(el::row<M>(a)
                 .width(Length::fixed(g.block))
                 .height(Length::fill(1))
                 .background(theme.color(UiTheme::Accent))
                 .radius(theme.radius))
      .child(el::spacer<M>(a).width(Length::fill(1)).height(Length::fill(1)));
}

// The cursor of a grid of equal cells. The narrow flag is passed through (or set when the
// threshold exceeds the width); nothing here acts on it.
struct GridCursor {
  std::uint64_t columns = 1, rows = 1, selected_row = 0, selected = 0;
  bool narrow = false;
  bool operator==(const GridCursor&) const = default;
};
// The cursor and, second, the selected column.
std::pair<GridCursor, std::uint64_t> grid_cursor(std::uint64_t count, float width, float cell_width, float gap,
                                                 std::uint64_t selected, float narrow_threshold, bool narrow);

}  // namespace ui_components::palette
