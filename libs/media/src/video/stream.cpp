/*
 * Decodes a video on a worker thread and hands frames to the owner through a small bounded queue.
 * The owner takes frames and sets flags to pause, stop, seek or restart; the worker reads samples,
 * decodes them, holds back frames before a seek's target and queues the rest. Each seek or restart
 * raises a generation number, which marks older frames as stale, and is done once the worker
 * records that generation as shown. After the last frame the worker stays alive, so a later seek
 * still works.
 */
#include "media/video/stream.hpp"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <limits>

#include "media/video/av1.hpp"
#include "media/video/source.hpp"

namespace media::video {

using namespace std::chrono_literals;

// A count, not a flag, so a waiter that read count() before testing its condition can't miss a
// signal that came before wait().
void Signal::signal() {
    {
        std::lock_guard lock(m_);
        ++n_;
    }
    cv_.notify_all();
}

std::uint64_t Signal::count() const {
    std::lock_guard lock(m_);
    return n_;
}

bool Signal::wait(std::uint64_t seen, std::optional<std::chrono::nanoseconds> timeout) const {
    std::unique_lock lock(m_);
    if (!timeout) {
        cv_.wait(lock, [&] { return n_ != seen; });
        return true;
    }
    return cv_.wait_for(lock, *timeout, [&] { return n_ != seen; });
}

VideoStream::VideoStream(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}
VideoStream::VideoStream(VideoStream&&) noexcept = default;

VideoStream::~VideoStream() {
    if (!shared_) return;
    if (worker_.joinable()) {
        request_stop();
        shared_->frames.close();  // a worker waiting for room gives up
        worker_.join();
    }
}

// Each frame taken signals the worker, which may be waiting for room. The flag in the result is
// true only when no frame came and the queue is closed.
TakenFrame VideoStream::try_frame() {
    if (auto f = shared_->frames.try_recv()) {
        shared_->taken.signal();
        return {std::move(f), false};
    }
    return {std::nullopt, shared_->frames.closed()};
}

void VideoStream::pause() {
    shared_->paused.store(true);
    shared_->wake.signal();
}

void VideoStream::resume() {
    shared_->paused.store(false);
    shared_->wake.signal();
}

bool VideoStream::is_paused() const { return shared_->paused.load(); }

void VideoStream::take_and_drop_queued() {
    while (shared_->frames.try_recv()) shared_->taken.signal();
}

// deliver() holds the same lock while it checks the generation and sends, so a frame tagged with
// an earlier generation can't enter after the queue is emptied. The generation is raised before
// the target is stored, because controls() reads them the other way round and so never pairs a
// target with an older generation.
void VideoStream::seek(Duration target) {
    std::lock_guard send(shared_->send_m);
    shared_->generation.fetch_add(1);
    shared_->shown_generation.store(std::numeric_limits<std::uint64_t>::max());
    {
        std::lock_guard lock(shared_->seek_m);
        shared_->seek_target = target;
    }
    shared_->wake.signal();
    take_and_drop_queued();
}

void VideoStream::restart() {
    std::lock_guard send(shared_->send_m);
    shared_->generation.fetch_add(1);
    shared_->shown_generation.store(std::numeric_limits<std::uint64_t>::max());
    shared_->restart.store(true);
    shared_->wake.signal();
    take_and_drop_queued();
}

bool VideoStream::seek_done() const { return shared_->shown_generation.load() == shared_->generation.load(); }

void VideoStream::request_stop() {
    shared_->stop.store(true);
    shared_->wake.signal();
}

std::optional<MediaError> VideoStream::take_error() {
    std::lock_guard lock(shared_->error_m);
    // A moved-from optional still counts as set, so without the reset the next call would return a
    // hollow error.
    auto e = std::move(shared_->error);
    shared_->error.reset();
    return e;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> VideoStream::info() const {
    std::lock_guard lock(shared_->info_m);
    return shared_->info;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> VideoStream::wait_info(Duration timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout.secs) +
                          std::chrono::nanoseconds(timeout.nanos);
    std::unique_lock lock(shared_->info_m);
    shared_->info_cv.wait_until(lock, deadline, [&] { return shared_->info.has_value(); });
    return shared_->info;
}

void VideoStream::publish_info(std::pair<std::uint64_t, std::uint64_t> info) {
    {
        std::lock_guard lock(shared_->info_m);
        shared_->info = info;
    }
    shared_->info_cv.notify_all();
}

// With a target of 5 s, frames at 4.92 and 4.96 are held in turn, each replacing the last; the
// frame at 5.00 passes and clears the filter, so later frames pass too.
std::optional<Frame> hold_until_target(SeekFilter& filter, Frame frame) {
    if (filter.target && frame.pts < *filter.target) {
        filter.held = std::move(frame);
        return std::nullopt;
    }
    filter.target.reset();
    filter.held.reset();
    return frame;
}

namespace {

constexpr std::size_t kQueuedFrames = 4;

struct Worker {
    std::shared_ptr<StreamShared> s;
    VideoSource source;
    std::unique_ptr<VideoDecoder> decoder;
    SeekFilter filter;
    std::optional<std::uint64_t> arriving;  // the generation a seek or restart is heading for

    void fail(MediaError e) {
        std::lock_guard lock(s->error_m);
        s->error = std::move(e);
    }

    // Applies a restart or seek waiting; false when the reader could not move.
    bool controls() {
        std::optional<Duration> target;
        bool from_start = s->restart.exchange(false);
        {
            std::lock_guard lock(s->seek_m);
            if (s->seek_target) {
                target = s->seek_target;
                s->seek_target.reset();
            }
        }
        if (!target && !from_start) return true;
        const std::uint64_t gen = s->generation.load();
        const Duration to = target.value_or(Duration{});
        if (auto r = source.seek(to); !r) {
            fail(std::move(r.error()));
            return false;
        }
        // The decoder may still hold state from the old place, and so may the filter, so both are
        // cleared once the reader has moved.
        decoder->flush();
        filter = SeekFilter{};
        filter.target = target;
        arriving = gen;
        return true;
    }

    // Queues a frame of generation `gen`; false when the worker is to end.
    bool deliver(Frame frame, std::uint64_t gen) {
        for (;;) {
            if (s->stop.load()) return false;
            // The count is read before the send, so a frame taken between a full queue and the
            // wait ends that wait at once. request_stop() doesn't signal this one; the 20 ms limit
            // brings the loop back to the stop flag. The retry relies on try_send leaving the
            // frame intact when the queue is full.
            const std::uint64_t seen = s->taken.count();
            {
                std::lock_guard send(s->send_m);
                if (s->generation.load() != gen) return true;  // a seek came: this frame is stale
                // Recorded under the send lock, so a seek that comes at the same time can't have
                // its reset overwritten here.
                if (arriving && *arriving == gen) {
                    s->shown_generation.store(gen);
                    arriving.reset();
                }
                const auto r = s->frames.try_send(std::move(frame));
                if (r == common::SendResult::Sent) return true;
                if (r == common::SendResult::Closed) return false;
            }
            // Full: wait for the owner to take one, or for a control change.
            s->taken.wait(seen, 20ms);
        }
    }

    void run() {
        pthread_setname_np(pthread_self(), "media-video");
        // Whatever the reader or the decoder throws on a hostile file ends this worker with the
        // handle's error; escaping the thread would end the whole process.
        try {
            loop();
        } catch (const std::exception& e) {
            fail(MediaError::demux(e.what()));
        } catch (...) {
            fail(MediaError::demux("unexpected failure while reading"));
        }
        // Closed last, so an owner who sees the end of the stream finds any error already stored.
        s->frames.close();
    }

    void loop() {
        std::uint64_t seen_wake = s->wake.count();
        bool at_end = false;
        while (!s->stop.load()) {
            if (!controls()) break;
            if (s->paused.load() || at_end) {
                s->wake.wait(seen_wake, 100ms);
                // The count is read again before the flags are, so a change after this point ends
                // the next wait at once.
                seen_wake = s->wake.count();
                // controls() may already have consumed the request, so the generations are
                // compared too: they differ until the new place is marked as shown.
                if (at_end && (s->restart.load() || s->generation.load() != s->shown_generation.load())) at_end = false;
                continue;
            }
            const std::uint64_t gen = s->generation.load();
            auto sample = source.next_sample();
            if (!sample) {
                fail(std::move(sample.error()));
                break;
            }
            // Each frame goes to the queue as it comes, so a packet of many pictures never has more
            // than one waiting outside it. Once a seek or restart came, the rest of the packet is
            // of the old place and is left untaken.
            bool go_on = true;
            auto sink = [&](Frame f) {
                auto out = hold_until_target(filter, std::move(f));
                if (out && !deliver(std::move(*out), gen)) {
                    go_on = false;
                    return false;
                }
                return s->generation.load() == gen;
            };
            if (!*sample) {
                if (auto r = decoder->drain(sink); !r) {
                    fail(std::move(r.error()));
                    break;
                }
                at_end = true;
            } else if (auto r = decoder->send_packet((*sample)->data, (*sample)->pts, sink); !r) {
                fail(std::move(r.error()));
                break;
            }
            if (!go_on) break;
            // A seek to past the last frame: the frame held last is the one to show.
            if (at_end && filter.held) {
                Frame last = std::move(*filter.held);
                filter = SeekFilter{};
                if (!deliver(std::move(last), gen)) break;
            }
            // A seek that brought no frame at all must still be marked as arrived, or seek_done()
            // would stay false.
            if (at_end && arriving && *arriving == gen) {
                s->shown_generation.store(gen);
                arriving.reset();
            }
        }
    }
};

}  // namespace

std::expected<VideoStream, MediaError> open_stream(const std::filesystem::path& path) {
    auto source = VideoSource::open(path);
    if (!source) return std::unexpected(std::move(source.error()));
    auto boxed = av1::boxed_decoder();
    if (!boxed) return std::unexpected(std::move(boxed.error()));
    auto shared = std::make_shared<StreamShared>(kQueuedFrames);
    VideoStream stream(shared);
    const auto dur = source->duration();
    // Width and height share one number: 1280 by 720 is 1280 << 32 | 720. The second is the length
    // in nanoseconds, 0 when unknown. Publishing before the thread starts means wait_info() finds
    // it at once.
    stream.publish_info({std::uint64_t(source->width()) << 32 | source->height(),
                         dur ? dur->secs * 1'000'000'000ull + dur->nanos : 0});
    // The worker holds the shared state and no reference to the VideoStream, so the stream can be
    // moved to the caller while the thread runs.
    auto worker = std::make_shared<Worker>(Worker{shared, std::move(*source), std::move(boxed->decoder), {}, {}});
    stream.worker_ = std::thread([worker] { worker->run(); });
    return stream;
}

}  // namespace media::video
