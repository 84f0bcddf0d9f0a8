/*
 * Runs the upload queue's drain on a background thread and gives the caller a handle to wake or
 * stop it. The handle and the thread share a wake channel and a stop flag, and a future tells when
 * the thread's work has ended. Spawning checks that the replica opens before any thread starts.
 */
#include "pixorafe/app/upload_worker.hpp"

#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/replica/replica.hpp"

namespace pixorafe::app {

namespace up = sync::upload;

// False also covers a handle without a channel; true means the wake was queued, not that a drain
// pass ran.
bool UploadWorker::wake() const { return wake_ && wake_->try_send(up::Wake{}) == common::SendResult::Sent; }

void UploadWorker::stop() {
    // The flag is set before the wake goes out, so a drain roused by that wake already finds it
    // true.
    if (stop_) stop_->store(true);
    if (wake_) {
        (void)wake_->try_send(up::Wake{});
        wake_->close();
    }
}

void upload_worker(std::filesystem::path replica_path, std::shared_ptr<up::BlobUploader> uploader,
                   std::function<up::UploadConditions()> conditions, up::UploadPolicy policy,
                   std::shared_ptr<up::WakeChannel> wake, std::shared_ptr<std::atomic<bool>> stop, UploadReport report,
                   up::DrainSeams seams) {
    // The thread opens a replica of its own; a failure here ends the work without a report.
    auto r = sync::replica::open_replica(replica_path);
    if (!r) return;
    up::drain_upload_queue(*r, uploader, conditions, policy, *wake, *stop, report, seams);
}

std::expected<UploadWorker, sync::replica::ReplicaError> spawn_upload_worker(
    const std::filesystem::path& replica_path, std::shared_ptr<up::BlobUploader> uploader,
    std::function<up::UploadConditions()> conditions, up::UploadPolicy policy, UploadReport report,
    up::DrainSeams seams) {
    // Opened only to hand an error back to the caller, and released before the thread starts.
    if (auto probe = sync::replica::open_replica(replica_path); !probe) return std::unexpected(probe.error());
    auto wake = std::make_shared<up::WakeChannel>(4);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Shared because std::function needs a copyable closure and a promise can only be moved.
    auto ended = std::make_shared<std::promise<void>>();
    std::shared_future<void> ended_future = ended->get_future().share();
    spawn_worker([=, uploader = std::move(uploader), conditions = std::move(conditions), report = std::move(report),
                  seams = std::move(seams)] {
        upload_worker(replica_path, uploader, conditions, policy, wake, stop, report, seams);
        // Reached after a failed open too, so whoever waits on the future is released either way.
        ended->set_value();
    });
    return UploadWorker(std::move(wake), std::move(stop), std::move(ended_future));
}

std::expected<UploadWorker, sync::replica::ReplicaError> start_upload_worker(const std::filesystem::path& replica_path,
                                                                            std::string_view server,
                                                                            std::string_view token,
                                                                            UploadReport report) {
    auto uploader = std::make_shared<sync::http::RemoteBlobUploader>(sync::http::bearer_client(server, token));
    auto cell = std::make_shared<up::UploadConditionsCell>();
    return spawn_upload_worker(replica_path, std::move(uploader), [cell] { return cell->current(); },
                               up::UploadPolicy{true, false, 30}, std::move(report));
}

}  // namespace pixorafe::app
