#pragma once
// A formula painted as pixels: its polygons scaled by (2k, k) cells per em, filled as one
// non-zero path, rendered at its cell measure × (8, 16) pixels. For tools and golden images.

#include <cstdint>
#include <string_view>
#include <vector>

#include "gfx/scene/scene.hpp"

namespace ui_components::math {

struct Picture {
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

Picture paint(std::string_view text, float scale, bool dark);
// The formula's polygons as one path at k (clamped to 0.75..8) cell heights per em, its top-left
// corner at cell (x, y); fill it non-zero.
gfx::scene::PathEls formula_path(std::string_view text, float scale, float x, float y);
// Pictures one under another, left-aligned, with `gap` background rows between them.
Picture stack(const std::vector<Picture>& pictures, std::uint32_t gap, bool dark);

}  // namespace ui_components::math
