#pragma once
// The upload worker of a server connection: its own thread and replica connection,
// draining the upload queue until its handle is dropped.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "pixorafe/sync/upload/upload.hpp"

namespace pixorafe::app {

using UploadReport = std::function<void(std::uint64_t)>;

// The handle the App keeps. The thread is detached and never joined, so the UI thread
// never waits on it: dropping the handle only sets the stop flag, sends one wake when the
// channel has room and closes the channel. The worker then ends before its next chunk.
class UploadWorker {
public:
    UploadWorker(std::shared_ptr<sync::upload::WakeChannel> wake, std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_future<void> ended)
        : wake_(std::move(wake)), stop_(std::move(stop)), ended_(std::move(ended)) {}
    UploadWorker(UploadWorker&&) noexcept = default;
    UploadWorker& operator=(UploadWorker&& o) noexcept {
        if (this != &o) {
            stop();
            wake_ = std::move(o.wake_);
            stop_ = std::move(o.stop_);
            ended_ = std::move(o.ended_);
        }
        return *this;
    }
    ~UploadWorker() { stop(); }

    // Starts a worker that waits on an empty queue; false when the channel is full or closed.
    bool wake() const;
    // Tells the worker to stop before its next chunk, without waiting for it.
    void stop();
    // Ready once the thread has ended (for tests and tools; the App never waits on it).
    const std::shared_future<void>& ended() const { return ended_; }

private:
    std::shared_ptr<sync::upload::WakeChannel> wake_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_future<void> ended_;
};

// The thread body: opens its own replica connection (a failure ends the thread without a
// report) and drains the queue.
void upload_worker(std::filesystem::path replica_path, std::shared_ptr<sync::upload::BlobUploader> uploader,
                   std::function<sync::upload::UploadConditions()> conditions, sync::upload::UploadPolicy policy,
                   std::shared_ptr<sync::upload::WakeChannel> wake, std::shared_ptr<std::atomic<bool>> stop,
                   UploadReport report, sync::upload::DrainSeams seams = {});

// Opens the replica once to check it (its error is returned and nothing starts), then
// starts the worker thread with a wake channel of room 4.
std::expected<UploadWorker, sync::replica::ReplicaError> spawn_upload_worker(
    const std::filesystem::path& replica_path, std::shared_ptr<sync::upload::BlobUploader> uploader,
    std::function<sync::upload::UploadConditions()> conditions, sync::upload::UploadPolicy policy,
    UploadReport report, sync::upload::DrainSeams seams = {});

// The worker of a connection to `server` with `token`: a RemoteClient as the uploader, an
// open gate, the client's policy (skip restricted, no exemption needed, level 30).
std::expected<UploadWorker, sync::replica::ReplicaError> start_upload_worker(const std::filesystem::path& replica_path,
                                                                            std::string_view server,
                                                                            std::string_view token,
                                                                            UploadReport report);

}  // namespace pixorafe::app
