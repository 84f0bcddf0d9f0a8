#pragma once
// Fonts: the embedded cell font (id 0), up to 16 registered proportional fonts (ids 1..16),
// text measurement in cells, and the monospace glyph boxes and atlas.
//
// Glyphs are unhinted at fractional sizes. A FreeType face is never used by two threads at once:
// a font shares its parsed bytes and metrics, and rasterises through a small pool of faces.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gfx::font {

// A rasterised glyph: coverage bytes (0 empty .. 255 covered), row-major, top row first.
struct GlyphBitmap {
    std::vector<std::uint8_t> coverage;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t xmin = 0;  // left edge relative to the pen, pixels
    std::int32_t ymin = 0;  // bottom edge relative to the baseline, upward positive
    float advance = 0;      // pixels
};

class PrimaryFont;

// A font of either kind behind one dispatch: a primary font (sized per em, FreeType's glyphs) or
// a fallback face (sized by height, our own outline raster).
struct FontRef {
    const PrimaryFont* primary = nullptr;
    bool fallback = false;
    bool operator==(const FontRef&) const = default;
};

inline constexpr std::size_t kMaxFontBytes = 67'108'864;
inline constexpr std::size_t kMaxRegisteredFonts = 16;

// The embedded cell font, parsed on first use (threads asking meanwhile wait).
const PrimaryFont& embedded_font();
// The bytes embedded in the program (the static default instance of the cell font).
std::pair<const std::uint8_t*, std::size_t> embedded_font_bytes();

// Parses the embedded font on a detached background thread.
void spawn_prewarm();
void prewarm();

std::expected<std::uint16_t, std::string> register_font(std::vector<std::uint8_t> bytes);
FontRef resolve_font(char32_t c, std::uint16_t id);

// Cell width: 1, 2 or 3, never 0.
std::uint32_t cell_width(char32_t c) noexcept;
// Advance of a proportional font in cells, uncached.
float prop_advance(char32_t c, std::uint16_t id);
float char_advance(char32_t c, std::uint16_t id);
// Width of UTF-8 text in cells; bad bytes measure as U+FFFD. Starts from -0.0.
float text_width(std::string_view text, std::uint16_t id);

float advance_at(FontRef f, char32_t c, float size);
std::pair<float, float> vertical_metrics_at(FontRef f, float size);
GlyphBitmap rasterize_glyph(FontRef f, char32_t c, float size);
// Span per pixel of size: (ascent - descent) / units per em.
float span_per_px(FontRef f);
bool has_char(FontRef f, char32_t c);

namespace shape {
float advance(std::uint16_t id, char32_t c);
// Entries in this thread's advance cache (for tests).
std::size_t cache_size_this_thread() noexcept;
}  // namespace shape

// --- monospace glyph boxes and atlas ---

using Box = std::shared_ptr<const std::vector<std::uint8_t>>;

std::vector<std::uint8_t> mono_glyph(char32_t c, std::uint32_t q);
void embolden(std::vector<std::uint8_t>& bytes, std::uint32_t q, bool bold);
Box cached_mono_glyph(char32_t c, std::uint32_t q, bool bold, bool italic);
// The pixel size at which the embedded font is drawn into cells at zoom step q.
float mono_size(std::uint32_t q);

struct MonoSlots {
    std::unordered_map<char32_t, std::uint32_t> slots;
    std::uint32_t next = 1;
};
MonoSlots assign_mono_slots(const std::vector<char32_t>& chars);

struct MonoAtlas {
    std::vector<std::uint8_t> pixels;
    std::uint32_t cells_per_row = 32;
    std::uint32_t rows = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
MonoAtlas build_mono_atlas(const std::vector<char32_t>& chars, std::uint32_t q);
std::vector<char32_t> range_chars(char32_t first, char32_t last);
std::vector<char32_t> printable_ascii();

}  // namespace gfx::font
