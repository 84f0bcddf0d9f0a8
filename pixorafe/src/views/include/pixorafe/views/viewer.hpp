#pragma once
// The viewer: the selected item large, with its name, position, date, marks and tags.

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views::viewer {

// Width and height are the content area's and the screen's: they size the box of the tag chips.
ui::element::Element<app::AppMsg> panel(app::App& app, ui::element::FrameArena& arena, float width, float height,
                                        ui::runtime::UiTheme& theme);

inline constexpr const char* kHint = "esc back · arrows/swipe navigate · f fav · r rotate";

}  // namespace pixorafe::views::viewer
