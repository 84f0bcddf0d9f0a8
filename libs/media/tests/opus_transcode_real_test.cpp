// Audio files made by ffmpeg turned into Opus packets: channel counts, the down-mix, lengths,
// levels, and an Ogg Opus file of them that other programs play.
#include <gtest/gtest.h>

#include <cmath>

#include "media/audio/opus.hpp"
#include "media/process.hpp"
#include "media/transcode/audio.hpp"
#include "media/transcode/ogg.hpp"
#include "media/video/programs.hpp"
#include "test_support.hpp"

using namespace media;
using namespace media::transcode;
namespace fs = std::filesystem;
using B = std::vector<std::uint8_t>;

namespace {

// One file's whole transcode: the OpusHead bytes, then the packets in the order the encoder gave
// them. After a failed open it stays empty with channels at 0, so tests that index head rely on
// the open having worked.
struct Encoded {
    B head;
    std::vector<EncodedPacket> packets;
    std::uint16_t channels = 0;
};

// Pulls packets until encode_opus returns an empty optional, its end of stream, or an error.
// Failures are recorded with EXPECT because ASSERT can't be used in a function that returns a
// value; the explicit returns and breaks stop the work instead.
Encoded transcode_file(const fs::path& file) {
    Encoded e;
    auto t = OpusTranscoder::open(file);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    if (!t) return e;
    e.head = t->opus_head();
    e.channels = t->channels();
    for (;;) {
        auto p = encode_opus(*t);
        EXPECT_TRUE(p) << (p ? "" : p.error().message());
        if (!p || !*p) break;
        // Two layers come off here: the expected, then the optional inside it. Both were checked
        // on the line before.
        e.packets.push_back(std::move(**p));
    }
    return e;
}

// Our packets decoded back by our decoder, the header's pre-skip dropped.
std::vector<float> decode(const Encoded& e) {
    auto dec = audio::opus::parse_opus_head(e.head, {1, 48000});
    EXPECT_TRUE(dec);
    std::vector<float> all, out;
    for (const auto& p : e.packets) {
        audio::AudioPacket ap;
        ap.data = p.data;
        EXPECT_TRUE(dec->decode_packet(ap, out));
        // out holds one packet's interleaved samples at a time, so each round must be copied to
        // all before the next decode.
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

// Level of one channel of interleaved samples in dB, where a constant 1.0 gives 0 dB. The first
// from frames are left out, so callers can skip the codec's start. The mean square goes through
// 10·log10, which equals 20·log10 of the RMS. An empty range divides by 1 instead of 0, and the
// 1e-20 floor turns silence into −200 dB rather than minus infinity, so levels can still be
// subtracted and compared.
double rms_db(const std::vector<float>& v, std::size_t channel, std::size_t channels, std::size_t from) {
    double sq = 0;
    std::size_t n = 0;
    // from counts frames, not samples: with from 4800, two channels and channel 1, the sum starts
    // at index 9601 and steps by 2.
    for (std::size_t i = from * channels + channel; i < v.size(); i += channels, ++n) sq += double(v[i]) * v[i];
    return 10 * std::log10(std::max(sq / double(std::max<std::size_t>(n, 1)), 1e-20));
}

class OpusFiles : public ::testing::Test {
protected:
    media_test::TempDir tmp;
    // Renders a lavfi source to a file in the test's own directory. extra stands after the input,
    // so ffmpeg takes it as output options; the extension of name picks the container, and the
    // codec too when extra names none. The path is returned even if ffmpeg failed, with the
    // failure already recorded.
    fs::path make(const std::string& name, const std::string& source, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-f", "lavfi", "-i", source};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back((tmp / name).string());
        EXPECT_TRUE(media_test::run_ffmpeg(args)) << name;
        return tmp / name;
    }
};

}  // namespace

TEST_F(OpusFiles, TenSecondsAt44100KeepLengthAndLevel) {
    // A full-scale 1 kHz tone (0 dB peak: −3 dB RMS) in 16-bit stereo.
    const auto wav = make("tone.wav", "sine=frequency=1000:sample_rate=44100:duration=10,volume=8,pan=stereo|c0=c0|c1=c0",
                          {"-c:a", "pcm_s16le"});
    // ffmpeg's sine source peaks at 1/8 of full scale, which is why the filter above needs
    // volume=8 to reach 0 dB.
    const auto e = transcode_file(wav);
    ASSERT_EQ(e.channels, 2);
    // 480,000 frames at 48 kHz, ±1, in whole 20 ms packets (the last padded).
    EXPECT_EQ(e.packets.size(), 480000u / 960);
    // Packet 50 starts at 50 × 20 ms = 1 s: timestamps count from zero and are not shifted by the
    // pre-skip.
    EXPECT_EQ(e.packets[50].pts, (Duration{1, 0}));
    EXPECT_EQ(e.packets[51].pts, (Duration{1, 20'000'000}));
    for (const auto& p : e.packets) EXPECT_TRUE(p.keyframe);
    // The input rate stands in the header, little-endian, version 1, family 0.
    ASSERT_EQ(e.head.size(), 19u);
    EXPECT_EQ(e.head[8], 1);
    EXPECT_EQ(e.head[9], 2);
    // 44100 is 0xAC44, so byte 12 holds 0x44 and byte 13 holds 0xAC. This is the source's rate,
    // although the packets themselves run at 48 kHz.
    EXPECT_EQ(e.head[12] | e.head[13] << 8 | e.head[14] << 16 | e.head[15] << 24, 44100);
    EXPECT_EQ(e.head[18], 0);
    const auto pcm = decode(e);
    // Skipping 4800 frames leaves out the first 100 ms, where the codec is still settling. The
    // expected level is about −3.01 dB.
    EXPECT_NEAR(rms_db(pcm, 0, 2, 4800), 20 * std::log10(32767.0 / 32768.0) - 3.0103, 0.2);
}

TEST_F(OpusFiles, ChannelsMonoAndSurround) {
    const auto mono = transcode_file(make("mono.flac", "sine=frequency=440:sample_rate=48000:duration=1"));
    EXPECT_EQ(mono.channels, 1);
    EXPECT_EQ(mono.head[9], 1);
    // One second is 50 packets of 960 frames, 48,000 in all. The decoder drops the pre-skip held
    // in bytes 10 and 11, low byte first, and no further packet makes up for it, so the result is
    // shorter by exactly that much.
    EXPECT_EQ(decode(mono).size(), 48000u - (mono.head[10] | mono.head[11] << 8));

    // 5.1 with a tone in the front left only, then in the front right only: each stays on its side.
    const auto left = transcode_file(make("fl.flac", "sine=frequency=440:sample_rate=48000:duration=1,pan=5.1|c0=c0"));
    const auto right = transcode_file(make("fr.flac", "sine=frequency=440:sample_rate=48000:duration=1,pan=5.1|c1=c0"));
    ASSERT_EQ(left.channels, 2);
    const auto l = decode(left), r = decode(right);
    // 40 dB is a factor of 100 in amplitude: the tone may leak to the other side only below a
    // hundredth of its level.
    EXPECT_GT(rms_db(l, 0, 2, 4800), rms_db(l, 1, 2, 4800) + 40);
    EXPECT_GT(rms_db(r, 1, 2, 4800), rms_db(r, 0, 2, 4800) + 40);
}

TEST_F(OpusFiles, ShortAndEmptySources) {
    // 30 ms: one whole packet and one padded with silence.
    const auto short_one = transcode_file(make("short.wav", "sine=sample_rate=48000:duration=0.03", {"-c:a", "pcm_s16le"}));
    // 30 ms is 1440 frames: 960 fill the first packet, and the remaining 480 need a second.
    EXPECT_EQ(short_one.packets.size(), 2u);
    const auto empty = transcode_file(make("empty.wav", "anullsrc=sample_rate=48000:channel_layout=stereo",
                                      {"-t", "0", "-c:a", "pcm_s16le"}));
    // A source without samples still opens without an error; its first encode_opus call already
    // reports the end, so no packet of pure padding appears.
    EXPECT_TRUE(empty.packets.empty());
}

TEST_F(OpusFiles, AnOggOpusFileOfOurPacketsPlaysElsewhere) {
    const auto e = transcode_file(make("tone.flac", "sine=frequency=660:sample_rate=44100:duration=2,pan=stereo|c0=c0|c1=c0"));
    B file;
    auto add = [&file](const B& page) { file.insert(file.end(), page.begin(), page.end()); };
    // The same little-endian field the decoder reads; it offsets the page positions below and is
    // taken off the expected length at the end.
    const std::uint16_t pre_skip = std::uint16_t(e.head[10] | e.head[11] << 8);
    // An Ogg Opus stream needs the head alone on its first page and the tags next, both at
    // position 0, before any audio. The pages share the serial number 7, which ties them to one
    // stream.
    add(write_ogg_page(7, 0, kOggFirstPage, 0, std::vector<std::span<const std::uint8_t>>{e.head}));
    const B tags = opus_tags_packet();
    add(write_ogg_page(7, 1, 0, 0, std::vector<std::span<const std::uint8_t>>{tags}));
    for (std::size_t i = 0; i < e.packets.size(); ++i) {
        const bool last = i + 1 == e.packets.size();
        // One packet per page. Numbering goes on at 2 because the head and tags took 0 and 1, and
        // the position grows by 960 frames a page. Only the final page carries the end-of-stream
        // flag.
        add(write_ogg_page(7, std::uint32_t(2 + i), last ? kOggLastPage : 0, pre_skip + (i + 1) * 960,
                           std::vector<std::span<const std::uint8_t>>{e.packets[i].data}));
    }
    const fs::path ogg = tmp / "ours.opus";
    media_test::write_file(ogg, file);
    media::process::Command info("opusinfo");
    info.arg(ogg.string());
    auto out = info.output();
    ASSERT_TRUE(out);
    const std::string text(out->out.begin(), out->out.end());
    EXPECT_TRUE(out->status.success()) << text;
    // opusinfo can print warnings and still exit with success, so the text is searched as well as
    // the status.
    EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
    EXPECT_NE(text.find("Original sample rate: 44100 Hz"), std::string::npos) << text;
    const fs::path raw = tmp / "back.f32";
    ASSERT_TRUE(media_test::run_ffmpeg({"-i", ogg.string(), "-f", "f32le", raw.string()}));
    // Two channels of 4-byte floats: 100 packets would give (96,000 − pre_skip) × 8 bytes.
    EXPECT_EQ(fs::file_size(raw), std::uintmax_t(e.packets.size() * 960 - pre_skip) * 2 * 4);
}

TEST_F(OpusFiles, AudioIsInterleavedBeforeEachVideoPacket) {
    auto t = OpusTranscoder::open(make("a.wav", "sine=sample_rate=48000:duration=1", {"-c:a", "pcm_s16le"}));
    ASSERT_TRUE(t);
    const B record = {0x81, 0x00, 0x0C, 0x00};
    std::optional<MatroskaWriter> slot;
    const fs::path mkv = tmp / "mux.mkv";
    // The slot starts empty and this call fills it. The result wraps a pointer to the writer,
    // hence the double dereference below.
    auto writer = writer_slot(slot, &*t, mkv, 64, 36, [&] { return record; });
    ASSERT_TRUE(writer);
    // Audio packets fall at 0, 20, 40 ms …: a video packet at 33 ms takes the first two and holds
    // the third back; one at 40 ms writes it.
    EncodedPacket video{B(10, 0x12), Duration{0, 33'000'000}, true};
    ASSERT_TRUE(mux_video_packet(**writer, &*t, video));
    // The muxer can tell that an audio packet is too late only after encoding it, so that packet
    // waits in held for the next video packet. Losing it would leave a 20 ms gap.
    ASSERT_TRUE(t->held);
    EXPECT_EQ(t->held->pts, (Duration{0, 40'000'000}));
    video.pts = Duration{0, 40'000'000};
    ASSERT_TRUE(mux_video_packet(**writer, &*t, video));
    ASSERT_TRUE(t->held);
    EXPECT_EQ(t->held->pts, (Duration{0, 60'000'000}));
    // The same slot gives the same writer; going back in time is refused.
    EXPECT_EQ(*writer_slot(slot, &*t, mkv, 64, 36, [&] { return B{}; }), *writer);
    video.pts = Duration{0, 39'000'000};
    auto back = mux_video_packet(**writer, &*t, video);
    // The refusal leaves the writer usable: finish still succeeds below.
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "container demux failed: non-monotonic video pts: 39ms after 40ms");
    // The file must be finished before ffprobe reads it.
    ASSERT_TRUE(std::move(*slot).finish());
    media::process::Command probe(media::video::ffprobe_command());
    probe.args({"-v", "error", "-show_entries", "stream=codec_name,channels", "-of", "csv=p=0", mkv.string()});
    auto out = probe.output();
    ASSERT_TRUE(out);
    // One line per stream, video first; a video stream has no channels entry, so its line is the
    // codec name alone.
    EXPECT_EQ(std::string(out->out.begin(), out->out.end()), "av1\nopus,1\n");
}

TEST_F(OpusFiles, LowRatesWhosePacketsOutgrowTheQueueAreTranscodedWhole) {
    // A packet of 8-bit audio at 8 kHz holds 4096 frames: six times as many at 48 kHz.
    struct Case {
        const char* name;
        const char* source;
        const char* codec;
        std::uint16_t channels;
    };
    const Case cases[] = {
        {"u8.wav", "sine=frequency=440:sample_rate=8000:duration=2", "pcm_u8", 1},
        {"u8-stereo.wav", "sine=frequency=440:sample_rate=8000:duration=2,pan=stereo|c0=c0|c1=c0", "pcm_u8", 2},
        {"s16-4k.wav", "sine=frequency=440:sample_rate=4000:duration=2", "pcm_s16le", 1},
    };
    for (const auto& c : cases) {
        const auto e = transcode_file(make(c.name, c.source, {"-c:a", c.codec}));
        EXPECT_EQ(e.channels, c.channels) << c.name;
        // Two seconds are 96,000 frames at 48 kHz, or 100 packets, whatever the input rate.
        // Samples lost where a resampled block exceeds the queue would show up as a lower count.
        EXPECT_EQ(e.packets.size(), 100u) << c.name;
        const auto pcm = decode(e);
        // The tone's level (1/8 of full scale: −18 dB peak, −21 dB RMS) comes through.
        EXPECT_NEAR(rms_db(pcm, 0, c.channels, 4800), 20 * std::log10(0.125) - 3.0103, 0.5) << c.name;
    }
}
