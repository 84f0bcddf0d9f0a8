// Pill tabs, the confirm bar and the form builders, laid out as the console lays them out.

#include <gtest/gtest.h>

#include <array>

#include "common/siphash.hpp"
#include "pixorafe/views/element_id.hpp"
#include "pixorafe/views/widgets.hpp"
#include "tree_query.hpp"

namespace {

namespace el = ui::element;
namespace pv = pixorafe::views;
using views_testing::find_key;
using views_testing::lay_out;
using ui::runtime::UiTheme;

// The first half checks the hash function itself, the second half the element keys made with it.
// The expected keys are literals, so a change in the hash or in how several key parts are combined
// shows up here even if all callers change together.
TEST(Keys, SipHashPublishedVectorsAndTheScreensKeys) {
  // SipHash-1-3 with the key 00..0f over the messages 00..n-1.
  const auto keyed = [](std::size_t n) {
    // The two words are the key bytes 00..07 and 08..0f read in little-endian order.
    common::siphash::SipHasher13 h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
    std::array<unsigned char, 64> msg{};
    for (std::size_t i = 0; i < n; ++i) msg[i] = static_cast<unsigned char>(i);
    h.write(msg.data(), n);
    return h.finish();
  };
  EXPECT_EQ(keyed(0), 0xabac0158050fc4dcULL);
  // 63 bytes make seven full 8-byte blocks and a tail of 7, the longest tail there is, while the
  // empty message above has neither blocks nor tail.
  EXPECT_EQ(keyed(63), 0x9d199062b7bbb3a8ULL);

  el::FrameArena a;
  struct Case {
    std::uint64_t got, want;
  } cases[] = {
      {pv::element_id("nav-tabs"), 0xb6f034c9c44a0d78ULL},
      {*el::spacer<int>(a).key("nav-tabs", "tab", "timeline").core().key, 0xea337b7830e4047bULL},
      {*pv::element_id(el::spacer<int>(a), "timeline").core().key, 0x66c319e0d59148bcULL},
      {*el::spacer<int>(a).key("admin-del", "bob").core().key, 0x6fe0631f8e420641ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << std::hex << c.want;
}

// The fields are the click message, the label, the icon path and the compact flag. The third tab
// has no icon on purpose: the compact test relies on it to see the fallback to the label.
std::array<pv::PillTab<int>, 4> four_tabs(bool compact) {
  return {{{10, "timeline", "M3 9l9-7", compact},
           {11, "albums", "M22 19a2", compact},
           {12, "import", std::nullopt, compact},
           {13, "settings", "M4 21v-7", compact}}};
}

TEST(PillTabs, PaddingsCentreTheLineInTheHeight) {
  el::FrameArena a;
  UiTheme theme;
  const auto tabs = four_tabs(false);
  struct Case {
    // One row of the height belongs to the text line and the paddings share the rest, with the top
    // taking 0.1 more and the bottom 0.1 less than half. For 1.5 the rest is 0.5, so 0.25 becomes
    // 0.35 and 0.15; for 2.0 it is 0.6 and 0.4. At height 1.0 nothing is left to share, so both
    // are 0 and there is no shift.
    float h, top, bottom;
  } cases[] = {{1.5f, 0.35f, 0.15f}, {2.0f, 0.6f, 0.4f}, {1.0f, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    auto p = pv::pill<int>(a, theme, "nav-tabs", tabs[0], true, c.h, false);
    EXPECT_NEAR(p.core().padding.top, c.top, 1e-6) << c.h;
    EXPECT_NEAR(p.core().padding.bottom, c.bottom, 1e-6) << c.h;
    EXPECT_EQ(p.core().height, el::Length::fixed(c.h));
    EXPECT_EQ(p.core().key, el::key_of("nav-tabs", "tab", "timeline"));
    EXPECT_EQ(*views_testing::click_of<int>(p.core()), 10);
    // The last argument asks for a ghost, the invisible copy used to place the highlight. It must
    // carry neither key nor message, or the strip would hold the tab's key twice and a copy could
    // answer clicks.
    auto g = pv::pill<int>(a, theme, "nav-tabs", tabs[0], true, c.h, true);
    EXPECT_FALSE(g.core().key);
    EXPECT_EQ(views_testing::click_of<int>(g.core()), nullptr);
  }
}

TEST(PillTabs, CompactShowsTheIconAloneUnlessThereIsNone) {
  el::FrameArena a;
  UiTheme theme;
  const auto tabs = four_tabs(true);
  auto with_icon = pv::pill<int>(a, theme, "t", tabs[0], false, 2, false);
  // An icon is not a text to text_of, so a compact pill with an icon yields an empty list. The
  // iconless tab below keeps its label even when compact, since it would otherwise show nothing.
  EXPECT_TRUE(views_testing::texts(with_icon.core()).empty());
  auto without = pv::pill<int>(a, theme, "t", tabs[2], false, 2, false);
  EXPECT_EQ(views_testing::texts(without.core()), std::vector<std::string>{"import"});
  const auto wide = four_tabs(false);
  auto full = pv::pill<int>(a, theme, "t", wide[0], true, 2, false);
  EXPECT_EQ(views_testing::texts(full.core()), std::vector<std::string>{"timeline"});
}

TEST(PillTabs, TheHighlightLiesExactlyUnderTheSelectedPill) {
  el::FrameArena a;
  UiTheme theme;
  const auto tabs = four_tabs(false);
  // The selected index is 2, the "import" tab. The highlight layer holds a ghost of each pill and
  // wraps the selected one in the highlight's box, so layout puts that box where the clickable
  // pill lands in the layer above.
  auto strip = pv::pill_tabs<int>(a, theme, "nav-tabs", tabs, 2, 1.5f);
  const auto n = lay_out(strip.core(), 100, 10);
  auto hl = find_key(strip.core(), &n, el::key_of("nav-tabs", "pill"));
  auto third = find_key(strip.core(), &n, el::key_of("nav-tabs", "tab", "import"));
  ASSERT_TRUE(hl && third);
  EXPECT_EQ(hl->node->rect, third->node->rect);
  // A position right of zero shows that the rectangles agree after layout has moved them past the
  // first two tabs, and not just because both sit at the origin.
  EXPECT_GT(hl->node->rect.x, 0.0f);
  EXPECT_EQ(hl->element->background, theme.color(UiTheme::RaisedPanel));
  EXPECT_EQ(hl->element->transition(), 0.15f);
  // The ghosts: every child of the highlight layer is (or wraps) an invisible pill.
  const auto& stack = strip.core().children_list()[0];
  const auto& layer = stack.children_list()[0];
  ASSERT_EQ(layer.children_list().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // At the selected index the child is the highlight's box, so its ghost is one level deeper.
    const auto& g = i == 2 ? layer.children_list()[i].children_list()[0] : layer.children_list()[i];
    EXPECT_EQ(g.opacity, 0.0f) << i;
    EXPECT_FALSE(g.key) << i;
  }
  EXPECT_TRUE(stack.children_list()[1].floating) << "the clickable pills keep the screen below live";
}

// Tabs that outlive the frame leave their pills' icons and labels to be made when read: made
// then, the strip is the one built outright.
TEST(PillTabs, LastingTabsMakeTheirPartsWhenRead) {
  el::FrameArena a;
  UiTheme theme;
  const auto tabs = four_tabs(false);
  {
    auto now = pv::pill_tabs<int>(a, theme, "nav-tabs", tabs, 1, 1.5f);
    auto later = el::row<int>(a);
    // The final true marks the tabs as outliving the frame, which allows the pills to postpone
    // making their children. The strip is filled into an existing row, and tabs must stay alive
    // until those children are read.
    pv::detail::fill_pill_tabs<int>(a, later.core(), theme, "nav-tabs", std::span(tabs), 1, 1.5f, {}, std::nullopt, true);
    const auto& clickable = later.core().children_list()[0].children_list()[1].children_list();
    ASSERT_EQ(clickable.size(), 4u);
    // This has to come before texts and lay_out: reading a pill's children makes them, and they
    // would no longer be pending.
    for (const auto& pill : clickable) EXPECT_TRUE(pill.children_pending());
    EXPECT_EQ(views_testing::texts(later.core()), views_testing::texts(now.core()));
    const auto n = lay_out(now.core(), 100, 10), m = lay_out(later.core(), 100, 10);
    const auto pill = el::key_of("nav-tabs", "tab", "albums");
    ASSERT_TRUE(find_key(now.core(), &n, pill) && find_key(later.core(), &m, pill));
    EXPECT_EQ(find_key(later.core(), &m, pill)->node->rect, find_key(now.core(), &n, pill)->node->rect);
    // Child 1 is the label, after the icon at 0. It is bold because index 1, "albums", is the
    // selected tab, so the postponed parts keep the selection too.
    EXPECT_EQ(find_key(later.core(), &m, pill)->element->children_list()[1].bold, true);
  }
  // The elements live in the arena, so the block above ends their scope before the arena is reset.
  a.reset();
}

TEST(PillTabs, ASelectionPastTheEndHasNoHighlight) {
  el::FrameArena a;
  UiTheme theme;
  const auto tabs = four_tabs(false);
  // Four tabs have indexes 0 to 3, so 4 selects none of them. The strip is still built, without
  // the highlight.
  auto strip = pv::pill_tabs<int>(a, theme, "nav-tabs", tabs, 4, 1.5f);
  // find_all_key is used because find_key also returns nothing when a key occurs twice, which
  // would hide a doubled highlight.
  EXPECT_TRUE(views_testing::find_all_key(strip.core(), nullptr, el::key_of("nav-tabs", "pill")).empty());
  EXPECT_TRUE(views_testing::duplicate_keys(strip.core()).empty());
}

TEST(ConfirmBar, YesIsFocusedAndTheAnswersMapToTheCallersMessages) {
  el::FrameArena a;
  UiTheme theme;
  // The bar speaks in ConfirmAnswer and map turns each answer into the caller's own message type.
  // Here that is 31 plus the answer's number: yes is 0 and gives 31, no is 1 and gives 32.
  auto bar = pv::confirm_bar(a, theme, "disconnect from the server?")
                 .map(el::SharedFn<int(pv::ConfirmAnswer)>::make(
                     [](pv::ConfirmAnswer x) { return 31 + static_cast<int>(x); }));
  auto yes = find_key(bar.core(), nullptr, el::key_of("confirm-yes"));
  auto no = find_key(bar.core(), nullptr, el::key_of("confirm-no"));
  ASSERT_TRUE(yes && no);
  EXPECT_EQ(*views_testing::click_of<int>(*yes->element), 31);
  EXPECT_EQ(*views_testing::click_of<int>(*no->element), 32);
  EXPECT_TRUE(yes->element->handlers && yes->element->handlers->autofocus);
  // Written so that it holds both for an element without handlers and for one whose handlers do
  // not ask for focus.
  EXPECT_FALSE(no->element->handlers && no->element->handlers->autofocus);
  EXPECT_EQ(views_testing::texts(bar.core()),
            (std::vector<std::string>{"!", "disconnect from the server?", "yes", "no"}));
}

TEST(FormWidgets, DisabledControlsHaveNoKeyAndSendNothing) {
  el::FrameArena a;
  UiTheme theme;
  struct Case {
    const char* name;
    el::Element<int> on, off;
  };
  // Each pair differs in the message alone: 7 for the enabled control, an empty one for the
  // disabled control.
  Case cases[] = {
      {"primary", pv::primary_button<int>(a, theme, "go", "go", 7), pv::primary_button<int>(a, theme, "go", "go", {})},
      {"icon", pv::icon_button<int>(a, theme, "go", "M1 1L2 2", 7, 2),
       pv::icon_button<int>(a, theme, "go", "M1 1L2 2", {}, 2)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.on.core().key, el::key_of("go")) << c.name;
    EXPECT_EQ(*views_testing::click_of<int>(c.on.core()), 7) << c.name;
    EXPECT_FALSE(c.off.core().key) << c.name;
    std::size_t handlers = 0;
    // The whole subtree is visited, so a handler or key left on an inner element such as the icon
    // or label would be noticed as well as one on the control itself.
    views_testing::walk(c.off.core(), nullptr, [&](const el::ElementCore& x, const views_testing::LayoutNode*) {
      handlers += x.handlers ? 1 : 0;
      EXPECT_FALSE(x.key) << c.name;
    });
    EXPECT_EQ(handlers, 0u) << c.name;
  }
  // The missing message also changes the look: the primary button falls back from the accent to
  // the raised panel colour.
  EXPECT_EQ(cases[0].on.core().background, theme.color(UiTheme::Accent));
  EXPECT_EQ(cases[0].off.core().background, theme.color(UiTheme::RaisedPanel));
}

TEST(FormWidgets, IconButtonCentresTheIconInItsHeight) {
  el::FrameArena a;
  UiTheme theme;
  auto b = pv::icon_button<int>(a, theme, "nav-account", "M1 1L2 2", 3, 2.0f);
  EXPECT_EQ(b.core().width, el::Length::fixed(3));
  EXPECT_EQ(b.core().height, el::Length::fixed(2));
  // Of the height 2.0 one row goes to the icon, and the remaining 1.0 is split evenly. Unlike in
  // the pills there is no 0.1 shift between top and bottom.
  EXPECT_FLOAT_EQ(b.core().padding.top, 0.5f);
  EXPECT_FLOAT_EQ(b.core().padding.bottom, 0.5f);
  const auto& icon = b.core().children_list()[0];
  EXPECT_EQ(icon.width, el::Length::fixed(2));
  EXPECT_EQ(icon.color, theme.color(UiTheme::MutedText));
}

TEST(FormWidgets, SectionFieldAndLinks) {
  el::FrameArena a;
  UiTheme theme;
  auto s = pv::section<int>(a, theme, "account", el::text<int>(a, "body"));
  EXPECT_EQ(views_testing::texts(s.core()), (std::vector<std::string>{"account", "body"}));
  EXPECT_TRUE(s.core().children_list()[0].bold);
  auto f = pv::labelled_field<int>(a, theme, "server", el::text_input(a, "x", [](std::string) { return 1; }), 2);
  // Child 1 is the control that was passed in. The field sets its size: the height comes from the
  // last argument and the width fills the row.
  EXPECT_EQ(f.core().children_list()[1].height, el::Length::fixed(2));
  EXPECT_EQ(f.core().children_list()[1].width, el::Length::fill(1));
  // Rows of a list share the first key part and differ in the second, so the links for bob and eve
  // stay distinct.
  auto l1 = pv::text_link_for<int>(a, theme, "admin-del", "bob", "delete", theme.color(UiTheme::Error), 35);
  auto l2 = pv::text_link_for<int>(a, theme, "admin-del", "eve", "delete", theme.color(UiTheme::Error), 35);
  EXPECT_EQ(l1.core().key, el::key_of("admin-del", "bob"));
  EXPECT_NE(l1.core().key, l2.core().key);
  // This variant takes the label as a std::string, here a temporary, and its key comes from the
  // one name alone.
  auto owned = pv::text_link_owned<int>(a, theme, "nav-account-name", std::string("alice"),
                                        theme.color(UiTheme::MutedText), 3);
  EXPECT_EQ(owned.core().key, pv::element_id("nav-account-name"));
  EXPECT_EQ(*views_testing::click_of<int>(owned.core()), 3);
  EXPECT_FALSE(owned.core().bold);
}

}  // namespace

namespace {

// The density switch is read once per process, so the touch sizes are checked in a fresh
// process of this binary (the threadsafe death-test style re-runs just this test).
TEST(TouchDensity, RaisesHeightsAndWidensIconButtons) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, where the variable must be set before anything asks for
  // the density. Touch raises a height of 1 to 1.5, which leaves 0.25 above and below the icon,
  // and widens the icon button from 3 to 4 and its icon from 2 to 2.4. A single mismatch makes the
  // exit code 1 and fails the test; _Exit leaves at once without running static destructors or
  // exit handlers.
  EXPECT_EXIT(
      {
        ::setenv("UI_DENSITY", "touch", 1);
        el::FrameArena a;
        UiTheme theme;
        auto f = pv::labelled_field<int>(a, theme, "server", el::text<int>(a, "x"), 1);
        auto b = pv::icon_button<int>(a, theme, "k", "M1 1L2 2", 1, 1.0f);
        const auto tabs = four_tabs(false);
        auto p = pv::pill<int>(a, theme, "t", tabs[0], false, 1.0f, false);
        const auto& icon = b.core().children_list()[0];
        const bool ok = pv::touch_density() && f.core().children_list()[1].height == el::Length::fixed(1.5f) &&
                        b.core().height == el::Length::fixed(1.5f) && b.core().padding.top == 0.25f &&
                        b.core().padding.bottom == 0.25f && b.core().width == el::Length::fixed(4) &&
                        icon.width == el::Length::fixed(2.4f) &&
                        std::get<el::IconPayload>(icon.payload).stroke_width == 1.9f &&
                        p.core().height == el::Length::fixed(1.5f);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The variable was set in the child alone, so the parent still sees the normal density, which
  // the exact sizes in the other tests depend on.
  EXPECT_FALSE(pv::touch_density()) << "this process runs without the switch";
}

}  // namespace
