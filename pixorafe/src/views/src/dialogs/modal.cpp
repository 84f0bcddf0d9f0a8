/*
 * Lays out a dialog as a full-size scrim with one panel on it, built from a Modal that the caller
 * has filled. The panel stacks a title row, an optional subtitle, the body, an optional error and
 * a row of actions, in that order. Escape, the close text and a click outside the layer each send
 * a clone of the same dismiss message. The Modal is taken by value because its body and action
 * elements are moved into the tree.
 */
#include "pixorafe/views/modal.hpp"

#include <cmath>

#include "gfx/input/input.hpp"
#include "pixorafe/views/widgets.hpp"

namespace pixorafe::views::modal {

using app::AppMsg;

float panel_width(float width, float avail) noexcept {
  // A minimum with a NaN on either side is no number: keep the preferred width.
  if (std::isnan(width) || std::isnan(avail)) return width;
  // Leaves two cells free on each side once centred: a preferred 60 stays 60 when 100 is
  // available, and becomes 46 when 50 is.
  return std::fmin(width, avail - 4.0f);
}

Element<AppMsg> view(Modal m, FrameArena& a, const UiTheme& theme, float avail) {
  const auto muted = theme.color(UiTheme::MutedText);
  auto shadow = theme.color(UiTheme::Shadow);
  // Fades only the panel's drop shadow; the scrim below reads the theme colour again at its full
  // alpha.
  shadow.a *= 0.45f;

  auto panel = el::column<AppMsg>(a)
                   .width(Length::fixed(panel_width(m.width, avail)))
                   .padding(Padding{1, 2, 1, 2})
                   .gap(1)
                   .background(theme.color(UiTheme::Panel))
                   .border(theme.color(UiTheme::FloatingBorder))
                   .shadow(el::ShadowStyle{shadow, 1.5f, 0.0f, 0.5f})
                   .radius(theme.radius)
                   .on_named_key(static_cast<std::uint8_t>(gfx::input::KeyCode::Escape), 0, m.dismiss.clone());

  std::move(panel).child(el::row<AppMsg>(a)
                             .height(Length::fixed(1))
                             .child(el::text<AppMsg>(a, m.title).bold(true).color(theme.color(UiTheme::Accent)))
                             .child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(1)))
                             .child(el::text<AppMsg>(a, "esc close")
                                        .color(muted)
                                        .key(m.id, "close")
                                        .on_click(m.dismiss.clone())));
  if (m.subtitle) std::move(panel).child(el::text<AppMsg>(a, *m.subtitle).color(muted).wrap(true));
  if (m.body_height) {
    // The inner column repeats the panel's gap of 1, so rows are spaced alike whether or not they
    // scroll.
    auto inner = el::column<AppMsg>(a).gap(1);
    for (auto& e : m.body) std::move(inner).child(std::move(e));
    std::move(panel).child(
        el::scroll<AppMsg>(a, std::move(inner)).key(m.id, "body").height(Length::fixed(*m.body_height)));
  } else {
    for (auto& e : m.body) std::move(panel).child(std::move(e));
  }
  if (m.error)
    std::move(panel).child(el::text<AppMsg>(a, *m.error).color(theme.color(UiTheme::Error)).wrap(true));
  // Without actions no row is added, since an empty one would still take two cells and a gap.
  if (!m.actions.empty()) {
    auto row = el::row<AppMsg>(a).height(Length::fixed(2)).gap(1).align(Align::End).cross_align(Align::Center);
    for (auto& e : m.actions) std::move(row).child(std::move(e));
    std::move(panel).child(std::move(row));
  }

  auto wrapper = el::column<AppMsg>(a)
                     .key(m.id)
                     .transition(0.18f)
                     .transition_offset(gfx::scene::Vec2{0, 1.5f})
                     .child(std::move(panel));
  // A fresh spacer per call, as each is moved into the tree. Equal ones at the sides centre the
  // panel; above and below, the free height is split 1 to 2 unless the top is anchored, so 30
  // spare cells put 10 above.
  auto fill = [&] { return el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(1)); };
  // The dismiss slot sits on the scrim, the root of the dialog's own layer: the runtime sends it
  // only for a click outside that layer, and the scrim covers the screen, so a click on the
  // darkened area (part of the layer) closes nothing.
  return el::column<AppMsg>(a)
      .key(m.id, "scrim")
      .on_outside_click(m.dismiss.clone())
      .background(theme.color(UiTheme::Shadow))
      .transition(0.12f)
      .child(el::spacer<AppMsg>(a)
                 .width(Length::fill(1))
                 .height(m.anchor_top ? Length::fixed(m.top_offset) : Length::fill(1)))
      .child(el::row<AppMsg>(a).child(fill()).child(std::move(wrapper)).child(fill()))
      .child(el::spacer<AppMsg>(a).width(Length::fill(1)).height(Length::fill(m.anchor_top ? 1 : 2)));
}

}  // namespace pixorafe::views::modal
