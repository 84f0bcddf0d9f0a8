/*
 * Packs a small RGBA image into a few dozen bytes and turns such bytes back into a blurred preview
 * or a single average colour. Encoding averages the colour by alpha, converts pixels to one
 * luminance and two colour-difference planes plus alpha, takes a low-frequency DCT of each plane,
 * and packs the results as header fields followed by 4-bit AC values. Decoding reads the same
 * fields and sums the cosines for each output pixel. The hash carries no table of contents, so
 * both directions must agree on bit positions, on the triangle of coefficients and on the channel
 * order L, P, Q, alpha.
 */
#include "pixorafe/ingest/thumbhash.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace pixorafe::ingest::thumbhash {
namespace {

// Rounding as the reference encoder does it: halves go up. Every value rounded here is non-negative.
long round_up_half(double v) { return static_cast<long>(std::floor(v + 0.5)); }

// One transformed plane. The DC term is the plane's mean, scale is the largest AC magnitude, and
// the AC terms are in row order with the DC position left out.
struct Channel {
    double dc = 0;
    std::vector<double> ac;
    double scale = 0;
};

// DCT of one channel into the DC term and the AC terms of a triangle of nx by ny coefficients,
// the AC terms normalised into 0..1.
Channel encode_channel(const std::vector<double>& ch, std::uint32_t w, std::uint32_t h, std::uint32_t nx,
                       std::uint32_t ny) {
    Channel out;
    std::vector<double> fx(w);
    for (std::uint32_t cy = 0; cy < ny; ++cy) {
        // Integer form of cx/nx + cy/ny < 1, which keeps the low frequencies. For 3 by 3 the rows
        // hold 3, 2 and 1 terms, so 5 AC values remain after the DC. Both decoding loops repeat
        // this test, and changing one alone would misalign every later value.
        for (std::uint32_t cx = 0; cx * ny < nx * (ny - cy); ++cx) {
            double f = 0;
            for (std::uint32_t x = 0; x < w; ++x) fx[x] = std::cos(std::numbers::pi / w * cx * (x + 0.5));
            for (std::uint32_t y = 0; y < h; ++y) {
                double fy = std::cos(std::numbers::pi / h * cy * (y + 0.5));
                for (std::uint32_t x = 0; x < w; ++x) f += ch[x + y * w] * fx[x] * fy;
            }
            // Dividing by the pixel count makes each coefficient a mean, so at cx = cy = 0, where
            // both cosines are 1, it is the plane's average.
            f /= static_cast<double>(w) * h;
            if (cx || cy) {
                out.ac.push_back(f);
                out.scale = std::max(out.scale, std::abs(f));
            } else {
                out.dc = f;
            }
        }
    }
    // Maps -scale to 0, zero to 0.5 and +scale to 1. A flat plane has scale 0 and would divide by
    // zero; its terms stay 0, and the decoder multiplies them by a zero scale anyway.
    if (out.scale != 0)
        for (double& a : out.ac) a = 0.5 + 0.5 / out.scale * a;
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> rgba_to_thumbhash(std::uint32_t w, std::uint32_t h,
                                                                        std::span<const std::uint8_t> rgba) {
    // The side limit also keeps the 32-bit index x + y * w in encode_channel from wrapping.
    if (w > kMaxSide || h > kMaxSide) return std::unexpected(fmt::format("{}x{} doesn't fit in 100x100", w, h));
    if (w == 0 || h == 0) return std::unexpected(fmt::format("{}x{} has no pixels", w, h));
    const std::size_t n = std::size_t{w} * h;
    if (rgba.size() != n * 4)
        return std::unexpected(fmt::format("{} bytes for {}x{} pixels, expected {}", rgba.size(), w, h, n * 4));

    // Average colour, weighted by alpha.
    double avg_r = 0, avg_g = 0, avg_b = 0, avg_a = 0;
    for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
        double alpha = rgba[j + 3] / 255.0;
        avg_r += alpha / 255.0 * rgba[j];
        avg_g += alpha / 255.0 * rgba[j + 1];
        avg_b += alpha / 255.0 * rgba[j + 2];
        avg_a += alpha;
    }
    // A fully transparent image has no weight to divide by, so its average stays black.
    if (avg_a != 0) {
        avg_r /= avg_a;
        avg_g /= avg_a;
        avg_b /= avg_a;
    }

    // An opaque pixel adds exactly 1.0, so the sum equals n only when every pixel is opaque, and a
    // single alpha of 254 is enough to turn the alpha channel on.
    const bool has_alpha = avg_a < static_cast<double>(n);
    const double l_limit = has_alpha ? 5 : 7;  // fewer luminance bits when alpha needs room
    const double longest = std::max(w, h);
    // The longer side gets the full limit and the other a proportional share, at least 1. An
    // opaque 100x50 image gives lx = 7 and ly = 3.5 rounded up to 4.
    const auto lx = static_cast<std::uint32_t>(std::max(1L, round_up_half(l_limit * w / longest)));
    const auto ly = static_cast<std::uint32_t>(std::max(1L, round_up_half(l_limit * h / longest)));

    // RGBA to LPQA, composited over the average colour.
    std::vector<double> l(n), p(n), q(n), a(n);
    for (std::size_t i = 0, j = 0; i < n; ++i, j += 4) {
        double alpha = rgba[j + 3] / 255.0;
        double r = avg_r * (1 - alpha) + alpha / 255.0 * rgba[j];
        double g = avg_g * (1 - alpha) + alpha / 255.0 * rgba[j + 1];
        double b = avg_b * (1 - alpha) + alpha / 255.0 * rgba[j + 2];
        l[i] = (r + g + b) / 3;
        p[i] = (r + g) / 2 - b;
        q[i] = r - g;
        a[i] = alpha;
    }

    // At least 3 terms per axis are encoded even for very narrow images, while the header below
    // keeps the unraised count.
    Channel lc = encode_channel(l, w, h, std::max(3u, lx), std::max(3u, ly));
    Channel pc = encode_channel(p, w, h, 3, 3);
    Channel qc = encode_channel(q, w, h, 3, 3);
    Channel ac;
    if (has_alpha) ac = encode_channel(a, w, h, 5, 5);

    const bool is_landscape = w > h;
    // Low bits first: 6 for L, 6 for P, 6 for Q, 5 for the L scale, 1 for alpha. P and Q run from
    // -1 to 1, so they are shifted into 0..63 before rounding, and neutral grey is stored as 32.
    const std::uint32_t header24 = static_cast<std::uint32_t>(round_up_half(63 * lc.dc)) |
                                   static_cast<std::uint32_t>(round_up_half(31.5 + 31.5 * pc.dc)) << 6 |
                                   static_cast<std::uint32_t>(round_up_half(31.5 + 31.5 * qc.dc)) << 12 |
                                   static_cast<std::uint32_t>(round_up_half(31 * lc.scale)) << 18 |
                                   (has_alpha ? 1u : 0u) << 23;
    // Only the shorter side's count is stored, at most 7 and so within 3 bits. The landscape flag
    // and the alpha flag tell the decoder the other one.
    const std::uint32_t header16 = (is_landscape ? ly : lx) |
                                   static_cast<std::uint32_t>(round_up_half(63 * pc.scale)) << 3 |
                                   static_cast<std::uint32_t>(round_up_half(63 * qc.scale)) << 9 |
                                   (is_landscape ? 1u : 0u) << 15;
    std::vector<std::uint8_t> hash = {
        static_cast<std::uint8_t>(header24 & 255), static_cast<std::uint8_t>((header24 >> 8) & 255),
        static_cast<std::uint8_t>(header24 >> 16), static_cast<std::uint8_t>(header16 & 255),
        static_cast<std::uint8_t>(header16 >> 8)};
    const std::size_t ac_start = has_alpha ? 6 : 5;
    if (has_alpha)
        hash.push_back(static_cast<std::uint8_t>(round_up_half(15 * ac.dc) | round_up_half(15 * ac.scale) << 4));

    std::size_t ac_index = 0;
    auto put = [&](const Channel& c) {
        for (double f : c.ac) {
            // Two values share a byte, the even index in the low half. With ac_start 5, index 3
            // lands in the high half of byte 6. New bytes must start at zero because the values
            // are ORed in.
            std::size_t at = ac_start + (ac_index >> 1);
            if (hash.size() <= at) hash.resize(at + 1, 0);
            hash[at] |= static_cast<std::uint8_t>(round_up_half(15 * f) << ((ac_index & 1) << 2));
            ++ac_index;
        }
    };
    put(lc);
    put(pc);
    put(qc);
    if (has_alpha) put(ac);
    return hash;
}

// Reads the colour from the DC fields alone, without decoding any AC terms. Fewer than 5 bytes
// gives transparent black instead of an error, and a hash that has the alpha flag but lacks its
// sixth byte counts as opaque, where thumbhash_to_rgba rejects it.
Rgba thumbhash_average(std::span<const std::uint8_t> hash) {
    if (hash.size() < 5) return {0, 0, 0, 0};
    const std::uint32_t header = hash[0] | hash[1] << 8 | hash[2] << 16;
    const double l = (header & 63) / 63.0;
    const double p = ((header >> 6) & 63) / 31.5 - 1.0;
    const double q = ((header >> 12) & 63) / 31.5 - 1.0;
    const bool has_alpha = (header >> 23) != 0;
    const double a = has_alpha && hash.size() > 5 ? (hash[5] & 15) / 15.0 : 1.0;
    // Inverts the encoder's L, P, Q mix. For r = 1, g = 0.5, b = 0 the encoder has l = 0.5, p =
    // 0.75, q = 0.5; here b = 0.5 - 0.5 = 0, r = (1.5 + 0.5) / 2 = 1 and g = 0.5.
    const double b = l - 2.0 / 3.0 * p;
    const double r = (3.0 * l - b + q) / 2.0;
    const double g = r - q;
    auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    return {clamp01(r), clamp01(g), clamp01(b), a};
}

std::expected<Picture, std::string> thumbhash_to_rgba(std::span<const std::uint8_t> hash) {
    if (hash.size() < 5) return std::unexpected(fmt::format("thumbhash of {} bytes is too short", hash.size()));
    const std::uint32_t header24 = hash[0] | hash[1] << 8 | hash[2] << 16;
    const std::uint32_t header16 = hash[3] | hash[4] << 8;
    const double l_dc = (header24 & 63) / 63.0;
    const double p_dc = ((header24 >> 6) & 63) / 31.5 - 1.0;
    const double q_dc = ((header24 >> 12) & 63) / 31.5 - 1.0;
    const double l_scale = ((header24 >> 18) & 31) / 31.0;
    const bool has_alpha = (header24 >> 23) != 0;
    const double p_scale = ((header16 >> 3) & 63) / 63.0;
    const double q_scale = ((header16 >> 9) & 63) / 63.0;
    const bool is_landscape = (header16 >> 15) != 0;
    // The stored luminance counts; the aspect ratio comes from them before they are raised to 3.
    const std::uint32_t stored_lx = is_landscape ? (has_alpha ? 5 : 7) : header16 & 7;
    const std::uint32_t stored_ly = is_landscape ? header16 & 7 : (has_alpha ? 5 : 7);
    // The encoder stores at least 1, but three bits can also hold 0, which would make the ratio
    // below zero or infinite.
    if (stored_lx == 0 || stored_ly == 0) return std::unexpected(std::string("thumbhash header gives no size"));
    const std::uint32_t lx = std::max(3u, stored_lx);
    const std::uint32_t ly = std::max(3u, stored_ly);
    if (has_alpha && hash.size() < 6) return std::unexpected(std::string("thumbhash alpha header is missing"));
    const double a_dc = has_alpha ? (hash[5] & 15) / 15.0 : 1.0;
    const double a_scale = has_alpha ? (hash[5] >> 4) / 15.0 : 0.0;

    const std::size_t ac_start = has_alpha ? 6 : 5;
    std::size_t ac_index = 0;
    bool short_hash = false;
    // Saturation is boosted by 1.25 for P and Q to make up for the quantisation.
    auto decode_channel = [&](std::uint32_t nx, std::uint32_t ny, double scale) {
        std::vector<double> ac;
        for (std::uint32_t cy = 0; cy < ny; ++cy)
            for (std::uint32_t cx = cy ? 0 : 1; cx * ny < nx * (ny - cy); ++cx) {
                const std::size_t at = ac_start + (ac_index >> 1);
                // ac_index is shared by the calls below, so they must run in the order the encoder
                // wrote. Running out of bytes returns a partial list and sets the flag, which has
                // to be checked before the pixel loops index these lists without bounds tests.
                if (at >= hash.size()) {
                    short_hash = true;
                    return ac;
                }
                const unsigned nibble = (hash[at] >> ((ac_index & 1) << 2)) & 15;
                ++ac_index;
                // Undoes the 0..1 mapping: 0 becomes -scale and 15 becomes +scale.
                ac.push_back((nibble / 7.5 - 1.0) * scale);
            }
        return ac;
    };
    const auto l_ac = decode_channel(lx, ly, l_scale);
    const auto p_ac = decode_channel(3, 3, p_scale * 1.25);
    const auto q_ac = decode_channel(3, 3, q_scale * 1.25);
    const auto a_ac = has_alpha ? decode_channel(5, 5, a_scale) : std::vector<double>{};
    if (short_hash) return std::unexpected(fmt::format("thumbhash of {} bytes is too short", hash.size()));

    const double ratio = static_cast<double>(stored_lx) / stored_ly;
    // The longer side is 32 pixels. Stored counts of 7 and 4 give a ratio of 1.75, so the picture
    // is 32 by 18, which only approximates the source's proportions.
    const auto w = static_cast<std::uint32_t>(std::floor((ratio > 1 ? 32.0 : 32.0 * ratio) + 0.5));
    const auto h = static_cast<std::uint32_t>(std::floor((ratio > 1 ? 32.0 / ratio : 32.0) + 0.5));
    if (w == 0 || h == 0) return std::unexpected(std::string("thumbhash header gives no size"));

    Picture out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    // The cosine tables serve all the channels, so they are sized for the widest: alpha needs 5
    // entries even when luminance uses 3.
    const std::uint32_t nfx = std::max(lx, has_alpha ? 5u : 3u);
    const std::uint32_t nfy = std::max(ly, has_alpha ? 5u : 3u);
    std::vector<double> fx(nfx), fy(nfy);
    // Rounded coefficients can push a sum outside 0..1, so it is clamped before the cast. The cast
    // truncates, so 0.5 becomes 127.
    auto to_byte = [](double v) { return static_cast<std::uint8_t>(std::max(0.0, 255.0 * std::min(1.0, v))); };
    for (std::uint32_t y = 0, i = 0; y < h; ++y) {
        for (std::uint32_t cy = 0; cy < nfy; ++cy) fy[cy] = std::cos(std::numbers::pi / h * (y + 0.5) * cy);
        for (std::uint32_t x = 0; x < w; ++x, i += 4) {
            double l = l_dc, p = p_dc, q = q_dc, a = a_dc;
            for (std::uint32_t cx = 0; cx < nfx; ++cx) fx[cx] = std::cos(std::numbers::pi / w * (x + 0.5) * cx);
            for (std::uint32_t cy = 0, j = 0; cy < ly; ++cy) {
                // A cosine multiplied by itself averages one half, so the encoder's means are
                // doubled to restore the amplitude.
                const double fy2 = fy[cy] * 2;
                for (std::uint32_t cx = cy ? 0 : 1; cx * ly < lx * (ly - cy); ++cx, ++j) l += l_ac[j] * fx[cx] * fy2;
            }
            for (std::uint32_t cy = 0, j = 0; cy < 3; ++cy) {
                const double fy2 = fy[cy] * 2;
                // For equal counts of 3 the triangle test reduces to cx < 3 - cy, so j visits the
                // terms in the order they were decoded.
                for (std::uint32_t cx = cy ? 0 : 1; cx < 3 - cy; ++cx, ++j) {
                    const double f = fx[cx] * fy2;
                    p += p_ac[j] * f;
                    q += q_ac[j] * f;
                }
            }
            if (has_alpha)
                for (std::uint32_t cy = 0, j = 0; cy < 5; ++cy) {
                    const double fy2 = fy[cy] * 2;
                    for (std::uint32_t cx = cy ? 0 : 1; cx < 5 - cy; ++cx, ++j) a += a_ac[j] * fx[cx] * fy2;
                }
            const double b = l - 2.0 / 3.0 * p;
            const double r = (3.0 * l - b + q) / 2.0;
            const double g = r - q;
            out.rgba[i] = to_byte(r);
            out.rgba[i + 1] = to_byte(g);
            out.rgba[i + 2] = to_byte(b);
            out.rgba[i + 3] = to_byte(a);
        }
    }
    return out;
}

}  // namespace pixorafe::ingest::thumbhash
