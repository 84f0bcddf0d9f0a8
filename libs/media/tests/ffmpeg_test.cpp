// The real ffmpeg and ffprobe: probing, frame decoding, AVIF and AV1 encoding, and their failures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/private_dir.hpp"
#include "media/image.hpp"
#include "media/transcode/decode.hpp"
#include "media/video/avif.hpp"
#include "media/video/encode.hpp"
#include "media/video/probe.hpp"
#include "media/video/programs.hpp"
#include "test_support.hpp"

using namespace media;
using media::process::Command;
using media::transcode::decode::FfmpegDecoder;
using media_test::TempDir;
namespace fs = std::filesystem;

namespace {

// A lossless clip of n frames, w x h, at 25 fps: frame k is the gradient with its blue set to 40 * k.
fs::path make_clip(const TempDir& t, std::uint32_t w, std::uint32_t h, int n, const char* name = "clip.mkv") {
    std::vector<std::uint8_t> raw;
    for (int k = 0; k < n; ++k) {
        auto f = media_test::gradient_rgba(w, h);
        for (std::size_t i = 2; i < f.size(); i += 4) f[i] = std::uint8_t(40 * k);
        raw.insert(raw.end(), f.begin(), f.end());
    }
    media_test::write_file(t / "clip.rgba", raw);
    const fs::path out = t / name;
    EXPECT_TRUE(media_test::run_ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgba", "-s", fmt::format("{}x{}", w, h), "-r",
                                        "25", "-i", (t / "clip.rgba").string(), "-c:v", "ffv1", out.string()}));
    return out;
}

// A stand-in for ffprobe that reports the given lines.
Command fake_probe(const TempDir& t, const std::string& lines) {
    const fs::path p = t / "fake-ffprobe";
    media_test::write_script(p, "cat <<'EOF'\n" + lines + "EOF");
    return Command(p);
}

Command fake_ffmpeg(const TempDir& t, const std::string& body) {
    const fs::path p = t / "fake-ffmpeg";
    media_test::write_script(p, body);
    return Command(p);
}

}  // namespace

TEST(Programs, FoundOnTheSearchPath) {
    // This machine has Debian's programs in /usr/bin and no override.
    if (std::getenv("FFMPEG") == nullptr) {
        EXPECT_EQ(video::ffmpeg_path().filename(), "ffmpeg");
    }
    if (std::getenv("FFPROBE") == nullptr) {
        EXPECT_EQ(video::ffprobe_path().filename(), "ffprobe");
    }
    auto st = video::ffmpeg_command().arg("-version").stdout_to(process::Stdio::Null).status();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());
}

TEST(Probe, RealClip) {
    TempDir t;
    auto clip = make_clip(t, 67, 35, 3);
    auto info = video::probe_video(clip);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->width, 67u);
    EXPECT_EQ(info->height, 35u);
    EXPECT_DOUBLE_EQ(info->fps, 25.0);
    ASSERT_TRUE(info->duration);
    EXPECT_NEAR(info->duration->as_secs_f64(), 0.12, 0.01);
}

TEST(Probe, FallbackWithoutFfprobe) {
    TempDir t;
    auto clip = make_clip(t, 67, 35, 2);
    auto info = video::probe_video_with(clip, Command(t / "no-ffprobe"), video::ffmpeg_command());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->width, 67u);
    EXPECT_EQ(info->height, 35u);
    EXPECT_DOUBLE_EQ(info->fps, 0.0);  // ffmpeg writes "25 fps": the number and "fps" are separate tokens
    EXPECT_EQ(info->frames, std::nullopt);
    EXPECT_EQ(info->duration, std::nullopt);

    auto neither = video::probe_video_with(clip, Command(t / "no-ffprobe"), Command(t / "no-ffmpeg"));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message(), "transcode failed: failed to start ffmpeg: No such file or directory");

    media_test::write_file(t / "audio.txt", "not a video at all");
    auto unknown = video::probe_video_with(t / "audio.txt", Command(t / "no-ffprobe"), video::ffmpeg_command());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "unknown or unsupported media format");
}

TEST(Probe, FfprobeFailureQuotesItsDiagnostics) {
    TempDir t;
    media_test::write_file(t / "junk.mkv", std::string(1000, 'j'));
    auto r = video::probe_video(t / "junk.mkv");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("transcode failed: ffprobe failed: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("junk.mkv"), std::string::npos) << r.error().message();
}

TEST(Probe, AnEndlessPlaylistIsStoppedAtTheDeadline) {
    // A live playlist (no end tag) whose segment never loads: the programs reload it for ever.
    TempDir t;
    media_test::write_file(t / "live.jpg", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nmissing.ts\n");
    const std::chrono::milliseconds deadline{1500};
    struct Case {
        const char* program;
        Command ffprobe;
    };
    const Case cases[] = {{"ffprobe", video::ffprobe_command()}, {"ffmpeg", Command(t / "no-ffprobe")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = video::probe_video_with(t / "live.jpg", c.ffprobe, video::ffmpeg_command(), deadline);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("transcode failed: {} did not finish within 1500 ms for {}",
                                                   c.program, (t / "live.jpg").string()));
    }
}

TEST(Probe, AListOfOtherFilesIsRefused) {
    // A text file that names other files, under a video's or a picture's name: ffmpeg would read
    // the files it names, and the caller would take their frames for this file's.
    TempDir t;
    auto clip = make_clip(t, 64, 48, 2);
    const fs::path segment = t / "home-video.mp4";
    ASSERT_TRUE(media_test::run_ffmpeg({"-i", clip.string(), "-c:v", "mpeg4", segment.string()}));
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"holiday.mp4",
         fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\n{}\n#EXT-X-ENDLIST\n", segment.string())},
        {"IMG_1.jpg", fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nfile:{}\n#EXT-X-ENDLIST\n", segment.string())},
        {"joined.mkv", "ffconcat version 1.0\nfile clip.mkv\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        media_test::write_file(t / c.name, c.text);
        auto probed = video::probe_video(t / c.name);
        ASSERT_FALSE(probed) << probed->width << "x" << probed->height;
        EXPECT_EQ(probed.error().message(), "unknown or unsupported media format");
        auto fallback = video::probe_video_with(t / c.name, Command(t / "no-ffprobe"), video::ffmpeg_command());
        ASSERT_FALSE(fallback) << fallback->width << "x" << fallback->height;
        EXPECT_EQ(fallback.error().message(), "unknown or unsupported media format");
        auto dec = FfmpegDecoder::open(t / c.name);
        ASSERT_FALSE(dec);
        EXPECT_EQ(dec.error().message(), "unknown or unsupported media format");
    }
    // The files themselves are read as ever.
    for (const auto& real : {clip, segment}) {
        auto info = video::probe_video(real);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->width, 64u);
    }
}

TEST(FrameDecoder, OddSizedClipIsCroppedEven) {
    TempDir t;
    auto clip = make_clip(t, 67, 35, 3);
    auto dec = FfmpegDecoder::open(clip);
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec->width(), 66u);
    EXPECT_EQ(dec->height(), 34u);
    EXPECT_DOUBLE_EQ(dec->fps(), 25.0);
    const auto source = media_test::gradient_rgba(67, 35);
    for (int k = 0; k < 3; ++k) {
        auto f = transcode::decode::read_frame(*dec);
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(*f) << "frame " << k;
        EXPECT_EQ((*f)->width, 66u);
        EXPECT_EQ((*f)->height, 34u);
        EXPECT_NEAR((*f)->pts.as_secs_f64(), 0.04 * k, 1e-9);
        auto rgba = (*f)->to_rgba();
        ASSERT_EQ(rgba->size(), 66u * 34u * 4u);
        // Lossless: the top-left 66 x 34 of the source with this frame's blue.
        const std::size_t at = (10 * 66 + 20) * 4, src = (10 * 67 + 20) * 4;
        EXPECT_EQ((*rgba)[at], source[src]);
        EXPECT_EQ((*rgba)[at + 1], source[src + 1]);
        EXPECT_EQ((*rgba)[at + 2], 40 * k);
        EXPECT_EQ((*rgba)[at + 3], 255);
    }
    for (int again = 0; again < 3; ++again) {
        auto end = dec->read_frame();
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
    EXPECT_TRUE(dec->finished());
    EXPECT_EQ(media_test::zombie_children(), 0);
}

TEST(FrameDecoder, FirstFrameAsAnImage) {
    TempDir t;
    auto clip = make_clip(t, 32, 16, 2);
    pid_t pid = 0;
    {
        auto dec = FfmpegDecoder::open(clip);
        ASSERT_TRUE(dec);
        auto f = dec->read_frame();
        ASSERT_TRUE(f && *f);
        auto img = std::move(**f).into_image();
        EXPECT_EQ(img.width, 32u);
        EXPECT_EQ(img.pixels.size(), 32u * 16u * 4u);
        (void)pid;
        // Dropped unfinished: the child is stopped and reaped, the drain joined.
    }
    EXPECT_EQ(media_test::zombie_children(), 0);
}

TEST(FrameDecoder, SizeRulesAndRates) {
    TempDir t;
    const Command quiet = fake_ffmpeg(t, "exit 0");
    struct Case {
        std::string probe;
        std::string error;  // empty: opens
        std::uint32_t w = 0;
        double fps = 0;
    };
    const Case cases[] = {
        {"width=8194\nheight=20\n", "dimensions 8194x20 exceed the 8192x8192 limit"},
        {"width=8193\nheight=21\navg_frame_rate=25/1\n", "", 8192, 25.0},
        {"width=1\nheight=20\n", "dimensions 1x20 exceed the 8192x8192 limit"},
        {"width=640\nheight=1\n", "dimensions 640x1 exceed the 8192x8192 limit"},
        {"duration=2.0\n", "transcode failed: no video stream in /v/x.mkv"},
        {"width=64\nheight=48\navg_frame_rate=1/2\nr_frame_rate=1/2\n", "", 64, 30.0},
        {"width=64\nheight=48\n", "", 64, 30.0},
        // An average above the rate the timestamps fit is not believed; one below it (a phone's
        // variable-rate clip) is the rate.
        {"width=64\nheight=48\navg_frame_rate=1000/1\nr_frame_rate=25/1\n", "", 64, 25.0},
        {"width=64\nheight=48\navg_frame_rate=29/1\nr_frame_rate=90000/1\n", "", 64, 29.0},
    };
    for (const auto& c : cases) {
        auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, c.probe), quiet);
        if (!c.error.empty()) {
            ASSERT_FALSE(dec) << c.probe;
            EXPECT_EQ(dec.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(dec) << dec.error().message();
        EXPECT_EQ(dec->width(), c.w);
        EXPECT_DOUBLE_EQ(dec->fps(), c.fps);
        auto end = dec->read_frame();
        ASSERT_TRUE(end) << end.error().message();
        EXPECT_FALSE(*end);
    }
}

TEST(FrameDecoder, TimestampsAtTheDefaultRate) {
    TempDir t;
    // Three 2x2 RGBA frames.
    auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=2\nheight=2\n"),
                                        fake_ffmpeg(t, "head -c 48 /dev/zero"));
    ASSERT_TRUE(dec);
    for (int k = 0; k < 3; ++k) {
        auto f = dec->read_frame();
        ASSERT_TRUE(f && *f);
        EXPECT_EQ((*f)->pts, Duration::from_secs_f64(k / 30.0).value());
    }
    auto end = dec->read_frame();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(FrameDecoder, TruncatedFrame) {
    TempDir t;
    auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=64\nheight=48\n"),
                                        fake_ffmpeg(t, "head -c 100 /dev/zero"));
    ASSERT_TRUE(dec);
    auto f = dec->read_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "transcode failed: truncated frame: 100 of 12288 bytes");
    auto end = dec->read_frame();  // the pipe has ended; the child exited well
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

TEST(FrameDecoder, FailureCarriesStatusAndDiagnostics) {
    TempDir t;
    media_test::write_file(t / "broken.mkv", std::string(5000, 'x'));
    // The probe is told a size; the real ffmpeg then fails on the file.
    auto dec = FfmpegDecoder::open_with(t / "broken.mkv", fake_probe(t, "width=64\nheight=48\n"),
                                        video::ffmpeg_command());
    ASSERT_TRUE(dec) << dec.error().message();
    auto f = dec->read_frame();
    ASSERT_FALSE(f);
    const std::string msg = f.error().message();
    EXPECT_TRUE(msg.starts_with("transcode failed: ffmpeg decode exited with exit code: ")) << msg;
    EXPECT_NE(msg.find("broken.mkv"), std::string::npos) << msg;
    EXPECT_NE(msg.back(), '\n');
    // Reported once; afterwards nothing.
    auto again = dec->read_frame();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(FrameDecoder, ChattyChildCannotDeadlock) {
    TempDir t;
    // 200000 bytes of diagnostics before any frame, then a failure.
    auto dec = FfmpegDecoder::open_with(
        "/v/x.mkv", fake_probe(t, "width=2\nheight=2\n"),
        fake_ffmpeg(t, "head -c 200000 /dev/zero | tr '\\0' 'd' >&2; head -c 16 /dev/zero; exit 3"));
    ASSERT_TRUE(dec);
    auto f = dec->read_frame();
    ASSERT_TRUE(f && *f);
    auto end = dec->read_frame();
    ASSERT_FALSE(end);
    const std::string prefix = "transcode failed: ffmpeg decode exited with exit code: 3: ";
    EXPECT_TRUE(end.error().message().starts_with(prefix));
    EXPECT_EQ(end.error().message().size(), prefix.size() + 65536);
}

TEST(FrameDecoder, AStalledFfmpegIsStoppedAtTheDeadline) {
    // An ffmpeg that never finishes its frame: silent, stopped half way through one, or done with
    // its output but never exiting. A caller asking for one picture gets an error, not a wait.
    struct Case {
        const char* name;
        const char* body;
    };
    const Case cases[] = {
        {"silent", "exec sleep 600"},
        {"half a frame", "head -c 10 /dev/zero; exec sleep 600"},
        {"output closed", "exec >&-; exec sleep 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=2\nheight=2\n"), fake_ffmpeg(t, c.body));
        ASSERT_TRUE(dec);
        auto f = dec->read_frame_within(std::chrono::milliseconds(300));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), "transcode failed: ffmpeg did not produce a frame within 300 ms for /v/x.mkv");
        EXPECT_TRUE(dec->finished());
        auto after = dec->read_frame();  // stopped: nothing more, and no wait
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
    }
    // Within the time a frame that comes is read as before.
    TempDir t;
    auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=2\nheight=2\n"),
                                        fake_ffmpeg(t, "head -c 16 /dev/zero"));
    ASSERT_TRUE(dec);
    auto f = dec->read_frame_within(std::chrono::milliseconds(60'000));
    ASSERT_TRUE(f && *f);
    auto end = dec->read_frame_within(std::chrono::milliseconds(60'000));
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// The pipe carries no sizes: a frame of another size than the decoder expects would shift every
// later frame. A probe wrong about the size (a stream whose frames differ from its header) and a
// clip that ffmpeg turns upright on the way out both still give whole frames of the opened size.
TEST(FrameDecoder, EveryFrameHasTheOpenedSize) {
    TempDir t;
    const auto clip = make_clip(t, 64, 32, 2);
    const Command ffmpeg = video::ffmpeg_command();
    struct Case {
        const char* probe;
        std::uint32_t w, h;
    };
    const Case cases[] = {
        {"width=32\nheight=16\n", 32, 16},
        {"width=128\nheight=64\n", 128, 64},
        {"width=64\nheight=32\n", 64, 32},
    };
    for (const auto& c : cases) {
        auto dec = FfmpegDecoder::open_with(clip, fake_probe(t, c.probe), ffmpeg);
        ASSERT_TRUE(dec) << dec.error().message();
        int frames = 0;
        for (;;) {
            auto f = dec->read_frame();
            ASSERT_TRUE(f) << c.probe << f.error().message();
            if (!*f) break;
            EXPECT_EQ((*f)->to_rgba()->size(), std::size_t{c.w} * c.h * 4) << c.probe;
            ++frames;
        }
        EXPECT_EQ(frames, 2) << c.probe;
    }
}

TEST(FrameDecoder, TurnedClipComesOutUpright) {
    TempDir t;
    const auto clip = make_clip(t, 64, 32, 2);
    const auto source = media_test::gradient_rgba(64, 32);
    struct Case {
        const char* rotate;
        std::uint32_t w, h;
    };
    const Case cases[] = {{"90", 32, 64}, {"270", 32, 64}, {"180", 64, 32}, {"45", 64, 32}};
    for (const auto& c : cases) {
        const fs::path turned = t / fmt::format("turned-{}.mov", c.rotate);
        ASSERT_TRUE(media_test::run_ffmpeg({"-i", clip.string(), "-c", "copy", "-metadata:s:v:0",
                                            fmt::format("rotate={}", c.rotate), turned.string()}));
        auto dec = FfmpegDecoder::open(turned);
        ASSERT_TRUE(dec) << dec.error().message();
        EXPECT_EQ(dec->width(), c.w) << c.rotate;
        EXPECT_EQ(dec->height(), c.h) << c.rotate;
        int frames = 0;
        std::vector<std::uint8_t> first;
        for (;;) {
            auto f = dec->read_frame();
            ASSERT_TRUE(f) << c.rotate << f.error().message();
            if (!*f) break;
            if (frames == 0) first = *(*f)->to_rgba();
            ++frames;
        }
        EXPECT_EQ(frames, 2) << c.rotate;
        if (std::string_view(c.rotate) == "90") {
            // The display matrix of "rotate=90" turns a quarter anticlockwise: the source's top-right
            // corner is now the top-left one.
            ASSERT_EQ(first.size(), 32u * 64u * 4u);
            for (std::uint32_t oy : {0u, 10u, 63u})
                for (std::uint32_t ox : {0u, 5u, 31u}) {
                    const std::size_t at = (std::size_t{oy} * 32 + ox) * 4;
                    const std::size_t src = (std::size_t{ox} * 64 + (63 - oy)) * 4;
                    EXPECT_EQ(first[at], source[src]) << ox << "," << oy;
                    EXPECT_EQ(first[at + 1], source[src + 1]) << ox << "," << oy;
                }
        }
    }
}

// A phone records at a variable rate: here a second at 30 fps, then frames 0.2 s apart. The frames
// are stamped at the clip's average rate, so they must also come at that rate, not be repeated up
// to the stream's 30 fps: otherwise a 4.7 s clip's frames ran to about 16 s.
TEST(FrameDecoder, VariableRateClipKeepsItsDuration) {
    TempDir t;
    const fs::path clip = t / "vfr.mp4";
    ASSERT_TRUE(media_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x36:r=30", "-frames:v", "50", "-vf",
                                        "setpts='if(lt(N,30),N/30,1+(N-30)/5)/TB'", "-fps_mode", "vfr", "-c:v",
                                        "libx264", clip.string()}));
    auto dec = FfmpegDecoder::open(clip);
    ASSERT_TRUE(dec) << dec.error().message();
    ASSERT_TRUE(dec->info().duration);
    const double duration = dec->info().duration->as_secs_f64();
    ASSERT_GT(duration, 4.5);
    int frames = 0;
    double last = 0;
    for (;;) {
        auto f = dec->read_frame();
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        last = (*f)->pts.as_secs_f64();
        ++frames;
    }
    ASSERT_GT(frames, 0);
    EXPECT_NEAR(frames / dec->fps(), duration, 0.5) << frames << " frames at " << dec->fps();
    EXPECT_NEAR(last, duration, 0.5);
}

// Constant-rate clips give exactly their frames at their rate. So does one whose container states
// an average of 1000 fps for frames 40 ms apart: ffmpeg, told to deliver at that rate, repeated
// every frame about 40 times.
TEST(FrameDecoder, FramesComeAtTheirOwnRate) {
    TempDir t;
    struct Case {
        const char* name;
        std::vector<std::string> make;  // ffmpeg's arguments after the input
        double fps;
    };
    const Case cases[] = {
        {"25.mkv", {"-r", "25", "-c:v", "ffv1"}, 25.0},
        {"ntsc.mp4", {"-r", "30000/1001", "-c:v", "libx264"}, 30000.0 / 1001.0},
        {"60.mp4", {"-r", "60", "-c:v", "libx264"}, 60.0},
        {"stated-1000.flv", {"-r", "1000", "-fps_mode", "passthrough", "-c:v", "flv1"}, 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = t / c.name;
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", "6"};
        args.insert(args.end(), c.make.begin(), c.make.end());
        args.push_back(clip.string());
        ASSERT_TRUE(media_test::run_ffmpeg(args));
        auto dec = FfmpegDecoder::open(clip);
        ASSERT_TRUE(dec) << dec.error().message();
        EXPECT_DOUBLE_EQ(dec->fps(), c.fps);
        int frames = 0;
        for (;;) {
            auto f = dec->read_frame();
            ASSERT_TRUE(f) << f.error().message();
            if (!*f) break;
            ++frames;
        }
        EXPECT_EQ(frames, 6);
    }
}

// media-encode hands the encoder the clip's own rate: rounded to whole frames a second, a clip at
// 10.64 fps came out 3% short (as at 11 fps) and one at 7.5 fps 6% short (as at 8).
TEST(MediaEncodeTool, TheOutputLastsAsLongAsTheInput) {
    TempDir t;
    struct Case {
        const char* rate;
        const char* frames;
        const char* encoder;
    };
    const Case cases[] = {
        {"266/25", "64", "--cpu"},
        {"15/2", "32", "--cpu"},
        {"266/25", "64", "--ffmpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} fps {}", c.rate, c.encoder));
        if (std::string_view(c.encoder) == "--ffmpeg" && !video::video_encoder_name()) continue;
        const fs::path in = t / "in.mp4", out = t / "out.mkv";
        ASSERT_TRUE(media_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25", "-frames:v", c.frames, "-r",
                                            c.rate, "-c:v", "libx264", in.string()}));
        auto run = Command(MEDIA_ENCODE_TOOL).args({in.string(), out.string(), c.encoder, "--speed", "10"}).output();
        ASSERT_TRUE(run);
        ASSERT_TRUE(run->status.success()) << process::lossy_trimmed(run->err);
        auto source = video::probe_video(in);
        auto encoded = video::probe_video(out);
        ASSERT_TRUE(source && encoded);
        ASSERT_TRUE(source->duration && encoded->duration);
        // Within one frame, and the milliseconds the containers round their times to.
        EXPECT_NEAR(encoded->duration->as_secs_f64(), source->duration->as_secs_f64(), 1.0 / source->fps + 0.005);
    }
}

TEST(FrameDecoder, MissingProgram) {
    TempDir t;
    auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=2\nheight=2\n"), Command(t / "none"));
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().message(), "transcode failed: failed to start ffmpeg: No such file or directory");
}

// The children that read outside files run under a memory bound: the probes under a fixed one,
// the frame decoder under one sized from the probed frames. Stand-ins report the bound they got.
TEST(ChildMemory, ProbeAndDecodeChildrenRunUnderTheirBounds) {
    TempDir t;
    // awk, a grandchild, shows what the program itself would run under.
    const std::string report_mib = "awk '/^Max data size/ {print int($4 / 1048576)}' /proc/self/limits";
    media_test::write_script(t / "limit-ffprobe", "printf 'width='; " + report_mib + "; echo height=2");
    media_test::write_script(t / "limit-ffmpeg", "printf 'Stream #0:0: Video: png, rgba, ' >&2; " + report_mib +
                                                     " | tr -d '\\n' >&2; echo x2 >&2; exit 1");
    struct Case {
        const char* name;
        Command ffprobe, ffmpeg;
    } cases[] = {
        {"ffprobe", Command(t / "limit-ffprobe"), Command(t / "none")},
        {"ffmpeg in place of ffprobe", Command(t / "no-ffprobe"), Command(t / "limit-ffmpeg")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = video::probe_video_with("/v/x.mkv", c.ffprobe, c.ffmpeg);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->width, video::probe_memory_limit() >> 20);
    }

    auto dec = FfmpegDecoder::open_with("/v/x.mkv", fake_probe(t, "width=640\nheight=480\n"),
                                        fake_ffmpeg(t, report_mib + " >&2; exit 1"));
    ASSERT_TRUE(dec) << dec.error().message();
    auto f = dec->read_frame();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), fmt::format("transcode failed: ffmpeg decode exited with exit code: 1: {}",
                                               video::decode_memory_limit(640u * 480u * 4u) >> 20));
    EXPECT_GT(video::decode_memory_limit(7680u * 4320u * 4u), video::decode_memory_limit(640u * 480u * 4u));
}

namespace {

// A PNG that libpng refuses (its IHDR checksum is wrong) and ffmpeg reads, with `texts` zTXt
// chunks of 1 MiB of zeros each, compressed to a kilobyte: ffmpeg inflates and keeps every one.
std::vector<std::uint8_t> inflating_png(std::size_t texts) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data, bool good = true) {
        const auto n = static_cast<std::uint32_t>(data.size());
        for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(n >> s));
        const std::size_t at = out.size();
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), data.begin(), data.end());
        std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, out.data() + at, static_cast<uInt>(data.size() + 4)));
        if (!good) crc ^= 1;
        for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(crc >> s));
    };
    auto deflated = [](const std::vector<std::uint8_t>& raw) {
        uLongf len = compressBound(static_cast<uLong>(raw.size()));
        std::vector<std::uint8_t> z(len);
        EXPECT_EQ(compress2(z.data(), &len, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
        z.resize(len);
        return z;
    };
    chunk("IHDR", {0, 0, 0, 16, 0, 0, 0, 16, 8, 6, 0, 0, 0}, false);
    const auto zeros = deflated(std::vector<std::uint8_t>(1u << 20, 0));
    for (std::size_t i = 0; i < texts; ++i) {
        const std::string key = fmt::format("k{}", i);  // one key each: ffmpeg keeps them all
        std::vector<std::uint8_t> data(key.begin(), key.end());
        data.push_back(0);
        data.push_back(0);  // deflate
        data.insert(data.end(), zeros.begin(), zeros.end());
        chunk("zTXt", data);
    }
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < 16; ++y) {
        rows.push_back(0);
        rows.insert(rows.end(), 16 * 4, 0x80);
    }
    chunk("IDAT", deflated(rows));
    chunk("IEND", {});
    return out;
}

}  // namespace

// A small picture that makes ffmpeg inflate more than the bound for its size ends cleanly at the
// bound: ffmpeg either leaves out the texts it cannot hold and gives the picture, or fails as any
// failed decode does (which of the two depends on where its allocation fails, so on its threads).
// That the bound is applied at all is shown by ProbeAndDecodeChildrenRunUnderTheirBounds.
TEST(ChildMemory, AnInflatingPictureEndsCleanlyAtTheBound) {
    TempDir t;
    const std::size_t texts = std::size_t(video::decode_memory_limit(16 * 16 * 4) >> 20) + 512;
    const auto png = inflating_png(texts);
    ASSERT_LT(png.size(), texts * 2048) << "a small file";
    media_test::write_file(t / "inflating.png", png);
    ASSERT_FALSE(image::decode_still(png)) << "only ffmpeg reads it";

    auto dec = FfmpegDecoder::open(t / "inflating.png");
    ASSERT_TRUE(dec) << dec.error().message();
    EXPECT_EQ(dec->width(), 16u);
    auto f = dec->read_frame();
    if (f) {
        ASSERT_TRUE(*f) << "no frame";
        EXPECT_EQ((*f)->width, 16u);
    } else {
        EXPECT_TRUE(f.error().message().starts_with("transcode failed: ffmpeg decode exited with "))
            << f.error().message();
    }
    EXPECT_EQ(media_test::zombie_children(), 0);

    // The same picture without its texts decodes.
    media_test::write_file(t / "plain.png", inflating_png(0));
    auto plain = FfmpegDecoder::open(t / "plain.png");
    ASSERT_TRUE(plain) << plain.error().message();
    auto pf = plain->read_frame();
    ASSERT_TRUE(pf && *pf) << (pf ? "no frame" : pf.error().message());
}

// The largest work the decoder is given still runs under its bound: an 8K video's first frame
// and a picture of the largest accepted side.
TEST(ChildMemory, LargestRealWorkPassesUnderTheBound) {
    TempDir t;
    struct Case {
        const char* name;
        std::vector<std::string> make;
        std::uint32_t w, h;
    } cases[] = {
        {"8k.mp4",
         {"-f", "lavfi", "-i", "testsrc2=s=7680x4320:r=30", "-frames:v", "4", "-c:v", "libx264", "-preset", "ultrafast"},
         7680, 4320},
        {"8k-hevc.mp4",
         {"-f", "lavfi", "-i", "testsrc2=s=7680x4320:r=30", "-frames:v", "4", "-c:v", "libx265", "-preset", "ultrafast",
          "-x265-params", "log-level=none"},
         7680, 4320},
        {"side.png", {"-f", "lavfi", "-i", "testsrc2=s=8192x8192", "-frames:v", "1"}, 8192, 8192},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make.push_back((t / c.name).string());
        ASSERT_TRUE(media_test::run_ffmpeg(c.make));
        auto dec = FfmpegDecoder::open(t / c.name);
        ASSERT_TRUE(dec) << dec.error().message();
        auto f = dec->read_frame();
        ASSERT_TRUE(f) << f.error().message();
        ASSERT_TRUE(*f);
        EXPECT_EQ((*f)->width, c.w);
        EXPECT_EQ((*f)->height, c.h);
        fs::remove(t / c.name);
    }
}

TEST(FrameDecoder, FileNamesAreNeverOptions) {
    TempDir t;
    make_clip(t, 16, 16, 1, "-y.mkv");
    const fs::path old = fs::current_path();
    fs::current_path(t.path());
    auto dec = FfmpegDecoder::open("-y.mkv");
    fs::current_path(old);
    ASSERT_TRUE(dec) << dec.error().message();
    auto f = dec->read_frame();
    ASSERT_TRUE(f && *f);
}

TEST(Encoders, ProbesPickWorkingEncoders) {
    auto avif = video::probe_avif_encoders(video::ffmpeg_command());
    ASSERT_TRUE(avif);
    EXPECT_EQ(*avif, "libaom-av1");
    EXPECT_TRUE(video::ffmpeg_available());
    EXPECT_EQ(video::avif_encoder_name(), avif);
    const auto& video_enc = video::video_encoder_name();
    ASSERT_TRUE(video_enc);
    EXPECT_TRUE(*video_enc == "libsvtav1" || *video_enc == "libaom-av1") << *video_enc;
    EXPECT_EQ(video::label(video::EncoderPreference::Ffmpeg), "ffmpeg " + *video_enc);
    EXPECT_EQ(video::label(video::EncoderPreference::Auto), "Auto (ffmpeg " + *video_enc + ")");
    EXPECT_EQ(video::label(video::EncoderPreference::Cpu), "CPU (libaom)");
    // The probe's scratch lives in the private per-user directory, and nothing of it is left.
    auto priv = common::private_temp_dir();
    ASSERT_TRUE(priv);
    const fs::path dir = *priv / "media-ffmpeg-probe";
    ASSERT_TRUE(fs::is_directory(dir));
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(fmt::format("avif-probe-{}-", ::getpid())))
            << e.path();
    }
}

TEST(Encoders, FallsBackWhenTheFirstEncoderFails) {
    TempDir t;
    const std::string real = video::ffmpeg_path().string();
    auto no_aom = fake_ffmpeg(t, "case \"$*\" in *libaom-av1*) exit 1;; esac\nexec '" + real + "' \"$@\"");
    EXPECT_EQ(video::probe_avif_encoders(no_aom), "libsvtav1");
    auto none = fake_ffmpeg(t, "case \"$*\" in *-encoders*) exec '" + real + "' \"$@\";; esac\nexit 1");
    EXPECT_EQ(video::probe_avif_encoders(none), std::nullopt);
    EXPECT_EQ(video::probe_av1_encoders(none), std::nullopt);
    EXPECT_EQ(video::probe_avif_encoders(Command(t / "absent")), std::nullopt);
}

TEST(Encoders, AHangingFfmpegFailsTheProbe) {
    // The listing, or the test encode after it, never ends: with a deadline on the command the
    // probe answers that no encoder works instead of waiting with it.
    TempDir t;
    const std::string real = video::ffmpeg_path().string();
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"listing", "exec sleep 600"},
        {"test encode", "case \"$*\" in *-encoders*) exec '" + real + "' \"$@\";; esac\nexec sleep 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hanging = fake_ffmpeg(t, c.body);
        hanging.deadline(std::chrono::milliseconds(300));
        EXPECT_EQ(video::probe_avif_encoders(hanging), std::nullopt);
        EXPECT_EQ(video::probe_av1_encoders(hanging), std::nullopt);
    }
    // The sink reports the passed deadline as such.
    auto hanging = fake_ffmpeg(t, "exec sleep 600");
    hanging.deadline(std::chrono::milliseconds(300));
    auto sink = video::ffmpeg_encode_sink_with(hanging, "libaom-av1", 2, 2, true, 28, t / "x.avif");
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write_frame(std::vector<std::uint8_t>(16, 0)));
    auto done = sink->finish();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "transcode failed: ffmpeg (libaom-av1 avif) did not finish in time");
}

TEST(Encoders, ProbeRunsTheSinksCommandLine) {
    TempDir t;
    const std::string real = video::ffmpeg_path().string();
    // Every call's arguments, one per line, calls separated by a line "--".
    const fs::path log = t / "calls";
    auto rec = fake_ffmpeg(t, "printf '%s\\n' \"$@\" -- >> '" + log.string() + "'\nexec '" + real + "' \"$@\"");
    ASSERT_EQ(video::probe_avif_encoders(rec), "libaom-av1");
    auto bytes = media_test::read_file(log);
    std::vector<std::vector<std::string>> calls(1);
    std::string line;
    for (char ch : std::string(bytes.begin(), bytes.end())) {
        if (ch != '\n') {
            line += ch;
        } else if (line == "--") {
            calls.emplace_back();
            line.clear();
        } else {
            calls.back().push_back(std::exchange(line, {}));
        }
    }
    auto want = video::avif_still_args("libaom-av1", 64, 64, true, 28, video::avif_speed_args("libaom-av1"));
    int encodes = 0;
    for (const auto& call : calls) {
        if (std::find(call.begin(), call.end(), "-encoders") != call.end() || call.empty()) continue;
        ++encodes;
        ASSERT_EQ(call.size(), want.size() + 1);
        EXPECT_EQ(std::vector<std::string>(call.begin(), call.end() - 1), want);
        EXPECT_TRUE(call.back().ends_with(".avif")) << call.back();
    }
    EXPECT_EQ(encodes, 1);

    // An ffmpeg whose libaom refuses the speed arguments (or the colour conversion) fails the probe,
    // as the real encodes would.
    for (const char* refused : {"allintra", "out_color_matrix"}) {
        auto picky = fake_ffmpeg(t, fmt::format("case \"$*\" in *libaom-av1*{}*) exit 1;; esac\nexec '{}' \"$@\"",
                                                refused, real));
        EXPECT_EQ(video::probe_avif_encoders(picky), "libsvtav1") << refused;
    }
}

TEST(AvifSink, StillRoundTripsThroughOurDecoder) {
    TempDir t;
    image::RgbaImage img{media_test::gradient_rgba(67, 35), 67, 35};
    auto out = t / "still.avif";
    auto r = video::encode_avif_still(img, 10, out);
    ASSERT_TRUE(r) << r.error().message();
    auto bytes = media_test::read_file(out);
    auto back = video::avif::decode_avif(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->width, 67u);
    EXPECT_EQ(back->height, 35u);
    EXPECT_LT(media_test::mean_abs_diff(back->pixels, img.pixels), 4.0);
    EXPECT_EQ(media_test::zombie_children(), 0);
}

// A still cut short anywhere (its writer ran out of disk) has lost part of its picture: only the
// whole file counts as whole.
TEST(AvifSink, OnlyTheWholeStillIsWhole) {
    TempDir t;
    image::RgbaImage img{media_test::gradient_rgba(67, 35), 67, 35};
    ASSERT_TRUE(video::encode_avif_still(img, 10, t / "still.avif"));
    const auto bytes = media_test::read_file(t / "still.avif");
    ASSERT_GT(bytes.size(), 64u);
    EXPECT_TRUE(video::avif::is_whole(bytes));
    for (const std::size_t kept : {std::size_t{0}, std::size_t{12}, bytes.size() / 2, bytes.size() - 1}) {
        EXPECT_FALSE(video::avif::is_whole(std::span(bytes).first(kept))) << kept << " of " << bytes.size();
    }
}

TEST(AvifSink, ColoursSurviveTheRoundTrip) {
    // RGB goes to YUV with the same BT.709 limited-range matrix our reader uses, so saturated
    // colours come back as they went in.
    TempDir t;
    const std::array<std::uint8_t, 3> colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 200, 40}};
    for (const auto& c : colours) {
        image::RgbaImage img{{}, 16, 16};
        for (int i = 0; i < 256; ++i) img.pixels.insert(img.pixels.end(), {c[0], c[1], c[2], 255});
        ASSERT_TRUE(video::encode_avif_still(img, 0, t / "c.avif"));
        auto back = video::avif::decode_avif(media_test::read_file(t / "c.avif"));
        ASSERT_TRUE(back) << back.error().message();
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(back->pixels[4 * 100 + ch], c[ch], 4) << int(c[0]) << "," << int(c[1]);
    }
}

TEST(AvifSink, Refusals) {
    TempDir t;
    auto sink = video::ffmpeg_encode_sink_rgba(2, 2, 30, t / "a.avif");
    ASSERT_TRUE(sink);
    auto short_frame = sink->write_frame(std::vector<std::uint8_t>(15, 0));
    ASSERT_FALSE(short_frame);
    EXPECT_EQ(short_frame.error().message(), "transcode failed: avif input frame has 15 bytes, expected 16");
    ASSERT_TRUE(sink->write_frame(std::vector<std::uint8_t>(16, 0)));
    auto twice = sink->write_frame(std::vector<std::uint8_t>(16, 0));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "transcode failed: avif sink accepts exactly one frame");
    EXPECT_TRUE(sink->finish());

    auto rgb = video::ffmpeg_encode_sink(2, 2, false, 30, t / "b.avif");
    ASSERT_TRUE(rgb);
    EXPECT_EQ(rgb->write_frame(std::vector<std::uint8_t>(16, 0)).error().message(),
              "transcode failed: avif input frame has 16 bytes, expected 12");
    auto early = rgb->finish();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "transcode failed: avif sink finished before a frame was written");

    auto nowhere = video::ffmpeg_encode_sink_rgba(2, 2, 30, t / "missing-dir" / "c.avif");
    ASSERT_TRUE(nowhere);
    ASSERT_TRUE(nowhere->write_frame(std::vector<std::uint8_t>(16, 0)));
    auto failed = nowhere->finish();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("transcode failed: ffmpeg (libaom-av1 avif) failed: "))
        << failed.error().message();
    EXPECT_NE(failed.error().message().find("missing-dir"), std::string::npos);

    auto empty = video::ffmpeg_encode_sink_with(video::ffmpeg_command(), "", 2, 2, true, 30, t / "d.avif");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "transcode failed: ffmpeg with libaom-av1 or libsvtav1 not found in PATH");
    {
        auto dropped = video::ffmpeg_encode_sink_rgba(2, 2, 30, t / "e.avif");
        ASSERT_TRUE(dropped);
    }
    EXPECT_EQ(media_test::zombie_children(), 0);
}

TEST(AvifSink, SvtStillHasNoStillPictureFlag) {
    TempDir t;
    // A stand-in that records its arguments, then lets the real ffmpeg do the work.
    const std::string real = video::ffmpeg_path().string();
    auto rec = fake_ffmpeg(t, "printf '%s\\n' \"$@\" > '" + (t / "args").string() + "'\nexec '" + real + "' \"$@\"");
    auto sink = video::ffmpeg_encode_sink_with(rec, "libsvtav1", 64, 64, true, 30, t / "s.avif");
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write_frame(media_test::gradient_rgba(64, 64)));
    auto done = sink->finish();
    ASSERT_TRUE(done) << done.error().message();
    auto args = media_test::read_file(t / "args");
    const std::string text(args.begin(), args.end());
    EXPECT_EQ(text.find("-still-picture"), std::string::npos);
    EXPECT_EQ(text,
              "-y\n-hide_banner\n-loglevel\nerror\n-f\nrawvideo\n-pix_fmt\nrgba\n-s\n64x64\n-i\n-\n-c:v\nlibsvtav1\n"
              "-frames:v\n1\n-crf\n30\n-b:v\n0\n-preset\n10\n-vf\nscale=out_color_matrix=bt709:out_range=tv\n-colorspace\nbt709\n"
              "-pix_fmt\nyuv420p\n-f\navif\n" +
                  (t / "s.avif").string() + "\n");
    auto back = video::avif::decode_avif(media_test::read_file(t / "s.avif"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->width, 64u);
}

TEST(VideoSink, EncodesFramesAndTranscodes) {
    TempDir t;
    video::EncodeParams p{64, 64, 10, 120, 0};
    auto sink = video::ffmpeg_video_sink(p, t / "v.mkv");
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_EQ((*sink)->name(), "ffmpeg " + *video::video_encoder_name());
    for (int k = 0; k < 3; ++k) ASSERT_TRUE((*sink)->send_frame(media_test::gradient_rgba(64, 64)));
    auto done = (*sink)->finish();
    ASSERT_TRUE(done) << done.error();
    auto info = video::probe_video(t / "v.mkv");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->height, 64u);

    auto clip = make_clip(t, 67, 35, 2);
    auto tr = video::ffmpeg_transcode_file(clip, t / "t.mkv", video::EncodeParams{64, 32, 25, 100, 0});
    ASSERT_TRUE(tr) << tr.error();
    auto tinfo = video::probe_video(t / "t.mkv");
    ASSERT_TRUE(tinfo);
    EXPECT_EQ(tinfo->width, 64u);
    EXPECT_EQ(tinfo->height, 32u);

    auto bad = video::ffmpeg_transcode_file(t / "none.mkv", t / "u.mkv", p);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("ffmpeg transcode failed: ")) << bad.error();
    EXPECT_EQ(media_test::zombie_children(), 0);
}
