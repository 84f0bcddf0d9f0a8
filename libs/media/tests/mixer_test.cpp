// The mixer: which clips sound where, gains, channel mapping, the soft clip and clip rates.
#include <gtest/gtest.h>

#include <cmath>

#include "media/mixer.hpp"

using media::Duration;
using media::mixer::Clip;
using media::mixer::Mixer;

namespace {

Clip constant(std::uint64_t id, float value, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
              Duration start = {}) {
    Clip c;
    c.id = id;
    c.samples.assign(frames * std::max<std::uint16_t>(channels, 1), value);
    c.sample_rate = rate;
    c.channels = channels;
    c.start = start;
    return c;
}

constexpr Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

}  // namespace

TEST(Mixer, EmptyRenders) {
    Mixer m;
    m.add_clip(constant(1, 0.5f, 1000, 1, 1000));
    EXPECT_TRUE(m.render(ms(100), ms(100), 1000, 1).empty());
    EXPECT_TRUE(m.render(ms(200), ms(100), 1000, 1).empty());
    EXPECT_TRUE(m.render(ms(0), ms(100), 1000, 0).empty());
    EXPECT_TRUE(m.render(ms(0), ms(100), 0, 1).empty());
}

TEST(Mixer, ClipsSoundOnlyWhereTheyOverlapTheSpan) {
    // 100 frames at 1 kHz: the clip runs from 1.0 s to 1.1 s.
    Mixer m;
    m.add_clip(constant(1, 0.5f, 1000, 1, 100, ms(1000)));
    auto before = m.render(ms(900), ms(1000), 1000, 1);  // ends exactly where the clip starts
    auto after = m.render(ms(1100), ms(1200), 1000, 1);  // starts exactly where the clip ends
    for (float x : before) EXPECT_EQ(x, 0.0f);
    for (float x : after) EXPECT_EQ(x, 0.0f);
    auto across = m.render(ms(1050), ms(1150), 1000, 1);
    ASSERT_EQ(across.size(), 100u);
    EXPECT_FLOAT_EQ(across[0], std::tanh(0.5f));
    EXPECT_FLOAT_EQ(across[49], std::tanh(0.5f));
    EXPECT_EQ(across[50], 0.0f);
}

TEST(Mixer, GainsAndTheSoftClip) {
    Mixer m;
    m.add_clip(constant(1, 0.8f, 48000, 1, 480));
    m.add_clip(constant(2, 0.8f, 48000, 1, 480));
    auto both = m.render(ms(0), ms(10), 48000, 1);
    ASSERT_EQ(both.size(), 480u);
    EXPECT_NEAR(both[0], 0.9217f, 1e-4f);
    ASSERT_TRUE(m.remove_clip(2));
    EXPECT_NEAR(m.render(ms(0), ms(10), 48000, 1)[0], 0.6640f, 1e-4f);

    // A negative gain leaves the clip out rather than inverting it; a muted clip is silent.
    Mixer n;
    auto inverted = constant(1, 0.5f, 48000, 1, 480);
    inverted.gain = -1.0f;
    n.add_clip(inverted);
    auto muted = constant(2, 0.5f, 48000, 1, 480);
    muted.muted = true;
    n.add_clip(muted);
    n.add_clip(constant(3, 0.5f, 48000, 1, 480));
    EXPECT_NEAR(n.render(ms(0), ms(10), 48000, 1)[7], 0.4621f, 1e-4f);

    struct Case {
        float set, stored;
    };
    for (const Case c : {Case{5, 2}, Case{-1, 0}, Case{1.5f, 1.5f}, Case{NAN, 0}}) {
        n.set_master_gain(c.set);
        EXPECT_EQ(n.master_gain(), c.stored) << c.set;
    }
    n.set_master_gain(2.0f);
    EXPECT_NEAR(n.render(ms(0), ms(10), 48000, 1)[0], std::tanh(1.0f), 1e-6f);
}

TEST(Mixer, ChannelMapping) {
    Mixer m;
    Clip mono = constant(1, 0.0f, 1000, 1, 4);
    mono.samples = {0.1f, 0.2f, 0.3f, 0.4f};
    m.add_clip(mono);
    auto stereo = m.render(ms(0), ms(4), 1000, 2);
    ASSERT_EQ(stereo.size(), 8u);
    for (int f = 0; f < 4; ++f) {
        EXPECT_EQ(stereo[2 * f], stereo[2 * f + 1]);
        EXPECT_FLOAT_EQ(stereo[2 * f], std::tanh(mono.samples[f]));
    }
    // A stereo clip rendered to mono gives its first channel.
    Mixer s;
    Clip lr = constant(1, 0.0f, 1000, 2, 2);
    lr.samples = {0.1f, 0.9f, 0.2f, 0.8f};
    s.add_clip(lr);
    auto down = s.render(ms(0), ms(2), 1000, 1);
    ASSERT_EQ(down.size(), 2u);
    EXPECT_FLOAT_EQ(down[0], std::tanh(0.1f));
    EXPECT_FLOAT_EQ(down[1], std::tanh(0.2f));
}

TEST(Mixer, RemovalByIdKeepsTheOthersInOrder) {
    Mixer m;
    for (std::uint64_t id : {7, 1, 7, 2, 7}) m.add_clip(constant(id, 0.1f, 1000, 1, 1));
    EXPECT_FALSE(m.remove_clip(9));
    EXPECT_EQ(m.clips().size(), 5u);
    EXPECT_TRUE(m.remove_clip(7));
    ASSERT_EQ(m.clips().size(), 2u);
    EXPECT_EQ(m.clips()[0].id, 1u);
    EXPECT_EQ(m.clips()[1].id, 2u);
}

TEST(Mixer, ClipsPlayAtTheirOwnRate) {
    // A 1-second clip at 24 kHz rendered at 48 kHz lasts the whole second, its frames spread
    // out and the frames between them interpolated.
    Clip ramp;
    ramp.id = 1;
    ramp.sample_rate = 24000;
    ramp.channels = 1;
    for (int i = 0; i < 24000; ++i) ramp.samples.push_back(float(i) / 24000.0f * 0.5f);
    EXPECT_EQ(ramp.duration(), ms(1000));
    Mixer m;
    m.add_clip(ramp);
    auto out = m.render(ms(0), ms(1000), 48000, 1);
    ASSERT_EQ(out.size(), 48000u);
    EXPECT_FLOAT_EQ(out[2 * 1000], std::tanh(ramp.samples[1000]));
    EXPECT_FLOAT_EQ(out[2 * 1000 + 1], std::tanh((ramp.samples[1000] + ramp.samples[1001]) / 2));
    EXPECT_GT(out[47990], 0.4f);  // still sounding at the end of the second
    // And a 44.1 kHz clip of 10 s at 48 kHz fills 480,000 frames.
    Mixer cd;
    cd.add_clip(constant(1, 0.25f, 44100, 2, 441000));
    auto ten = cd.render(ms(0), ms(10000), 48000, 2);
    ASSERT_EQ(ten.size(), 960000u);
    EXPECT_FLOAT_EQ(ten[959999], std::tanh(0.25f));
}
