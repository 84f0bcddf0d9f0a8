// Reading ffprobe's key=value output and ffmpeg's stream line.
#include <gtest/gtest.h>

#include <cmath>

#include "media/video/encode.hpp"
#include "media/video/probe.hpp"

using namespace media;
using namespace media::video;

// A key must equal the whole text before the first "=", and the first matching line wins.
TEST(ProbeValue, Lines) {
    const std::string text = "width=640\r\nwidthx=1\nheight=480\nwidth=99\nempty=\nkey=a=b \n";
    // The carriage return before the newline is not part of the value, and the later width=99 is
    // ignored.
    EXPECT_EQ(probe_value(text, "width"), "640");
    EXPECT_EQ(probe_value(text, "height"), "480");
    // A key with nothing after "=" gives an empty string, which callers can tell from the nullopt
    // of a key that is absent.
    EXPECT_EQ(probe_value(text, "empty"), "");
    EXPECT_EQ(probe_value(text, "key"), "a=b ");  // untrimmed, split at the first "="
    // Neither the start of a key nor a longer key counts as a match: "wid" does not find width,
    // and width does not find widthx.
    EXPECT_EQ(probe_value(text, "wid"), std::nullopt);
    EXPECT_EQ(probe_value("widthx=5\n", "width"), std::nullopt);
}

// The average rate is tried first and the base rate is the fallback; when neither is usable the
// result is 0.
TEST(ProbeParse, FrameRates) {
    struct Case {
        const char* avg;
        const char* base;
        double want;
    };
    // In the third row the average of 0.5 is below 1.0 and is rejected, and then the base rate,
    // also 0.5, is accepted. Zero denominators, negative rates and text that is no number are
    // rejected in both places, so "-5/1" twice ends at 0.
    const Case cases[] = {
        {"30000/1001", "30000/1001", 30000.0 / 1001.0},
        {"0/0", "25/1", 25.0},
        {"1/2", "1/2", 0.5},   // the minimum of 1.0 applies to the average rate only
        {"25", "0/0", 0.0},    // a rate without "/" gives nothing
        {"abc/1", "24/1", 24.0},
        {"-5/1", "-5/1", 0.0},
        {"1/0", "1/0", 0.0},
    };
    for (const auto& c : cases) {
        auto info = parse_ffprobe_output(fmt::format("avg_frame_rate={}\nr_frame_rate={}\n", c.avg, c.base));
        EXPECT_DOUBLE_EQ(info.fps, c.want) << c.avg << " " << c.base;
    }
}

TEST(ProbeParse, SizesCountsAndDurations) {
    auto info = parse_ffprobe_output(
        "width=+1920\nheight=1080\nnb_frames=250\nduration=10.040000\navg_frame_rate=25/1\n");
    // A leading plus sign is accepted.
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.frames, 250u);
    // The second field counts nanoseconds, so .04 s is 40,000,000. The comparison is exact: a
    // conversion that lost a single nanosecond would fail here.
    EXPECT_EQ(info.duration, (Duration{10, 40'000'000}));

    auto na = parse_ffprobe_output("width=-5\nheight=x\nnb_frames=N/A\nduration=N/A\n");
    // Unreadable sizes become 0, while an unreadable frame count or duration becomes nullopt, so
    // "unknown" stays distinct from a real zero.
    EXPECT_EQ(na.width, 0u);
    EXPECT_EQ(na.height, 0u);
    EXPECT_EQ(na.frames, std::nullopt);
    EXPECT_EQ(na.duration, std::nullopt);

    // Numbers that parse but are no usable length also give nullopt: negative, infinite, or too
    // large. 1e30 seconds is far beyond what a 64-bit count of seconds can hold.
    EXPECT_EQ(parse_ffprobe_output("duration=-1.5\n").duration, std::nullopt);
    EXPECT_EQ(parse_ffprobe_output("duration=inf\n").duration, std::nullopt);
    EXPECT_EQ(parse_ffprobe_output("duration=1e30\n").duration, std::nullopt);

    // No video stream: a successful result with zero size.
    auto none = parse_ffprobe_output("duration=3.0\n");
    EXPECT_EQ(none.width, 0u);
    EXPECT_EQ(none.height, 0u);
    EXPECT_EQ(none.fps, 0.0);
}

// The angle is kept as written, not brought into one turn; quarter_turned does the folding when
// asked whether width and height swap.
TEST(ProbeParse, RotationAndQuarterTurns) {
    struct Case {
        const char* text;
        double rotation;
        bool turned;
    };
    // 450 folds to 90 and −90 to 270, so both are quarter turns. 89.5 passes, which shows a
    // tolerance of at least half a degree, while 1e9 leaves 280 after whole turns, ten degrees off
    // 270, and does not. Values that are not finite, not numbers or absent read as 0.
    const Case cases[] = {
        {"rotation=90\n", 90.0, true},     {"rotation=-90\n", -90.0, true},  {"rotation=270\n", 270.0, true},
        {"rotation=89.5\n", 89.5, true},   {"rotation=180\n", 180.0, false}, {"rotation=45\n", 45.0, false},
        {"rotation=1e9\n", 1e9, false},    {"rotation=450\n", 450.0, true},  {"rotation=nan\n", 0.0, false},
        {"rotation=inf\n", 0.0, false},    {"rotation=N/A\n", 0.0, false},   {"width=4\n", 0.0, false},
    };
    for (const auto& c : cases) {
        const auto info = parse_ffprobe_output(c.text);
        EXPECT_DOUBLE_EQ(info.rotation, c.rotation) << c.text;
        EXPECT_EQ(quarter_turned(info.rotation), c.turned) << c.text;
    }
}

TEST(ProbeParse, FfmpegStreamLine) {
    // The path serves the error text: it is named when a video stream has no readable size.
    const std::filesystem::path path = "/videos/clip.mov";
    struct Case {
        const char* text;
        std::uint32_t w, h;
        double fps;
    };
    // The rate is taken from a token with number and unit joined: "25fps" gives 25, while "25 fps"
    // leaves 0. The hexadecimal codec tags also contain an "x" between digits and must not end up
    // as the size.
    const Case cases[] = {
        {"Input #0, mov\n  Stream #0:0: Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080 [SAR 1:1 DAR 16:9], 25 fps, 25 tbr\n",
         1920, 1080, 0.0},
        {"  Stream #0:0: Video: h264, yuv420p, 1920x1080 [SAR 1:1 DAR 16:9], 25fps\n", 1920, 1080, 25.0},
        {"  Stream #0:0: Video: mpeg4, yuv420p, 640x480, 29.97fps, 30 tbr\r\n", 640, 480, 29.97},
        // a later size token replaces an earlier one
        {"Stream: Video: rawvideo (0x0), 320x240, 64x48\n", 64, 48, 0.0},
    };
    for (const auto& c : cases) {
        auto info = parse_ffmpeg_stream_line(c.text, path);
        ASSERT_TRUE(info) << c.text;
        EXPECT_EQ(info->width, c.w) << c.text;
        EXPECT_EQ(info->height, c.h) << c.text;
        EXPECT_DOUBLE_EQ(info->fps, c.fps) << c.text;
        // The line carries neither a frame count nor a length, so both stay unknown rather than 0.
        EXPECT_EQ(info->frames, std::nullopt);
        EXPECT_EQ(info->duration, std::nullopt);
    }
    // The two failures differ: without a video stream the format counts as unsupported, while a
    // video stream without a size is a parse failure that names the file.
    auto no_video = parse_ffmpeg_stream_line("Input #0, wav\n  Stream #0:0: Audio: pcm_s16le\n", path);
    ASSERT_FALSE(no_video);
    EXPECT_EQ(no_video.error().message(), "unknown or unsupported media format");
    auto no_size = parse_ffmpeg_stream_line("  Stream #0:0: Video: h264, yuv420p, 25 fps\n", path);
    ASSERT_FALSE(no_size);
    EXPECT_EQ(no_size.error().message(), "transcode failed: could not parse video dimensions for /videos/clip.mov");
}

TEST(ProbeParse, TheStreamLineIsNeverATagOrAName) {
    // A file's own tags and its name are printed above its streams: "Video:" in them is no stream.
    const std::filesystem::path path = "/videos/Video: 9000x9000.mov";
    // The misleading text sits in three places: in the file name, in a title tag above the
    // streams, and in a handler tag between an audio stream and the video stream. A match on
    // "Video:" alone would yield 9000x9000 instead of 64x48.
    const char* texts[] = {
        "Input #0, mov,mp4, from '/videos/Video: 9000x9000.mov':\n"
        "  Stream #0:0[0x1]: Video: h264, yuv420p, 64x48, 25fps\n",
        "Input #0, mov,mp4, from '/videos/clip.mov':\n  Metadata:\n    title           : Video: 9000x9000\n"
        "  Duration: 00:00:01.00, start: 0.000000, bitrate: 10 kb/s\n"
        "  Stream #0:0[0x1]: Video: h264, yuv420p, 64x48, 25fps\n",
        "  Stream #0:0: Audio: aac, 48000 Hz\n    Metadata:\n      handler_name    : Video: 9000x9000\n"
        "  Stream #0:1: Video: h264, yuv420p, 64x48, 25fps\n",
    };
    for (const char* text : texts) {
        auto info = parse_ffmpeg_stream_line(text, path);
        ASSERT_TRUE(info) << text;
        EXPECT_EQ(info->width, 64u) << text;
        EXPECT_EQ(info->height, 48u) << text;
    }
    // With a tag and no stream at all, the answer is the same error as for a file without video.
    auto tag_only = parse_ffmpeg_stream_line("  Metadata:\n    title           : Video: 9000x9000\n", path);
    ASSERT_FALSE(tag_only);
    EXPECT_EQ(tag_only.error().message(), "unknown or unsupported media format");
}

TEST(EncoderArgs, QualityAndCrf) {
    using Args = std::vector<std::string>;
    // The crf is capped at 63, the top of the AV1 scale here: 70 becomes 63 and 28 passes
    // unchanged. A bit rate of 0 lets libaom work by quality alone.
    EXPECT_EQ(video::crf_args(70), (Args{"-crf", "63", "-b:v", "0"}));
    EXPECT_EQ(video::crf_args(28), (Args{"-crf", "28", "-b:v", "0"}));
    struct Case {
        const char* encoder;
        std::uint8_t quality;
        Args want;
    };
    // The 0–255 quality becomes 0–63, and the rows agree with whole-number division by 4: 130
    // gives 32, 255 gives 63, 3 gives 0. Each encoder takes the number under its own option, and
    // an unknown name falls back to -crf.
    const Case cases[] = {
        {"libsvtav1", 130, {"-crf", "32"}},
        {"libaom-av1", 130, {"-crf", "32", "-b:v", "0"}},
        {"av1_qsv", 255, {"-global_quality", "63"}},
        {"av1_nvenc", 3, {"-cq", "0"}},
        {"av1_vaapi", 100, {"-qp", "25"}},
        {"something-else", 8, {"-crf", "2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(video::quality_args(c.encoder, c.quality), c.want) << c.encoder;
}

TEST(EncoderArgs, AvifStillCommandLines) {
    // The whole list of an AVIF still: the chosen speed arguments sit beside the crf; the format,
    // the pixel format, the crf and the BT.709 conversion are those of every encoder.
    using Args = std::vector<std::string>;
    // speed holds the arguments avif_speed_args should choose; tail holds what must follow the
    // output format for this encoder.
    struct Case {
        const char* encoder;
        bool rgba;
        std::uint32_t crf;
        Args speed;
        Args tail;
    };
    // Raw video on standard input has no header, so its format, pixel layout and size must be
    // given before "-i" for ffmpeg to read it.
    const Args head_rgba = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba",
                            "-s", "4000x3000", "-i", "-", "-c:v"};
    const Case cases[] = {
        {"libaom-av1", true, 28, {"-usage", "allintra", "-cpu-used", "6", "-row-mt", "1", "-tune", "ssim"}, {"-still-picture", "1"}},
        {"libsvtav1", true, 40, {"-preset", "10"}, {}},
        {"librav1e", true, 99, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video::avif_speed_args(c.encoder), c.speed) << c.encoder;
        // The expected list is built in the order of the command line, since comparing vectors
        // checks position as well as content.
        Args want = head_rgba;
        want.push_back(c.encoder);
        for (const auto& a : Args{"-frames:v", "1"}) want.push_back(a);
        // The bit-rate pair is added for every encoder here, also for libsvtav1, whose
        // quality_args list has none. The 99 given to librav1e comes out as 63.
        for (const auto& a : video::crf_args(c.crf)) want.push_back(a);
        want.insert(want.end(), c.speed.begin(), c.speed.end());
        for (const auto& a : Args{"-vf", "scale=out_color_matrix=bt709:out_range=tv", "-colorspace", "bt709",
                                  "-pix_fmt", "yuv420p", "-f", "avif"}) {
            want.push_back(a);
        }
        // Only libaom-av1 has a tail; for the other two encoders the list ends with the avif
        // format.
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(video::avif_still_args(c.encoder, 4000, 3000, c.rgba, c.crf, video::avif_speed_args(c.encoder)), want)
            << c.encoder;
    }
    // Spelled out once, for the encoder the probe picks here.
    EXPECT_EQ(video::avif_still_args("libaom-av1", 2, 2, false, 70, video::avif_speed_args("libaom-av1")),
              (Args{"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "2x2", "-i",
                    "-", "-c:v", "libaom-av1", "-frames:v", "1", "-crf", "63", "-b:v", "0", "-usage", "allintra",
                    "-cpu-used", "6", "-row-mt", "1", "-tune", "ssim", "-vf", "scale=out_color_matrix=bt709:out_range=tv",
                    "-colorspace", "bt709", "-pix_fmt", "yuv420p", "-f", "avif", "-still-picture", "1"}));
}
