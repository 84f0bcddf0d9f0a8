// Embedded font, registry, font resolution and measurement.
#include <utf8proc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "chars.hpp"
#include "gfx/font/fallback.hpp"
#include "primary.hpp"

extern "C" {
extern const unsigned char gfx_embedded_font_data[];
extern const unsigned long gfx_embedded_font_size;
}

namespace gfx::font {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::unique_ptr<PrimaryFont>> fonts;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
Registry& registry() {
    static Registry r;
    return r;
}

// Ids start at 1: id 1 is fonts[0], while 0 and ids past the end give null. The pointer outlives
// the lock because entries are never removed, and growth of the vector moves only the unique_ptrs,
// not the fonts.
const PrimaryFont* registered(std::uint16_t id) {
    if (id == 0) return nullptr;
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    if (id > r.fonts.size()) return nullptr;
    return r.fonts[id - 1].get();
}

}  // namespace

std::pair<const std::uint8_t*, std::size_t> embedded_font_bytes() {
    return {gfx_embedded_font_data, static_cast<std::size_t>(gfx_embedded_font_size)};
}

// The initialiser runs once; threads that call meanwhile wait for it. The font shares ownership of
// its copied bytes, and a parse failure ends the process, so callers need no null check.
const PrimaryFont& embedded_font() {
    static const PrimaryFont* font = [] {
        auto [data, size] = embedded_font_bytes();
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
        auto parsed = PrimaryFont::parse(std::move(bytes));
        if (!parsed) {
            std::fputs("embedded font parses\n", stderr);
            std::abort();
        }
        return parsed->release();  // lives until the process ends
    }();
    return *font;
}

void prewarm() {
    const auto t0 = std::chrono::steady_clock::now();
    (void)embedded_font();
    if (std::getenv("GFX_DEBUG_STARTUP") != nullptr) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::fputs(fmt::format("gfx-startup: font prewarm done at +{:.1f}ms\n", ms).c_str(), stderr);
    }
}

void spawn_prewarm() { std::thread(prewarm).detach(); }

// Parsing happens before the lock is taken, so a slow parse does not hold up lookups. The id is
// the list size after the push: the first font gets 1, as registered() expects.
std::expected<std::uint16_t, std::string> register_font(std::vector<std::uint8_t> bytes) {
    if (bytes.size() > kMaxFontBytes) return std::unexpected(fmt::format("font file exceeds {} bytes", kMaxFontBytes));
    auto parsed = PrimaryFont::parse(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
    if (!parsed) return std::unexpected(parsed.error());
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    // Tested under the same lock as the push, so two threads can't both take the last place.
    if (r.fonts.size() >= kMaxRegisteredFonts)
        return std::unexpected(fmt::format("at most {} proportional fonts can be registered", kMaxRegisteredFonts));
    r.fonts.push_back(std::move(*parsed));
    return static_cast<std::uint16_t>(r.fonts.size());
}

// Tries the registered font, or the embedded one when the id is unknown, then a fallback face. If
// none has c, the first choice is returned and draws its glyph 0. The flag in the result selects
// how sizes are scaled later.
FontRef resolve_font(char32_t c, std::uint16_t id) {
    const PrimaryFont* f = registered(id);
    if (f == nullptr) f = &embedded_font();
    if (f->has_char(c)) return FontRef{f, false};
    // The registry lock is released here: the fallback store's lock is never taken inside it.
    if (const PrimaryFont* face = fallback::font_for(c)) return FontRef{face, true};
    return FontRef{f, false};
}

bool has_char(FontRef f, char32_t c) { return f.primary != nullptr && f.primary->has_char(c); }

// The result is 1, 2 or 3, never 0: controls, values beyond Unicode and zero-width characters such
// as U+0301 all take one cell.
std::uint32_t cell_width(char32_t c) noexcept {
    if (c < 0xA0) return 1;
    if (c == 0x17D8) return 3;
    if (c > 0x10FFFF) return 1;
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return w >= 2 ? 2u : 1u;
}

namespace {
// Font units per pixel of size: the em for primary fonts, the ascent-to-descent span for
// fallback faces.
float units_per_size(const PrimaryFont& p, bool fallback) {
    return fallback ? p.ascent() - p.descent() : p.units_per_em();
}
}  // namespace

// A null primary stands for the embedded font. With 600 units of advance, 1000 units per em and
// size 20, the result is 12 pixels.
float advance_at(FontRef f, char32_t c, float size) {
    const PrimaryFont& p = f.primary ? *f.primary : embedded_font();
    return p.advance_units(c) * size / units_per_size(p, f.fallback);
}

std::pair<float, float> vertical_metrics_at(FontRef f, float size) {
    const PrimaryFont& p = f.primary ? *f.primary : embedded_font();
    const float u = units_per_size(p, f.fallback);
    return {size / u * p.ascent(), size / u * p.descent()};
}

GlyphBitmap rasterize_glyph(FontRef f, char32_t c, float size) {
    const PrimaryFont& p = f.primary ? *f.primary : embedded_font();
    return f.fallback ? fallback::rasterize(p, c, size) : p.rasterize(c, size);
}

// With ascent 900, descent -300 and an em of 1000 this is 1.2; for fallback faces it is about 1,
// as their size already is the span.
float span_per_px(FontRef f) {
    auto [a, d] = vertical_metrics_at(f, 100.0f);
    return (a - d) / 100.0f;
}

// Advance in cells when the font's span fills the line. A cell is half as wide as the line is
// high, hence the factor 2: an advance of 0.6 per pixel of size over a span of 1.2 is half a line,
// so 1 cell.
float prop_advance(char32_t c, std::uint16_t id) {
    const FontRef f = resolve_font(c, id);
    const float a = advance_at(f, c, 100.0f);
    const float span = span_per_px(f);
    // Written as a negation so that NaN also falls back to the cell width.
    if (!(span > 0)) return static_cast<float>(cell_width(c));
    return a / 100.0f / span * 2.0f;
}

float char_advance(char32_t c, std::uint16_t id) {
    if (id == 0) return static_cast<float>(cell_width(c));
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 1.0f;
    return shape::advance(id, c);
}

float text_width(std::string_view text, std::uint16_t id) {
    // Negative zero leaves every addend unchanged, even another negative zero; empty text returns
    // it, and it compares equal to 0.
    float w = -0.0f;
    if (id == 0) {
        detail::for_each_char(text, [&](char32_t c) { w += static_cast<float>(cell_width(c)); });
    } else {
        // Must stay the same rule as char_advance for a non-zero id, or text widths stop matching
        // the sum of their characters.
        detail::for_each_char(text, [&](char32_t c) {
            w += (c < 0x20 || (c >= 0x7F && c <= 0x9F)) ? 1.0f : shape::advance(id, c);
        });
    }
    return w;
}

}  // namespace gfx::font
