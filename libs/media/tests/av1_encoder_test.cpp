// The built-in AV1 encoder's rules: packet times, sizes it refuses, the codec record, and the
// factory.
#include <gtest/gtest.h>

#include <limits>

#include "media/video/av1_encoder.hpp"
#include "test_support.hpp"

using namespace media;
using media::video::BuiltinAv1Encoder;

TEST(BuiltinEncoderRules, PacketTimes) {
    struct Case {
        std::uint64_t frame;
        std::uint32_t fps;
        Duration want;
        std::uint32_t fps_den = 1;
    };
    const Case cases[] = {
        {30, 30, {0, 999'999'990}},  // 30 × 33,333,333 ns
        {1, 30, {0, 33'333'333}},    {0, 25, {0, 0}},  {50, 25, {2, 0}},
        {3, 0, {3, 0}},              {3, 1, {3, 0}},   {7, 2, {3, 500'000'000}},
        {1000, 60, {16, 666'666'000}},
        {63, 266, {5, 921'052'606}, 25},                // 63 × 93,984,962 ns: 10.64 fps
        {3, 15, {0, 399'999'999}, 2},                   // 7.5 fps
        {30000, 30000, {1000, 999'980'000}, 1001},      // 30000 × 33,366,666 ns
        {4, 1, {8, 0}, 2},                              // half a frame a second
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video::encoded_frame_time(c.frame, c.fps, c.fps_den), c.want)
            << c.frame << " at " << c.fps << "/" << c.fps_den;
    }
}

// The rate handed to the encoders, as a fraction: whole rates stay whole (and are written as
// before), a clip's average keeps its fraction.
TEST(EncodeParams, RateAsAFraction) {
    struct Case {
        double fps;
        std::uint32_t num, den;
        std::string arg;
    };
    const Case cases[] = {
        {25.0, 25, 1, "25"},
        {60.0, 60, 1, "60"},
        {30000.0 / 1001.0, 30000, 1001, "30000/1001"},
        {24000.0 / 1001.0, 24000, 1001, "24000/1001"},
        {10.64, 266, 25, "266/25"},
        {7.5, 15, 2, "15/2"},
        {0.5, 1, 2, "1/2"},
        // Beyond the terms' reach: the nearest rate in reach (ffmpeg delivers a larger rate at
        // 1001000 too), not "no rate".
        {1001000.0, 1001000, 1, "1001000"},
        {2e6, 1001000, 1, "1001000"},
        {1e300, 1001000, 1, "1001000"},
        {1e-7, 1, 1001000, "1/1001000"},
        {0.0, 0, 1, "0"},
        {-3.0, 0, 1, "0"},
        {std::numeric_limits<double>::infinity(), 0, 1, "0"},
        {std::numeric_limits<double>::quiet_NaN(), 0, 1, "0"},
    };
    for (const auto& c : cases) {
        const auto [num, den] = video::frame_rate_fraction(c.fps);
        EXPECT_EQ(num, c.num) << c.fps;
        EXPECT_EQ(den, c.den) << c.fps;
        EXPECT_EQ(video::rate_arg({64, 64, num, 100, 0, den}), c.arg) << c.fps;
    }
    // A rate with no short fraction (a variable-rate clip's average) comes out within a millionth.
    const double odd = 640000.0 / 561.0 / 40.0;
    const auto [num, den] = video::frame_rate_fraction(odd);
    EXPECT_LE(std::max(num, den), 1'001'000u);
    EXPECT_NEAR(double(num) / den, odd, odd * 1e-6);
}

// The encoder opens at every rate the fraction can give, a rate under one frame a second
// included, and its packets carry the times of their frames at that rate.
TEST(BuiltinEncoderRules, PacketsAtTheRateGiven) {
    struct Case {
        std::uint32_t fps, fps_den;
        std::uint64_t want_ns[3];
    };
    const Case cases[] = {
        {25, 1, {0, 40'000'000, 80'000'000}},
        {30000, 1001, {0, 33'366'666, 66'733'332}},
        {1, 1, {0, 1'000'000'000, 2'000'000'000}},
        {1, 2, {0, 2'000'000'000, 4'000'000'000}},  // half a frame a second
        {2, 3, {0, 1'500'000'000, 3'000'000'000}},
        {0, 1, {0, 1'000'000'000, 2'000'000'000}},  // no rate: whole seconds
        {0, 2, {0, 1'000'000'000, 2'000'000'000}},
    };
    const std::vector<std::uint8_t> rgba(64 * 36 * 4, 0x80);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}/{} fps", c.fps, c.fps_den));
        auto enc = BuiltinAv1Encoder::new_context({64, 36, c.fps, 100, 10, c.fps_den});
        ASSERT_TRUE(enc) << enc.error().message();
        std::vector<media::transcode::EncodedPacket> packets;
        for (int i = 0; i < 3; ++i) {
            auto got = (*enc)->encode_frame(rgba);
            ASSERT_TRUE(got) << got.error().message();
            packets.insert(packets.end(), got->begin(), got->end());
        }
        auto rest = (*enc)->flush();
        ASSERT_TRUE(rest) << rest.error().message();
        packets.insert(packets.end(), rest->begin(), rest->end());
        ASSERT_EQ(packets.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(packets[i].pts, Duration::from_nanos(c.want_ns[i])) << i;
    }
}

TEST(BuiltinEncoderRules, RefusedSizes) {
    media_test::TempDir tmp;
    struct Case {
        std::uint32_t w, h;
    };
    for (const Case c : {Case{1921, 1080}, Case{8194, 8}, Case{8, 8194}, Case{0, 2}, Case{2, 0}, Case{64, 35}}) {
        auto enc = BuiltinAv1Encoder::open({c.w, c.h, 30, 100, 8}, tmp / "x.mkv");
        ASSERT_FALSE(enc);
        EXPECT_EQ(enc.error().message(),
                  fmt::format("av1 encode failed: invalid encode dimensions {}x{} (must be even, <= 8192)", c.w, c.h));
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "x.mkv"));
}

TEST(BuiltinEncoderRules, CodecRecordNeedsASequenceHeader) {
    const std::uint8_t junk[] = {0x12, 0x00, 0xFF};
    for (auto bytes : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(junk)}) {
        auto r = video::av1c_from_sequence_header(bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "av1 encode failed: the encoder's sequence header does not parse");
    }
}

TEST(BuiltinEncoderRules, OpensItsFileAndNamesItself) {
    media_test::TempDir tmp;
    auto enc = video::open_video_encoder(video::EncoderPreference::Cpu, {64, 36, 30, 100, 9}, tmp / "a.mkv");
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ((*enc)->name(), "CPU (libaom)");
    ASSERT_TRUE((*enc)->finish());
    EXPECT_TRUE(std::filesystem::exists(tmp / "a.mkv"));
    auto bad = video::open_video_encoder(video::EncoderPreference::Cpu, {64, 36, 30, 100, 9}, tmp / "no" / "a.mkv");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("io error on ")) << bad.error();
}
