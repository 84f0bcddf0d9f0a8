/*
 * Builds bitmaps from RGBA bytes or NV12 planes, samples them, and converts NV12 images to RGBA.
 * The factories check dimensions and buffer lengths before moving the bytes into shared constant
 * vectors; the readers index without checks and depend on that. A bitmap with luma set is NV12 and
 * keeps its chroma in pixels, otherwise pixels holds RGBA, so the readers branch on luma.
 * Whole-image conversion chooses a thread count from the pixel count, cuts the rows into bands and
 * lets each worker write its own slice of the output.
 */
#include "gfx/bitmap/bitmap.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "gfx/numeric.hpp"

namespace gfx::bitmap {

// Atomic, so bitmaps made on several threads at once still get different ids.
std::atomic<std::uint64_t> NEXT_ID{1};

unsigned default_threads() noexcept {
    // The standard library may answer 0 when the number is not known.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {

std::string dims_error(std::uint32_t w, std::uint32_t h) {
    return fmt::format("bitmap dims {}x{} outside 1..={}", w, h, MAX_DIM);
}
bool dims_ok(std::uint32_t w, std::uint32_t h) { return w >= 1 && w <= MAX_DIM && h >= 1 && h <= MAX_DIM; }

inline std::uint32_t clamp255(std::int32_t v) { return static_cast<std::uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Fixed-point conversion with 16 fraction bits. The constant 1188176 is 76309 * 16 - 32768: it
// takes the luma offset of 16 away and adds one half for rounding. With u = v = 128, y = 16 leaves
// 32768 and shifts to 0, while y = 235 leaves 16744439 and shifts to 255. Other inputs can fall
// outside a byte, hence the clamp.
inline void yuv_bytes(std::int32_t y, std::int32_t u, std::int32_t v, std::uint8_t* out) {
    const std::int32_t yc = 76309 * y, up = u - 128, vp = v - 128;
    out[0] = static_cast<std::uint8_t>(clamp255((yc + 117489 * vp - 1188176) >> 16));
    out[1] = static_cast<std::uint8_t>(clamp255((yc - 13975 * up - 34925 * vp - 1188176) >> 16));
    out[2] = static_cast<std::uint8_t>(clamp255((yc + 138438 * up - 1188176) >> 16));
    out[3] = 255;
}

// Puts R in the lowest byte and A in the highest by shifting, so the value is the same on any byte
// order.
inline std::uint32_t pack_bytes(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t yuv_to_rgba(std::uint8_t y, std::uint8_t u, std::uint8_t v) noexcept {
    std::uint8_t b[4];
    yuv_bytes(y, u, v, b);
    return pack_bytes(b);
}

std::expected<Bitmap, std::string> Bitmap::from_rgba(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> bytes,
                                                     bool opaque_hint) {
    if (!dims_ok(w, h)) return std::unexpected(dims_error(w, h));
    // Widened to 64 bits before multiplying, so the product does not wrap at 32 bits.
    const std::uint64_t expected = static_cast<std::uint64_t>(w) * h * 4;
    if (bytes.size() != expected)
        return std::unexpected(
            fmt::format("bitmap pixel buffer {} bytes, expected {} for {}x{} RGBA", bytes.size(), expected, w, h));
    // A true hint is taken as given and saves the scan; otherwise the alpha bytes are read up to
    // the first one that is not 255.
    bool opaque = opaque_hint;
    if (!opaque) {
        opaque = true;
        for (std::size_t i = 3; i < bytes.size(); i += 4)
            if (bytes[i] != 255) {
                opaque = false;
                break;
            }
    }
    Bitmap b;
    b.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    b.id = NEXT_ID.fetch_add(1);
    b.w = w;
    b.h = h;
    b.opaque = opaque;
    return b;
}

std::expected<void, std::string> validate_nv12(std::uint32_t w, std::uint32_t h, std::size_t y_len,
                                               std::size_t uv_len) {
    if (!dims_ok(w, h)) return std::unexpected(dims_error(w, h));
    // One chroma pair serves a block of two by two pixels, so odd sizes would leave part of a
    // block. A 4x2 image has 8 luma bytes and 4 chroma bytes.
    if (w % 2 != 0 || h % 2 != 0) return std::unexpected(fmt::format("NV12 needs even dims, got {}x{}", w, h));
    const std::uint64_t ye = static_cast<std::uint64_t>(w) * h, uve = static_cast<std::uint64_t>(w) * (h / 2);
    if (y_len != ye || uv_len != uve)
        return std::unexpected(
            fmt::format("NV12 plane sizes {} + {} bytes, expected {} + {} for {}x{}", y_len, uv_len, ye, uve, w, h));
    return {};
}

std::expected<Bitmap, std::string> Bitmap::from_nv12(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> y,
                                                     std::vector<std::uint8_t> uv) {
    if (auto ok = validate_nv12(w, h, y.size(), uv.size()); !ok) return std::unexpected(ok.error());
    Bitmap b;
    b.luma = std::make_shared<const std::vector<std::uint8_t>>(std::move(y));
    b.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(uv));
    b.id = NEXT_ID.fetch_add(1);
    b.w = w;
    b.h = h;
    // NV12 has no alpha, and the conversion writes 255 for it.
    b.opaque = true;
    return b;
}

std::uint32_t Bitmap::nv12_texel(std::uint32_t x, std::uint32_t y) const noexcept {
    const std::uint8_t yy = (*luma)[x + static_cast<std::size_t>(y) * w];
    // Chroma rows are w bytes long and shared by two pixel rows; clearing the low bit of x finds
    // the first byte of the pair. With w = 8, pixel (5, 3) reads luma 29 and chroma 12 and 13.
    const std::size_t ci = static_cast<std::size_t>(y / 2) * w + (x & ~1u);
    return yuv_to_rgba(yy, (*pixels)[ci], (*pixels)[ci + 1]);
}

TexelF32 Bitmap::texel_f32(std::uint32_t x, std::uint32_t y) const noexcept {
    std::uint32_t p;
    if (luma) {
        p = nv12_texel(x, y);
    } else {
        p = pack_bytes(pixels->data() + (static_cast<std::size_t>(y) * w + x) * 4);
    }
    return {static_cast<float>(p & 255), static_cast<float>((p >> 8) & 255), static_cast<float>((p >> 16) & 255),
            static_cast<float>(p >> 24)};
}

std::uint32_t Bitmap::sample_nearest(float u, float v) const noexcept {
    // Clamped as an integer after scaling, so u = 1 lands on the last column instead of one past
    // it.
    const auto cx = std::clamp<std::int64_t>(num::sat_cast<std::int64_t>(u * static_cast<float>(w)), 0, w - 1);
    const auto cy = std::clamp<std::int64_t>(num::sat_cast<std::int64_t>(v * static_cast<float>(h)), 0, h - 1);
    const auto x = static_cast<std::uint32_t>(cx), y = static_cast<std::uint32_t>(cy);
    if (luma) return nv12_texel(x, y);
    return pack_bytes(pixels->data() + (static_cast<std::size_t>(y) * w + x) * 4);
}

std::uint32_t Bitmap::sample_bilinear(float u, float v) const noexcept {
    // Texel centres lie at half positions, hence the 0.5. With w = 4, u = 0.5 gives fx = 1.5, an
    // even mix of columns 1 and 2. The clamp makes positions beyond the outer centres take the
    // edge texel.
    const float fx = num::clampf(u * static_cast<float>(w) - 0.5f, 0.0f, static_cast<float>(w - 1));
    const float fy = num::clampf(v * static_cast<float>(h) - 0.5f, 0.0f, static_cast<float>(h - 1));
    const auto x0 = num::sat_cast<std::uint32_t>(fx), y0 = num::sat_cast<std::uint32_t>(fy);
    // At the last column or row the neighbour is the texel itself, so nothing outside the bitmap
    // is read.
    const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
    const TexelF32 p00 = texel_f32(x0, y0), p10 = texel_f32(x1, y0), p01 = texel_f32(x0, y1), p11 = texel_f32(x1, y1);
    // Blends along x on both rows, then along y. Each channel is handled alone; colours are not
    // weighted by alpha.
    auto chan = [&](float a00, float a10, float a01, float a11) -> std::uint32_t {
        const float top = a00 + (a10 - a00) * tx, bottom = a01 + (a11 - a01) * tx;
        const float val = num::clampf(num::round_half_away(top + (bottom - top) * ty), 0.0f, 255.0f);
        return num::sat_cast<std::uint32_t>(val);
    };
    return chan(p00.r, p10.r, p01.r, p11.r) | chan(p00.g, p10.g, p01.g, p11.g) << 8 |
           chan(p00.b, p10.b, p01.b, p11.b) << 16 | chan(p00.a, p10.a, p01.a, p11.a) << 24;
}

std::string Bitmap::debug() const { return fmt::format("Bitmap {{ id: {}, w: {}, h: {} }}", id, w, h); }

namespace {

inline std::uint32_t clamp_byte(std::int32_t v) noexcept { return static_cast<std::uint32_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Clones are chosen by an ifunc resolver, which runs before ThreadSanitizer's runtime is up and
// crashes an instrumented program; sanitizer builds keep the plain version.
#if defined(__SANITIZE_THREAD__)
#define GFX_ROW_CLONES
#else
#define GFX_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

// One row, two pixels per chroma pair; the chroma terms are shared by the pair.
// Integer arithmetic only, so the AVX2 clone gives the very same bytes.
GFX_ROW_CLONES void convert_row(const std::uint8_t* yr, const std::uint8_t* cr,
                                                                    std::uint32_t w, std::uint32_t* o) noexcept {
    // An odd last pixel is left to the caller.
    const std::uint32_t pairs = w / 2;
    for (std::uint32_t j = 0; j < pairs; ++j) {
        const std::int32_t u = static_cast<std::int32_t>(cr[2 * j]) - 128, v = static_cast<std::int32_t>(cr[2 * j + 1]) - 128;
        // The same arithmetic as yuv_bytes with the constant folded into the chroma terms. The two
        // must stay in step, because convert_nv12_rows uses either one. The largest sum is about
        // 36 million, so 32 bits are enough.
        const std::int32_t rt = 117489 * v - 1188176, gt = -13975 * u - 34925 * v - 1188176, bt = 138438 * u - 1188176;
        const std::int32_t y0 = 76309 * static_cast<std::int32_t>(yr[2 * j]);
        const std::int32_t y1 = 76309 * static_cast<std::int32_t>(yr[2 * j + 1]);
        o[2 * j] = clamp_byte((y0 + rt) >> 16) | clamp_byte((y0 + gt) >> 16) << 8 | clamp_byte((y0 + bt) >> 16) << 16 |
                   0xFF000000u;
        o[2 * j + 1] = clamp_byte((y1 + rt) >> 16) | clamp_byte((y1 + gt) >> 16) << 8 |
                       clamp_byte((y1 + bt) >> 16) << 16 | 0xFF000000u;
    }
}

}  // namespace

// row0 selects the source rows only; out points at the first row of the band, not of the image. A
// band may start on an odd row, since the chroma row is found from the absolute row: row 5 reads
// chroma row 2.
void convert_nv12_rows(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w, std::uint32_t row0,
                       std::uint32_t rows, std::uint8_t* out) noexcept {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t row = row0 + r;
        const std::uint8_t* yr = y + static_cast<std::size_t>(row) * w;
        const std::uint8_t* cr = uv + static_cast<std::size_t>(row / 2) * w;
        std::uint8_t* o = out + static_cast<std::size_t>(r) * w * 4;
        // Little-endian words: bytes R, G, B, A.
        std::uint32_t* words = reinterpret_cast<std::uint32_t*>(o);
        // Writing whole words needs a 4-byte aligned target and a byte order that puts R first in
        // memory; otherwise the pixels are written byte by byte with the same result.
        if ((reinterpret_cast<std::uintptr_t>(o) & 3) == 0 && std::endian::native == std::endian::little) {
            convert_row(yr, cr, w, words);
        } else {
            for (std::uint32_t x = 0; x + 1 < w; x += 2) {
                yuv_bytes(yr[x], cr[x], cr[x + 1], o + static_cast<std::size_t>(x) * 4);
                yuv_bytes(yr[x + 1], cr[x], cr[x + 1], o + static_cast<std::size_t>(x + 1) * 4);
            }
        }
        if (w % 2 == 1) {
            // Not a valid NV12 width; the last pixel takes its own chroma byte for both
            // components rather than reading past the row.
            const std::uint32_t x = w - 1;
            yuv_bytes(yr[x], cr[x], cr[x], o + static_cast<std::size_t>(x) * 4);
        }
    }
}

unsigned nv12_threads(std::uint32_t w, std::uint32_t h, unsigned available) noexcept {
    // Small images stay on one thread: 800x600 is 480000 pixels and gets one, 1280x720 is 921600
    // and gets up to 8.
    if (static_cast<std::uint64_t>(w) * h < 500000) return 1;
    const unsigned n = available == 0 ? 1 : available;
    return std::min(n, 8u);
}

std::vector<std::uint32_t> nv12_band_rows(std::uint32_t h, unsigned threads) {
    std::vector<std::uint32_t> out;
    if (threads == 0) threads = 1;
    // Rounded up, so there are never more bands than threads, though there can be fewer: 10 rows
    // on 4 threads give 3, 3, 3 and 1, and 5 rows give 2, 2 and 1. A height of 0 gives no bands.
    const std::uint32_t per = (h + threads - 1) / threads;
    std::uint32_t left = h;
    while (true) {
        const std::uint32_t rows = std::min(left, per);
        if (rows == 0) break;
        out.push_back(rows);
        left -= rows;
    }
    return out;
}

void convert_rows_parallel(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w, std::uint32_t h,
                           std::uint8_t* out, unsigned threads) {
    // The jthread destructors join the workers when this function returns, so the output is
    // complete by then and the caller's planes must live only that long.
    std::vector<std::jthread> workers;
    std::uint32_t row = 0;
    for (std::uint32_t rows : nv12_band_rows(h, threads)) {
        std::uint8_t* slice = out + static_cast<std::size_t>(row) * w * 4;
        try {
            // Captures by value, because row moves on and slice goes out of scope while the worker
            // runs.
            workers.emplace_back([=] { convert_nv12_rows(y, uv, w, row, rows, slice); });
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "nv12_to_rgba: cannot start a worker: %s\n", e.what());
            std::abort();
        }
        row += rows;
    }
}

// Takes bare pointers and cannot check lengths; the planes must have the sizes validate_nv12
// expects.
std::vector<std::uint8_t> nv12_to_rgba(const std::uint8_t* y, const std::uint8_t* uv, std::uint32_t w,
                                       std::uint32_t h, unsigned available) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    const unsigned threads = nv12_threads(w, h, available);
    if (threads <= 1)
        convert_nv12_rows(y, uv, w, 0, h, out.data());
    else
        convert_rows_parallel(y, uv, w, h, out.data(), threads);
    return out;
}

}  // namespace gfx::bitmap
