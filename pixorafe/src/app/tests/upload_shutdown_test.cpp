// The App lets go of its upload worker without waiting for it: a disconnect in the middle of a
// large blob and the end of the App with a full event channel, against a loopback server that
// holds one chunk until the test lets it go.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "http_support.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::App;
using sync::testing::TempDir;

constexpr std::string_view kHash = "ab00000000000000000000000000000000000000000000000000000000000000";

// Answers every blob chunk as staged, holding the chunk numbered `held` until released (or
// until a long fallback, so that a wrong build fails instead of hanging). Everything else is 404.
class HoldingServer {
public:
    explicit HoldingServer(std::size_t held)
        : held_(held), srv_([this](const httplib::Request& req, httplib::Connection&) { return answer(req); }) {}
    ~HoldingServer() { release("released at the end"); }

    std::string url() const { return srv_.url(); }
    void wait_until_held() { held_future_.wait(); }
    void release(const std::string& why) {
        std::lock_guard lock(mu_);
        if (!released_) log_.push_back(why);
        released_ = true;
        cv_.notify_all();
    }
    void note(std::string what) {
        std::lock_guard lock(mu_);
        log_.push_back(std::move(what));
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    std::size_t chunks() const {
        std::lock_guard lock(mu_);
        return chunks_;
    }

private:
    httplib::HandlerOutcome answer(const httplib::Request& req) {
        if (req.method != "PUT" || !req.path.starts_with("/api/blobs/")) return sync::testing::json_answer(404, "{}");
        const std::uint64_t offset = std::stoull(std::string(req.query_param("offset").value_or("0")));
        std::unique_lock lock(mu_);
        const std::size_t n = chunks_++;
        if (n == held_) {
            held_promise_.set_value();
            if (!cv_.wait_for(lock, 10s, [&] { return released_; })) {
                log_.push_back("released by the fallback");
                released_ = true;
            }
        }
        if (req.query_param("done").value_or("") == "1") return sync::testing::json_answer(200, R"({"done":true})");
        return sync::testing::json_answer(200, fmt::format(R"({{"staged":{}}})", offset + req.body.size()));
    }

    std::size_t held_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::size_t chunks_ = 0;
    std::vector<std::string> log_;
    std::promise<void> held_promise_;
    std::shared_future<void> held_future_ = held_promise_.get_future().share();
    sync::testing::ScriptedServer srv_;
};

std::unique_ptr<App> connected_app(const std::filesystem::path& dir, const std::string& url) {
    auto a = App::create(dir, "ann", std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(url, "tok")),
                         app::ServerSession{url, "tok"});
    if (!a) throw std::runtime_error(a.error());
    return std::make_unique<App>(std::move(*a));
}

void write_blob(const std::filesystem::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    const std::string chunk(sync::upload::UPLOAD_CHUNK, 'x');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::int64_t pending(sync::replica::Replica& r) { return sync::upload::pending_upload_count(r).value_or(-1); }

// A disconnect while the second of fifty chunks is on its way returns to the UI thread before
// that chunk is answered; the worker then ends without sending a third.
TEST(UploadShutdown, ADisconnectInTheMiddleOfALargeBlobReturnsBeforeTheWorkerEnds) {
    TempDir dir;
    sync::testing::ScopedDataHome home;
    HoldingServer server(1);
    auto a = connected_app(dir.path(), server.url());
    write_blob(dir / "big", 50 * sync::upload::UPLOAD_CHUNK);
    ASSERT_TRUE(sync::upload::enqueue_upload(a->replica, dir / "big", kHash, "orig"));

    a->start_uploads();
    ASSERT_TRUE(a->uploader);
    const std::shared_future<void> ended = a->uploader->ended();
    server.wait_until_held();
    a->disconnect();
    server.note("disconnect returned");
    EXPECT_FALSE(a->uploader);
    server.release("released by the test");
    ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);

    EXPECT_EQ(server.log(), (std::vector<std::string>{"disconnect returned", "released by the test"}));
    EXPECT_EQ(server.chunks(), 2u);
    EXPECT_EQ(pending(a->replica), 1);
}

// Ending the App while its upload worker waits for room on a full event channel: the App does
// not wait for the worker, and the worker, its post refused, ends too.
TEST(UploadShutdown, EndingTheAppWithAFullEventChannelReturnsAndEndsTheWorker) {
    TempDir dir;
    sync::testing::ScopedDataHome home;
    HoldingServer server(0);
    auto a = connected_app(dir.path(), server.url());
    write_blob(dir / "small", 1000);
    ASSERT_TRUE(sync::upload::enqueue_upload(a->replica, dir / "small", kHash, "orig"));
    auto events = a->events_tx;
    while (events->size() < events->capacity()) events->send(app::WorkerEvent::SyncFinished{});

    a->start_uploads();
    ASSERT_TRUE(a->uploader);
    const std::shared_future<void> ended = a->uploader->ended();
    server.wait_until_held();
    server.release("released by the test");
    // Uploaded: the worker's report now waits for room that only a frame would make.
    for (int i = 0; i < 2000 && pending(a->replica) != 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pending(a->replica), 0);

    auto dropped = std::async(std::launch::async, [&] { a.reset(); });
    if (dropped.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "dropping the App waited for the upload worker";
        events->close();  // lets the worker, and with it the App, go
    }
    dropped.wait();
    EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
