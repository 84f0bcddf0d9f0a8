/*
 * Checks the caption buttons, the title bar and the list of pending window requests. The first two
 * tests build elements in a local arena and read their fields and handlers directly, with no
 * runtime between. The third sends the test app the same tag 49 messages that the first test
 * expects from the buttons, with 1, 2 and 3 for minimise, maximise and close. Together they cover
 * the way from a click to a pending request.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ui/element/caption.hpp"
#include "ui/testing.hpp"

namespace {

using namespace ui::element;
using ui::runtime::UiTheme;
using ui_testing::TestMsg;

TEST(Caption, ButtonsKeyedAndMappedToTheAppMessage) {
  FrameArena a;
  UiTheme theme;
  auto controls = window_controls(a, theme, 1.25f).map(ui_testing::window_action_to_test_msg());
  auto& kids = controls.children_mut();
  ASSERT_EQ(kids.size(), 3u);
  struct Case {
    const char* key;
    TestMsg expected;
  };
  const Case cases[] = {{"win-min", TestMsg{49, 1}}, {"win-max", TestMsg{49, 2}}, {"win-close", TestMsg{49, 3}}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& b = kids[i];
    EXPECT_EQ(b.key, key_of(cases[i].key));
    EXPECT_EQ(*message_in<TestMsg>(b.handlers->on_click), cases[i].expected) << cases[i].key;
    // The width is a constant of the controls, while the height below is the 1.25 handed to
    // window_controls above.
    EXPECT_EQ(b.width, Length::fixed(1.5f));
    EXPECT_EQ(b.height, Length::fixed(1.25f));
    ASSERT_EQ(b.children_list().size(), 1u);
    const auto& ic = b.children_list()[0];
    EXPECT_EQ(ic.kind, ElementKind::Icon);
    EXPECT_EQ(ic.color, theme.color(UiTheme::MutedText));
    EXPECT_FALSE(std::get<IconPayload>(ic.payload).path->empty());
  }
  EXPECT_EQ(controls.core().gap, 0.5f);
  EXPECT_EQ(controls.core().padding, (Padding{0, 0, 0, 0.5f}));
}

TEST(Caption, TitleBarDragsOnPressOnly) {
  FrameArena a;
  UiTheme theme;
  auto bar = title_bar_view(a, TitleBar{&theme, "Pixora", "library"});
  EXPECT_EQ(bar.core().background, theme.color(UiTheme::Panel));
  auto& kids = bar.children_mut();
  ASSERT_EQ(kids.size(), 2u);
  const auto& drag = kids[0];
  // These phases must give no message, or moving the pointer across the bar would start a window
  // drag without a press.
  for (std::uint8_t phase : {PointerEvent::Move, PointerEvent::Release, PointerEvent::Hover})
    EXPECT_FALSE(drag.handlers->on_pointer(PointerEvent{1, 0, phase}).has_value());
  auto press = drag.handlers->on_pointer(PointerEvent{1, 0, PointerEvent::Press});
  ASSERT_TRUE(press);
  EXPECT_EQ(press->get<WindowAction>(), kActionDrag);
  EXPECT_EQ(kids[1].children_list().size(), 3u);
}

TEST(Caption, PendingActions) {
  ui_testing::TestApp app;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(app.update(TestMsg{49, 2}));
  EXPECT_EQ(app.pending.size(), 8u);
  EXPECT_FALSE(app.update(TestMsg{49, 1}));  // a ninth minimise is dropped
  EXPECT_EQ(app.pending.size(), 8u);
  EXPECT_TRUE(app.update(TestMsg{49, 3}));  // close on a full list
  EXPECT_EQ(app.pending.size(), 8u);
  // Each of the eight entries still has kind 2, so neither the ninth request nor the close pushed
  // out an older one.
  for (const auto& r : app.pending) EXPECT_EQ(r.kind, 2);

  ui_testing::TestApp fresh;
  EXPECT_TRUE(fresh.update(TestMsg{49, 3}));
  EXPECT_TRUE(fresh.pending.empty());
  EXPECT_FALSE(fresh.update(TestMsg{49, 0}));
  ASSERT_EQ(fresh.pending.size(), 1u);
  EXPECT_EQ(fresh.pending[0].kind, 0);
}

}  // namespace
