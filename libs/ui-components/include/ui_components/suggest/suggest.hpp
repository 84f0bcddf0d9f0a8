#pragma once
// The input field of a suggestion widget: a text input whose keys steer the
// suggestion list before the text input sees them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::suggest {

struct Changed {
  std::string text;
  bool operator==(const Changed&) const = default;
};
struct Focus {
  bool focused = false;
  bool operator==(const Focus&) const = default;
};
struct Move {
  std::uint64_t index = 0;
  bool operator==(const Move&) const = default;
};
struct Accept {
  std::uint64_t index = 0;
  bool operator==(const Accept&) const = default;
};
struct Dismiss {
  bool operator==(const Dismiss&) const = default;
};
struct Submit {
  bool operator==(const Submit&) const = default;
};
using SuggestMsg = std::variant<Changed, Focus, Move, Accept, Dismiss, Submit>;

// One entry of the drop-down list.
struct Suggestion {
  std::string_view label;
};

struct SuggestSpec {
  std::string_view id;
  std::string_view value;
  std::string_view placeholder;
  std::uint64_t count = 0;  // the number of suggestions the field's keys steer
  // The list's colours and radius (the default theme when none) and its entries.
  const ui::runtime::UiTheme* theme = nullptr;
  std::span<const Suggestion> suggestions = {};
};

struct SuggestState {
  std::uint64_t highlighted = 0;
  bool open = false;
  bool dismissed = false;
};

// What the field's key callable knows, taken from the state when the field is built.
struct SuggestKeys {
  std::uint64_t sel = 0;
  std::uint64_t last = 0;
  bool visible = false;

  static SuggestKeys from(const SuggestState& state, std::uint64_t count) noexcept;
  // The message for a named key (key codes: 0 Enter, 1 Tab, 4 Escape, 5 Up,
  // 6 Down); modifiers are not looked at. None lets the text input have it.
  std::optional<SuggestMsg> on_key(std::uint8_t key_code) const;
};

ui::element::Element<SuggestMsg> input_field(const SuggestState& state, ui::element::FrameArena& arena,
                                             const SuggestSpec& spec);

// The field with its drop-down list: a Stack of the field (fill width, 2 tall) and, when the
// list shows, the list 2 cells below the field's top.
ui::element::Element<SuggestMsg> suggest_input(const SuggestState& state, ui::element::FrameArena& arena,
                                               const SuggestSpec& spec);

// The list as a floating overlay whose box starts `left` cells right and `top` cells down; none
// without suggestions, while closed or while dismissed. A click on row i sends Accept(i).
std::optional<ui::element::Element<SuggestMsg>> suggestion_list(const SuggestState& state,
                                                                ui::element::FrameArena& arena,
                                                                const SuggestSpec& spec, float left, float top);

}  // namespace ui_components::suggest
