#pragma once
// The shared pieces of the client's screens: the pill tabs of the navigation row, the inline
// confirm bar, and the small form builders (section, labelled field, buttons, text links).
// Each is a pure builder over any message type; the screens instantiate them with AppMsg.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views {

namespace el = ui::element;
using el::Align;
using el::Element;
using el::FrameArena;
using el::Length;
using el::Padding;
using ui::runtime::UiTheme;

// Touch density: the toolkit's sizing raises anything below 1.5 cells, so a zero
// raised to 1.5 tells that the switch is on.
inline bool touch_density() noexcept { return el::touch_scale(0.0f) > 0.0f; }

// A short ASCII text (a count, a position) as wide as it is: beside a long name in a row, the
// name is cut and this stays whole instead of both shrinking together.
template <class M>
Element<M> whole_text(FrameArena& a, std::string_view text) {
  return el::text<M>(a, text).width(Length::fixed(static_cast<float>(text.size())));
}

// An icon element whose path data is parsed once per distinct text rather than every frame
// (the screens' icons are a handful of constants).
std::shared_ptr<const gfx::scene::PathEls> icon_path(std::string_view path_data);
template <class M>
Element<M> icon(FrameArena& a, std::shared_ptr<const gfx::scene::PathEls> path, float stroke_width) {
  Element<M> e(a, el::ElementKind::Icon, el::IconPayload{std::move(path), stroke_width});
  std::move(e).width(Length::fixed(4)).height(Length::fixed(2));
  return e;
}
template <class M>
Element<M> icon(FrameArena& a, std::string_view path_data, float stroke_width) {
  return icon<M>(a, icon_path(path_data), stroke_width);
}

// One navigation tab.
template <class M>
struct PillTab {
  M message;
  std::string_view label;
  std::optional<std::string_view> icon;
  bool compact = false;
  // The icon's parsed path when the caller keeps it (constant tabs parse theirs once); empty:
  // looked up from `icon` each time.
  std::shared_ptr<const gfx::scene::PathEls> icon_parsed = {};
};

namespace detail {
// A tab's icon and label, as fill_pill makes them in its Row.
template <class M>
struct PillParts {
  const PillTab<M>* tab;
  gfx::scene::Rgba colour;
  bool selected, ghost;
};

template <class M>
void fill_pill_parts(const PillParts<M>& pp, el::ElementCore& p) {
  FrameArena& a = *p.arena;
  const PillTab<M>& tab = *pp.tab;
  const bool show_label = !(tab.compact && tab.icon);
  auto& parts = p.children_list();
  parts.reserve(parts.size() + 2);
  if (tab.icon) {
    // A ghost only takes room: its icon's place is a Spacer of the same size, which draws
    // nothing (an invisible icon would still be a path copied into every frame's scene).
    el::ElementCore& icon = pp.ghost ? parts.emplace_back(a, el::ElementKind::Spacer, el::SpacerPayload{})
                                     : parts.emplace_back(a, el::ElementKind::Icon,
                                                          el::IconPayload{tab.icon_parsed ? tab.icon_parsed : icon_path(*tab.icon), 1.6f});
    icon.width = Length::fixed(2);
    icon.height = Length::fixed(1);
    icon.color = pp.colour;
    icon.padding = Padding{0, show_label ? 0.8f : 0.0f, 0, 0};
  }
  if (show_label) {
    el::ElementCore& label = parts.emplace_back(a, el::ElementKind::Text, el::TextPayload{a.copy(tab.label), false});
    label.height = Length::fixed(1);
    label.color = pp.colour;
    label.bold = pp.selected;
  }
}

// Fills a fresh Row as one tab of height h (already raised under touch density); its parts are
// made in their slots, with no element record moved. `lasting_tab`: the tab outlives every read
// of this frame's tree, so its icon and label are left to be made when first read (a keyed
// pill the caches serve never makes them).
template <class M>
void fill_pill(el::ElementCore& p, const UiTheme& theme, std::string_view id, const PillTab<M>& tab, bool is_selected,
               float h, bool ghost, std::optional<std::uint64_t> key = std::nullopt, bool lasting_tab = false) {
  const float n = h - 1.0f;
  const float top = std::min(std::max(n, 0.0f), std::max(0.5f * n + 0.1f, 0.0f));
  const float bottom = std::max(n - top, 0.0f);
  const PillParts<M> parts{&tab, theme.color(is_selected ? UiTheme::Accent : UiTheme::MutedText), is_selected, ghost};
  p.height = Length::fixed(h);
  p.padding = Padding{top, 1, bottom, 1};
  p.radius = theme.radius;
  if (lasting_tab)
    p.defer_children(parts, &fill_pill_parts<M>);
  else
    fill_pill_parts<M>(parts, p);
  if (ghost) return;
  p.key = key ? *key : el::key_of(id, "tab", tab.label);
  p.click_slot().emplace(tab.message);
}

template <class M>
el::ElementCore& new_row(FrameArena& a, el::ArenaList<el::ElementCore>& list) {
  return list.emplace_back(a, el::ElementKind::Row, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
}
}  // namespace detail

// One tab of height h (raised under touch density). A ghost is an inert copy for sizing:
// no key and no message.
template <class M>
Element<M> pill(FrameArena& a, const UiTheme& theme, std::string_view id, const PillTab<M>& tab, bool is_selected,
                float height, bool ghost) {
  Element<M> p = el::row<M>(a);
  detail::fill_pill<M>(p.core(), theme, id, tab, is_selected, el::touch_scale(height), ghost);
  return p;
}

namespace detail {
// Fills a fresh Row as the tab strip of pill_tabs (made in its slot by a caller that lays out
// its own parent list). `slide_key`: the sliding highlight's key, `el::key_of(id, "pill")`, when
// the caller keeps it; empty: hashed here.
template <class M>
void fill_pill_tabs(FrameArena& a, el::ElementCore& strip_row, const UiTheme& theme, std::string_view id,
                    std::span<const PillTab<M>> tabs, std::size_t selected, float height,
                    std::span<const std::uint64_t> keys = {}, std::optional<std::uint64_t> slide_key = std::nullopt,
                    bool lasting_tabs = false) {
  const float h = el::touch_scale(height);
  el::ElementCore& stack =
      strip_row.children_list().emplace_back(a, el::ElementKind::Stack, el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
  stack.height = Length::fixed(h);
  auto& layers = stack.children_list();
  layers.reserve(2);
  el::ElementCore& highlight = detail::new_row<M>(a, layers);
  highlight.height = Length::fixed(h);
  el::ElementCore& layer = detail::new_row<M>(a, layers);
  layer.floating = true;
  highlight.children_list().reserve(tabs.size());
  layer.children_list().reserve(tabs.size());
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const bool sel = i == selected;
    auto& ghosts = highlight.children_list();
    el::ElementCore* g = nullptr;
    if (sel) {
      el::ElementCore& slide = ghosts.emplace_back(a, el::ElementKind::Column,
                                                   el::ContainerPayload{el::ArenaList<el::ElementCore>(&a)});
      slide.key = slide_key ? *slide_key : el::key_of(id, "pill");
      slide.background = theme.color(UiTheme::RaisedPanel);
      slide.radius = theme.radius;
      slide.extras_record().transition = 0.15f;
      slide.children_list().reserve(1);
      g = &detail::new_row<M>(a, slide.children_list());
    } else {
      g = &detail::new_row<M>(a, ghosts);
    }
    detail::fill_pill<M>(*g, theme, id, tabs[i], sel, h, true, std::nullopt, lasting_tabs);
    g->opacity = 0.0f;
    detail::fill_pill<M>(detail::new_row<M>(a, layer.children_list()), theme, id, tabs[i], sel, h, false,
                         i < keys.size() ? std::optional<std::uint64_t>(keys[i]) : std::nullopt, lasting_tabs);
  }
}
}  // namespace detail

// The tab strip: a highlight layer of invisible ghosts, the selected one inside a keyed,
// coloured Column that slides between tabs, under the clickable pills.
// `keys`: the pills' keys, `el::key_of(id, "tab", label)` of each tab, when the caller keeps them
// (constant tabs hash them once, not every frame); empty: hashed here.
template <class M>
Element<M> pill_tabs(FrameArena& a, const UiTheme& theme, std::string_view id, std::span<const PillTab<M>> tabs,
                     std::size_t selected, float height, std::span<const std::uint64_t> keys = {}) {
  Element<M> strip = el::row<M>(a);
  detail::fill_pill_tabs<M>(a, strip.core(), theme, id, tabs, selected, height, keys);
  return strip;
}

// The answers of the confirm bar; the caller lifts them into its own messages.
enum class ConfirmAnswer : std::uint8_t { Yes = 0, No = 1 };

Element<ConfirmAnswer> confirm_bar(FrameArena& a, const UiTheme& theme, std::string_view question);

// ---- form builders ----

template <class M>
Element<M> section(FrameArena& a, const UiTheme& theme, std::string_view title, Element<M> child) {
  return el::column<M>(a)
      .gap(1)
      .child(el::text<M>(a, title).bold(true).color(theme.color(UiTheme::Text)).height(Length::fixed(1)))
      .child(std::move(child));
}

template <class M>
Element<M> labelled_field(FrameArena& a, const UiTheme& theme, std::string_view label, Element<M> field,
                          float height) {
  return el::column<M>(a)
      .gap(0.5f)
      .child(el::text<M>(a, label).color(theme.color(UiTheme::MutedText)).height(Length::fixed(1)))
      .child(std::move(field).width(Length::fill(1)).height(Length::fixed(el::touch_scale(height))));
}

// A filled button; without a message it is disabled: greyed, unkeyed and silent.
template <class M>
Element<M> primary_button(FrameArena& a, const UiTheme& theme, std::string_view key, std::string_view label,
                          std::optional<M> message) {
  auto b = el::row<M>(a).padding(Padding{0.5f, 1.5f, 0.5f, 1.5f}).cross_align(Align::Center).radius(theme.radius);
  auto t = el::text<M>(a, label).bold(true).height(Length::fixed(1));
  if (!message)
    return std::move(b)
        .background(theme.color(UiTheme::RaisedPanel))
        .child(std::move(t).color(theme.color(UiTheme::MutedText)));
  return std::move(b)
      .background(theme.color(UiTheme::Accent))
      .child(std::move(t).color(gfx::scene::Rgba{1, 1, 1, 1}))
      .key(key)
      .on_click(std::move(*message));
}

// A square-ish button around one icon (its parsed path), keyed by key (`el::key_of` of its
// name); without a message it is disabled.
template <class M>
Element<M> icon_button(FrameArena& a, const UiTheme& theme, std::uint64_t key,
                       std::shared_ptr<const gfx::scene::PathEls> path, std::optional<M> message, float height) {
  const bool touch = touch_density();
  const float box_w = touch ? 4.0f : 3.0f, icon_w = touch ? 2.4f : 2.0f, stroke = touch ? 1.9f : 1.6f;
  const float h = el::touch_scale(height);
  const float pad = (h - 1.0f) / 2.0f;
  Element<M> b = el::row<M>(a);
  std::move(b)
      .width(Length::fixed(box_w))
      .height(Length::fixed(h))
      .padding(Padding{pad, 0.5f, pad, 0.5f})
      .radius(theme.radius)
      .child(views::icon<M>(a, std::move(path), stroke)
                 .width(Length::fixed(icon_w))
                 .height(Length::fixed(1))
                 .color(theme.color(message ? UiTheme::MutedText : UiTheme::RaisedPanel)));
  if (message) {
    b.core().key = key;
    std::move(b).on_click(std::move(*message));
  }
  return b;
}
// The same by the key's name and the path's text.
template <class M>
Element<M> icon_button(FrameArena& a, const UiTheme& theme, std::string_view key, std::string_view path,
                       std::optional<M> message, float height) {
  const std::uint64_t k = message ? el::key_of(key) : 0;
  return icon_button<M>(a, theme, k, icon_path(path), std::move(message), height);
}

namespace detail {
template <class M>
Element<M> link(FrameArena& a, const UiTheme& theme, std::string_view label, gfx::scene::Rgba colour, M message) {
  return el::text<M>(a, label)
      .color(colour)
      .padding(Padding{0, 0.5f, 0, 0.5f})
      .radius(theme.radius)
      .on_click(std::move(message));
}
}  // namespace detail

template <class M>
Element<M> text_link(FrameArena& a, const UiTheme& theme, std::string_view key, std::string_view label,
                     gfx::scene::Rgba colour, M message) {
  return detail::link<M>(a, theme, label, colour, std::move(message)).key(key);
}

template <class M>
Element<M> text_link_owned(FrameArena& a, const UiTheme& theme, std::string_view key, const std::string& label,
                           gfx::scene::Rgba colour, M message) {
  return detail::link<M>(a, theme, label, colour, std::move(message)).key(key);
}

// Keyed by the pair, so one link per record (a user's "delete") keeps its own identity.
template <class M>
Element<M> text_link_for(FrameArena& a, const UiTheme& theme, std::string_view key, std::string_view second,
                         std::string_view label, gfx::scene::Rgba colour, M message) {
  return detail::link<M>(a, theme, label, colour, std::move(message)).key(key, second);
}

}  // namespace pixorafe::views
