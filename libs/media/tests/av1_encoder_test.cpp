// The built-in AV1 encoder's rules that need no encoding: packet times, sizes it refuses, the
// codec record, and the factory.
#include <gtest/gtest.h>

#include "media/video/av1_encoder.hpp"
#include "test_support.hpp"

using namespace media;
using media::video::BuiltinAv1Encoder;

TEST(BuiltinEncoderRules, PacketTimes) {
    struct Case {
        std::uint64_t frame;
        std::uint32_t fps;
        Duration want;
    };
    const Case cases[] = {
        {30, 30, {0, 999'999'990}},  // 30 × 33,333,333 ns
        {1, 30, {0, 33'333'333}},    {0, 25, {0, 0}},  {50, 25, {2, 0}},
        {3, 0, {3, 0}},              {3, 1, {3, 0}},   {7, 2, {3, 500'000'000}},
        {1000, 60, {16, 666'666'000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video::encoded_frame_time(c.frame, c.fps), c.want) << c.frame << " at " << c.fps;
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
