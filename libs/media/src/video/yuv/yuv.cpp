#include "media/video/yuv.hpp"

#include "video/yuv/yuv_internal.hpp"

#include "common/cores.hpp"
#include "common/huge_pages.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MEDIA_HAVE_AVX2_KERNEL 1
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

namespace media::video::yuv {

namespace {

constexpr std::uint64_t kThreadedPixels = 500000;
constexpr unsigned kMaxThreads = 8;
// Pictures whose RGBA takes more than this are written around the caches: a core seldom has that much
// of the last-level cache to itself, so they would go out to memory anyway, and streamed stores skip
// reading every line in before it is overwritten. Smaller ones stay cached for whoever reads them next.
constexpr std::size_t kStreamedBytes = std::size_t(16) << 20;
std::atomic<std::size_t> g_streamed_bytes{kStreamedBytes};

bool streamed(std::size_t bytes) { return bytes > g_streamed_bytes.load(std::memory_order_relaxed); }

inline std::uint8_t clamp_u8(std::int32_t v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// BT.709 limited range, 16 fractional bits; the 32768 in the base rounds the final shift.
inline void put_pixel(std::uint8_t* out, std::int32_t y, std::int32_t u, std::int32_t v) {
    const std::int32_t base = 76309 * y - 1188176;
    const std::int32_t du = u - 128, dv = v - 128;
    out[0] = clamp_u8((base + 117489 * dv) >> 16);
    out[1] = clamp_u8((base - 13975 * du - 34925 * dv) >> 16);
    out[2] = clamp_u8((base + 138438 * du) >> 16);
    out[3] = 255;
}

// Runs convert(first, end, out_band) over bands of rows, on scoped threads when the picture is large.
template <class F>
void run_banded(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out, F&& convert) {
    const std::uint64_t pixels = std::uint64_t(width) * height;
    const unsigned n =
        conversion_threads(pixels, pixels < kThreadedPixels ? std::nullopt : std::optional(common::usable_cores()));
    const std::size_t row_bytes = std::size_t(width) * 4;
    if (n <= 1) {
        convert(0u, height, std::span<std::uint8_t>(out));
        return;
    }
    auto bands = row_bands(height, n);
    std::vector<std::thread> threads;
    threads.reserve(bands.size());
    for (auto [first, end] : bands) {
        std::span<std::uint8_t> band(out.data() + std::size_t(first) * row_bytes, std::size_t(end - first) * row_bytes);
        try {
            threads.emplace_back([&convert, first, end, band] { convert(first, end, band); });
        } catch (const std::system_error&) {
            // No thread to be had: this band is converted here instead.
            convert(first, end, band);
        }
    }
    for (auto& t : threads) t.join();
}

// A zeroed buffer for a whole picture: in 4 KiB pages its first touch costs more page faults than
// the conversion that fills it.
std::vector<std::uint8_t> picture_buffer(std::size_t bytes) {
    std::vector<std::uint8_t> out;
    out.reserve(bytes);
    common::prefer_huge_pages(out.data(), out.capacity());
    out.resize(bytes);
    return out;
}

inline std::int32_t reduce(std::uint32_t sample, std::uint32_t shift, std::uint32_t round) {
    std::uint32_t v = (sample + round) >> shift;
    return static_cast<std::int32_t>(v > 255 ? 255 : v);
}

// The chroma terms of one sample, shared by every luma sample it covers.
struct ChromaTerms {
    std::int32_t r, g, b;
};

inline ChromaTerms chroma_terms(std::int32_t u, std::int32_t v) {
    const std::int32_t du = u - 128, dv = v - 128;
    return {117489 * dv, -13975 * du - 34925 * dv, 138438 * du};
}

inline std::uint8_t shift_clamp(std::int32_t x) {
    x >>= 16;
    x = x < 0 ? 0 : x;
    return static_cast<std::uint8_t>(x > 255 ? 255 : x);
}

// Same sums as put_pixel, with the chroma part computed once per chroma sample.
inline void put_terms(std::uint8_t* o, std::int32_t y, const ChromaTerms& t) {
    const std::int32_t base = 76309 * y - 1188176;
    o[0] = shift_clamp(base + t.r);
    o[1] = shift_clamp(base + t.g);
    o[2] = shift_clamp(base + t.b);
    o[3] = 255;
}

#ifdef MEDIA_HAVE_AVX2_KERNEL
// Written through the caches, every output line is read in before it is overwritten: the kernels ask for
// the lines this far ahead of their stores, sooner than the hardware's own prefetch does for two rows
// written in turns.
constexpr std::size_t kPrefetchAhead = 12 << 10;

// One or two rows of 8-bit samples over one chroma row whose samples are shared by pairs of pixels
// (4:2:0 and 4:2:2 rows, and NV12): the same integer sums as put_pixel, sixteen pixels at a time, the
// chroma terms computed once for both rows. u and v hold (width + 1) / 2 samples, each `step` bytes
// apart (1 for planes, 2 for NV12's interleaved pairs). y1 and out1 are null for a single row. Streamed
// stores need out0 and out1 on 64-byte boundaries.
template <bool Two, bool Stream = false>
__attribute__((target("avx2"))) void rows_avx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u,
                                               const std::uint8_t* v, std::size_t step, std::uint32_t width,
                                               std::uint8_t* out0, std::uint8_t* out1) {
    const __m256i gain = _mm256_set1_epi32(76309);
    const __m256i mid = _mm256_set1_epi32(128);
    // The luma offset rides on the chroma terms: one add per channel less for every pixel.
    const __m256i offset = _mm256_set1_epi32(-1188176);
    const __m256i k_rv = _mm256_set1_epi32(117489), k_gu = _mm256_set1_epi32(-13975),
                  k_gv = _mm256_set1_epi32(-34925), k_bu = _mm256_set1_epi32(138438);
    const __m256i alpha = _mm256_set1_epi32(255);
    const __m256i low_pairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i high_pairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    const __m128i even_bytes = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    // After the packs each 128-bit lane holds R0..3 G0..3 B0..3 A0..3 of its four pixels.
    const __m256i interleave = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                                 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    std::uint32_t c = 0;
    for (; c + 16 <= width; c += 16) {
        const std::size_t ci = c >> 1;
        __m128i u8, v8;
        if (step == 1) {
            u8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + ci));
            v8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + ci));
        } else {
            // u points at the pair's first byte and v at its second; 16 bytes hold 8 pairs.
            const __m128i pairs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 2 * ci));
            u8 = _mm_shuffle_epi8(pairs, even_bytes);
            v8 = _mm_shuffle_epi8(_mm_srli_si128(pairs, 1), even_bytes);
        }
        const __m256i du = _mm256_sub_epi32(_mm256_cvtepu8_epi32(u8), mid);
        const __m256i dv = _mm256_sub_epi32(_mm256_cvtepu8_epi32(v8), mid);
        const __m256i tr = _mm256_add_epi32(_mm256_mullo_epi32(dv, k_rv), offset);
        const __m256i tg =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(du, k_gu), _mm256_mullo_epi32(dv, k_gv)), offset);
        const __m256i tb = _mm256_add_epi32(_mm256_mullo_epi32(du, k_bu), offset);
        for (int half = 0; half < 2; ++half) {
            // Each chroma term spread over its two pixels, for both rows.
            const __m256i pick = half == 0 ? low_pairs : high_pairs;
            const __m256i pr = _mm256_permutevar8x32_epi32(tr, pick), pg = _mm256_permutevar8x32_epi32(tg, pick),
                          pb = _mm256_permutevar8x32_epi32(tb, pick);
            const std::size_t at = c + 8 * half;
            for (int row = 0; row < (Two ? 2 : 1); ++row) {
                const std::uint8_t* y = row == 0 ? y0 : y1;
                const __m256i yv = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + at)));
                const __m256i base = _mm256_mullo_epi32(yv, gain);
                const __m256i r = _mm256_srai_epi32(_mm256_add_epi32(base, pr), 16);
                const __m256i g = _mm256_srai_epi32(_mm256_add_epi32(base, pg), 16);
                const __m256i b = _mm256_srai_epi32(_mm256_add_epi32(base, pb), 16);
                // The sums stay within a few hundred of 0..255, so the saturating packs are the clamp.
                const __m256i rg = _mm256_packs_epi32(r, g), ba = _mm256_packs_epi32(b, alpha);
                const __m256i px = _mm256_shuffle_epi8(_mm256_packus_epi16(rg, ba), interleave);
                std::uint8_t* dst = (row == 0 ? out0 : out1) + at * 4;
                if constexpr (Stream) {
                    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst), px);
                } else {
                    // One line per 16 pixels.
                    if (half == 0) _mm_prefetch(reinterpret_cast<const char*>(dst + kPrefetchAhead), _MM_HINT_T0);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), px);
                }
            }
        }
    }
    for (; c < width; ++c) {
        const std::size_t ci = (c >> 1) * step;
        put_pixel(out0 + std::size_t(c) * 4, y0[c], u[ci], v[ci]);
        if (Two) put_pixel(out1 + std::size_t(c) * 4, y1[c], u[ci], v[ci]);
    }
}

// The same sums in 16-bit lanes, 64 pixels of one or two rows at a time. With the luma gain split as
// 65536 + 10773, the luma part of a sum is yh * 65536 + yl (yh = y + the high word of 10773 * y, yl its low
// word) and a chroma term with the offset is h * 65536 + l (its high and low words); the shifted sum is
// yh + h plus the carry out of yl + l, that is l > 65535 - yl, an unsigned compare of l with ~yl.
// Exact for every 8-bit Y, U and V.
// g++ 12 reports the intrinsics' own undefined start values (_mm512_undefined_*) as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct WideTerms {
    __m512i low_r, high_r, low_g, high_g, low_b, high_b;
};

// The low and high words of 16 chroma terms, each repeated for the two pixels its sample covers.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void wide_terms(__m128i u8, __m128i v8,
                                                                                   WideTerms& t) {
    // The 128 taken from U and V rides on the offsets.
    const __m512i off_r = _mm512_set1_epi32(-1188176 - 117489 * 128);
    const __m512i off_g = _mm512_set1_epi32(-1188176 + 13975 * 128 + 34925 * 128);
    const __m512i off_b = _mm512_set1_epi32(-1188176 - 138438 * 128);
    const __m512i low_words =
        _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13));
    const __m512i high_words =
        _mm512_broadcast_i32x4(_mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15));
    const __m512i u = _mm512_cvtepu8_epi32(u8);
    const __m512i v = _mm512_cvtepu8_epi32(v8);
    const __m512i r = _mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(117489)), off_r);
    const __m512i gu = _mm512_mullo_epi32(u, _mm512_set1_epi32(-13975));
    const __m512i g = _mm512_add_epi32(_mm512_add_epi32(gu, _mm512_mullo_epi32(v, _mm512_set1_epi32(-34925))), off_g);
    const __m512i b = _mm512_add_epi32(_mm512_mullo_epi32(u, _mm512_set1_epi32(138438)), off_b);
    t.low_r = _mm512_shuffle_epi8(r, low_words);
    t.high_r = _mm512_shuffle_epi8(r, high_words);
    t.low_g = _mm512_shuffle_epi8(g, low_words);
    t.high_g = _mm512_shuffle_epi8(g, high_words);
    t.low_b = _mm512_shuffle_epi8(b, low_words);
    t.high_b = _mm512_shuffle_epi8(b, high_words);
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i wide_channel(__m512i yh, __m512i not_yl,
                                                                                        __m512i high, __m512i low,
                                                                                        __m512i one) {
    const __m512i sum = _mm512_add_epi16(yh, high);
    return _mm512_mask_add_epi16(sum, _mm512_cmpgt_epu16_mask(low, not_yl), sum, one);
}

// 32 luma samples (16-bit lanes in the order the final unpacks expect) to 128 bytes of RGBA.
template <bool Stream>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void put_wide(__m512i y, const WideTerms& t,
                                                                                 std::uint8_t* out) {
    const __m512i gain_frac = _mm512_set1_epi16(10773);
    const __m512i ones = _mm512_set1_epi16(-1);
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i alpha = _mm512_set1_epi16(255);
    const __m512i yh = _mm512_add_epi16(y, _mm512_mulhi_epu16(y, gain_frac));
    const __m512i not_yl = _mm512_xor_si512(_mm512_mullo_epi16(y, gain_frac), ones);
    // The sums stay within a few hundred of 0..255: the unsigned saturating packs are the clamp.
    const __m512i rg = _mm512_packus_epi16(wide_channel(yh, not_yl, t.high_r, t.low_r, one),
                                           wide_channel(yh, not_yl, t.high_g, t.low_g, one));
    const __m512i ba = _mm512_packus_epi16(wide_channel(yh, not_yl, t.high_b, t.low_b, one), alpha);
    const __m512i lo = _mm512_unpacklo_epi8(rg, ba), hi = _mm512_unpackhi_epi8(rg, ba);
    if constexpr (Stream) {
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out), _mm512_unpacklo_epi8(lo, hi));
        _mm512_stream_si512(reinterpret_cast<__m512i*>(out + 64), _mm512_unpackhi_epi8(lo, hi));
    } else {
        _mm_prefetch(reinterpret_cast<const char*>(out + kPrefetchAhead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(out + kPrefetchAhead + 64), _MM_HINT_T0);
        _mm512_storeu_si512(out, _mm512_unpacklo_epi8(lo, hi));
        _mm512_storeu_si512(out + 64, _mm512_unpackhi_epi8(lo, hi));
    }
}

// Blocks of 64 pixels of the rows rows_avx2 takes; returns the pixels done (a multiple of 64).
template <bool Two, bool Stream>
__attribute__((target("avx512f,avx512bw"))) std::uint32_t rows_avx512(const std::uint8_t* y0, const std::uint8_t* y1,
                                                                       const std::uint8_t* u, const std::uint8_t* v,
                                                                       std::size_t step, std::uint32_t width,
                                                                       std::uint8_t* out0, std::uint8_t* out1) {
    const __m512i zero = _mm512_setzero_si512();
    // 128-bit lane k of the unpacked luma must hold pixels 4k..4k+3 and 16+4k..16+4k+3 (then 32+, 48+).
    const __m512i luma_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // The chroma samples of those pixels, per 16 samples: lane k gets 2k, 2k+1, 8+2k, 9+2k.
    const __m256i chroma_order =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15));
    const __m256i split_pairs =
        _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    std::uint32_t c = 0;
    for (; c + 64 <= width; c += 64) {
        const std::size_t ci = c >> 1;
        __m256i u32, v32;
        if (step == 1) {
            u32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + ci));
            v32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + ci));
        } else {
            // u points at the first byte of 32 interleaved pairs: each half split into its U and V bytes.
            const __m256i a = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 2 * ci)), split_pairs),
                0xD8);
            const __m256i b = _mm256_permute4x64_epi64(
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + 2 * ci + 32)),
                                    split_pairs),
                0xD8);
            u32 = _mm256_permute2x128_si256(a, b, 0x20);
            v32 = _mm256_permute2x128_si256(a, b, 0x31);
        }
        u32 = _mm256_shuffle_epi8(u32, chroma_order);
        v32 = _mm256_shuffle_epi8(v32, chroma_order);
        const __m512i luma0 = _mm512_permutexvar_epi32(luma_order, _mm512_loadu_si512(y0 + c));
        const __m512i luma1 = Two ? _mm512_permutexvar_epi32(luma_order, _mm512_loadu_si512(y1 + c)) : luma0;
        std::uint8_t* o0 = out0 + std::size_t(c) * 4;
        std::uint8_t* o1 = Two ? out1 + std::size_t(c) * 4 : nullptr;
        {
            WideTerms t;
            wide_terms(_mm256_castsi256_si128(u32), _mm256_castsi256_si128(v32), t);
            put_wide<Stream>(_mm512_unpacklo_epi8(luma0, zero), t, o0);
            if (Two) put_wide<Stream>(_mm512_unpacklo_epi8(luma1, zero), t, o1);
        }
        {
            WideTerms t;
            wide_terms(_mm256_extracti128_si256(u32, 1), _mm256_extracti128_si256(v32, 1), t);
            put_wide<Stream>(_mm512_unpackhi_epi8(luma0, zero), t, o0 + 128);
            if (Two) put_wide<Stream>(_mm512_unpackhi_epi8(luma1, zero), t, o1 + 128);
        }
    }
    return c;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::atomic<bool> g_vector_kernels{true};
std::atomic<bool> g_wide_kernels{true};

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes && g_vector_kernels.load(std::memory_order_relaxed);
}

bool have_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes && have_avx2() && g_wide_kernels.load(std::memory_order_relaxed);
}

// Pixels [from, from + count) of the rows by the narrow kernel; from is even.
template <bool Stream>
void narrow_rows(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                 std::size_t step, std::uint32_t from, std::uint32_t count, std::uint8_t* out0, std::uint8_t* out1) {
    if (count == 0) return;
    const std::size_t chroma_at = std::size_t(from / 2) * step, out_at = std::size_t(from) * 4;
    if (y1 != nullptr) {
        rows_avx2<true, Stream>(y0 + from, y1 + from, u + chroma_at, v + chroma_at, step, count, out0 + out_at,
                                out1 + out_at);
    } else {
        rows_avx2<false, Stream>(y0 + from, nullptr, u + chroma_at, v + chroma_at, step, count, out0 + out_at,
                                 nullptr);
    }
}

// Whole blocks of 64 of pixels [from, width) by the wide kernel; returns how many it did.
template <bool Stream>
std::uint32_t wide_rows(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                        std::size_t step, std::uint32_t from, std::uint32_t width, std::uint8_t* out0,
                        std::uint8_t* out1) {
    const std::size_t chroma_at = std::size_t(from / 2) * step, out_at = std::size_t(from) * 4;
    return y1 != nullptr ? rows_avx512<true, Stream>(y0 + from, y1 + from, u + chroma_at, v + chroma_at, step,
                                                     width - from, out0 + out_at, out1 + out_at)
                         : rows_avx512<false, Stream>(y0 + from, nullptr, u + chroma_at, v + chroma_at, step,
                                                      width - from, out0 + out_at, nullptr);
}

// The pixels before out0 (and out1 with it) reach a 64-byte boundary, the start of the streamed
// stores; none when the rows never get there together or on a chroma sample.
std::optional<std::uint32_t> streamed_start(const std::uint8_t* out0, const std::uint8_t* out1) {
    const auto at0 = reinterpret_cast<std::uintptr_t>(out0);
    if (at0 % 4 != 0) return std::nullopt;
    if (out1 != nullptr && (reinterpret_cast<std::uintptr_t>(out1) - at0) % 64 != 0) return std::nullopt;
    const auto head = std::uint32_t((64 - at0 % 64) % 64 / 4);
    if (head % 2 != 0) return std::nullopt;
    return head;
}

void row_pairs_avx2(const std::uint8_t* y0, const std::uint8_t* y1, const std::uint8_t* u, const std::uint8_t* v,
                    std::size_t step, std::uint32_t width, std::uint8_t* out0, std::uint8_t* out1, bool stream) {
    std::uint32_t from = 0;
    if (stream) {
        const auto head = streamed_start(out0, out1);
        stream = head && *head + 16 <= width;
        if (stream) {
            narrow_rows<false>(y0, y1, u, v, step, 0, *head, out0, out1);
            from = *head;
        }
    }
    // The wide kernel takes whole blocks of 64 pixels, the narrow one what is left.
    std::uint32_t done = from;
    if (have_avx512()) {
        done += stream ? wide_rows<true>(y0, y1, u, v, step, from, width, out0, out1)
                       : wide_rows<false>(y0, y1, u, v, step, from, width, out0, out1);
    }
    stream ? narrow_rows<true>(y0, y1, u, v, step, done, width - done, out0, out1)
           : narrow_rows<false>(y0, y1, u, v, step, done, width - done, out0, out1);
}

// Streamed stores are weakly ordered: fenced before the picture is handed on.
void end_streamed_stores() { _mm_sfence(); }
#else
std::atomic<bool> g_vector_kernels{false};
std::atomic<bool> g_wide_kernels{false};

bool have_avx2() { return false; }

void row_pairs_avx2(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::size_t,
                    std::uint32_t, std::uint8_t*, std::uint8_t*, bool) {}
void end_streamed_stores() {}
#endif

template <bool Wide, bool Mono>
void rows_impl(const YuvPlanes& p, std::uint32_t first, std::uint32_t end, std::uint32_t xs, std::uint32_t ys,
               std::uint32_t width, std::uint8_t* out, bool stream) {
    const std::uint32_t shift = Wide ? p.bit_depth - 8 : 0;
    const std::uint32_t round = Wide ? (1u << (shift - 1)) : 0;
    auto sample = [&](const std::uint8_t* row, std::uint32_t i) -> std::int32_t {
        if constexpr (Wide) {
            return reduce(std::uint32_t(row[2 * i]) | (std::uint32_t(row[2 * i + 1]) << 8), shift, round);
        } else {
            return row[i];
        }
    };
    const std::uint32_t chroma_width = (width + xs) >> xs;
    std::vector<ChromaTerms> terms(Mono ? 1 : chroma_width, chroma_terms(128, 128));
    const bool simd = !Wide && !Mono && xs == 1 && have_avx2();
    for (std::uint32_t r = first; r < end; ++r) {
        const std::uint8_t* yrow = p.y.data() + std::int64_t(r) * p.y_stride;
        if (simd) {
            // The next row too when it reads the same chroma row.
            const bool pair = r + 1 < end && ((r + 1) >> ys) == (r >> ys);
            std::uint8_t* o = out + std::size_t(r - first) * width * 4;
            row_pairs_avx2(yrow, pair ? yrow + p.y_stride : nullptr, p.u.data() + std::int64_t(r >> ys) * p.uv_stride,
                           p.v.data() + std::int64_t(r >> ys) * p.uv_stride, 1, width, o,
                           pair ? o + std::size_t(width) * 4 : nullptr, stream);
            if (pair) ++r;
            continue;
        }
        if constexpr (!Mono) {
            const std::uint8_t* urow = p.u.data() + std::int64_t(r >> ys) * p.uv_stride;
            const std::uint8_t* vrow = p.v.data() + std::int64_t(r >> ys) * p.uv_stride;
            for (std::uint32_t i = 0; i < chroma_width; ++i) terms[i] = chroma_terms(sample(urow, i), sample(vrow, i));
        }
        std::uint8_t* o = out + std::size_t(r - first) * width * 4;
        if (Mono || xs == 0) {
            for (std::uint32_t c = 0; c < width; ++c, o += 4) put_terms(o, sample(yrow, c), terms[Mono ? 0 : c]);
        } else {
            // Two luma samples per chroma sample.
            std::uint32_t c = 0;
            for (; c + 1 < width; c += 2, o += 8) {
                const ChromaTerms& t = terms[c >> 1];
                put_terms(o, sample(yrow, c), t);
                put_terms(o + 4, sample(yrow, c + 1), t);
            }
            if (c < width) put_terms(o, sample(yrow, c), terms[c >> 1]);
        }
    }
    if (simd && stream) end_streamed_stores();
}

// yuv_rows_to_rgba with the choice of streamed stores made for the whole picture.
void convert_rows(const YuvPlanes& p, std::uint32_t first, std::uint32_t end, std::uint32_t xs, std::uint32_t ys,
                  std::uint32_t width, std::span<std::uint8_t> out, bool stream) {
    const bool wide = p.bit_depth > 8;
    const bool mono = p.layout == ChromaLayout::I400;
    if (wide) {
        mono ? rows_impl<true, true>(p, first, end, xs, ys, width, out.data(), stream)
             : rows_impl<true, false>(p, first, end, xs, ys, width, out.data(), stream);
    } else {
        mono ? rows_impl<false, true>(p, first, end, xs, ys, width, out.data(), stream)
             : rows_impl<false, false>(p, first, end, xs, ys, width, out.data(), stream);
    }
}

}  // namespace

void detail::set_vector_kernels(bool enabled) { g_vector_kernels.store(enabled, std::memory_order_relaxed); }
void detail::set_wide_vector_kernels(bool enabled) { g_wide_kernels.store(enabled, std::memory_order_relaxed); }
void detail::set_streamed_bytes(std::optional<std::size_t> bytes) {
    g_streamed_bytes.store(bytes.value_or(kStreamedBytes), std::memory_order_relaxed);
}

LayoutShifts layout_shifts(ChromaLayout layout) {
    switch (layout) {
        case ChromaLayout::I420: return {1, 1};
        case ChromaLayout::I422: return {1, 0};
        case ChromaLayout::I400:
        case ChromaLayout::I444: break;
    }
    return {0, 0};
}

std::uint32_t yuv_pixel_to_rgba(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    std::uint8_t px[4];
    put_pixel(px, y, u, v);
    return std::uint32_t(px[0]) | (std::uint32_t(px[1]) << 8) | (std::uint32_t(px[2]) << 16) |
           (std::uint32_t(px[3]) << 24);
}

unsigned conversion_threads(std::uint64_t pixels, std::optional<unsigned> available) {
    if (pixels < kThreadedPixels) return 1;
    if (!available || *available == 0) return 1;
    return std::min(*available, kMaxThreads);
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::uint32_t height, unsigned threads) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    if (threads == 0) threads = 1;
    const std::uint32_t per = (height + threads - 1) / threads;
    if (per == 0) return bands;
    for (unsigned k = 0; k < threads; ++k) {
        std::uint64_t first = std::uint64_t(k) * per;
        if (first >= height) break;
        std::uint64_t end = std::min<std::uint64_t>(first + per, height);
        bands.emplace_back(std::uint32_t(first), std::uint32_t(end));
    }
    return bands;
}

void yuv_rows_to_rgba(const YuvPlanes& p, std::uint32_t first, std::uint32_t end, std::uint32_t xs, std::uint32_t ys,
                      std::uint32_t width, std::span<std::uint8_t> out) {
    convert_rows(p, first, end, xs, ys, width, out, streamed(out.size()));
}

std::vector<std::uint8_t> yuv_to_rgba(const YuvPlanes& p) {
    const auto shifts = layout_shifts(p.layout);
    auto out = picture_buffer(std::size_t(p.width) * p.height * 4);
    const bool stream = streamed(out.size());
    run_banded(p.width, p.height, out, [&](std::uint32_t first, std::uint32_t end, std::span<std::uint8_t> band) {
        convert_rows(p, first, end, shifts.x, shifts.y, p.width, band, stream);
    });
    return out;
}

std::vector<std::uint8_t> nv12_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                                       std::span<const std::uint8_t> uv, std::size_t uv_stride, std::uint32_t width,
                                       std::uint32_t height) {
    auto out = picture_buffer(std::size_t(width) * height * 4);
    const bool stream = streamed(out.size());
    run_banded(width, height, out, [&](std::uint32_t first, std::uint32_t end, std::span<std::uint8_t> band) {
        const bool simd = have_avx2();
        for (std::uint32_t r = first; r < end; ++r) {
            const std::uint8_t* yrow = y.data() + std::size_t(r) * y_stride;
            const std::uint8_t* crow = uv.data() + std::size_t(r / 2) * uv_stride;
            std::uint8_t* o = band.data() + std::size_t(r - first) * width * 4;
            if (simd) {
                const bool pair = r + 1 < end && (r & 1) == 0;
                row_pairs_avx2(yrow, pair ? yrow + y_stride : nullptr, crow, crow + 1, 2, width, o,
                               pair ? o + std::size_t(width) * 4 : nullptr, stream);
                if (pair) ++r;
                continue;
            }
            std::uint32_t c = 0;
            for (; c + 1 < width; c += 2, o += 8) {
                const ChromaTerms t = chroma_terms(crow[c], crow[c + 1]);
                put_terms(o, yrow[c], t);
                put_terms(o + 4, yrow[c + 1], t);
            }
            if (c < width) put_terms(o, yrow[c], chroma_terms(crow[c], crow[c + 1]));
        }
        if (simd && stream) end_streamed_stores();
    });
    return out;
}

I420Image convert_yuv(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    I420Image img;
    img.width = width;
    img.height = height;
    const std::uint32_t cw = width / 2, ch = height / 2;
    img.y.assign(std::size_t(width) * height, 0);
    img.u.assign(std::size_t(cw) * ch, 128);
    img.v.assign(std::size_t(cw) * ch, 128);
    auto to_u8 = [](float f) {
        float r = std::round(f);
        return static_cast<std::uint8_t>(r < 0.0f ? 0.0f : (r > 255.0f ? 255.0f : r));
    };
    for (std::uint32_t r = 0; r < height; ++r) {
        for (std::uint32_t c = 0; c < width; ++c) {
            const std::uint8_t* px = rgba.data() + (std::size_t(r) * width + c) * 4;
            const float R = px[0], G = px[1], B = px[2];
            img.y[std::size_t(r) * width + c] = to_u8(((0.1826f * R + 0.6142f * G) + 0.062f * B) + 16.0f);
        }
    }
    for (std::uint32_t i = 0; i < ch; ++i) {
        for (std::uint32_t j = 0; j < cw; ++j) {
            float sr = 0, sg = 0, sb = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy) {
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* px = rgba.data() + (std::size_t(2 * i + dy) * width + 2 * j + dx) * 4;
                    sr += px[0];
                    sg += px[1];
                    sb += px[2];
                }
            }
            const float R = sr * 0.25f, G = sg * 0.25f, B = sb * 0.25f;
            img.u[std::size_t(i) * cw + j] = to_u8((0.4392f * B + (-0.3386f * G - 0.1006f * R)) + 128.0f);
            img.v[std::size_t(i) * cw + j] = to_u8((-0.0403f * B + (-0.3989f * G + 0.4392f * R)) + 128.0f);
        }
    }
    return img;
}

}  // namespace media::video::yuv
