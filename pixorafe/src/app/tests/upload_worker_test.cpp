// The upload worker's thread and handle over a real replica file.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "pixorafe/app/upload_worker.hpp"
#include "rows_support.hpp"
#include "test_support.hpp"

namespace pixorafe::app {
namespace {

namespace up = sync::upload;

// Stands in for the network so that a test can stop the worker at a known point: the first upload
// signals `first_started` and blocks until `release()`, and later ones succeed at once. Each
// call's hash is recorded before any blocking, so `calls` also shows an upload still in progress.
class GatedUploader final : public up::BlobUploader {
public:
    std::expected<void, up::UploadError> upload(const std::filesystem::path&, std::string_view,
                                                std::string_view hash, const std::atomic<bool>&) override {
        std::unique_lock lock(mu);
        calls.emplace_back(hash);
        // Only the first call may get here, as setting the promise a second time would throw.
        if (calls.size() == 1) {
            first_started.set_value();
            // Waiting gives up `mu`, which `release()` needs; the predicate also covers a release
            // that came before the wait.
            cv.wait(lock, [&] { return released; });
        }
        return {};
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::promise<void> first_started;
    std::vector<std::string> calls;
};

// Stopped during an upload, the worker finishes that call, reports nothing (the App may no
// longer drain its channel) and ends; dropping the handle never waits for it.
TEST(UploadWorkerThread, DrainsWhenWokenAndStopsAfterTheCurrentUpload) {
    sync::testing::TempDir dir;
    const auto path = dir / "replica.sqlite";
    auto r = sync::replica::open_replica(path);
    ASSERT_TRUE(r);

    auto uploader = std::make_shared<GatedUploader>();
    std::mutex mu;
    std::vector<std::uint64_t> reports;
    auto worker = spawn_upload_worker(path, uploader, [] { return up::UploadConditions{}; }, up::UploadPolicy{},
                                      [&](std::uint64_t n) {
                                          std::lock_guard lock(mu);
                                          reports.push_back(n);
                                      });
    ASSERT_TRUE(worker);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(up::enqueue_upload(*r, dir / fmt::format("f{}", i), fmt::format("h{}", i), "orig"));
    EXPECT_TRUE(worker->wake());
    uploader->first_started.get_future().wait();
    // Taken before the handle goes, since this future is then the only way left to see the thread
    // end.
    const std::shared_future<void> ended = worker->ended();
    { auto gone = std::move(*worker); }  // stops it and returns while the upload is still held
    // The upload is still held, so the worker cannot have ended. A handle that joined its thread
    // would already have hung above, because the release comes only afterwards.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    uploader->release();
    ended.wait();

    // The worker has ended, so `calls` and `reports` are read without their locks.
    EXPECT_EQ(uploader->calls, (std::vector<std::string>{"h1"}));
    EXPECT_TRUE(reports.empty());
    // Three were queued and only h1 was taken, which leaves h2 and h3 for a later worker.
    EXPECT_EQ(sync::testing::count(*r, "upload_queue WHERE state = 'pending'"), 2);
}

TEST(UploadWorkerThread, AReplicaThatCannotBeOpenedStartsNothing) {
    sync::testing::TempDir dir;
    // The directory `missing` is never created, so the database file cannot be created in it
    // either.
    auto worker = spawn_upload_worker(dir / "missing" / "replica.sqlite", std::make_shared<GatedUploader>(),
                                      [] { return up::UploadConditions{}; }, up::UploadPolicy{}, [](std::uint64_t) {});
    EXPECT_FALSE(worker);
}

TEST(UploadWorkerThread, DroppingAnIdleWorkerEndsIt) {
    sync::testing::TempDir dir;
    auto worker = start_upload_worker(dir / "replica.sqlite", "http://127.0.0.1:9", "tok", [](std::uint64_t) {});
    ASSERT_TRUE(worker) << worker.error().message();
    const std::shared_future<void> ended = worker->ended();
    { auto gone = std::move(*worker); }
    // Nothing was queued or woken, so the stop must reach a worker that is idle; one that missed
    // it would hang here.
    ended.wait();
}

}  // namespace
}  // namespace pixorafe::app
