#pragma once
// The native math entry points: a formula text becomes its drawing, cached per thread by the
// exact text (the 64 most recently used), or the terminal cells it needs.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "ui_components/math/draw.hpp"

namespace ui_components::math {

struct MathRender {
  draw::MathPolygons polygons;  // top-left corner at (0, 0), em
  float width = 0.1f;
  float height = 0.1f;
  bool ok = false;  // false when the text did not parse
};

std::shared_ptr<const MathRender> render(std::string_view text);
// (columns, rows) at k = scale clamped to 0.75..8 cell heights per em; a cell is 8 × 16 px.
std::pair<std::uint32_t, std::uint32_t> measure_cells(std::string_view text, float scale);

namespace render_cache {
inline constexpr std::size_t kCapacity = 64;
std::shared_ptr<const MathRender> get_or_render(std::string_view text);
// This thread's cache: renders computed so far (misses), entries held, emptying it.
std::size_t renders();
std::size_t size();
void clear();
}  // namespace render_cache

}  // namespace ui_components::math
