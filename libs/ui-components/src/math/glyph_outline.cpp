/*
 * Reads glyph shapes and advances from a font through HarfBuzz and turns the curves into closed
 * point lists. HarfBuzz calls the draw callbacks, the adapter passes the data on to the collector,
 * and the collector splits curves until they are flat enough and gathers the contours. Bounds are
 * then computed from the finished points. The font is scaled so that HarfBuzz works in font units,
 * which the flatness limits rely on, and advances are divided by units per em.
 */
#include "ui_components/math/glyph_outline.hpp"

#include <hb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace ui_components::math {

namespace {
// Splits are allowed at depths 0 to 9, so one curve gives at most 1024 segments. The cap also ends
// the recursion when coordinates are NaN.
constexpr std::uint32_t kMaxSplitDepth = 9;

Point mid(Point a, Point b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// The smaller/larger of two values, taking the other when one is NaN.
float min_nan(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
float max_nan(float a, float b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }
}  // namespace

void GlyphOutlineCollector::end_contour() {
  // Contours of fewer than three points are dropped. The clear below leaves the moved-from vector
  // surely empty, so a second call without new points does nothing.
  if (points.size() >= 3) contours.push_back(std::move(points));
  points.clear();
}

void GlyphOutlineCollector::move_to(float x, float y) {
  end_contour();
  store({x, y});
  last = {x, y};
}

void GlyphOutlineCollector::line_to(float x, float y) {
  store({x, y});
  last = {x, y};
}

// The curve's start was already stored by the step before, so flattening adds only the points
// after it.
void GlyphOutlineCollector::quadratic_to(float x1, float y1, float x, float y) {
  flatten_quadratic(last, {x1, y1}, {x, y}, 0);
  last = {x, y};
}

void GlyphOutlineCollector::cubic_to(float x1, float y1, float x2, float y2, float x, float y) {
  flatten_cubic(last, {x1, y1}, {x2, y2}, {x, y}, 0);
  last = {x, y};
}

void GlyphOutlineCollector::close_contour() { end_contour(); }

std::vector<Contour> GlyphOutlineCollector::finish() {
  end_contour();
  return std::move(contours);
}

void GlyphOutlineCollector::flatten_quadratic(Point p0, Point p1, Point p2, std::uint32_t depth) {
  if (depth <= kMaxSplitDepth) {
    // m is the middle of the curve and c that of its chord; a gap over 1.5, or 2.25 squared,
    // splits the curve. From (0, 0) via (50, 100) to (100, 0) the gap is 50. Each split quarters
    // it, to 12.5, 3.125 and 0.78, which makes 8 segments.
    const Point m{(p0.x + 2 * p1.x + p2.x) / 4, (p0.y + 2 * p1.y + p2.y) / 4};
    const Point c = mid(p0, p2);
    const float dx = m.x - c.x, dy = m.y - c.y;
    const float d2 = dx * dx + dy * dy;
    if (d2 > 2.25f || std::isnan(d2)) {
      flatten_quadratic(p0, mid(p0, p1), m, depth + 1);
      flatten_quadratic(m, mid(p1, p2), p2, depth + 1);
      return;
    }
  }
  store(p2);
}

void GlyphOutlineCollector::flatten_cubic(Point p0, Point p1, Point p2, Point p3, std::uint32_t depth) {
  if (depth <= kMaxSplitDepth) {
    // Three times the offset of each control point from its third of the chord, where it would sit
    // on a straight line. With ends (0, 0) and (90, 0), p1 at (30, 9) gives 27, which is above 6,
    // so the curve splits.
    const float parts[4] = {3 * p1.x - 2 * p0.x - p3.x, 3 * p1.y - 2 * p0.y - p3.y, 3 * p2.x - p0.x - 2 * p3.x,
                            3 * p2.y - p0.y - 2 * p3.y};
    // Starting from NaN lets the first real value take over; e stays NaN only if all four parts
    // are NaN.
    float e = NAN;
    for (float v : parts) e = max_nan(e, std::fabs(v));
    if (e > 6 || std::isnan(e)) {
      const Point p01 = mid(p0, p1), p12 = mid(p1, p2), p23 = mid(p2, p3);
      const Point p012 = mid(p01, p12), p123 = mid(p12, p23);
      const Point m = mid(p012, p123);
      flatten_cubic(p0, p01, p012, m, depth + 1);
      flatten_cubic(m, p123, p23, p3, depth + 1);
      return;
    }
  }
  store(p3);
}

void compute_bounds(GlyphOutline& outline) {
  bool first = true;
  for (const auto& c : outline.contours) {
    for (const auto& p : c) {
      // The first point seeds the box. Starting from zero would stretch it to the origin.
      if (first) {
        outline.min = outline.max = p;
        first = false;
        continue;
      }
      outline.min = {min_nan(outline.min.x, p.x), min_nan(outline.min.y, p.y)};
      outline.max = {max_nan(outline.max.x, p.x), max_nan(outline.max.y, p.y)};
    }
  }
  // A glyph without contours, such as a space, gets an empty box at the origin.
  if (first) outline.min = outline.max = Point{};
}

// ---- the font parser ----

void MathFont::FontDeleter::operator()(hb_font_t* f) const noexcept { hb_font_destroy(f); }

std::expected<MathFont, std::string> MathFont::from_bytes(std::vector<std::uint8_t> bytes) {
  MathFont out;
  // HarfBuzz reads these bytes in place, so they must stay at one address as long as the font
  // lives. The shared vector doesn't move when the MathFont does.
  out.bytes_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(out.bytes_->data()),
                                   static_cast<unsigned>(out.bytes_->size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  // The face keeps its own reference to the blob, and later the font to the face, so the local
  // ones are released at once.
  hb_blob_destroy(blob);
  const unsigned upem = hb_face_get_upem(face);
  const unsigned count = hb_face_get_glyph_count(face);
  if (count == 0) {
    hb_face_destroy(face);
    return std::unexpected("font has no glyphs");
  }
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  // Coordinates in font units.
  hb_font_set_scale(font, static_cast<int>(upem), static_cast<int>(upem));
  out.font_.reset(font);
  out.units_per_em_ = static_cast<float>(upem);
  out.glyph_count_ = count;
  return out;
}

std::expected<MathFont, std::string> MathFont::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_bytes(std::move(bytes));
}

std::optional<std::uint16_t> MathFont::glyph_of(char32_t c) const noexcept {
  hb_codepoint_t g = 0;
  if (!hb_font_get_nominal_glyph(font_.get(), c, &g)) return std::nullopt;
  return static_cast<std::uint16_t>(g);
}

namespace {
// HarfBuzz closes every contour with a line back to its start; the collector's
// contours are closed implicitly, so such a line is held back and dropped
// when the close follows it directly.
struct Adapter {
  GlyphOutlineCollector* sink;
  Point start;
  // At most one line is held back. The callbacks flush it before passing on their own data, which
  // keeps the points in order.
  std::optional<Point> pending_line;

  void flush() {
    if (pending_line) {
      sink->line_to(pending_line->x, pending_line->y);
      pending_line.reset();
    }
  }
};

Adapter& adapter(void* data) { return *static_cast<Adapter*>(data); }

void on_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto& a = adapter(data);
  a.flush();
  a.start = {x, y};
  a.sink->move_to(x, y);
}
void on_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto& a = adapter(data);
  a.flush();
  a.pending_line = Point{x, y};
}
void on_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
  auto& a = adapter(data);
  a.flush();
  a.sink->quadratic_to(cx, cy, x, y);
}
void on_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
              float y, void*) {
  auto& a = adapter(data);
  a.flush();
  a.sink->cubic_to(c1x, c1y, c2x, c2y, x, y);
}
void on_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
  auto& a = adapter(data);
  // For a triangle (0, 0), (10, 0), (0, 10), the closing line to (0, 0) is dropped and the
  // collector gets three points, not four.
  if (a.pending_line && *a.pending_line == a.start) a.pending_line.reset();
  a.flush();
  a.sink->close_contour();
}

hb_draw_funcs_t* draw_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, on_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, on_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, on_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, on_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, on_close, nullptr, nullptr);
    // One table serves all calls and threads: it can't change any more, and the state of a single
    // glyph travels in the adapter.
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}
}  // namespace

std::optional<GlyphOutline> glyph_outline(const MathFont& font, std::uint16_t glyph) {
  if (glyph >= font.glyph_count()) return std::nullopt;
  GlyphOutlineCollector collector(font.units_per_em());
  Adapter a{&collector, {}, std::nullopt};
  hb_font_get_glyph_shape(font.font(), glyph, draw_funcs(), &a);
  // Passes on a line still held when the outline ended without a close. It must come before
  // finish, which ends the last contour.
  a.flush();
  GlyphOutline out;
  out.contours = collector.finish();
  compute_bounds(out);
  out.advance = glyph_advance(font, glyph);
  return out;
}

float glyph_advance(const MathFont& font, std::uint16_t glyph) {
  if (glyph >= font.glyph_count()) return 0.6f;
  const hb_position_t adv = hb_font_get_glyph_h_advance(font.font(), glyph);
  return static_cast<float>(adv) / font.units_per_em();
}

}  // namespace ui_components::math
