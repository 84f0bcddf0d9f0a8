#include "ui_components/suggest/suggest.hpp"

#include <algorithm>

namespace ui_components::suggest {

namespace {
constexpr std::uint8_t kEnter = 0, kTab = 1, kEscape = 4, kUp = 5, kDown = 6;
}

SuggestKeys SuggestKeys::from(const SuggestState& state, std::uint64_t count) noexcept {
  SuggestKeys k;
  k.last = count > 0 ? count - 1 : 0;
  k.sel = std::min(state.highlighted, k.last);
  k.visible = count > 0 && state.open && !state.dismissed;
  return k;
}

std::optional<SuggestMsg> SuggestKeys::on_key(std::uint8_t key_code) const {
  if (!visible) {
    if (key_code == kEnter) return SuggestMsg(Submit{});
    return std::nullopt;
  }
  switch (key_code) {
    case kEnter:
    case kTab:
      return SuggestMsg(Accept{sel});
    case kEscape:
      return SuggestMsg(Dismiss{});
    case kUp:
      return SuggestMsg(Move{sel == 0 ? 0 : sel - 1});
    case kDown:
      return SuggestMsg(Move{std::min(sel + 1, last)});
    default:
      return std::nullopt;
  }
}

ui::element::Element<SuggestMsg> input_field(const SuggestState& state, ui::element::FrameArena& arena,
                                             const SuggestSpec& spec) {
  using ui::element::Length;
  // The raw-event hook (on_input) that feeds these keys to SuggestKeys::on_key
  // is added together with the window shell's input events.
  [[maybe_unused]] const SuggestKeys keys = SuggestKeys::from(state, spec.count);
  return ui::element::text_input(arena, spec.value, ui::element::wrap_message_closure<SuggestMsg>())
      .key(spec.id)
      .placeholder(spec.placeholder)
      .on_focus(SuggestMsg(Focus{true}))
      .on_blur(SuggestMsg(Focus{false}))
      .height(Length::fixed(2));
}

}  // namespace ui_components::suggest
