#include "pixorafe/ingest/resize.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

namespace pixorafe::ingest::resize {
namespace {

constexpr int kSupport = 3;
// Fixed-point precision of the weights; 255 * (sum of |weights| < 2) * 2^22 stays within 32 bits.
constexpr int kPrecision = 22;

struct Taps {
    std::vector<std::uint32_t> start;  // first source index per output index
    std::vector<std::uint32_t> count;  // number of taps per output index
    std::vector<std::int32_t> weights; // `stride` slots per output index
    std::uint32_t stride = 0;
};

// Weights of every output index over the source indices, normalised to 1 << kPrecision.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
    const double scale = static_cast<double>(in) / out;
    const double filter_scale = std::max(scale, 1.0);
    const double support = kSupport * filter_scale;
    Taps t;
    t.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    t.start.resize(out);
    t.count.resize(out);
    t.weights.assign(std::size_t{out} * t.stride, 0);
    std::vector<double> w(t.stride);
    for (std::uint32_t i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        auto lo = static_cast<std::int64_t>(center - support + 0.5);
        auto hi = static_cast<std::int64_t>(center + support + 0.5);
        lo = std::max<std::int64_t>(lo, 0);
        hi = std::min<std::int64_t>(hi, in);
        std::uint32_t n = static_cast<std::uint32_t>(std::max<std::int64_t>(hi - lo, 0));
        n = std::min(n, t.stride);
        double sum = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            w[k] = lanczos3((static_cast<double>(lo + k) - center + 0.5) / filter_scale);
            sum += w[k];
        }
        std::int32_t* dst = &t.weights[std::size_t{i} * t.stride];
        if (sum != 0)
            for (std::uint32_t k = 0; k < n; ++k)
                dst[k] = static_cast<std::int32_t>(std::lround(w[k] / sum * (1 << kPrecision)));
        t.start[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = n;
    }
    return t;
}

inline std::uint8_t clamp8(std::int32_t acc) {
    acc = (acc + (1 << (kPrecision - 1))) >> kPrecision;
    return static_cast<std::uint8_t>(std::clamp(acc, 0, 255));
}

// Resamples every row horizontally: rows of sw pixels into rows of dw pixels.
void horizontal(const std::uint8_t* src, std::uint32_t sw, std::uint32_t rows, std::uint8_t* dst, std::uint32_t dw,
                const Taps& t) {
    for (std::uint32_t y = 0; y < rows; ++y) {
        const std::uint8_t* row = src + std::size_t{y} * sw * 4;
        std::uint8_t* out = dst + std::size_t{y} * dw * 4;
        for (std::uint32_t x = 0; x < dw; ++x) {
            const std::int32_t* w = &t.weights[std::size_t{x} * t.stride];
            const std::uint8_t* p = row + std::size_t{t.start[x]} * 4;
            std::int32_t r = 0, g = 0, b = 0, a = 0;
            for (std::uint32_t k = 0, n = t.count[x]; k < n; ++k, p += 4) {
                r += p[0] * w[k];
                g += p[1] * w[k];
                b += p[2] * w[k];
                a += p[3] * w[k];
            }
            out[x * 4 + 0] = clamp8(r);
            out[x * 4 + 1] = clamp8(g);
            out[x * 4 + 2] = clamp8(b);
            out[x * 4 + 3] = clamp8(a);
        }
    }
}

// Resamples columns: sh rows of `row_bytes` into dh rows.
void vertical(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst, std::uint32_t dh, const Taps& t) {
    std::vector<std::int32_t> acc(row_bytes);
    for (std::uint32_t y = 0; y < dh; ++y) {
        std::fill(acc.begin(), acc.end(), 0);
        const std::int32_t* w = &t.weights[std::size_t{y} * t.stride];
        for (std::uint32_t k = 0, n = t.count[y]; k < n; ++k) {
            const std::uint8_t* row = src + (std::size_t{t.start[y]} + k) * row_bytes;
            const std::int32_t wk = w[k];
            for (std::size_t i = 0; i < row_bytes; ++i) acc[i] += row[i] * wk;
        }
        std::uint8_t* out = dst + std::size_t{y} * row_bytes;
        for (std::size_t i = 0; i < row_bytes; ++i) out[i] = clamp8(acc[i]);
    }
}

}  // namespace

double lanczos3(double x) {
    auto sinc = [](double v) {
        if (v == 0.0) return 1.0;
        v *= std::numbers::pi;
        return std::sin(v) / v;
    };
    if (x <= -kSupport || x >= kSupport) return 0.0;
    return sinc(x) * sinc(x / kSupport);
}

std::expected<std::vector<std::uint8_t>, ResizeError> lanczos3_rgba(std::span<const std::uint8_t> src,
                                                                    std::uint32_t sw, std::uint32_t sh,
                                                                    std::uint32_t dw, std::uint32_t dh) {
    if (sw == 0 || sh == 0)
        return std::unexpected(ResizeError{ResizeError::Kind::Source, fmt::format("image is {}x{}", sw, sh)});
    if (src.size() != std::size_t{sw} * sh * 4)
        return std::unexpected(ResizeError{
            ResizeError::Kind::Source,
            fmt::format("buffer holds {} bytes, {}x{} RGBA needs {}", src.size(), sw, sh, std::size_t{sw} * sh * 4)});
    if (dw == 0 || dh == 0)
        return std::unexpected(ResizeError{ResizeError::Kind::Resize, fmt::format("destination is {}x{}", dw, dh)});

    // Colour times alpha while filtering, so transparent pixels do not bleed their colour.
    const bool opaque = [&] {
        for (std::size_t i = 3; i < src.size(); i += 4)
            if (src[i] != 255) return false;
        return true;
    }();
    std::vector<std::uint8_t> premultiplied;
    const std::uint8_t* in = src.data();
    if (!opaque) {
        premultiplied.assign(src.begin(), src.end());
        for (std::size_t i = 0; i < premultiplied.size(); i += 4) {
            unsigned a = premultiplied[i + 3];
            for (int c = 0; c < 3; ++c)
                premultiplied[i + c] = static_cast<std::uint8_t>((premultiplied[i + c] * a + 127) / 255);
        }
        in = premultiplied.data();
    }

    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    if (sw == dw && sh == dh) {
        std::copy(in, in + src.size(), out.begin());
    } else if (sw == dw) {
        vertical(in, std::size_t{sw} * 4, out.data(), dh, make_taps(sh, dh));
    } else if (sh == dh) {
        horizontal(in, sw, sh, out.data(), dw, make_taps(sw, dw));
    } else {
        std::vector<std::uint8_t> tmp(std::size_t{dw} * sh * 4);
        horizontal(in, sw, sh, tmp.data(), dw, make_taps(sw, dw));
        vertical(tmp.data(), std::size_t{dw} * 4, out.data(), dh, make_taps(sh, dh));
    }

    if (!opaque) {
        for (std::size_t i = 0; i < out.size(); i += 4) {
            unsigned a = out[i + 3];
            for (int c = 0; c < 3; ++c)
                out[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
        }
    }
    return out;
}

}  // namespace pixorafe::ingest::resize
