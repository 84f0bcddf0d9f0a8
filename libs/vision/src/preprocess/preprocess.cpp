/*
 * Turns RgbaImage pixels, four interleaved bytes each, into planar float tensors and carries boxes
 * found on such a tensor back to source pixels. letterbox keeps the aspect ratio and pads with the
 * mode's black; resize_to_tensor stretches to the requested size. letterbox also returns its
 * LetterboxParams, which unmap_box needs to undo the scale and the padding. Both paths share the
 * Normalizer formulas: letterbox through a table built once per call, the resize path pixel by
 * pixel.
 */
#include "vision/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vision {

// Clamps the edges, not the size, so a box sticking out loses just its outside part: x -10 with w
// 30 in a width of 100 gives x 0 and w 20. A box wholly outside collapses to size zero at the
// border. width and height must not be negative, as std::clamp needs ordered bounds.
BBox BBox::clamp(const BBox& b, float width, float height) {
    float x = std::clamp(b.x, 0.0f, width);
    float r = std::clamp(b.x + b.w, 0.0f, width);
    float y = std::clamp(b.y, 0.0f, height);
    float bot = std::clamp(b.y + b.h, 0.0f, height);
    return {x, y, std::max(r - x, 0.0f), std::max(bot - y, 0.0f)};
}

// Negative sizes count as zero area. Two 10 by 10 boxes shifted by 5 along x overlap in 50 of 150,
// which gives one third.
float BBox::iou(const BBox& a, const BBox& b) {
    float area_a = std::max(a.w, 0.0f) * std::max(a.h, 0.0f);
    float area_b = std::max(b.w, 0.0f) * std::max(b.h, 0.0f);
    float iw = std::max(std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x), 0.0f);
    float ih = std::max(std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y), 0.0f);
    float inter = iw * ih;
    float uni = area_a + area_b - inter;
    // Two empty boxes have a union of 0; without this case the division would yield NaN.
    return uni <= 0 ? 0.0f : inter / uni;
}

}  // namespace vision

namespace vision::preprocess {
namespace {

// A float clamped to [lo, hi] with the lower bound applied first (NaN ends at lo).
inline float clampf(float v, float lo, float hi) {
    // The test is negated because any comparison with NaN is false; a plain v < lo would let NaN
    // through to the integer casts behind this clamp.
    if (!(v >= lo)) v = lo;
    if (v > hi) v = hi;
    return v;
}

struct Normalizer {
    NormalizeMode mode;
    // The three plane values of one pixel, in the mode's plane order.
    inline void apply(std::uint8_t r, std::uint8_t g, std::uint8_t b, float out[3]) const {
        float fr = r, fg = g, fb = b;
        switch (mode) {
            // The one mode that puts blue first; the values stay in 0 to 255. make_lut repeats
            // this plane order, so the two must change together.
            case NormalizeMode::RawBgr:
                out[0] = fb;
                out[1] = fg;
                out[2] = fr;
                return;
            case NormalizeMode::Centered128:
                // 0.0078125 is 1/128, so the result spans -0.99609375 to 0.99609375 and, unlike
                // Symmetric, never reaches 1.
                out[0] = (fr - 127.5f) * 0.0078125f;
                out[1] = (fg - 127.5f) * 0.0078125f;
                out[2] = (fb - 127.5f) * 0.0078125f;
                return;
            case NormalizeMode::Symmetric:
                out[0] = (fr - 127.5f) / 127.5f;
                out[1] = (fg - 127.5f) / 127.5f;
                out[2] = (fb - 127.5f) / 127.5f;
                return;
            case NormalizeMode::ImageNet:
                // Scaled to 0..1 first, then shifted and divided per channel; black red becomes
                // -0.485 / 0.229, about -2.118.
                out[0] = (fr / 255.0f - 0.485f) / 0.229f;
                out[1] = (fg / 255.0f - 0.456f) / 0.224f;
                out[2] = (fb / 255.0f - 0.406f) / 0.225f;
                return;
            case NormalizeMode::HalfMean:
                // The same -1 to 1 range as Symmetric through other float operations, so the last
                // bits can differ.
                out[0] = (fr / 255.0f - 0.5f) * 2.0f;
                out[1] = (fg / 255.0f - 0.5f) * 2.0f;
                out[2] = (fb / 255.0f - 0.5f) * 2.0f;
                return;
        }
    }
};

}  // namespace

// Saturates instead of overflowing: NaN, zero and negatives give 0. Halves go up, so 2.5 gives 3.
std::uint32_t round_to_u32(float v) {
    if (!(v > 0)) return 0;
    float r = std::round(v);
    // This is 2^32, the first float past the range; casting it or anything larger would be
    // undefined.
    if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Uses the smaller ratio so that both sides fit. 1920x1080 into 640x640 has ratios 0.333 and
// 0.593, hence a content area of 640x360 with pad_x 0 and pad_y 140. The source sizes are divisors
// and must not be zero.
LetterboxParams LetterboxParams::make(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
    LetterboxParams p;
    p.src_width = sw;
    p.src_height = sh;
    p.dst_width = dw;
    p.dst_height = dh;
    float sx = static_cast<float>(dw) / static_cast<float>(sw);
    float sy = static_cast<float>(dh) / static_cast<float>(sh);
    p.scale = std::min(sx, sy);
    // At least 1, so a very thin image does not vanish; at most the target, so the unsigned
    // subtraction for the padding cannot wrap.
    p.new_width = std::min(std::max(round_to_u32(static_cast<float>(sw) * p.scale), 1u), dw);
    p.new_height = std::min(std::max(round_to_u32(static_cast<float>(sh) * p.scale), 1u), dh);
    // Halves round down: with 5 spare pixels, 2 go before the image and 3 after it.
    p.pad_x = (dw - p.new_width) / 2;
    p.pad_y = (dh - p.new_height) / 2;
    return p;
}

BBox LetterboxParams::unmap_box(const BBox& b) const {
    // Maps both ends of one axis and clamps them separately, which cuts off what lies in the
    // padding. With scale 1/3 and pad 140, v 120 and len 100 give -60 to 240, clamped to start 0
    // and length 240.
    auto axis = [this](float v, float len, std::uint32_t pad, std::uint32_t src, float& o, float& olen) {
        float start = (v - static_cast<float>(pad)) / scale;
        float end = start + len / scale;
        float s = clampf(start, 0.0f, static_cast<float>(src));
        float e = clampf(end, 0.0f, static_cast<float>(src));
        o = s;
        olen = std::max(e - s, 0.0f);
    };
    BBox out;
    axis(b.x, b.w, pad_x, src_width, out.x, out.w);
    axis(b.y, b.h, pad_y, src_height, out.y, out.h);
    return out;
}

// Black is seldom zero after normalizing: Symmetric makes it -1. The padding therefore goes
// through the same formula as the pixels.
std::array<float, 3> black_values(NormalizeMode mode) {
    float v[3] = {0, 0, 0};
    Normalizer{mode}.apply(0, 0, 0, v);
    return {v[0], v[1], v[2]};
}

// x and y must already lie within 0 and the last pixel, as the casts and reads below do not check
// them; the image needs at least one pixel.
std::array<std::uint8_t, 3> sample_bilinear(const RgbaImage& image, float x, float y) {
    const std::uint32_t w = image.width, h = image.height;
    float fx0 = std::floor(x), fy0 = std::floor(y);
    auto x0 = static_cast<std::uint32_t>(fx0), y0 = static_cast<std::uint32_t>(fy0);
    // On the last column or row the neighbour is the pixel itself, which keeps the read inside the
    // image.
    std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    float fx = x - fx0, fy = y - fy0;
    const std::uint8_t* px = image.pixels.data();
    auto p = [&](std::uint32_t xx, std::uint32_t yy, int c) {
        return static_cast<float>(px[(static_cast<std::size_t>(yy) * w + xx) * 4 + c]);
    };
    std::array<std::uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) {
        float top = p(x0, y0, c) * (1 - fx) + p(x1, y0, c) * fx;
        float bottom = p(x0, y1, c) * (1 - fx) + p(x1, y1, c) * fx;
        // Bytes 10 and 20 with fx 0.25 in both rows give 12.5, which rounds to 13.
        float v = std::round(top * (1 - fy) + bottom * fy);
        out[c] = static_cast<std::uint8_t>(clampf(v, 0.0f, 255.0f));
    }
    return out;
}

namespace {

// One axis of the bilinear sampling, precomputed per output column or row: the two source
// positions and the weights, exactly as sample_bilinear computes them.
struct Tap {
    // Pixel indexes, not byte offsets: letterbox multiplies them by 4 for columns and by the
    // stride for rows.
    std::uint32_t i0, i1;
    float f, g;  // f = the fraction, g = 1 - f
};

// v must be clamped to 0..size - 1 beforehand. For 2.25 and size 4 this gives pixels 2 and 3 with
// f 0.25 and g 0.75.
inline Tap make_tap(float v, std::uint32_t size) {
    const float fl = std::floor(v);
    const auto i0 = static_cast<std::uint32_t>(fl);
    return {i0, std::min(i0 + 1, size - 1), v - fl, 1 - (v - fl)};
}

// The mode's plane values of every byte value, per plane (the formula depends only on the byte).
struct Lut {
    float v[3][256];
    int src[3];  // which of red, green, blue feeds each plane
};

// Runs each byte through Normalizer on one channel at a time, so the entries are the very floats
// apply would return.
Lut make_lut(NormalizeMode mode) {
    Lut l{};
    const Normalizer norm{mode};
    for (int b = 0; b < 256; ++b) {
        float r[3] = {0, 0, 0}, g[3] = {0, 0, 0}, bl[3] = {0, 0, 0};
        const auto u = static_cast<std::uint8_t>(b);
        norm.apply(u, 0, 0, r);
        norm.apply(0, u, 0, g);
        norm.apply(0, 0, u, bl);
        for (int p = 0; p < 3; ++p) {
            // Each plane depends on one channel: find it by which input moved the value.
            l.v[p][b] = mode == NormalizeMode::RawBgr ? (p == 0 ? bl[0] : p == 1 ? g[1] : r[2])
                                                      : (p == 0 ? r[0] : p == 1 ? g[1] : bl[2]);
        }
    }
    // Must match the choice in the loop above, or a plane would look up its table with another
    // channel's byte.
    if (mode == NormalizeMode::RawBgr) {
        l.src[0] = 2;
        l.src[1] = 1;
        l.src[2] = 0;
    } else {
        l.src[0] = 0;
        l.src[1] = 1;
        l.src[2] = 2;
    }
    return l;
}

typedef float V4 __attribute__((vector_size(16)));
typedef std::int32_t V4i __attribute__((vector_size(16)));

inline V4 bytes4(const std::uint8_t* p) {
    return V4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]), static_cast<float>(p[3])};
}

[[maybe_unused]] inline std::uint8_t blend(float p00, float p10, float p01, float p11, const Tap& x, const Tap& y) {
    const float top = p00 * x.g + p10 * x.f;
    const float bottom = p01 * x.g + p11 * x.f;
    // The weights and bytes are never negative, so rounding half away from zero is the
    // truncation plus one when the fraction reaches a half (exact: v is far below 2^23).
    const float v = top * y.g + bottom * y.f;
    const auto t = static_cast<std::uint32_t>(v);
    const std::uint32_t r = (v - static_cast<float>(t) >= 0.5f) ? t + 1 : t;
    return static_cast<std::uint8_t>(std::min(r, 255u));
}

}  // namespace

// The result holds three side by side planes one after the other, each row by row.
std::pair<std::vector<float>, LetterboxParams> letterbox(const RgbaImage& image, std::uint32_t side,
                                                         NormalizeMode mode) {
    LetterboxParams p = LetterboxParams::make(image.width, image.height, side, side);
    const std::size_t plane = static_cast<std::size_t>(side) * side;
    std::vector<float> out(plane * 3);
    const auto black = black_values(mode);
    const Lut lut = make_lut(mode);
    const float maxx = static_cast<float>(image.width - 1), maxy = static_cast<float>(image.height - 1);
    // Column positions are the same for each row, so they are computed once. Output column k reads
    // source k / scale without a half-pixel shift, unlike the resize path.
    std::vector<Tap> cols(p.new_width);
    for (std::uint32_t k = 0; k < p.new_width; ++k)
        cols[k] = make_tap(clampf(static_cast<float>(k) / p.scale, 0.0f, maxx), image.width);
    float* planes[3] = {out.data(), out.data() + plane, out.data() + 2 * plane};
    const std::uint8_t* px = image.pixels.data();
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    for (std::uint32_t r = 0; r < side; ++r) {
        const std::size_t base = static_cast<std::size_t>(r) * side;
        const bool row_in = r >= p.pad_y && r < p.pad_y + p.new_height;
        if (!row_in) {
            for (int c = 0; c < 3; ++c) std::fill_n(planes[c] + base, side, black[c]);
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            std::fill_n(planes[c] + base, p.pad_x, black[c]);
            std::fill_n(planes[c] + base + p.pad_x + p.new_width, side - p.pad_x - p.new_width, black[c]);
        }
        const Tap ty = make_tap(clampf(static_cast<float>(r - p.pad_y) / p.scale, 0.0f, maxy), image.height);
        const std::uint8_t* row0 = px + ty.i0 * stride;
        const std::uint8_t* row1 = px + ty.i1 * stride;
        float* o0 = planes[0] + base + p.pad_x;
        float* o1 = planes[1] + base + p.pad_x;
        float* o2 = planes[2] + base + p.pad_x;
        for (std::uint32_t k = 0; k < p.new_width; ++k) {
            const Tap& tx = cols[k];
            const std::uint8_t* a = row0 + tx.i0 * 4;
            const std::uint8_t* b = row0 + tx.i1 * 4;
            const std::uint8_t* c = row1 + tx.i0 * 4;
            const std::uint8_t* d = row1 + tx.i1 * 4;
            // The four channels side by side: the same float operations as sample_bilinear, lane by lane.
            const V4 top = bytes4(a) * tx.g + bytes4(b) * tx.f;
            const V4 bottom = bytes4(c) * tx.g + bytes4(d) * tx.f;
            const V4 v = top * ty.g + bottom * ty.f;
            const V4i t = __builtin_convertvector(v, V4i);
            const V4i up = (v - __builtin_convertvector(t, V4)) >= 0.5f;  // -1 where the fraction reaches a half
            // Subtracting the -1 mask adds one: 12.5 truncates to 12 and becomes 13, as std::round
            // gives in sample_bilinear.
            const V4i rounded = t - up;
            std::uint8_t rgb[3];
            for (int ch = 0; ch < 3; ++ch) rgb[ch] = static_cast<std::uint8_t>(std::min(rounded[ch], 255));
            o0[k] = lut.v[0][rgb[lut.src[0]]];
            o1[k] = lut.v[1][rgb[lut.src[1]]];
            o2[k] = lut.v[2][rgb[lut.src[2]]];
        }
    }
    return {std::move(out), p};
}

std::vector<float> resize_to_tensor(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                                    NormalizeMode mode) {
    return resize_to_tensor_columns(image, width, height, mode, 0, width);
}

// Computes columns first to first + count - 1 of a resize to the full width, so a strip equals the
// same columns of the whole result. The planes are count wide, not width.
std::vector<float> resize_to_tensor_columns(const RgbaImage& image, std::uint32_t width, std::uint32_t height,
                                            NormalizeMode mode, std::uint32_t first, std::uint32_t count) {
    const std::size_t plane = static_cast<std::size_t>(count) * height;
    std::vector<float> out(plane * 3);
    NormalizeMode m = mode;
    // Modes other than Symmetric and ImageNet fall back to HalfMean here, so the planes come out
    // red, green, blue even for RawBgr.
    if (m != NormalizeMode::Symmetric && m != NormalizeMode::ImageNet) m = NormalizeMode::HalfMean;
    const Normalizer norm{m};
    const float sw = static_cast<float>(image.width), sh = static_cast<float>(image.height);
    const float maxx = sw - 1, maxy = sh - 1;
    for (std::uint32_t r = 0; r < height; ++r) {
        // Aligns pixel centres: shrinking 4 rows to 2 samples at 0.5 and 2.5. Enlarging 2 to 4
        // starts at -0.25, hence the clamp.
        const float sy = clampf((static_cast<float>(r) + 0.5f) * sh / static_cast<float>(height) - 0.5f, 0.0f, maxy);
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::uint32_t c = first + k;
            const float sx =
                clampf((static_cast<float>(c) + 0.5f) * sw / static_cast<float>(width) - 0.5f, 0.0f, maxx);
            auto rgb = sample_bilinear(image, sx, sy);
            float v[3] = {0, 0, 0};
            norm.apply(rgb[0], rgb[1], rgb[2], v);
            const std::size_t o = static_cast<std::size_t>(r) * count + k;
            out[o] = v[0];
            out[plane + o] = v[1];
            out[2 * plane + o] = v[2];
        }
    }
    return out;
}

}  // namespace vision::preprocess
