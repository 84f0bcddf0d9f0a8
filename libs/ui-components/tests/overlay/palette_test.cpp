// The command palette's matching, view and state update, read off the built elements.

#include <gtest/gtest.h>

#include <array>

#include <fmt/format.h>

#include "tree.hpp"
#include "ui_components/palette/palette.hpp"

namespace {

using namespace ui_components::palette;
using gfx::input::KeyCode;
using ui::element::key_of;
using ui::element::Length;
using ui::runtime::UiTheme;

// The tests name these items by index, for example 2 and 12 for "gt" or 4, 17 and 18 for "do", and
// expect a total of 25. Reordering, inserting or renaming entries means updating those numbers.
const std::array<PaletteItem, 25> kCommands = {{
    {"Open File", "Ctrl+O"},     {"Save File", "Ctrl+S"},  {"Go To Line", "Ctrl+L"}, {"Close Tab", "Ctrl+W"},
    {"New Window", "Ctrl+Shift+N"}, {"Find", "Ctrl+F"},    {"Replace", "Ctrl+H"},    {"Show Sidebar", "Ctrl+B"},
    {"Zoom In", "Ctrl+="},       {"Zoom Out", "Ctrl+-"},   {"Reload", "F5"},         {"Quit", "Ctrl+Q"},
    {"Jump To Mark", "Ctrl+G then T"}, {"Copy Path", ""},  {"Rename", "F2"},         {"Delete", "Del"},
    {"Select All", "Ctrl+A"},    {"Undo", "Ctrl+Z"},       {"Redo", "Ctrl+Y"},       {"Print", "Ctrl+P"},
    {"Help", "F1"},              {"About", ""},            {"Preferences", "Ctrl+,"}, {"Duplicate", "Ctrl+D"},
    {"Sort Lines", "F9"},
}};

// 15 items named "match k" among 20.
std::vector<PaletteItem> fifteen_of_twenty() {
  // Static, so the strings outlive every vector of items made from them, whether or not an item
  // copies its text.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> v;
    // Indices 3, 7, 11, 15 and 19 become "other", so the matches are not contiguous and a row's
    // number differs from its item's index from the fourth match on.
    for (int i = 0; i < 20; ++i) v.push_back((i % 4 == 3 ? "other " : "match ") + std::to_string(i));
    return v;
  }();
  std::vector<PaletteItem> items;
  for (const auto& l : labels) items.push_back({l, ""});
  return items;
}

// Holds the arena and theme next to the tree built from them, with root declared last so that it
// is destroyed first. Except for rows(), the accessors assume that the elements they look up
// exist.
struct Built {
  ui::element::FrameArena arena;
  UiTheme theme;
  std::optional<Element<PaletteMsg>> root;
  const ui::element::ElementCore& core() const { return root->core(); }
  const ui::element::ElementCore& card() const {
    return *tree::kids(*tree::by_key(core(), key_of("palette-modal")))[0];
  }
  const ui::element::ElementCore& input() const { return *tree::by_key(core(), key_of("palette-input")); }
  // Returns an empty vector when there is no list, so loops over the rows simply do nothing. The
  // rows are the children of the column inside the scroll element.
  std::vector<const ui::element::ElementCore*> rows() const {
    std::vector<const ui::element::ElementCore*> out;
    if (const auto* s = tree::by_key(core(), key_of("palette-rows")))
      for (const auto* r : tree::kids(*tree::kids(*s)[0])) out.push_back(r);
    return out;
  }
  // The count is the last child of the footer, which in turn is the last child of the card;
  // anything added after either would be read in its place.
  std::string count_text() const {
    const auto& card_kids = tree::kids(card());
    return tree::text_of(*tree::kids(*card_kids.back()).back());
  }
  // Gives no value when the input does not bind the key, which is how the tests see that Enter
  // does nothing without matches.
  std::optional<PaletteMsg> key(KeyCode k) const { return tree::binding<PaletteMsg>(input(), tree::named(k)); }
};

// The state is taken as given, so a closed one would leave root empty and the accessors unusable.
// The heap object keeps the arena and theme at one address after the return.
std::unique_ptr<Built> build(const PaletteState& s, std::span<const PaletteItem> items, float w = 100, float h = 30) {
  auto b = std::make_unique<Built>();
  b->root = view(s, b->arena, b->theme, items, w, h);
  return b;
}

PaletteState open_with(std::string query, std::uint64_t selected = 0) { return PaletteState{std::move(query), selected, true}; }

// The letters of a query must appear in order but need not be adjacent, and case is ignored: "gt"
// finds "Go To Line". A match gives the item's index in the full list, and the view's count has to
// agree with it.
TEST(PaletteMatching, QueriesAndCountTexts) {
  // Counted from the table rather than written down: 12 commands have a space in the label or
  // detail, so the query " " shows "12 of 25". A single space is a real query here, unlike the
  // empty one, which shows just the total.
  std::size_t with_space = 0;
  for (const auto& i : kCommands)
    with_space += (i.label.find(' ') != std::string_view::npos || i.detail.find(' ') != std::string_view::npos);
  struct Case {
    std::string query;
    std::vector<std::uint64_t> expect;  // empty: check only the count
    std::string count;
  } cases[] = {
      {"", {}, "25"},
      {"gt", {2, 12}, "2 of 25"},  // by label (Go To Line) and by detail only (Ctrl+G then T)
      {"GT", {2, 12}, "2 of 25"},
      {" ", {}, fmt::format("{} of 25", with_space)},
      {"qqq", {}, "0 of 25"},
  };
  for (const auto& c : cases) {
    const auto m = matches(kCommands, c.query);
    // An empty expectation means unchecked, not "no matches"; for "qqq" the count text alone
    // proves that nothing was found.
    if (!c.expect.empty()) {
      EXPECT_EQ(m, c.expect) << c.query;
    }
    auto b = build(open_with(c.query), kCommands);
    EXPECT_EQ(b->count_text(), c.count) << c.query;
  }
  EXPECT_EQ(matches(kCommands, "").size(), 25u);
  // The empty query accepts even an item without any text, while any letter rejects it.
  EXPECT_TRUE(item_matches("", PaletteItem{"", ""}));
  EXPECT_FALSE(item_matches("x", PaletteItem{"", ""}));
  // An empty item list: "no matches" and the count 0 (0 of 0 with a query).
  EXPECT_EQ(build(open_with(""), {})->count_text(), "0");
  EXPECT_EQ(build(open_with("a"), {})->count_text(), "0 of 0");
  EXPECT_NE(tree::by_text(build(open_with("a"), {})->core(), "no matches"), nullptr);
}

// The view may return nothing for a closed palette, but the overlay must return an element. The
// key tells the two states apart: an open overlay has one, the closed spacer has none.
TEST(PaletteView, ClosedGivesNoneAndOverlayAZeroSpacer) {
  ui::element::FrameArena a;
  UiTheme theme;
  PaletteState closed;
  EXPECT_FALSE(view(closed, a, theme, kCommands, 100, 30));
  auto o = overlay(closed, a, OverlayArgs{theme, kCommands, 100, 30});
  EXPECT_EQ(o.kind(), ui::element::ElementKind::Spacer);
  EXPECT_EQ(o.core().width, Length::fixed(0));
  EXPECT_EQ(o.core().height, Length::fixed(0));
  EXPECT_FALSE(o.core().key);
  EXPECT_TRUE(o.core().floating);  // takes no layer over the screen
  EXPECT_TRUE(overlay(open_with(""), a, OverlayArgs{theme, kCommands, 100, 30}).core().key);
}

// Fifteen items match but only ten get a row, and ten rows of 1.5 make the list 15 high. A
// viewport 12 high leaves 3 cells for it; the ten rows are still built and scroll. The footer
// counts the matches, not the rows.
TEST(PaletteView, RowsListHeightAndCardWidth) {
  const auto items = fifteen_of_twenty();
  struct Case {
    float vw, vh;
    float list_h, card_w;
  } cases[] = {{100, 25, 15, 52}, {100, 30, 15, 52}, {40, 12, 3, 32}, {24, 40, 15, 20}};
  for (const auto& c : cases) {
    auto b = build(open_with("match"), items, c.vw, c.vh);
    EXPECT_EQ(b->rows().size(), 10u);
    const auto* rows = tree::by_key(b->core(), key_of("palette-rows"));
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->height, Length::fixed(c.list_h)) << c.vw << "x" << c.vh;
    EXPECT_EQ(b->card().width, Length::fixed(c.card_w)) << c.vw;
    EXPECT_EQ(b->count_text(), "15 of 20");
  }
  // The expected widths fit the viewport less 8 cells, kept between 20 and 52: 40 gives 32, 24
  // gives 20 instead of 16, and 100 gives 52 instead of 92.
  EXPECT_EQ(card_width(24), 20);
  EXPECT_EQ(card_width(40), 32);
  EXPECT_EQ(card_width(100), 52);
}

// The stored selection may lie past the shown rows, so the view clamps it first and works out Up,
// Down and Enter from the clamped row. Both ends hold: Up on the first row selects 0 again, and
// Down on the last row selects that row again.
TEST(PaletteView, KeyBindingsAndSelection) {
  const auto items = fifteen_of_twenty();
  // Translates a row into an item index. Because 3, 7 and 11 do not match, the tenth match m[9] is
  // item 12, which is what Enter must open on the tenth row.
  const auto m = matches(items, "match");
  struct Case {
    const char* name;
    std::span<const PaletteItem> items;
    std::string query;
    std::uint64_t selected;
    std::optional<PaletteMsg> up, down, enter;
    std::optional<std::size_t> highlighted_row;
  } cases[] = {
      {"no matches", kCommands, "qqq", 0, Select{0}, Select{0}, std::nullopt, std::nullopt},
      {"top", kCommands, "", 0, Select{0}, Select{1}, Open{0}, 0},
      {"stored 7 of 3", kCommands, "do", 7, Select{1}, Select{2}, Open{18}, 2},
      // Rows exist for the first ten matches only: the highlight stops at the tenth row and Enter
      // opens the tenth match.
      {"15 matches, at row 9", items, "match", 9, Select{8}, Select{9}, Open{m[9]}, 9},
      {"15 matches, stored 12", items, "match", 12, Select{8}, Select{9}, Open{m[9]}, 9},
  };
  // The "do" case relies on this result: a stored 7 is clamped to row 2, whose item is 18. If the
  // command table changes, the test stops here instead of failing less clearly further down.
  ASSERT_EQ(matches(kCommands, "do"), (std::vector<std::uint64_t>{4, 17, 18}));
  for (const auto& c : cases) {
    auto b = build(open_with(c.query, c.selected), c.items);
    EXPECT_EQ(b->key(KeyCode::Up), c.up) << c.name;
    EXPECT_EQ(b->key(KeyCode::Down), c.down) << c.name;
    EXPECT_EQ(b->key(KeyCode::Enter), c.enter) << c.name;
    EXPECT_EQ(b->key(KeyCode::Escape), PaletteMsg(Close{})) << c.name;
    const auto rows = b->rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      // An empty optional equals no row number, so in a case without a highlight any row that did
      // exist would have to be plain.
      const bool hi = c.highlighted_row == r;
      EXPECT_EQ(rows[r]->background.has_value(), hi) << c.name << " row " << r;
      const auto& label = *tree::kids(*rows[r])[0];
      EXPECT_EQ(label.bold, hi) << c.name << " row " << r;
      if (hi) {
        EXPECT_EQ(*rows[r]->background, b->theme.color(UiTheme::Panel));
        EXPECT_EQ(*label.color, b->theme.color(UiTheme::Accent));
      }
    }
    // The list is asked to bring the highlighted row into view: row 9 starts at 9 × 1.5 = 13.5 and
    // is 1.5 high. Without a highlighted row there may be no list to look at.
    if (c.highlighted_row) {
      const auto* s = tree::by_key(b->core(), key_of("palette-rows"));
      const auto& req = *s->handlers->scroll_request;
      EXPECT_EQ(req.kind, ui::element::ScrollRequest::Reveal);
      EXPECT_EQ(req.b, static_cast<float>(*c.highlighted_row) * 1.5f) << c.name;
      EXPECT_EQ(req.d, 1.5f);
    }
  }
}

// Keys follow the item and not its place, so state the interface keeps by key stays with the same
// command while the query narrows the list.
TEST(PaletteView, RowsKeyedByItemIndexAndClickOpensIt) {
  auto all = build(open_with(""), kCommands);
  auto some = build(open_with("gt"), kCommands);
  ASSERT_EQ(some->rows().size(), 2u);
  // Item 12's row keeps its key whether it is the 13th or the 2nd row.
  EXPECT_EQ(some->rows()[1]->key, ui_components::pair_key("palette-item", 12));
  EXPECT_EQ(all->rows()[2]->key, ui_components::pair_key("palette-item", 2));
  EXPECT_EQ(some->rows()[0]->key, all->rows()[2]->key);
  // The two key functions give different keys for the same name and number, so code that looks up
  // a row must use pair_key as well.
  EXPECT_NE(ui_components::pair_key("palette-item", 12), key_of("palette-item", "", 12));
  // A click on the row that is not highlighted opens that row's item.
  EXPECT_EQ(tree::click<PaletteMsg>(*some->rows()[1]), PaletteMsg(Open{12}));
  // Detail text at the right end, a growing spacer in the middle.
  const auto parts = tree::kids(*some->rows()[1]);
  // Label, spacer, detail: the spacer takes the free width between the two texts.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(tree::text_of(*parts[0]), "Jump To Mark");
  EXPECT_EQ(parts[1]->kind, ui::element::ElementKind::Spacer);
  EXPECT_EQ(tree::text_of(*parts[2]), "Ctrl+G then T");
  EXPECT_EQ(some->rows()[1]->height, Length::fixed(1.5f));
  EXPECT_EQ(some->rows()[1]->padding, (ui::element::Padding{0, 1, 0, 1}));
}

TEST(PaletteView, ModalFrameInputAndCard) {
  auto b = build(open_with("gt"), kCommands);
  const auto& scrim = b->core();
  EXPECT_EQ(scrim.key, key_of("palette-modal", "scrim"));
  EXPECT_EQ(scrim.background, b->theme.color(UiTheme::Shadow));
  EXPECT_EQ(scrim.transition(), 0.12f);
  EXPECT_FALSE(scrim.transition_offset());
  const auto* holder = tree::by_key(scrim, key_of("palette-modal"));
  EXPECT_EQ(holder->transition(), 0.18f);
  EXPECT_EQ(holder->transition_offset(), (gfx::scene::Vec2{0, 1.5f}));
  EXPECT_EQ(tree::kids(scrim)[0]->height, Length::fixed(2));  // top offset 2
  // The growing part below takes the remaining height, so the card stays near the top instead of
  // being centred.
  EXPECT_EQ(tree::kids(scrim)[2]->height, Length::fill(1));

  const auto& card = b->card();
  EXPECT_EQ(card.handlers->on_outside_click->get<PaletteMsg>(), PaletteMsg(Close{}));
  EXPECT_EQ(card.background, b->theme.color(UiTheme::PaletteBackground));
  EXPECT_EQ(card.border(), b->theme.color(UiTheme::PaletteBorder));
  auto shadow = b->theme.color(UiTheme::Shadow);
  // The card's shadow is the theme's shadow colour at 45% of its opacity, while the scrim uses the
  // same colour unchanged.
  shadow.a *= 0.45f;
  EXPECT_EQ(card.shadow(), (ui::element::ShadowStyle{shadow, 1.5f, 0, 0.5f}));

  const auto& input = b->input();
  EXPECT_TRUE(input.handlers->autofocus);
  const auto& p = std::get<ui::element::TextInputPayload>(input.payload);
  EXPECT_EQ(p.value, "gt");
  EXPECT_EQ(p.placeholder, "search…");
  // The input reports the whole new text rather than the typed character, so the update can store
  // it as it is.
  EXPECT_EQ(p.on_change("gtx").get<PaletteMsg>(), PaletteMsg(Query{"gtx"}));
  EXPECT_EQ(input.height, Length::fixed(1.5f));

  const auto footer = tree::kids(*tree::kids(card).back());
  EXPECT_EQ(tree::text_of(*footer[0]), "↑↓ move · enter open · esc close");
  EXPECT_TRUE(footer[0]->dim);
  EXPECT_TRUE(footer[2]->dim);
}

// The update does not know the item list, so it stores a selection such as 99 unchanged and leaves
// the clamping to the view. Open returns the index carried by the message, not the selection: with
// 1 selected, Open{2} returns 2.
TEST(PaletteUpdate, Table) {
  struct Case {
    const char* name;
    PaletteState before;
    PaletteMsg msg;
    PaletteState after;
    std::optional<std::uint64_t> result;
  } cases[] = {
      {"Query resets the selection", {"ab", 5, true}, Query{"abc"}, {"abc", 0, true}, std::nullopt},
      {"Select stored as given", {"", 0, true}, Select{99}, {"", 99, true}, std::nullopt},
      {"Open closes and returns, query kept", {"gt", 1, true}, Open{2}, {"gt", 1, false}, 2},
      {"Open(4)", {"x", 0, true}, Open{4}, {"x", 0, false}, 4},
      {"Close", {"x", 3, true}, Close{}, {"x", 3, false}, std::nullopt},
      {"Close on a closed palette", {"x", 3, false}, Close{}, {"x", 3, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = c.before;
    EXPECT_EQ(update(s, c.msg), c.result) << c.name;
    EXPECT_EQ(s, c.after) << c.name;
    // The member function must do the same as the free one; it gets a fresh copy, since the first
    // call has already changed s.
    auto t = c.before;
    EXPECT_EQ(t.update(c.msg), c.result) << c.name;
    EXPECT_EQ(t, c.after) << c.name;
  }
}

}  // namespace
