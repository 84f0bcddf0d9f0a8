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

}  // namespace
