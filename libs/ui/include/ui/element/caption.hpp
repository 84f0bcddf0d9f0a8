#pragma once
// Caption controls for a window drawn without system decorations: minimise,
// maximise and close buttons and a draggable title bar, in the message type
// WindowAction. The application maps the actions into its own messages.

#include <cstdint>
#include <string_view>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui::element {

// 0 drag, 1 minimise, 2 maximise toggle, 3 close.
using WindowAction = std::uint8_t;
inline constexpr WindowAction kActionDrag = 0;
inline constexpr WindowAction kActionMinimise = 1;
inline constexpr WindowAction kActionMaximise = 2;
inline constexpr WindowAction kActionClose = 3;

inline constexpr std::size_t kMaxPendingWindowActions = 8;

Element<WindowAction> caption_button(FrameArena& a, std::string_view key_text, std::string_view path_data,
                                     WindowAction action, float height, const runtime::UiTheme& theme);
Element<WindowAction> window_controls(FrameArena& a, const runtime::UiTheme& theme, float height);
Element<WindowAction> default_window_controls(FrameArena& a, const runtime::UiTheme& theme);
Element<WindowAction> title_bar(FrameArena& a, const runtime::UiTheme& theme, std::string_view title,
                                std::string_view subtitle);

struct TitleBar {
  const runtime::UiTheme* theme = nullptr;
  std::string_view title;
  std::string_view subtitle;
};
Element<WindowAction> title_bar_view(FrameArena& a, const TitleBar& bar);

// Queues action a on the pending window requests as the request of kind a with
// argument 0. Close is never queued and answers true; at 8 pending the action
// is dropped.
template <class RequestList>
bool push_window_action(RequestList& pending, WindowAction a) {
  if (a == kActionClose) return true;
  if (pending.size() >= kMaxPendingWindowActions) return false;
  typename RequestList::value_type r{};
  r.kind = static_cast<decltype(r.kind)>(a);
  pending.push_back(r);
  return false;
}

}  // namespace ui::element
