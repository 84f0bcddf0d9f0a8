// The one-shot workers on real replica files: the import's events in order and its failures, the
// back-fill without ffmpeg, the adoption's upload queue, and the one detection thread. This
// program points FFMPEG at a missing program (the pictures are made by the ffmpeg on PATH).

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "pixorafe/app/app.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/ingest/detect_worker.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::WorkerEvent;
using P = WorkerEvent::ImportProgress;

const bool kNoFfmpeg = [] {
    ::setenv("FFMPEG", "/nonexistent/ffmpeg", 1);
    return true;
}();

std::vector<WorkerEvent> drain(const app::WorkerSender& events) {
    std::vector<WorkerEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
}

// Two small JPEGs and a file named like one that holds no picture.
std::filesystem::path pictures(const std::filesystem::path& dir) {
    const auto pics = dir / "pics";
    std::filesystem::create_directories(pics);
    for (const char* c : {"red", "blue"}) {
        const std::string cmd = fmt::format(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c={}:s=64x48 -frames:v 1 '{}'", c,
            (pics / fmt::format("{}.jpg", c)).string());
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    std::ofstream(pics / "broken.jpg") << "not a picture";
    return pics;
}

TEST(ImportWorker, EventsArriveInOrderAndEndWithSuccess) {
    ASSERT_TRUE(kNoFfmpeg);
    sync::testing::TempDir dir;
    const auto pics = pictures(dir.path());
    auto events = common::make_channel<WorkerEvent>(256);
    app::import_worker(events, pics, dir.path() / "replica.sqlite", dir.path(), "ann", "user/ann");
    auto got = drain(events);
    ASSERT_GE(got.size(), 3u);
    const auto& found = std::get<P>(got.front().value);
    EXPECT_EQ(found.kind, P::Kind::Found);
    EXPECT_EQ(found.count, 3u);
    int imported = 0, failed = 0;
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
        const auto& e = std::get<P>(got[i].value);
        if (e.kind == P::Kind::Imported) ++imported;
        if (e.kind == P::Kind::Failed) {
            ++failed;
            EXPECT_TRUE(e.file.ends_with("broken.jpg")) << e.file;
        }
        EXPECT_NE(e.kind, P::Kind::Found) << "found comes once, first";
    }
    EXPECT_EQ(imported, 2);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(std::get<WorkerEvent::ImportFinished>(got.back().value), WorkerEvent::ImportFinished{});
}

// A replica that does not open (a directory in its place) ends the import with its text.
TEST(ImportWorker, AReplicaThatDoesNotOpenEndsWithItsText) {
    sync::testing::TempDir dir;
    const auto pics = pictures(dir.path());
    std::filesystem::create_directories(dir.path() / "replica.sqlite");
    auto events = common::make_channel<WorkerEvent>(256);
    app::import_worker(events, pics, dir.path() / "replica.sqlite", dir.path(), "ann", "user/ann");
    auto got = drain(events);
    ASSERT_EQ(got.size(), 1u);
    const auto& done = std::get<WorkerEvent::ImportFinished>(got[0].value);
    ASSERT_TRUE(done.error);
    EXPECT_TRUE(done.error->starts_with("sqlite: ")) << *done.error;
}

// Without ffmpeg the back-fill completes nothing and says so with 0, and a replica that does not
// open says 0 too; the adoption queues every local blob for upload.
TEST(LibraryWorkers, BackfillWithoutFfmpegAndAdoption) {
    sync::testing::TempDir dir;
    const auto pics = pictures(dir.path());
    const auto replica = dir.path() / "replica.sqlite";
    auto events = common::make_channel<WorkerEvent>(256);
    app::import_worker(events, pics, replica, dir.path(), "ann", "user/ann");
    (void)drain(events);

    app::backfill_worker(replica, dir.path(), events);
    app::backfill_worker(dir.path() / "missing" / "replica.sqlite", dir.path(), events);
    auto got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& e : got) EXPECT_EQ(std::get<WorkerEvent::BackfillFinished>(e.value).count, 0u);

    app::adopt_library_worker(events, replica, dir.path());
    app::adopt_library_worker(events, dir.path() / "missing" / "replica.sqlite", dir.path());
    got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    const auto queued = std::get<WorkerEvent::UploadsQueued>(got[0].value).count;
    EXPECT_GE(queued, 2u) << "at least the two originals";
    auto r = sync::replica::open_replica(replica);
    ASSERT_TRUE(r);
    auto pending = sync::upload::pending_upload_count(*r);
    ASSERT_TRUE(pending);
    EXPECT_EQ(static_cast<std::uint64_t>(*pending), queued);
    EXPECT_EQ(std::get<WorkerEvent::UploadsQueued>(got[1].value).count, 0u) << "a failed queueing says 0";
}

// A staging file left by a killed download, put or import stays until the same hash is stored
// again: opening the library (the back-fill runs then) removes those older than a week, whether
// the replica opens or not, and keeps a younger one and one an upload of this process holds.
TEST(LibraryWorkers, BackfillSweepsStaleStagingFiles) {
    sync::testing::TempDir dir;
    const auto staging = dir.path() / "staging";
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(8 * 24);
    auto stage = [&](const char* cls, char fill, bool old) {
        const auto path = staging / cls / std::string(64, fill);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "part of a blob";
        if (old) std::filesystem::last_write_time(path, old_time);
        return path;
    };
    for (const auto& replica : {dir.path() / "replica.sqlite", dir.path() / "missing" / "replica.sqlite"}) {
        const auto stale = stage("orig", 'a', true), stale_thumb = stage("thumb", 'b', true);
        const auto young = stage("preview", 'c', false), held = stage("orig", 'd', true);
        const int fd = ::open(held.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        auto events = common::make_channel<WorkerEvent>(16);
        app::backfill_worker(replica, dir.path(), events);
        ::close(fd);
        EXPECT_FALSE(std::filesystem::exists(stale)) << replica;
        EXPECT_FALSE(std::filesystem::exists(stale_thumb)) << replica;
        EXPECT_TRUE(std::filesystem::exists(young)) << replica;
        EXPECT_TRUE(std::filesystem::exists(held)) << replica;
        std::filesystem::remove_all(staging);
    }
}

int detection_threads() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == ingest::detect_worker::THREAD_NAME) ++n;
    }
    return n;
}

// Starting detection twice leaves one detection thread and one wake channel.
TEST(Detection, TwoStartsRunOneThread) {
    sync::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "no-models");
    ::setenv("VISION_MODELS_DIR", (dir.path() / "no-models").c_str(), 1);
    auto a = app::App::open_local(dir.path() / "data", "ann");
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(detection_threads(), 0);
    app::start_detection(*a);
    const auto channel = a->detect_tx;
    app::start_detection(*a);
    EXPECT_EQ(a->detect_tx, channel);
    // The thread names itself once it runs, which on a busy machine can take a while: wait for
    // it. Threads it starts itself (the model download's name resolver) carry its name for a
    // moment, so a second detection thread is one that stays: the fewest seen over a while.
    int seen = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (seen == 0 && std::chrono::steady_clock::now() < give_up) {
        seen = detection_threads();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(seen, 0);
    std::this_thread::sleep_for(300ms);
    int fewest = detection_threads();
    for (int i = 0; i < 30; ++i) {
        fewest = std::min(fewest, detection_threads());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fewest, 1);
}

// Every sync pass and import wakes detection; a detection that is unavailable (no models) or
// busy with a long pass takes none of the wakes, and they must not pile up over a long session:
// one waiting wake says all they would.
TEST(Detection, WakesWhileDetectionTakesNoneDoNotPileUp) {
    sync::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "no-models");
    ::setenv("VISION_MODELS_DIR", (dir.path() / "no-models").c_str(), 1);
    auto a = app::App::open_local(dir.path() / "data", "ann");
    ASSERT_TRUE(a) << a.error();
    app::start_detection(*a);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(a->events_tx->send(WorkerEvent::SyncFinished{}), common::SendResult::Sent);
        a->tick(0.f);
    }
    EXPECT_LE(a->detect_tx->size(), 1u);
}

}  // namespace
