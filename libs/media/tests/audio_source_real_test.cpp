// Audio sources on files the installed ffmpeg makes: every codec decodes as ffmpeg decodes it,
// tags, durations, seeking, the waveform overview and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "media/audio/source.hpp"
#include "media/process.hpp"
#include "media/video/programs.hpp"
#include "test_support.hpp"

using namespace media;
using namespace media::audio;
namespace fs = std::filesystem;

namespace {

// ffmpeg's own decoding of a file to interleaved f32 (libopus for Opus, as ours wraps libopus).
std::vector<float> ffmpeg_f32(const fs::path& file, bool opus) {
    // Returns the first audio stream as raw samples. A run that fails is recorded as a failure
    // without stopping the caller, which then gets an empty or short vector.
    auto c = video::ffmpeg_command();
    c.args({"-hide_banner", "-loglevel", "error"});
    // Option order matters to ffmpeg: before -i, -c:a picks the decoder of the input; after it,
    // the same words would pick an encoder for the output.
    if (opus) c.args({"-c:a", "libopus"});
    c.args({"-i", file.string(), "-map", "0:a:0", "-f", "f32le", "-"});
    auto out = c.output();
    EXPECT_TRUE(out && out->status.success());
    // Each f32 sample takes four bytes and the raw format has no header, so 4000 bytes give 1000
    // floats. If ffmpeg could not start, the vector stays empty and the result is not read.
    std::vector<float> v(out ? out->out.size() / 4 : 0);
    if (!v.empty()) std::memcpy(v.data(), out->out.data(), v.size() * 4);
    return v;
}

// The files are made once and shared by all tests of the fixture, because encoding them for each
// test would be slow. Files that a test adds to the directory stay there for the tests after it,
// so new names must not clash with those made here.
class AudioFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new media_test::TempDir();
        // The first argument has to be the lavfi graph, since it lands right after -i. Whatever
        // follows becomes output options, and the file name goes last, where ffmpeg expects it.
        auto make = [](const std::string& name, std::vector<std::string> args) {
            std::vector<std::string> all = {"-f", "lavfi", "-i"};
            all.insert(all.end(), args.begin(), args.end());
            all.push_back((dir_->path() / name).string());
            ASSERT_TRUE(media_test::run_ffmpeg(all)) << name;
        };
        // The right channel is half as loud as the left, so swapped or duplicated channels cannot
        // pass the comparison with ffmpeg.
        const std::string stereo44 = "sine=frequency=440:sample_rate=44100:duration=3,pan=stereo|c0=c0|c1=0.5*c0";
        make("s16.wav", {stereo44, "-c:a", "pcm_s16le"});
        make("mono8k.wav", {"sine=frequency=300:sample_rate=8000:duration=2", "-c:a", "pcm_s16le"});
        make("a.flac", {stereo44, "-c:a", "flac", "-metadata", "title=Tide", "-metadata", "artist=Ana",
                        "-metadata", "album=Shore"});
        // Six different gains make each channel recognisable, so a wrong channel order changes the
        // samples.
        make("surround.flac", {"sine=frequency=500:sample_rate=48000:duration=1,pan=5.1|c0=c0|c1=0.9*c0|c2=0.8*c0|"
                                "c3=0.7*c0|c4=0.6*c0|c5=0.5*c0",
                               "-c:a", "flac"});
        make("a.mp3", {stereo44, "-c:a", "libmp3lame", "-b:a", "192k", "-metadata", "title=Tide"});
        make("a.ogg", {stereo44, "-c:a", "libvorbis", "-q:a", "6"});
        make("a.m4a", {stereo44, "-c:a", "aac", "-b:a", "192k"});
        const std::string stereo48 = "sine=frequency=440:sample_rate=48000:duration=3,pan=stereo|c0=c0|c1=0.5*c0";
        make("a.opus", {stereo48, "-c:a", "libopus", "-b:a", "128k"});
        make("a.webm", {stereo48, "-c:a", "libopus", "-b:a", "128k"});
        make("opus.mp4", {stereo48, "-c:a", "libopus", "-b:a", "128k"});
        // Has no audio stream at all, for the case where the container is readable but there is
        // nothing to play.
        make("video.mkv", {"testsrc2=size=64x36:rate=10:duration=1", "-c:v", "ffv1"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path path(const std::string& name) { return dir_->path() / name; }
    static media_test::TempDir* dir_;
};
media_test::TempDir* AudioFiles::dir_ = nullptr;

double rms_db(const std::vector<float>& a, const std::vector<float>& b) {
    double sq = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sq += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return 10 * std::log10(std::max(sq / double(std::max<std::size_t>(a.size(), 1)), 1e-30));
}

}  // namespace

TEST_F(AudioFiles, EveryCodecDecodesAsFfmpegDoes) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        // Set for PCM and FLAC, which are lossless and must match bit for bit. Lossy decoders may
        // round differently, so those files get an error limit instead.
        bool exact;
        bool opus;
    };
    const Case cases[] = {
        {"s16.wav", 44100, 2, true, false},     {"mono8k.wav", 8000, 1, true, false},
        {"a.flac", 44100, 2, true, false},      {"surround.flac", 48000, 6, true, false},
        {"a.mp3", 44100, 2, false, false},      {"a.ogg", 44100, 2, false, false},
        {"a.m4a", 44100, 2, false, false},      {"a.opus", 48000, 2, false, true},
        {"a.webm", 48000, 2, false, true},      {"opus.mp4", 48000, 2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ours = decode_all(path(c.name));
        ASSERT_TRUE(ours) << ours.error().message();
        EXPECT_EQ(ours->sample_rate, c.rate);
        EXPECT_EQ(ours->channels, c.channels);
        const auto ref = ffmpeg_f32(path(c.name), c.opus);
        // Equal lengths also show that padding at the start and end is trimmed as ffmpeg trims it.
        // This must stop the test on a mismatch, since rms_db reads both vectors by one index.
        ASSERT_EQ(ours->samples.size(), ref.size());
        if (c.exact) {
            EXPECT_EQ(ours->samples, ref);
        } else {
            EXPECT_LE(rms_db(ours->samples, ref), -60.0);
        }
    }
}

TEST_F(AudioFiles, TagsDurationAndTracks) {
    auto flac = open_audio(path("a.flac"));
    ASSERT_TRUE(flac);
    EXPECT_EQ(flac->title(), "Tide");
    EXPECT_EQ(flac->artist(), "Ana");
    EXPECT_EQ(flac->album(), "Shore");
    ASSERT_TRUE(flac->duration());
    EXPECT_NEAR(flac->duration()->as_secs_f64(), 3.0, 1e-3);
    EXPECT_FALSE(flac->is_opus());
    auto opus = open_audio(path("a.opus"));
    ASSERT_TRUE(opus);
    EXPECT_TRUE(opus->is_opus());
    EXPECT_EQ(opus->sample_rate(), 48000u);

    // Opening must fail here although the file itself is a valid Matroska file.
    auto video = open_audio(path("video.mkv"));
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().message(), "no decodable audio track found");
    auto missing = open_audio(path("nothing.flac"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("io error on ")) << missing.error().message();
    // Without an extension the content alone decides.
    fs::copy_file(path("a.mp3"), path("noext"));
    auto bare = open_audio(path("noext"));
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_EQ(bare->title(), "Tide");
    // The opposite of the file without an extension: a known extension does not get unreadable
    // content accepted.
    media_test::write_file(path("junk.mp3"), std::string(5000, 'j'));
    auto junk = open_audio(path("junk.mp3"));
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().message().starts_with("audio decode failed: ")) << junk.error().message();
}

TEST_F(AudioFiles, SeekingLandsAtOrBeforeTheWantedTime) {
    for (const char* name : {"a.flac", "a.opus"}) {
        SCOPED_TRACE(name);
        auto src = open_audio(path(name));
        ASSERT_TRUE(src);
        auto reached = src->seek(Duration::from_millis(1500));
        ASSERT_TRUE(reached);
        // Landing late would skip sound the caller asked for, so 1.5 s is a hard upper bound.
        // Landing early is allowed by up to one second.
        EXPECT_LE(reached->as_secs_f64(), 1.5);
        EXPECT_GE(reached->as_secs_f64(), 0.5);
        AudioPacket p;
        std::vector<float> out;
        std::size_t frames = 0;
        while (*src->next_packet(p)) {
            if (p.track_id != src->track_id()) continue;
            ASSERT_TRUE(src->decode_packet(p, out));
            // The samples are interleaved, so dividing by the channel count gives frames. Adding
            // up out.size() after each call relies on `out` holding the samples of the latest
            // packet alone.
            frames += out.size() / src->channels();
        }
        // What is left after the landing point (less the Opus decoder's 80 ms after a seek).
        const double left = 3.0 - reached->as_secs_f64() - (src->is_opus() ? 0.08 : 0.0);
        // Checks that the reported landing time is true: after landing at 1.4 s, FLAC must still
        // deliver about 1.6 s of sound and Opus about 1.52 s, within 30 ms.
        EXPECT_NEAR(double(frames) / src->sample_rate(), left, 0.03);
    }
}

TEST_F(AudioFiles, WaveformOverview) {
    auto src = open_audio(path("s16.wav"));
    ASSERT_TRUE(src);
    auto w = waveform(std::move(*src), 200, Duration{10, 0});
    ASSERT_TRUE(w);
    // 44100 / 200 is 220.5, cut to 220 whole frames, which last 4,988,662 ns rather than an even 5
    // ms.
    EXPECT_EQ(w->bucket, (Duration{0, 4'988'662}));  // 220 frames at 44.1 kHz
    // Rounds up so that the last, partly filled bucket counts: 132300 frames / 220 gives 601 full
    // buckets and one more.
    EXPECT_EQ(w->peaks.size(), (44100u * 3 + 219) / 220);
    // The limit of 10 s is longer than the file, so the file's own length is reported.
    EXPECT_EQ(w->duration, (Duration{3, 0}));
    for (auto [lo, hi] : w->peaks) {
        EXPECT_GE(lo, -1.0f);
        EXPECT_LE(hi, 1.0f);
        EXPECT_LE(lo, hi);
    }
    // A bucket of about 5 ms spans two periods of 440 Hz, so it contains a crest. The value is
    // that of the louder left channel; averaging both channels would give about 0.094.
    EXPECT_NEAR(w->peaks[10].second, 0.125f, 0.005f);  // the test sine's amplitude is 1/8

    auto once = waveform(std::move(*open_audio(path("s16.wav"))), 0, Duration{});
    ASSERT_TRUE(once);
    EXPECT_EQ(once->peaks.size(), 1u);  // a zero length scans one frame
    EXPECT_EQ(once->bucket, (Duration{1, 0}));  // 0 peaks per second counts as 1
    auto capped = waveform(std::move(*open_audio(path("mono8k.wav"))), 1000, Duration{1, 0});
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->bucket, (Duration{0, 5'000'000}));  // 1000 counts as 200
    // At 8 kHz a bucket is 40 frames, and the limit of 1 s cuts the 2 s file to 8000 frames, hence
    // 200 buckets.
    EXPECT_EQ(capped->peaks.size(), 200u);
}

TEST(DecodedAudio, Duration) {
    // A rate and a channel count of zero each count as 1, so five samples last five seconds and
    // nothing divides by zero.
    EXPECT_EQ((DecodedAudio{std::vector<float>(5), 0, 0}.duration()), (Duration{5, 0}));
    EXPECT_EQ((DecodedAudio{std::vector<float>(96000), 48000, 2}.duration()), (Duration{1, 0}));
    // Three stereo samples hold one whole frame; the odd sample is dropped. One frame lasts
    // 22675.7 ns, cut to 22675.
    EXPECT_EQ((DecodedAudio{std::vector<float>(3), 44100, 2}.duration()), (Duration{0, 22675}));
}
