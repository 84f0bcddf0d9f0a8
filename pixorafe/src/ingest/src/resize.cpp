/*
 * Scales an RGBA byte image with a Lanczos filter in two passes, rows first and then columns,
 * skipping a pass whose dimension does not change. Each pass first builds a table of fixed-point
 * weights, then in_bands spreads its rows over threads that only read that table. Images with
 * transparency are premultiplied before the passes and divided back afterwards, so everything in
 * between works on premultiplied bytes.
 */
#include "pixorafe/ingest/resize.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace pixorafe::ingest::resize {
namespace {

// Kernel radius, shared by lanczos3 and make_taps: with different values the table would cut off
// weights or gather zeros.
constexpr int kSupport = 3;
// Fixed-point precision of the weights; 255 * (sum of |weights| < 2) * 2^22 stays within 32 bits.
constexpr int kPrecision = 22;

// Output index i uses weights[i * stride] onwards, count[i] of them. make_taps clips start + count
// to the source length, which is what lets both passes read without bounds checks.
struct Taps {
    std::vector<std::uint32_t> start;  // first source index per output index
    std::vector<std::uint32_t> count;  // number of taps per output index
    std::vector<std::int32_t> weights; // `stride` slots per output index
    std::uint32_t stride = 0;
};

// Weights of every output index over the source indices, normalised to 1 << kPrecision.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
    // Shrinking widens the kernel so that every source pixel contributes; enlarging keeps its
    // natural width. From 4000 to 1000, scale is 4, support 12 and stride 25; from 100 to 200,
    // scale is 0.5, but support stays 3 and stride is 7.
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
        // Pixel centres lie at half positions. At scale 4, index 10 has centre 42 and takes
        // sources 30 to 53; index 0 has centre 2, and its range is clipped to 0 to 13.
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
        // Dividing by the sum keeps flat areas at their value even at the borders, where clipping
        // removed taps. A zero sum leaves the weights at 0.
        if (sum != 0)
            for (std::uint32_t k = 0; k < n; ++k)
                dst[k] = static_cast<std::int32_t>(std::lround(w[k] / sum * (1 << kPrecision)));
        t.start[i] = static_cast<std::uint32_t>(lo);
        t.count[i] = n;
    }
    return t;
}

// Adds one half before the shift, so 1.5 in fixed point becomes 2. The clamp is needed because the
// kernel's negative lobes can push a result below 0 or above 255.
inline std::uint8_t clamp8(std::int32_t acc) {
    acc = (acc + (1 << (kPrecision - 1))) >> kPrecision;
    return static_cast<std::uint8_t>(std::clamp(acc, 0, 255));
}

// Runs band(first, end) over [0, rows) cut into at most `threads` bands, one on the calling thread. A
// thread that cannot be started leaves its band to the caller.
template <class Band>
void in_bands(std::uint32_t rows, unsigned threads, const Band& band) {
    threads = std::max(1u, std::min(threads, rows));
    if (threads == 1) return band(0u, rows);
    // A band that throws (out of memory) hands its exception to the caller, after every band is joined.
    std::vector<std::exception_ptr> failed(threads);
    std::vector<std::thread> helpers;
    // Joins the helpers if the caller's own band throws, since destroying a joinable thread ends
    // the program. It is declared after `failed` and `helpers`, so it is destroyed before them.
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads) t.join();
        }
    } join_all{helpers};
    helpers.reserve(threads - 1);
    std::uint32_t first = 0;
    for (unsigned k = 0; k + 1 < threads; ++k) {
        // The 64-bit product cannot overflow. 10 rows on 4 threads end at 2, 5 and 7, and the
        // caller takes 7 to 10.
        const auto end = static_cast<std::uint32_t>(std::uint64_t{rows} * (k + 1) / threads);
        // Captures k, first and end by value because the loop changes them while helpers run. Each
        // band writes only its own slot of `failed`, so no lock is needed.
        auto run = [&band, &failed, k, first, end]() noexcept {
            try {
                band(first, end);
            } catch (...) {
                failed[k] = std::current_exception();
            }
        };
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            run();
        }
        first = end;
    }
    band(first, rows);
    for (auto& h : helpers) h.join();
    // Leaves JoinAll nothing to join a second time, which would throw from its destructor.
    helpers.clear();
    for (auto& e : failed)
        if (e) std::rethrow_exception(e);
}

// Resamples rows [first, end) horizontally: rows of sw pixels into rows of dw pixels.
void horizontal(const std::uint8_t* src, std::uint32_t sw, std::uint32_t first, std::uint32_t end, std::uint8_t* dst,
                std::uint32_t dw, const Taps& t) {
    for (std::uint32_t y = first; y < end; ++y) {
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

// Resamples columns into output rows [first, end): source rows of `row_bytes` into dh rows.
void vertical(const std::uint8_t* src, std::size_t row_bytes, std::uint8_t* dst, std::uint32_t first, std::uint32_t end,
              const Taps& t) {
    // Adds up whole rows at a time, so memory is read in order rather than column by column. Each
    // band has its own accumulator.
    std::vector<std::int32_t> acc(row_bytes);
    for (std::uint32_t y = first; y < end; ++y) {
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

// Is 1 at the centre, near 0 at whole distances and negative between 1 and 2: about -0.135 at 1.5.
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
                                                                    std::uint32_t dw, std::uint32_t dh,
                                                                    unsigned threads) {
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
        // A fully opaque image skips both conversions, and with them a copy and their rounding
        // loss.
        for (std::size_t i = 3; i < src.size(); i += 4)
            if (src[i] != 255) return false;
        return true;
    }();
    std::vector<std::uint8_t> premultiplied;
    const std::uint8_t* in = src.data();
    if (!opaque) {
        premultiplied.assign(src.begin(), src.end());
        for (std::size_t i = 0; i < premultiplied.size(); i += 4) {
            // Rounds to nearest: colour 200 at alpha 128 becomes 100, which the division at the
            // end turns into 199.
            unsigned a = premultiplied[i + 3];
            for (int c = 0; c < 3; ++c)
                premultiplied[i + c] = static_cast<std::uint8_t>((premultiplied[i + c] * a + 127) / 255);
        }
        in = premultiplied.data();
    }

    std::vector<std::uint8_t> out(std::size_t{dw} * dh * 4);
    if (sw == dw && sh == dh) {
        std::copy(in, in + src.size(), out.begin());
    } else {
        // Each pass writes only its own rows: bands need no locking.
        const std::uint8_t* columns = in;
        std::vector<std::uint8_t> tmp;
        if (sw != dw) {
            const Taps taps = make_taps(sw, dw);
            std::uint8_t* rows_out = out.data();
            // With both sizes changing, the first pass fills `tmp`, dw wide and still sh high, for
            // the second to read. Otherwise it writes straight to `out`.
            if (sh != dh) {
                tmp.resize(std::size_t{dw} * sh * 4);
                rows_out = tmp.data();
                columns = tmp.data();
            }
            in_bands(sh, threads, [&](std::uint32_t first, std::uint32_t end) {
                horizontal(in, sw, first, end, rows_out, dw, taps);
            });
        }
        if (sh != dh) {
            const Taps taps = make_taps(sh, dh);
            in_bands(dh, threads, [&](std::uint32_t first, std::uint32_t end) {
                vertical(columns, std::size_t{dw} * 4, out.data(), first, end, taps);
            });
        }
    }

    if (!opaque) {
        for (std::size_t i = 0; i < out.size(); i += 4) {
            // Overshoot can leave a colour above its alpha: 60 at alpha 50 gives 306, hence the
            // cap at 255. Zero alpha has no colour to recover and would divide by zero.
            unsigned a = out[i + 3];
            for (int c = 0; c < 3; ++c)
                out[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
        }
    }
    return out;
}

}  // namespace pixorafe::ingest::resize
