// The playback spectrum: band edges, the transform against FFTW, hops, smoothing and reset.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <numbers>
#include <random>

#include "media/spectrum.hpp"

using media::spectrum::kBands;
using media::spectrum::kFftSize;
using media::spectrum::Spectrum;
using Band = std::pair<std::uint32_t, std::uint32_t>;

TEST(Spectrum, BandEdges) {
    struct Case {
        std::uint32_t rate;
        std::size_t band;
        Band want;
    };
    const Case cases[] = {
        {48000, 0, {2, 3}},      {48000, 1, {3, 4}},      {48000, 2, {3, 4}},      {48000, 23, {410, 512}},
        {44100, 0, {2, 3}},      {44100, 23, {446, 557}}, {8000, 20, {1023, 1024}}, {8000, 21, {1023, 1024}},
        {8000, 22, {1023, 1024}}, {8000, 23, {1023, 1024}},
    };
    for (const auto& c : cases) {
        const Spectrum s(c.rate, 2);
        EXPECT_EQ(s.bands()[c.band], c.want) << c.rate << " Hz band " << c.band;
    }
    const Spectrum no_rate(0, 1), cd(48000, 2);
    for (const auto& b : no_rate.bands()) EXPECT_EQ(b, Band(1023, 1024));
    for (const auto& b : cd.bands()) EXPECT_GE(b.second, b.first + 1);
}

TEST(Spectrum, TransformEqualsFftw) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::array<float, kFftSize> re{}, im{};
    fftwf_complex* in = fftwf_alloc_complex(kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(kFftSize);
    fftwf_plan plan = fftwf_plan_dft_1d(int(kFftSize), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < kFftSize; ++i) {
        re[i] = dist(rng);
        im[i] = dist(rng);
        in[i][0] = re[i];
        in[i][1] = im[i];
    }
    media::spectrum::fft_2048(re, im);
    fftwf_execute(plan);
    double worst = 0;
    for (std::size_t k = 0; k < kFftSize; ++k) {
        // Relative to the size of the sums: 2048 terms of magnitude up to √2.
        worst = std::max({worst, std::abs(double(re[k]) - out[k][0]) / kFftSize,
                          std::abs(double(im[k]) - out[k][1]) / kFftSize});
    }
    EXPECT_LT(worst, 1e-4);
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

namespace {

// Interleaved frames of a sine of the given frequency and amplitude on every channel.
std::vector<float> sine(double hz, double amplitude, std::uint32_t rate, std::size_t frames, std::uint16_t channels) {
    std::vector<float> out;
    for (std::size_t f = 0; f < frames; ++f) {
        const float v = float(amplitude * std::sin(2 * std::numbers::pi * hz * double(f) / rate));
        for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

}  // namespace

TEST(Spectrum, HopsAndTheRise) {
    // Band 0 at 48 kHz is bin 2 alone. A loud tone there puts the target at 1 (clamped) from the
    // first window on: the level reads 0.6 after one hop and 0.84 after two.
    const double hz = 2.0 * 24000.0 / 1024.0;
    const auto tone = sine(hz, 8.0, 48000, 3 * 1024, 2);
    Spectrum s(48000, 2);
    s.compute_spectrum(std::span(tone).first(2 * 1024 - 1));  // less than a hop: nothing yet
    EXPECT_EQ(s.levels()[0], 0.0f);
    s.compute_spectrum(std::span(tone).subspan(2 * 1024 - 1, 1));
    EXPECT_FLOAT_EQ(s.levels()[0], 0.6f);
    s.compute_spectrum(std::span(tone).subspan(2 * 1024, 2 * 1024));
    EXPECT_FLOAT_EQ(s.levels()[0], 0.84f);
    s.reset();
    for (float l : s.levels()) EXPECT_EQ(l, 0.0f);
}

TEST(Spectrum, RiseFallAndSilence) {
    const double hz = 2.0 * 24000.0 / 1024.0;  // bin 2: band 0 alone at 48 kHz
    // A long tone: after the window fills, each hop moves 60 % of the way up.
    Spectrum s(48000, 1);
    const auto tone = sine(hz, 1.0, 48000, 40 * 1024, 1);
    s.compute_spectrum(tone);  // 40 hops in one call
    EXPECT_NEAR(s.levels()[0], 1.0f, 1e-3f);
    // Silence: every target 0, so a level falls to 88 % per hop.
    const std::vector<float> quiet(1024, 0.0f);
    s.compute_spectrum(quiet);
    s.compute_spectrum(quiet);
    s.compute_spectrum(quiet);  // the window is now silent throughout
    const float before = s.levels()[0];
    s.compute_spectrum(quiet);
    EXPECT_NEAR(s.levels()[0], before * 0.88f, 1e-6f);

    // Stereo channels that are exact opposites down-mix to silence.
    Spectrum st(48000, 2);
    std::vector<float> opposite;
    for (float v : sine(1000, 1.0, 48000, 4096, 1)) {
        opposite.push_back(v);
        opposite.push_back(-v);
    }
    st.compute_spectrum(opposite);
    for (float l : st.levels()) EXPECT_EQ(l, 0.0f);
}

TEST(Spectrum, TenHopsAtOnceEqualTenCalls) {
    const auto tone = sine(3000, 0.25, 44100, 10 * 1024, 2);
    Spectrum once(44100, 2), apart(44100, 2);
    once.compute_spectrum(tone);
    for (int h = 0; h < 10; ++h) apart.compute_spectrum(std::span(tone).subspan(h * 2048, 2048));
    EXPECT_EQ(once.levels(), apart.levels());
    // After a reset the next analysis starts from silence: equal to a fresh analyser.
    once.reset();
    Spectrum fresh(44100, 2);
    once.compute_spectrum(std::span(tone).first(2048));
    fresh.compute_spectrum(std::span(tone).first(2048));
    EXPECT_EQ(once.levels(), fresh.levels());
    EXPECT_GT(once.levels()[20], 0.0f);  // 3 kHz sits near the top bands
}

TEST(Spectrum, LevelsEqualTheFullComplexTransform) {
    // The analyser takes the real-input shortcut; its levels must be those of the plain 2048-point
    // transform of the windowed history.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> mono(2048);
    for (float& x : mono) x = dist(rng) * 0.3f + 0.5f * std::sin(float(&x - mono.data()) * 0.07f);
    Spectrum s(44100, 1);
    s.compute_spectrum(mono);  // two hops: the history is exactly these 2048 samples
    // Reference: both hops by hand, the plain transform and the band rule.
    std::array<float, kBands> want{};
    for (int hop = 0; hop < 2; ++hop) {
        std::array<float, kFftSize> re{}, im{};
        for (std::size_t t = 0; t < kFftSize; ++t) {
            // History after hop h: silence then the first (h + 1) × 1024 samples, oldest first.
            const std::ptrdiff_t src = std::ptrdiff_t(t) - std::ptrdiff_t(kFftSize) + std::ptrdiff_t((hop + 1) * 1024);
            const float x = src >= 0 ? mono[std::size_t(src)] : 0.0f;
            re[t] = (0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * float(t) / float(kFftSize))) * x;
        }
        media::spectrum::fft_2048(re, im);
        for (std::size_t b = 0; b < kBands; ++b) {
            const auto [first, end] = s.bands()[b];
            float sum = 0;
            for (auto k = first; k < end; ++k) sum += std::sqrt(re[k] * re[k] + im[k] * im[k]);
            const float db = 20.0f * std::log10(std::max(sum / (float(end - first) * 512.0f), 1e-6f));
            const float target = std::clamp((float(b) * 18.0f / 23.0f + db + 60.0f) / 60.0f, 0.0f, 1.0f);
            want[b] += (target - want[b]) * (target > want[b] ? 0.6f : 0.12f);
        }
    }
    for (std::size_t b = 0; b < kBands; ++b) EXPECT_NEAR(s.levels()[b], want[b], 1e-4f) << b;
}
