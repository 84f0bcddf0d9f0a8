#pragma once
// Math drawing: a laid-out box becomes filled polygons (layout units, y down). Glyph contours
// keep the font's direction, so holes wind against outer contours; stroke polygons all have a
// shoelace sum of at least 0.

#include <cstddef>
#include <vector>

#include "ui_components/math/glyph_outline.hpp"
#include "ui_components/math/layout.hpp"
#include "ui_components/math/path.hpp"

namespace ui_components::math::draw {

using Polygon = std::vector<Point>;
using MathPolygons = std::vector<Polygon>;

void draw(const layout::MathBox& box, float x, float y, MathPolygons& out);
void place_contours(const std::vector<Contour>& contours, float pen_x, float baseline_y, float size, float slant,
                    MathPolygons& out);
void stroke_uniform(const std::vector<Polygon>& polylines, float width, MathPolygons& out);
Point polyline_normal(const Polygon& polyline, std::size_t index);
PathBuilder integral_path(float width, float height);
Polygon flatten_joined(const PathBuilder& path);
Polygon circle_points(float cx, float cy, float rx, float ry, int first, int last);
MathPolygons translate(MathPolygons polygons, float dx, float dy);

// Σ(xᵢ·yᵢ₊₁ − xᵢ₊₁·yᵢ) over the closed polygon.
float shoelace(const Polygon& p);

// The centre lines of a drawn symbol in its own frame (width V, height U), side applied.
std::vector<Polygon> centre_lines(layout::SymbolShape shape, std::uint8_t side, float width, float height);

}  // namespace ui_components::math::draw
