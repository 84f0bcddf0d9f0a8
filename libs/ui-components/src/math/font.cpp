/*
 * Gives math layout and drawing their glyph data from a font embedded in the program: character
 * lookup, advances, outlines and taller variants, with measures in em. The embedded font is loaded
 * on first use and shared by the whole process, while the outline cache and the switch that hides
 * the font belong to each thread. Overloads without a font argument work on the thread's active
 * font. With no font, advance falls back to a fixed width.
 */
#include "ui_components/math/font.hpp"

#include <hb-ot.h>
#include <hb.h>

#include <atomic>
#include <unordered_map>
#include <vector>

extern "C" {
extern const unsigned char ui_components_math_font_data[];
extern const unsigned char ui_components_math_font_end[];
}

namespace ui_components::math::font {

namespace {
std::atomic<unsigned> g_loads{0};

using Cache = std::unordered_map<std::uint16_t, std::shared_ptr<const GlyphOutline>>;
Cache& cache() {
  thread_local Cache c;
  return c;
}

std::shared_ptr<const GlyphOutline> fetch_outline(const MathFont* font, std::uint16_t glyph) {
  if (font == nullptr) return nullptr;
  auto o = math::glyph_outline(*font, glyph);
  if (!o) return nullptr;
  return std::make_shared<const GlyphOutline>(std::move(*o));
}

std::optional<std::uint16_t> glyph_of(const MathFont* font, char32_t c) {
  if (font == nullptr) return std::nullopt;
  return font->glyph_of(c);
}
}  // namespace

std::span<const std::uint8_t> embedded_bytes() noexcept {
  return {ui_components_math_font_data,
          static_cast<std::size_t>(ui_components_math_font_end - ui_components_math_font_data)};
}

// The span is needed only during the call: the check reads it in place, and the font gets its own
// copy.
std::optional<MathFont> load(std::span<const std::uint8_t> bytes) {
  // The parser gives an empty or damaged file 1000 units per em and no glyphs, so the raw head
  // table is read here as well.
  {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<unsigned>(bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, 0);
    hb_blob_destroy(blob);
    hb_blob_t* head = hb_face_reference_table(face, HB_TAG('h', 'e', 'a', 'd'));
    unsigned len = 0;
    const char* d = hb_blob_get_data(head, &len);
    // The head table takes 54 bytes, with units per em at offset 18, high byte first: 0x03 0xE8 is
    // 1000. Zero is refused because measures are divided by it.
    const bool head_ok = d != nullptr && len >= 54 &&
                         ((static_cast<unsigned char>(d[18]) << 8) | static_cast<unsigned char>(d[19])) != 0;
    const bool glyphs_ok = hb_face_get_glyph_count(face) != 0;
    hb_blob_destroy(head);
    hb_face_destroy(face);
    if (!head_ok || !glyphs_ok) return std::nullopt;
  }
  auto f = MathFont::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!f || f->units_per_em() <= 0) return std::nullopt;
  return std::move(*f);
}

// The local static makes the load run once even with several threads. A failed load is remembered
// as well: the result stays null and there is no retry.
const MathFont* math_font() {
  static const std::optional<MathFont> font = [] {
    g_loads.fetch_add(1, std::memory_order_relaxed);
    return load(embedded_bytes());
  }();
  return font ? &*font : nullptr;
}

namespace {
thread_local bool t_no_font = false;
}

const MathFont* active_font() { return t_no_font ? nullptr : math_font(); }

// Saving the old value lets scopes nest: when an inner one ends, the font stays hidden for the
// outer. The flag is per thread, so a scope must end on the thread that began it.
ScopedNoFont::ScopedNoFont() : previous_(t_no_font) { t_no_font = true; }
ScopedNoFont::~ScopedNoFont() { t_no_font = previous_; }

unsigned load_count() noexcept { return g_loads.load(std::memory_order_relaxed); }

std::optional<char32_t> italic_char(char32_t c) noexcept {
  // Unicode has italic h at U+210E, outside the run of italic letters, so it must be caught before
  // the range test. The others are offsets: x is 23 after a and becomes U+1D465.
  if (c == U'h') return U'\u210E';
  if (c >= U'a' && c <= U'z') return U'\U0001D44E' + (c - U'a');
  if (c >= U'A' && c <= U'Z') return U'\U0001D434' + (c - U'A');
  if (c >= U'\u03B1' && c <= U'\u03C9') return U'\U0001D6FC' + (c - U'\u03B1');
  return std::nullopt;
}

bool has_glyph(const MathFont* font, char32_t c) {
  // A space needs no shape, so it counts as present even without a font.
  if (c == U' ') return true;
  return glyph_of(font, c).has_value();
}

float advance(const MathFont* font, char32_t c, bool italic) {
  if (font == nullptr) return 0.6f;
  if (italic) {
    if (auto ic = italic_char(c)) {
      if (auto g = font->glyph_of(*ic)) return glyph_advance(*font, *g);
    }
  }
  // Without an italic glyph the upright width is used, matching glyph_for_drawing, which then
  // returns the upright shape to be slanted.
  if (auto g = font->glyph_of(c)) return glyph_advance(*font, *g);
  return 0.6f;
}

std::shared_ptr<const GlyphOutline> glyph_outline(const MathFont* font, std::uint16_t glyph) {
  // The cache is keyed by glyph id alone, so only the active font may go through it; ids of
  // another font would clash with its entries.
  if (font != nullptr && font == active_font()) return glyph_outline(glyph);
  return fetch_outline(font, glyph);
}

std::optional<DrawingGlyph> glyph_for_drawing(const MathFont* font, char32_t c, bool italic) {
  if (font == nullptr) return std::nullopt;
  if (italic) {
    if (auto ic = italic_char(c)) {
      if (auto g = font->glyph_of(*ic)) {
        auto o = glyph_outline(font, *g);
        if (!o) return std::nullopt;
        return DrawingGlyph{std::move(o), false};
      }
    }
  }
  auto g = font->glyph_of(c);
  if (!g) return std::nullopt;
  auto o = glyph_outline(font, *g);
  if (!o) return std::nullopt;
  // The flag asks the caller to slant the shape. An italic digit 1 has no entry in italic_char, so
  // it ends here with the upright glyph and true.
  return DrawingGlyph{std::move(o), italic};
}

std::optional<VariantGlyph> vertical_variant(const MathFont* font, char32_t c, float min_height) {
  auto g = glyph_of(font, c);
  if (!g) return std::nullopt;
  hb_font_t* hb = font->font();
  hb_ot_math_glyph_variant_t variants[64];
  unsigned start = 0;
  for (;;) {
    unsigned count = 64;
    // Variants come in pages of 64; count goes in as the room and comes back as the number
    // written. With 70 variants, start goes 0, 64, 70 and the search ends.
    const unsigned total = hb_ot_math_get_glyph_variants(hb, *g, HB_DIRECTION_TTB, start, &count, variants);
    if (count == 0) return std::nullopt;
    for (unsigned i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint16_t>(variants[i].glyph);
      auto o = glyph_outline(font, id);
      if (!o) return std::nullopt;
      const float height = o->max.y - o->min.y;
      // Fonts list variants from small to large, so the first fit is the smallest. The margin lets
      // a height of 0.9995 serve a request for 1.
      if (min_height <= height + 0.001f) {
        const float ic = static_cast<float>(hb_ot_math_get_glyph_italics_correction(hb, id)) / font->units_per_em();
        return VariantGlyph{id, o->advance, height, -o->min.y, ic};
      }
    }
    start += count;
    if (start >= total) return std::nullopt;
  }
}

bool has_glyph(char32_t c) { return has_glyph(active_font(), c); }
float advance(char32_t c, bool italic) { return advance(active_font(), c, italic); }
std::optional<DrawingGlyph> glyph_for_drawing(char32_t c, bool italic) {
  return glyph_for_drawing(active_font(), c, italic);
}
std::optional<VariantGlyph> vertical_variant(char32_t c, float min_height) {
  return vertical_variant(active_font(), c, min_height);
}

std::shared_ptr<const GlyphOutline> glyph_outline(std::uint16_t glyph) {
  Cache& c = cache();
  if (auto it = c.find(glyph); it != c.end()) return it->second;
  const MathFont* font = active_font();
  if (font == nullptr) return nullptr;
  auto o = fetch_outline(font, glyph);
  // The cache is emptied whole once past the limit; outlines still in use survive through their
  // shared pointers. Null results are stored too, which saves repeating a failed fetch.
  if (c.size() > glyph_cache::kLimit) c.clear();
  c.emplace(glyph, o);
  return o;
}

namespace glyph_cache {
std::size_t size() { return cache().size(); }
void clear() { cache().clear(); }
}  // namespace glyph_cache

}  // namespace ui_components::math::font
