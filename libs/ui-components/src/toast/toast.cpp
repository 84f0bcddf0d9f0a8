/*
 * Ages a caller-owned list of toasts and turns it into floating cards. Each tick stamps a deadline
 * on new toasts and drops those whose time is up; view and overlay then build one card per
 * remaining toast, in list order. A click on a card's close icon emits that toast's id, the value
 * dismiss removes by. Nothing is kept here between calls.
 */
#include "ui_components/toast/toast.hpp"

#include <algorithm>

#include "ui_components/keys.hpp"

namespace ui_components::toast {

namespace el = ui::element;
using el::Length;

void expire(std::vector<Toast>& toasts, float now) {
  // A deadline equal to now already counts as expired, and a toast without a deadline is removed
  // too, so stamping has to come first.
  std::erase_if(toasts, [&](const Toast& t) { return !(t.deadline && *t.deadline > now); });
}

void tick(std::vector<Toast>& toasts, float now) {
  // Only unstamped toasts get a deadline, so repeated ticks never prolong one.
  for (auto& t : toasts)
    if (!t.deadline) t.deadline = now + kLifetime;
  expire(toasts, now);
}

void dismiss(std::vector<Toast>& toasts, std::uint64_t id) {
  // An unknown id leaves the list unchanged.
  std::erase_if(toasts, [&](const Toast& t) { return t.id == id; });
}

std::size_t kind_color(ToastKind kind) noexcept {
  switch (kind) {
    case ToastKind::Success: return UiTheme::Success;
    case ToastKind::Error: return UiTheme::Error;
    default: return UiTheme::Accent;
  }
}

std::string_view kind_icon(ToastKind kind) noexcept {
  switch (kind) {
    case ToastKind::Success: return "M22 11.08V12a10 10 0 11-5.93-9.14M22 4L12 14.01l-3-3";
    case ToastKind::Error: return "M12 2A10 10 0 1012 22 10 10 0 0012 2zM15 9l-6 6M9 9l6 6";
    default: return "M12 2A10 10 0 1012 22 10 10 0 0012 2zM12 16v-4M12 8h.01";
  }
}

namespace {

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts once.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Element<ToastMsg> card(const Toast& t, FrameArena& a, const UiTheme& theme) {
  auto shadow = theme.color(UiTheme::Shadow);
  shadow.a *= 0.4f;
  // Width follows the message length up to a cap: 20 characters give 32, while 44 or more give 56
  // and the text wraps.
  const float width = std::min(static_cast<float>(scalar_count(t.message)) + 12.0f, 56.0f);
  // Keyed by id rather than position, so a card keeps its key when an earlier toast goes.
  return with_key(el::row<ToastMsg>(a), pair_key("toast", t.id))
      .width(Length::fixed(width))
      .padding({0.5f, 1.5f, 0.5f, 1.5f})
      .gap(1)
      .cross_align(el::Align::Center)
      .background(theme.color(UiTheme::RaisedPanel))
      .border(theme.color(UiTheme::RaisedPanel))
      .shadow(el::ShadowStyle{shadow, 1.5f, 0.0f, 0.5f})
      .radius(theme.radius)
      .transition(0.2f)
      .child(el::icon<ToastMsg>(a, kind_icon(t.kind), 1.6f)
                 .width(Length::fixed(1))
                 .height(Length::fixed(1))
                 .color(theme.color(kind_color(t.kind))))
      .child(el::text<ToastMsg>(a, t.message).wrap(true).width(Length::fill(1)).color(theme.color(UiTheme::Text)))
      .child(with_key(el::icon<ToastMsg>(a, kCloseIcon, 1.6f)
                          .width(Length::fixed(1))
                          .height(Length::fixed(1))
                          .color(theme.color(UiTheme::MutedText)),
                      pair_key("toast-x", t.id))
                 .on_click(t.id));
}

}  // namespace

std::vector<Element<ToastMsg>> toast_items(const std::vector<Toast>& toasts, FrameArena& a, const UiTheme& theme) {
  std::vector<Element<ToastMsg>> out;
  out.reserve(toasts.size());
  for (const auto& t : toasts) out.push_back(card(t, a, theme));
  return out;
}

std::optional<Element<ToastMsg>> view(const std::vector<Toast>& toasts, FrameArena& a, const UiTheme& theme) {
  if (toasts.empty()) return std::nullopt;
  return el::column<ToastMsg>(a)
      .padding({1, 1, 1, 1})
      .gap(1)
      .align(el::Align::End)
      .cross_align(el::Align::End)
      .floating(true)
      .children(toast_items(toasts, a, theme));
}

Element<ToastMsg> overlay(const std::vector<Toast>& toasts, FrameArena& a, const UiTheme& theme) {
  if (auto v = view(toasts, a, theme)) return std::move(*v);
  // With no toasts, a zero-height floating column stands in, so callers get an element either way.
  return el::column<ToastMsg>(a).height(Length::fixed(0)).floating(true);
}

}  // namespace ui_components::toast
