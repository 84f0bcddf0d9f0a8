#pragma once
// The math font: the embedded OpenType MATH font, loaded once per process, with its character
// map, advances, outlines (cached per thread) and vertical size variants, all in em.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "ui_components/math/glyph_outline.hpp"

namespace ui_components::math::font {

struct VariantGlyph {
  std::uint16_t glyph = 0;
  float advance = 0;
  float height = 0;
  float top = 0;
  float italic_correction = 0;
  bool operator==(const VariantGlyph&) const = default;
};

struct DrawingGlyph {
  std::shared_ptr<const GlyphOutline> outline;
  bool slanted = false;
};

// The embedded font's bytes.
std::span<const std::uint8_t> embedded_bytes() noexcept;

// Parses font bytes; nothing when they are not a usable font (no glyphs, no head table, or a
// units-per-em of 0 in it), which the font parser itself would accept as an empty face.
std::optional<MathFont> load(std::span<const std::uint8_t> bytes);

// The process's math font, loaded from the embedded bytes at first use; null when they failed.
const MathFont* math_font();
// The font this thread's lookups use: the process's font, or none inside a ScopedNoFont.
const MathFont* active_font();

// Lets a thread lay out and draw as if the font were absent (the fallback shapes).
class ScopedNoFont {
 public:
  ScopedNoFont();
  ~ScopedNoFont();
  ScopedNoFont(const ScopedNoFont&) = delete;
  ScopedNoFont& operator=(const ScopedNoFont&) = delete;

 private:
  bool previous_;
};

// How many times the embedded font has been parsed in this process (once).
unsigned load_count() noexcept;

// The mathematical italic form of a character, if it has one.
std::optional<char32_t> italic_char(char32_t c) noexcept;

// The lookups, on the process's font. The overloads taking a font work on any loaded font or
// none; their outlines bypass the per-thread cache.
bool has_glyph(char32_t c);
float advance(char32_t c, bool italic);
std::optional<DrawingGlyph> glyph_for_drawing(char32_t c, bool italic);
std::shared_ptr<const GlyphOutline> glyph_outline(std::uint16_t glyph);
std::optional<VariantGlyph> vertical_variant(char32_t c, float min_height);

bool has_glyph(const MathFont* font, char32_t c);
float advance(const MathFont* font, char32_t c, bool italic);
std::optional<DrawingGlyph> glyph_for_drawing(const MathFont* font, char32_t c, bool italic);
std::shared_ptr<const GlyphOutline> glyph_outline(const MathFont* font, std::uint16_t glyph);
std::optional<VariantGlyph> vertical_variant(const MathFont* font, char32_t c, float min_height);

// This thread's outline cache: entries held, and emptying it.
namespace glyph_cache {
std::size_t size();
void clear();
inline constexpr std::size_t kLimit = 2047;
}  // namespace glyph_cache

}  // namespace ui_components::math::font
