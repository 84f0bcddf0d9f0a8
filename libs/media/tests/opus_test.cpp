// Our Opus decoder: the identification header, pre-skip, trims, gain, resets and bad packets,
// on packets libopus encodes here.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <numbers>

#include "media/audio/opus.hpp"

using namespace media::audio;
using media::audio::opus::parse_opus_head;
using media::audio::opus::read_opus_head;
using B = std::vector<std::uint8_t>;

namespace {

// An OpusHead: magic, version, channels, pre-skip (in the version's byte order), rate, gain, family.
B head(std::uint8_t version, std::uint8_t channels, std::uint16_t pre_skip, std::int16_t gain = 0,
       std::uint8_t family = 0, B tail = {}) {
    B h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', version, channels};
    auto put16 = [&](std::uint16_t v) {
        if (version == 0) {
            h.push_back(std::uint8_t(v >> 8));
            h.push_back(std::uint8_t(v));
        } else {
            h.push_back(std::uint8_t(v));
            h.push_back(std::uint8_t(v >> 8));
        }
    };
    put16(pre_skip);
    // These four bytes are written little-endian for every version, unlike the two 16-bit fields
    // around them.
    for (std::uint8_t b : {0x80, 0xBB, 0x00, 0x00}) h.push_back(b);  // 48000, not used
    // The cast keeps the two's complement bits, so a gain of -1280 is stored as 0xFB00.
    put16(static_cast<std::uint16_t>(gain));
    h.push_back(family);
    // For a nonzero family the tail is the stream count, the coupled count and then one mapping
    // byte per channel.
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
}

// 20 ms packets (960 frames) of a stereo sine, encoded by libopus.
std::vector<B> encode_packets(int count) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
    EXPECT_EQ(err, OPUS_OK);
    std::vector<B> out;
    std::vector<float> pcm(960 * 2);
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < 960; ++i) {
            // The phase counts from the first packet, so the sine runs on across packet borders
            // without a jump.
            const float v = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 440.0f * float(p * 960 + i) / 48000.0f);
            pcm[2 * i] = pcm[2 * i + 1] = v;
        }
        B packet(4000);
        const int n = opus_encode_float(enc, pcm.data(), 960, packet.data(), 4000);
        EXPECT_GT(n, 0);
        // libopus returns a negative code on failure. Clamping it to 0 keeps the conversion to
        // size_t from asking for a huge buffer, and the EXPECT above has already recorded the
        // failure.
        packet.resize(std::size_t(std::max(n, 0)));
        out.push_back(std::move(packet));
    }
    opus_encoder_destroy(enc);
    return out;
}

// The trims count frames in these tests, because the decoders that use them are opened with a time
// base of 1/48000.
AudioPacket packet_of(const B& data, std::int64_t trim_start = 0, std::int64_t trim_end = 0) {
    AudioPacket p;
    p.data = data;
    p.trim_start = trim_start;
    p.trim_end = trim_end;
    return p;
}

}  // namespace

TEST(OpusHead, ReadsEachVersionAndLayout) {
    auto two = read_opus_head(head(1, 2, 312));
    // Family 0 has no table in the header, so the reader supplies the layout itself: for stereo,
    // one coupled stream feeding channels 0 and 1.
    ASSERT_TRUE(two);
    EXPECT_EQ(two->mapping, (B{0, 1}));
    EXPECT_EQ(two->streams, 1);
    EXPECT_EQ(two->coupled, 1);
    EXPECT_EQ(two->pre_skip, 312);
    // Version 0 is big-endian: 0x01 0x38 is 312, not 14337; version 15 is little-endian.
    B v0 = head(1, 2, 0);
    // After the 8 magic bytes, index 8 is the version, 9 the channels, and 10 and 11 the pre-skip.
    v0[8] = 0;
    v0[10] = 0x01;
    v0[11] = 0x38;
    EXPECT_EQ(read_opus_head(v0)->pre_skip, 312);
    EXPECT_EQ(read_opus_head(head(15, 1, 312))->pre_skip, 312);
    // The tail reads as 2 streams, 1 of them coupled, and the mapping 0, 2, 1 for the three
    // channels.
    auto family1 = read_opus_head(head(1, 3, 0, 0, 1, {2, 1, 0, 2, 1}));
    ASSERT_TRUE(family1);
    EXPECT_EQ(family1->streams, 2);
    EXPECT_EQ(family1->mapping, (B{0, 2, 1}));
}

TEST(OpusHead, Refusals) {
    B wrong_magic = head(1, 2, 0);
    wrong_magic[0] = 'o';
    B short_head = head(1, 2, 0);
    // A header without a table takes 19 bytes, so dropping one leaves it just too short.
    short_head.pop_back();
    struct Case {
        B bytes;
        const char* text;
    };
    // Each entry breaks one rule. Version 16 is the first one refused, as 15 is read above, and
    // the last entry gives two mapping bytes for three channels.
    const Case cases[] = {
        {short_head, "missing OpusHead"},
        {wrong_magic, "missing OpusHead"},
        {head(16, 2, 0), "unsupported version"},
        {head(1, 0, 0), "zero channels"},
        {head(1, 3, 0), "family 0 with more than 2 channels"},
        {head(1, 3, 0, 0, 1, {2, 1, 0, 2}), "truncated channel mapping table"},
    };
    for (const auto& c : cases) {
        auto h = parse_opus_head(c.bytes, {});
        ASSERT_FALSE(h) << c.text;
        EXPECT_EQ(h.error().message(), std::string("audio decode failed: opus header: ") + c.text);
    }
    // A layout libopus refuses: no streams.
    auto bad = parse_opus_head(head(1, 2, 0, 0, 1, {0, 0, 0, 1}), {});
    ASSERT_FALSE(bad);
    // Only the start is compared, because the rest of the text is not fixed by this test. The
    // header itself is complete, so the refusal comes when the decoder is created.
    EXPECT_TRUE(bad.error().message().starts_with("audio decode failed: opus init failed: ")) << bad.error().message();
}

TEST(OpusHead, OutputGain) {
    EXPECT_EQ(parse_opus_head(head(1, 2, 0, 0), {})->gain(), 1.0f);
    // The field holds decibels in steps of 1/256: -1280 / 256 is -5 dB, and 10^(-5/20) is 0.5623.
    EXPECT_NEAR(parse_opus_head(head(1, 2, 0, -1280), {})->gain(), 0.5623f, 1e-4f);
}

TEST(TimeBase, Conversion) {
    EXPECT_EQ(time_base_nanos(1, {1, 48000}), 20833);
    // 1e9 / 48000 is 20833.33, and the fraction is cut toward zero on both sides; rounding down
    // would give -20834 here.
    EXPECT_EQ(time_base_nanos(-1, {1, 48000}), -20833);
    EXPECT_EQ(time_base_nanos(90000, {1, 90000}), 1'000'000'000);
    // Milliseconds need a factor of 1,000,000, which does not fit in 64 bits from this value.
    // Overflow gives no value instead of a wrapped one, and so does the zero denominator below.
    EXPECT_EQ(time_base_nanos(INT64_MAX / 2, {1, 1000}), std::nullopt);
    EXPECT_EQ(time_base_nanos(5, {1, 0}), std::nullopt);
    // Unlike the nanosecond form, seconds do not go below zero.
    EXPECT_EQ(time_base_seconds(-48000, {1, 48000}), 0.0);
    EXPECT_EQ(time_base_seconds(72000, {1, 48000}), 1.5);
}

TEST(OpusDecoding, PreSkipTrimsAndReset) {
    const auto packets = encode_packets(12);
    std::vector<float> out;
    auto dec = parse_opus_head(head(1, 2, 312), {1, 48000});
    ASSERT_TRUE(dec);
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[0]), out));
    // 960 - 312 = 648 frames are left, times two interleaved channels.
    EXPECT_EQ(out.size(), 648u * 2);
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[1]), out));
    // Each call replaces the contents of out: appending would give 648 + 960 frames here.
    EXPECT_EQ(out.size(), 960u * 2);
    // An invalid packet in the middle yields nothing; decoding goes on.
    ASSERT_TRUE(dec->decode_packet(packet_of(B{0x03, 0x00}), out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[2]), out));
    EXPECT_EQ(out.size(), 960u * 2);
    // An end trim beyond what is left: nothing, no error.
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[3], 0, 2000), out));
    EXPECT_TRUE(out.empty());
    // The end trim applies to its own packet only: 960 - 160 = 800, with nothing carried over from
    // the 2000 before.
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[4], 0, 160), out));
    EXPECT_EQ(out.size(), 800u * 2);
    // After a reset 3840 frames are dropped: four packets of 960 give nothing, the fifth all.
    dec->reset();
    for (int i = 5; i < 9; ++i) {
        ASSERT_TRUE(dec->decode_packet(packet_of(packets[i]), out));
        EXPECT_TRUE(out.empty()) << i;
    }
    ASSERT_TRUE(dec->decode_packet(packet_of(packets[9]), out));
    EXPECT_EQ(out.size(), 960u * 2);

    // A start trim of 100 while 312 frames of pre-skip remain drops 312, not 412.
    auto trimmed = parse_opus_head(head(1, 2, 312), {1, 48000});
    // Adding the two would leave 548 frames; 648 shows that the trim falls within the frames
    // already being skipped.
    ASSERT_TRUE(trimmed->decode_packet(packet_of(packets[0], 100), out));
    EXPECT_EQ(out.size(), 648u * 2);
}

TEST(OpusDecoding, GainScalesEverySample) {
    const auto packets = encode_packets(3);
    // Both decoders start fresh and get the same packets, so their samples differ only by the
    // gain. With no pre-skip the first packet is compared as well.
    auto unity = parse_opus_head(head(1, 2, 0), {});
    auto quiet = parse_opus_head(head(1, 2, 0, -1280), {});
    std::vector<float> a, b;
    for (const auto& p : packets) {
        ASSERT_TRUE(unity->decode_packet(packet_of(p), a));
        ASSERT_TRUE(quiet->decode_packet(packet_of(p), b));
        ASSERT_EQ(a.size(), b.size());
        // ASSERT stops at the first mismatch instead of reporting up to 1920 per packet, and the
        // size check above keeps the index within both buffers.
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_FLOAT_EQ(b[i], a[i] * quiet->gain());
    }
}
