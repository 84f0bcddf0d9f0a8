#include "media/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace media::spectrum {

namespace {

constexpr float kLowestEdge = 60.0f;
constexpr float kEdgeRatio = 200.0f;
constexpr float kMagnitudeScale = 512.0f;
constexpr float kFloor = 1e-6f;
constexpr float kTiltDb = 18.0f;
constexpr float kRangeDb = 60.0f;
constexpr float kRise = 0.6f;
constexpr float kFall = 0.12f;

// Truncation towards zero, negative and NaN giving 0, too large the largest value.
std::uint32_t to_bin(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// The Hann window, computed once.
const std::array<float, kFftSize>& window() {
    static const std::array<float, kFftSize> w = [] {
        std::array<float, kFftSize> out{};
        for (std::size_t t = 0; t < kFftSize; ++t) {
            out[t] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(t) / float(kFftSize));
        }
        return out;
    }();
    return w;
}

// Bit-reversed positions and the twiddles e^(-2πik/2048), computed once: the transform's inner
// loops then only load them.
struct Tables {
    std::array<std::uint16_t, kFftSize> reversed{};
    // The twiddles of the span of half-length h at [h, 2h): contiguous, so each span's butterflies
    // run over plain arrays.
    std::array<float, kFftSize> cos{}, sin{};
};

const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        for (std::size_t i = 0; i < kFftSize; ++i) {
            std::size_t r = 0;
            for (int b = 0; b < 11; ++b) r |= ((i >> b) & 1u) << (10 - b);
            out.reversed[i] = static_cast<std::uint16_t>(r);
        }
        for (std::size_t half = 1; half < kFftSize; half <<= 1) {
            for (std::size_t k = 0; k < half; ++k) {
                const double a = -std::numbers::pi * double(k) / double(half);
                out.cos[half + k] = float(std::cos(a));
                out.sin[half + k] = float(std::sin(a));
            }
        }
        return out;
    }();
    return t;
}

}  // namespace

void fft_2048(std::span<float, kFftSize> re, std::span<float, kFftSize> im) {
    const Tables& t = tables();
    for (std::size_t i = 0; i < kFftSize; ++i) {
        const std::size_t j = t.reversed[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Spans of 2 and 4 need no products (twiddles 1 and −i): one pass over all of them.
    float* __restrict r = re.data();
    float* __restrict m = im.data();
    for (std::size_t g = 0; g < kFftSize; g += 4) {
        const float r0 = r[g] + r[g + 1], i0 = m[g] + m[g + 1];
        const float r1 = r[g] - r[g + 1], i1 = m[g] - m[g + 1];
        const float r2 = r[g + 2] + r[g + 3], i2 = m[g + 2] + m[g + 3];
        const float r3 = r[g + 2] - r[g + 3], i3 = m[g + 2] - m[g + 3];
        r[g] = r0 + r2;
        m[g] = i0 + i2;
        r[g + 2] = r0 - r2;
        m[g + 2] = i0 - i2;
        // (r3, i3) × −i = (i3, −r3)
        r[g + 1] = r1 + i3;
        m[g + 1] = i1 - r3;
        r[g + 3] = r1 - i3;
        m[g + 3] = i1 + r3;
    }
    for (std::size_t len = 8; len <= kFftSize; len <<= 1) {
        const std::size_t half = len / 2;
        const float* __restrict wr = t.cos.data() + half;
        const float* __restrict wi = t.sin.data() + half;
        for (std::size_t group = 0; group < kFftSize; group += len) {
            float* __restrict ar = re.data() + group;
            float* __restrict ai = im.data() + group;
            float* __restrict br = ar + half;
            float* __restrict bi = ai + half;
            for (std::size_t i = 0; i < half; ++i) {
                const float tr = wr[i] * br[i] - wi[i] * bi[i];
                const float ti = wr[i] * bi[i] + wi[i] * br[i];
                br[i] = ar[i] - tr;
                bi[i] = ai[i] - ti;
                ar[i] += tr;
                ai[i] += ti;
            }
        }
    }
}

Spectrum::Spectrum(std::uint32_t sample_rate, std::uint16_t channels) : channels_(std::max<std::uint32_t>(channels, 1)) {
    const float nyquist = float(std::max<std::uint32_t>(sample_rate, 1)) * 0.5f;
    auto bin = [&](float x) { return to_bin(((std::pow(kEdgeRatio, x) * kLowestEdge) / nyquist) * 1024.0f); };
    for (std::size_t b = 0; b < kBands; ++b) {
        const std::uint32_t low = bin(float(b) / float(kBands));
        const std::uint32_t high = bin(float(b + 1) / float(kBands));
        const std::uint32_t first = std::min<std::uint32_t>(low, 1023);
        const std::uint64_t end = std::min<std::uint64_t>(std::max<std::uint64_t>(high, std::uint64_t(low) + 1), 1024);
        bands_[b] = {first, static_cast<std::uint32_t>(end)};
    }
    pending_.reserve(channels_ * kHop * 2);
}

void Spectrum::reset() {
    pending_.clear();
    pending_at_ = 0;
    history_.fill(0.0f);
    write_ = 0;
    levels_.fill(0.0f);
}

void Spectrum::compute_spectrum(std::span<const float> samples) {
    // Consumed samples are dropped before appending, so the buffer stays near one hop.
    if (pending_at_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
        pending_at_ = 0;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    const std::size_t hop = std::size_t(channels_) * kHop;
    while (pending_.size() - pending_at_ >= hop) {
        const float* p = pending_.data() + pending_at_;
        for (std::size_t f = 0; f < kHop; ++f) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels_; ++c) sum += p[f * channels_ + c];
            history_[write_] = sum / float(channels_);
            write_ = (write_ + 1) % kFftSize;
        }
        pending_at_ += hop;
        analyse();
    }
}

void Spectrum::analyse() {
    const auto& w = window();
    // Oldest sample first: the ring from the write position on, then its start.
    const std::size_t tail = kFftSize - write_;
    for (std::size_t t = 0; t < tail; ++t) re_[t] = w[t] * history_[write_ + t];
    for (std::size_t t = tail; t < kFftSize; ++t) re_[t] = w[t] * history_[t - tail];
    im_.fill(0.0f);
    fft_2048(re_, im_);
    for (std::size_t b = 0; b < kBands; ++b) {
        const auto [first, end] = bands_[b];
        float sum = 0.0f;
        for (std::uint32_t k = first; k < end; ++k) sum += std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]);
        const float m = sum / (float(end - first) * kMagnitudeScale);
        const float db = 20.0f * std::log10(std::max(m, kFloor));
        const float target = std::clamp((float(b) * kTiltDb / 23.0f + db + kRangeDb) / kRangeDb, 0.0f, 1.0f);
        levels_[b] += (target - levels_[b]) * (target > levels_[b] ? kRise : kFall);
    }
}

}  // namespace media::spectrum
