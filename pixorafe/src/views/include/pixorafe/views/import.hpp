#pragma once
// The import tab: the path to import (typed or picked), the start button, and the counts of the
// running or last import as the App keeps them.

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views::import {

ui::element::Element<app::AppMsg> panel(const app::App& app, ui::element::FrameArena& arena,
                                        const ui::runtime::UiTheme& theme);

}  // namespace pixorafe::views::import
