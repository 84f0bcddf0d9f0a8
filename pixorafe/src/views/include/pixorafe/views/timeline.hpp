#pragma once
// The timeline: search box, person-filter chip, memory chips, and the items as thumbnail tiles
// under one heading per day. Only rows near the visible part of the list become tiles.

#include <cstdint>

#include "pixorafe/app/app.hpp"
#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace pixorafe::views::timeline {

inline constexpr float kTileWidth = 12, kTileHeight = 6;
inline constexpr float kColumnWidth = 13;  // a tile and its gap
inline constexpr float kHeadingAdvance = 2, kRowAdvance = 7;
inline constexpr std::size_t kMostMemories = 6;

// Writes the column count into the App.
ui::element::Element<app::AppMsg> view(app::App& app, ui::element::FrameArena& arena, float width, float height,
                                       ui::runtime::UiTheme& theme);

// Tiles per row for a content width: saturating, never below 1 (NaN and negatives give 1).
std::uint64_t columns_for(float width) noexcept;

// The cache key of a tile row: it changes exactly when the row's tiles can look different.
std::uint64_t row_cache_key(std::uint64_t start, std::uint64_t row, std::uint64_t generation,
                            std::uint64_t selected_in_row, std::uint64_t columns) noexcept;
// `selected_in_row` for a selection outside the row.
inline constexpr std::uint64_t kNotInRow = ~std::uint64_t{0};

}  // namespace pixorafe::views::timeline
