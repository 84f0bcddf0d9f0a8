#pragma once
// The toast stack: short notifications gathered at the bottom right, above everything (the
// stack is floating, so its close buttons stay clickable over a modal). Each toast lives five
// units of the owner's clock from the first tick that sees it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui_components::toast {

using ui::element::Element;
using ui::element::FrameArena;
using ui::runtime::UiTheme;

enum class ToastKind : std::uint8_t { Info = 0, Success = 1, Error = 2 };

struct Toast {
  std::string message;
  std::optional<float> deadline;  // none until the first tick after the toast was added
  std::uint64_t id = 0;           // the owner's; keys and the close message carry it
  ToastKind kind = ToastKind::Info;
};

// The close message: the id of the toast whose close button was clicked.
using ToastMsg = std::uint64_t;

inline constexpr float kLifetime = 5.0f;

// Gives every toast without a deadline now + 5, then drops those whose deadline is not after now.
void tick(std::vector<Toast>& toasts, float now);
// Keeps, in order, the toasts whose deadline is after now.
void expire(std::vector<Toast>& toasts, float now);
// Removes every toast with the id.
void dismiss(std::vector<Toast>& toasts, std::uint64_t id);

// The cards, one per toast in list order (the first on top).
std::vector<Element<ToastMsg>> toast_items(const std::vector<Toast>& toasts, FrameArena& arena, const UiTheme& theme);
// None for an empty list, else the stack.
std::optional<Element<ToastMsg>> view(const std::vector<Toast>& toasts, FrameArena& arena, const UiTheme& theme);
// The stack; for an empty list a floating column of height 0, so the owner can always place it.
Element<ToastMsg> overlay(const std::vector<Toast>& toasts, FrameArena& arena, const UiTheme& theme);

// Theme colour index and icon path of a kind.
std::size_t kind_color(ToastKind kind) noexcept;
std::string_view kind_icon(ToastKind kind) noexcept;
inline constexpr std::string_view kCloseIcon = "M18 6L6 18M6 6l12 12";

}  // namespace ui_components::toast
