#include "media/video/yuv.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

namespace media::video::yuv {

namespace {

constexpr std::uint64_t kThreadedPixels = 500000;
constexpr unsigned kMaxThreads = 8;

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

std::optional<unsigned> available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    if (hc == 0) return std::nullopt;
    return hc;
}

// Runs convert(first, end, out_band) over bands of rows, on scoped threads when the picture is large.
template <class F>
void run_banded(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out, F&& convert) {
    const std::uint64_t pixels = std::uint64_t(width) * height;
    const unsigned n = conversion_threads(pixels, pixels < kThreadedPixels ? std::nullopt : available_parallelism());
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

inline std::int32_t reduce(std::uint32_t sample, std::uint32_t shift, std::uint32_t round) {
    std::uint32_t v = (sample + round) >> shift;
    return static_cast<std::int32_t>(v > 255 ? 255 : v);
}

template <bool Wide, bool Mono>
void rows_impl(const YuvPlanes& p, std::uint32_t first, std::uint32_t end, std::uint32_t xs, std::uint32_t ys,
               std::uint32_t width, std::uint8_t* out) {
    const std::uint32_t shift = Wide ? p.bit_depth - 8 : 0;
    const std::uint32_t round = Wide ? (1u << (shift - 1)) : 0;
    for (std::uint32_t r = first; r < end; ++r) {
        const std::uint8_t* yrow = p.y.data() + std::int64_t(r) * p.y_stride;
        const std::uint8_t* urow = nullptr;
        const std::uint8_t* vrow = nullptr;
        if constexpr (!Mono) {
            urow = p.u.data() + std::int64_t(r >> ys) * p.uv_stride;
            vrow = p.v.data() + std::int64_t(r >> ys) * p.uv_stride;
        }
        std::uint8_t* o = out + std::size_t(r - first) * width * 4;
        for (std::uint32_t c = 0; c < width; ++c, o += 4) {
            std::int32_t y, u = 128, v = 128;
            if constexpr (Wide) {
                auto rd = [](const std::uint8_t* row, std::uint32_t i) {
                    return std::uint32_t(row[2 * i]) | (std::uint32_t(row[2 * i + 1]) << 8);
                };
                y = reduce(rd(yrow, c), shift, round);
                if constexpr (!Mono) {
                    u = reduce(rd(urow, c >> xs), shift, round);
                    v = reduce(rd(vrow, c >> xs), shift, round);
                }
            } else {
                y = yrow[c];
                if constexpr (!Mono) {
                    u = urow[c >> xs];
                    v = vrow[c >> xs];
                }
            }
            put_pixel(o, y, u, v);
        }
    }
}

}  // namespace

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
    const bool wide = p.bit_depth > 8;
    const bool mono = p.layout == ChromaLayout::I400;
    if (wide) {
        mono ? rows_impl<true, true>(p, first, end, xs, ys, width, out.data())
             : rows_impl<true, false>(p, first, end, xs, ys, width, out.data());
    } else {
        mono ? rows_impl<false, true>(p, first, end, xs, ys, width, out.data())
             : rows_impl<false, false>(p, first, end, xs, ys, width, out.data());
    }
}

std::vector<std::uint8_t> yuv_to_rgba(const YuvPlanes& p) {
    const auto shifts = layout_shifts(p.layout);
    std::vector<std::uint8_t> out(std::size_t(p.width) * p.height * 4);
    run_banded(p.width, p.height, out, [&](std::uint32_t first, std::uint32_t end, std::span<std::uint8_t> band) {
        yuv_rows_to_rgba(p, first, end, shifts.x, shifts.y, p.width, band);
    });
    return out;
}

std::vector<std::uint8_t> nv12_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                                       std::span<const std::uint8_t> uv, std::size_t uv_stride, std::uint32_t width,
                                       std::uint32_t height) {
    std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
    run_banded(width, height, out, [&](std::uint32_t first, std::uint32_t end, std::span<std::uint8_t> band) {
        for (std::uint32_t r = first; r < end; ++r) {
            const std::uint8_t* yrow = y.data() + std::size_t(r) * y_stride;
            const std::uint8_t* crow = uv.data() + std::size_t(r / 2) * uv_stride;
            std::uint8_t* o = band.data() + std::size_t(r - first) * width * 4;
            for (std::uint32_t c = 0; c < width; ++c, o += 4) {
                const std::uint32_t pair = c & ~1u;
                put_pixel(o, yrow[c], crow[pair], crow[pair + 1]);
            }
        }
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
