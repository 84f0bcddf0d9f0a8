// The built-in AV1 encoder on real frames: the files it writes play in ffmpeg and mkvinfo, keep
// their quality and read back through our own container reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media/process.hpp"
#include "media/video/av1_encoder.hpp"
#include "media/video/programs.hpp"
#include "media/video/source.hpp"
#include "test_support.hpp"

using namespace media;
using media::video::BuiltinAv1Encoder;
using media::video::EncodeParams;
namespace fs = std::filesystem;

namespace {

// Outcome of a helper program, with both streams kept as text so that a failed check can print
// them.
struct Output {
    bool ok = false;
    std::string out, err;
};

// A program that cannot be started is reported like one that failed, with the reason in `err`, so
// callers need to check `ok` alone.
Output run(media::process::Command c) {
    auto r = c.output();
    if (!r) return {false, "", "cannot start"};
    return {r->status.success(), std::string(r->out.begin(), r->out.end()), std::string(r->err.begin(), r->err.end())};
}

// `n` RGBA frames of ffmpeg's moving test pattern, one after another.
std::vector<std::uint8_t> test_frames(std::uint32_t w, std::uint32_t h, int n, const fs::path& file) {
    // Raw video has no header or padding, so the file holds exactly w × h × 4 × n bytes and frame
    // i starts at i × w × h × 4.
    EXPECT_TRUE(media_test::run_ffmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate=30", w, h),
                                        "-frames:v", std::to_string(n), "-f", "rawvideo", "-pix_fmt", "rgba",
                                        file.string()}));
    return media_test::read_file(file);
}

// Runs a whole encode: open, one send per frame, then finish. The first error ends it and is
// returned as text; opening reports a MediaError, so its message is taken out to match the other
// two steps.
std::expected<void, std::string> encode(const EncodeParams& p, const std::vector<std::uint8_t>& frames,
                                        const fs::path& out) {
    auto enc = BuiltinAv1Encoder::open(p, out);
    if (!enc) return std::unexpected(enc.error().message());
    const std::size_t frame = std::size_t(p.width) * p.height * 4;
    // Bytes at the end that do not fill a frame are left out without an error, so callers check
    // the size of their input first.
    for (std::size_t at = 0; at + frame <= frames.size(); at += frame) {
        auto s = (*enc)->send_frame(std::span(frames).subspan(at, frame));
        if (!s) return s;
    }
    return (*enc)->finish();
}

std::vector<video::VideoSample> read_back(const fs::path& file) {
    auto src = video::VideoSource::open(file);
    EXPECT_TRUE(src) << (src ? "" : src.error().message());
    std::vector<video::VideoSample> out;
    // `src` does not change in the loop, so this condition only skips the loop when opening
    // failed. The way out is the break below, taken at the end of the file (an empty optional) and
    // after a read error, which keeps the samples read so far.
    while (src) {
        auto s = src->next_sample();
        EXPECT_TRUE(s);
        if (!s || !*s) break;
        out.push_back(std::move(**s));
    }
    return out;
}

}  // namespace

TEST(BuiltinEncoder, FilesPlayElsewhereWithTheirQuality) {
    media_test::TempDir tmp;
    struct Case {
        std::uint32_t w, h;
        int frames;
        std::uint8_t speed;  // 10 is the real-time mode, below it the good-quality one
    };
    // The two cases cover both encoder modes, one with a tiny picture and one with a larger one.
    for (const Case c : {Case{64, 36, 30, 8}, Case{640, 360, 30, 10}}) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        const fs::path raw = tmp / "in.rgba", mkv = tmp / "out.mkv";
        const auto frames = test_frames(c.w, c.h, c.frames, raw);
        ASSERT_EQ(frames.size(), std::size_t(c.w) * c.h * 4 * c.frames);
        auto done = encode({c.w, c.h, 30, 80, c.speed}, frames, mkv);
        ASSERT_TRUE(done) << done.error();

        // mkvinfo parses the file independently of ffmpeg, so container mistakes that one reader
        // tolerates can still show up in the other.
        const auto info = run(media::process::Command("mkvinfo").arg(mkv.string()));
        EXPECT_TRUE(info.ok) << info.out << info.err;
        EXPECT_NE(info.out.find("Codec ID: V_AV1"), std::string::npos) << info.out;

        // ffmpeg decodes every frame, close to the source (BT.709, limited range, as we encode).
        const fs::path back = tmp / "back.rgba";
        // The matrix and range are named explicitly, so the conversion back to RGB does not depend
        // on what ffmpeg would assume for the stream.
        ASSERT_TRUE(media_test::run_ffmpeg({"-i", mkv.string(), "-vf",
                                            "scale=in_color_matrix=bt709:in_range=tv,format=rgba", "-f", "rawvideo",
                                            back.string()}));
        const auto decoded = media_test::read_file(back);
        // Equal sizes mean that no frame was lost or added. The loop below also needs this, since
        // it reads both buffers by one index.
        ASSERT_EQ(decoded.size(), frames.size());
        double sq = 0;
        std::size_t count_rgb = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Alpha is not carried by the video. Counting it would add differences of zero and
            // make the quality look better than it is.
            if (i % 4 == 3) continue;
            const double d = double(frames[i]) - double(decoded[i]);
            sq += d * d;
            ++count_rgb;
        }
        // 30 dB allows a mean squared error of about 65, since 65025 / 65 is roughly 1000. The
        // floor of 1e-9 avoids dividing by zero when the pictures are identical.
        const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(sq / double(count_rgb), 1e-9));
        EXPECT_GE(psnr, 30.0);
        // With -count_frames ffprobe decodes the stream and counts, rather than relying on a
        // number stored in the file. The csv option leaves the bare number and a line break.
        const auto count = run(media::video::ffprobe_command().args(
            {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
             "csv=p=0", mkv.string()}));
        EXPECT_EQ(count.out, fmt::format("{}\n", c.frames));
    }
}

TEST(BuiltinEncoder, TimesClustersAndTheCodecRecord) {
    media_test::TempDir tmp;
    const fs::path raw = tmp / "in.rgba", mkv = tmp / "out.mkv";
    // 6.6 s at 30 fps: one key frame at the start, so a second cluster begins at 5 s.
    const int n = 200;
    const auto frames = test_frames(64, 36, n, raw);
    auto enc = BuiltinAv1Encoder::open({64, 36, 30, 120, 9}, mkv);
    ASSERT_TRUE(enc) << enc.error().message();
    // The record is available before any frame is sent, and the copy kept here is compared later
    // with what the file contains.
    const auto record = (*enc)->codec_record();
    ASSERT_GT(record.size(), 4u);
    // The top bit is a fixed marker and the lower seven bits hold version 1.
    EXPECT_EQ(record[0], 0x81);
    // The mask leaves out the two lowest bits, which give the chroma sample position. Of the five
    // bits kept, only the two subsampling flags may be set.
    EXPECT_EQ(record[2] & 0x7C, 0x0C);  // 8-bit, not monochrome, 4:2:0
    // The shift binds tighter than the mask, so this reads the four type bits of the OBU header.
    EXPECT_EQ(record[4] >> 3 & 0x0F, 1);  // a sequence header OBU follows
    const std::size_t frame = 64 * 36 * 4;
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*enc)->send_frame(std::span(frames).subspan(i * frame, frame)));
    ASSERT_TRUE((*enc)->finish());

    const auto samples = read_back(mkv);
    ASSERT_EQ(samples.size(), std::size_t(n));
    for (int i = 0; i < n; ++i) {
        // The file keeps milliseconds of frame × 33,333,333 ns.
        EXPECT_EQ(samples[i].pts, Duration::from_millis(std::uint64_t(i) * 33'333'333 / 1'000'000)) << i;
    }
    EXPECT_TRUE(samples[0].keyframe);
    auto src = video::VideoSource::open(mkv);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->codec_private(), record);

    const auto info = run(media::process::Command("mkvinfo").args({"-v", mkv.string()}));
    ASSERT_TRUE(info.ok) << info.out;
    std::size_t clusters = 0;
    for (std::size_t at = info.out.find("+ Cluster\n"); at != std::string::npos; at = info.out.find("+ Cluster\n", at + 1))
        ++clusters;
    EXPECT_EQ(clusters, 2u) << info.out;
    // Frame 150 falls at 4,999,999,950 ns, just short of 5 s. Frame 151, at 5,033 ms, is therefore
    // the first to open a new cluster.
    EXPECT_NE(info.out.find("Cluster timestamp: 00:00:05.033000000"), std::string::npos);
    const auto dur = run(media::video::ffprobe_command().args(
        {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", mkv.string()}));
    // 199 × 33,333,333 ns gives 6.633333 s. The display time of the last frame is not added, which
    // would give about 6.667 s.
    EXPECT_EQ(dur.out, "6.633333\n");  // the last frame's time
}

TEST(BuiltinEncoder, AShortFrameLeavesTheEncoderUsable) {
    media_test::TempDir tmp;
    auto enc = BuiltinAv1Encoder::open({16, 8, 25, 100, 9}, tmp / "out.mkv");
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> frame(16 * 8 * 4, 200);
    // One byte short of 16 × 8 × 4 = 512, the smallest possible miss, so the size check has to be
    // exact.
    auto bad = (*enc)->send_frame(std::span(frame).first(frame.size() - 1));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "av1 encode failed: frame is 511 bytes, expected 512");
    ASSERT_TRUE((*enc)->send_frame(frame));
    ASSERT_TRUE((*enc)->finish());
    // Finishing is final: a second finish is refused just like a late frame, with the same
    // message.
    EXPECT_EQ((*enc)->finish().error(), "encoder finished");
    EXPECT_EQ((*enc)->send_frame(frame).error(), "encoder finished");
    // One sample shows that the refused frame left nothing in the file and that the calls after
    // finish did not add to it.
    EXPECT_EQ(read_back(tmp / "out.mkv").size(), 1u);
}

TEST(BuiltinEncoder, AutoTakesFfmpegWhenItOffersAnEncoder) {
    media_test::TempDir tmp;
    // A precondition of the test: without an AV1 encoder in ffmpeg, the check of the name below
    // would have no basis.
    ASSERT_TRUE(media::video::video_encoder_name());  // the installed ffmpeg has libaom-av1
    auto enc = media::video::open_video_encoder(media::video::EncoderPreference::Auto, {64, 36, 10, 120, 8},
                                                tmp / "auto.mkv");
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_TRUE((*enc)->name().starts_with("ffmpeg ")) << (*enc)->name();
    std::vector<std::uint8_t> frame(64 * 36 * 4, 90);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*enc)->send_frame(frame));
    ASSERT_TRUE((*enc)->finish());
    // Three identical frames must still come out as three; none may be dropped as a duplicate. The
    // file is complete only after finish, so the count comes last.
    const auto count = run(media::video::ffprobe_command().args(
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames", "-of",
         "csv=p=0", (tmp / "auto.mkv").string()}));
    EXPECT_EQ(count.out, "3\n");
}
