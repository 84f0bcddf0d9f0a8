#pragma once
// The albums tab: album creation, the albums with their counts, and the people found by face
// detection, through which the timeline is filtered to one person.

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views::albums {

ui::element::Element<app::AppMsg> view(const app::App& app, ui::element::FrameArena& arena,
                                       const ui::runtime::UiTheme& theme);

inline constexpr const char* kNoPeople = "no people yet — face detection runs on import with the `detect` build";

}  // namespace pixorafe::views::albums
