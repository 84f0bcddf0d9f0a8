/*
 * Turns formula text into filled outlines and pixel pictures, and joins pictures into a column.
 * paint measures the formula in cells, fills the path from formula_path over a cleared background,
 * and renders the scene at 8 by 16 pixels per cell. stack copies finished pictures row by row onto
 * one sheet.
 */
#include "ui_components/math/paint.hpp"

#include <algorithm>

#include "gfx/numeric.hpp"
#include "gfx/scene/offscreen.hpp"
#include "ui_components/math/render.hpp"

namespace ui_components::math {

namespace {
constexpr gfx::scene::Rgba kLightInk{0.07f, 0.07f, 0.09f, 1}, kLightPaper{1, 1, 1, 1};
constexpr gfx::scene::Rgba kDarkInk{0.92f, 0.92f, 0.9f, 1}, kDarkPaper{0.11f, 0.11f, 0.13f, 1};
}  // namespace

gfx::scene::PathEls formula_path(std::string_view text, float scale, float x, float y) {
  // Keeps the outline scale between 0.75 and 8. Horizontal coordinates are doubled as well, so at
  // k = 1 the point (3, 4) lands at (6 + x, 4 + y).
  const float k = gfx::num::clampf(scale, 0.75f, 8.0f);
  const auto r = render(text);
  gfx::scene::PathEls path;
  for (const auto& poly : r->polygons) {
    for (std::size_t i = 0; i < poly.size(); ++i) {
      const gfx::scene::Vec2 p{poly[i].x * 2 * k + x, poly[i].y * k + y};
      path.push_back(i == 0 ? gfx::scene::PathEl::move_to(p) : gfx::scene::PathEl::line_to(p));
    }
    path.push_back(gfx::scene::PathEl::close());
  }
  return path;
}

Picture paint(std::string_view text, float scale, bool dark) {
  const auto [cols, rows] = measure_cells(text, scale);
  gfx::scene::Scene scene;
  scene.clear_colour = dark ? kDarkPaper : kLightPaper;
  auto path = formula_path(text, scale, 0, 0);
  if (!path.empty()) scene.fill_path(std::move(path), dark ? kDarkInk : kLightInk);
  Picture out;
  out.width = cols * 8;
  out.height = rows * 16;
  // A formula that measures no cells gives an empty picture, and nothing is rendered.
  if (out.width == 0 || out.height == 0) return Picture{{}, 0, 0};
  out.pixels = gfx::scene::render_to_pixels(scene, out.width, out.height);
  return out;
}

Picture stack(const std::vector<Picture>& pictures, std::uint32_t gap, bool dark) {
  Picture out;
  for (const auto& p : pictures) {
    out.width = std::max(out.width, p.width);
    // The gap follows each picture, the last included: two of height 16 with a gap of 4 make 40
    // rows.
    out.height += p.height + gap;
  }
  const std::uint32_t paper = gfx::scene::pack_clear(dark ? kDarkPaper : kLightPaper);
  // Filled first, so the gaps and the space right of narrower pictures show the background.
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, paper);
  std::uint32_t y = 0;
  for (const auto& p : pictures) {
    for (std::uint32_t row = 0; row < p.height; ++row) {
      std::copy_n(p.pixels.begin() + static_cast<std::ptrdiff_t>(row) * p.width, p.width,
                  out.pixels.begin() + static_cast<std::ptrdiff_t>(y + row) * out.width);
    }
    y += p.height + gap;
  }
  return out;
}

}  // namespace ui_components::math
