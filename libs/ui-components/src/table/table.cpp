/*
 * Implements a filterable, sortable table as state, messages and a view. view filters and sorts
 * the rows through visible_rows, builds elements for just the rows near the scroll position, and
 * attaches the messages that keys and clicks send; update applies such a message to TableState.
 * Two kinds of number run through the code: a position counts within the visible list, while a row
 * indexes the caller's data. Selection is kept as a position, and activation reports a row.
 */
#include "ui_components/table/table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "fuzzy/unicode.hpp"
#include "ui_components/table/number.hpp"

namespace ui_components::table {

namespace el = ui::element;
using el::Element;
using el::FrameArena;
using el::Length;
using ui::runtime::UiTheme;

namespace {

constexpr std::uint8_t kKeyEnter = 0, kKeyTab = 1, kKeyUp = 5, kKeyDown = 6;

// A missing row or a row with too few cells reads as empty text. The view points into rows.
std::string_view cell_of(std::span<const Row> rows, std::uint64_t r, std::uint64_t c) {
  if (r >= rows.size() || c >= rows[r].size()) return {};
  return rows[r][c];
}

// -1, 0 or 1: numbers by totalOrder when both texts read as numbers, else the lower-cased
// texts' bytes.
int compare_cells(std::string_view a, std::string_view b) {
  // Numeric comparison puts "9" before "10", where comparing the bytes would do the opposite.
  const auto x = read_number(a), y = read_number(b);
  if (x && y) {
    const auto kx = total_order_key(*x), ky = total_order_key(*y);
    return kx < ky ? -1 : (kx > ky ? 1 : 0);
  }
  const std::string la = fuzzy::unicode::lower_text(a), lb = fuzzy::unicode::lower_text(b);
  const int r = la.compare(lb);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Rounds towards minus infinity into [0, n]; NaN and negatives give 0.
std::uint64_t to_count(double v, std::uint64_t n) {
  // Written as a negated test so that NaN, for which v > 0 is false, also lands here.
  if (!(v > 0)) return 0;
  // Has to come before the cast: converting a double beyond the integer's range is undefined.
  if (v >= static_cast<double>(n)) return n;
  return static_cast<std::uint64_t>(v);
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Header, body rows, spacers and the reveal request all take their height from here, so positions
// turn into offsets by one multiplication.
float row_height() { return el::touch_scale(1.0f); }

el::Rgba with_alpha(el::Rgba c, float factor) {
  c.a *= factor;
  return c;
}

// The byte offset after the last white-space character of the query (0 when it has none).
std::size_t token_start(std::string_view query) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < query.size();) {
    const std::size_t n = fuzzy::unicode::white_space_at(query, i);
    if (n > 0) {
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  return start;
}

}  // namespace

// Direction 1 is ascending and 0 descending. Any other value reports no row as before another,
// which means unsorted.
bool compare_rows(std::span<const Row> rows, std::uint64_t column, std::uint8_t direction, std::uint64_t a,
                  std::uint64_t b) {
  const int order = compare_cells(cell_of(rows, a, column), cell_of(rows, b, column));
  if (direction == 1) return order < 0;
  if (direction == 0) return order > 0;
  return false;
}

// Returns indexes into rows, in display order; the place in the result is the position that the
// selection refers to.
std::vector<std::uint64_t> visible_rows(const TableSpec& spec, const TableState& state, std::span<const Row> rows) {
  auto visible = filter::filter_rows(state.query, spec.columns, rows);
  if (state.sort_direction == 2 || visible.size() < 2) return visible;
  // Each cell's key is read once; the order is that of compare_rows.
  struct Key {
    std::optional<std::int64_t> number;
    std::string lowered;
  };
  std::vector<Key> keys(rows.size() > 0 ? visible.size() : 0);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const std::string_view cell = cell_of(rows, visible[i], state.sort_column);
    // number stays empty for text that is not numeric. The lower-cased text is stored either way,
    // because a number may be compared with a cell that is not one.
    if (const auto v = read_number(cell)) keys[i].number = total_order_key(*v);
    fuzzy::unicode::lower_text_into(cell, keys[i].lowered);
  }
  // Sorting small indexes avoids moving the keys with their strings; the loop at the end maps them
  // back to row indexes.
  std::vector<std::uint32_t> order(visible.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const bool ascending = state.sort_direction == 1;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    // Descending swaps the operands instead of reversing the result, so rows with equal keys keep
    // their original order in both directions.
    const Key& a = ascending ? keys[x] : keys[y];
    const Key& b = ascending ? keys[y] : keys[x];
    if (a.number && b.number) return *a.number < *b.number;
    return a.lowered < b.lowered;
  });
  std::vector<std::uint64_t> out(visible.size());
  for (std::size_t i = 0; i < order.size(); ++i) out[i] = visible[order[i]];
  return out;
}

// Applies one message to the state. Only Activate returns a value, the row to open, and it leaves
// the state alone; the other messages return none.
std::optional<std::uint64_t> update(TableState& state, TableMsg message) {
  struct Visitor {
    TableState& s;
    std::optional<std::uint64_t> operator()(Query& q) const {
      s.query = std::move(q.text);
      // The old position counted within the previous result list and would point at some other row
      // in the new one.
      s.selected.reset();
      return std::nullopt;
    }
    std::optional<std::uint64_t> operator()(const Sort& m) const {
      // A first click on a column sorts ascending, a second descending, a third ascending again.
      // This line must precede the next, which overwrites the column it compares with.
      s.sort_direction = (m.column == s.sort_column && s.sort_direction == 1) ? 0 : 1;
      s.sort_column = m.column;
      return std::nullopt;
    }
    std::optional<std::uint64_t> operator()(const Select& m) const {
      s.selected = m.position;
      // Asks view to scroll the selected row into sight. The flag stays set until a Scrolled
      // message clears it, so that later scrolling is not pulled back to the selection.
      s.reveal = true;
      return std::nullopt;
    }
    std::optional<std::uint64_t> operator()(const Activate& m) const { return m.row; }
    std::optional<std::uint64_t> operator()(const Scrolled& m) const {
      s.scroll = m.state;
      s.reveal = false;
      return std::nullopt;
    }
    std::optional<std::uint64_t> operator()(const FocusQuery&) const {
      // view passes this counter to the query field as its focus request, so a changed value is
      // what asks for focus, even twice in a row.
      ++s.focus_generation;  // unsigned: wraps
      return std::nullopt;
    }
  };
  return std::visit(Visitor{state}, message);
}

bool suggests_field(std::string_view token, const TableColumn& column) {
  const std::string title = fuzzy::unicode::lower_text(column.title);
  const std::string t = fuzzy::unicode::lower_text(token);
  // The title must be longer than the token: "na" suggests Name, but "name" does not, as its
  // letters are all there already.
  return title.size() > t.size() && title.starts_with(t);
}

std::vector<TableSuggestion> field_suggestions(std::span<const TableColumn> columns, std::string_view token,
                                               std::string_view before) {
  std::vector<TableSuggestion> out;
  for (const auto& c : columns) {
    if (out.size() == kMaxSuggestions) break;
    if (!suggests_field(token, c)) continue;
    std::string label(c.title);
    label += ':';
    // A completion is the whole new query text, not just the added part: with before "x:1 " and
    // the column Name it is "x:1 Name:".
    std::string completion(before);
    completion += label;
    out.push_back({std::move(label), std::move(completion)});
  }
  return out;
}

// Completes the last word of the query: column titles until it contains '=' or ':', after that
// values found in the named column. For "status!=op" the split is at index 7, the '!' is stripped
// to find the column status, and the completion keeps "status!=" in front of the cell.
std::vector<TableSuggestion> suggestions(std::span<const TableColumn> columns, std::span<const Row> rows,
                                         std::string_view query) {
  const std::size_t start = token_start(query);
  const std::string_view token = query.substr(start), before = query.substr(0, start);
  // Nothing is offered for an empty query or after a trailing space.
  if (token.empty()) return {};
  const std::size_t p = token.find_first_of("=:");
  if (p == std::string_view::npos) return field_suggestions(columns, token, before);
  std::string_view field_part = token.substr(0, p);
  while (field_part.ends_with('!')) field_part.remove_suffix(1);
  const std::string field = fuzzy::unicode::lower_text(field_part);
  const std::string prefix = fuzzy::unicode::lower_text(token.substr(p + 1));
  std::optional<std::uint64_t> column;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (fuzzy::unicode::lower_text(columns[i].title) == field) {
      column = i;
      break;
    }
  if (!column) return {};
  std::vector<TableSuggestion> out;
  std::vector<std::string> offered;
  std::string lowered;
  // Bounds the work per call, as view runs this on each build; values that occur only in later
  // rows are not offered.
  const std::size_t limit = std::min(rows.size(), kSuggestionRowLimit);
  for (std::size_t r = 0; r < limit && out.size() < kMaxSuggestions; ++r) {
    if (*column >= rows[r].size()) continue;
    const std::string& cell = rows[r][*column];
    if (cell.empty()) continue;
    fuzzy::unicode::lower_text_into(cell, lowered);
    // A cell equal to what is typed has nothing left to complete.
    if (!lowered.starts_with(prefix) || lowered == prefix) continue;
    // Cells differing only in case are offered once, in the spelling met first. The linear search
    // stays short because offered holds at most kMaxSuggestions entries.
    if (std::find(offered.begin(), offered.end(), lowered) != offered.end()) continue;
    offered.push_back(lowered);
    std::string completion(before);
    completion += token.substr(0, p + 1);
    completion += cell;
    out.push_back({cell, std::move(completion)});
  }
  return out;
}

// Gives the half-open range [first, last) of positions to build, with first <= last <= n. view
// subtracts last from the unsigned n and relies on that.
RowWindow row_window(const std::optional<ScrollState>& scroll, std::uint64_t n, float rh) {
  RowWindow w;
  w.row_height = rh;
  // No scroll state has been reported yet, so the viewport height is unknown and a fixed number of
  // rows is taken from the top.
  if (!scroll) {
    w.first = 0;
    w.last = std::min<std::uint64_t>(kRowsBeforeReport, n);
    return w;
  }
  // Rows are rh cells tall, so offsets and heights count in rows of that height.
  w.first = to_count(std::floor(std::fmax(scroll->offset_y, 0.0f) / rh), n);
  const float v = std::isnan(scroll->viewport_h) ? 0.0f : std::fmax(scroll->viewport_h, 0.0f);
  const std::uint64_t span = to_count(std::ceil(static_cast<double>(v) / rh), std::numeric_limits<std::uint64_t>::max());
  // The extra row covers one cut off at the edge: offset 7.5, height 10 and rows of 1 give first 7
  // and last 18. Testing span >= n first matters because span can be the largest 64-bit value, and
  // adding to it would wrap.
  const std::uint64_t want = span >= n ? n : std::min(n, w.first + span + 1);
  w.last = std::max(w.first, want);
  return w;
}

std::vector<Element<TableMsg>> header_cells(const TableSpec& spec, const TableState& state, const UiTheme& theme,
                                            FrameArena& arena) {
  std::vector<Element<TableMsg>> out;
  out.reserve(spec.columns.size());
  for (std::size_t i = 0; i < spec.columns.size(); ++i) {
    const auto& c = spec.columns[i];
    const bool sorted = i == state.sort_column && state.sort_direction < 2;
    std::string title(c.title);
    // The arrow follows visible_rows: direction 0 is descending, 1 ascending, and anything higher
    // shows no arrow.
    if (sorted) title += state.sort_direction == 0 ? " ▼" : " ▲";
    out.push_back(el::text<TableMsg>(arena, title)
                      .bold(true)
                      .width(c.width)
                      .key(spec.id, "sort", i)
                      .on_click(Sort{i})
                      .color(theme.color(sorted ? UiTheme::Accent : UiTheme::MutedText)));
  }
  return out;
}

// row identifies the data and position the place on screen. The key uses row, so a row keeps its
// identity when sorting moves it, while the stripes below use position and stay alternating.
Element<TableMsg> row_cells(const TableSpec& spec, FrameArena& arena, const UiTheme& theme, std::span<const Row> rows,
                            std::uint64_t row, std::uint64_t position, bool selected) {
  auto e = el::row<TableMsg>(arena)
               .key(spec.id, "row", row)
               .height(Length::fixed(row_height()))
               .gap(1)
               .cross_align(el::Align::Center);
  // A click on an unselected row selects it and a click on the selected one opens it, so two
  // clicks activate; activate_on_click skips the first step.
  if (selected || spec.activate_on_click) {
    std::move(e).on_click(Activate{row});
  } else {
    std::move(e).on_click(Select{position});
  }
  if (selected) {
    std::move(e).background(theme.color(UiTheme::RaisedPanel));
  } else if (position % 2 == 1) {
    std::move(e).background(with_alpha(theme.color(UiTheme::Panel), 0.45f));
  }
  // Runs over the columns rather than the row's cells, so a short row still gets a cell under each
  // header.
  for (std::size_t c = 0; c < spec.columns.size(); ++c) {
    auto cell = el::text<TableMsg>(arena, cell_of(rows, row, c)).width(spec.columns[c].width);
    if (selected) std::move(cell).color(theme.color(UiTheme::Accent));
    std::move(e).child(std::move(cell));
  }
  return e;
}

Element<TableMsg> view(const TableSpec& spec, FrameArena& arena, const UiTheme& theme, const TableState& state,
                       std::span<const Row> rows) {
  const auto visible = visible_rows(spec, state, rows);
  const std::uint64_t n = visible.size();
  const bool has_selection = state.selected.has_value() && n > 0;
  // A position past the end is clamped for display only: selected 9 with 4 visible rows shows 3,
  // and state keeps 9. Requiring n > 0 above keeps n - 1 from wrapping.
  const std::uint64_t sel = has_selection ? std::min(*state.selected, n - 1) : 0;
  const float rh = row_height();
  std::vector<TableSuggestion> offered;
  if (spec.show_query) offered = suggestions(spec.columns, rows, state.query);

  auto outer = el::column<TableMsg>(arena).gap(1);
  if (spec.show_query) {
    auto input = el::text_input(arena, state.query, [](std::string t) { return TableMsg(Query{std::move(t)}); })
                     .placeholder("filter  ·  field:value  ·  press / to focus")
                     .key(spec.id, "query")
                     .width(Length::fill(1))
                     .focus_request(state.focus_generation);
    // Tab takes the first suggestion, the one the panel marks with "tab". Without suggestions the
    // key is not bound here.
    if (!offered.empty()) std::move(input).on_named_key(kKeyTab, 0, Query{offered.front().completion});
    const std::string count = std::to_string(n) + " / " + std::to_string(rows.size());
    std::move(outer).child(el::row<TableMsg>(arena)
                               .height(Length::fixed(3))
                               .gap(2)
                               .cross_align(el::Align::Center)
                               .child(std::move(input))
                               .child(el::text<TableMsg>(arena, count)
                                          .height(Length::fixed(1))
                                          .color(theme.color(UiTheme::MutedText))));
  }
  std::move(outer).child(
      el::row<TableMsg>(arena).gap(1).height(Length::fixed(rh)).children(header_cells(spec, state, theme, arena)));

  // Only rows inside the window become elements; spacers above and below stand for the rest, so
  // the content keeps its full height. With 1000 rows of height 1 and a window of 200 to 231 they
  // are 200 and 769 high.
  const RowWindow w = row_window(state.scroll, n, rh);
  auto body_rows = el::column<TableMsg>(arena).child(
      el::spacer<TableMsg>(arena).width(Length::fixed(0)).height(Length::fixed(static_cast<float>(w.first) * rh)));
  for (std::uint64_t p = w.first; p < w.last; ++p)
    std::move(body_rows).child(row_cells(spec, arena, theme, rows, visible[p], p, has_selection && p == sel));
  std::move(body_rows).child(
      el::spacer<TableMsg>(arena).width(Length::fixed(0)).height(Length::fixed(static_cast<float>(n - w.last) * rh)));

  // The reported ScrollState comes back as a Scrolled message; update stores it, and the next view
  // computes its window from it.
  auto body = el::scroll<TableMsg>(arena, std::move(body_rows))
                  .key(spec.id, "body")
                  .height(Length::fill(1))
                  .on_resize([](ScrollState s) { return std::optional<TableMsg>(Scrolled{s}); });
  // The target is given as an offset in the content, so it also works for a selected row outside
  // the window, which has no element of its own.
  if (state.reveal && has_selection)
    std::move(body).scroll_to(
        el::ScrollRequest{el::ScrollRequest::Reveal, 0, static_cast<float>(sel) * rh, 1, rh});

  auto nav = el::column<TableMsg>(arena).key(spec.id, "nav").height(Length::fill(1));
  // With nothing selected, both keys select position 0. On an empty list that message has no
  // visible effect, since has_selection also needs a row.
  std::move(nav)
            .on_named_key(kKeyUp, 0, Select{has_selection ? (sel == 0 ? 0 : sel - 1) : 0})
            .on_named_key(kKeyDown, 0, Select{has_selection ? std::min(sel + 1, n - 1) : 0});
  // Enter is bound only while a row is selected, and translates the position into a row index.
  if (has_selection) std::move(nav).on_named_key(kKeyEnter, 0, Activate{visible[sel]});
  std::move(outer).child(std::move(nav).child(std::move(body)));

  if (offered.empty()) return outer;

  std::size_t widest = 0;
  for (const auto& s : offered) widest = std::max(widest, code_points(s.label));
  // Panels with labels of up to 16 code points are all 26 wide; a label of 20 makes it 30.
  const float panel_width = static_cast<float>(std::max<std::size_t>(widest, 16) + 10);
  auto panel = el::column<TableMsg>(arena)
                   .width(Length::fixed(panel_width))
                   .padding({0, 1, 0, 1})
                   .background(theme.color(UiTheme::RaisedPanel))
                   .border(theme.color(UiTheme::FloatingBorder))
                   .shadow(el::ShadowStyle{with_alpha(theme.color(UiTheme::Shadow), 0.45f), 1.5f, 0, 0.5f})
                   .radius(theme.radius)
                   .transition(0.12f);
  for (std::size_t j = 0; j < offered.size(); ++j) {
    auto label = el::text<TableMsg>(arena, offered[j].label).width(Length::fill(1));
    if (j == 0) std::move(label).color(theme.color(UiTheme::Accent));
    auto r = el::row<TableMsg>(arena)
                 .key(spec.id, "suggest", j)
                 .height(Length::fixed(1))
                 .gap(1)
                 .on_click(Query{offered[j].completion})
                 .child(std::move(label));
    if (j == 0) std::move(r).child(el::text<TableMsg>(arena, "tab").color(theme.color(UiTheme::MutedText)));
    std::move(panel).child(std::move(r));
  }
  // Makes a new spacer each time, because an element is moved into its parent and two are needed.
  auto fill_spacer = [&] { return el::spacer<TableMsg>(arena).width(Length::fill(1)).height(Length::fill(1)); };
  // The 3-high spacer matches the height of the query row, so the panel opens directly below it
  // and floats over the table without moving it.
  auto overlay = el::column<TableMsg>(arena)
                     .floating(true)
                     .child(el::spacer<TableMsg>(arena).width(Length::fill(1)).height(Length::fixed(3)))
                     .child(el::row<TableMsg>(arena).child(std::move(panel)).child(fill_spacer()))
                     .child(fill_spacer());
  return el::stack<TableMsg>(arena).child(std::move(outer)).child(std::move(overlay));
}

Element<TableMsg> widget(const TableState& state, FrameArena& arena, const WidgetArgs& args) {
  return view(args.spec, arena, args.theme, state, args.rows);
}

}  // namespace ui_components::table
