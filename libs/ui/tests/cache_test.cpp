// The lowered-subtree cache on scripted frames: what replays, what is lowered afresh, what is
// never stored, eviction, and a randomised comparison with the cache off.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "gfx/cells/cells.hpp"
#include "ui/runtime/lower.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace {

using namespace ui::runtime;
using gfx::input::FrameInput;
using ui::element::Element;
using ui::element::FrameArena;
using ui::element::Length;
using ui_testing::TestMsg;
namespace el = ui::element;
namespace cmd = gfx::scene::cmd;
using E = Element<TestMsg>;

struct Harness {
  ui_testing::TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  float t = 0;
  explicit Harness(bool cache = true) {
    auto a = std::make_unique<ui_testing::TestApp>();
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    rt->subtree_cache.enabled = cache;
  }
  SharedScene frame(gfx::scene::Vec2 size = {40, 20}) {
    ++app->changes;
    t += 0.05f;
    FrameInput in;
    in.viewport = size;
    in.time = t;
    return rt->frame(in);
  }
  std::uint64_t hits() const { return rt->subtree_cache.hits; }
};

// One keyed, cached row: a label and a button.
E row(FrameArena& a, std::uint64_t i, std::uint64_t version = 0) {
  return el::row<TestMsg>(a)
      .key("row", "r", i)
      .cache_key(i * 1000 + version)
      .height(Length::fixed(1))
      .child(el::text<TestMsg>(a, "row " + std::to_string(i) + " v" + std::to_string(version)).width(Length::fixed(10)))
      .child(el::button<TestMsg>(a, "go", TestMsg{1, static_cast<std::uint8_t>(i)}).key("go", "b", i).width(Length::fixed(6)));
}

const hit::HitRegion* region(const UiRuntime& rt, std::uint64_t id) {
  for (const auto& r : rt.regions)
    if (r.id == id) return &r;
  return nullptr;
}

// The hit grid's lists, to compare a kept or updated grid with one built afresh.
auto grid_lists(const hit::HitGrid& g) {
  return std::make_tuple(g.columns, g.rows, g.cell_w, g.cell_h, g.cells, g.overflow, g.overflow_live, g.top_layer,
                         g.outside_click, g.observed, g.region_ids, g.built_from);
}

std::vector<gfx::scene::Affine> transforms(const gfx::scene::Scene& s) {
  std::vector<gfx::scene::Affine> out;
  for (const auto& c : s.commands)
    if (auto* p = std::get_if<cmd::PushTransform>(&c.payload)) out.push_back(p->transform);
  return out;
}

}  // namespace

TEST(SubtreeCache, AMovedRowWithItsClipReplaysTranslated) {
  Harness h;
  float top = 0;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a)
        .child(el::spacer<TestMsg>(a).height(Length::fixed(top)))
        .child(el::scroll<TestMsg>(a, el::column<TestMsg>(a).child(row(a, 1))).key("panel").height(Length::fixed(5)));
  };
  auto s0 = h.frame();
  const auto go = el::key_of("go", "b", 1);
  const Rect before = region(*h.rt, go)->rect;
  EXPECT_TRUE(transforms(*s0).empty());
  EXPECT_EQ(h.hits(), 0u);
  top = 3;
  auto s1 = h.frame();
  EXPECT_EQ(h.hits(), 1u);
  EXPECT_EQ(transforms(*s1), (std::vector<gfx::scene::Affine>{{1, 0, 0, 1, 0, 3}}));
  const Rect after = region(*h.rt, go)->rect;
  EXPECT_EQ(after.y, before.y + 3);
  EXPECT_EQ(after.x, before.x);
  EXPECT_TRUE(h.rt->lowered_ids.contains(go)) << "replayed ids count as lowered";
  // An unmoved row replays as it was.
  auto s2 = h.frame();
  EXPECT_EQ(h.hits(), 2u);
  EXPECT_TRUE(transforms(*s2).empty() || transforms(*s2) == transforms(*s1)) ;
}

TEST(SubtreeCache, ARowInAScrollingViewIsLoweredEachStep) {
  Harness h;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto list = el::column<TestMsg>(a);
    for (std::uint64_t i = 0; i < 10; ++i) std::move(list).child(row(a, i));
    return el::column<TestMsg>(a)
        .child(row(a, 100))
        .child(el::scroll<TestMsg>(a, std::move(list)).key("list").height(Length::fixed(4)));
  };
  h.frame();
  const auto list = el::key_of("list");
  for (int step = 1; step <= 3; ++step) {
    h.rt->scroll_offsets[list] = Offset2{0, static_cast<float>(step)};
    const auto before = h.hits();
    auto s = h.frame();
    EXPECT_EQ(h.hits(), before + 1) << "only the row outside the list replays";
    EXPECT_TRUE(transforms(*s).empty()) << "and it replays unmoved";
  }
  const auto before = h.hits();
  h.frame();
  EXPECT_EQ(h.hits(), before + 11) << "the view at rest replays every row";
}

TEST(SubtreeCache, HoverInsideBlocksReplayUntilTheFadeIsGone) {
  Harness h;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(el::row<TestMsg>(a).cache_key(3).height(Length::fixed(1)).child(
        el::column<TestMsg>(a).key("card").on_click(TestMsg{1}).width(Length::fixed(8)).child(el::text<TestMsg>(a, "card"))));
  };
  h.frame();
  h.frame();
  EXPECT_EQ(h.hits(), 1u);
  const auto go = el::key_of("card");
  h.rt->hovered = go;
  h.frame();
  EXPECT_EQ(h.hits(), 1u) << "hovered";
  h.rt->hovered.reset();
  int frames = 0;
  while (h.rt->hover_fades.contains(go)) {
    EXPECT_GT(h.rt->hover_fades.at(go), 0.004f);
    h.frame();
    EXPECT_EQ(h.hits(), 1u) << "still fading";
    ASSERT_LT(++frames, 100);
  }
  EXPECT_GT(frames, 1);
  h.frame();
  EXPECT_EQ(h.hits(), 2u);
  // Focus and a held press count as interaction too.
  for (int k = 0; k < 2; ++k) {
    if (k == 0) {
      h.rt->focused = go;
    } else {
      PressRecord press;
      press.target = go;
      h.rt->press = press;
    }
    const auto before = h.hits();
    h.frame();
    EXPECT_EQ(h.hits(), before) << k;
    h.rt->focused.reset();
    h.rt->press.reset();
  }
}

TEST(SubtreeCache, PerFrameKindsAreNeverStoredAndDropTheOldEntry) {
  using Inner = E (*)(FrameArena&);
  const std::pair<const char*, Inner> kinds[] = {
      {"text input", [](FrameArena& a) -> E { return el::text_input(a, "x", [](std::string) { return TestMsg{}; }); }},
      {"scroll", [](FrameArena& a) -> E { return el::scroll<TestMsg>(a, el::text<TestMsg>(a, "s")); }},
      {"canvas", [](FrameArena& a) -> E {
         return el::canvas<TestMsg>(a, [](gfx::scene::Scene&, float, float, float) {}).static_content(true);
       }},
      {"stack", [](FrameArena& a) -> E { return el::stack<TestMsg>(a).child(el::text<TestMsg>(a, "s")); }},
      {"transition", [](FrameArena& a) -> E { return el::text<TestMsg>(a, "t").transition(0.2f); }},
  };
  for (const auto& [name, inner] : kinds) {
    Harness h;
    bool with = false;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      // The key stays: the new child shows by the row's new height, which misses the entry.
      auto r = el::row<TestMsg>(a).cache_key(5).height(Length::fixed(with ? 2 : 1)).child(el::text<TestMsg>(a, "plain"));
      if (with) std::move(r).child(inner(a));
      return el::column<TestMsg>(a).child(std::move(r));
    };
    h.frame();
    EXPECT_TRUE(h.rt->subtree_cache.entries.contains(5)) << name;
    with = true;
    h.frame();
    EXPECT_FALSE(h.rt->subtree_cache.entries.contains(5)) << name << ": dropped in the frame it appears";
    h.frame();
    EXPECT_FALSE(h.rt->subtree_cache.entries.contains(5)) << name;
    EXPECT_EQ(h.hits(), 0u) << name;
  }
}

TEST(SubtreeCache, AThemeChangeMisses) {
  Harness h;
  float green = 0, radius = 0;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme& theme) {
    theme.colors[UiTheme::ButtonFace].g += green;
    theme.radius += radius;
    return el::column<TestMsg>(a).child(row(a, 1));
  };
  h.frame();
  h.frame();
  EXPECT_EQ(h.hits(), 1u);
  green = 0.01f;
  h.frame();
  EXPECT_EQ(h.hits(), 1u);
  h.frame();
  EXPECT_EQ(h.hits(), 2u) << "stored again with the new theme";
  radius = 0.1f;
  h.frame();
  EXPECT_EQ(h.hits(), 2u);
  UiTheme a, b;
  b.colors[3].a = std::nanf("");
  EXPECT_FALSE(lower::themes_equal(b, b)) << "NaN never equals";
  EXPECT_TRUE(lower::themes_equal(a, UiTheme{}));
}

TEST(SubtreeCache, EvictionOfAFullCache) {
  Harness h;
  for (std::size_t held : {512u, 511u}) {
    SubtreeCache c;
    for (std::uint64_t k = 0; k < held; ++k) {
      c.entries[k].key = k;
      c.entries[k].last_use = k;  // keys below 400 − 256 = 144 are stale
      c.entries[k].ids = std::make_shared<const std::vector<std::uint64_t>>();
    }
    c.clock = 400;
    c.previous_rebuild_start = c.rebuild_start = 399;  // none of them was used in the last two rebuilds
    lower::SubtreeRecording rec;
    rec.key = 9999;
    lower::store_cached(c, *h.rt, std::move(rec), {}, {}, 1, true, 0, false, h.rt->theme, {}, {}, {});
    if (held == 512) {
      EXPECT_EQ(c.entries.size(), 512u - 144u + 1u);
      EXPECT_FALSE(c.entries.contains(143));
      EXPECT_TRUE(c.entries.contains(144));
    } else {
      EXPECT_EQ(c.entries.size(), 512u);
    }
    EXPECT_EQ(c.clock, 401u);
    EXPECT_EQ(c.entries.at(9999).last_use, 401u);
  }
  // What the previous rebuild used stays, however many ticks ago: a frame with more cached
  // subtrees than the tick window must not evict its own before they replay.
  SubtreeCache c;
  for (std::uint64_t k = 0; k < 600; ++k) {
    c.entries[k].last_use = k;
    c.entries[k].ids = std::make_shared<const std::vector<std::uint64_t>>();
  }
  c.clock = 1000;
  c.previous_rebuild_start = 100;
  c.rebuild_start = 700;
  lower::SubtreeRecording rec;
  rec.key = 9999;
  lower::store_cached(c, *h.rt, std::move(rec), {}, {}, 1, true, 0, false, h.rt->theme, {}, {}, {});
  EXPECT_EQ(c.entries.size(), 500u + 1u) << "keys 0..99 were older than the previous rebuild";
}

TEST(SubtreeCache, OutsideItsClipAReplayAddsRegionsAndFocusButNoCommands) {
  Harness h;
  SubtreeCache c;
  lower::SubtreeRecording rec;
  rec.key = 1;
  rec.ids = {10, 11};
  std::vector<hit::HitRegion> regs(1);
  regs[0].id = 11;
  regs[0].rect = {0, 0, 5, 1};
  std::vector<gfx::scene::SceneCommand> cmds;
  cmds.emplace_back(cmd::Rect{});
  const std::vector<hit::FocusEntry> focus{{11, 0}};
  const Rect r{0, 0, 5, 1}, clip{0, 2, 5, 5};
  lower::store_cached(c, *h.rt, rec, r, clip, 1, true, 0, false, h.rt->theme, cmds, regs, focus);
  lower::LowerOutput out;
  IdSet seen;
  std::vector<lower::SubtreeRecording> open(1);
  ASSERT_TRUE(lower::replay_cached(c, 1, *h.rt, r, clip, 1, true, 0, false, out, seen, open));
  EXPECT_TRUE(out.scene.commands.empty());
  ASSERT_EQ(out.regions.size(), 1u);
  EXPECT_EQ(out.focus_order, focus);
  EXPECT_TRUE(seen.contains(10) && seen.contains(11));
  EXPECT_EQ(open[0].ids, (std::vector<std::uint64_t>{10, 11})) << "open recordings see the replayed ids";
  // Mismatches: size, opacity, layer, snap, clip not moved with the element.
  struct Miss {
    Rect r, clip;
    float opacity;
    std::int32_t layer;
    bool snap;
  } misses[] = {{{0, 0, 6, 1}, clip, 1, 0, true},
                {r, clip, 0.5f, 0, true},
                {r, clip, 1, 1, true},
                {r, clip, 1, 0, false},
                {{0, 3, 5, 1}, clip, 1, 0, true},
                {{std::nanf(""), 0, 5, 1}, clip, 1, 0, true}};
  for (const auto& m : misses)
    EXPECT_FALSE(lower::replay_cached(c, 1, *h.rt, m.r, m.clip, m.opacity, m.snap, m.layer, false, out, seen, open));
  EXPECT_TRUE(lower::replay_cached(c, 1, *h.rt, {0, 3, 5, 1}, {0, 5, 5, 5}, 1, true, 0, false, out, seen, open));
  EXPECT_EQ(out.regions.back().rect.y, 3.0f);
  EXPECT_EQ(c.hits, 2u);
}

TEST(SubtreeCache, RandomFramesLookTheSameWithAndWithoutTheCache) {
  std::mt19937 rng(1234);
  Harness on(true), off(false);
  std::vector<std::uint64_t> versions(30, 0);
  std::vector<bool> checked(30, false);
  float panel_top = 0;
  auto view = [&](FrameArena& a, float, float, UiTheme&) {
    auto list = el::column<TestMsg>(a);
    for (std::uint64_t i = 0; i < 20; ++i) std::move(list).child(row(a, i, versions[i]));
    auto rest = el::column<TestMsg>(a);
    for (std::uint64_t i = 20; i < 30; ++i)
      std::move(rest).child(el::row<TestMsg>(a)
                                .key("rest", "r", i)
                                .cache_key(5000 + i * 100 + versions[i] * 2 + checked[i])
                                .height(Length::fixed(1))
                                .child(el::checkbox<TestMsg>(a, "c", checked[i], TestMsg{3}).width(Length::fixed(6)))
                                .child(el::button<TestMsg>(a, "b", TestMsg{2}).key("rb", "b", i).focusable(true)));
    return el::column<TestMsg>(a)
        .child(el::spacer<TestMsg>(a).height(Length::fixed(panel_top)))
        .child(el::scroll<TestMsg>(a, std::move(list)).key("list").height(Length::fixed(8)))
        .child(std::move(rest));
  };
  on.app->view_fn = view;
  off.app->view_fn = view;
  const auto list = el::key_of("list");
  auto pick_id = [&]() -> std::optional<std::uint64_t> {
    const int k = static_cast<int>(rng() % 40);
    if (k < 20) return el::key_of("go", "b", static_cast<std::uint64_t>(k));
    if (k < 30) return el::key_of("rb", "b", static_cast<std::uint64_t>(k));
    return std::nullopt;
  };
  for (int f = 0; f < 50; ++f) {
    switch (rng() % 6) {
      case 0: ++versions[rng() % 30]; break;
      case 1: checked[20 + rng() % 10].flip(); break;
      case 2: panel_top = static_cast<float>(rng() % 3); break;
      default: break;
    }
    const auto hovered = rng() % 3 == 0 ? pick_id() : std::nullopt;
    const auto focused = rng() % 4 == 0 ? pick_id() : on.rt->focused;
    const Offset2 scroll{0, static_cast<float>(rng() % 2 == 0 ? rng() % 12 : 0)};
    for (Harness* h : {&on, &off}) {
      h->rt->hovered = hovered;
      h->rt->focused = focused;
      if (f % 3 == 0) h->rt->scroll_offsets[list] = scroll;
    }
    auto a = on.frame(), b = off.frame();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gfx::cells::render_cells(*a, 40, 20), gfx::cells::render_cells(*b, 40, 20)) << "frame " << f;
    ASSERT_EQ(on.rt->regions.size(), off.rt->regions.size()) << "frame " << f;
    for (std::size_t i = 0; i < on.rt->regions.size(); ++i) {
      const auto &x = on.rt->regions[i], &y = off.rt->regions[i];
      EXPECT_EQ(x.id, y.id) << f;
      EXPECT_EQ(x.rect, y.rect) << f;
      EXPECT_EQ(x.layer, y.layer) << f;
      EXPECT_EQ(x.kind, y.kind) << f;
      EXPECT_EQ(x.click.has_value(), y.click.has_value()) << f;
    }
    EXPECT_EQ(on.rt->focus_order, off.rt->focus_order) << "frame " << f;
    EXPECT_EQ(on.rt->hover_fades, off.rt->hover_fades) << "frame " << f;
    EXPECT_EQ(grid_lists(on.rt->hit_grid), grid_lists(hit::build_regions(on.rt->regions, 40, 20))) << "frame " << f;
  }
  EXPECT_GT(on.hits(), 300u) << "the cache did its work";
  EXPECT_EQ(off.hits(), 0u);
}

TEST(SubtreeCache, TheHitGridFollowsReplayedRowsThatShiftMoveOrRepeat) {
  // A replay that writes what the rebuild before wrote at the same place lets the grid skip its
  // comparison there: rows shifted, moved, repeated or changed, and a grid swapped in from
  // elsewhere, must still leave the grid as one built afresh.
  Harness h;
  std::vector<std::uint64_t> rows = {1, 2, 3, 4, 5, 6};
  std::vector<std::uint64_t> versions(16, 0);
  float top = 0;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    // Rows only (the offset a padding, not a region of its own), so that the replays come first.
    auto list = el::column<TestMsg>(a).padding({top, 0, 0, 0});
    for (std::uint64_t i : rows) std::move(list).child(row(a, i, versions[i]));
    return list;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"first", [] {}},
      {"unchanged", [] {}},
      {"unchanged again", [] {}},
      {"one changed", [&] { ++versions[3]; }},
      {"inserted at the front", [&] { rows.insert(rows.begin(), 7); }},
      {"removed from the front", [&] { rows.erase(rows.begin()); }},
      {"two swapped", [&] { std::swap(rows[1], rows[2]); }},
      {"all moved down", [&] { top = 2; }},
      {"all moved down again", [&] { top = 3; }},
      {"one row twice", [&] { rows.push_back(rows[0]); }},
      {"still twice", [] {}},
      {"the repeat gone", [&] { rows.pop_back(); }},
      {"a grid from elsewhere", [&] { h.rt->hit_grid = hit::build_regions({}, 40, 20); }},
      {"after the swap", [] {}},
      {"a grid of shifted regions", [&] {
         auto moved = h.rt->regions;
         for (auto& r : moved) r.rect.y += 1;
         h.rt->hit_grid = hit::build_regions(moved, 40, 20);
       }},
      {"after that", [] {}},
  };
  for (const auto& step : steps) {
    step.change();
    ASSERT_TRUE(h.frame());
    EXPECT_EQ(grid_lists(h.rt->hit_grid), grid_lists(hit::build_regions(h.rt->regions, 40, 20))) << step.what;
  }
  EXPECT_GT(h.hits(), 40u) << "the rows replayed";
}

TEST(SubtreeCache, ReplayedRegionsOutliveTheEntriesTheyCameFrom) {
  // Replayed regions share the stored messages; a region taken out of the frame's list must
  // keep its own, however the cache changes afterwards.
  Harness h;
  std::uint64_t version = 0;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto list = el::column<TestMsg>(a);
    for (std::uint64_t i = 0; i < 5; ++i) std::move(list).child(row(a, i, version));
    return list;
  };
  h.frame();
  h.frame();
  ASSERT_EQ(h.hits(), 5u);
  const auto go = el::key_of("go", "b", 2);
  const hit::HitRegion* r = region(*h.rt, go);
  ASSERT_TRUE(r && r->click);
  hit::HitRegion copied = *r;
  hit::HitRegion moved = std::move(*const_cast<hit::HitRegion*>(r));
  ++version;  // every entry replaced
  h.frame();
  h.frame({60, 20});  // and the cache emptied
  h.frame();
  for (const auto* x : {&copied, &moved}) {
    ASSERT_TRUE(x->click);
    EXPECT_EQ(x->click->get<TestMsg>(), (TestMsg{1, 2}));
    EXPECT_EQ(x->click.use_count(), 2u) << "the two regions taken out own the message together";
  }
  const hit::HitRegion* now = region(*h.rt, go);
  ASSERT_TRUE(now && now->click);
  EXPECT_EQ(now->click->get<TestMsg>(), (TestMsg{1, 2}));
}

TEST(SubtreeCache, AnEntryDroppedInTheFrameThatReplayedItKeepsItsRegionsValid) {
  // The same cache key twice in one frame: the first element replays the entry, the second then
  // drops it (a per-frame child poisons it) or refills it (another size). The regions replayed
  // first must keep their messages until the next rebuild.
  for (const bool poison : {true, false}) {
    Harness h;
    std::uint64_t again_key = 2000;  // the row's key from the second frame on
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      auto again = el::row<TestMsg>(a).key("again").cache_key(again_key).height(Length::fixed(poison ? 1 : 2));
      std::move(again).child(el::text<TestMsg>(a, "other").width(Length::fixed(10)));
      if (poison) std::move(again).child(el::scroll<TestMsg>(a, el::text<TestMsg>(a, "s")));
      return el::column<TestMsg>(a).child(row(a, 1)).child(std::move(again));
    };
    h.frame();
    again_key = 1000;
    h.frame();
    EXPECT_EQ(h.hits(), 1u) << poison;
    EXPECT_EQ(h.rt->subtree_cache.entries.contains(1000), !poison) << poison;
    const hit::HitRegion* r = region(*h.rt, el::key_of("go", "b", 1));
    ASSERT_TRUE(r && r->click) << poison;
    ASSERT_TRUE(r->click.borrowed()) << "a replayed region shares the stored message";
    // New messages made now take the room of any the cache let go.
    std::vector<hit::SharedMsg> others;
    for (int k = 0; k < 64; ++k) others.emplace_back(std::in_place, el::MsgBox(TestMsg{9, 9}));
    EXPECT_EQ(r->click->get<TestMsg>(), (TestMsg{1, 1})) << poison;
    const gfx::scene::Vec2 at{r->rect.x + 1, r->rect.y + 0.5f};
    const gfx::input::InputEvent click[] = {gfx::input::ev::MouseDown{at}, gfx::input::ev::MouseUp{at}};
    h.app->messages.clear();
    FrameInput in;
    in.viewport = {40, 20};
    in.time = h.t += 0.05f;
    in.events = click;
    ASSERT_TRUE(h.rt->frame(in));
    ASSERT_EQ(h.app->messages.size(), 1u) << poison;
    EXPECT_EQ(h.app->messages[0], (TestMsg{1, 1})) << poison;
  }
}

TEST(IdSetLookups, QueuedIdsAnswerAlikeBeforeAndAfterTheyAreEntered) {
  IdSet s;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < 100; ++i) ids.push_back(i * 0x9E3779B97F4A7C15ull);  // 0 included
  s.insert_later(std::span<const std::uint64_t>(ids).first(50));
  for (std::size_t i = 50; i < ids.size(); ++i) s.insert_later(ids[i]);
  s.insert(7);
  for (int round = 0; round < 4; ++round) {  // past the lookups answered by scanning
    for (std::size_t i = 0; i < ids.size(); i += 9) EXPECT_TRUE(s.contains(ids[i])) << i;
    EXPECT_TRUE(s.contains(7));
    EXPECT_FALSE(s.contains(8));
  }
  EXPECT_EQ(s.size(), 101u);
  s.insert_later(8);
  EXPECT_TRUE(s.contains(8)) << "queued after the table was filled";
  EXPECT_EQ(s.size_bound(), 102u);
  IdSet t;
  t.swap(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(t.contains(0) && t.contains(8));
  t.clear();
  EXPECT_FALSE(t.contains(0) || t.contains(8));
}

TEST(SubtreeCache, ARuntimeOnAThreadOfItsOwnLeavesNothingBehind) {
  // The blocks of released message values are kept per thread and freed when it ends (the
  // sanitizer build reports a leak or a use after the end otherwise); a region that outlives
  // the thread keeps its message.
  hit::HitRegion kept;
  std::thread worker([&] {
    Harness h;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      auto list = el::column<TestMsg>(a);
      for (std::uint64_t i = 0; i < 20; ++i) std::move(list).child(row(a, i, h.app->changes % 3));
      return list;
    };
    for (int f = 0; f < 6; ++f) h.frame();
    kept = *region(*h.rt, el::key_of("go", "b", 4));
  });
  worker.join();
  ASSERT_TRUE(kept.click);
  EXPECT_EQ(kept.click->get<TestMsg>(), (TestMsg{1, 4}));
}

TEST(SubtreeCache, NestedKeyedSubtreesLookTheSameWithAndWithoutTheCache) {
  // A keyed panel moving with its scroll holds keyed rows, half of them under a new key each
  // frame: the full cache evicts and a scroll inside now and then keeps the panel from being
  // stored, all while the panel's own entry is being replaced.
  std::mt19937 rng(77);
  Harness on(true), off(false);
  std::uint64_t frame = 0;
  bool inner_scroll = false;
  auto view = [&](FrameArena& a, float, float, UiTheme&) {
    auto panel = el::column<TestMsg>(a).key("panel").cache_key(77);
    for (std::uint64_t i = 0; i < 40; ++i) std::move(panel).child(row(a, i, i % 2 == 0 ? 0 : frame));
    if (inner_scroll) std::move(panel).child(el::scroll<TestMsg>(a, el::text<TestMsg>(a, "s")).height(Length::fixed(1)));
    return el::column<TestMsg>(a)
        .child(el::scroll<TestMsg>(a, std::move(panel)).key("list").height(Length::fixed(12)))
        .child(row(a, 999));
  };
  on.app->view_fn = view;
  off.app->view_fn = view;
  const auto list = el::key_of("list");
  for (frame = 0; frame < 40; ++frame) {
    inner_scroll = rng() % 4 == 0;
    for (Harness* h : {&on, &off}) h->rt->scroll_offsets[list] = Offset2{0, static_cast<float>(frame % 2)};
    auto a = on.frame(), b = off.frame();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gfx::cells::render_cells(*a, 40, 20), gfx::cells::render_cells(*b, 40, 20)) << "frame " << frame;
    ASSERT_EQ(on.rt->regions.size(), off.rt->regions.size()) << "frame " << frame;
    for (std::size_t i = 0; i < on.rt->regions.size(); ++i) {
      EXPECT_EQ(on.rt->regions[i].id, off.rt->regions[i].id) << frame;
      EXPECT_EQ(on.rt->regions[i].rect, off.rt->regions[i].rect) << frame;
    }
  }
  EXPECT_GE(on.hits(), 39u) << "the row outside the scroll replays";
  EXPECT_LE(on.rt->subtree_cache.entries.size(), 600u) << "stale entries were evicted";
}

// Rows whose children are made only when read draw what rows built outright draw, frame after
// frame, while their keys change, hover and focus keep some from replaying and the list scrolls;
// a row served by both caches is never made.
TEST(SubtreeCache, RowsMadeWhenReadLookLikeRowsBuiltOutright) {
  struct Fill {
    const std::vector<std::uint64_t>* versions;
    std::uint64_t i;
    int* calls;
  };
  static const auto fill = [](const Fill& f, el::ElementCore& parent) {
    ++*f.calls;
    auto& a = *parent.arena;
    const std::uint64_t v = (*f.versions)[f.i];
    parent.append_child(el::text<TestMsg>(a, "row " + std::to_string(f.i) + " v" + std::to_string(v))
                            .width(Length::fixed(10))
                            .release());
    parent.append_child(el::button<TestMsg>(a, "go", TestMsg{1, static_cast<std::uint8_t>(f.i)})
                            .key("go", "b", f.i)
                            .width(Length::fixed(6))
                            .release());
  };
  std::mt19937 rng(4321);
  // The third draws without the lowered-subtree cache: its rows come from the layout memo
  // without their children, which are then laid out as they are drawn.
  Harness lazy(true), eager(true), uncached(false);
  std::vector<std::uint64_t> versions(24, 0);
  int calls = 0;
  auto make_view = [&](bool deferred) {
    return [&, deferred](FrameArena& a, float, float, UiTheme&) {
      auto list = el::column<TestMsg>(a);
      for (std::uint64_t i = 0; i < 24; ++i) {
        if (!deferred) {
          std::move(list).child(row(a, i, versions[i]));
          continue;
        }
        auto r = el::row<TestMsg>(a).key("row", "r", i).cache_key(i * 1000 + versions[i]).height(Length::fixed(1));
        r.core().defer_children(Fill{&versions, i, &calls}, +fill);
        std::move(list).child(std::move(r));
      }
      return el::column<TestMsg>(a).child(el::scroll<TestMsg>(a, std::move(list)).key("list").height(Length::fixed(10)));
    };
  };
  lazy.app->view_fn = make_view(true);
  eager.app->view_fn = make_view(false);
  uncached.app->view_fn = make_view(true);
  const auto list = el::key_of("list");
  std::optional<std::uint64_t> hovered_before;
  float scroll_before = -1;
  for (int f = 0; f < 60; ++f) {
    std::size_t changed = 0;
    const int what = static_cast<int>(rng() % 5);
    if (what == 0) {
      ++versions[rng() % 24];
      changed = 1;
    }
    const auto hovered = what == 1 ? std::optional(el::key_of("go", "b", rng() % 24)) : std::nullopt;
    const Offset2 scroll{0, static_cast<float>(what == 2 ? rng() % 14 : 0)};
    for (Harness* h : {&lazy, &eager, &uncached}) {
      h->rt->hovered = hovered;
      h->rt->scroll_offsets[list] = scroll;
    }
    const int before_uncached = calls;
    auto c = uncached.frame();
    ASSERT_TRUE(c);
    EXPECT_EQ(calls - before_uncached, 24) << "without the cache every row is drawn, frame " << f;
    const int before = calls;
    auto a = lazy.frame(), b = eager.frame();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gfx::cells::render_cells(*a, 40, 20), gfx::cells::render_cells(*b, 40, 20)) << "frame " << f;
    EXPECT_EQ(gfx::cells::render_cells(*c, 40, 20), gfx::cells::render_cells(*b, 40, 20)) << "frame " << f;
    EXPECT_EQ(uncached.rt->regions.size(), eager.rt->regions.size()) << "frame " << f;
    ASSERT_EQ(lazy.rt->regions.size(), eager.rt->regions.size()) << "frame " << f;
    for (std::size_t i = 0; i < lazy.rt->regions.size(); ++i) {
      EXPECT_EQ(lazy.rt->regions[i].id, eager.rt->regions[i].id) << f;
      EXPECT_EQ(lazy.rt->regions[i].rect, eager.rt->regions[i].rect) << f;
      EXPECT_EQ(lazy.rt->regions[i].click.has_value(), eager.rt->regions[i].click.has_value()) << f;
    }
    EXPECT_EQ(lazy.rt->focus_order, eager.rt->focus_order) << "frame " << f;
    // Against the frame before: with the same scroll place and nothing hovered in either, only
    // a changed row is made.
    if (scroll.y == scroll_before && !hovered && !hovered_before) {
      EXPECT_EQ(static_cast<std::size_t>(calls - before), changed) << "frame " << f;
    }
    hovered_before = hovered;
    scroll_before = scroll.y;
  }
  EXPECT_GT(lazy.hits(), 500u);
}

// A replay takes the commands the previous frame's replay put in its scene only when nobody else
// holds that scene: a scene kept by its caller keeps every command it had, and each frame draws
// what a frame with the cache off draws, whether the scene before was held or not.
TEST(SubtreeCache, AHeldSceneKeepsItsCommandsWhileLaterFramesReplay) {
  Harness on(true), off(false);
  auto view = [&](FrameArena& a, float, float, UiTheme&) {
    auto list = el::column<TestMsg>(a);
    for (std::uint64_t i = 0; i < 8; ++i) std::move(list).child(row(a, i));
    return list;
  };
  on.app->view_fn = view;
  off.app->view_fn = view;
  SharedScene held;
  std::optional<gfx::cells::CellGrid> held_cells;
  for (int f = 0; f < 8; ++f) {
    auto a = on.frame(), b = off.frame();
    ASSERT_TRUE(a && b);
    const auto cells = gfx::cells::render_cells(*a, 40, 20);
    EXPECT_EQ(cells, gfx::cells::render_cells(*b, 40, 20)) << "frame " << f;
    if (held) {
      EXPECT_EQ(gfx::cells::render_cells(*held, 40, 20), *held_cells) << "frame " << f;
      EXPECT_EQ(held->commands.size(), a->commands.size());
    }
    if (f % 3 == 0) {  // kept across the next frame or two, then let go
      held = a;
      held_cells = cells;
    } else if (f % 3 == 2) {
      held.reset();
    }
  }
  EXPECT_GE(on.hits(), 50u);
}
