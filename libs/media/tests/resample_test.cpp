// Resampling to 48 kHz across packet edges, the stereo down-mix matrix and packet times.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "media/transcode/audio.hpp"

using namespace media::transcode;

namespace {

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t frames, std::size_t from = 0) {
    std::vector<float> v;
    for (std::size_t i = from; i < from + frames; ++i) v.push_back(float(std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
    return v;
}

}  // namespace

TEST(Resample, TenSecondsAt44100MakeTenSecondsAt48000WithoutSeams) {
    const std::size_t total = 441000;
    const auto in = tone(1000, 44100, total);
    // In packets of 1152 frames, as MP3 hands them over.
    Resampler48k split(44100, 1);
    std::vector<float> a;
    for (std::size_t at = 0; at < total; at += 1152) {
        split.push(std::span(in).subspan(at, std::min<std::size_t>(1152, total - at)), a);
    }
    split.finish(a);
    EXPECT_NEAR(double(a.size()), 480000.0, 1.0);
    // The same as one call over everything: packet edges leave no trace.
    Resampler48k whole(44100, 1);
    std::vector<float> b;
    whole.push(in, b);
    whole.finish(b);
    EXPECT_EQ(a, b);
    // And the 1 kHz tone itself at 48 kHz: level and phase kept (the very last frame only holds
    // the last input frame, with nothing after it to blend with).
    const auto want = tone(1000, 48000, a.size());
    double err = 0, power = 0;
    for (std::size_t i = 0; i + 1 < a.size(); ++i) {
        err = std::max(err, std::abs(double(a[i]) - want[i]));
        power += double(a[i]) * a[i];
    }
    EXPECT_LT(err, 2.6e-3);  // linear interpolation's bound: (2π · 1000 / 44100)² / 8
    EXPECT_NEAR(10 * std::log10(power / double(a.size()) * 2), 0.0, 0.2);
}

TEST(Resample, StereoAndShortPackets) {
    Resampler48k r(24000, 2);
    std::vector<float> out;
    const std::vector<float> frames = {0, 1, 1, 0, 0.5f, 0.5f};  // three stereo frames
    for (std::size_t f = 0; f < 3; ++f) r.push(std::span(frames).subspan(f * 2, 2), out);  // one frame a call
    r.finish(out);
    // Twice the rate: every input frame and the midpoints between them.
    const std::vector<float> want = {0, 1, 0.5f, 0.5f, 1, 0, 0.75f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_EQ(out, want);
    std::vector<float> none;
    Resampler48k empty(44100, 2);
    empty.push({}, none);
    empty.finish(none);
    EXPECT_TRUE(none.empty());
}

TEST(Resample, StereoDownmix) {
    // 5.1 (FL FR FC LFE BL BR): the left output takes FL, the centre and the left surround, never
    // the right side or the LFE; rows are scaled to stay within full scale.
    const auto m = stereo_downmix_matrix(0x3F, 6);
    ASSERT_EQ(m.size(), 12u);
    EXPECT_GT(m[0], 0.0f);
    EXPECT_EQ(m[1], 0.0f);
    EXPECT_NEAR(m[2], m[0] * float(M_SQRT1_2), 1e-6f);
    EXPECT_EQ(m[3], 0.0f);
    EXPECT_EQ(m[6 + 0], 0.0f);
    EXPECT_GT(m[6 + 1], 0.0f);
    float row = 0;
    for (int i = 0; i < 6; ++i) row += m[i];
    EXPECT_LE(row, 1.0f + 1e-6f);
    // No mask: the usual layout of that many channels.
    EXPECT_EQ(stereo_downmix_matrix(0, 6), m);
}

TEST(Resample, PacketTimes) {
    EXPECT_EQ(opus_packet_time(0), (media::Duration{0, 0}));
    EXPECT_EQ(opus_packet_time(50), (media::Duration{1, 0}));
    EXPECT_EQ(opus_packet_time(51), (media::Duration{1, 20'000'000}));
    EXPECT_EQ(opus_packet_time(149), (media::Duration{2, 980'000'000}));
}
