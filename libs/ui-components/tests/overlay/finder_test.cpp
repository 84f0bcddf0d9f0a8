// The finder's view and update, its progress bar and the grid cursor, read off built elements.

#include <gtest/gtest.h>

#include <cmath>

#include "tree.hpp"
#include "ui_components/palette/finder.hpp"

namespace {

using namespace ui_components::palette;
using gfx::input::KeyCode;
using ui::element::ElementCore;
using ui::element::key_of;
using ui::element::Length;
using ui::runtime::UiTheme;

// Titles run from "prefix 0" to "prefix n-1", so ready("files", 2, "f") holds "f 0" and "f 1".
// With n = 0 the group is still Ready, only without results, which the view tells apart from a
// Pending group.
FinderGroup ready(std::string name, int n, std::string prefix = "hit") {
  Ready r;
  for (int i = 0; i < n; ++i) r.results.push_back({prefix + " " + std::to_string(i), "sub", "det"});
  return FinderGroup{std::move(r), std::move(name)};
}

// Keeps the element tree together with the arena and theme it was built from. Members are
// destroyed in reverse order, so root goes before the arena. The accessors dereference root
// unchecked, so they need a finder that was built open.
struct Built {
  ui::element::FrameArena arena;
  UiTheme theme;
  std::optional<Element<FinderMsg>> root;
  const ElementCore& core() const { return root->core(); }
  const ElementCore& card() const { return *tree::kids(*tree::by_key(core(), key_of("finder-modal")))[0]; }
  const ElementCore& input() const { return *tree::by_key(core(), key_of("finder-input")); }
  // Null when the card has no list, which is a result the tests check; card() and input()
  // dereference their lookup instead, because an open finder must have both.
  const ElementCore* rows() const { return tree::by_key(core(), key_of("finder-rows")); }
  // The footer's right text, or none when the card ends with something else.
  std::optional<std::string> footer_count() const {
    // The footer is known only by its place and kind: the last child of the card, and a Row. A new
    // element added after it would make this and footer_hint() read the wrong thing.
    const auto* last = tree::kids(card()).back();
    if (last->kind != ui::element::ElementKind::Row) return std::nullopt;
    return tree::text_of(*tree::kids(*last).back());
  }
  std::optional<std::string> footer_hint() const {
    const auto* last = tree::kids(card()).back();
    if (last->kind != ui::element::ElementKind::Row) return std::nullopt;
    return tree::text_of(*tree::kids(*last).front());
  }
  // The bar is looked up by its height of 0.35 alone, the value the progress bar test below also
  // expects. If that height changes, this search must change with it, or the States cases that
  // expect no bar would pass without proving anything.
  bool has_bar() const {
    return tree::find(card(), [](const ElementCore& e) { return e.height == Length::fixed(0.35f); }) != nullptr;
  }
  bool has_text(std::string_view s) const { return tree::by_text(core(), s) != nullptr; }
};

// Always builds an open finder, since a closed one gives no element and the accessors would have
// nothing to read. The selection is passed as stored, even past the last result, so tests can
// check how the view clamps it.
std::unique_ptr<Built> build(std::string query, std::vector<FinderGroup> const& groups, bool searching = false,
                             float w = 100, float h = 30, std::uint64_t selected = 0, float time = 0) {
  // On the heap from the start, so the arena and theme handed to the view keep their addresses
  // when the result is returned.
  auto b = std::make_unique<Built>();
  b->root = finder_view(PaletteState{std::move(query), selected, true}, b->arena, b->theme, groups, searching, w, h,
                        time);
  return b;
}

// The expected widths fit the viewport less 8 cells, with 72 as the upper limit: 50 gives 42, 52
// gives 44, and 100 gives 72 rather than 92. The shortened hint belongs to the 42 cell card; at 44
// the full one is already used.
TEST(FinderView, CardWidthAndFooterHint) {
  struct Case {
    float vw;
    float card;
    std::string hint;
  } cases[] = {{50, 42, "esc close"}, {52, 44, "↑↓ move · enter open · esc close"}, {100, 72, "↑↓ move · enter open · esc close"}};
  for (const auto& c : cases) {
    auto b = build("cat", {ready("files", 1)}, false, c.vw);
    EXPECT_EQ(b->card().width, Length::fixed(c.card));
    EXPECT_EQ(b->footer_hint(), c.hint);
  }
}

// Each case fixes which parts of the card appear together. A failed group counts as answered, so
// alone it gives "no matches" and also a list holding its error line. A pending group holds "no
// matches" back even when nothing is searching. Once there are results, the footer shows their
// count instead of "searching…", while the bar stays.
TEST(FinderView, States) {
  struct Case {
    const char* name;
    std::string query;
    std::vector<FinderGroup> groups;
    bool searching;
    bool type_to_search, bar, no_matches, list;
    // No value means the card does not end in a footer row, as with a blank query and no results.
    std::optional<std::string> count;
  } cases[] = {
      {"blank query, no results", "   ", {}, false, true, false, false, false, std::nullopt},
      {"blank query, one result", "   ", {ready("files", 1)}, false, false, false, false, true, "1 results"},
      {"pending and searching", "cat", {FinderGroup{Pending{}, "files"}}, true, false, true, false, false, "searching…"},
      {"searching with a result", "cat", {ready("files", 2)}, true, false, true, false, true, "2 results"},
      {"pending, not searching", "cat", {FinderGroup{Pending{}, "files"}}, false, false, false, false, false, "0 results"},
      {"all answered, none found", "cat", {ready("files", 0)}, false, false, false, true, false, "0 results"},
      {"no groups at all", "cat", {}, false, false, false, true, false, "0 results"},
      {"only a failure", "cat", {FinderGroup{Failed{"index offline"}, "files"}}, false, false, false, true, true,
       "0 results"},
      {"empty query with results and a failure", "",
       {FinderGroup{Failed{"index offline"}, "files"}, ready("tags", 1)}, false, false, false, false, true, "1 results"},
  };
  for (const auto& c : cases) {
    auto b = build(c.query, c.groups, c.searching);
    EXPECT_EQ(b->has_text("type to search"), c.type_to_search) << c.name;
    EXPECT_EQ(b->has_bar(), c.bar) << c.name;
    EXPECT_EQ(b->has_text("no matches"), c.no_matches) << c.name;
    EXPECT_EQ(b->rows() != nullptr, c.list) << c.name;
    EXPECT_EQ(b->footer_count(), c.count) << c.name;
  }
}

// A failure takes one line of the list, naming the group and its error, but adds nothing to the
// result count and does not hide the groups after it.
TEST(FinderView, FailureLineInTheErrorColour) {
  auto b = build("cat", {FinderGroup{Failed{"index offline"}, "files"}, ready("photos", 1)});
  const auto* line = tree::by_text(b->core(), "✕ files: failed: index offline");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->color, b->theme.color(UiTheme::Error));
  EXPECT_EQ(line->height, Length::fixed(1));
  EXPECT_NE(tree::by_text(b->core(), "photos"), nullptr);
  EXPECT_EQ(b->footer_count(), "1 results");
}

// Positions run on across groups and skip the one without results: files holds 0 and 1, tags holds
// 2, 3 and 4. Selection, row keys and Open messages use this number, while indices into the built
// list also count the headers.
TEST(FinderView, GroupsRowsRevealAndBindings) {
  const std::vector<FinderGroup> groups = {ready("files", 2, "f"), FinderGroup{Ready{}, "empty"}, ready("tags", 3, "t")};
  auto b = build("x", groups, false, 100, 30, 3);
  const auto* rows = b->rows();
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(tree::by_text(b->core(), "empty"), nullptr);  // a ready group without results has no header
  // Laid out at the card's width of 72 and in more height than the list needs, so the positions
  // are the natural ones.
  const auto layout = tree::lay_out(*tree::kids(*rows)[0], 72, 100);
  std::vector<float> ys;
  for (const auto& n : layout.children) ys.push_back(n.rect.y);
  // Headers are 1 high and rows 1.5: the files header at 0, its rows at 1 and 2.5, the tags header
  // at 4, its rows at 5, 6.5 and 8.
  EXPECT_EQ(ys, (std::vector<float>{0, 1, 2.5f, 4, 5, 6.5f, 8}));
  const auto list = tree::kids(*tree::kids(*rows)[0]);
  EXPECT_TRUE(list[0]->bold);
  EXPECT_EQ(tree::text_of(*list[0]), "files");
  EXPECT_EQ(tree::text_of(*list[3]), "tags");
  // Two headers and five rows: 2 × 1 + 5 × 1.5 = 9.5. The reveal below asks for 6.5, the top of
  // the selected row.
  EXPECT_EQ(rows->height, Length::fixed(9.5f));
  EXPECT_EQ(rows->handlers->scroll_request->b, 6.5f);
  // Position 3 is the second row of the second group.
  EXPECT_EQ(list[5]->key, ui_components::pair_key("finder-row", 3));
  EXPECT_TRUE(list[5]->selected);
  EXPECT_FALSE(list[4]->selected);
  // A click opens the clicked row's own position, not the selected one, which is 3 here.
  EXPECT_EQ(tree::click<FinderMsg>(*list[4]), FinderMsg(Open{2}));
  const auto parts = tree::kids(*list[5]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(tree::text_of(*parts[1]), "sub");
  // The subtitle takes the free width, which pushes the detail to the right end of the row.
  EXPECT_EQ(parts[1]->width, Length::fill(1));

  // The bindings are read from the text input because it takes the focus on opening, so the list
  // can be driven while typing.
  const auto key = [&](KeyCode k) { return tree::binding<FinderMsg>(b->input(), tree::named(k)); };
  EXPECT_EQ(key(KeyCode::Enter), FinderMsg(Open{3}));
  EXPECT_EQ(key(KeyCode::Up), FinderMsg(Select{2}));
  EXPECT_EQ(key(KeyCode::Down), FinderMsg(Select{4}));
  EXPECT_EQ(key(KeyCode::Escape), FinderMsg(Close{}));
  EXPECT_EQ(b->card().handlers->on_outside_click->get<FinderMsg>(), FinderMsg(Close{}));
  EXPECT_TRUE(b->input().handlers->autofocus);
  EXPECT_EQ(std::get<ui::element::TextInputPayload>(b->input().payload).placeholder, "search everything…");

  // Past the end: clamped to the last result; with none, Enter is not bound and Down stays at 0.
  auto far = build("x", groups, false, 100, 30, 50);
  // Five results end at position 4, so the stored 50 opens 4.
  EXPECT_EQ(tree::binding<FinderMsg>(far->input(), tree::named(KeyCode::Enter)), FinderMsg(Open{4}));
  auto none = build("x", {}, false);
  EXPECT_FALSE(tree::binding<FinderMsg>(none->input(), tree::named(KeyCode::Enter)));
  EXPECT_EQ(tree::binding<FinderMsg>(none->input(), tree::named(KeyCode::Down)), FinderMsg(Select{0}));
  // A short viewport caps the list at three cells.
  EXPECT_EQ(build("x", groups, false, 100, 12)->rows()->height, Length::fixed(3));
}

// A default state is closed. The view can answer with nothing, but the overlay has to return an
// element, so it gives one that takes no room and has no key.
TEST(FinderView, ClosedGivesNoneAndOverlayAZeroSpacer) {
  ui::element::FrameArena a;
  UiTheme theme;
  const std::vector<FinderGroup> groups;
  EXPECT_FALSE(finder_view(PaletteState{}, a, theme, groups, false, 100, 30, 0));
  auto o = finder_overlay(PaletteState{}, a, FinderOverlayArgs{theme, groups, 100, 30, false, 0});
  EXPECT_EQ(o.kind(), ui::element::ElementKind::Spacer);
  EXPECT_EQ(o.core().width, Length::fixed(0));
  EXPECT_FALSE(o.core().key);
  EXPECT_TRUE(o.core().floating);
}

// finder_update changes the state in place and returns an event only when the owner has something
// to do. Setting the same text again resets the selection but reports nothing, so no search is
// repeated for it. Opening and closing keep the query and selection.
TEST(FinderUpdate, Table) {
  struct Case {
    const char* name;
    PaletteState before;
    FinderMsg msg;
    PaletteState after;
    std::optional<FinderEvent> event;
  } cases[] = {
      {"new text", {"ca", 4, true}, Query{"cat"}, {"cat", 0, true}, QueryChanged{"cat"}},
      {"blank text still reported", {"", 0, true}, Query{"   "}, {"   ", 0, true}, QueryChanged{"   "}},
      {"same text: no event, selection reset", {"cat", 4, true}, Query{"cat"}, {"cat", 0, true}, std::nullopt},
      {"select", {"cat", 0, true}, Select{7}, {"cat", 7, true}, std::nullopt},
      {"open", {"cat", 3, true}, Open{3}, {"cat", 3, false}, Opened{3}},
      {"close", {"cat", 3, true}, Close{}, {"cat", 3, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = c.before;
    // The update runs inside this check, so the state comparison must come after it.
    EXPECT_EQ(finder_update(s, c.msg), c.event) << c.name;
    EXPECT_EQ(s, c.after) << c.name;
  }
}

// At width 30 the block is 8.4, which leaves 21.6 to travel; half a sweep, at 1/1.8, puts it at
// 10.8, and a full sweep at 1/0.9 brings it back to 0.
TEST(FinderProgressBar, GeometryFollowsTime) {
  struct Case {
    float t, w, track, block, lead;
  } cases[] = {
      {0, 30, 30, 8.4f, 0},
      {1.0f / 1.8f, 30, 30, 8.4f, 10.8f},
      {1.0f / 0.9f, 30, 30, 8.4f, 0},  // one sweep later, back at the left
      {0, 4, 8, 4, 0},                 // narrow: track 8, block at least 4
  };
  for (const auto& c : cases) {
    const auto g = progress_geometry(c.t, c.w);
    EXPECT_FLOAT_EQ(g.track, c.track);
    EXPECT_NEAR(g.block, c.block, 1e-5);
    EXPECT_NEAR(g.lead, c.lead, 1e-4) << c.t;
  }
  ui::element::FrameArena a;
  UiTheme theme;
  auto bar = progress_bar<FinderMsg>(a, theme, 1.0f / 1.8f, 30);
  // The three parts are the gap before the block, the block, and a filler that takes what is left:
  // 30 − 10.8 − 8.4 = 10.8.
  const auto parts = tree::kids(bar.core());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(bar.core().height, Length::fixed(0.35f));
  EXPECT_NEAR(parts[0]->width.value, 10.8f, 1e-4);
  EXPECT_NEAR(parts[1]->width.value, 8.4f, 1e-5);
  EXPECT_EQ(parts[1]->background, theme.color(UiTheme::Accent));
  EXPECT_EQ(parts[2]->width, Length::fill(1));
}

// The first cases fit 21 / 7 = 3 columns, so 10 items need 4 rows. Item 7 is 2 × 3 + 1, hence row
// 2, column 1. A stored 50 becomes the last item, 9, at row 3, column 0. With no items there is
// still one row and the cursor stays at 0.
TEST(GridCursor, Table) {
  const float nan = std::nanf("");
  struct Case {
    std::uint64_t n;
    float w, c, g;
    std::uint64_t s;
    float m;
    bool b;
    GridCursor cursor;
    std::uint64_t column;
  } cases[] = {
      {10, 20, 6, 1, 0, 0, false, {3, 4, 0, 0, false}, 0},
      {10, 20, 6, 1, 7, 0, false, {3, 4, 2, 7, false}, 1},
      {10, 20, 6, 1, 50, 0, false, {3, 4, 3, 9, false}, 0},
      {0, 20, 6, 1, 5, 0, false, {3, 1, 0, 0, false}, 0},
      {10, nan, 6, 1, 4, 0, false, {1, 10, 4, 4, false}, 0},  // NaN width: one column
      {10, -5, 6, 1, 4, 0, false, {1, 10, 4, 4, true}, 0},  // threshold 0 exceeds the width
      {10, 20, 0, 0, 4, 0, false, {20, 1, 0, 4, false}, 4},  // cell width below 1 counts as 1
      {10, 20, 6, 1, 0, 30, false, {3, 4, 0, 0, true}, 0},
      {10, 20, 6, 1, 0, 0, true, {3, 4, 0, 0, true}, 0},
  };
  for (const auto& c : cases) {
    const auto [cursor, column] = grid_cursor(c.n, c.w, c.c, c.g, c.s, c.m, c.b);
    EXPECT_EQ(cursor, c.cursor) << c.n << " " << c.w << " " << c.s;
    EXPECT_EQ(column, c.column) << c.n << " " << c.w << " " << c.s;
  }
  // 1e30 is far beyond what 64 bits hold, and converting such a float to an integer is undefined
  // in C++, so the column count must stop at the largest value.
  EXPECT_EQ(grid_cursor(1, 1e30f, 1, 0, 0, 0, false).first.columns, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
