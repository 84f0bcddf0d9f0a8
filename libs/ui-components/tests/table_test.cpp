/*
 * Tests the table widget from typed query to drawn tree. suggestions proposes completions for the
 * last word of the query, update applies one message to a TableState and may return an activated
 * row, and view builds an element tree from the specification, the state and the rows. The view
 * tests walk that tree by child index and read the messages stored in its handlers, so they depend
 * on the exact nesting. Selections are positions among the visible rows, while activation reports
 * an index into the input rows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ui_components/table/table.hpp"

namespace {

namespace t = ui_components::table;
namespace el = ui::element;
using el::ElementCore;
using el::ElementKind;
using el::FrameArena;
using el::Length;
using ui::runtime::UiTheme;
using Rows = std::vector<t::Row>;

const t::TableColumn kColumns[] = {{"Status", Length::fixed(10)}, {"Start date", Length::fixed(12)},
                                   {"name", Length::fixed(8)}};

// Keeps only the labels, so that a case can state labels and completions separately.
std::vector<std::string> labels(const std::vector<t::TableSuggestion>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.label);
  return out;
}

TEST(TableSuggestions, Cases) {
  // "Open" and "open" differ only in case, and the last row has no second or third cell.
  const Rows rows = {{"Open", "2024", "typo"}, {"open", "2023", "tyre"}, {"opened", "", "tax"}, {"closed"}};
  struct Case {
    const char* query;
    std::vector<std::string> labels;
    std::vector<std::string> completions;
  };
  // A completion replaces just the word being typed and keeps what stands before it, including the
  // field name as typed: "x name:ty" becomes "x name:typo". Values equal but for case are offered
  // once, in their first spelling, and a value already typed in full isn't offered, so status:open
  // leaves only "opened". The wide space U+3000 separates words like an ordinary one.
  const Case cases[] = {
      {"sta", {"Status:", "Start date:"}, {"Status:", "Start date:"}},
      {"status", {}, {}},
      {"status:op", {"Open", "opened"}, {"status:Open", "status:opened"}},
      {"status!=op", {"Open", "opened"}, {"status!=Open", "status!=opened"}},
      {"name ty", {}, {}},  // "ty" names no column
      {"name:ty", {"typo", "tyre"}, {"name:typo", "name:tyre"}},
      {"x name:ty", {"typo", "tyre"}, {"x name:typo", "x name:tyre"}},
      {"status:open", {"opened"}, {"status:opened"}},
      {"status ", {}, {}},
      {"", {}, {}},
      {"zz:x", {}, {}},
      {"x\u3000sta", {"Status:", "Start date:"}, {"x\u3000Status:", "x\u3000Start date:"}},
  };
  for (const auto& c : cases) {
    const auto got = t::suggestions(kColumns, rows, c.query);
    EXPECT_EQ(labels(got), c.labels) << c.query;
    std::vector<std::string> completions;
    for (const auto& s : got) completions.push_back(s.completion);
    EXPECT_EQ(completions, c.completions) << c.query;
  }
}

TEST(TableSuggestions, AtMostFiveFromTheFirst2000Rows) {
  Rows rows;
  // The 2000 rows hold just three distinct values, so the limit of five can't be what hides
  // "a-late"; it is missing because it stands in row 2001.
  for (int i = 0; i < 2000; ++i) rows.push_back({"a" + std::to_string(i % 3)});
  rows.push_back({"a-late"});
  EXPECT_EQ(labels(t::suggestions(kColumns, rows, "status:a")), (std::vector<std::string>{"a0", "a1", "a2"}));
  Rows many;
  // Ten distinct matching values show the cut to five.
  for (int i = 0; i < 10; ++i) many.push_back({"v" + std::to_string(i)});
  EXPECT_EQ(t::suggestions(kColumns, many, "status:v").size(), 5u);
  std::vector<t::TableColumn> cols;
  std::vector<std::string> titles;
  for (int i = 0; i < 8; ++i) titles.push_back("col" + std::to_string(i));
  for (const auto& s : titles) cols.push_back({s, Length::fixed(3)});
  // All eight titles start with "co"; the first five are kept in column order.
  EXPECT_EQ(labels(t::field_suggestions(cols, "co", "")),
            (std::vector<std::string>{"col0:", "col1:", "col2:", "col3:", "col4:"}));
}

TEST(TableUpdate, Table) {
  using S = t::TableState;
  struct Step {
    t::TableMsg msg;
    // What update returns for this step. An empty value means the message is handled inside the
    // table, and the cases write it both as std::nullopt and as {}.
    std::optional<std::uint64_t> result;
  };
  struct Case {
    const char* name;
    S start;
    std::vector<Step> steps;
    S end;
  };
  // The expected states are built from one another, each changing only the fields that its
  // messages should change. Whole states are compared, so an unexpected change to another field
  // fails as well.
  S sorted_unsorted;
  S col0_dir1 = sorted_unsorted;
  col0_dir1.sort_direction = 1;
  S col0_dir0 = col0_dir1;
  col0_dir0.sort_direction = 0;
  S col1_dir1 = col0_dir1;
  col1_dir1.sort_column = 1;
  // No selection is set here, because the query removes the one made by Select{4}. The reveal flag
  // raised by that selection stays.
  S selected_then_query;
  selected_then_query.query = "x";
  selected_then_query.reveal = true;
  // Selection, query, sorting, focus and scroll get values unlike a fresh state's, so Activate
  // can't reset one of them unnoticed.
  S full;
  full.selected = 3;
  full.query = "q";
  full.sort_column = 2;
  full.sort_direction = 0;
  full.focus_generation = 9;
  full.scroll = el::ScrollState{0, 4, 10, 100, 10, 20};
  full.reveal = true;
  S wrapped;
  // The next focus request adds one to the largest 64-bit value, which wraps to 0 and so gives a
  // state equal to a fresh one.
  wrapped.focus_generation = std::numeric_limits<std::uint64_t>::max();
  S wrapped_end;
  S scrolled = selected_then_query;
  scrolled.reveal = false;
  scrolled.scroll = el::ScrollState{1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"first sort ascends", {}, {{t::Sort{0}, std::nullopt}}, col0_dir1},
      {"second sort descends", {}, {{t::Sort{0}, {}}, {t::Sort{0}, {}}}, col0_dir0},
      {"third ascends again", {}, {{t::Sort{0}, {}}, {t::Sort{0}, {}}, {t::Sort{0}, {}}}, col0_dir1},
      {"another column ascends", {}, {{t::Sort{0}, {}}, {t::Sort{1}, {}}}, col1_dir1},
      {"a query clears the selection, reveal stays", {}, {{t::Select{4}, {}}, {t::Query{"x"}, {}}}, selected_then_query},
      {"a scroll report clears reveal",
       {},
       {{t::Select{4}, {}}, {t::Query{"x"}, {}}, {t::Scrolled{{1, 2, 3, 4, 5, 6}}, {}}},
       scrolled},
      {"activate changes nothing", full, {{t::Activate{7}, 7}}, full},
      {"focus wraps", wrapped, {{t::FocusQuery{}, {}}}, wrapped_end},
  };
  for (const auto& c : cases) {
    // The steps work on a copy and build on each other: the second Sort{0} descends only because
    // the first one left column 0 ascending.
    S s = c.start;
    for (const auto& step : c.steps) EXPECT_EQ(t::update(s, step.msg), step.result) << c.name;
    EXPECT_EQ(s, c.end) << c.name;
  }
}

// ---- the element tree ----

const ElementCore& child(const ElementCore& e, std::size_t i) {
  // A Scroll element keeps its single child in the payload instead of the children list, and the
  // index is ignored for it.
  if (e.kind == ElementKind::Scroll) return *std::get<el::ScrollPayload>(e.payload).child;
  return e.children_list()[i];
}
// Looks only at the children list, so it must not be used on a Scroll element to count its
// content.
std::size_t count(const ElementCore& e) { return e.children_list().size(); }
std::string_view text_of(const ElementCore& e) { return std::get<el::TextPayload>(e.payload).text; }
template <class T>
const T& msg(const el::OptMsg& slot) {
  // The slot must be filled. std::get throws when the stored message is of another type, which
  // fails the test.
  return std::get<T>(slot->get<t::TableMsg>());
}
// Gives the message bound to a key code, or null if the element has no handlers or no such
// binding. The tests use code 0 for Enter, 1 for Tab, 5 for Up and 6 for Down. The pointer leads
// into the element tree and is valid only as long as that tree.
const t::TableMsg* binding(const ElementCore& e, std::uint8_t code) {
  if (!e.handlers) return nullptr;
  for (const auto& b : e.handlers->key_bindings)
    if (b.key.code == code) return &b.message.get<t::TableMsg>();
  return nullptr;
}

Rows numbered(std::size_t n) {
  Rows rows;
  // The second cell is the row's own number, so sorting by column 1 gives an order that is easy to
  // predict.
  for (std::size_t i = 0; i < n; ++i) rows.push_back({i % 2 ? "open" : "closed", std::to_string(i), "r" + std::to_string(i)});
  return rows;
}

TEST(TableView, RowWindowAndSpacers) {
  FrameArena a;
  const UiTheme theme;
  const Rows rows = numbered(1000);
  const t::TableSpec spec{kColumns, "tbl", true, false};
  t::TableState state;
  // The offset lies inside row 100 and the 20 high viewport ends at 120.4, inside row 120. Rows
  // 100 to 120 are therefore built, 21 in all, with spacers of 100 above and 1000 - 121 = 879
  // below.
  state.scroll = el::ScrollState{0, 100.4f, 40, 1000, 40, 20};
  auto root = t::view(spec, a, theme, state, rows);
  const auto& outer = root.core();
  ASSERT_EQ(outer.kind, ElementKind::Column);
  // With the query row switched on the column holds the query row, the header and the navigable
  // body; without it the later tests find the header at index 0.
  ASSERT_EQ(count(outer), 3u);
  const auto& count_text = child(child(outer, 0), 1);
  // Rows left after filtering, then all rows.
  EXPECT_EQ(text_of(count_text), "1000 / 1000");
  const auto& nav = child(outer, 2);
  EXPECT_EQ(nav.key, el::key_of("tbl", "nav"));
  const auto& body = child(nav, 0);
  EXPECT_EQ(body.key, el::key_of("tbl", "body"));
  const auto& list = child(body, 0);
  ASSERT_EQ(count(list), 21u + 2u);
  EXPECT_EQ(child(list, 0).height, Length::fixed(100));
  EXPECT_EQ(child(list, 22).height, Length::fixed(879));
  EXPECT_EQ(child(list, 1).key, el::key_of("tbl", "row", 100));
  EXPECT_EQ(child(list, 21).key, el::key_of("tbl", "row", 120));
  // Down and Up with no selection both select position 0; no Enter.
  EXPECT_EQ(std::get<t::Select>(*binding(nav, 6)).position, 0u);
  EXPECT_EQ(std::get<t::Select>(*binding(nav, 5)).position, 0u);
  EXPECT_EQ(binding(nav, 0), nullptr);
  // An odd position has the faded panel background, an even one none.
  EXPECT_FALSE(child(list, 1).background.has_value());
  ASSERT_TRUE(child(list, 2).background.has_value());
  EXPECT_FLOAT_EQ(child(list, 2).background->a, theme.color(UiTheme::Panel).a * 0.45f);
  // Handlers carry the position in the whole visible list, not the place in the built window: the
  // second built row is 101. A click on an unselected row only selects it, since the last flag of
  // the specification is false.
  EXPECT_EQ(msg<t::Select>(child(list, 2).handlers->on_click).position, 101u);
}

TEST(TableView, WindowEdgeCases) {
  struct Case {
    const char* name;
    std::optional<el::ScrollState> scroll;
    std::uint64_t n;
    std::uint64_t first, last;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The end is one past the row holding the viewport's lower edge, limited to the row count:
  // offset 0 and height 3 give 0 to 4. NaN and negative numbers must be replaced before
  // conversion, because converting them to an unsigned integer is undefined. An offset past the
  // end gives an empty window at 100.
  const Case cases[] = {
      {"no report: at most 64", std::nullopt, 1000, 0, 64},
      {"no report, few rows", std::nullopt, 10, 0, 10},
      {"NaN viewport height counts as 0", el::ScrollState{0, 5, 0, 0, 0, nan}, 100, 5, 6},
      {"NaN offset counts as 0", el::ScrollState{0, nan, 0, 0, 0, 3}, 100, 0, 4},
      {"offset past the end", el::ScrollState{0, 1e30f, 0, 0, 0, 10}, 100, 100, 100},
      {"huge viewport", el::ScrollState{0, 0, 0, 0, 0, 1e30f}, 100, 0, 100},
      {"negative offset", el::ScrollState{0, -7, 0, 0, 0, 2}, 100, 0, 3},
  };
  for (const auto& c : cases) {
    const auto w = t::row_window(c.scroll, c.n, 1.0f);
    EXPECT_EQ(w.first, c.first) << c.name;
    EXPECT_EQ(w.last, c.last) << c.name;
  }
  // Rows 1.5 tall: the window and spacers count rows of that height.
  const auto w = t::row_window(el::ScrollState{0, 30, 0, 0, 0, 15}, 100, 1.5f);
  // 30 / 1.5 = 20 is the first row; the lower edge 45 / 1.5 = 30 falls in row 30, so the end is
  // 31.
  EXPECT_EQ(w.first, 20u);
  EXPECT_EQ(w.last, 31u);
}

TEST(TableView, SelectionClampedAndBindings) {
  FrameArena a;
  const UiTheme theme;
  const Rows rows = numbered(5);
  const t::TableSpec spec{kColumns, "tbl", false, false};
  t::TableState state;
  // Only five rows are visible, so 9 counts as the last position, 4.
  state.selected = 9;
  state.reveal = true;
  state.sort_column = 1;
  state.sort_direction = 0;  // rows shown 4, 3, 2, 1, 0
  auto root = t::view(spec, a, theme, state, rows);
  const auto& outer = root.core();
  ASSERT_EQ(count(outer), 2u);  // no query row
  const auto& header = child(outer, 0);
  EXPECT_EQ(text_of(child(header, 1)), "Start date ▼");
  EXPECT_EQ(child(header, 1).color, theme.color(UiTheme::Accent));
  EXPECT_EQ(text_of(child(header, 0)), "Status");
  EXPECT_EQ(child(header, 0).color, theme.color(UiTheme::MutedText));
  EXPECT_EQ(msg<t::Sort>(child(header, 2).handlers->on_click).column, 2u);
  const auto& nav = child(outer, 1);
  EXPECT_EQ(std::get<t::Activate>(*binding(nav, 0)).row, 0u);  // position 4 shows row 0
  // Down stays on the last position and Up moves from the clamped 4, not from the stored 9.
  EXPECT_EQ(std::get<t::Select>(*binding(nav, 6)).position, 4u);
  EXPECT_EQ(std::get<t::Select>(*binding(nav, 5)).position, 3u);
  const auto& body = child(nav, 0);
  ASSERT_TRUE(body.handlers->scroll_request);
  // The request is for the row at height 4, its position, and it is one row tall.
  EXPECT_EQ(*body.handlers->scroll_request, (el::ScrollRequest{el::ScrollRequest::Reveal, 0, 4, 1, 1}));
  // Index 0 is the upper spacer, so position 4 is child 5.
  const auto& last = child(child(body, 0), 5);
  EXPECT_EQ(last.key, el::key_of("tbl", "row", 0));
  EXPECT_EQ(last.background, theme.color(UiTheme::RaisedPanel));
  // The row is already selected, so a click activates it even though activation on a first click
  // is off.
  EXPECT_EQ(msg<t::Activate>(last.handlers->on_click).row, 0u);
  EXPECT_EQ(child(last, 0).color, theme.color(UiTheme::Accent));
  // With no visible rows: nothing highlighted, no Enter, no reveal.
  state.query = "nothing-matches";
  auto empty = t::view(spec, a, theme, state, rows);
  const auto& nav2 = child(empty.core(), 1);
  EXPECT_EQ(binding(nav2, 0), nullptr);
  EXPECT_FALSE(child(nav2, 0).handlers->scroll_request.has_value());
}

TEST(TableView, HeaderMarksFollowTheSortClicks) {
  FrameArena a;
  const UiTheme theme;
  const t::TableSpec spec{kColumns, "tbl", false, false};
  t::TableState state;
  // Rebuilds the header from the captured state at each call, so each check sees the effect of the
  // update just before it.
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& c : t::header_cells(spec, state, theme, a)) out.emplace_back(text_of(c.core()));
    return out;
  };
  using V = std::vector<std::string>;
  // A fresh state is unsorted and shows no mark.
  EXPECT_EQ(titles(), (V{"Status", "Start date", "name"}));
  t::update(state, t::Sort{2});
  EXPECT_EQ(titles(), (V{"Status", "Start date", "name ▲"}));
  t::update(state, t::Sort{2});
  EXPECT_EQ(titles(), (V{"Status", "Start date", "name ▼"}));
  // Sorting by another column moves the mark there and starts ascending again, though column 2 was
  // descending.
  t::update(state, t::Sort{0});
  EXPECT_EQ(titles(), (V{"Status ▲", "Start date", "name"}));
}

TEST(TableView, ActivateOnClick) {
  FrameArena a;
  const UiTheme theme;
  const Rows rows = numbered(3);
  // The last flag is true here, so one click activates a row that isn't selected.
  const t::TableSpec spec{kColumns, "tbl", false, true};
  auto root = t::view(spec, a, theme, t::TableState{}, rows);
  // Without a query row the path is navigable part, scroll, list, then index 2 for row 1 behind
  // the spacer.
  const auto& row1 = child(child(child(child(root.core(), 1), 0), 0), 2);
  EXPECT_EQ(msg<t::Activate>(row1.handlers->on_click).row, 1u);
}

TEST(TableView, SuggestionPanel) {
  FrameArena a;
  const UiTheme theme;
  Rows rows = numbered(3);
  rows.push_back({"a-very-long-status-value-of-30c"});
  const t::TableSpec spec{kColumns, "tbl", true, false};
  struct Case {
    const char* query;
    float width;
    std::size_t rows;
  };
  // The longest label for "sta", "Start date:", has 11 characters and the panel is 26 wide; the 31
  // character status value widens it to 41.
  const Case cases[] = {{"sta", 26, 2}, {"status:a", 41, 1}};
  for (const auto& c : cases) {
    t::TableState state;
    state.query = c.query;
    auto root = t::view(spec, a, theme, state, rows);
    const auto& stack = root.core();
    // The root is a Stack only while there are suggestions: the table is its first child and the
    // floating overlay its second.
    ASSERT_EQ(stack.kind, ElementKind::Stack) << c.query;
    const auto& overlay = child(stack, 1);
    EXPECT_TRUE(overlay.floating);
    // An element three high comes first in the overlay and pushes the panel down by that much.
    EXPECT_EQ(child(overlay, 0).height, Length::fixed(3));
    const auto& panel = child(child(overlay, 1), 0);
    EXPECT_EQ(panel.width, Length::fixed(c.width)) << c.query;
    EXPECT_EQ(panel.border(), theme.color(UiTheme::FloatingBorder));
    ASSERT_EQ(count(panel), c.rows);
    const auto& first = child(panel, 0);
    EXPECT_EQ(first.key, el::key_of("tbl", "suggest", 0));
    EXPECT_EQ(text_of(child(first, 1)), "tab");
    EXPECT_EQ(child(first, 0).color, theme.color(UiTheme::Accent));
    // Tab on the input takes the first completion; a click takes the row's.
    const auto& input = child(child(child(stack, 0), 0), 0);
    EXPECT_EQ(input.key, el::key_of("tbl", "query"));
    EXPECT_EQ(std::get<t::Query>(*binding(input, 1)).text, std::get<t::Query>(first.handlers->on_click->get<t::TableMsg>()).text);
  }
  t::TableState state;
  state.query = "status";
  // "status" has no suggestions, so the plain column is returned with no stack around it.
  EXPECT_EQ(t::view(spec, a, theme, state, rows).core().kind, ElementKind::Column);
}

}  // namespace
