#pragma once
// One dialog as a record the caller fills, and the one builder that draws every dialog: a
// darkened full-screen layer with a framed panel in its upper third (title, "esc close", an
// optional subtitle, the body, an optional error line and the action buttons at the right).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pixorafe/app/app_msg.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views {

struct Modal {
  std::string title;
  std::vector<ui::element::Element<app::AppMsg>> body;
  std::vector<ui::element::Element<app::AppMsg>> actions;
  std::optional<std::string> subtitle;
  std::optional<std::string> error;
  bool anchor_top = false;
  float top_offset = 0;  // cells from the top, only with anchor_top
  std::optional<float> body_height;  // the body scrolls inside a box this high
  app::AppMsg dismiss;
  std::string id;  // keys the panel and, paired with a second name, the scrim, close link and body
  float width = kDefaultWidth;

  static constexpr float kDefaultWidth = 56;

  Modal(std::string_view id, std::string_view title, app::AppMsg dismiss)
      : title(title), dismiss(std::move(dismiss)), id(id) {}

  Modal& add(ui::element::Element<app::AppMsg> element) {
    body.push_back(std::move(element));
    return *this;
  }
  Modal& action(ui::element::Element<app::AppMsg> element) {
    actions.push_back(std::move(element));
    return *this;
  }
};

namespace modal {

// The panel's width on a screen `avail` cells wide: min(width, avail − 4), or `width` when that
// is not a number.
float panel_width(float width, float avail) noexcept;

// Consumes the record. The scrim has no click message: a click beside the panel closes nothing.
ui::element::Element<app::AppMsg> view(Modal modal, ui::element::FrameArena& arena, const ui::runtime::UiTheme& theme,
                                       float avail);

}  // namespace modal

}  // namespace pixorafe::views
