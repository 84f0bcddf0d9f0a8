// The session's sync worker and the sign-in worker against scripted servers on 127.0.0.1, with
// a clock that records every wait instead of sleeping.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "http_support.hpp"
#include "pixorafe/app/workers.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::WorkerEvent;
using sync::testing::ScriptedServer;
using sync::testing::TempDir;

// Records each wait and stops the worker after `limit` of them; never sleeps.
class RecordingClock final : public common::Clock {
public:
    RecordingClock(std::shared_ptr<app::StopSignal> stop, std::size_t limit) : stop_(std::move(stop)), limit_(limit) {}
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return manual_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mu_);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        manual_.advance(d);
        if (waits.size() >= limit_) stop_->stop();
    }
    std::vector<std::chrono::seconds> waits;

private:
    std::mutex mu_;
    common::ManualClock manual_;
    std::shared_ptr<app::StopSignal> stop_;
    std::size_t limit_;
};

std::string closed_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return fmt::format("http://127.0.0.1:{}", ntohs(a.sin_port));
}

std::vector<WorkerEvent> drain(const app::WorkerSender& events) {
    std::vector<WorkerEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
}

struct SyncRun {
    std::vector<std::chrono::seconds> waits;
    std::vector<WorkerEvent> events;
};

SyncRun run_sync_worker(const std::string& server, std::size_t wait_limit, std::shared_ptr<app::StopSignal> stop = {}) {
    TempDir dir;
    if (!stop) stop = std::make_shared<app::StopSignal>();
    auto clock = std::make_shared<RecordingClock>(stop, wait_limit);
    auto events = common::make_channel<WorkerEvent>(256);
    app::sync_worker({events, server, "tok", dir.path() / "replica.sqlite", {"user/ann"}, stop, clock});
    return {clock->waits, drain(events)};
}

// An unreachable server: 5 s after each failed notice, doubling to 60 s, and nothing posted.
TEST(SyncWorker, FailuresWaitFiveSecondsDoublingToAMinute) {
    auto r = run_sync_worker(closed_server(), 7);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
    EXPECT_TRUE(r.events.empty());
}

// A schema mismatch (426) is posted and waits a minute.
TEST(SyncWorker, ASchemaMismatchIsPostedAndWaitsAMinute) {
    ScriptedServer server([](const httplib::Request&, httplib::Connection&) {
        return httplib::HandlerOutcome(sync::testing::json_answer(426, R"({"error":"upgrade"})"));
    });
    auto r = run_sync_worker(server.url(), 2);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::seconds>{60s, 60s}));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<WorkerEvent::SyncSchemaMismatch>(r.events[0].value));
}

// A notice without updated scopes leads straight to the next notice: no pass, no wait, no event.
TEST(SyncWorker, AnEmptyNoticeAsksAgainWithoutAPass) {
    auto stop = std::make_shared<app::StopSignal>();
    std::atomic<int> notices{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify") && ++notices >= 3) stop->stop();
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
    });
    auto r = run_sync_worker(server.url(), 100, stop);
    EXPECT_TRUE(r.waits.empty());
    EXPECT_TRUE(r.events.empty());
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 3u);
    for (const auto& q : requests) EXPECT_TRUE(q.target.starts_with("/api/sync/notify")) << q.target;
}

// A stop cuts a wait on the real clock short.
TEST(SyncWorker, AStopCutsAWait) {
    auto stop = std::make_shared<app::StopSignal>();
    std::thread stopper([stop] {
        std::this_thread::sleep_for(50ms);
        stop->stop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop->wait(*common::system_clock(), 60s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
}

// The password sign-in names the device after the user and answers the session as typed; a
// refusal carries the error's text.
TEST(SignInWorker, PasswordSignInNamesTheDeviceAndCarriesTheSession) {
    ScriptedServer server([](const httplib::Request& req, httplib::Connection&) {
        if (req.body.find("wrong") != std::string::npos)
            return httplib::HandlerOutcome(sync::testing::json_answer(401, R"({"error":"bad credentials"})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"token":"T-1"})"));
    });
    auto events = common::make_channel<WorkerEvent>(256);
    app::password_sign_in_worker(events, server.url(), "ann", "pw");
    app::password_sign_in_worker(events, server.url(), "ann", "wrong");
    auto got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    auto& ok = std::get<WorkerEvent::SignInFinished>(got[0].value).result;
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (sync::replica::RemoteSession{server.url(), "ann", "T-1"}));
    auto& refused = std::get<WorkerEvent::SignInFinished>(got[1].value).result;
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("denied: ")) << refused.error();
    EXPECT_NE(server.requests().front().body.find("ann's pixorafe"), std::string::npos);
}

// A missing path ends the import with its error, not as an empty success.
TEST(ImportWorker, AMissingPathEndsWithItsError) {
    TempDir dir;
    auto events = common::make_channel<WorkerEvent>(256);
    app::import_worker(events, dir.path() / "nowhere", dir.path() / "replica.sqlite", dir.path(), "ann", "user/ann");
    auto got = drain(events);
    ASSERT_FALSE(got.empty());
    auto& done = std::get<WorkerEvent::ImportFinished>(got.back().value);
    ASSERT_TRUE(done.error);
    EXPECT_FALSE(done.error->empty());
}

}  // namespace
