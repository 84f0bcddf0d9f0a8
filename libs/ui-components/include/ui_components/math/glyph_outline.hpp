#pragma once
// Glyph outlines of the math font as filled polygons: a sink for the font
// parser's outline walk that flattens curves and keeps closed contours in em
// units with y pointing down.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct hb_font_t;

namespace ui_components::math {

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

using Contour = std::vector<Point>;

class GlyphOutlineCollector {
 public:
  explicit GlyphOutlineCollector(float units_per_em) noexcept : units_per_em(units_per_em) {}

  // The outline sink, all coordinates in font units (y up).
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quadratic_to(float x1, float y1, float x, float y);
  void cubic_to(float x1, float y1, float x2, float y2, float x, float y);
  void close_contour();

  // Ends the current contour and hands over the finished ones.
  std::vector<Contour> finish();

  void flatten_quadratic(Point p0, Point p1, Point p2, std::uint32_t depth);
  void flatten_cubic(Point p0, Point p1, Point p2, Point p3, std::uint32_t depth);

  std::vector<Contour> contours;
  Contour points;
  Point last;
  float units_per_em;

 private:
  void store(Point p) { points.push_back({p.x / units_per_em, -p.y / units_per_em}); }
  void end_contour();
};

struct GlyphOutline {
  std::vector<Contour> contours;
  Point min;
  Point max;
  float advance = 0;
};

// Component-wise bounds over every point; a NaN component is passed over.
// (0, 0)-(0, 0) without points.
void compute_bounds(GlyphOutline& outline);

// A parsed OpenType font for outline walks (TrueType, CFF and CFF2 outlines).
class MathFont {
 public:
  static std::expected<MathFont, std::string> from_bytes(std::vector<std::uint8_t> bytes);
  static std::expected<MathFont, std::string> from_file(const std::string& path);

  float units_per_em() const noexcept { return units_per_em_; }
  unsigned glyph_count() const noexcept { return glyph_count_; }
  hb_font_t* font() const noexcept { return font_.get(); }
  // The glyph of a character, if the font maps it.
  std::optional<std::uint16_t> glyph_of(char32_t c) const noexcept;

 private:
  struct FontDeleter {
    void operator()(hb_font_t* f) const noexcept;
  };
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::unique_ptr<hb_font_t, FontDeleter> font_;
  float units_per_em_ = 0;
  unsigned glyph_count_ = 0;
};

// The glyph's outline, or none when the id is not below the glyph count.
std::optional<GlyphOutline> glyph_outline(const MathFont& font, std::uint16_t glyph);
// The glyph's horizontal advance in em units; 0.6 when the font gives none.
float glyph_advance(const MathFont& font, std::uint16_t glyph);

}  // namespace ui_components::math
