#pragma once
// The settings tab: one scrolling page of sections — account, connection, users (for an
// administrator), library counts, detection, keyboard and about.

#include <cstdint>
#include <string_view>

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views {

ui::element::Element<app::AppMsg> settings(ui::element::FrameArena& arena, const app::App& app,
                                           const ui::runtime::UiTheme& theme);

// A muted label 14 wide, then the value.
ui::element::Element<app::AppMsg> info_row(ui::element::FrameArena& arena, const ui::runtime::UiTheme& theme,
                                           std::string_view label, std::string_view value);
ui::element::Element<app::AppMsg> key_help_row(ui::element::FrameArena& arena, const ui::runtime::UiTheme& theme,
                                               std::string_view key, std::string_view description);

// Bitmaps the tile cache holds: thumbnails (placeholders included) and previews.
std::uint64_t cached_bitmaps(const app::App& app);

inline constexpr const char* kVersion = "v0.3.0 · pixora/docs/trd.md";

}  // namespace pixorafe::views
