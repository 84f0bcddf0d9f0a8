/*
 * Builds a window's title bar and its minimise, maximise and close buttons as element rows that
 * answer WindowAction messages. The bar places a stretching drag area before the buttons, so
 * presses on the two areas lead to different actions. Every element is made in the caller's
 * FrameArena, and colours are looked up in the theme during the build.
 */
#include "ui/element/caption.hpp"

#include <optional>

namespace ui::element {

using runtime::UiTheme;

// The icon is as wide as its button, so centring matters only vertically: at height 2 the 1-high
// icon has an offset of (2 - 1) / 2 = 0.5, floored to 0 in terminal layout.
Element<WindowAction> caption_button(FrameArena& a, std::string_view key_text, std::string_view path_data,
                                     WindowAction action, float height, const UiTheme& theme) {
  return row<WindowAction>(a)
      .key(key_text)
      .on_click(action)
      .width(Length::fixed(1.5f))
      .height(Length::fixed(height))
      .align(Align::Center)
      .cross_align(Align::Center)
      .child(icon<WindowAction>(a, path_data, 1.8f)
                 .width(Length::fixed(1.5f))
                 .height(Length::fixed(1.0f))
                 .color(theme.color(UiTheme::MutedText)));
}

// Three buttons and two gaps need 3 × 1.5 + 2 × 0.5 = 5.5 of width before padding.
Element<WindowAction> window_controls(FrameArena& a, const UiTheme& theme, float height) {
  return row<WindowAction>(a)
      .gap(0.5f)
      .padding(Padding{0, 0, 0, 0.5f})
      .align(Align::Start)
      .cross_align(Align::Center)
      .child(caption_button(a, "win-min", "M19 9l-7 7-7-7", kActionMinimise, height, theme))
      .child(caption_button(a, "win-max", "M5 15l7-7 7 7", kActionMaximise, height, theme))
      .child(caption_button(a, "win-close", "M18 6L6 18M6 6l12 12", kActionClose, height, theme));
}

Element<WindowAction> default_window_controls(FrameArena& a, const UiTheme& theme) {
  return window_controls(a, theme, 1.0f);
}

Element<WindowAction> title_bar(FrameArena& a, const UiTheme& theme, std::string_view title,
                                std::string_view subtitle) {
  auto drag = row<WindowAction>(a)
                  .width(Length::fill(1.0f))
                  .gap(2.0f)
                  .cross_align(Align::Center)
                  .on_pointer([](PointerEvent e) -> std::optional<WindowAction> {
                    // Only the press starts a drag; other phases answer nothing, so one gesture
                    // does not repeat the action.
                    if (e.phase == PointerEvent::Press) return kActionDrag;
                    return std::nullopt;
                  })
                  .child(text<WindowAction>(a, title).color(theme.color(UiTheme::Accent)).bold(true))
                  .child(text<WindowAction>(a, subtitle).color(theme.color(UiTheme::MutedText)))
                  .child(spacer<WindowAction>(a).width(Length::fill(1.0f)).height(Length::fixed(1.0f)));
  return row<WindowAction>(a)
      .height(Length::fixed(1.0f))
      .padding(Padding{0, 0, 0, 1.0f})
      .cross_align(Align::Center)
      .background(theme.color(UiTheme::Panel))
      .child(std::move(drag))
      .child(window_controls(a, theme, 1.0f));
}

// bar.theme must not be null, as it is dereferenced without a check.
Element<WindowAction> title_bar_view(FrameArena& a, const TitleBar& bar) {
  return title_bar(a, *bar.theme, bar.title, bar.subtitle);
}

}  // namespace ui::element
