#pragma once
// A handle over a background worker that decodes a video: the owner takes frames as they become
// ready and steers the worker with pause, resume, seek, restart and stop.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/channel.hpp"
#include "media/duration.hpp"
#include "media/error.hpp"
#include "media/video/frame.hpp"

namespace media::video {

// A counter that wakes every waiter when it moves.
class Signal {
public:
    void signal();
    std::uint64_t count() const;
    // Blocks until the count differs from `seen`; false when `timeout` passed first.
    bool wait(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const;

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::uint64_t n_ = 0;
};

struct StreamShared {
    explicit StreamShared(std::size_t capacity) : frames(capacity) {}
    common::Channel<Frame> frames;
    Signal taken;
    std::atomic<bool> stop{false}, paused{false}, restart{false};
    std::mutex seek_m;
    std::optional<Duration> seek_target;
    std::mutex error_m;
    std::optional<MediaError> error;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> shown_generation{0};
    mutable std::mutex info_m;
    mutable std::condition_variable info_cv;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> info;
    Signal wake;
    // Held by a seek while it empties the queue and by the worker while it queues a frame, so no
    // frame of the old position slips in after the seek returned.
    std::mutex send_m;
};

// A frame, nothing yet, or the end (the worker has gone).
struct TakenFrame {
    std::optional<Frame> frame;
    bool ended = false;
};

class VideoStream {
public:
    explicit VideoStream(std::shared_ptr<StreamShared> shared);
    VideoStream(VideoStream&&) noexcept;
    VideoStream& operator=(VideoStream&&) = delete;
    // Stops the worker (if this handle started one) and waits for it.
    ~VideoStream();

    // Owner's side.
    TakenFrame try_frame();
    void pause();
    void resume();
    bool is_paused() const;
    void seek(Duration target);
    void restart();
    bool seek_done() const;
    void request_stop();
    std::optional<MediaError> take_error();
    std::optional<std::pair<std::uint64_t, std::uint64_t>> info() const;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wait_info(Duration timeout) const;

    // Worker's side.
    void publish_info(std::pair<std::uint64_t, std::uint64_t> info);
    std::uint64_t wake_count() const { return shared_->wake.count(); }
    void wait_wake(std::uint64_t seen) const { shared_->wake.wait(seen); }
    std::uint64_t taken_count() const { return shared_->taken.count(); }
    void wait_taken(std::uint64_t seen) const { shared_->taken.wait(seen); }

    const std::shared_ptr<StreamShared>& shared() const { return shared_; }

private:
    friend std::expected<VideoStream, MediaError> open_stream(const std::filesystem::path& path);
    void take_and_drop_queued();
    std::shared_ptr<StreamShared> shared_;
    std::thread worker_;
};

// The seek filter: frames before the target are held (the latest one), the first frame at or
// after it is delivered and clears the target.
struct SeekFilter {
    std::optional<Frame> held;
    std::optional<Duration> target;
};
std::optional<Frame> hold_until_target(SeekFilter& filter, Frame frame);

// Decodes the AV1 track of an MP4 or Matroska file on a worker thread. The info pair is
// (width << 32 | height, duration in nanoseconds or 0).
std::expected<VideoStream, MediaError> open_stream(const std::filesystem::path& path);

}  // namespace media::video
