// A process in which FFMPEG and FFPROBE name programs that do not exist (set before anything runs).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/image.hpp"
#include "media/transcode/decode.hpp"
#include "media/video/av1_encoder.hpp"
#include "media/video/encode.hpp"
#include "media/video/probe.hpp"
#include "media/video/programs.hpp"

namespace {
// Initializing this namespace-scope constant runs both setenv calls before main starts a test.
// Setting them inside a test body would make the result depend on which test looked up a path
// first.
const bool kEnvSet = [] {
    ::setenv("FFMPEG", "/nonexistent/pixora/ffmpeg", 1);
    ::setenv("FFPROBE", "/nonexistent/pixora/ffprobe", 1);
    // The value carries no information. It gives the lambda a result to store, and the first test
    // asserts it.
    return true;
}();
}  // namespace

using namespace media;

TEST(NoFfmpeg, TheEnvironmentChoosesTheProgramsUnchecked) {
    ASSERT_TRUE(kEnvSet);
    EXPECT_EQ(video::ffmpeg_path(), "/nonexistent/pixora/ffmpeg");
    EXPECT_EQ(video::ffprobe_path(), "/nonexistent/pixora/ffprobe");
    // Resolved once: later changes are not seen.
    ::setenv("FFMPEG", "/elsewhere/ffmpeg", 1);
    // The variable reads /elsewhere/ffmpeg at this moment, so the old path can only come from the
    // first lookup.
    EXPECT_EQ(video::ffmpeg_path(), "/nonexistent/pixora/ffmpeg");
    ::setenv("FFMPEG", "/nonexistent/pixora/ffmpeg", 1);
}

TEST(NoFfmpeg, NothingIsAvailableAndEverySinkFailsAtOnce) {
    EXPECT_FALSE(video::ffmpeg_available());
    EXPECT_FALSE(video::avif_encoder_name());
    EXPECT_FALSE(video::video_encoder_name());
    EXPECT_EQ(video::label(video::EncoderPreference::Ffmpeg), "ffmpeg (not found)");
    EXPECT_EQ(video::label(video::EncoderPreference::Auto), "Auto (CPU libaom)");
    EXPECT_EQ(video::label(video::EncoderPreference::Cpu), "CPU (libaom)");

    // The buffer fits the image, 2 x 2 pixels of 4 bytes being 16, so the missing encoder is what
    // gets reported and not a bad size.
    auto still = video::encode_avif_still(image::RgbaImage{std::vector<std::uint8_t>(16, 0), 2, 2}, 30, "/tmp/x.avif");
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "transcode failed: ffmpeg with libaom-av1 or libsvtav1 not found in PATH");
    auto sink = video::ffmpeg_video_sink(video::EncodeParams{64, 64, 30, 100, 0}, "/tmp/x.mkv");
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "ffmpeg with an AV1 encoder not found in PATH");
    auto tr = video::ffmpeg_transcode_file("/tmp/a.mkv", "/tmp/b.mkv", video::EncodeParams{64, 64, 30, 100, 0});
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error(), "ffmpeg with an AV1 encoder not found in PATH");
}

TEST(NoFfmpeg, ProbeAndDecoderReportTheMissingProgram) {
    auto info = video::probe_video("/tmp/whatever.mkv");
    ASSERT_FALSE(info);
    // The file in /tmp need not exist: the text speaks of starting the program, so the call fails
    // before the input matters. The decoder below gives the same text.
    EXPECT_EQ(info.error().message(), "transcode failed: failed to start ffmpeg: No such file or directory");
    auto dec = transcode::decode::FfmpegDecoder::open("/tmp/whatever.mkv");
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().message(), "transcode failed: failed to start ffmpeg: No such file or directory");
}

TEST(NoFfmpeg, TheEncoderFactoryFallsBackOnlyForAuto) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto dir = std::filesystem::temp_directory_path() / ("pixora-noffmpeg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const video::EncodeParams params{64, 36, 30, 100, 9};
    auto aut = video::open_video_encoder(video::EncoderPreference::Auto, params, dir / "auto.mkv");
    ASSERT_TRUE(aut) << aut.error();
    EXPECT_EQ((*aut)->name(), "CPU (libaom)");
    // No frame was pushed, and finishing must still succeed.
    EXPECT_TRUE((*aut)->finish());
    // Ffmpeg, and any value past the known ones, means the ffmpeg sink.
    for (auto pref : {video::EncoderPreference::Ffmpeg, static_cast<video::EncoderPreference>(7)}) {
        // Auto got the CPU encoder above with the same parameters, so this failure shows that an
        // explicit choice is not replaced by another encoder.
        auto e = video::open_video_encoder(pref, params, dir / "ffmpeg.mkv");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error(), "ffmpeg with an AV1 encoder not found in PATH");
    }
    std::filesystem::remove_all(dir);
}
