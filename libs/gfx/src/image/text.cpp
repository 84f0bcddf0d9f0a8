// Software text drawing: monospace cells (font 0) and proportional glyphs at quarter-pixel
// phases, blended through their coverage; text below natural size is point-sampled down.
#include <cmath>
#include <cstring>

#include "../font/chars.hpp"
#include "gfx/font/font.hpp"
#include "gfx/font/prop.hpp"
#include "gfx/image/draw.hpp"
#include "pixel.hpp"

namespace gfx::image::draw {

using detail::ci;
using detail::put;

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void blit_shrunk(const BandTarget& t, const std::uint8_t* src, std::uint32_t sw, std::int32_t dw, std::int32_t dh,
                 float x0, float y0, float scale, Bounds clip, Rgba colour, Mask mask) {
    const float cb = clip.y + clip.h, cr = clip.x + clip.w;
    for (std::int32_t r = 0; r < dh; ++r) {
        const float yr = static_cast<float>(r) + y0;
        if (!(clip.y <= yr && yr < cb)) continue;
        const auto sr = static_cast<std::size_t>(num::sat_cast<std::int32_t>(static_cast<float>(r) / scale));
        const std::int32_t py = ci(yr);
        if (py < t.y0 || py >= t.y1) continue;
        for (std::int32_t c = 0; c < dw; ++c) {
            const auto sc = static_cast<std::size_t>(num::sat_cast<std::int32_t>(static_cast<float>(c) / scale));
            const std::uint8_t cov = src[sr * sw + sc];
            if (cov == 0) continue;
            const float xc = static_cast<float>(c) + x0;
            if (!(clip.x <= xc && xc < cr)) continue;
            if (mask && !mask_has(mask, ci(std::floor(xc)), ci(std::floor(yr)))) continue;
            put(t, ci(xc), py, colour, colour.a * static_cast<float>(cov) / 255.0f);
        }
    }
}

// Clones are chosen by an ifunc resolver, which runs before ThreadSanitizer's runtime is up and
// crashes an instrumented program; sanitizer builds keep the plain version.
#if defined(__SANITIZE_THREAD__)
#define GFX_TEXT_CLONES
#else
#define GFX_TEXT_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
using U8 = std::uint32_t __attribute__((vector_size(32)));
using D8 = double __attribute__((vector_size(64)));

// x / 255 in float, made as a double product rounded once to float: the same float for every
// finite x (checked over all of them), at a fraction of a division's cost.
[[gnu::always_inline]] inline void div255(F8& x) noexcept {
    x = __builtin_convertvector(__builtin_convertvector(x, D8) * (1.0 / 255.0), F8);
}

// Eight pixels by the pixel rule, lane by lane with the very operations of the one-pixel form
// (a = alpha × coverage / 255; each channel truncated from 255 × clamp(d/255 × (1 − a) + c × a)),
// so every byte is the same; only without branches. The colour must be finite.
// Vectors pass by reference: the default build's calling convention has no 32-byte registers.
[[gnu::always_inline]] inline void blend8(U8& d, std::uint64_t cov, const F8& ca, const F8& cr, const F8& cg, const F8& cb,
                                          const U8& solid) noexcept {
    // The eight coverage bytes spread over the lanes by shifts (a byte vector's conversion is
    // made lane by lane in scalar code).
    const auto lo = static_cast<std::uint32_t>(cov), hi = static_cast<std::uint32_t>(cov >> 32);
    const U8 bytes = (U8{lo, lo, lo, lo, hi, hi, hi, hi} >> U8{0, 8, 16, 24, 0, 8, 16, 24}) & 255u;
    F8 a = ca * __builtin_convertvector(__builtin_convertvector(bytes, I8), F8);
    div255(a);
    const F8 ia = 1.0f - a;
    const F8* colour[3] = {&cr, &cg, &cb};
    U8 mixed{};
    for (int k = 0; k < 3; ++k) {
        const int shift = 16 - 8 * k;
        F8 r = __builtin_convertvector(__builtin_convertvector(d >> shift & 255u, I8), F8);
        div255(r);
        r = r * ia + *colour[k] * a;
        r = r < 0.0f ? F8{} : r;
        r = r > 1.0f ? F8{} + 1.0f : r;
        mixed |= __builtin_convertvector(__builtin_convertvector(255.0f * r, I8), U8) << shift;
    }
    d = a >= 1.0f ? solid : (a > 0.0f ? mixed : d);
}

// Rows i0..i1 of a glyph, columns j0..j1, onto the pixels at whole column ix and row y + i;
// eight coverage bytes of 0 leave their pixels untouched, as one byte of 0 does.
GFX_TEXT_CLONES void blend_rows(const BandTarget& t, std::int64_t ix, float y, const std::uint8_t* buf,
                                std::uint32_t w, std::uint32_t i0, std::uint32_t i1, std::int64_t j0, std::int64_t j1,
                                Rgba c, std::uint32_t solid) noexcept {
    const F8 ca = F8{} + c.a, cr = F8{} + c.r, cg = F8{} + c.g, cb = F8{} + c.b;
    const U8 sv = U8{} + solid;
    const std::int64_t n = j1 - j0;
    const auto rest = static_cast<std::size_t>(n % 8);
    for (std::uint32_t i = i0; i < i1; ++i) {
        const std::uint8_t* cov = buf + static_cast<std::size_t>(i) * w + j0;
        std::uint32_t* dst = t.row(ci(y + static_cast<float>(i))) + ix + j0;
        std::int64_t j = 0;
        for (; j + 8 <= n; j += 8) {
            std::uint64_t cv;
            std::memcpy(&cv, cov + j, sizeof cv);
            if (cv == 0) continue;
            U8 d;
            std::memcpy(&d, dst + j, sizeof d);
            blend8(d, cv, ca, cr, cg, cb, sv);
            std::memcpy(dst + j, &d, sizeof d);
        }
        if (rest == 0) continue;
        std::uint64_t cv = 0;
        std::memcpy(&cv, cov + j, rest);
        if (cv == 0) continue;
        U8 d{};
        std::memcpy(&d, dst + j, rest * sizeof(std::uint32_t));
        blend8(d, cv, ca, cr, cg, cb, sv);
        std::memcpy(dst + j, &d, rest * sizeof(std::uint32_t));
    }
}

}  // namespace

void blit_coverage(const BandTarget& t, float x, float y, const std::uint8_t* buf, std::size_t len, std::uint32_t w,
                   std::uint32_t h, Bounds clip, Rgba colour, Mask mask) {
    if (static_cast<std::size_t>(w) * h > len) return;
    const float cb = clip.y + clip.h, cr = clip.x + clip.w;
    if (mask == nullptr && x == std::floor(x) && std::fabs(x) < 16'777'216.0f && w > 0) {
        // Whole-pixel position without a mask (every monospace glyph, every proportional one at
        // natural size): the columns inside the clip and the band are found once per glyph, with
        // the same tests as below, so the pixels are the same.
        const auto ix = static_cast<std::int64_t>(x);
        auto inside = [&](std::int64_t j) {
            const float gx = x + static_cast<float>(j);
            return !(gx < clip.x || gx >= cr) && ix + j >= 0 && ix + j < t.width;
        };
        std::int64_t j0 = 0, j1 = static_cast<std::int64_t>(w);
        while (j0 < j1 && !inside(j0)) ++j0;
        while (j1 > j0 && !inside(j1 - 1)) --j1;
        const std::uint32_t solid = detail::chan(colour.r) << 16 | detail::chan(colour.g) << 8 | detail::chan(colour.b);
        const bool finite = std::isfinite(colour.r) && std::isfinite(colour.g) && std::isfinite(colour.b) &&
                            std::isfinite(colour.a);
        if (finite) {
            // The rows inside the clip and the band form one run too (y + i and its pixel row
            // only grow with i).
            auto row_inside = [&](std::uint32_t i) {
                const float gy = y + static_cast<float>(i);
                if (gy < clip.y || gy >= cb) return false;
                const std::int32_t py = ci(gy);
                return py >= t.y0 && py < t.y1;
            };
            std::uint32_t i0 = 0, i1 = h;
            while (i0 < i1 && !row_inside(i0)) ++i0;
            while (i1 > i0 && !row_inside(i1 - 1)) --i1;
            if (j1 > j0 && i1 > i0) blend_rows(t, ix, y, buf, w, i0, i1, j0, j1, colour, solid);
            return;
        }
        for (std::uint32_t i = 0; i < h; ++i) {
            const float gy = y + static_cast<float>(i);
            if (gy < clip.y || gy >= cb) continue;
            const std::int32_t py = ci(gy);
            if (py < t.y0 || py >= t.y1) continue;
            const std::uint8_t* row = buf + static_cast<std::size_t>(i) * w;
            std::uint32_t* dst = t.row(py) + ix;
            for (std::int64_t j = j0; j < j1; ++j) {
                const std::uint8_t cov = row[j];
                if (cov == 0) continue;
                const float a = colour.a * static_cast<float>(cov) / 255.0f;
                if (a >= 1.0f) dst[j] = solid;
                else if (a > 0.0f) dst[j] = detail::blend_word(dst[j], colour, a);
            }
        }
        return;
    }
    for (std::uint32_t i = 0; i < h; ++i) {
        const float gy = y + static_cast<float>(i);
        if (gy < clip.y || gy >= cb) continue;
        const std::int32_t py = ci(gy);
        if (py < t.y0 || py >= t.y1) continue;
        const std::uint8_t* row = buf + static_cast<std::size_t>(i) * w;
        for (std::uint32_t j = 0; j < w; ++j) {
            if (row[j] == 0) continue;
            const float gx = x + static_cast<float>(j);
            if (gx < clip.x || gx >= cr) continue;
            if (mask && !mask_has(mask, ci(std::floor(gx)), ci(std::floor(gy)))) continue;
            put(t, ci(gx), py, colour, colour.a * static_cast<float>(row[j]) / 255.0f);
        }
    }
}

void draw_text(const BandTarget& t, float x, float y, std::string_view text, Bounds clip, Rgba colour,
               std::uint32_t pixel_scale, TextStyle style, Mask mask) {
    const float cell_px = 2.0f * static_cast<float>(pixel_scale);
    const float cell_py = 4.0f * static_cast<float>(pixel_scale);
    const float scale = style.scale;
    const bool small = scale < 0.999f;
    float mono_width = 0;
    // Cell text draws only in the rows of its cell (glyphs, shrunk glyphs and the
    // underline alike): a line wholly above or below the clip draws nothing, so
    // a small redraw skips the glyph look-ups of every other line.
    if (style.font == 0 && (y >= clip.y + clip.h || y + cell_py <= clip.y)) return;
    if (style.font == 0) {
        float pen = x;
        font::detail::for_each_char(text, [&](char32_t c) {
            const auto w = static_cast<float>(font::cell_width(c));
            // A glyph draws within its cell's columns: one wholly beside the clip is skipped.
            const bool beside = pen >= clip.x + clip.w || pen + w * cell_px <= clip.x;
            if (c > 0x20 && !beside) {
                const font::Box box = font::cached_mono_glyph(c, pixel_scale, style.bold != 0, style.italic != 0);
                const auto bw = static_cast<std::uint32_t>(cell_px * w);
                const auto bh = static_cast<std::uint32_t>(cell_py);
                if (!small) {
                    blit_coverage(t, pen, y, box->data(), box->size(), bw, bh, clip, colour, mask);
                } else {
                    const auto dw = static_cast<std::int32_t>(std::round(cell_px * w * scale));
                    const auto dh = static_cast<std::int32_t>(std::round(cell_py * scale));
                    if (dw > 0 && dh > 0)
                        blit_shrunk(t, box->data(), bw, dw, dh, pen + (cell_px * w - static_cast<float>(dw)) * 0.5f,
                                    y + (cell_py - static_cast<float>(dh)), scale, clip, colour, mask);
                }
            }
            pen += w * cell_px * scale;
            mono_width += w * cell_px * scale;
        });
    } else {
        const std::uint16_t e = font::prop::eighths(scale);
        float pen = 0;
        font::detail::for_each_char(text, [&](char32_t c) {
            const float a = is_control(c) ? scale : font::shape::advance(style.font, c) * scale;
            const float pen_px = x + pen * cell_px;
            const std::int32_t ph = num::sat_cast<std::int32_t>((pen_px - std::trunc(pen_px)) * 4.0f);
            const auto phase = static_cast<std::uint32_t>(std::max(ph, 0)) & 3u;
            const font::prop::PropGlyph g =
                font::prop::glyph(c, style.font, pixel_scale, style.bold != 0, style.italic != 0, phase, e);
            if (g.width != 0 && g.height != 0 && g.pixels) {
                if (!small) {
                    blit_coverage(t, std::floor(pen_px) + static_cast<float>(g.xmin), y + static_cast<float>(g.top),
                                  g.pixels->data(), g.pixels->size(), g.width, g.height, clip, colour, mask);
                } else {
                    const auto dw = static_cast<std::int32_t>(std::round(static_cast<float>(g.width) * scale));
                    const auto dh = static_cast<std::int32_t>(std::round(static_cast<float>(g.height) * scale));
                    if (dw > 0 && dh > 0)
                        blit_shrunk(t, g.pixels->data(), g.width, dw, dh,
                                    std::floor(pen_px) + static_cast<float>(g.xmin) * scale,
                                    y + static_cast<float>(g.top) * scale, scale, clip, colour, mask);
                }
            }
            pen += a;
        });
    }
    if (style.underline == 1) {
        const float th = static_cast<float>(pixel_scale) * 0.25f;
        const float top = y + cell_py - 2.0f * th;
        const float width = style.font == 0 ? mono_width : scale * font::text_width(text, style.font) * cell_px;
        Bounds bar = scene::resolve::intersect(Bounds{x, top, width, th}, clip);
        bar.w = std::max(bar.w, 0.0f);
        bar.h = std::max(bar.h, 0.0f);
        fill_rect(t, bar, colour, mask);
    }
}

}  // namespace gfx::image::draw
