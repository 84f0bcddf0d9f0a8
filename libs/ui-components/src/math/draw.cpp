/*
 * Turns a laid-out tree of math boxes into polygons. The tree is walked with the offsets added up,
 * and each leaf becomes font contours, a rectangle or a symbol built from centre lines. Those
 * lines are defined as fractions of the box, scaled, moved into place and given a width by one of
 * two pens, uniform or varying along the line. Results are appended to one output list. A box is
 * placed by its top left corner, with y growing downward.
 */
#include "ui_components/math/draw.hpp"

#include <cmath>
#include <numbers>

#include "gfx/raster/raster.hpp"
#include "gfx/scene/resolve.hpp"
#include "ui_components/math/font.hpp"

namespace ui_components::math::draw {

using layout::SymbolShape;

namespace {
constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kPi = std::numbers::pi_v<float>;

// Unit normal, the direction turned by a quarter: a segment going right, (1, 0), gives (0, 1). Two
// equal points give a zero vector instead of a division by zero.
Point normal_of(Point a, Point b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float len = std::max(std::sqrt(dx * dx + dy * dy), kEpsilon);
  return {-dy / len, dx / len};
}

// Reverses polygons with negative signed area, so that stroke pieces wind the same way.
void add_oriented(Polygon p, MathPolygons& out) {
  if (shoelace(p) < 0) std::reverse(p.begin(), p.end());
  out.push_back(std::move(p));
}

// The variable-width pen along one centre line; `width_at` gives the pen width at t in 0..1.
template <class WidthAt>
void stroke_variable(const Polygon& line, WidthAt width_at, MathPolygons& out) {
  // Offsets each point by half the pen width to both sides and joins the sides into one outline. A
  // line from (0, 0) to (1, 0) with width 0.1 gives left points at y 0.05 and right points at y
  // -0.05.
  if (line.size() < 2) return;
  // Running arc length, so that t follows distance along the line and not the point index.
  std::vector<float> lengths(line.size(), 0.0f);
  for (std::size_t i = 1; i < line.size(); ++i) {
    const float dx = line[i].x - line[i - 1].x, dy = line[i].y - line[i - 1].y;
    lengths[i] = lengths[i - 1] + std::sqrt(dx * dx + dy * dy);
  }
  const float total = lengths.back();
  // Written as a negated test so that a NaN length is rejected too.
  if (!(total > kEpsilon)) return;
  Polygon left, right;
  left.reserve(line.size());
  right.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const float h = std::max(width_at(lengths[i] / total), 0.015f) / 2;
    const Point n = polyline_normal(line, i);
    left.push_back({line[i].x + h * n.x, line[i].y + h * n.y});
    right.push_back({line[i].x - h * n.x, line[i].y - h * n.y});
  }
  // The right side goes in backwards: the outline runs out along one side and back along the
  // other. In forward order the two sides would cross.
  left.insert(left.end(), right.rbegin(), right.rend());
  add_oriented(std::move(left), out);
}

Polygon scaled_line(std::initializer_list<Point> pts, float v, float u) {
  Polygon p;
  for (const auto& q : pts) p.push_back({q.x * v, q.y * u});
  return p;
}
}  // namespace

// Returns twice the signed area: the square (0, 0), (1, 0), (1, 1), (0, 1) gives 2, and the
// reverse order gives -2. An empty polygon gives 0.
float shoelace(const Polygon& p) {
  float sum = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Point a = p[i], b = p[(i + 1) % p.size()];
    sum += a.x * b.y - b.x * a.y;
  }
  return sum;
}

void place_contours(const std::vector<Contour>& contours, float pen_x, float baseline_y, float size, float slant,
                    MathPolygons& out) {
  for (const auto& c : contours) {
    if (c.size() <= 2) continue;
    Polygon p;
    p.reserve(c.size());
    // Points above the baseline have negative y, so subtracting slant * y leans them right: at
    // slant 0.21, a point at y = -1 moves by 0.21 before scaling.
    for (const auto& q : c) p.push_back({(q.x - slant * q.y) * size + pen_x, q.y * size + baseline_y});
    out.push_back(std::move(p));
  }
}

void stroke_uniform(const std::vector<Polygon>& polylines, float width, MathPolygons& out) {
  gfx::scene::resolve::Polylines in;
  in.reserve(polylines.size());
  for (const auto& l : polylines) {
    gfx::scene::resolve::Polyline g;
    g.reserve(l.size());
    for (const auto& p : l) g.push_back({p.x, p.y});
    in.push_back(std::move(g));
  }
  // Widths under 0.02 are raised to it, so thin strokes don't vanish.
  for (const auto& poly : gfx::raster::stroke_polylines(in, std::max(width, 0.02f))) {
    Polygon p;
    p.reserve(poly.size());
    for (const auto& v : poly) p.push_back({v.x, v.y});
    add_oriented(std::move(p), out);
  }
}

// Offset direction at point i. Inside the line it is the averaged normal of both segments,
// lengthened so the stroke keeps its width around the bend; at an end it is the normal of the one
// segment there. Too few points or an index out of range give zero.
Point polyline_normal(const Polygon& line, std::size_t i) {
  const std::size_t m = line.size();
  if (m < 2 || i >= m) return {0, 0};
  const bool first = i == 0, last = i + 1 == m;
  const Point n_in = first ? Point{} : normal_of(line[i - 1], line[i]);
  const Point n_out = last ? Point{} : normal_of(line[i], line[i + 1]);
  Point a;
  if (first) {
    a = n_out;
  } else if (last) {
    a = n_in;
  } else {
    a = {(n_in.x + n_out.x) / 2, (n_in.y + n_out.y) / 2};
  }
  const float len = std::sqrt(a.x * a.x + a.y * a.y);
  // The average shrinks as the turn sharpens. Below 0.4 the line almost doubles back, so the
  // incoming normal is used instead. At an end this catches the zero normal of two equal points.
  if (len < 0.4f) return first ? n_out : n_in;
  // Normalises and applies the miter factor, capped at 2. For a right-angle bend with normals (0,
  // 1) and (-1, 0), the average (-0.5, 0.5) has length 0.707, k is 2 and the result is (-1, 1).
  const float k = std::min(1 / len, 2.0f) / len;
  return {a.x * k, a.y * k};
}

PathBuilder integral_path(float v, float u) {
  return PathBuilder()
      .move_to(0.95f * v, 0.1f * u)
      .cubic_to(0.92f * v, 0.02f * u, 0.72f * v, 0, 0.62f * v, 0.06f * u)
      .cubic_to(0.52f * v, 0.13f * u, 0.55f * v, 0.3f * u, 0.53f * v, 0.5f * u)
      .cubic_to(0.51f * v, 0.7f * u, 0.5f * v, 0.85f * u, 0.4f * v, 0.94f * u)
      .cubic_to(0.3f * v, 1.01f * u, 0.09f * v, 0.99f * u, 0.05f * v, 0.9f * u);
}

// Runs the flattened pieces together into one polyline, so that a pen can measure and stroke the
// path as a whole.
Polygon flatten_joined(const PathBuilder& path) {
  Polygon out;
  for (const auto& line :
       gfx::scene::resolve::flatten_path(path.elements(), gfx::scene::Affine::identity(), 0.005f)) {
    for (const auto& p : line) out.push_back({p.x, p.y});
  }
  return out;
}

// Points on an ellipse in steps of 1/24 turn, both ends included. The range 0 to 24 gives 25
// points, the last closing the loop; i = 6 is a quarter turn, (cx, cy + ry).
Polygon circle_points(float cx, float cy, float rx, float ry, int first, int last) {
  Polygon out;
  for (int i = first; i <= last; ++i) {
    const float theta = static_cast<float>(i) / 24 * 2 * kPi;
    out.push_back({cx + rx * std::cos(theta), cy + ry * std::sin(theta)});
  }
  return out;
}

MathPolygons translate(MathPolygons polygons, float dx, float dy) {
  for (auto& p : polygons) {
    for (auto& q : p) q = {q.x + dx, q.y + dy};
  }
  return polygons;
}

// Centre lines of a symbol in a box v wide and u high. Delimiters with a direction are built in
// their opening form and mirrored at the end for side 1; the other shapes ignore side.
std::vector<Polygon> centre_lines(SymbolShape shape, std::uint8_t side, float v, float u) {
  std::vector<Polygon> lines;
  switch (shape) {
    case SymbolShape::Radical:
      lines.push_back(flatten_joined(PathBuilder()
                                         .move_to(0, 0.6f * u)
                                         .cubic_to(0.06f * v, 0.55f * u, 0.16f * v, 0.52f * u, 0.24f * v, 0.56f * u)
                                         .cubic_to(0.36f * v, 0.63f * u, 0.5f * v, 0.85f * u, 0.6f * v, u)));
      // Starts exactly where the first stroke ends, at (0.6v, u). They stay two lines because
      // draw_leaf gives each its own width curve.
      lines.push_back(flatten_joined(PathBuilder()
                                         .move_to(0.6f * v, u)
                                         .line_to(0.86f * v, 0.16f * u)
                                         .cubic_to(0.89f * v, 0.06f * u, 0.93f * v, 0.02f * u, v, 0.02f * u)));
      break;
    case SymbolShape::Integral:
      lines.push_back(flatten_joined(integral_path(v, u)));
      break;
    case SymbolShape::ContourIntegral:
      lines.push_back(flatten_joined(integral_path(v, u)));
      lines.push_back(circle_points(0.5f * v, 0.5f * u, 0.34f * v, 0.11f * u, 0, 24));
      break;
    case SymbolShape::Sum:
      lines.push_back(scaled_line({{1, 0.1f}, {1, 0}, {0, 0}, {0.55f, 0.5f}, {0, 1}, {1, 1}, {1, 0.9f}}, v, u));
      break;
    case SymbolShape::Product:
      lines.push_back(scaled_line({{0, 0}, {1, 0}}, v, u));
      lines.push_back(scaled_line({{0.15f, 0}, {0.15f, 1}}, v, u));
      lines.push_back(scaled_line({{0.85f, 0}, {0.85f, 1}}, v, u));
      break;
    case SymbolShape::Paren:
      lines.push_back(flatten_joined(
          PathBuilder().move_to(v, 0.015f * u).cubic_to(0.1f * v, 0.18f * u, 0.1f * v, 0.82f * u, v, 0.985f * u)));
      break;
    case SymbolShape::Bracket:
      lines.push_back(scaled_line({{0.85f, 0}, {0.15f, 0}, {0.15f, 1}, {0.85f, 1}}, v, u));
      break;
    case SymbolShape::Brace:
      lines.push_back(flatten_joined(PathBuilder()
                                         .move_to(0.9f * v, 0.015f * u)
                                         .cubic_to(0.45f * v, 0.02f * u, 0.45f * v, 0.12f * u, 0.45f * v, 0.2f * u)
                                         .line_to(0.45f * v, 0.42f * u)
                                         .cubic_to(0.45f * v, 0.47f * u, 0.15f * v, 0.5f * u, 0.05f * v, 0.5f * u)
                                         .cubic_to(0.15f * v, 0.5f * u, 0.45f * v, 0.53f * u, 0.45f * v, 0.58f * u)
                                         .line_to(0.45f * v, 0.8f * u)
                                         .cubic_to(0.45f * v, 0.88f * u, 0.45f * v, 0.98f * u, 0.9f * v, 0.985f * u)));
      break;
    case SymbolShape::Floor:
      lines.push_back(scaled_line({{0.2f, 0}, {0.2f, 1}, {0.85f, 1}}, v, u));
      break;
    case SymbolShape::Ceil:
      lines.push_back(scaled_line({{0.85f, 0}, {0.2f, 0}, {0.2f, 1}}, v, u));
      break;
    case SymbolShape::Bar:
      lines.push_back(scaled_line({{0.5f, 0}, {0.5f, 1}}, v, u));
      break;
    case SymbolShape::DoubleBar:
      lines.push_back(scaled_line({{0.3f, 0}, {0.3f, 1}}, v, u));
      lines.push_back(scaled_line({{0.7f, 0}, {0.7f, 1}}, v, u));
      break;
  }
  const bool sided = shape == SymbolShape::Paren || shape == SymbolShape::Bracket || shape == SymbolShape::Brace ||
                     shape == SymbolShape::Floor || shape == SymbolShape::Ceil;
  if (sided && side == 1) {
    for (auto& l : lines) {
      for (auto& p : l) p.x = v - p.x;
    }
  }
  return lines;
}

namespace {
// One box that is not a group.
void draw_leaf(const layout::MathBox& box, float x, float y, MathPolygons& out) {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, layout::Glyphs>) {
          const float yb = y + box.ascent;
          for (const auto& g : k.glyphs) {
            if (g.ch == U' ') continue;
            auto glyph = font::glyph_for_drawing(g.ch, g.italic);
            if (!glyph) {
              // Placeholder for a character with no glyph: at size 1, a box from x 0.1 to 0.6 and
              // 0.6 high, standing on the baseline. The first point is repeated to close it.
              const float x0 = x + g.x + 0.1f * g.size;
              const float top = yb - 0.6f * g.size, right = x0 + 0.5f * g.size;
              stroke_uniform({{{x0, top}, {right, top}, {right, yb}, {x0, yb}, {x0, top}}}, 0.05f * g.size + 0.012f,
                             out);
              continue;
            }
            place_contours(glyph->outline->contours, x + g.x, yb, g.size, glyph->slanted ? 0.21f : 0.0f, out);
          }
        } else if constexpr (std::is_same_v<T, layout::Rule>) {
          out.push_back({{x, y}, {x + box.width, y}, {x + box.width, y + box.height}, {x, y + box.height}});
        } else if constexpr (std::is_same_v<T, layout::SizedGlyph>) {
          // k.top leads from the top of the box to the glyph's baseline. Without an outline
          // nothing is drawn.
          if (auto o = font::glyph_outline(k.glyph)) place_contours(o->contours, x, y + k.top, k.size, 0, out);
        } else if constexpr (std::is_same_v<T, layout::Compound>) {
          // Groups are walked by draw.
        } else {
          auto lines = centre_lines(k.shape, k.side, box.width, box.height);
          for (auto& l : lines) {
            for (auto& p : l) p = {p.x + x, p.y + y};
          }
          const float s = k.stroke;
          switch (k.shape) {
            case SymbolShape::Paren:
            case SymbolShape::Brace:
              // The width swells from 0.6 s at the tips to 1.6 s in the middle.
              for (const auto& l : lines) stroke_variable(l, [s](float t) { return (std::sin(kPi * t) + 0.6f) * s; }, out);
              break;
            case SymbolShape::Radical:
              if (!lines.empty()) {
                // Both radical strokes follow one sine arc, the first from 0 to 0.55 of it and the
                // second from there to 1. Each is about 1.59 s wide at the joint, so no step
                // shows, and 0.75 s at its free end.
                stroke_variable(lines[0], [s](float t) { return (0.85f * std::sin(kPi * (0.55f * t)) + 0.75f) * s; },
                                out);
              }
              if (lines.size() > 1) {
                stroke_variable(
                    lines[1], [s](float t) { return (0.85f * std::sin(kPi * (0.45f * t + 0.55f)) + 0.75f) * s; }, out);
              }
              break;
            default:
              stroke_uniform(lines, s, out);
          }
        }
      },
      box.kind);
}
}  // namespace

void draw(const layout::MathBox& box, float x, float y, MathPolygons& out) {
  // Depth first in child order, with a stack of our own: a long operator chain nests one group
  // per operator.
  struct Item {
    const layout::MathBox* box;
    float x, y;
  };
  std::vector<Item> stack{{&box, x, y}};
  while (!stack.empty()) {
    // Copied before the pop, and not held by reference, as the pushes below may reallocate the
    // stack.
    const Item it = stack.back();
    stack.pop_back();
    if (const auto* c = std::get_if<layout::Compound>(&it.box->kind)) {
      // Pushed in reverse so that the first child is popped first. Child offsets are relative to
      // the group and become absolute here.
      for (auto child = c->children.rbegin(); child != c->children.rend(); ++child)
        stack.push_back({&child->box, it.x + child->x, it.y + child->y});
    } else {
      draw_leaf(*it.box, it.x, it.y, out);
    }
  }
}

}  // namespace ui_components::math::draw
