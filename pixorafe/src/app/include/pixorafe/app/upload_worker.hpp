#pragma once
// The upload worker of a server connection: its own thread and replica connection,
// draining the upload queue until its handle is dropped.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "pixorafe/sync/upload/upload.hpp"

namespace pixorafe::app {

using UploadReport = std::function<void(std::uint64_t)>;

// The handle the App keeps. Dropping it stops the worker: the stop flag is set, one wake
// is sent when the channel has room, the channel is closed, and the thread is joined once
// it has finished the upload under way.
class UploadWorker {
public:
    UploadWorker(std::shared_ptr<sync::upload::WakeChannel> wake, std::shared_ptr<std::atomic<bool>> stop,
                 std::thread thread)
        : wake_(std::move(wake)), stop_(std::move(stop)), thread_(std::move(thread)) {}
    UploadWorker(UploadWorker&&) noexcept = default;
    UploadWorker& operator=(UploadWorker&& o) noexcept {
        if (this != &o) {
            shut_down();
            wake_ = std::move(o.wake_);
            stop_ = std::move(o.stop_);
            thread_ = std::move(o.thread_);
        }
        return *this;
    }
    ~UploadWorker() { shut_down(); }

    // Starts a worker that waits on an empty queue; false when the channel is full or closed.
    bool wake() const;
    // Tells the worker to stop after the upload under way, without waiting for it.
    void stop();

private:
    void shut_down();
    std::shared_ptr<sync::upload::WakeChannel> wake_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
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
