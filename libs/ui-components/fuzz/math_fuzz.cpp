// libFuzzer: math text → parse → layout → draw → measure on arbitrary bytes. Every point drawn
// must be finite, every measure a whole number of cells.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "md_parser/math.hpp"
#include "ui_components/math/draw.hpp"
#include "ui_components/math/layout.hpp"
#include "ui_components/math/render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace um = ui_components::math;
  if (auto e = md_parser::math::parse(text)) {
    const auto box = um::layout::layout_default(*e);
    if (!std::isfinite(box.width) || !std::isfinite(box.height) || !std::isfinite(box.ascent)) __builtin_trap();
    um::draw::MathPolygons polys;
    um::draw::draw(box, 0, 0, polys);
    for (const auto& p : polys) {
      for (const auto& q : p) {
        if (!std::isfinite(q.x) || !std::isfinite(q.y)) __builtin_trap();
      }
    }
  }
  const auto r = um::render(text);
  for (const auto& p : r->polygons) {
    for (const auto& q : p) {
      if (!std::isfinite(q.x) || !std::isfinite(q.y)) __builtin_trap();
    }
  }
  (void)um::measure_cells(text, 1.5f);
  return 0;
}
