// Image primitives: 16.16 fixed-point row blits for opaque images at full
// opacity, the float pixel rule for faded ones, and the per-thread NV12 cache.

#include <bit>
#include <cmath>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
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
    // Both are saturated so that sx + step * columns stays far inside 64 bits (fewer than 2^31
    // columns): a near-zero-width rectangle makes them huge, and beyond these bounds every column
    // past the first lands outside the image anyway.
    constexpr std::int64_t kMaxStep = std::int64_t{1} << 31, kMaxSx = std::int64_t{1} << 61;
    const auto step = std::clamp(num::sat_cast<std::int64_t>((fw / r.w) * 65536.0f), -kMaxStep, kMaxStep);
    const std::int32_t c0 = std::max(first, 0), c1 = std::min(end, t.width);
    if (c0 >= c1) return;
    std::int64_t sx = std::clamp(
        num::sat_cast<std::int64_t>(((static_cast<float>(c0) + 0.5f - r.x) / r.w * fw - 0.5f) * 65536.0f), -kMaxSx,
        kMaxSx);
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

namespace {

// Bumped whenever a draw starts or the column map changes: the row sums below belong to one draw.
thread_local std::uint64_t t_sums_epoch = 1;

void masked_row(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row, float left,
                float right, float v, Mask mask) noexcept {
    const auto* spans = mask->row(row);
    if (!spans) return;
    for (const raster::Span& s : *spans) {
        const float lo = num::fmax_nan(left, s.x0), hi = num::fmin_nan(right, s.x1);
        if (!(lo < hi)) continue;
        draw_columns(t, r, bm, opacity, row, ci(std::ceil(lo - 0.5f)), ci(std::ceil(hi - 0.5f)), v);
    }
}

}  // namespace

void draw_image_row_masked(const BandTarget& t, Bounds r, const bitmap::Bitmap& bm, float opacity, std::int32_t row,
                           float left, float right, float v, Mask mask) noexcept {
    ++t_sums_epoch;
    masked_row(t, r, bm, opacity, row, left, right, v, mask);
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
    ++t_sums_epoch;  // sums made with the old map are stale
    map.id = bm.id;
    map.generation = bm.generation;
    map.bm_nearest = bm.nearest;
    map.r = r;
    map.c0 = c0;
    map.n = n;
    map.valid = true;
    return map;
}

// blit_row's bilinear value of one channel, floor(((65536 - fx) V0 + fx V1) / 2^32) with
// V = t0 (65536 - fy) + t1 fy, summed the other way round: first across, per source row,
// H = t[x0] (65536 - fx) + t[x1] fx = (t[x0] << 16) + (t[x1] - t[x0]) fx (exact, below 2^24),
// then down, floor(((65536 - fy) H0 + fy H1) / 2^32). That is the same integer sum, so the
// same byte. The down step is done in 32-bit lanes: with D = H1 - H0 = Dh 65536 + Dl
// (0 <= Dl < 65536), floor(S / 2^32) = (H0 + fy Dh + ((fy Dl) >> 16)) >> 16, every term
// exact (fy Dl < 2^32, |fy Dh| < 2^25, and the sum is floor(S / 65536) >= 0).
// A source row's sums serve every output row that reads it (about three when enlarging);
// those of the two most recent source rows of the current draw are kept.
struct RowSums {
    std::uint64_t epoch = 0;
    std::int64_t src_row = -1;
    std::size_t n = 0;  // output columns computed
    std::vector<std::uint32_t> h;  // R, G and B planes of the map's length each
};
thread_local RowSums t_sums[2];

inline std::uint32_t across(std::uint32_t a, std::uint32_t b, std::uint32_t w1) noexcept {
    return (a << 16) + static_cast<std::uint32_t>((static_cast<std::int32_t>(b) - static_cast<std::int32_t>(a)) *
                                                  static_cast<std::int32_t>(w1));
}

inline std::uint32_t down(std::uint32_t h0, std::uint32_t h1, std::uint32_t wy1) noexcept {
    const auto d = static_cast<std::int32_t>(h1 - h0);
    const std::int32_t dh = d >> 16;
    const std::uint32_t dl = static_cast<std::uint32_t>(d) & 0xFFFF;
    return (h0 + static_cast<std::uint32_t>(static_cast<std::int32_t>(wy1) * dh) + ((wy1 * dl) >> 16)) >> 16;
}

void across_scalar(const std::uint8_t* src, const std::uint32_t* x0, const std::uint32_t* x1, const std::uint32_t* w1,
                   std::size_t from, std::size_t n, std::uint32_t* hr, std::uint32_t* hg, std::uint32_t* hb) noexcept {
    for (std::size_t i = from; i < n; ++i) {
        const std::uint8_t *a = src + static_cast<std::size_t>(x0[i]) * 4, *b = src + static_cast<std::size_t>(x1[i]) * 4;
        hr[i] = across(a[0], b[0], w1[i]);
        hg[i] = across(a[1], b[1], w1[i]);
        hb[i] = across(a[2], b[2], w1[i]);
    }
}

void down_scalar(const std::uint32_t* h0, const std::uint32_t* h1, std::size_t stride, std::uint32_t wy1,
                 std::size_t from, std::size_t n, std::uint32_t* out) noexcept {
    for (std::size_t i = from; i < n; ++i)
        out[i] = down(h0[i], h1[i], wy1) << 16 | down(h0[stride + i], h1[stride + i], wy1) << 8 |
                 down(h0[2 * stride + i], h1[2 * stride + i], wy1);
}

// The same integers eight columns at a time, chosen at run time (no build-machine flags).
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define GFX_IMAGE_AVX2 1
#define GFX_AVX2 __attribute__((target("avx2")))
// One channel of eight texel words (R, G, B, A bytes: little-endian words with R lowest).
GFX_AVX2 inline void across8(__m256i a, __m256i b, __m256i w, int shift, std::uint32_t* h) noexcept {
    const __m256i byte = _mm256_set1_epi32(255);
    const __m256i ca = _mm256_and_si256(_mm256_srli_epi32(a, shift), byte);
    const __m256i cb = _mm256_and_si256(_mm256_srli_epi32(b, shift), byte);
    const __m256i v = _mm256_add_epi32(_mm256_slli_epi32(ca, 16), _mm256_mullo_epi32(_mm256_sub_epi32(cb, ca), w));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(h), v);
}

// src is a row of `texels` texels; x0 <= x1 ascend (the map's columns do for any positive width).
GFX_AVX2 void across_avx2(const std::uint8_t* src, std::uint32_t texels, const std::uint32_t* x0, const std::uint32_t* x1,
                          const std::uint32_t* w1, std::size_t n, std::uint32_t* hr, std::uint32_t* hg,
                          std::uint32_t* hb) noexcept {
    const int* base = reinterpret_cast<const int*>(src);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x0 + i));
        const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x1 + i));
        const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + i));
        __m256i a, b;
        const std::uint32_t first = x0[i];
        if (x1[i + 7] - first < 8 && first + 8 <= texels) {
            // Enlarging: the eight columns read at most eight neighbouring texels; one load,
            // then picked in the register.
            const __m256i win = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + first * 4));
            const __m256i f = _mm256_set1_epi32(static_cast<int>(first));
            a = _mm256_permutevar8x32_epi32(win, _mm256_sub_epi32(i0, f));
            b = _mm256_permutevar8x32_epi32(win, _mm256_sub_epi32(i1, f));
        } else {
            a = _mm256_i32gather_epi32(base, i0, 4);
            b = _mm256_i32gather_epi32(base, i1, 4);
        }
        across8(a, b, w, 0, hr + i);
        across8(a, b, w, 8, hg + i);
        across8(a, b, w, 16, hb + i);
    }
    _mm256_zeroupper();  // callers may run legacy SSE code next
    across_scalar(src, x0, x1, w1, i, n, hr, hg, hb);
}

// One channel of eight columns, down.
GFX_AVX2 inline __m256i down8(const std::uint32_t* p0, const std::uint32_t* p1, __m256i w) noexcept {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1));
    const __m256i d = _mm256_sub_epi32(b, a);
    __m256i s = _mm256_add_epi32(a, _mm256_mullo_epi32(_mm256_srai_epi32(d, 16), w));
    s = _mm256_add_epi32(s, _mm256_srli_epi32(_mm256_mullo_epi32(_mm256_and_si256(d, _mm256_set1_epi32(0xFFFF)), w), 16));
    return _mm256_srli_epi32(s, 16);
}

GFX_AVX2 void down_avx2(const std::uint32_t* h0, const std::uint32_t* h1, std::size_t stride, std::uint32_t wy1,
                        std::size_t n, std::uint32_t* out) noexcept {
    const __m256i w = _mm256_set1_epi32(static_cast<int>(wy1));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i r = down8(h0 + i, h1 + i, w), g = down8(h0 + stride + i, h1 + stride + i, w),
                      b = down8(h0 + 2 * stride + i, h1 + 2 * stride + i, w);
        const __m256i px = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(g, 8)), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), px);
    }
    _mm256_zeroupper();  // callers may run legacy SSE code next
    down_scalar(h0, h1, stride, wy1, i, n, out);
}

bool has_avx2() noexcept {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

// The across sums of source row src_row for output columns [0, n) of the map; made afresh in
// the slot that does not hold `keep`.
const std::uint32_t* row_sums(const bitmap::Bitmap& bm, std::int64_t src_row, std::size_t n, const ColumnMap& map,
                              const std::uint32_t* keep) {
    for (const RowSums& s : t_sums)
        if (s.epoch == t_sums_epoch && s.src_row == src_row && s.n >= n) return s.h.data();
    RowSums& s = t_sums[0].h.data() == keep || (t_sums[0].epoch == t_sums_epoch && t_sums[1].epoch != t_sums_epoch &&
                                                t_sums[1].h.data() != keep)
                     ? t_sums[1]
                     : t_sums[0];
    const std::size_t stride = map.n;
    if (s.h.size() < 3 * stride) s.h.resize(3 * stride);
    const std::uint8_t* src = bm.rgba() + static_cast<std::size_t>(src_row) * bm.w * 4;
    std::uint32_t* h = s.h.data();
#ifdef GFX_IMAGE_AVX2
    if (has_avx2())
        across_avx2(src, bm.w, map.x0.data(), map.x1.data(), map.wx1.data(), n, h, h + stride, h + 2 * stride);
    else
#endif
        across_scalar(src, map.x0.data(), map.x1.data(), map.wx1.data(), 0, n, h, h + stride, h + 2 * stride);
    s.epoch = t_sums_epoch;
    s.src_row = src_row;
    s.n = n;
    return h;
}

void vertical(const std::uint32_t* h0, const std::uint32_t* h1, std::size_t stride, std::uint32_t wy1, std::size_t n,
              std::uint32_t* out) noexcept {
#ifdef GFX_IMAGE_AVX2
    if (has_avx2()) {
        down_avx2(h0, h1, stride, wy1, n, out);
        return;
    }
#endif
    down_scalar(h0, h1, stride, wy1, 0, n, out);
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
    const std::uint32_t* h0 = row_sums(bm, row0, n, map, nullptr);
    const std::uint32_t* h1 = row1 == row0 ? h0 : row_sums(bm, row1, n, map, h0);
    vertical(h0, h1, map.n, static_cast<std::uint32_t>(fy), n, out);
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
    ++t_sums_epoch;
    const Bounds vis = scene::resolve::intersect(r, clip);
    if (!(vis.w > 0) || !(vis.h > 0)) return;
    const std::int32_t r0 = std::max(ci(std::ceil(vis.y - 0.5f)), t.y0);
    const std::int32_t r1 = std::min(ci(std::ceil(vis.y + vis.h - 0.5f)), t.y1);
    const float left = vis.x, right = vis.x + vis.w;
    const std::int32_t c0 = ci(std::ceil(left - 0.5f)), c1 = ci(std::ceil(right - 0.5f));
    for (std::int32_t row = r0; row < r1; ++row) {
        const float v = (static_cast<float>(row) + 0.5f - r.y) / r.h;
        if (mask)
            masked_row(t, r, *bm, opacity, row, left, right, v, mask);
        else
            draw_columns(t, r, *bm, opacity, row, std::max(c0, 0), std::min(c1, t.width), v);
    }
}

}  // namespace gfx::image::draw
