// The timeline screen over the real App's state and its real tile cache.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
namespace tl = pixorafe::views::timeline;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Running;
using ui::runtime::UiTheme;

// The list column inside the "timeline" Scroll.
const el::ElementCore& list_of(const views_testing::Built& b) {
  const auto* s = std::get_if<el::ScrollPayload>(&b.core().payload);
  EXPECT_TRUE(s && s->child);
  return *s->child;
}

// The list's entries as it shows them: the header (and the memory chips), then the headings,
// tile rows and placeholders held by the Column that closes the list.
class Entries {
 public:
  explicit Entries(const el::ElementCore& list) {
    const auto& kids = list.children_list();
    EXPECT_FALSE(kids.empty());
    for (std::size_t i = 0; i + 1 < kids.size(); ++i) items_.push_back(&kids[i]);
    if (kids.empty()) return;
    const auto& body = kids[kids.size() - 1];
    EXPECT_EQ(body.kind, el::ElementKind::Column);
    for (const auto& c : body.children_list()) items_.push_back(&c);
  }
  const el::ElementCore& operator[](std::size_t i) const { return *items_[i]; }
  std::size_t size() const { return items_.size(); }
  struct It {
    const el::ElementCore* const* p;
    const el::ElementCore& operator*() const { return **p; }
    It& operator++() {
      ++p;
      return *this;
    }
    bool operator!=(const It& o) const { return p != o.p; }
  };
  It begin() const { return {items_.data()}; }
  It end() const { return {items_.data() + items_.size()}; }

 private:
  std::vector<const el::ElementCore*> items_;
};

Entries entries_of(const views_testing::Built& b) { return Entries(list_of(b)); }

// The Column of the headings and rows, the list's last child.
const el::ElementCore& body_of(const views_testing::Built& b) {
  const auto& kids = list_of(b).children_list();
  return kids[kids.size() - 1];
}

bool is_tile_row(const el::ElementCore& e) { return e.kind == el::ElementKind::Row && e.cache_key.has_value(); }

TEST(Timeline, ColumnsFromTheWidthAreStoredEvenWithoutARowInTheBand) {
  struct Case {
    float width;
    std::uint64_t want;
  } cases[] = {{14, 1}, {15, 1}, {28, 2}, {41, 3}, {98, 7}, {0, 1}, {-50, 1},
               {std::numeric_limits<float>::quiet_NaN(), 1}, {std::numeric_limits<float>::infinity(), ~0ULL},
               {3e38f, ~0ULL}};
  for (const auto& c : cases) EXPECT_EQ(tl::columns_for(c.width), c.want) << c.width;

  AppFixture f;
  f.items(10).scroll(5000, 20);  // far below the list: no row in the band
  f.app().grid_columns = 4;
  auto b = f.timeline(41);
  EXPECT_EQ(f.app().grid_columns, 3u);
  std::size_t rows = 0;
  for (const auto& c : entries_of(b)) rows += is_tile_row(c);
  EXPECT_EQ(rows, 0u);
  EXPECT_EQ(f.app().tiles.requests.size(), 0u);
  // A huge width stays one row per group instead of overflowing.
  AppFixture wide;
  wide.items(7, 7);
  auto w = wide.timeline(std::numeric_limits<float>::infinity());
  EXPECT_EQ(entries_of(w)[2].children_list().size(), 7u);
}

TEST(Timeline, EmptyStates) {
  struct Case {
    std::string search;
    bool person;
    const char* want;
    const char* count;
  } cases[] = {
      {"", false, "no photos yet — import a folder, or connect to a server in settings", nullptr},
      {"   ", false, "no photos yet — import a folder, or connect to a server in settings", nullptr},
      // Blank in the App's reading too (Unicode white space), so no search filter was applied.
      {"\u00A0", false, "no photos yet — import a folder, or connect to a server in settings", nullptr},
      {" \u3000\u2003 ", false, "no photos yet — import a folder, or connect to a server in settings", nullptr},
      {"beach", false, "no matches", "0 matches"},
      {"", true, "no matches", nullptr},
  };
  for (const auto& c : cases) {
    AppFixture f;
    f.search(c.search);
    if (c.person) f.person("person-1");
    auto b = f.timeline();
    std::vector<std::string> want = {c.search};
    if (c.person) want.push_back("person filter — clear");
    if (c.count) want.push_back(c.count);
    want.push_back(c.want);
    EXPECT_EQ(b.all_texts(), want) << "'" << c.search << "'";
    EXPECT_EQ(b.core().kind, el::ElementKind::Column);
  }
}

TEST(Timeline, HeaderChipsAndMessages) {
  AppFixture f;
  f.items(7).memories(7).search("IMG ").person("person-1");
  auto b = f.timeline();
  auto search = b.id("timeline-search");
  ASSERT_TRUE(search);
  const auto& input = std::get<el::TextInputPayload>(search->element->payload);
  EXPECT_EQ(input.value, "IMG ");
  EXPECT_EQ(input.placeholder, "search photos…");
  EXPECT_EQ(input.on_change(std::string("x")).get<AppMsg>(), AppMsg::search_changed("x"));
  EXPECT_EQ(search->element->width, el::Length::fixed(36));
  auto clear = b.text("person filter — clear");
  ASSERT_TRUE(clear);
  EXPECT_EQ(*views_testing::click_of<AppMsg>(*clear->element), AppMsg::set_person_filter(std::nullopt));
  EXPECT_TRUE(b.text("7 matches"));

  // Seven memories: six chips, the i-th sending 47 with i.
  const auto& chips = entries_of(b)[1];
  ASSERT_EQ(chips.children_list().size(), 7u);
  EXPECT_EQ(views_testing::text_of(chips.children_list()[0]), "memories");
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& chip = chips.children_list()[i + 1];
    EXPECT_TRUE(chip.bold);
    EXPECT_EQ(*views_testing::click_of<AppMsg>(chip), AppMsg::open_memory(i));
  }
  EXPECT_FALSE(b.text("Trip 7"));
}

TEST(Timeline, AGroupOfFiveInThreeColumnsMakesThreeAndTwo) {
  AppFixture f;
  f.day_sizes({5, 2}).select(4);
  auto b = f.timeline(41);
  const auto& kids = entries_of(b);
  // header, heading, row, row, heading, row
  ASSERT_EQ(kids.size(), 6u);
  EXPECT_EQ(kids[2].children_list().size(), 3u);
  EXPECT_EQ(kids[3].children_list().size(), 2u);
  EXPECT_EQ(kids[5].children_list().size(), 2u);
  // Tiles: 12 × 6, click 2 with the row index, the selected one bordered.
  const auto& sel = kids[3].children_list()[1];
  EXPECT_EQ(*views_testing::click_of<AppMsg>(sel), AppMsg::open_item(4));
  EXPECT_TRUE(sel.border().has_value());
  EXPECT_FALSE(kids[3].children_list()[0].border().has_value());
  EXPECT_EQ(sel.width, el::Length::fixed(12));
  EXPECT_EQ(sel.height, el::Length::fixed(6));
  EXPECT_EQ(*views_testing::click_of<AppMsg>(kids[5].children_list()[1]), AppMsg::open_item(6));
}

TEST(Timeline, AFavouriteTileShowsFavUnderItsPicture) {
  AppFixture f;
  f.day_sizes({3}).select(1);
  f.app().timeline[1].favorite = true;
  f.app().timeline[2].favorite = true;
  UiTheme theme;
  auto b = f.timeline(41);
  const auto& row = entries_of(b)[2];
  ASSERT_EQ(row.children_list().size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& tile = row.children_list()[k];
    EXPECT_EQ(tile.width, el::Length::fixed(12)) << k;
    EXPECT_EQ(tile.height, el::Length::fixed(6)) << k;
    EXPECT_EQ(*views_testing::click_of<AppMsg>(tile), AppMsg::open_item(k)) << k;
    EXPECT_EQ(tile.border(), k == 1 ? std::optional(theme.color(UiTheme::Accent)) : std::nullopt) << k;
    if (k == 0) {
      EXPECT_EQ(tile.kind, el::ElementKind::Image);
      continue;
    }
    // A picture filling the tile, then "fav" in the accent colour.
    ASSERT_EQ(tile.kind, el::ElementKind::Column) << k;
    ASSERT_EQ(tile.children_list().size(), 2u) << k;
    const auto& picture = tile.children_list()[0];
    EXPECT_EQ(picture.kind, el::ElementKind::Image);
    EXPECT_EQ(picture.width, el::Length::fill(1));
    EXPECT_EQ(picture.height, el::Length::fill(1));
    EXPECT_EQ(views_testing::text_of(tile.children_list()[1]), "fav");
    EXPECT_EQ(tile.children_list()[1].color, theme.color(UiTheme::Accent));
  }
  EXPECT_EQ(views_testing::texts(b.core()), (std::vector<std::string>{"", "Tue, 5 Mar 2024", "fav", "fav"}));
}

TEST(Timeline, WithoutAScrollReportEveryRowIsBuilt) {
  AppFixture f;
  f.items(200, 10);
  auto b = f.timeline(98);
  std::size_t rows = 0, spacers = 0;
  for (const auto& c : entries_of(b)) {
    rows += is_tile_row(c);
    spacers += c.kind == el::ElementKind::Spacer;
  }
  EXPECT_EQ(rows, 40u);  // 20 days of 2 rows
  EXPECT_EQ(spacers, 0u);
  EXPECT_EQ(f.app().tiles.requests.size(), 200u);
}

TEST(Timeline, OnlyRowsNearTheViewAreRealAndOnlyTheyAskTheCache) {
  // 98 cells: 7 columns; days of 14 items: heading (2) + 2 rows (7 each) = 16 cells a day.
  AppFixture f;
  f.items(140, 14).scroll(70, 30);
  const std::uint64_t clock_before = f.app().tiles.clock;
  auto b = f.timeline(98);
  // Expected: every heading and row of the list in order, real when it meets [40, 130].
  struct Want {
    float y, h;
    bool heading, real;
  };
  std::vector<Want> want;
  float y = 2;
  for (int day = 0; day < 10; ++day) {
    want.push_back({y, 1, true, 130 >= y && 40 <= y + 2});
    y += 2;
    for (int r = 0; r < 2; ++r, y += 7) want.push_back({y, 6, false, 130 >= y && 40 <= y + 7});
  }
  // Walk the built list: real entries one by one; a Spacer stands for a run of placeholders and
  // is exactly as tall as the run with its inner gaps.
  const auto& kids = entries_of(b);
  std::size_t w = 0, real_rows = 0, tiles = 0;
  for (std::size_t i = 1; i < kids.size(); ++i) {
    const auto& c = kids[i];
    ASSERT_LT(w, want.size());
    if (c.kind == el::ElementKind::Spacer) {
      float h = -1;
      while (w < want.size() && !want[w].real) h += want[w++].h + 1;
      EXPECT_GT(h, 0);
      EXPECT_EQ(c.height, el::Length::fixed(h)) << "placeholder run before entry " << w;
      continue;
    }
    ASSERT_TRUE(want[w].real) << "entry at " << want[w].y << " built although outside the band";
    if (want[w].heading) {
      EXPECT_EQ(c.kind, el::ElementKind::Text);
    } else {
      EXPECT_TRUE(is_tile_row(c));
      ++real_rows;
      tiles += c.children_list().size();
    }
    ++w;
  }
  EXPECT_EQ(w, want.size());
  EXPECT_EQ(real_rows, 12u);
  EXPECT_EQ(f.app().tiles.requests.size(), tiles);
  EXPECT_EQ(f.app().tiles.clock - clock_before, tiles) << "one cache lookup per real tile, none for the rest";
  // The list is as tall as with one placeholder per entry.
  const auto n = views_testing::lay_out(b.core(), 98, 30);
  EXPECT_FLOAT_EQ(n.content_h, y - 1);
  // The scroll observer reports (offset, viewport height) as tag 48.
  ASSERT_TRUE(b.core().handlers && b.core().handlers->on_resize);
  auto m = b.core().handlers->on_resize(el::ScrollState{0, 70, 98, 300, 98, 30});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get<AppMsg>(), AppMsg::viewport_resized(70, 30));
  EXPECT_EQ(b.core().key, pixorafe::views::element_id("timeline"));
}

// Days of uneven sizes at many offsets, and a day list changed between frames (same number of
// days and items, split differently): the built list always matches the day-by-day walk.
TEST(Timeline, TheBandMatchesTheWalkOfEveryDay) {
  struct Case {
    std::vector<std::size_t> counts;  // items per day
    float offset, height;
  };
  const std::vector<std::size_t> uneven = {1, 7, 8, 0, 14, 3, 29, 2, 7, 40, 6, 1, 15};
  const std::vector<std::size_t> resplit = {8, 7, 1, 0, 3, 14, 2, 29, 40, 7, 1, 6, 15};
  std::vector<Case> cases;
  for (float off : {0.0f, 13.0f, 40.0f, 41.5f, 95.0f, 150.0f, 400.0f, 1e6f}) cases.push_back({uneven, off, 30});
  cases.push_back({resplit, 95, 30});
  cases.push_back({uneven, 95, 30});
  cases.push_back({uneven, 60, 7});
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " day 0 of " << c.counts[0]);
    std::size_t n = 0;
    for (auto k : c.counts) n += k;
    AppFixture f;
    f.items(n, 1).scroll(c.offset, c.height).set([&](views_testing::App& a) {
      a.days.resize(c.counts.size());
      std::size_t first = 0;
      for (std::size_t d = 0; d < c.counts.size(); ++d) {
        a.days[d].first = first;
        a.days[d].count = c.counts[d];
        first += c.counts[d];
      }
    });
    auto b = f.timeline(98);  // 7 columns
    const float lo = c.offset - c.height, hi = c.offset + 2 * c.height;
    struct Want {
      float h;
      bool heading, real;
    };
    std::vector<Want> want;
    float y = 2;
    for (auto k : c.counts) {
      want.push_back({1, true, hi >= y && lo <= y + 2});
      y += 2;
      for (std::size_t r = 0; r < (k + 6) / 7; ++r, y += 7) want.push_back({6, false, hi >= y && lo <= y + 7});
    }
    const auto& kids = entries_of(b);
    std::size_t w = 0;
    for (std::size_t i = 1; i < kids.size(); ++i) {
      const auto& e = kids[i];
      ASSERT_LT(w, want.size());
      if (e.kind == el::ElementKind::Spacer) {
        float h = -1;
        while (w < want.size() && !want[w].real) h += want[w++].h + 1;
        EXPECT_EQ(e.height, el::Length::fixed(h)) << "placeholder run before entry " << w;
        continue;
      }
      ASSERT_TRUE(want[w].real) << "entry " << w << " built although outside the band";
      EXPECT_EQ(e.kind, want[w].heading ? el::ElementKind::Text : el::ElementKind::Row) << "entry " << w;
      ++w;
    }
    EXPECT_EQ(w, want.size());
    EXPECT_FLOAT_EQ(views_testing::lay_out(b.core(), 98, 30).content_h, y - 1);
  }
}

// The list's body and its rows are made only when something reads them (a frame whose caches
// serve them builds none), with the same entries and the same cache requests as when made at
// once, which they are while a failed thumbnail waits for its retry (only a made tile asks again).
TEST(Timeline, TheBodyIsMadeWhenReadUnlessAThumbnailWaitsForItsRetry) {
  AppFixture f;
  f.items(140, 14).scroll(70, 30);
  UiTheme theme;
  std::vector<std::string> seen[2];
  std::size_t asked[2] = {};
  for (const bool waiting : {false, true}) {
    if (waiting) {
      f.app().tiles.requests.clear();
      f.app().tiles.requested_thumbs.clear();
      f.app().tiles.thumb_backoff.emplace(
          "elsewhere", pixorafe::state::cache::Backoff{std::chrono::steady_clock::now(), std::chrono::milliseconds(2000)});
    }
    el::FrameArena a;
    {
      auto tree = tl::view(f.app(), a, 98, 30, theme);
      const auto& list = *std::get_if<el::ScrollPayload>(&tree.core().payload)->child;
      const auto& kids = list.children_list();
      const auto& body = kids[kids.size() - 1];
      EXPECT_EQ(body.children_pending(), !waiting);
      EXPECT_EQ(f.app().tiles.requests.size(), waiting ? 84u : 0u) << "12 rows of 7";
      std::size_t rows = 0;
      for (const auto& c : body.children_list()) {
        if (!is_tile_row(c)) continue;
        ++rows;
        EXPECT_EQ(c.children_pending(), !waiting);
      }
      EXPECT_EQ(rows, 12u);
      seen[waiting] = views_testing::texts(tree.core());
      asked[waiting] = f.app().tiles.requests.size();
      for (const auto& c : body.children_list()) {
        if (is_tile_row(c)) {
          EXPECT_FALSE(c.children_pending());
        }
      }
    }
    a.reset();
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(asked[0], 84u);
  EXPECT_EQ(asked[1], 84u);
}

// What the list's body holds, entry by entry, and its cache key.
std::vector<std::string> body_description(const views_testing::Built& b) {
  const auto& body = body_of(b);
  std::vector<std::string> out{fmt::format("key {:x}", body.cache_key.value_or(0))};
  for (const auto& c : body.children_list()) {
    if (c.kind == el::ElementKind::Text) {
      out.push_back("heading " + std::string(std::get<el::TextPayload>(c.payload).text));
    } else if (c.kind == el::ElementKind::Spacer) {
      out.push_back(fmt::format("spacer {}", c.height.value));
    } else {
      out.push_back(fmt::format("row {:x} of {}", c.cache_key.value_or(0), c.children_list().size()));
    }
  }
  return out;
}

// A frame that changed nothing the list shows takes its entries as the frame before listed
// them; after each change the body is what a thread that never built one makes of the same App.
TEST(Timeline, TheBodyFollowsEachChangeAsAFreshBuildWould) {
  AppFixture f;
  f.items(140, 14).scroll(70, 30);
  const auto fresh = [&](float width) {
    std::vector<std::string> out;
    std::thread([&] { out = body_description(f.timeline(width)); }).join();
    return out;
  };
  // Straight on the App, as its handlers change these (the days keep their generation).
  auto& app = f.app();
  const std::function<void()> changes[] = {
      [] {},
      [&] { app.viewport = pixorafe::app::Viewport{71, 30}; },
      [&] { app.viewport = pixorafe::app::Viewport{71, 20}; },
      [&] { app.selected = 45; },
      [&] { app.selected = 50; },
      [&] { ++app.tile_generation; },
      [&] { f.memories(2); },
      [&] { app.ui_font = 1; },
      [&] { f.set([](views_testing::App& a) { a.days[3].heading = "edited\nday"; }); },
      [&] { f.items(70, 7); },
  };
  for (float width : {98.0f, 60.0f}) {
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      changes[i]();
      const auto kept = body_description(f.timeline(width));
      EXPECT_EQ(kept, fresh(width)) << "change " << i << " at width " << width;
      EXPECT_EQ(body_description(f.timeline(width)), kept) << "change " << i << " built again";
    }
  }
}

TEST(Timeline, ALongLibraryBuildsOnlyTheBand) {
  // One day of 100,000 items in one column, viewed in its middle: a handful of elements.
  AppFixture f;
  f.items(100000).scroll(350000, 30).set([](views_testing::App& a) {
    for (auto& t : a.timeline) t.taken_at = views_testing::kNewest;
    a.days = pixorafe::state::day_groups(a.timeline);
  });
  ASSERT_EQ(f.app().days.size(), 1u);
  auto b = f.timeline(14);
  const auto& kids = entries_of(b);
  std::size_t rows = 0;
  for (const auto& c : kids) rows += is_tile_row(c);
  EXPECT_LE(kids.size(), 20u);
  // Band [349970, 350060]; rows start at 4 + 7r: r = 49995 … 50008.
  EXPECT_EQ(rows, 14u);
  EXPECT_EQ(f.app().tiles.requests.size(), 14u);
  const auto n = views_testing::lay_out(b.core(), 14, 30);
  EXPECT_FLOAT_EQ(n.content_h, 2 + 2 + 100000 * 7.0f - 1);
}

TEST(Timeline, EditedDaysReachTheRowsAtOnce) {
  // The days' offsets are kept per generation: a new generation, and days edited in place under
  // generation 0 (not tracked), both show in the very next build. Two days of 7 in 7 columns are
  // one row each; a split of 1 and 13 makes three rows.
  AppFixture f;
  f.items(14, 7);
  auto height = [&] {
    auto b = f.timeline(98);
    return views_testing::lay_out(b.core(), 98, 30).content_h;
  };
  const float even = height();
  auto resplit = [](views_testing::App& a, std::size_t first) {
    a.days[0].count = first;
    a.days[1].first = first;
    a.days[1].count = 14 - first;
  };
  f.set([&](views_testing::App& a) { resplit(a, 1); });
  EXPECT_FLOAT_EQ(height(), even + 7);
  f.set([&](views_testing::App& a) { resplit(a, 7); });
  EXPECT_FLOAT_EQ(height(), even);
  auto& a = f.app();
  a.days_generation = 0;
  resplit(a, 1);
  EXPECT_FLOAT_EQ(height(), even + 7);
  resplit(a, 7);
  EXPECT_FLOAT_EQ(height(), even);
}

TEST(Timeline, RowCacheKeys) {
  EXPECT_EQ(tl::row_cache_key(0, 0, 0, 0, 3), 0x449526d9252beb02ULL);
  EXPECT_EQ(tl::row_cache_key(0, 0, 0, tl::kNotInRow, 3), 0xbb34b926dad138a1ULL);

  // The first row's key stays while the selection moves between other rows, and changes when
  // the selection, the generation or the column count reaches it.
  auto first_key = [](std::uint64_t selected, std::uint64_t generation, float width) {
    AppFixture f;
    f.items(12, 12).select(selected);
    f.app().tile_generation = generation;
    auto b = f.timeline(width);
    return *entries_of(b)[2].cache_key;
  };
  const auto base = first_key(5, 0, 41);
  EXPECT_EQ(first_key(8, 0, 41), base);
  EXPECT_EQ(base, tl::row_cache_key(0, 0, 0, tl::kNotInRow, 3));
  EXPECT_NE(first_key(1, 0, 41), base);
  EXPECT_NE(first_key(2, 0, 41), first_key(1, 0, 41));
  EXPECT_NE(first_key(5, 1, 41), base);
  EXPECT_NE(first_key(5, 0, 54), base);
}

}  // namespace

namespace {

TEST(Timeline, TheWrittenColumnsAreTheAppsRowStep) {
  AppFixture f;
  f.items(40, 40).select(1);
  f.timeline(98);  // 7 columns
  ASSERT_EQ(f.app().grid_columns, 7u);
  f.app().update(AppMsg::down());
  EXPECT_EQ(f.app().selected, 8u);
  f.app().update(AppMsg::up());
  EXPECT_EQ(f.app().selected, 1u);
}

TEST(Timeline, TheListReportsItsScrollStateAndTheBandFollows) {
  AppFixture f;
  f.items(140, 14);
  views_testing::Running r(std::move(f));
  ASSERT_TRUE(r.frame(100, 30));
  // The first report: offset 0 and the list's viewport height.
  EXPECT_EQ(r.app->viewport.width, 0.0f);
  EXPECT_GT(r.app->viewport.height, 10.0f);
  r.scroll_to("timeline", 70);
  ASSERT_TRUE(r.frame(100, 30));
  EXPECT_EQ(r.app->viewport.width, 70.0f);
  // The rows the runtime lowered now lie around 70: the first day's tiles are placeholders.
  bool first_tile = false;
  for (const auto& reg : r.rt->regions)
    if (reg.click && reg.click->get<AppMsg>() == AppMsg::open_item(0)) first_tile = true;
  EXPECT_FALSE(first_tile);
}

TEST(Timeline, TheEntriesColumnIsKeyedByWhatItShows) {
  // 98 cells: 7 columns; days of 14 items, 16 cells a day; at offset 70 and height 30 the band
  // is [40, 130]: item 0 lies above it, item 60 in it, item 139 below it.
  AppFixture f;
  f.items(140, 14).scroll(70, 30);
  auto key = [&] {
    auto b = f.timeline(98);
    return body_of(b).cache_key;
  };
  const auto base = key();
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(key(), base);
  f.app().selected = 139;  // a selection outside the built rows leaves it
  EXPECT_EQ(key(), base);
  f.app().selected = 60;
  const auto selected = key();
  EXPECT_NE(selected, base);
  f.app().selected = 0;
  EXPECT_EQ(key(), base);
  ++f.app().tile_generation;
  const auto newer = key();
  EXPECT_NE(newer, base);
  f.app().viewport = pixorafe::app::Viewport{200, 30};
  EXPECT_NE(key(), newer);
  f.app().viewport = pixorafe::app::Viewport{70, 30};
  EXPECT_EQ(key(), newer);
  f.app().ui_font = 1;
  EXPECT_NE(key(), newer);
  f.app().ui_font.reset();
  // Memory chips above move the Column to another place in the list (its ids change with it).
  const auto days = f.app().days_generation;
  f.memories(2);
  f.app().days_generation = days;
  EXPECT_NE(key(), newer);
  // Days whose edits are not tracked: no key, every frame lowered afresh.
  f.app().days_generation = 0;
  EXPECT_FALSE(key().has_value());
}

// The runtime's caches serve the unchanged parts of a frame: every frame must draw what a runtime
// lowering everything afresh draws, while the selection, the pictures and the scroll change.
TEST(Timeline, CachedFramesDrawWhatFreshFramesDraw) {
  auto make = [] {
    AppFixture f;
    f.items(140, 14).select(0);
    return Running(std::move(f));
  };
  Running cached = make(), fresh = make();
  fresh.rt->subtree_cache.enabled = false;
  // Commands compared kind by kind; pictures by their rectangle (each App's cache makes its own).
  auto same = [](const gfx::scene::Scene& a, const gfx::scene::Scene& b) {
    if (a.commands.size() != b.commands.size()) return false;
    for (std::size_t i = 0; i < a.commands.size(); ++i) {
      const auto &x = a.commands[i], &y = b.commands[i];
      if (x.kind() != y.kind()) return false;
      if (const auto* p = x.get<gfx::scene::cmd::Image>()) {
        if (!(p->rect == y.get<gfx::scene::cmd::Image>()->rect)) return false;
      } else if (!(x == y)) {
        return false;
      }
    }
    return true;
  };
  struct Step {
    const char* what;
    void (*change)(Running&);
  } steps[] = {
      {"first frame", [](Running&) {}},
      {"unchanged", [](Running&) {}},
      {"scrolled", [](Running& r) { r.scroll_to("timeline", 70); }},
      {"scrolled, still", [](Running&) {}},
      {"selection in view", [](Running& r) { r.app->selected = 70; }},
      {"selection away", [](Running& r) { r.app->selected = 0; }},
      {"new pictures", [](Running& r) { ++r.app->tile_generation; }},
      {"font", [](Running& r) { r.app->ui_font = 1; }},
      {"another panel", [](Running& r) { r.app->panel = 1; }},
      {"the timeline again", [](Running& r) { r.app->panel = pixorafe::app::PANEL_TIMELINE; }},
      {"selection through the status line", [](Running& r) { r.app->selected = 1; }},
  };
  for (const auto& step : steps) {
    for (Running* r : {&cached, &fresh}) {
      step.change(*r);
      ++r->app->changes;
    }
    // Two frames: the scroll report of the first may move the band.
    for (int k = 0; k < 2; ++k) {
      auto a = cached.frame(98, 30), b = fresh.frame(98, 30);
      ASSERT_TRUE(a && b) << step.what;
      EXPECT_TRUE(same(*a, *b)) << step.what << ", frame " << k;
    }
  }
  EXPECT_GT(cached.rt->subtree_cache.hits, 0u);
  EXPECT_EQ(fresh.rt->subtree_cache.hits, 0u);
}

}  // namespace
