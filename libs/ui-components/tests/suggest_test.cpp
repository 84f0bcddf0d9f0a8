/*
 * Checks a text input with suggestions in three layers: the key table that turns a state, a
 * suggestion count and a key into a message, the field that carries these messages in its
 * handlers, and the list floating under it. No test changes a state through a message; they
 * compare what an owner would receive. The elements are built with a FrameArena that outlives them
 * in each test, and nth steps down the tree by child position.
 */
#include <gtest/gtest.h>

#include "ui_components/suggest/suggest.hpp"

namespace {

using namespace ui_components::suggest;
using ui::element::FrameArena;

constexpr std::uint8_t kEnter = 0, kTab = 1, kBackspace = 2, kEscape = 4, kUp = 5, kDown = 6;

TEST(SuggestKeys, Table) {
  struct Case {
    const char* name;
    SuggestState state;
    std::uint64_t count;
    std::uint8_t key;
    std::optional<SuggestMsg> expected;
  };
  // The highlight 7 lies past a list of 3, so it is brought back to the last row before the key
  // acts: Enter and Tab accept 2, Down stays at 2 and Up moves to 1.
  const SuggestState open{7, true, false};
  const Case cases[] = {
      {"no suggestions: Up", {0, true, false}, 0, kUp, std::nullopt},
      {"no suggestions: Down", {0, true, false}, 0, kDown, std::nullopt},
      {"no suggestions: Escape", {0, true, false}, 0, kEscape, std::nullopt},
      {"no suggestions: Enter submits", {0, true, false}, 0, kEnter, Submit{}},
      {"highlight past the end: Enter", open, 3, kEnter, Accept{2}},
      {"highlight past the end: Tab", open, 3, kTab, Accept{2}},
      {"highlight past the end: Down", open, 3, kDown, Move{2}},
      {"highlight past the end: Up", open, 3, kUp, Move{1}},
      {"Escape dismisses", open, 3, kEscape, Dismiss{}},
      {"other keys go to the input", open, 3, kBackspace, std::nullopt},
      {"Up at the top stays", {0, true, false}, 3, kUp, Move{0}},
      {"closed: Tab", {1, false, false}, 3, kTab, std::nullopt},
      {"closed: Enter submits", {1, false, false}, 3, kEnter, Submit{}},
      {"dismissed: Tab", {1, true, true}, 3, kTab, std::nullopt},
      {"dismissed: Enter submits", {1, true, true}, 3, kEnter, Submit{}},
  };
  // When the list is closed or dismissed, Enter changes from Accept to Submit, while Tab gives no
  // message and is left to the input.
  for (const auto& c : cases) EXPECT_EQ(SuggestKeys::from(c.state, c.count).on_key(c.key), c.expected) << c.name;
}

TEST(SuggestField, ChangedAndFocusMessages) {
  FrameArena a;
  SuggestState state;
  auto field = input_field(state, a, SuggestSpec{"tag-input", "ca", "Add a tag", 2});
  const auto& core = field.core();
  EXPECT_EQ(core.key, ui::element::key_of("tag-input"));
  EXPECT_EQ(core.height, ui::element::Length::fixed(2));
  const auto& p = std::get<ui::element::TextInputPayload>(core.payload);
  EXPECT_EQ(p.value, "ca");
  EXPECT_EQ(p.placeholder, "Add a tag");
  EXPECT_EQ(p.on_change("cat").get<SuggestMsg>(), SuggestMsg(Changed{"cat"}));
  EXPECT_EQ(*ui::element::message_in<SuggestMsg>(core.handlers->on_focus), SuggestMsg(Focus{true}));
  EXPECT_EQ(*ui::element::message_in<SuggestMsg>(core.handlers->on_blur), SuggestMsg(Focus{false}));
}

TEST(SuggestField, KeysReachTheListBeforeTheInput) {
  FrameArena a;
  using gfx::input::InputEvent;
  using gfx::input::KeyCode;
  auto key = [](KeyCode c) { return InputEvent(gfx::input::ev::Key{c, 0, {}}); };
  auto field = input_field(SuggestState{1, true, false}, a, SuggestSpec{"f", "ap", "", 3});
  const auto& on_input = field.core().handlers->on_input;
  ASSERT_TRUE(on_input);
  EXPECT_EQ(on_input(key(KeyCode::Down))->get<SuggestMsg>(), SuggestMsg(Move{2}));
  // The Down before this moved nothing: the handler answers from the state the field was built
  // with, so Enter still accepts row 1. The owner has to rebuild the field with a new state.
  EXPECT_EQ(on_input(key(KeyCode::Enter))->get<SuggestMsg>(), SuggestMsg(Accept{1}));
  EXPECT_EQ(on_input(key(KeyCode::Escape))->get<SuggestMsg>(), SuggestMsg(Dismiss{}));
  // An empty result means that the list does not take the event. Typed characters must get through
  // to the input even while the list is open.
  EXPECT_FALSE(on_input(key(KeyCode::Left)).has_value());
  EXPECT_FALSE(on_input(InputEvent(gfx::input::ev::Char{{}, U'x'})).has_value());
}

// ---- the list under the field ----

using ui::element::ElementCore;
using ui::element::ElementKind;
using ui::element::Length;
using ui::runtime::UiTheme;

const ElementCore& nth(const ElementCore& e, std::size_t i) { return e.children_list()[i]; }

TEST(SuggestList, HiddenCasesLeaveOnlyTheField) {
  FrameArena a;
  const Suggestion some[] = {{"apple"}, {"apricot"}};
  struct Case {
    const char* name;
    SuggestState state;
    std::span<const Suggestion> list;
  };
  const Case cases[] = {
      {"no suggestions", {0, true, false}, {}},
      {"closed", {0, false, false}, some},
      {"dismissed", {0, true, true}, some},
  };
  for (const auto& c : cases) {
    SuggestSpec spec{"s", "ap", "", 0, nullptr, c.list};
    auto e = suggest_input(c.state, a, spec);
    ASSERT_EQ(e.kind(), ElementKind::Stack) << c.name;
    ASSERT_EQ(e.core().children_list().size(), 1u) << c.name;
    EXPECT_EQ(nth(e.core(), 0).kind, ElementKind::TextInput);
    EXPECT_EQ(nth(e.core(), 0).width, Length::fill(1));
    // The spec gives a height of 0 here, and the field still comes out 2 high.
    EXPECT_EQ(nth(e.core(), 0).height, Length::fixed(2));
    // suggestion_list makes the same decision by itself, so an owner that places the list
    // separately need not repeat the test.
    EXPECT_FALSE(suggestion_list(c.state, a, spec, 0, 2).has_value()) << c.name;
  }
}

TEST(SuggestList, Snapshot) {
  FrameArena a;
  UiTheme theme;
  theme.radius = 0.25f;
  const Suggestion list[] = {{"apple"}, {"apricot"}, {"april"}};
  SuggestSpec spec{"fruit", "ap", "", 0, &theme, list};
  auto stack = suggest_input(SuggestState{7, true, false}, a, spec);
  ASSERT_EQ(stack.core().children_list().size(), 2u);
  // The overlay is a column: a spacer as high as the field, then a line made of a spacer for the
  // horizontal offset, the box and a filler for the remaining width.
  const auto& overlay = nth(stack.core(), 1);
  EXPECT_TRUE(overlay.floating);
  EXPECT_EQ(overlay.kind, ElementKind::Column);
  EXPECT_EQ(nth(overlay, 0).height, Length::fixed(2));
  EXPECT_EQ(nth(overlay, 0).width, Length::fill(1));
  const auto& line = nth(overlay, 1);
  EXPECT_EQ(nth(line, 0).width, Length::fixed(0));
  EXPECT_EQ(nth(line, 2).width, Length::fill(1));
  const auto& box = nth(line, 1);
  // The longest label, apricot, has 7 characters; with the 6 that BoxWidthByCodePoints shows on
  // top, the width would be 13, so 18 acts as a lower bound.
  EXPECT_EQ(box.width, Length::fixed(18));
  EXPECT_EQ(box.background, theme.color(UiTheme::RaisedPanel));
  EXPECT_EQ(box.border(), theme.color(UiTheme::Accent));
  EXPECT_EQ(box.radius, 0.25f);
  const auto& rows = nth(box, 0);
  EXPECT_EQ(rows.padding, (ui::element::Padding{0.5f, 0.5f, 0.5f, 0.5f}));
  ASSERT_EQ(rows.children_list().size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto& row = nth(rows, i);
    EXPECT_EQ(row.kind, ElementKind::Row);
    EXPECT_EQ(row.key, ui::element::key_of("fruit", "suggest", i));
    EXPECT_EQ(row.height, Length::fixed(1.5f));
    EXPECT_EQ(row.padding, (ui::element::Padding{0, 1, 0, 1}));
    EXPECT_EQ(row.cross_align, ui::element::Align::Center);
    EXPECT_EQ(row.radius, 0.25f);
    EXPECT_EQ(*ui::element::message_in<SuggestMsg>(row.handlers->on_click), SuggestMsg(Accept{i}));
    const auto& label = nth(row, 0);
    EXPECT_EQ(std::get<ui::element::TextPayload>(label.payload).text, list[i].label);
    EXPECT_EQ(label.height, Length::fixed(1));
    // 7 of 3: the last row is highlighted.
    EXPECT_EQ(label.color, i == 2 ? std::optional(theme.color(UiTheme::Accent)) : std::nullopt);
    // Rows that are not highlighted leave both colours unset instead of naming a default.
    EXPECT_EQ(row.background, i == 2 ? std::optional(theme.color(UiTheme::Panel)) : std::nullopt);
  }
  // Another id keys its rows apart.
  SuggestSpec other = spec;
  other.id = "veg";
  auto second = suggestion_list(SuggestState{0, true, false}, a, other, -3, -1);
  ASSERT_TRUE(second);
  // The steps go from the column to the line, the box, the rows and the first row, the same path
  // as for the first list.
  EXPECT_NE(nth(nth(nth(nth(second->core(), 1), 1), 0), 0).key, nth(rows, 0).key);
  // Negative offsets give spacers of 0.
  EXPECT_EQ(nth(second->core(), 0).height, Length::fixed(0));
  EXPECT_EQ(nth(nth(second->core(), 1), 0).width, Length::fixed(0));
}

// The owner's mapping carries the click: row 2 of a mapped list sends the owner's Accept(2).
TEST(SuggestList, MappedClickOnRowTwo) {
  FrameArena a;
  const Suggestion list[] = {{"a"}, {"b"}, {"c"}};
  SuggestSpec spec{"m", "", "", 0, nullptr, list};
  struct Owner {
    int tag;
    SuggestMsg inner;
  };
  auto list_el = suggestion_list(SuggestState{0, true, false}, a, spec, 0, 0);
  ASSERT_TRUE(list_el);
  // map consumes the element, hence the move; list_el must not be read after this.
  auto mapped = std::move(*list_el).map(
      ui::element::SharedFn<Owner(SuggestMsg)>::make([](SuggestMsg m) { return Owner{7, std::move(m)}; }));
  const auto& rows = nth(nth(nth(mapped.core(), 1), 1), 0);
  // message_in gives a pointer, which is checked before use because it is null when the handler
  // holds no Owner message.
  const auto* got = ui::element::message_in<Owner>(nth(rows, 2).handlers->on_click);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tag, 7);
  // The mapping wraps the row's own Accept{2} and leaves it unchanged inside the Owner.
  EXPECT_EQ(got->inner, SuggestMsg(Accept{2}));
}

TEST(SuggestList, BoxWidthByCodePoints) {
  FrameArena a;
  const std::string twenty = "äöüäöüäöüäöüäöüäöüäö";  // 20 code points, 40 bytes
  const Suggestion list[] = {{"short"}, {twenty}};
  SuggestSpec spec{"w", "", "", 0, nullptr, list};
  auto e = suggestion_list(SuggestState{0, true, false}, a, spec, 0, 2);
  ASSERT_TRUE(e);
  // The longest label sets the width: 20 code points + 6 = 26. Counting its 40 bytes would give
  // 46.
  EXPECT_EQ(nth(nth(e->core(), 1), 1).width, Length::fixed(26));
}

}  // namespace
