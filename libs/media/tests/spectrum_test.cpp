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
