// Image primitives: 16.16 fixed-point row blits for opaque images at full
// opacity, the float pixel rule for faded ones, and the per-thread NV12 cache.

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "gfx/image/draw.hpp"
#include "image/pixel.hpp"

namespace gfx::image::draw {

using detail::ci;

namespace {

struct Nv12Entry {
    std::uint64_t id, generation;
    bitmap::Bitmap rgba;
};
thread_local std::deque<Nv12Entry> t_nv12_cache;
thread_local std::uint64_t t_nv12_conversions = 0;

[[noreturn]] void die(const char* msg) {
    std::fprintf(stderr, "%s\n", msg);
    std::abort();
}

// Sampled pixels at opacity below 1 over columns [c0, c1).
void sampled_columns(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row,
                     std::int32_t c0, std::int32_t c1, float v) noexcept {
    for (std::int32_t c = c0; c < c1; ++c) {
        const float u = (static_cast<float>(c) + 0.5f - r.x) / r.w;
        const std::uint32_t s = bm.sample_bilinear(u, v);
        const Rgba col{static_cast<float>(s & 255) / 255.0f, static_cast<float>((s >> 8) & 255) / 255.0f,
                       static_cast<float>((s >> 16) & 255) / 255.0f, static_cast<float>(s >> 24) / 255.0f * opacity};
        blend_pixel(t, c, row, col);
    }
}

void opaque_columns(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, std::int32_t row, std::int32_t c0,
                    std::int32_t c1);

void draw_columns(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row,
                  std::int32_t c0, std::int32_t c1, float v) noexcept {
    if (c0 >= c1) return;
    if (opacity >= 1.0f && bm.opaque && !bm.is_nv12())
        opaque_columns(t, r, bm, row, c0, c1);
    else if (opacity >= 1.0f)
        blit_row(t, r, bm, row, c0, c1, v);
    else
        sampled_columns(t, r, bm, opacity, row, c0, c1, v);
}

}  // namespace

std::uint64_t nv12_conversions_this_thread() noexcept { return t_nv12_conversions; }

bitmap::Bitmap nv12_as_rgba(const bitmap::Bitmap& bm) {
    if (!bm.is_nv12()) die("nv12_as_rgba on RGBA bitmap");
    for (const auto& e : t_nv12_cache)
        if (e.id == bm.id && e.generation == bm.generation) return e.rgba;
    auto bytes = bitmap::nv12_to_rgba(bm.luma->data(), bm.pixels->data(), bm.w, bm.h);
    ++t_nv12_conversions;
    bitmap::Bitmap out;
    out.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    out.id = bitmap::NEXT_ID.fetch_add(1);
    out.generation = 0;
    out.w = bm.w;
    out.h = bm.h;
    out.opaque = true;
    out.nearest = bm.nearest;
    out.video = false;
    t_nv12_cache.push_back({bm.id, bm.generation, out});
    while (t_nv12_cache.size() > 2) t_nv12_cache.pop_front();
    return out;
}

void blit_row(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, std::int32_t row, std::int32_t first,
              std::int32_t end, float v) noexcept {
    if (first >= end || row < t.y0 || row >= t.y1) return;
    if (bm.is_nv12()) die("blit requires RGBA texels");
    const std::int64_t w = bm.w, h = bm.h;
    const float fh = static_cast<float>(h), fw = static_cast<float>(w);
    const auto sy = num::sat_cast<std::int64_t>(num::clampf(fh * v - 0.5f, 0.0f, fh - 1.0f) * 65536.0f);
    const std::int64_t row0 = sy >> 16, row1 = std::min<std::int64_t>(row0 + 1, h - 1), fy = sy & 0xFFFF;
    const auto step = num::sat_cast<std::int64_t>((fw / r.w) * 65536.0f);
    const std::int32_t c0 = std::max(first, 0), c1 = std::min(end, t.width);
    if (c0 >= c1) return;
    std::int64_t sx = num::sat_cast<std::int64_t>(((static_cast<float>(c0) + 0.5f - r.x) / r.w * fw - 0.5f) * 65536.0f);
    const std::uint8_t* px = bm.rgba();
    std::uint32_t* out = t.row(row);
    const std::uint8_t* r0p = px + static_cast<std::size_t>(row0 * w * 4);
    const std::uint8_t* r1p = px + static_cast<std::size_t>(row1 * w * 4);

    if (bm.opaque && (std::llabs(step - 65536) <= 16 || bm.nearest)) {
        const std::uint8_t* src = fy < 0x8000 ? r0p : r1p;
        for (std::int32_t c = c0; c < c1; ++c, sx += step) {
            const std::int64_t col = std::clamp<std::int64_t>((sx + 0x8000) >> 16, 0, w - 1);
            const std::uint8_t* p = src + col * 4;
            out[c] = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        }
        return;
    }
    // ((65536 - fy)(t00(65536 - fx) + t01 fx) + fy(t10(65536 - fx) + t11 fx)) >> 32 regrouped as
    // ((65536 - fx) V0 + fx V1) >> 32 with V = t0 (65536 - fy) + t1 fy: the same integer, exactly.
    // The vertical sums V are made once per source column of the row.
    const std::uint32_t wy1 = static_cast<std::uint32_t>(fy), wy0 = 65536 - wy1;
    const std::int64_t maxsx = (w - 1) * 65536;
    const std::int64_t sx_first = std::clamp<std::int64_t>(sx, 0, maxsx);
    const std::int64_t sx_last = std::clamp<std::int64_t>(sx + step * (c1 - 1 - c0), 0, maxsx);
    const std::int64_t lo_col = std::min(sx_first, sx_last) >> 16;
    const std::int64_t hi_col = std::min<std::int64_t>((std::max(sx_first, sx_last) >> 16) + 1, w - 1);
    const int channels = bm.opaque ? 3 : 4;
    thread_local std::vector<std::uint32_t> vsum;
    const std::size_t span = static_cast<std::size_t>(hi_col - lo_col + 1);
    if (vsum.size() < span * 4) vsum.resize(span * 4);
    std::uint32_t* vs = vsum.data();
    for (std::int64_t x = lo_col; x <= hi_col; ++x) {
        const std::uint8_t *p0 = r0p + x * 4, *p1 = r1p + x * 4;
        std::uint32_t* v = vs + (x - lo_col) * 4;
        for (int k = 0; k < channels; ++k) v[k] = p0[k] * wy0 + p1[k] * wy1;
    }
    for (std::int32_t c = c0; c < c1; ++c, sx += step) {
        const std::int64_t cs = std::clamp<std::int64_t>(sx, 0, maxsx);
        const std::int64_t x0 = cs >> 16, x1 = std::min<std::int64_t>(x0 + 1, w - 1);
        const std::uint64_t wx1 = static_cast<std::uint64_t>(cs & 0xFFFF), wx0 = 65536 - wx1;
        const std::uint32_t* v0 = vs + (x0 - lo_col) * 4;
        const std::uint32_t* v1 = vs + (x1 - lo_col) * 4;
        auto f = [&](int k) -> std::uint32_t { return static_cast<std::uint32_t>((wx0 * v0[k] + wx1 * v1[k]) >> 32); };
        if (bm.opaque) {
            out[c] = f(0) << 16 | f(1) << 8 | f(2);
            continue;
        }
        const std::uint32_t al = f(3);
        if (al == 0) continue;
        const std::uint32_t sr = f(0), sg = f(1), sb = f(2);
        if (al == 255) {
            out[c] = sr << 16 | sg << 8 | sb;
            continue;
        }
        const std::uint32_t dst = out[c];
        const std::uint32_t dr = (dst >> 16) & 255, dg = (dst >> 8) & 255, db = dst & 255;
        out[c] = ((al * sr + (255 - al) * dr) / 255) << 16 | ((al * sg + (255 - al) * dg) / 255) << 8 |
                 ((al * sb + (255 - al) * db) / 255);
    }
}

void draw_image_row_masked(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row,
                           float left, float right, float v, Mask mask) noexcept {
    const auto* spans = mask->row(row);
    if (!spans) return;
    for (const raster::Span& s : *spans) {
        const float lo = num::fmax_nan(left, s.x0), hi = num::fmin_nan(right, s.x1);
        if (!(lo < hi)) continue;
        draw_columns(t, r, bm, opacity, row, ci(std::ceil(lo - 0.5f)), ci(std::ceil(hi - 0.5f)), v);
    }
}

namespace {

// Opaque rows at opacity 1 that start at the same column read the same
// source columns with the same weights: the map is computed once, with
// blit_row's own 16.16 steps, and reused row after row (and, under a mask,
// span after span while the span starts at the same column).
struct ColumnMap {
    std::uint64_t id = 0, generation = 0;
    Bounds r{};
    std::int32_t c0 = 0;
    std::size_t n = 0;
    bool valid = false, nearest = false, bm_nearest = false;
    std::vector<std::uint32_t> x0, x1, wx1;
};

const ColumnMap& column_map(Bounds r, const bitmap::Bitmap& bm, std::int32_t c0, std::size_t n) {
    thread_local ColumnMap map;
    if (map.valid && map.id == bm.id && map.generation == bm.generation && map.bm_nearest == bm.nearest &&
        map.c0 == c0 && map.n >= n &&
        std::bit_cast<std::uint32_t>(map.r.x) == std::bit_cast<std::uint32_t>(r.x) &&
        std::bit_cast<std::uint32_t>(map.r.w) == std::bit_cast<std::uint32_t>(r.w))
        return map;
    const std::int64_t w = bm.w;
    const float fw = static_cast<float>(w);
    const auto step = num::sat_cast<std::int64_t>((fw / r.w) * 65536.0f);
    map.nearest = std::llabs(step - 65536) <= 16 || bm.nearest;
    std::int64_t sx = num::sat_cast<std::int64_t>(((static_cast<float>(c0) + 0.5f - r.x) / r.w * fw - 0.5f) * 65536.0f);
    map.x0.resize(n);
    map.x1.resize(n);
    map.wx1.resize(n);
    const std::int64_t maxsx = (w - 1) * 65536;
    for (std::size_t i = 0; i < n; ++i, sx += step) {
        if (map.nearest) {
            map.x0[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>((sx + 0x8000) >> 16, 0, w - 1));
        } else {
            const std::int64_t cs = std::clamp<std::int64_t>(sx, 0, maxsx);
            map.x0[i] = static_cast<std::uint32_t>(cs >> 16);
            map.x1[i] = static_cast<std::uint32_t>(std::min<std::int64_t>((cs >> 16) + 1, w - 1));
            map.wx1[i] = static_cast<std::uint32_t>(cs & 0xFFFF);
        }
    }
    map.id = bm.id;
    map.generation = bm.generation;
    map.bm_nearest = bm.nearest;
    map.r = r;
    map.c0 = c0;
    map.n = n;
    map.valid = true;
    return map;
}

// Columns [c0, c0 + n) of one row of an opaque image at opacity 1: the same pixels as blit_row.
void opaque_row(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, std::int32_t row, std::int32_t c0,
                std::size_t n, const ColumnMap& map) {
    const std::int64_t w = bm.w, h = bm.h;
    const float fh = static_cast<float>(h);
    const float v = (static_cast<float>(row) + 0.5f - r.y) / r.h;
    const auto sy = num::sat_cast<std::int64_t>(num::clampf(fh * v - 0.5f, 0.0f, fh - 1.0f) * 65536.0f);
    const std::int64_t row0 = sy >> 16, row1 = std::min<std::int64_t>(row0 + 1, h - 1), fy = sy & 0xFFFF;
    const std::uint8_t* px = bm.rgba();
    const std::uint8_t* p0 = px + static_cast<std::size_t>(row0 * w * 4);
    const std::uint8_t* p1 = px + static_cast<std::size_t>(row1 * w * 4);
    std::uint32_t* out = t.row(row) + c0;
    if (map.nearest) {
        const std::uint8_t* src = fy < 0x8000 ? p0 : p1;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = src + static_cast<std::size_t>(map.x0[i]) * 4;
            out[i] = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
        }
        return;
    }
    thread_local std::vector<std::uint32_t> vr, vg, vb;
    if (vr.size() < static_cast<std::size_t>(w)) {
        vr.resize(static_cast<std::size_t>(w));
        vg.resize(static_cast<std::size_t>(w));
        vb.resize(static_cast<std::size_t>(w));
    }
    // Vertical sums over the source columns the row reads.
    const std::uint32_t lo = std::min(map.x0[0], map.x0[n - 1]);
    const std::uint32_t hi = std::max(map.x1[0], map.x1[n - 1]);
    const std::uint32_t wy1 = static_cast<std::uint32_t>(fy), wy0 = 65536 - wy1;
    for (std::uint32_t x = lo; x <= hi; ++x) {
        const std::uint8_t *a = p0 + static_cast<std::size_t>(x) * 4, *b = p1 + static_cast<std::size_t>(x) * 4;
        vr[x] = a[0] * wy0 + b[0] * wy1;
        vg[x] = a[1] * wy0 + b[1] * wy1;
        vb[x] = a[2] * wy0 + b[2] * wy1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t x0 = map.x0[i], x1 = map.x1[i];
        const std::uint64_t w1 = map.wx1[i], w0 = 65536 - w1;
        const auto cr = static_cast<std::uint32_t>((w0 * vr[x0] + w1 * vr[x1]) >> 32);
        const auto cg = static_cast<std::uint32_t>((w0 * vg[x0] + w1 * vg[x1]) >> 32);
        const auto cb = static_cast<std::uint32_t>((w0 * vb[x0] + w1 * vb[x1]) >> 32);
        out[i] = cr << 16 | cg << 8 | cb;
    }
}

void opaque_columns(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, std::int32_t row, std::int32_t c0,
                    std::int32_t c1) {
    if (row < t.y0 || row >= t.y1) return;
    const std::int32_t a = std::max(c0, 0), b = std::min(c1, t.width);
    if (a >= b) return;
    const auto n = static_cast<std::size_t>(b - a);
    opaque_row(t, r, bm, row, a, n, column_map(r, bm, a, n));
}

}  // namespace

void draw_image(const BandTarget& t, Bounds r, const bitmap::Bitmap& source, float opacity, Bounds clip, Mask mask) {
    bitmap::Bitmap converted;
    const bitmap::Bitmap* bm = &source;
    if (source.is_nv12()) {
        converted = nv12_as_rgba(source);
        bm = &converted;
    }
    if (!(r.w > 0) || !(r.h > 0)) return;
    const Bounds vis = scene::resolve::intersect(r, clip);
    if (!(vis.w > 0) || !(vis.h > 0)) return;
    const std::int32_t r0 = std::max(ci(std::ceil(vis.y - 0.5f)), t.y0);
    const std::int32_t r1 = std::min(ci(std::ceil(vis.y + vis.h - 0.5f)), t.y1);
    const float left = vis.x, right = vis.x + vis.w;
    const std::int32_t c0 = ci(std::ceil(left - 0.5f)), c1 = ci(std::ceil(right - 0.5f));
    for (std::int32_t row = r0; row < r1; ++row) {
        const float v = (static_cast<float>(row) + 0.5f - r.y) / r.h;
        if (mask)
            draw_image_row_masked(t, r, *bm, opacity, row, left, right, v, mask);
        else
            draw_columns(t, r, *bm, opacity, row, std::max(c0, 0), std::min(c1, t.width), v);
    }
}

}  // namespace gfx::image::draw
