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

// Bit-reversed positions (for 2048 and for 1024 points) and the twiddles, computed once: the
// transform's inner loops then only load them.
struct Tables {
    std::array<std::uint16_t, kFftSize> reversed{};
    std::array<std::uint16_t, kFftSize / 2> reversed_half{};
    // The twiddles e^(-πik/h) of the span of half-length h at [h, 2h): contiguous, so each span's
    // butterflies run over plain arrays. Entry 1024 + k is e^(-2πik/2048).
    std::array<float, kFftSize> cos{}, sin{};
};

std::uint16_t reverse_bits(std::size_t i, int bits) {
    std::size_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    return static_cast<std::uint16_t>(r);
}

const Tables& tables() {
    static const Tables t = [] {
        Tables out;
        for (std::size_t i = 0; i < kFftSize; ++i) out.reversed[i] = reverse_bits(i, 11);
        for (std::size_t i = 0; i < kFftSize / 2; ++i) out.reversed_half[i] = reverse_bits(i, 10);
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

// Radix-2 transform of n = 1024 or 2048 complex values in place.
void fft_in_place(float* __restrict r, float* __restrict m, std::size_t n, const std::uint16_t* reversed) {
    const Tables& t = tables();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = reversed[i];
        if (i < j) {
            std::swap(r[i], r[j]);
            std::swap(m[i], m[j]);
        }
    }
    // Spans of 2 and 4 need no products (twiddles 1 and −i): one pass over all of them.
    for (std::size_t g = 0; g < n; g += 4) {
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
    for (std::size_t len = 8; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        const float* __restrict wr = t.cos.data() + half;
        const float* __restrict wi = t.sin.data() + half;
        for (std::size_t group = 0; group < n; group += len) {
            float* __restrict ar = r + group;
            float* __restrict ai = m + group;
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

}  // namespace

void fft_2048(std::span<float, kFftSize> re, std::span<float, kFftSize> im) {
    fft_in_place(re.data(), im.data(), kFftSize, tables().reversed.data());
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
    history_.fill(0.0f);
    write_ = 0;
    levels_.fill(0.0f);
}

void Spectrum::compute_spectrum(std::span<const float> samples) {
    const std::size_t hop = std::size_t(channels_) * kHop;
    // Down-mixes one hop into the history ring and analyses it.
    auto take_hop = [&](const float* p) {
        for (std::size_t f = 0; f < kHop; ++f) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels_; ++c) sum += p[f * channels_ + c];
            history_[write_] = sum / float(channels_);
            write_ = (write_ + 1) % kFftSize;
        }
        analyse();
    };
    std::size_t at = 0;
    if (!pending_.empty()) {
        // Complete the waiting hop first.
        const std::size_t need = std::min(hop - pending_.size(), samples.size());
        pending_.insert(pending_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(need));
        at = need;
        if (pending_.size() < hop) return;
        take_hop(pending_.data());
        pending_.clear();
    }
    // Whole hops straight from the caller's buffer; the remainder waits.
    for (; samples.size() - at >= hop; at += hop) take_hop(samples.data() + at);
    pending_.insert(pending_.end(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
}

void Spectrum::analyse() {
    const auto& w = window();
    // Oldest sample first: the ring from the write position on, then its start.
    const std::size_t tail = kFftSize - write_;
    for (std::size_t t = 0; t < tail; ++t) re_[t] = w[t] * history_[write_ + t];
    for (std::size_t t = tail; t < kFftSize; ++t) re_[t] = w[t] * history_[t - tail];
    // The input is real: its 2048-point transform comes from a 1024-point one of the even samples
    // as real and the odd ones as imaginary parts, then one pass that separates the two halves.
    // Bins 0 to 1023 are all the bands read.
    constexpr std::size_t kHalf = kFftSize / 2;
    std::array<float, kHalf> zr, zi;
    for (std::size_t k = 0; k < kHalf; ++k) {
        zr[k] = re_[2 * k];
        zi[k] = re_[2 * k + 1];
    }
    fft_in_place(zr.data(), zi.data(), kHalf, tables().reversed_half.data());
    const Tables& t = tables();
    const std::size_t used = bands_.back().second;  // the top band ends highest
    for (std::size_t k = 0; k < used; ++k) {
        const std::size_t k2 = (kHalf - k) & (kHalf - 1);
        const float cr = zr[k2], ci = -zi[k2];  // conj(Z[N/2 − k])
        const float er = 0.5f * (zr[k] + cr), ei = 0.5f * (zi[k] + ci);
        const float od_r = 0.5f * (zi[k] - ci), od_i = -0.5f * (zr[k] - cr);
        const float wr = t.cos[kHalf + k], wi = t.sin[kHalf + k];
        re_[k] = er + (wr * od_r - wi * od_i);
        im_[k] = ei + (wr * od_i + wi * od_r);
    }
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
