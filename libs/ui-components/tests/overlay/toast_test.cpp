// The toast stack: timing, dismissal and the built cards.

#include <gtest/gtest.h>

#include "tree.hpp"
#include "ui_components/keys.hpp"
#include "ui_components/toast/toast.hpp"

namespace {

using namespace ui_components::toast;
using ui::element::Length;
using ui::runtime::UiTheme;

// Reduces a list to its ids in list order, so one comparison checks both which toasts survive and
// their order; repeated ids stay repeated.
std::vector<std::uint64_t> ids(const std::vector<Toast>& ts) {
  std::vector<std::uint64_t> out;
  for (const auto& t : ts) out.push_back(t.id);
  return out;
}

TEST(ToastTiming, LifetimeCountsFromTheFirstTick) {
  std::vector<Toast> ts{{"saved", std::nullopt, 1, ToastKind::Success}};
  // The toast has no deadline yet, so this tick sets it to the current time plus five: 10 + 5 =
  // 15.
  tick(ts, 10.0f);
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts[0].deadline, 15.0f);
  tick(ts, 14.99f);
  EXPECT_EQ(ts.size(), 1u);
  // The limit is inclusive: a toast goes as soon as the time equals its deadline.
  tick(ts, 15.0f);
  EXPECT_TRUE(ts.empty());

  // Added while no tick runs: it stays; a later tick starts its five seconds.
  std::vector<Toast> late{{"later", std::nullopt, 2, ToastKind::Info}};
  tick(late, 100.0f);
  EXPECT_EQ(late[0].deadline, 105.0f);
}

TEST(ToastTiming, ExpireAndDismissKeepOrder) {
  // The deadlines are deliberately unsorted and id 7 occurs twice, so removal has to look past the
  // front of the list and past the first match.
  std::vector<Toast> ts{{"a", 5.0f, 1}, {"b", 9.0f, 7}, {"c", 3.0f, 3}, {"d", 9.0f, 7}, {"e", 8.0f, 4}};
  auto d = ts;
  dismiss(d, 7);  // both toasts with id 7
  EXPECT_EQ(ids(d), (std::vector<std::uint64_t>{1, 3, 4}));
  dismiss(d, 99);  // already expired: nothing
  EXPECT_EQ(ids(d), (std::vector<std::uint64_t>{1, 3, 4}));
  // Removes "a" (5, equal to now) and "c" (3); 9, 9 and 8 remain in their original order.
  expire(ts, 5.0f);
  EXPECT_EQ(ids(ts), (std::vector<std::uint64_t>{7, 7, 4}));
}

TEST(ToastView, EmptyListGivesNoneOrAZeroHeightFloatingColumn) {
  ui::element::FrameArena a;
  UiTheme theme;
  EXPECT_FALSE(view({}, a, theme));
  // Unlike view, overlay yields an element even for an empty list, with no height and no padding.
  auto o = overlay({}, a, theme);
  EXPECT_EQ(o.kind(), ui::element::ElementKind::Column);
  EXPECT_EQ(o.core().height, Length::fixed(0));
  EXPECT_TRUE(o.core().floating);
  EXPECT_TRUE(tree::kids(o.core()).empty());
  EXPECT_EQ(o.core().padding, ui::element::Padding{});
}

TEST(ToastView, CardsWidthsKeysAndCloseMessages) {
  ui::element::FrameArena a;
  UiTheme theme;
  const std::vector<Toast> ts{{std::string(30, 'x'), 1.0f, 7, ToastKind::Info},
                              {std::string(50, 'y'), 1.0f, 8, ToastKind::Error},
                              {"é", 1.0f, 9, ToastKind::Success}};
  // Dereferencing is valid only because ts is not empty.
  auto stack = *view(ts, a, theme);
  const auto& s = stack.core();
  EXPECT_TRUE(s.floating);
  EXPECT_EQ(s.align, ui::element::Align::End);
  EXPECT_EQ(s.cross_align, ui::element::Align::End);
  EXPECT_EQ(s.padding, (ui::element::Padding{1, 1, 1, 1}));
  const auto cards = tree::kids(s);
  ASSERT_EQ(cards.size(), 3u);
  struct Expect {
    float width;
    std::size_t colour;
  } expect[] = {{42, UiTheme::Accent}, {56, UiTheme::Error}, {13, UiTheme::Success}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = *cards[i];
    EXPECT_EQ(c.width, Length::fixed(expect[i].width)) << i;
    // The key follows the id, not the index, so it stays the same when an earlier card leaves.
    EXPECT_EQ(c.key, ui_components::pair_key("toast", ts[i].id));
    EXPECT_EQ(c.transition(), 0.2f);
    EXPECT_EQ(c.background, theme.color(UiTheme::RaisedPanel));
    const auto parts = tree::kids(c);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]->color, theme.color(expect[i].colour));
    EXPECT_TRUE(std::get<ui::element::TextPayload>(parts[1]->payload).wrap);
    EXPECT_EQ(parts[1]->width, Length::fill(1));
    EXPECT_EQ(parts[2]->key, ui_components::pair_key("toast-x", ts[i].id));
    // A click on the close part carries the toast's id, the value dismiss takes.
    EXPECT_EQ(tree::click<ToastMsg>(*parts[2]), ts[i].id);
  }
  auto shadow = theme.color(UiTheme::Shadow);
  shadow.a *= 0.4f;
  EXPECT_EQ(cards[0]->shadow(), (ui::element::ShadowStyle{shadow, 1.5f, 0, 0.5f}));
}

}  // namespace
