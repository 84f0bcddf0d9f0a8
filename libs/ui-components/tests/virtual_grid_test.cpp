/*
 * Tests a grid that builds only the rows near the viewport. metrics derives columns and sizes from
 * a width, window chooses the headers and rows to build and the spacer heights that replace the
 * rest, window_covers tells if a built window still serves a new scroll position, and view turns
 * the window into elements. A slow walk over all blocks acts as the reference for window on random
 * grids. The view tests rely on content being a spacer, the window's entries in order, and another
 * spacer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ui_components/virtual_grid/virtual_grid.hpp"

namespace {

namespace g = ui_components::virtual_grid;
namespace el = ui::element;
using el::ElementCore;
using el::ElementKind;
using el::FrameArena;
using el::Length;
using ui::runtime::UiTheme;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The window as the walk over every row and every section finds it, in doubles.
g::GridWindow literal(const g::VirtualGrid& grid, const std::optional<el::ScrollState>& scroll) {
  // The reported viewport width decides the columns once there is a report; until then the grid's
  // own width is used.
  const auto m = g::metrics(grid, scroll ? scroll->viewport_w : grid.width);
  g::GridWindow w;
  w.columns = m.columns;
  w.rows = m.rows;
  // Without items there are no headers either, and all heights stay 0 whatever the sections.
  if (m.rows == 0) return w;
  // Before the first report the viewport counts as four rows high at offset 0.
  const double v = scroll ? scroll->viewport_h : 4 * m.row_height;
  const double y0 = scroll ? scroll->offset_y : 0;
  // Height taken by one header, including the gap that goes with it.
  const double hh = double(grid.gap) + grid.header_height;
  // One viewport height is added above and below what is visible, so a small scroll needs no new
  // window. The lower bound is also held to a content height that counts each section, even one
  // that ends up without a header.
  const double top = std::max(float(y0 - v), 0.0f);
  double bottom = std::min(float(y0 + 2 * v), float(grid.sections.size()) * float(hh) + float(m.rows) * m.row_height);
  double y = 0;
  bool any = false;
  double last = 0;
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    for (std::uint64_t s = 0; s < grid.sections.size(); ++s) {
      // A section gets a header only if its first item starts a row: with 3 columns a section at 6
      // does, one at 4 doesn't and takes no height. Sections sharing a first item each get one, in
      // list order.
      if (grid.sections[s].first != r * m.columns) continue;
      // Both comparisons include equality, so a block that merely touches an edge of the range is
      // built.
      if (y <= bottom && y + hh >= top) {
        // The upper spacer is the start of the first block built and must not change after that.
        if (!any) w.top_spacer = float(y);
        any = true;
        last = y + hh;
        w.entries.push_back({g::GridEntry::Kind::Header, s, 0, 0});
      }
      y += hh;
    }
    if (y <= bottom && y + m.row_height >= top) {
      if (!any) w.top_spacer = float(y);
      any = true;
      last = y + m.row_height;
      // The last row may be short: 10 items in 3 columns give row 3 the range 9 to 10.
      w.entries.push_back({g::GridEntry::Kind::Row, r, r * m.columns, std::min((r + 1) * m.columns, grid.item_count)});
    }
    y += m.row_height;
  }
  // Negative gaps or header heights can bring the sum below zero, so it is held at 0.
  w.total_height = float(std::max(y, 0.0));
  // When nothing is in range the whole height goes to the lower spacer and the upper one stays 0,
  // which keeps the scroll extent unchanged.
  w.bottom_spacer = any ? float(std::max(w.total_height - last, 0.0)) : w.total_height;
  return w;
}

TEST(VirtualGridMetrics, Cases) {
  struct Case {
    const char* name;
    float width, min_cell, gap, aspect;
    std::uint64_t items;
    g::GridMetrics expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected numbers are columns, rows, cell width, cell height and row height. In the first
  // case (20 + 1) / (6 + 1) gives 3 columns, 10 items need 4 rows, a cell is (20 - 2) / 3 = 6
  // wide, and the gap makes a row 7 high. An aspect of 0.1 makes a 10 wide cell 100 high.
  const Case cases[] = {
      {"20/6/1/1", 20, 6, 1, 1, 10, {3, 4, 6, 6, 7}},
      {"narrower than a cell", 4, 6, 1, 1, 3, {1, 3, 4, 4, 5}},
      {"NaN width counts as 1", nan, 6, 0, 1, 2, {1, 2, 1, 1, 1}},
      {"width below 1", 0.25f, 0, 0, 1, 2, {1, 2, 1, 1, 1}},
      {"aspect 0.05 counts as 0.1", 10, 10, 0, 0.05f, 1, {1, 1, 10, 100, 100}},
      {"no items", 20, 6, 1, 1, 0, {3, 0, 6, 6, 7}},
  };
  for (const auto& c : cases) {
    // VirtualGrid takes the aspect before the gap, the other way round from the fields of Case.
    g::VirtualGrid grid{"g", {}, c.items, c.width, c.min_cell, c.aspect, c.gap, 1};
    EXPECT_EQ(g::metrics(grid, c.width), c.expected) << c.name;
  }
  // Huge widths (or gaps that make the step tiny) give at most a screen's worth of columns.
  g::VirtualGrid wide{"g", {}, 5, 0, 1, 1, 0, 1};
  EXPECT_EQ(g::metrics(wide, 1e30f).columns, g::MAX_COLUMNS);
  EXPECT_EQ(g::metrics(wide, 1e30f).rows, 1u);
  // The step from cell to cell is only 1 - 0.9999, so a width of 1000 would ask for millions of
  // columns without the limit.
  g::VirtualGrid tight{"g", {}, 5, 0, 1, 1, -0.9999f, 1};
  EXPECT_EQ(g::metrics(tight, 1000).columns, g::MAX_COLUMNS);
}

TEST(VirtualGridWindow, Cases) {
  // A and B both start at item 0 and stack their headers above row 0; C starts at item 6, the
  // first item of row 2.
  const g::GridSection sections[] = {{"A", 0}, {"B", 0}, {"C", 6}};
  g::VirtualGrid grid{"g", sections, 10, 20, 6, 1, 1, 1};  // 3 columns, rows 7 tall, headers 2
  // Before a report: 0 to 8 row heights.
  const auto w = g::window(grid, std::nullopt);
  ASSERT_EQ(w.entries.size(), 7u);  // A, B, row 0, row 1, C, row 2, row 3
  EXPECT_EQ(w.entries[0], (g::GridEntry{g::GridEntry::Kind::Header, 0, 0, 0}));
  EXPECT_EQ(w.entries[1], (g::GridEntry{g::GridEntry::Kind::Header, 1, 0, 0}));
  EXPECT_EQ(w.entries[6], (g::GridEntry{g::GridEntry::Kind::Row, 3, 9, 10}));
  // Three headers of 2 and four rows of 7 make 34, which is within the range of 56, so nothing is
  // left for the spacers.
  EXPECT_FLOAT_EQ(w.total_height, 3 * 2 + 4 * 7);
  EXPECT_FLOAT_EQ(w.top_spacer, 0);
  EXPECT_FLOAT_EQ(w.bottom_spacer, 0);
  // A long grid before its first report: rows 0 to 8 (offset 0, viewport 4 rows, one below).
  g::VirtualGrid tall{"g", {}, 300, 20, 6, 1, 1, 1};
  const auto first = g::window(tall, std::nullopt);
  // Four rows of 7 make a viewport of 28, so the range ends at 56. Row 8 starts exactly there and
  // is still built, making nine rows.
  ASSERT_EQ(first.entries.size(), 9u);
  EXPECT_EQ(first.entries.back(), (g::GridEntry{g::GridEntry::Kind::Row, 8, 24, 27}));
  EXPECT_FLOAT_EQ(first.bottom_spacer, 100 * 7 - 9 * 7);
  // Far below the content: nothing built.
  const auto far = g::window(grid, el::ScrollState{0, 1e6f, 20, 0, 20, 10});
  EXPECT_TRUE(far.entries.empty());
  EXPECT_FLOAT_EQ(far.top_spacer, 0);
  EXPECT_FLOAT_EQ(far.bottom_spacer, far.total_height);
  // No items: empty whatever the sections.
  g::VirtualGrid none = grid;
  none.item_count = 0;
  const auto e = g::window(none, std::nullopt);
  EXPECT_TRUE(e.entries.empty());
  EXPECT_EQ(e.total_height, 0);
}

TEST(VirtualGridWindow, EqualsTheLiteralWalkForRandomDescriptions) {
  // The fixed seed repeats the same rounds with a given standard library, so the round number in a
  // failure message can be used to replay it.
  std::mt19937_64 rng(12345);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::vector<g::GridSection> sections;
    // A quarter of the rounds have at most 5 items, which brings up empty grids and single short
    // rows often.
    const std::uint64_t items = pick(0, 3) == 0 ? pick(0, 5) : pick(0, 400);
    const int n_sections = pick(0, 12);
    // Starts may lie past the last item. The products favour numbers divisible by small column
    // counts, so that many sections really get a header.
    for (int s = 0; s < n_sections; ++s)
      sections.push_back({"s", static_cast<std::uint64_t>(pick(0, 3) == 0 ? pick(0, 450) : pick(0, 40) * pick(1, 6))});
    // About half the lists stay unsorted, so window can't rely on ascending section starts.
    if (pick(0, 1)) std::sort(sections.begin(), sections.end(), [](auto& a, auto& b) { return a.first < b.first; });
    // Halves and quarters keep both sums exact.
    // Now and then a negative gap or header height: blocks that do not grow downwards.
    const bool odd = pick(0, 9) == 0;
    g::VirtualGrid grid{"g", sections, items, float(pick(0, 80)) / 2, float(pick(0, 24)) / 2,
                        pick(0, 1) ? 1.0f : 0.5f, float(pick(odd ? -4 : 0, 4)) / 4, float(pick(odd ? -12 : 0, 8)) / 4};
    std::optional<el::ScrollState> scroll;
    // A quarter of the rounds have no scroll report. The others use offsets from -10 to 450, so
    // ranges above and below the content occur too.
    if (pick(0, 3) != 0)
      scroll = el::ScrollState{0, float(pick(-20, 900)) / 2, 0, 0, float(pick(0, 80)) / 2, float(pick(0, 60)) / 2};
    const auto a = g::window(grid, scroll), b = literal(grid, scroll);
    // The choice of blocks must agree exactly; only the heights are given a tolerance.
    ASSERT_EQ(a.entries, b.entries) << "round " << round;
    // Heights that are not sums of halves round differently summed row by row.
    auto tol = [](float v) { return 1e-5 * std::max(1.0f, std::fabs(v)); };
    EXPECT_NEAR(a.top_spacer, b.top_spacer, tol(b.top_spacer)) << "round " << round;
    EXPECT_NEAR(a.bottom_spacer, b.bottom_spacer, tol(b.bottom_spacer)) << "round " << round;
    EXPECT_NEAR(a.total_height, b.total_height, tol(b.total_height)) << "round " << round;
  }
}

TEST(VirtualGridWindow, CoversTheViewportAfterASmallScroll) {
  g::VirtualGrid grid{"g", {}, 3000, 20, 6, 1, 1, 1};  // 3 columns, rows 7 tall, 1000 rows
  // Built for offset 100 and height 21, the window reaches from 79 to 142. A view from 103 to 124
  // fits, one from 400 to 421 doesn't, and neither does a height of 80, which ends at 180. A width
  // of 40 gives 5 columns, so the built rows would hold the wrong items.
  const el::ScrollState at100{0, 100, 20, 7000, 20, 21};
  struct Case {
    const char* name;
    std::optional<el::ScrollState> built;
    el::ScrollState now;
    bool covers;
  };
  const Case cases[] = {
      {"a notch inside the slack", at100, {0, 103, 20, 7000, 20, 21}, true},
      {"a notch up inside the slack", at100, {0, 97, 20, 7000, 20, 21}, true},
      {"a jump past the slack", at100, {0, 400, 20, 7000, 20, 21}, false},
      {"a taller viewport", at100, {0, 100, 20, 7000, 20, 80}, false},
      {"other columns", at100, {0, 100, 40, 7000, 40, 21}, false},
      {"before the first report: the first rows", std::nullopt, {0, 0, 20, 7000, 20, 21}, true},
      {"NaN offset", at100, {0, std::numeric_limits<float>::quiet_NaN(), 20, 7000, 20, 21}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(g::window_covers(grid, c.built, c.now), c.covers) << c.name;
}

TEST(VirtualGridCellRect, CountsOnlyHeadedSections) {
  const g::GridSection sections[] = {{"A", 0}, {"odd", 4}, {"B", 6}};
  // Columns, rows, cell width, cell height and row height, in that order.
  const g::GridMetrics m{3, 4, 6, 6, 7};
  // Item 7: row 2, column 1; headers A and B above it (the section at 4 has none).
  EXPECT_EQ(g::cell_rect(7, m, sections, 1, 1), (g::CellRect{7, 2 * 2 + 2 * 7, 6, 6}));
  // Even the first item starts at 2, because header A stands above it.
  EXPECT_EQ(g::cell_rect(0, m, sections, 1, 1), (g::CellRect{0, 2, 6, 6}));
  // The row and column of an item come from dividing by the column count, so zero columns break
  // the precondition and must end the process.
  EXPECT_DEATH(g::cell_rect(0, g::GridMetrics{0, 0, 1, 1, 1}, sections, 1, 1), "");
}

TEST(VirtualGridUpdate, Table) {
  using Ev = g::VirtualGridEvent;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> start;
    g::VirtualGridMsg msg;
    std::optional<std::uint64_t> selected;
    std::optional<Ev> event;
  };
  // A move with nothing selected counts from item 0, so Right gives 1 and Left stays at 0. Both
  // ends saturate: kMax - 1 plus 5 would otherwise wrap round to 3. update isn't given the grid,
  // so it can't stop at the item count; view copes with a selection past the end.
  const Case cases[] = {
      {"Right with nothing selected", std::nullopt, g::Move{1}, 1, Ev{Ev::Kind::Selected, 1}},
      {"Left with nothing selected", std::nullopt, g::Move{-1}, 0, Ev{Ev::Kind::Selected, 0}},
      {"Down by columns", std::nullopt, g::Move{3}, 3, Ev{Ev::Kind::Selected, 3}},
      {"saturates at 0", 2, g::Move{std::numeric_limits<std::int64_t>::min()}, 0, Ev{Ev::Kind::Selected, 0}},
      {"saturates at the top", kMax - 1, g::Move{5}, kMax, Ev{Ev::Kind::Selected, kMax}},
      {"no bound at the item count", 9, g::Move{100}, 109, Ev{Ev::Kind::Selected, 109}},
      {"select", std::nullopt, g::Select{4}, 4, Ev{Ev::Kind::Selected, 4}},
      {"activate", 4, g::Activate{4}, 4, Ev{Ev::Kind::Activated, 4}},
  };
  for (const auto& c : cases) {
    g::VirtualGridState s;
    s.selected = c.start;
    // Checks the returned event and changes s, whose selection is compared next.
    EXPECT_EQ(g::update(s, c.msg), c.event) << c.name;
    EXPECT_EQ(s.selected, c.selected) << c.name;
  }
  g::VirtualGridState s;
  s.reveal = true;
  EXPECT_EQ(g::update(s, g::Scrolled{{0, 1, 2, 3, 4, 5}}), std::nullopt);
  // A scroll report ends a pending reveal, so the view doesn't keep asking to scroll back to the
  // selection. It reports no event to the owner.
  EXPECT_FALSE(s.reveal);
  EXPECT_EQ(s.scroll, (el::ScrollState{0, 1, 2, 3, 4, 5}));
}

const ElementCore& child(const ElementCore& e, std::size_t i) {
  // A Scroll element has its one child in the payload, so the index doesn't matter for it.
  if (e.kind == ElementKind::Scroll) return *std::get<el::ScrollPayload>(e.payload).child;
  return e.children_list()[i];
}
std::size_t count(const ElementCore& e) { return e.children_list().size(); }
std::string_view text_of(const ElementCore& e) { return std::get<el::TextPayload>(e.payload).text; }
// Reads the handlers without a null check, so call it only on elements that have some, such as the
// navigable root.
bool bound(const ElementCore& e, std::uint8_t code) {
  for (const auto& b : e.handlers->key_bindings)
    if (b.key.code == code) return true;
  return false;
}

// A short row is padded up to the column count: for an owner's huge width the view still ends,
// with one row of the item and its fillers.
TEST(VirtualGridView, AHugeOwnerWidthBuildsABoundedRow) {
  FrameArena a;
  const UiTheme theme;
  const g::VirtualGrid grid{"huge", {}, 1, 1e30f, 1, 1, 0, 1};
  // Confirms that the limit applies before building; otherwise the row would be padded to an
  // enormous number of fillers.
  ASSERT_EQ(g::metrics(grid, grid.width).columns, g::MAX_COLUMNS);
  g::VirtualGridState state;
  auto root = g::view(state, a, theme, grid);
  const auto& content = child(child(root.core(), 0), 0);
  ASSERT_EQ(count(content), 3u);  // spacer, the row, spacer
  // One cell for the item, the rest fillers.
  EXPECT_EQ(count(child(content, 1)), g::MAX_COLUMNS);
}

TEST(VirtualGridView, TreeSelectionAndKeys) {
  FrameArena a;
  const UiTheme theme;
  const g::GridSection sections[] = {{"First", 0}, {"Second", 6}};
  const g::VirtualGrid grid{"pics", sections, 8, 20, 6, 1, 1, 1};
  g::VirtualGridState state;
  state.selected = 7;
  state.reveal = true;
  auto root = g::view(state, a, theme, grid);
  const auto& nav = root.core();
  EXPECT_EQ(nav.key, el::key_of("pics", "nav"));
  EXPECT_TRUE(nav.focusable);
  // Enter is bound because the selected item 7 exists.
  EXPECT_TRUE(bound(nav, 0));
  const auto& scroll = child(nav, 0);
  ASSERT_TRUE(scroll.handlers->scroll_request);
  // Item 7 is in row 2, column 1: x is 6 + 1 = 7, and y is two headers of 2 plus two rows of 7,
  // which is 18. The cell is 6 by 6.
  EXPECT_EQ(*scroll.handlers->scroll_request, (el::ScrollRequest{el::ScrollRequest::Reveal, 7, 18, 6, 6}));
  const auto& content = child(scroll, 0);
  // Spacer, First, row 0, row 1, Second, row 2, spacer.
  ASSERT_EQ(count(content), 7u);
  const auto& header = child(content, 4);
  EXPECT_EQ(text_of(header), "Second");
  EXPECT_EQ(header.height, Length::fixed(2));
  const auto& last_row = child(content, 5);
  ASSERT_EQ(count(last_row), 3u);  // items 6, 7 and one filler
  // Only the selected cell has "item " before its number; its neighbour shows the bare "6".
  EXPECT_EQ(text_of(child(child(last_row, 1), 0)), "item 7");
  EXPECT_EQ(child(last_row, 1).background, theme.color(UiTheme::RaisedPanel));
  EXPECT_EQ(text_of(child(child(last_row, 0), 0)), "6");
  EXPECT_EQ(child(last_row, 2).kind, ElementKind::Spacer);
  // The filler is as wide as a cell, so the cells of a short row line up with those above.
  EXPECT_EQ(child(last_row, 2).width, Length::fixed(6));
  // Identity keys of the scroll, headers, rows and cells; fillers have none.
  EXPECT_EQ(scroll.key, el::key_of("pics", "scroll"));
  EXPECT_EQ(header.key, el::key_of("pics", "section", 1));
  EXPECT_EQ(child(content, 2).key, el::key_of("pics", "row", 0));
  EXPECT_EQ(last_row.key, el::key_of("pics", "row", 2));
  EXPECT_EQ(child(last_row, 0).key, el::key_of("pics", "cell", 6));
  EXPECT_EQ(child(last_row, 1).key, el::key_of("pics", "cell", 7));
  EXPECT_EQ(child(child(content, 3), 2).key, el::key_of("pics", "cell", 5));
  EXPECT_FALSE(child(last_row, 2).key.has_value());
  // Full rows without the selection keep the plain cache key.
  EXPECT_EQ(child(content, 2).cache_key, g::cache_key("pics", 0, 3));
  // Past the last item: no highlight, no Enter, no reveal.
  state.selected = 8;
  auto past = g::view(state, a, theme, grid);
  EXPECT_FALSE(bound(past.core(), 0));
  EXPECT_FALSE(child(past.core(), 0).handlers->scroll_request.has_value());
  const auto& row2 = child(child(child(past.core(), 0), 0), 5);
  EXPECT_EQ(text_of(child(child(row2, 1), 0)), "7");
}

TEST(VirtualGridView, CacheKeysChangeWithWhatTheRowShows) {
  FrameArena a;
  const UiTheme theme;
  // Builds a view and returns the cache keys between the two spacers. Each of these elements must
  // have a key, since it is read without a check.
  auto keys = [&](std::optional<std::uint64_t> sel, std::uint64_t items, std::string_view title) {
    const g::GridSection sections[] = {{title, 0}};
    const g::VirtualGrid grid{"k", sections, items, 20, 6, 1, 1, 1};
    g::VirtualGridState state;
    state.selected = sel;
    auto root = g::view(state, a, theme, grid);
    const auto& content = child(child(root.core(), 0), 0);
    std::vector<std::uint64_t> out;
    for (std::size_t i = 1; i + 1 < count(content); ++i) out.push_back(*child(content, i).cache_key);
    return out;  // header, row 0, row 1
  };
  // Six items in 3 columns make two full rows below the header.
  const auto base = keys(std::nullopt, 6, "T");
  ASSERT_EQ(base.size(), 3u);
  EXPECT_EQ(base[1], g::cache_key("k", 0, 3));
  const auto sel0 = keys(0, 6, "T"), sel1 = keys(1, 6, "T");
  EXPECT_NE(sel0[1], base[1]);
  EXPECT_NE(sel0[1], sel1[1]);  // moving within the row
  // The selection lies in row 0, so row 1 must keep its key; otherwise moving the selection would
  // rebuild rows that look the same.
  EXPECT_EQ(sel0[2], base[2]);
  // With 5 items row 1 has two cells and a filler, with 4 one cell and two fillers; each content
  // needs its own key.
  const auto short_row = keys(std::nullopt, 5, "T");
  EXPECT_NE(short_row[2], base[2]);
  EXPECT_NE(keys(std::nullopt, 4, "T")[2], short_row[2]);  // items added to the last row
  EXPECT_NE(keys(std::nullopt, 6, "U")[0], base[0]);     // renamed section
}

// Every cell's label is its index (with "item " when selected), also where a row's indices
// gain a digit and with the selection right after the carry.
TEST(VirtualGridView, LabelsAcrossDigitCarries) {
  const UiTheme theme;
  for (std::uint64_t boundary : {10u, 100u, 1000u, 10000u}) {
    FrameArena a;
    const g::VirtualGrid grid{"l", {}, 20000, 27, 6, 1, 1, 1};  // 4 columns, rows of 7
    g::VirtualGridState state;
    state.selected = boundary;
    // The integer division comes first and gives the boundary's row: 10 / 4 is row 2, so the
    // offset is 14 and that row is at the top of the viewport.
    state.scroll = el::ScrollState{0, static_cast<float>(boundary / 4 * 7), 27, 0, 27, 21};
    auto root = g::view(state, a, theme, grid);
    const auto& content = child(child(root.core(), 0), 0);
    // Recomputed from the same grid and scroll state as the view, so entry i - 1 describes content
    // child i; child 0 is the spacer.
    const auto w = g::window(grid, state.scroll);
    std::size_t checked = 0;
    bool saw_boundary = false;
    for (std::size_t i = 1; i + 1 < count(content); ++i) {
      const auto& e = w.entries[i - 1];
      const auto& row = child(content, i);
      for (std::uint64_t j = e.first; j < e.end; ++j, ++checked) {
        const std::string want = (j == boundary ? "item " : "") + std::to_string(j);
        EXPECT_EQ(text_of(child(child(row, j - e.first), 0)), want) << boundary;
        saw_boundary |= j == boundary;
      }
    }
    // These two checks keep the test from passing when the loop met no cells or missed the
    // selected one.
    EXPECT_TRUE(saw_boundary) << boundary;
    EXPECT_GT(checked, 20u) << boundary;
  }
}

// Keys are kept from one frame's window to the next: whatever the frames before (other grids,
// other widths, scrolls both ways, jumps), every key is the one its parts hash to.
TEST(VirtualGridView, KeysStayExactAcrossFramesAndGrids) {
  const UiTheme theme;
  // Each step changes the name, the width or the offset against the frame before. Widths 20, 27
  // and 34 give 3, 4 and 5 columns, so the same row holds other items: row 2 starts at item 6,
  // then 8, then 10.
  struct Frame {
    std::string_view name;
    float width, offset;
  } frames[] = {{"a", 20, 0},   {"a", 20, 7},   {"b", 20, 7},   {"a", 20, 14},  {"a", 27, 14},
                {"a", 27, 0},   {"c", 20, 700}, {"d", 20, 0},   {"e", 20, 0},   {"f", 20, 0},
                {"a", 20, 700}, {"a", 20, 693}, {"b", 34, 350}, {"a", 20, 0}};
  for (const auto& f : frames) {
    // The arena ends with its frame, so keys carried over to the next one can't be kept in it.
    FrameArena a;
    const g::VirtualGrid grid{f.name, {}, 300, f.width, 6, 1, 1, 1};
    g::VirtualGridState state;
    state.scroll = el::ScrollState{0, f.offset, f.width, 0, f.width, 21};
    const std::uint64_t columns = g::metrics(grid, f.width).columns;
    auto root = g::view(state, a, theme, grid);
    const auto& content = child(child(root.core(), 0), 0);
    ASSERT_GT(count(content), 2u);
    for (std::size_t i = 1; i + 1 < count(content); ++i) {
      const auto& row = child(content, i);
      const std::uint64_t r = g::window(grid, state.scroll).entries[i - 1].index;
      EXPECT_EQ(row.key, el::key_of(f.name, "row", r)) << f.name << " " << f.offset << " row " << r;
      // The cache key includes the column count because a row's content depends on it, while the
      // identity key above stays the same at any width.
      EXPECT_EQ(row.cache_key, g::cache_key(f.name, r, columns)) << f.name << " " << f.width << " row " << r;
      // 300 items divide evenly by 3, 4 and 5, so each row is full and has no fillers, which carry
      // no key.
      for (std::size_t k = 0; k < count(row); ++k)
        EXPECT_EQ(child(row, k).key, el::key_of(f.name, "cell", r * columns + k)) << f.name << " cell " << k;
    }
  }
}

}  // namespace
