// The table and the grid through the runtime in the console's terminal metrics, as cell grids.

#include <gtest/gtest.h>

#include "gfx/cells/cells.hpp"
#include "ui/testing_cells.hpp"
#include "ui/layout/text.hpp"
#include "widget_screens.hpp"

namespace {

using namespace widget_screens;


using ui_testing::grid_text;

class WidgetCells : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ui::layout::text::set_terminal_metrics(); }
};

TEST_F(WidgetCells, TableSortedWithASelection) {
  TableScreen s;
  s.state.sort_column = 4;
  s.state.sort_direction = 1;
  s.state.selected = 2;
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, false, t);
  ASSERT_TRUE(scene);
  ASSERT_TRUE(s.state.scroll.has_value()) << "the body reported its viewport";
  expect_golden("table_sorted_60x20.txt", grid_text(gfx::cells::render_cells(*scene, 60, 20)));
}

TEST_F(WidgetCells, TableSuggestionsAfterSta) {
  TableScreen s;
  s.state.query = "sta";
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, false, t);
  ASSERT_TRUE(scene);
  expect_golden("table_suggest_60x20.txt", grid_text(gfx::cells::render_cells(*scene, 60, 20)));
}

TEST_F(WidgetCells, GridTwoSectionsSelectionShortLastRow) {
  GridScreen s;
  s.state.selected = 13;
  float t = 0;
  auto scene = settle(*s.rt, 60, 20, false, t);
  ASSERT_TRUE(scene);
  ASSERT_TRUE(s.state.scroll.has_value());
  expect_golden("grid_60x20.txt", grid_text(gfx::cells::render_cells(*scene, 60, 20)));
}

// Each new value of the focus counter focuses the query input once; the first value is only
// recorded.
TEST_F(WidgetCells, TwoFocusQueryMessagesFocusTheInputTwice) {
  TableScreen s;
  float t = 0;
  settle(*s.rt, 60, 20, false, t);
  const std::uint64_t input = ui::element::key_of("tbl", "query");
  EXPECT_NE(s.rt->focused, std::optional<std::uint64_t>(input));
  for (int i = 0; i < 2; ++i) {
    table::TableMsg m = table::FocusQuery{};
    s.app->update(m);
    settle(*s.rt, 60, 20, false, t);
    EXPECT_EQ(s.rt->focused, std::optional<std::uint64_t>(input)) << i;
    s.rt->focused.reset();  // as a click elsewhere would
    ++s.app->changes;
    settle(*s.rt, 60, 20, false, t);
    EXPECT_FALSE(s.rt->focused.has_value()) << "an unchanged counter does not focus again";
  }
}

// The grid's repaints with the lowered-subtree cache on: the selection moving within a row,
// items added to the last row and a renamed section show in the next frame. With keys that
// leave out what the rows show, the cache replays each of them stale.
TEST_F(WidgetCells, GridRepaintsWhatChangedWithTheSubtreeCache) {
  for (const bool plain : {false, true}) {
    GridScreen s;
    s.plain_keys = plain;
    s.state.selected = 13;
    float t = 0;
    settle(*s.rt, 60, 20, false, t);
    ASSERT_TRUE(s.rt->subtree_cache.enabled);
    auto text_now = [&] {
      ++s.app->changes;
      auto scene = settle(*s.rt, 60, 20, false, t);
      return grid_text(gfx::cells::render_cells(*scene, 60, 20));
    };
    const std::uint64_t hits = s.rt->subtree_cache.hits;
    s.state.selected = 14;
    const std::string moved = text_now();
    EXPECT_GT(s.rt->subtree_cache.hits, hits) << "unchanged rows are replayed";
    EXPECT_EQ(moved.find("item 14") != std::string::npos, !plain) << moved;
    EXPECT_EQ(moved.find("item 13") != std::string::npos, plain) << moved;
    s.desc.item_count = 23;
    const std::string grown = text_now();
    EXPECT_EQ(grown.find(" 22") != std::string::npos, !plain) << grown;
    s.sections[1].title = "Meadow";  // as long as the old title, so the size alone does not tell
    const std::string renamed = text_now();
    EXPECT_EQ(renamed.find("Meadow") != std::string::npos, !plain) << renamed;
    EXPECT_EQ(renamed.find("Garden") != std::string::npos, plain) << renamed;
  }
}

}  // namespace
