// The modal builder: panel width, optional rows, the scrolling body and the keys and dismiss
// message of the parts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app_fixture.hpp"

namespace {

namespace el = ui::element;
using pixorafe::views::Modal;
using views_testing::AppFixture;
using views_testing::AppMsg;
using views_testing::Built;
using views_testing::click_of;
using views_testing::named_binding;

// Stands for a width that is not known; it compares unequal even to itself, so results that should
// be NaN need isnan.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The panel: the scrim's middle row, its wrapper, the wrapper's only child.
const el::ElementCore& panel_of(const el::ElementCore& scrim) {
  return scrim.children_list()[1].children_list()[1].children_list()[0];
}

// Builds and lays out the modal on a w by h screen. The same w goes to view as the available
// width, so the panel's limit and the layout agree.
Built build(Modal m, float w = 100, float h = 30) {
  AppFixture f;
  return f.build(w, h, [&](el::FrameArena& a, ui::runtime::UiTheme& t) {
    return pixorafe::views::modal::view(std::move(m), a, t, w);
  });
}

// The panel takes its asked width unless fewer than 4 cells would be left over: 56 on 40 gives 40
// - 4 = 36, and 30 on 30 gives 26. An available width of NaN sets no limit, so 56 stays 56.
TEST(Modal, PanelWidth) {
  struct Case {
    float width, avail, want;
  } cases[] = {{56, 40, 36}, {56, 100, 56}, {56, kNaN, 56}, {30, 30, 26}};
  for (const auto& c : cases) EXPECT_EQ(pixorafe::views::modal::panel_width(c.width, c.avail), c.want) << c.avail;
  EXPECT_TRUE(std::isnan(pixorafe::views::modal::panel_width(kNaN, 40)));
  // Laid out on a 40-cell screen the panel is 36 wide.
  auto b = build(Modal("d", "title", AppMsg::back()), 40, 24);
  // The id belongs to the wrapper, so the panel's own rect is read from the wrapper's first child.
  auto panel = b.id("d");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->node->children[0].rect.w, 36);
}

// Rows that are not set must add no child at all, not an empty one, so the child count shows which
// rows exist: with all three set it is header, subtitle, body, error and actions, 5.
TEST(Modal, OptionalRowsAppearOnlyWhenSet) {
  struct Case {
    bool subtitle, error, actions;
    std::size_t rows;  // header, subtitle?, one body line, error?, actions?
  } cases[] = {{false, false, false, 2}, {true, false, false, 3}, {false, true, false, 3}, {false, false, true, 3},
               {true, true, true, 5}};
  for (const auto& c : cases) {
    AppFixture f;
    auto b = f.build(100, 30, [&](el::FrameArena& a, ui::runtime::UiTheme& t) {
      Modal m("d", "title", AppMsg::back());
      if (c.subtitle) m.subtitle = "sub";
      if (c.error) m.error = "bad";
      m.add(el::text<AppMsg>(a, "body"));
      if (c.actions) m.action(el::button<AppMsg>(a, "ok", AppMsg::quit()));
      return pixorafe::views::modal::view(std::move(m), a, t, 100);
    });
    const auto& panel = panel_of(b.core());
    EXPECT_EQ(panel.children_list().size(), c.rows) << c.subtitle << c.error << c.actions;
    const auto& last = views_testing::last_child(panel);
    // The actions come last and are told apart by being a Row of fixed height 2; without them the
    // last child is the error or the body.
    EXPECT_EQ(last.kind == el::ElementKind::Row && last.height == el::Length::fixed(2), c.actions);
    // The subtitle comes directly after the header, at index 1, and must wrap.
    if (c.subtitle) {
      EXPECT_TRUE(std::get<el::TextPayload>(panel.children_list()[1].payload).wrap);
    }
  }
}

TEST(Modal, KeysAndDismiss) {
  // Pins the value of a two-part key, so a change in how the parts are combined shows up here.
  EXPECT_EQ(el::key_of("album-picker", "close"), 0xfad9bc7627a9c3caull);
  auto b = build(Modal("album-picker", "add to album", AppMsg::set_album_picker(false)));
  EXPECT_EQ(b.core().key, el::key_of("album-picker", "scrim"));
  EXPECT_EQ(click_of<AppMsg>(b.core()), nullptr) << "a click on the scrim sends nothing";
  // The dismiss slot holds the dismiss message, on the layer's root, which covers the screen.
  ASSERT_TRUE(b.core().handlers);
  const auto* slot = el::message_in<AppMsg>(b.core().handlers->on_outside_click);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(*slot, AppMsg::set_album_picker(false));
  // The wrapper carries the modal's bare id and the entry animation; the panel inside it holds the
  // Escape binding.
  auto wrapper = b.id("album-picker");
  ASSERT_TRUE(wrapper);
  EXPECT_EQ(wrapper->element->transition(), 0.18f);
  EXPECT_EQ(wrapper->element->transition_offset(), (gfx::scene::Vec2{0, 1.5f}));
  const auto& panel = wrapper->element->children_list()[0];
  EXPECT_EQ(*named_binding<AppMsg>(panel, gfx::input::KeyCode::Escape), AppMsg::set_album_picker(false));
  auto close = b.key(el::key_of("album-picker", "close"));
  ASSERT_TRUE(close);
  EXPECT_EQ(views_testing::text_of(*close->element), "esc close");
  // Escape, the close label and the dismiss slot must all send the one message the Modal was made
  // with.
  EXPECT_EQ(*click_of<AppMsg>(*close->element), AppMsg::set_album_picker(false));
  EXPECT_TRUE(views_testing::duplicate_keys(b.core()).empty());
}

TEST(Modal, UnanchoredPanelSitsAtOneThird) {
  auto b = build(Modal("d", "t", AppMsg::back()), 100, 30);
  const auto& kids = b.layout.children;
  ASSERT_EQ(kids.size(), 3u);
  // The header row alone: panel of 3 rows (padding 1 + 1), 27 free rows split 1 : 2.
  EXPECT_EQ(kids[0].rect.h, 9);
  // The lower gap gets two shares of the free rows: 27 * 2 / 3 = 18.
  EXPECT_EQ(kids[2].rect.h, 18);
}

// Two modals differ only in their line count, 2 against 40, with a body height of 5, so one fits
// and the other overflows. Equal rects for the parts around the body show that the overflow stays
// inside the scroll element.
TEST(Modal, LongBodyScrollsWhileHeaderAndActionsStay) {
  auto make = [](std::size_t lines) {
    AppFixture f;
    return f.build(100, 40, [&](el::FrameArena& a, ui::runtime::UiTheme& t) {
      Modal m("d", "title", AppMsg::back());
      m.anchor_top = true;
      m.top_offset = 2;
      m.body_height = 5;
      for (std::size_t i = 0; i < lines; ++i) m.add(el::text<AppMsg>(a, fmt::format("line {}", i)));
      m.action(el::button<AppMsg>(a, "ok", AppMsg::quit()).key("ok"));
      return pixorafe::views::modal::view(std::move(m), a, t, 100);
    });
  };
  auto shortb = make(2), longb = make(40);
  auto scroll = longb.key(el::key_of("d", "body"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->element->kind, el::ElementKind::Scroll);
  EXPECT_EQ(scroll->node->rect.h, 5);
  for (auto* probe : {"title", "esc close"}) {
    auto s = shortb.text(probe), l = longb.text(probe);
    ASSERT_TRUE(s && l);
    EXPECT_EQ(s->node->rect, l->node->rect) << probe;
  }
  // The body keeps its 5 rows even when it holds 2 lines; if it shrank to fit, the short modal's
  // button would sit 3 rows higher.
  EXPECT_EQ(shortb.id("ok")->node->rect, longb.id("ok")->node->rect);
  // Anchored: 2 rows from the top.
  EXPECT_EQ(longb.id("d")->node->rect.y, 2);
}

}  // namespace
