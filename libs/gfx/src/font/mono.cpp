// Monospace glyph boxes: one character sized, centred and clipped into its cells; synthetic bold;
// the per-thread box cache; the atlas of boxes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "gfx/font/fallback.hpp"
#include "gfx/font/font.hpp"
#include "primary.hpp"

namespace gfx::font {

namespace {

float round_half_away(float v) { return std::round(v); }

struct BoxKey {
    char32_t c;
    std::uint32_t q;
    std::uint8_t bold, italic;
    bool operator==(const BoxKey&) const = default;
};
// Fields may overlap for a very large q; that costs only a collision, since equality compares them
// all.
struct BoxKeyHash {
    std::size_t operator()(const BoxKey& k) const noexcept {
        std::uint64_t x = (static_cast<std::uint64_t>(k.c) << 32) ^ (static_cast<std::uint64_t>(k.q) << 2) ^
                          (static_cast<std::uint64_t>(k.bold) << 1) ^ k.italic;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<std::size_t>(x);
    }
};

}  // namespace

// Picks the size at which M's advance fits 2q pixels and the span fits 4q. For q = 8, an advance
// of 0.6 and a span of 1.25 per pixel of size give 26.7 and 25.6, so 25.6 is used.
float mono_size(std::uint32_t q) {
    // Every glyph box asks for its size: the last answer is kept per thread.
    thread_local std::uint32_t last_q = 0;
    thread_local float last_size = 0;
    // Zero is excluded because it is also the initial last_q, when no size has been computed yet.
    if (q == last_q && q != 0) return last_size;
    const FontRef font{&embedded_font()};
    const float cw = 2.0f * static_cast<float>(q), h = 4.0f * static_cast<float>(q);
    const float adv_m = advance_at(font, U'M', 100.0f);
    const float size_w = cw / (adv_m / 100.0f);
    const float size_h = h / span_per_px(font);
    const float m = std::fmin(size_w, size_h);
    last_q = q;
    last_size = (size_w < size_h || std::isnan(m)) ? size_w : size_h;
    return last_size;
}

// Returns one coverage byte per pixel, row by row, in a box of 2q pixels per cell by 4q. A
// two-cell character at q = 8 gives 32 by 32, or 1024 bytes. Space and controls give a blank box
// of full size, so callers can copy it like the others.
std::vector<std::uint8_t> mono_glyph(char32_t c, std::uint32_t q) {
    const std::uint32_t k = cell_width(c);
    const std::int32_t cw = static_cast<std::int32_t>(k * 2 * q), h = static_cast<std::int32_t>(4 * q);
    std::vector<std::uint8_t> box(static_cast<std::size_t>(cw) * static_cast<std::size_t>(h), 0);
    if (c <= 0x20) return box;
    FontRef font{&embedded_font(), false};
    float m = mono_size(q);
    if (!font.primary->has_char(c)) {
        if (const PrimaryFont* face = fallback::font_for(c)) {
            // The face's span fills the cell height unless its advance would overflow the K cells.
            font = FontRef{face, true};
            // v is the advance divided by the span, so the width at size s is v * s. With q = 8,
            // one cell and v = 0.8, the cell is 16 wide and 32 high: the fit is 20, and 20 is used
            // instead of 32.
            const float v = face->advance_units(c) / (face->ascent() - face->descent());
            m = static_cast<float>(h);
            if (v > 0) {
                const float fit = static_cast<float>(cw) / v;
                if (!std::isnan(std::fmin(static_cast<float>(h), fit))) m = std::fmin(static_cast<float>(h), fit);
            }
        }
    }
    const GlyphBitmap g = rasterize_glyph(font, c, m);
    const auto [asc, desc] = vertical_metrics_at(font, m);
    const auto x_off = static_cast<std::int32_t>(round_half_away((static_cast<float>(cw) - g.advance) * 0.5f));
    // Centres the span vertically; desc is negative. With h = 32, asc = 24 and desc = -6 the
    // baseline is row 25, leaving one row free above and one below.
    const auto baseline = static_cast<std::int32_t>(round_half_away((static_cast<float>(h) + asc + desc) * 0.5f));
    // ymin counts upwards from the baseline while box rows count downwards, so it is subtracted to
    // reach the bitmap's bottom edge, and the height then leads to its top row.
    const std::int32_t y0 = baseline - g.ymin - static_cast<std::int32_t>(g.height);
    for (std::uint32_t i = 0; i < g.height; ++i) {
        const std::int32_t by = y0 + static_cast<std::int32_t>(i);
        if (by < 0 || by >= h) continue;
        for (std::uint32_t j = 0; j < g.width; ++j) {
            const std::int32_t bx = g.xmin + x_off + static_cast<std::int32_t>(j);
            if (bx < 0 || bx >= cw) continue;
            box[static_cast<std::size_t>(by) * static_cast<std::size_t>(cw) + static_cast<std::size_t>(bx)] =
                g.coverage[static_cast<std::size_t>(i) * g.width + j];
        }
    }
    return box;
}

// Each pass spreads ink one pixel to the right inside the box, whose width is recovered from its
// size and 4q rows. There is one pass for q from 2 to 5 and two from 6 to 9; q of 1 or less is
// left alone.
void embolden(std::vector<std::uint8_t>& bytes, std::uint32_t q, bool bold) {
    if (!bold || q <= 1 || bytes.size() < 4 * static_cast<std::size_t>(q)) return;
    const std::size_t rows = 4 * static_cast<std::size_t>(q);
    const std::size_t w = bytes.size() / rows;
    const std::uint32_t passes = (q + 2) / 4;
    for (std::uint32_t p = 0; p < passes; ++p) {
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint8_t* row = bytes.data() + r * w;
            // Runs from right to left so that row[j - 1] still holds its value from before this
            // pass; the other direction would smear one pixel across the whole row.
            for (std::size_t j = w; j-- > 1;) row[j] = std::max(row[j], row[j - 1]);
        }
    }
}

// The cache belongs to one thread and needs no lock. At 8192 entries it is emptied whole; boxes
// already handed out live on through their shared ownership.
Box cached_mono_glyph(char32_t c, std::uint32_t q, bool bold, bool italic) {
    thread_local std::unordered_map<BoxKey, Box, BoxKeyHash> cache;
    if (cache.size() > 8191) cache.clear();
    const BoxKey key{c, q, static_cast<std::uint8_t>(bold), static_cast<std::uint8_t>(italic)};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto box = mono_glyph(c, q);
    embolden(box, q, bold);
    Box shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(box));
    cache.emplace(key, shared);
    return shared;
}

MonoSlots assign_mono_slots(const std::vector<char32_t>& chars) {
    MonoSlots s;
    for (char32_t c : chars) {
        const std::uint32_t k = cell_width(c);
        // A character never straddles two atlas rows: at slot 31 a two-cell character moves on to
        // slot 32.
        if ((s.next % 32) + k > 32) s.next = (s.next / 32 + 1) * 32;
        s.slots[c] = s.next;
        s.next += k;
    }
    return s;
}

// Stacks four variants of the same slot layout, with bit 0 of v for bold and bit 1 for italic.
// Each row holds 32 cells of 2q pixels, hence the width of 64q.
MonoAtlas build_mono_atlas(const std::vector<char32_t>& chars, std::uint32_t q) {
    const MonoSlots s = assign_mono_slots(chars);
    MonoAtlas a;
    // At least one row, so the solid cell written below has room even when chars is empty.
    a.rows = std::max<std::uint32_t>(1, (s.next + 31) / 32);
    a.width = 64 * q;
    a.height = 16 * q * a.rows;
    a.pixels.assign(static_cast<std::size_t>(a.width) * a.height, 0);
    const std::size_t cw = 2 * q, ch = 4 * q;
    for (std::size_t y = 0; y < ch; ++y) std::memset(a.pixels.data() + y * a.width, 255, cw);
    for (std::uint32_t v = 0; v < 4; ++v) {
        for (char32_t c : chars) {
            auto it = s.slots.find(c);
            if (it == s.slots.end()) {
                std::fputs("mono atlas: character without a slot\n", stderr);
                std::abort();
            }
            const std::uint32_t slot = it->second;
            const Box box = cached_mono_glyph(c, q, (v & 1) != 0, (v & 2) != 0);
            const std::size_t bw = box->size() / ch;
            // With two rows per variant, slot 35 of variant 1 lands in column 3 of row 3.
            const std::size_t x = (slot % 32) * cw, y = (v * a.rows + slot / 32) * ch;
            for (std::size_t r = 0; r < ch; ++r)
                std::memcpy(a.pixels.data() + (y + r) * a.width + x, box->data() + r * bw, bw);
        }
    }
    return a;
}

std::vector<char32_t> range_chars(char32_t first, char32_t last) {
    std::vector<char32_t> out;
    for (char32_t c = first; c <= last && first <= last; ++c) {
        out.push_back(c);
        // Leaves before the increment, which would wrap to 0 if last were the largest char32_t
        // value and never end the loop.
        if (c == last) break;
    }
    return out;
}

std::vector<char32_t> printable_ascii() { return range_chars(U' ', U'~'); }

}  // namespace gfx::font
