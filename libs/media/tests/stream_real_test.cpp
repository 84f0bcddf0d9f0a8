// The decoding worker behind the stream handle on a real AV1 Matroska file.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "media/video/stream.hpp"
#include "test_support.hpp"

using namespace media;
using namespace media::video;
using namespace std::chrono_literals;

namespace {

// The next frame, waiting up to a few seconds.
std::optional<Frame> next_frame(VideoStream& s) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        auto t = s.try_frame();
        if (t.frame) return t.frame;
        if (t.ended) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

}  // namespace

TEST(VideoStreamWorker, PlaysSeeksAndRestarts) {
    media_test::TempDir tmp;
    const auto mkv = tmp / "v.mkv";
    // 3 s at 10 fps, a key frame every second.
    ASSERT_TRUE(media_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=3", "-c:v",
                                        "libaom-av1", "-cpu-used", "8", "-g", "10", "-pix_fmt", "yuv420p", mkv.string()}));
    auto s = open_stream(mkv);
    ASSERT_TRUE(s) << s.error().message();
    const auto info = s->wait_info(Duration{1, 0});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first, (std::uint64_t(64) << 32 | 36));
    // Frames in presentation order from the start.
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto f = next_frame(*s);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pts, Duration::from_millis(i * 100));
        EXPECT_EQ(f->width, 64u);
    }
    // A seek: once it is done, the first frame is the first at or after the target.
    s->seek(Duration{1, 500'000'000});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!s->seek_done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(s->seek_done());
    auto f = next_frame(*s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, (Duration{1, 500'000'000}));
    // A restart goes back to the first frame.
    s->restart();
    while (!s->seek_done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(s->seek_done());
    f = next_frame(*s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pts, (Duration{0, 0}));
    EXPECT_FALSE(s->take_error());
}

TEST(VideoStreamWorker, RefusesWhatItCannotRead) {
    media_test::TempDir tmp;
    media_test::write_file(tmp / "x.mkv", std::string("not a video"));
    auto s = open_stream(tmp / "x.mkv");
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message().empty());
}
