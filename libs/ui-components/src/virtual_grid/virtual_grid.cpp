#include "ui_components/virtual_grid/virtual_grid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/siphash.hpp"
#include "ui_components/keys.hpp"

namespace ui_components::virtual_grid {

namespace el = ui::element;
using el::Element;
using el::FrameArena;
using el::Length;
using ui::runtime::UiTheme;

namespace {

constexpr std::uint8_t kKeyEnter = 0, kKeyUp = 5, kKeyDown = 6, kKeyLeft = 7, kKeyRight = 8;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// floor/ceil results to an unsigned count: negative or NaN gives 0, too large the largest.
std::uint64_t saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kMax;
  return static_cast<std::uint64_t>(v);
}

// The sections that get a header, as (row, list index), in the order their headers are met.
struct Headed {
  std::uint64_t row;
  std::uint64_t section;
};
void headed_sections(std::span<const GridSection> sections, std::uint64_t columns, std::uint64_t rows,
                     std::vector<Headed>& out) {
  out.clear();
  bool sorted = true;
  for (std::uint64_t s = 0; s < sections.size(); ++s) {
    const std::uint64_t first = sections[s].first;
    if (first % columns != 0 || first / columns >= rows) continue;
    if (!out.empty() && out.back().row > first / columns) sorted = false;
    out.push_back({first / columns, s});
  }
  if (!sorted)
    std::stable_sort(out.begin(), out.end(), [](const Headed& a, const Headed& b) { return a.row < b.row; });
}

// headed_sections kept between calls, for a few grids at once (a screen may show more than
// one): a call whose section list matches a kept one's starts, columns and rows reuses it after
// one comparing pass (no division per section, no sort).
const std::vector<Headed>& headed_sections_cached(std::span<const GridSection> sections, std::uint64_t columns,
                                                  std::uint64_t rows) {
  struct Kept {
    const GridSection* data = nullptr;  // where the list was: the first one tried
    std::vector<std::uint64_t> firsts;
    std::uint64_t columns = 0, rows = 0;
    std::vector<Headed> headed;
  };
  thread_local std::array<Kept, 4> kept;
  thread_local std::size_t next = 0;
  auto matches = [&](const Kept& k) {
    if (k.columns != columns || k.rows != rows || k.firsts.size() != sections.size()) return false;
    // Differences gathered without a branch per section (a list holds thousands).
    std::uint64_t diff = 0;
    const std::uint64_t* firsts = k.firsts.data();
    for (std::size_t s = 0; s < sections.size(); ++s) diff |= firsts[s] ^ sections[s].first;
    return diff == 0;
  };
  for (auto& k : kept)
    if (k.data == sections.data() && matches(k)) return k.headed;
  Kept& k = kept[next];
  next = (next + 1) % kept.size();
  k.data = sections.data();
  k.firsts.clear();
  for (const auto& s : sections) k.firsts.push_back(s.first);
  k.columns = columns;
  k.rows = rows;
  headed_sections(sections, columns, rows, k.headed);
  return k.headed;
}

// The number of headed sections whose row is below r.
std::uint64_t headers_before(const std::vector<Headed>& headed, std::uint64_t r) {
  return static_cast<std::uint64_t>(
      std::lower_bound(headed.begin(), headed.end(), r, [](const Headed& h, std::uint64_t v) { return h.row < v; }) -
      headed.begin());
}

// The window as the walk over every row and section finds it, for descriptions whose blocks do
// not grow downwards (negative or non-finite heights), where no search applies. Positions are
// summed in doubles, as the search computes them.
bool literal_walk(const VirtualGrid& grid, const GridMetrics& m, double top, double bottom, GridWindow& w, bool keep) {
  const double hh = static_cast<double>(grid.gap) + grid.header_height;
  double y = 0;
  bool any = false;
  double last_edge = 0;
  auto take = [&](double lower, GridEntry e) {
    if (!(y <= bottom && lower >= top)) return;
    if (!any) w.top_spacer = static_cast<float>(y);
    any = true;
    last_edge = lower;
    if (keep) w.entries.push_back(e);
  };
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    for (std::uint64_t s = 0; s < grid.sections.size(); ++s) {
      if (grid.sections[s].first != r * m.columns) continue;
      take(y + hh, {GridEntry::Kind::Header, s, 0, 0});
      y += hh;
    }
    take(y + m.row_height, {GridEntry::Kind::Row, r, r * m.columns, std::min((r + 1) * m.columns, grid.item_count)});
    y += m.row_height;
  }
  w.total_height = static_cast<float>(std::fmax(y, 0.0));
  w.bottom_spacer = any ? static_cast<float>(std::fmax(w.total_height - last_edge, 0.0)) : w.total_height;
  if (!any) w.top_spacer = 0;
  return any;
}

// The labels of a row's cells: "item {}" for the selected cell, else the index. The decimal
// digits of the row's first item are counted up cell by cell (no division per digit) and each
// label is copied into one arena block for the row at its exact length.
class RowLabels {
 public:
  RowLabels(FrameArena& arena, std::uint64_t first, std::uint64_t end, bool holds_selection) {
    char* const stop = std::to_chars(digits_, digits_ + kDigits, first).ptr;
    start_ = kDigits - static_cast<std::size_t>(stop - digits_);
    std::memmove(digits_ + start_, digits_, kDigits - start_);
    std::size_t widest = 1;
    for (std::uint64_t v = end - 1; v >= 10; v /= 10) ++widest;
    const std::size_t bytes = static_cast<std::size_t>(end - first) * widest + (holds_selection ? kPrefix.size() : 0);
    at_ = static_cast<char*>(arena.allocate(bytes, 1));
  }
  // The label of the next item (first, first + 1, ...).
  std::string_view next(bool selected) {
    char* const p = at_;
    if (selected) at_ = std::copy(kPrefix.begin(), kPrefix.end(), at_);
    const std::size_t n = kDigits - start_;
    FrameArena::copy_bytes(at_, digits_ + start_, n);
    at_ += n;
    std::size_t i = kDigits - 1;
    while (i > start_ && digits_[i] == '9') digits_[i--] = '0';
    if (digits_[i] != '9') {
      ++digits_[i];
    } else if (start_ > 0) {  // all nines: one digit more (past 2^64 - 1 only after the last item)
      digits_[i] = '0';
      digits_[--start_] = '1';
    }
    return {p, static_cast<std::size_t>(at_ - p)};
  }

 private:
  static constexpr std::size_t kDigits = 20;  // digits of 2^64 - 1
  static constexpr std::string_view kPrefix = "item ";
  char digits_[kDigits];
  std::size_t start_;
  char* at_;
};

}  // namespace

GridMetrics metrics(const VirtualGrid& grid, float width) {
  GridMetrics m;
  const float w = std::fmax(width, 1.0f);  // fmax: NaN gives 1
  const float min_w = std::fmax(grid.min_cell_width, 1.0f);
  m.columns = std::clamp<std::uint64_t>(saturate(std::floor((w + grid.gap) / (min_w + grid.gap))), 1, MAX_COLUMNS);
  m.rows = grid.item_count / m.columns + (grid.item_count % m.columns != 0);
  m.cell_width = std::fmax((w - static_cast<float>(m.columns - 1) * grid.gap) / static_cast<float>(m.columns), 1.0f);
  m.cell_height = m.cell_width / std::fmax(grid.aspect_ratio, 0.1f);
  m.row_height = grid.gap + m.cell_height;
  return m;
}

namespace {

// The window into w; its entries only with `keep` (the spacers and heights either way). Returns
// whether any entry lies in the window.
bool compute_window(const VirtualGrid& grid, const std::optional<ScrollState>& scroll, GridWindow& w, bool keep) {
  const float width = scroll ? scroll->viewport_w : grid.width;
  const GridMetrics m = metrics(grid, width);
  w.columns = m.columns;
  w.rows = m.rows;
  w.cell_width = m.cell_width;
  w.cell_height = m.cell_height;
  w.row_height = m.row_height;
  if (m.rows == 0) return false;
  const float v = scroll ? scroll->viewport_h : 4 * m.row_height;
  const float y = scroll ? scroll->offset_y : 0;
  const float hh = grid.gap + grid.header_height;
  const float top = std::max(y - v, 0.0f);
  float bottom = std::min(y + 2 * v, static_cast<float>(grid.sections.size()) * hh + static_cast<float>(m.rows) * m.row_height);
  if (std::isnan(bottom)) bottom = y + 2 * v;

  const bool searchable = std::isfinite(m.row_height) && m.row_height >= 0 && std::isfinite(hh) && hh >= 0;
  if (!searchable) return literal_walk(grid, m, top, bottom, w, keep);
  const std::vector<Headed>& headed = headed_sections_cached(grid.sections, m.columns, m.rows);
  if (keep) {
    // Room for the rows the window spans and a header for each, in one allocation (a guess
    // only: NaN, negative and huge spans reserve nothing).
    const double span = (static_cast<double>(bottom) - top) / m.row_height;
    if (span >= 0 && span <= 2048)
      w.entries.reserve(static_cast<std::size_t>(
          std::min(2 * std::ceil(span) + 4, 2 * static_cast<double>(std::min<std::uint64_t>(m.rows, 4096)))));
  }
  const double rh = m.row_height, dh = hh;
  // Upper edge of row r's block.
  auto row_top = [&](std::uint64_t r) { return static_cast<double>(r) * rh + static_cast<double>(headers_before(headed, r + 1)) * dh; };
  w.total_height = static_cast<float>(std::fmax(static_cast<double>(m.rows) * rh + static_cast<double>(headed.size()) * dh, 0.0));

  // The first row whose block reaches the top of the window.
  std::uint64_t lo = 0, hi = m.rows;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (row_top(mid) + rh >= top) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  bool any = false;
  double last_edge = 0;
  auto take = [&](double start, double end, GridEntry e) {
    if (!(start <= bottom && end >= top)) return false;
    if (!any) w.top_spacer = static_cast<float>(start);
    any = true;
    last_edge = end;
    if (keep) w.entries.push_back(e);
    return true;
  };
  // From the headers of that row on, blocks run downwards: stop at the first one below the window.
  // The headers are met in order: one search for the first, then a step at a time.
  auto it = std::lower_bound(headed.begin(), headed.end(), lo, [](const Headed& h, std::uint64_t v) { return h.row < v; });
  for (std::uint64_t r = lo; r < m.rows; ++r) {
    double at = static_cast<double>(r) * rh + static_cast<double>(it - headed.begin()) * dh;  // headers_top(r)
    if (at > bottom) break;
    for (; it != headed.end() && it->row == r; ++it) {
      take(at, at + dh, {GridEntry::Kind::Header, it->section, 0, 0});
      at += dh;
    }
    if (at > bottom) break;
    take(at, at + rh, {GridEntry::Kind::Row, r, r * m.columns, std::min((r + 1) * m.columns, grid.item_count)});
  }
  w.bottom_spacer = any ? static_cast<float>(std::fmax(w.total_height - last_edge, 0.0)) : w.total_height;
  if (!any) w.top_spacer = 0;
  return any;
}

}  // namespace

GridWindow window(const VirtualGrid& grid, const std::optional<ScrollState>& scroll) {
  GridWindow w;
  compute_window(grid, scroll, w, true);
  return w;
}

bool window_covers(const VirtualGrid& grid, const std::optional<ScrollState>& built_for, const ScrollState& now) {
  GridWindow built;  // without its entries: only what they span is compared
  const bool built_any = compute_window(grid, built_for, built, false);
  if (metrics(grid, now.viewport_w).columns != built.columns) return false;
  if (built.rows == 0) return true;
  if (!(now.offset_y == now.offset_y) || !(now.viewport_h == now.viewport_h)) return false;  // NaN
  // What the built entries span, and the part of the content the viewport shows.
  const double from = !built_any ? 0 : built.top_spacer;
  const double to = !built_any ? 0 : static_cast<double>(built.total_height) - built.bottom_spacer;
  const double top = std::clamp<double>(now.offset_y, 0, built.total_height);
  const double bottom = std::clamp<double>(static_cast<double>(now.offset_y) + now.viewport_h, 0, built.total_height);
  if (bottom <= top) return true;
  return built_any && from <= top && bottom <= to;
}

CellRect cell_rect(std::uint64_t index, const GridMetrics& m, std::span<const GridSection> sections, float gap,
                   float header_height) {
  if (m.columns == 0) el::fatal("virtual grid: a column count of 0");
  const std::uint64_t row = index / m.columns, column = index % m.columns;
  std::uint64_t headers = 0;
  for (const auto& s : sections)
    if (s.first % m.columns == 0 && s.first / m.columns <= row) ++headers;
  return {(gap + m.cell_width) * static_cast<float>(column),
          (gap + header_height) * static_cast<float>(headers) + static_cast<float>(row) * m.row_height, m.cell_width,
          m.cell_height};
}

std::uint64_t cache_key(std::string_view name, std::uint64_t a, std::uint64_t b) noexcept {
  return el::detail::hash_parts(name, a, b);
}

std::optional<VirtualGridEvent> update(VirtualGridState& state, VirtualGridMsg message) {
  using Ev = VirtualGridEvent;
  if (auto* m = std::get_if<Scrolled>(&message)) {
    state.scroll = m->state;
    state.reveal = false;
    return std::nullopt;
  }
  if (auto* m = std::get_if<Select>(&message)) {
    state.selected = m->index;
    state.reveal = true;
    return Ev{Ev::Kind::Selected, m->index};
  }
  if (auto* m = std::get_if<Activate>(&message)) return Ev{Ev::Kind::Activated, m->index};
  const std::int64_t d = std::get<Move>(message).delta;
  const std::uint64_t base = state.selected.value_or(0);
  std::uint64_t next = base;
  if (d >= 0) {
    const auto up = static_cast<std::uint64_t>(d);
    next = base > kMax - up ? kMax : base + up;
  } else {
    const std::uint64_t down = static_cast<std::uint64_t>(-(d + 1)) + 1;  // |d| without overflow
    next = base < down ? 0 : base - down;
  }
  state.selected = next;
  state.reveal = true;
  return Ev{Ev::Kind::Selected, next};
}

namespace {

// The identity keys of cells and rows and the plain cache keys of rows of a few grids (by name),
// kept from frame to frame: a scroll moves the window by a row or two, so most keys are found
// instead of being hashed again (about a thousand a frame otherwise). Direct-mapped tables by
// index: a window wider than a table only hashes more.
class KeyMemo {
 public:
  static KeyMemo& for_grid(std::string_view name, std::uint64_t columns) {
    thread_local std::array<KeyMemo, 4> memos;
    thread_local std::size_t next = 0;
    KeyMemo* m = nullptr;
    for (auto& k : memos)
      if (k.named_ && k.name_ == name) m = &k;
    if (!m) {
      m = &memos[next];
      next = (next + 1) % memos.size();
      m->rename(name);
    }
    if (columns != m->columns_) {
      m->columns_ = columns;
      clear(m->rows_);  // their cache keys hold the column count
    }
    return *m;
  }

  std::uint64_t cell(std::uint64_t j) noexcept {
    Slot& s = cells_[j & (kCells - 1)];
    if (s.index != j) s = {j, cell_key_.finish(j), 0};
    return s.id;
  }
  const auto& row(std::uint64_t r) noexcept {
    Slot& s = rows_[r & (kRows - 1)];
    if (s.index != r) s = {r, row_key_.finish(r), row_cache_.finish(r, columns_)};
    return s;
  }

 private:
  struct Slot {
    std::uint64_t index, id, cache;  // cache: rows only
  };
  static constexpr std::size_t kCells = 2048, kRows = 256;

  // Empty slots: slot i holds index i + 1, which never maps to it.
  static void clear(std::vector<Slot>& t) {
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {i + 1, 0, 0};
  }
  void rename(std::string_view name) {
    named_ = true;
    name_ = name;
    cell_key_ = KeyPrefix(name, "cell");
    row_key_ = KeyPrefix(name, "row");
    row_cache_ = KeyPrefix(name);
    cells_.resize(kCells);
    rows_.resize(kRows);
    clear(cells_);
    clear(rows_);
  }

  bool named_ = false;
  std::string name_;
  KeyPrefix cell_key_{"", "cell"}, row_key_{"", "row"}, row_cache_{""};
  std::uint64_t columns_ = 0;
  std::vector<Slot> cells_, rows_;
};

el::ElementCore& fixed_spacer(FrameArena& arena, el::ArenaList<el::ElementCore>& list, float width, float height) {
  auto& e = list.emplace_back(arena, el::ElementKind::Spacer, el::SpacerPayload{});
  e.width = Length::fixed(width);
  e.height = Length::fixed(height);
  return e;
}

}  // namespace

Element<VirtualGridMsg> view(const VirtualGridState& state, FrameArena& arena, const UiTheme& theme,
                             const VirtualGrid& grid) {
  // The window's entry list is kept from frame to frame (its room reused).
  thread_local GridWindow w;
  w.entries.clear();
  compute_window(grid, state.scroll, w, true);
  const bool live = state.selected && *state.selected < grid.item_count;
  const std::uint64_t sel = live ? *state.selected : 0;
  const auto columns = static_cast<std::int64_t>(std::min<std::uint64_t>(w.columns, std::numeric_limits<std::int64_t>::max()));

  KeyMemo& keys = KeyMemo::for_grid(grid.name, w.columns);

  // Elements are constructed in place in their parents' lists, each list sized once: nothing
  // is built twice or moved.
  auto content = el::column<VirtualGridMsg>(arena);
  auto& list = content.children_mut();
  list.reserve(w.entries.size() + 2);
  fixed_spacer(arena, list, 0, std::fmax(w.top_spacer, 0.0f));
  const el::Rgba accent = theme.color(UiTheme::Accent), panel = theme.color(UiTheme::Panel),
                 raised = theme.color(UiTheme::RaisedPanel);
  for (const auto& e : w.entries) {
    if (e.kind == GridEntry::Kind::Header) {
      const std::string_view title = grid.sections[e.index].title;
      auto& h = list.emplace_back(arena, el::ElementKind::Text, el::TextPayload{arena.copy(title), false});
      h.bold = true;
      h.color = accent;
      h.height = Length::fixed(grid.gap + grid.header_height);
      h.key = el::key_of(grid.name, "section", e.index);
      // The title is part of the cache key: a renamed section is not replayed with its old text.
      h.cache_key = el::detail::hash_parts(grid.name, e.index, kMax, title);
      continue;
    }
    // The cache key holds everything the row shows: the selected column when the selection is
    // in it, the item count of a short row.
    const std::uint64_t count = e.end - e.first;
    const bool holds_selection = live && sel >= e.first && sel < e.end;
    const auto row_keys = keys.row(e.index);
    std::uint64_t key = row_keys.cache;
    if (holds_selection && count < w.columns) {
      key = el::detail::hash_parts(grid.name, e.index, w.columns, std::string_view("selected"), sel - e.first,
                                   std::string_view("count"), count);
    } else if (holds_selection) {
      key = el::detail::hash_parts(grid.name, e.index, w.columns, std::string_view("selected"), sel - e.first);
    } else if (count < w.columns) {
      key = el::detail::hash_parts(grid.name, e.index, w.columns, std::string_view("count"), count);
    }
    auto& row = list.emplace_back(arena, el::ElementKind::Row, el::ContainerPayload{el::ArenaList<el::ElementCore>(&arena)});
    row.key = row_keys.id;
    row.height = Length::fixed(w.row_height);
    row.gap = grid.gap;
    row.cache_key = key;
    // The cells and the spacers of a short row (bounded: the spacers are added one by one anyway).
    auto& cells = row.children_list();
    cells.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(w.columns, count + 1024)));
    RowLabels labels(arena, e.first, e.end, holds_selection);
    for (std::uint64_t j = e.first; j < e.end; ++j) {
      const bool selected = live && j == sel;
      el::ArenaList<el::ElementCore> one(&arena);
      one.reserve(1);  // its one label, not the default eight slots
      one.emplace_back(arena, el::ElementKind::Text, el::TextPayload{labels.next(selected), false});
      auto& cell = cells.emplace_back(arena, el::ElementKind::Column, el::ContainerPayload{std::move(one)});
      cell.key = keys.cell(j);
      cell.align = el::Align::Center;
      cell.cross_align = el::Align::Center;
      cell.width = Length::fixed(w.cell_width);
      cell.height = Length::fixed(w.cell_height);
      cell.background = selected ? raised : panel;
      cell.radius = theme.radius;
    }
    for (std::uint64_t j = count; j < w.columns; ++j) fixed_spacer(arena, cells, w.cell_width, 0);
  }
  fixed_spacer(arena, list, 0, std::fmax(w.bottom_spacer, 0.0f));

  // One scroll-report callable for every frame and grid.
  static const el::ResizeFn on_resize = el::ResizeFn::make(
      [](ScrollState s) -> el::OptMsg { return el::OptMsg(std::in_place, VirtualGridMsg(Scrolled{s})); });
  auto scroll = el::scroll<VirtualGridMsg>(arena, std::move(content)).height(Length::fill(1)).key(grid.name, "scroll");
  auto& handlers = scroll.core().handlers_record();
  handlers.on_resize = on_resize;
  if (state.reveal && live) {
    const GridMetrics m{w.columns, w.rows, w.cell_width, w.cell_height, w.row_height};
    const CellRect r = cell_rect(sel, m, grid.sections, grid.gap, grid.header_height);
    handlers.scroll_request = el::ScrollRequest{el::ScrollRequest::Reveal, r.x, r.y, r.w, r.h};
  }
  auto nav = el::column<VirtualGridMsg>(arena).key(grid.name, "nav").focusable(true);
  nav.core().handlers_record().key_bindings.reserve(5);  // the arrows and Enter, in one allocation
  std::move(nav)
      .on_named_key(kKeyLeft, 0, Move{-1})
      .on_named_key(kKeyRight, 0, Move{1})
      .on_named_key(kKeyUp, 0, Move{-columns})
      .on_named_key(kKeyDown, 0, Move{columns});
  if (live) std::move(nav).on_named_key(kKeyEnter, 0, Activate{sel});
  return std::move(nav).child(std::move(scroll));
}

}  // namespace ui_components::virtual_grid
