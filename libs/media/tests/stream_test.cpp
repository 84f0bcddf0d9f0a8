// The video stream handle's cells without a worker: generations, the seek filter, info, errors.
#include <gtest/gtest.h>

#include <thread>

#include "media/video/stream.hpp"

using namespace media;
using namespace media::video;

namespace {

// Only the timestamp is set; the rest keeps its defaults, since these tests tell frames apart by
// pts alone.
Frame at(std::uint64_t ms) {
    Frame f;
    f.pts = Duration::from_millis(ms);
    return f;
}

}  // namespace

TEST(VideoStreamHandle, SeeksAndGenerations) {
    auto shared = std::make_shared<StreamShared>(4);
    VideoStream s(shared);
    EXPECT_TRUE(s.seek_done());
    shared->frames.send(at(0));
    shared->frames.send(at(40));
    const auto wake = s.wake_count();
    s.seek(Duration{5, 0});
    EXPECT_FALSE(s.seek_done());
    EXPECT_GT(s.wake_count(), wake);
    EXPECT_EQ(s.taken_count(), 2u);  // the queued frames were taken and dropped
    EXPECT_FALSE(s.try_frame().frame);
    // A second seek while the first is still open replaces its target and takes the generation to
    // 2.
    s.seek(Duration{7, 0});
    EXPECT_EQ(shared->generation.load(), 2u);
    EXPECT_EQ(shared->seek_target, (Duration{7, 0}));
    // The test plays the worker here: seek_done() turns true once the shown generation has caught
    // up with the requested one, 2.
    shared->shown_generation.store(2);
    EXPECT_TRUE(s.seek_done());
    s.restart();
    EXPECT_FALSE(s.seek_done());
    EXPECT_TRUE(shared->restart.load());
    s.pause();
    EXPECT_TRUE(s.is_paused());
    s.resume();
    EXPECT_FALSE(s.is_paused());
    // A taken frame counts and wakes; a closed empty channel is the end.
    shared->frames.send(at(80));
    auto got = s.try_frame();
    ASSERT_TRUE(got.frame);
    EXPECT_FALSE(got.ended);
    shared->frames.close();
    EXPECT_TRUE(s.try_frame().ended);
}

TEST(VideoStreamHandle, InfoAndErrors) {
    auto shared = std::make_shared<StreamShared>(1);
    VideoStream s(shared);
    EXPECT_FALSE(s.wait_info(Duration{}));  // zero: at once, nothing yet
    // Publishing may come before or during the wait; both orders must give the pair, and 5 s is
    // only the upper limit.
    std::thread publisher([&] { s.publish_info({7, 9}); });
    EXPECT_EQ(s.wait_info(Duration{5, 0}), (std::pair<std::uint64_t, std::uint64_t>{7, 9}));
    publisher.join();
    EXPECT_EQ(s.wait_info(Duration{}), (std::pair<std::uint64_t, std::uint64_t>{7, 9}));
    shared->error = MediaError::av1_decode("bad");
    auto e = s.take_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "av1 decode failed: bad");
    // Taking the error empties the cell, so one failure is reported once.
    EXPECT_FALSE(s.take_error());
    // A worker blocked on the wake counter sees a control change.
    const auto seen = s.wake_count();
    // The count was read before the thread starts, so a stop that comes before wait_wake() is
    // entered still differs from seen and ends the wait.
    std::thread waiter([&] { s.wait_wake(seen); });
    s.request_stop();
    waiter.join();
    EXPECT_TRUE(shared->stop.load());
}

TEST(VideoStreamHandle, SeekFilter) {
    SeekFilter f;
    f.target = Duration{5, 0};
    EXPECT_FALSE(hold_until_target(f, at(4960)));
    // Both frames lie before 5000 ms; the later one replaces the held one, leaving 4980.
    EXPECT_FALSE(hold_until_target(f, at(4980)));
    ASSERT_TRUE(f.held);
    EXPECT_EQ(f.held->pts, Duration::from_millis(4980));
    // A frame exactly on the target passes. That clears target and held frame, so 5020 then goes
    // straight through.
    auto first = hold_until_target(f, at(5000));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts, (Duration{5, 0}));
    EXPECT_FALSE(f.target);
    EXPECT_FALSE(f.held);
    auto next = hold_until_target(f, at(5020));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->pts, Duration::from_millis(5020));
}
