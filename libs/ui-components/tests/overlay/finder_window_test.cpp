// The finder builds only the rows near what its list shows. Through the real runtime, a person
// must see and get exactly what building every row gives: the same drawn scene, the same hit
// regions, the same scroll offset after reveals and wheel scrolling, the same Open positions.
// The reference below is the plain walk that builds every row.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "gfx/cells/cells.hpp"
#include "tree.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "ui/testing_cells.hpp"
#include "ui_components/palette/finder.hpp"

namespace {

namespace el = ui::element;
namespace ev = gfx::input::ev;
using namespace ui_components::palette;
using el::FrameArena;
using el::Length;
using gfx::input::InputEvent;
using gfx::input::KeyCode;
using ui::runtime::UiRuntime;
using ui::runtime::UiTheme;
using ui_testing::grid_text;

constexpr float kCols = 100, kRows = 30;  // the list shows 20 cells: 13 and a bit rows

FinderMsg fm(auto m) { return FinderMsg(std::move(m)); }

// Every row built: the card of a non-blank query without the bar, as the finder lays it out.
Element<FinderMsg> every_row(const PaletteState& state, FrameArena& a, const UiTheme& theme,
                             std::span<const FinderGroup> groups, float vw, float vh) {
  const std::uint64_t total = total_results(groups);
  const std::uint64_t last = total > 0 ? total - 1 : 0;
  const std::uint64_t sel = std::min(state.selected, last);
  auto card = finder_card(state, a, theme, groups, vw);
  auto list = el::column<FinderMsg>(a);
  float y = 0, reveal_y = 0;
  std::uint64_t i = 0;
  for (const auto& g : groups) {
    if (const auto* f = std::get_if<Failed>(&g.status)) {
      list = std::move(list).child(el::text<FinderMsg>(a, fmt::format("✕ {}: failed: {}", g.name, f->error))
                                       .color(theme.color(UiTheme::Error))
                                       .height(Length::fixed(1)));
      y += 1;
    } else if (const auto* r = std::get_if<Ready>(&g.status); r && !r->results.empty()) {
      list = std::move(list).child(el::text<FinderMsg>(a, g.name).bold(true).height(Length::fixed(1)));
      y += 1;
      for (const auto& h : r->results) {
        if (i == sel) reveal_y = y;
        list = std::move(list).child(
            ui_components::with_key(item_row<FinderMsg>(a, theme, h.title, h.subtitle, h.detail, i == sel),
                     ui_components::pair_key("finder-row", i))
                .on_click(fm(Open{i}))
                .selected(i == sel));
        y += kRowHeight;
        ++i;
      }
    }
  }
  card = std::move(card).child(el::scroll<FinderMsg>(a, std::move(list))
                                   .key("finder-rows")
                                   .hide_scrollbars(true)
                                   .height(Length::fixed(std::min(y, std::max(vh - 10.0f, 3.0f))))
                                   .scroll_to(el::ScrollRequest{el::ScrollRequest::Reveal, 0, reveal_y, 1, kRowHeight}));
  const auto muted = theme.color(UiTheme::MutedText);
  card = std::move(card).child(el::row<FinderMsg>(a)
                                   .height(Length::fixed(1))
                                   .child(el::text<FinderMsg>(a, "↑↓ move · enter open · esc close").color(muted))
                                   .child(el::spacer<FinderMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
                                   .child(el::text<FinderMsg>(a, fmt::format("{} results", total)).color(muted)));
  return modal<FinderMsg>(a, theme, "finder-modal", 2.0f, std::move(card));
}

// The finder's owner: every message goes back through finder_update; opened positions are kept.
class Owner final : public ui::App<FinderMsg, ui_testing::PendingRequest> {
 public:
  Owner(bool all, std::span<const FinderGroup> groups) : all_(all), groups_(groups) {}
  PaletteState state{"hit", 0, true};
  std::vector<std::uint64_t> opened;
  std::uint64_t changes = 0, views = 0;
  bool update(FinderMsg& msg) override {
    ++changes;
    if (auto e = finder_update(state, std::move(msg)))
      if (const auto* o = std::get_if<Opened>(&*e)) opened.push_back(o->position);
    return false;
  }
  bool tick(float) override { return false; }
  std::uint64_t change_counter() const override { return changes; }
  std::vector<ui_testing::PendingRequest> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  Element<FinderMsg> view(FrameArena& a, float w, float h, UiTheme& theme) override {
    ++views;
    if (all_) return state.open ? every_row(state, a, theme, groups_, w, h) : el::spacer<FinderMsg>(a);
    return finder_overlay(state, a, FinderOverlayArgs{theme, groups_, w, h, false, 0});
  }

 private:
  bool all_;
  std::span<const FinderGroup> groups_;
};

struct Side {
  Owner* owner;
  std::unique_ptr<UiRuntime> rt;
  gfx::scene::SharedScene scene;
  Side(bool all, std::span<const FinderGroup> groups) {
    auto o = std::make_unique<Owner>(all, groups);
    owner = o.get();
    rt = UiRuntime::create<FinderMsg, ui_testing::PendingRequest>(std::move(o));
  }
};

// Both finders, driven by the same events and owner changes, compared after every step.
struct Pair {
  std::vector<FinderGroup> groups;
  Side full, windowed;
  float t = 0;
  explicit Pair(std::vector<FinderGroup> g) : groups(std::move(g)), full(true, groups), windowed(false, groups) {
    ui::layout::text::set_terminal_metrics();
    step({});
    t = 1;  // past the entry transitions
    step({});
  }
  void each(const std::function<void(Owner&)>& f) {
    f(*full.owner);
    f(*windowed.owner);
    ++full.owner->changes;
    ++windowed.owner->changes;
  }
  // One frame each, both rebuilt (the first frame draws the autofocused input unfocused, so a
  // reused first scene would differ from a rebuilt one).
  void step(std::vector<InputEvent> events) {
    t += 0.05f;
    for (Side* s : {&full, &windowed}) {
      ++s->owner->changes;
      gfx::input::FrameInput in;
      in.viewport = {kCols, kRows};
      in.time = t;
      in.events = events;
      s->scene = s->rt->frame(in);
    }
  }
  void key(KeyCode k, int times = 1) {
    for (int i = 0; i < times; ++i) step({InputEvent(ev::Key{k, 0, {}})});
  }
  void wheel(float dy) {
    ev::Scroll s;
    s.pos = {50, 12};
    s.delta = {0, dy};
    step({InputEvent(s)});
  }
  void click(float x, float y) { step({InputEvent(ev::MouseDown{{x, y}}), InputEvent(ev::MouseUp{{x, y}})}); }

  using Region = std::tuple<std::uint64_t, float, float, float, float, std::optional<FinderMsg>>;
  // The regions a pointer can meet: those with a visible rectangle. Header lines are keyed in
  // the windowed finder only, so text regions are compared without their ids.
  static std::vector<Region> visible(const UiRuntime& rt) {
    std::vector<Region> out;
    for (const auto& r : rt.regions) {
      if (!(r.rect.w > 0 && r.rect.h > 0)) continue;
      std::optional<FinderMsg> click;
      if (r.click) click = r.click->get<FinderMsg>();
      const bool text = r.kind == ui::runtime::hit::HitKind::Text;
      out.emplace_back(text ? 0 : r.id, r.rect.x, r.rect.y, r.rect.w, r.rect.h, click);
    }
    std::sort(out.begin(), out.end(), [](const Region& a, const Region& b) {
      return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a), std::get<3>(a), std::get<4>(a)) <
             std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b), std::get<3>(b), std::get<4>(b));
    });
    return out;
  }
  static std::optional<float> offset(const UiRuntime& rt) {
    const auto it = rt.scroll_offsets.find(el::key_of("finder-rows"));
    if (it == rt.scroll_offsets.end()) return std::nullopt;
    return it->second.y;
  }
  void expect_same(const std::string& what) {
    ASSERT_TRUE(full.scene && windowed.scene) << what;
    EXPECT_EQ(offset(*full.rt), offset(*windowed.rt)) << what;
    EXPECT_EQ(grid_text(gfx::cells::render_cells(*full.scene, kCols, kRows)),
              grid_text(gfx::cells::render_cells(*windowed.scene, kCols, kRows)))
        << what;
    EXPECT_TRUE(full.scene->commands == windowed.scene->commands) << what;
    EXPECT_EQ(visible(*full.rt), visible(*windowed.rt)) << what;
    EXPECT_EQ(full.owner->state.selected, windowed.owner->state.selected) << what;
    EXPECT_EQ(full.owner->state.open, windowed.owner->state.open) << what;
    EXPECT_EQ(full.owner->opened, windowed.owner->opened) << what;
  }
};

FinderGroup ready(std::string name, int n) {
  Ready r;
  for (int i = 0; i < n; ++i)
    r.results.push_back({fmt::format("{} hit {}", name, i), i % 3 ? "sub" : "", i % 2 ? fmt::format("{} KB", i) : ""});
  return FinderGroup{std::move(r), std::move(name)};
}

std::vector<FinderGroup> many() {
  std::vector<FinderGroup> g;
  g.push_back(ready("files", 500));
  g.push_back(FinderGroup{Failed{"index offline"}, "text"});
  g.push_back(FinderGroup{Ready{}, "empty"});
  g.push_back(ready("tags", 3));
  g.push_back(FinderGroup{Pending{}, "people"});
  g.push_back(ready("photos", 1200));
  g.push_back(ready("albums", 297));
  return g;
}

TEST(FinderWindow, SeesAndDoesWhatEveryRowBuiltDoes) {
  Pair p(many());
  p.expect_same("opened");
  p.key(KeyCode::Down, 30);  // past the shown rows: the list follows the selection
  p.expect_same("30 × Down");
  p.wheel(40);
  p.expect_same("wheel 40");
  p.wheel(7.25f);
  p.expect_same("wheel 7.25");
  p.key(KeyCode::Down);  // the reveal brings the selection back from far below it
  p.expect_same("Down after scrolling away");
  p.wheel(100000);  // to the end (the runtime clamps)
  p.expect_same("wheel to the end");
  p.wheel(-3);
  p.expect_same("wheel up 3");
  p.each([](Owner& o) { o.state.selected = 1500; });  // the owner jumps far
  p.step({});
  p.expect_same("owner selects 1500");
  p.key(KeyCode::Up, 3);
  p.expect_same("3 × Up");
  p.key(KeyCode::Enter);
  p.expect_same("Enter");
  ASSERT_EQ(p.windowed.owner->opened, (std::vector<std::uint64_t>{1497}));

  // Reopened at the top, far from the last offset: scroll, then click a row in the middle.
  // The first frame after opening draws the autofocused input unfocused; the windowed finder's
  // rebuild after the list's first report already draws it focused. From the next frame on,
  // both are the same.
  const auto reopen = [&](std::uint64_t selected) {
    p.each([&](Owner& o) {
      o.state.open = true;
      o.state.selected = selected;
    });
    p.step({});
    p.step({});
  };
  reopen(0);
  p.expect_same("reopened");
  p.wheel(2500);
  p.expect_same("wheel 2500");
  p.click(40, 16);
  p.expect_same("click");
  ASSERT_EQ(p.windowed.owner->opened.size(), 2u);

  // Typing resets the selection to the first result: a jump from the end to the top.
  reopen(1999);
  p.expect_same("reopened at the end");
  p.step({InputEvent(ev::Char{{}, 'x'})});
  p.expect_same("typed a character");
  EXPECT_EQ(p.windowed.owner->state.selected, 0u);
}

TEST(FinderWindow, BuildsOnlyTheRowsNearTheShownPart) {
  Pair p(many());
  p.key(KeyCode::Down, 40);
  p.wheel(900);
  p.expect_same("scrolled");
  const auto rows = [](const UiRuntime& rt) {
    return std::count_if(rt.regions.begin(), rt.regions.end(), [](const auto& r) {
      return r.click && std::holds_alternative<Open>(r.click->template get<FinderMsg>());
    });
  };
  EXPECT_EQ(rows(*p.full.rt), 2000);
  // What the list shows (20 cells, 14 rows touched) and a row of slack each side, at the
  // reported offset and at the selection's: far less than all.
  EXPECT_LE(rows(*p.windowed.rt), 40);
  EXPECT_GE(rows(*p.windowed.rt), 13);
}

// Read off the built elements: a reported offset builds the rows around it with spacers of the
// skipped height, the column's extent stays the sum of all rows, and a short list is whole.
TEST(FinderWindow, SpacersStandForTheSkippedRows) {
  const std::vector<FinderGroup> groups = {ready("files", 100), ready("tags", 100)};
  UiTheme theme;
  FrameArena a;
  PaletteState st{"hit", 150, true};
  ui::element::ScrollState s;
  s.offset_y = 60;  // what the runtime reported
  s.viewport_h = 20;
  st.scroll = s;
  const auto root = finder_view(st, a, theme, groups, false, kCols, kRows, 0);
  const auto* scroll = tree::by_key(root->core(), el::key_of("finder-rows"));
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->height, Length::fixed(20));
  // files: header 0, rows 1 … 149.5; tags: header 151, rows 152 …; 150 is tags' 50th at 152 + 50 × 1.5.
  EXPECT_EQ(scroll->handlers->scroll_request->b, 227.0f);
  const auto list = tree::kids(*tree::kids(*scroll)[0]);
  const auto layout = tree::lay_out(*tree::kids(*scroll)[0], 72, 302);
  float extent = 0;
  std::vector<std::pair<float, std::string>> built;
  for (std::size_t k = 0; k < list.size(); ++k) {
    extent += list[k]->height.value;
    if (list[k]->kind == el::ElementKind::Spacer) continue;
    const auto texts = tree::texts(*list[k]);
    built.emplace_back(layout.children[k].rect.y, texts.empty() ? "" : texts[0]);
  }
  EXPECT_EQ(extent, 302.0f);  // 2 headers and 200 rows
  ASSERT_FALSE(built.empty());
  // Around offset 60 with a row of slack (58.5 … 81.5: files rows 38 … 53) and around the
  // offset the selection's reveal moves to, 227 + 1.5 − 20 = 208.5 (207 … 230: tags rows 36 … 51).
  const auto has = [&](float y, const char* title) {
    return std::find(built.begin(), built.end(), std::pair<float, std::string>{y, title}) != built.end();
  };
  EXPECT_EQ(built.front(), (std::pair<float, std::string>{58, "files hit 38"}));
  EXPECT_TRUE(has(80.5f, "files hit 53"));
  EXPECT_FALSE(has(82, "files hit 54"));
  EXPECT_TRUE(has(206, "tags hit 36"));
  EXPECT_TRUE(has(227, "tags hit 50"));
  EXPECT_EQ(built.back(), (std::pair<float, std::string>{228.5f, "tags hit 51"}));
  EXPECT_EQ(built.size(), 32u);

  // A list that fits is built whole, without spacers.
  const std::vector<FinderGroup> few = {ready("files", 3)};
  const auto small = finder_view(PaletteState{"hit", 0, true}, a, theme, few, false, kCols, kRows, 0);
  const auto small_list = tree::kids(*tree::kids(*tree::by_key(small->core(), el::key_of("finder-rows")))[0]);
  ASSERT_EQ(small_list.size(), 4u);
  EXPECT_EQ(tree::text_of(*small_list[0]), "files");
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(small_list[k]->key, ui_components::pair_key("finder-row", k - 1));
}

TEST(FinderWindow, ScrollReportIsStoredAndForgottenOnClose) {
  PaletteState st{"hit", 3, true};
  ui::element::ScrollState s;
  s.offset_y = 12;
  EXPECT_EQ(finder_update(st, Scrolled{s}), std::nullopt);
  EXPECT_EQ(st.scroll, s);
  EXPECT_EQ(st.selected, 3u);
  finder_update(st, Close{});
  EXPECT_FALSE(st.scroll);
  st.open = true;
  st.scroll = s;
  EXPECT_EQ(finder_update(st, Open{2}), FinderEvent(Opened{2}));
  EXPECT_FALSE(st.scroll);
}

}  // namespace
