// The session's sync worker and the sign-in worker against scripted servers on 127.0.0.1, with
// a clock that records every wait instead of sleeping.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "http_support.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/replica/token_seal.hpp"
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

std::string closed_server() { return fmt::format("http://127.0.0.1:{}", sync::testing::closed_port()); }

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

namespace {

// Waits up to 5 s for `n` requests to `path` on the server.
std::size_t wait_for_requests(const ScriptedServer& s, std::string_view path, std::size_t n) {
    std::size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
        seen = 0;
        for (const auto& r : s.requests()) seen += r.target.starts_with(path) ? 1 : 0;
        if (seen >= n) break;
        std::this_thread::sleep_for(50ms);
    }
    return seen;
}

// A server whose change notices wait a little and report nothing, and whose other calls fail.
httplib::HandlerOutcome quiet_server(const httplib::Request& req, httplib::Connection&) {
    if (req.target.starts_with("/api/sync/notify")) {
        std::this_thread::sleep_for(100ms);
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
    }
    if (req.target.starts_with("/api/auth/revoke")) return httplib::HandlerOutcome(sync::testing::json_answer(200, "{}"));
    return httplib::HandlerOutcome(sync::testing::json_answer(500, R"({"error":"scripted"})"));
}

// Connecting again with the same token keeps it; another token revokes the old one on its own
// server. The session is saved sealed, the form closes and one scope remains.
TEST(Actions, ConnectRevokesOnlyAReplacedToken) {
    TempDir dir;
    ScriptedServer old_server(quiet_server);
    auto a = app::App::open_local(dir.path() / "data", "ann");
    ASSERT_TRUE(a) << a.error();
    a->login.emplace();
    a->connect(old_server.url(), "bob", "T1");
    EXPECT_FALSE(a->login);
    EXPECT_EQ(a->scopes, std::vector<std::string>{"user/bob"});
    EXPECT_EQ(a->user, "bob");
    auto stored = sync::replica::meta_get(a->replica, "remote_token");
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->starts_with(sync::replica::SEALED_TOKEN_PREFIX));
    auto first_stop = a->sync_stop;
    ASSERT_TRUE(first_stop && a->uploader);

    a->connect(old_server.url(), "bob", "T1");
    EXPECT_TRUE(first_stop->stopped()) << "one sync worker at a time";
    a->connect(old_server.url(), "bob", "T2");
    EXPECT_EQ(wait_for_requests(old_server, "/api/auth/revoke", 1), 1u);
    std::this_thread::sleep_for(200ms);
    std::size_t revokes = 0;
    for (const auto& r : old_server.requests())
        if (r.target.starts_with("/api/auth/revoke")) {
            ++revokes;
            EXPECT_EQ(r.header("authorization").value_or(""), "Bearer T1");
        }
    EXPECT_EQ(revokes, 1u) << "the equal token was kept";
    // The stopped workers finish their last request before the server goes.
    { auto gone = std::move(*a); }
    std::this_thread::sleep_for(300ms);
}

// A disconnect whose library cannot be opened fails its passes with the store's text and sends
// nothing more to the server it left; a later restart opens the local library.
TEST(Actions, ADisconnectWithAnUnopenableLibraryReachesNoServer) {
    TempDir dir;
    ScriptedServer server(quiet_server);
    const auto data = dir.path() / "data";
    auto a = app::App::open_local(data, "ann");
    ASSERT_TRUE(a) << a.error();
    a->connect(server.url(), "ann", "T1");
    std::filesystem::remove(data / "library.sqlite");
    std::filesystem::create_directories(data / "library.sqlite");  // a directory in its place
    a->disconnect();
    EXPECT_FALSE(a->session);
    EXPECT_EQ(a->sync_status.label(), "sync failed");
    std::this_thread::sleep_for(300ms);  // the revoke and the stopped workers settle
    server.clear();
    a->sync_and_reload();
    EXPECT_EQ(a->sync_status.label(), "sync failed");
    for (const auto& r : server.requests())
        EXPECT_TRUE(r.target.starts_with("/api/sync/notify") || r.target.starts_with("/api/auth/revoke")) << r.target;
    for (const auto& r : server.requests()) EXPECT_FALSE(r.target.starts_with("/api/sync/push")) << r.target;

    // Once the library opens again, passes go through it.
    std::filesystem::remove(data / "library.sqlite");
    a->sync_and_reload();
    EXPECT_EQ(a->sync_status.label(), "synced");
    { auto gone = std::move(*a); }
    auto again = app::open_session(data, "ann");
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->session);
    std::this_thread::sleep_for(300ms);  // the detached workers leave the data directory
}

}  // namespace

namespace {

// A notice that reports a change, then a pass: each successful pass posts SyncFinished and waits
// for nothing.
TEST(SyncWorker, AnUpdateRunsAPassAndPostsSyncFinished) {
    auto stop = std::make_shared<app::StopSignal>();
    std::atomic<int> notices{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            if (++notices >= 3) stop->stop();
            return httplib::HandlerOutcome(
                sync::testing::json_answer(200, R"({"updated":[{"scope":"user/ann","high_rev":4}]})"));
        }
        if (req.target.starts_with("/api/sync/push"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"accepted":[],"rejected":[]})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":4})"));
    });
    auto r = run_sync_worker(server.url(), 100, stop);
    EXPECT_TRUE(r.waits.empty());
    ASSERT_EQ(r.events.size(), 2u) << "one per pass before the stop";
    for (const auto& e : r.events) EXPECT_TRUE(std::holds_alternative<WorkerEvent::SyncFinished>(e.value));
    bool pulled = false;
    for (const auto& q : server.requests()) pulled = pulled || q.target.starts_with("/api/sync/changes");
    EXPECT_TRUE(pulled);
}

// Passes that fail while the notices keep reporting a change wait 5 s, doubling, and a
// successful pass starts the waits again from 5 s; nothing is posted for a failure.
TEST(SyncWorker, FailingPassesBackOffAndASuccessResets) {
    std::atomic<int> notices{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            ++notices;
            return httplib::HandlerOutcome(
                sync::testing::json_answer(200, R"({"updated":[{"scope":"user/ann","high_rev":4}]})"));
        }
        if (notices != 3)  // the third pass goes through
            return httplib::HandlerOutcome(sync::testing::json_answer(500, R"({"error":"scripted"})"));
        if (req.target.starts_with("/api/sync/push"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"accepted":[],"rejected":[]})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":4})"));
    });
    auto r = run_sync_worker(server.url(), 3);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::seconds>{5s, 10s, 5s}));
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<WorkerEvent::SyncFinished>(r.events[0].value));
}

// The passkey sign-in posts the page to open, polls once a second and signs in as the account
// the ceremony names, not the one typed; a ceremony never finished ends after 300 s.
TEST(SignInWorker, PasskeyPendingThenTheCeremonysAccountOrATimeout) {
    std::atomic<int> polls{0};
    std::atomic<bool> finish{true};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.method == "POST" && req.target == "/api/passkey/session")
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"session":"S 1"})"));
        if (++polls >= 3 && finish)
            return httplib::HandlerOutcome(
                sync::testing::json_answer(200, R"({"status":"done","username":"carol","token":"T-7"})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"status":"pending"})"));
    });
    {
        auto stop = std::make_shared<app::StopSignal>();
        auto clock = std::make_shared<RecordingClock>(stop, 1000);
        auto events = common::make_channel<WorkerEvent>(256);
        app::passkey_sign_in_worker(events, server.url(), "typed-name", clock);
        auto got = drain(events);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(std::get<WorkerEvent::PasskeyPending>(got[0].value).url,
                  server.url() + "/passkey/?session=S%201");
        auto& done = std::get<WorkerEvent::SignInFinished>(got[1].value).result;
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(*done, (sync::replica::RemoteSession{server.url(), "carol", "T-7"}));
        EXPECT_EQ(clock->waits, (std::vector<std::chrono::seconds>{1s, 1s}));
        EXPECT_EQ(server.requests().at(1).target, "/api/passkey/session/S%201");
    }
    finish = false;
    auto stop = std::make_shared<app::StopSignal>();
    auto clock = std::make_shared<RecordingClock>(stop, 100000);
    auto events = common::make_channel<WorkerEvent>(256);
    app::passkey_sign_in_worker(events, server.url(), "typed-name", clock);
    auto got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    auto& timed_out = std::get<WorkerEvent::SignInFinished>(got[1].value).result;
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "passkey sign-in timed out");
    EXPECT_EQ(clock->waits.size(), 300u);
}

// The account actions post their texts: the deleted name, the one-time password of a new or
// reset account, the server's refusal; revoking a token posts nothing at all.
TEST(AccountWorkers, PostTheirTexts) {
    ScriptedServer server([](const httplib::Request& req, httplib::Connection&) {
        if (req.method == "DELETE" && req.target == "/api/admin/users/bob")
            return httplib::HandlerOutcome(sync::testing::json_answer(200, "{}"));
        if (req.method == "DELETE")
            return httplib::HandlerOutcome(sync::testing::json_answer(404, R"({"error":"no such user"})"));
        if (req.method == "POST" && req.target == "/api/admin/users")
            return httplib::HandlerOutcome(
                sync::testing::json_answer(200, R"({"username":"dora","password":"one-time-1"})"));
        if (req.target.starts_with("/api/auth/revoke"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, "{}"));
        return httplib::HandlerOutcome(sync::testing::json_answer(500, R"({"error":"scripted"})"));
    });
    app::App a = app::App::state_only("ann");
    a.events_tx = common::make_channel<WorkerEvent>(app::EVENT_CHANNEL_CAPACITY);
    a.session = app::ServerSession{server.url(), "T-1"};
    auto next_message = [&] {
        for (int i = 0; i < 500; ++i) {
            if (auto e = a.events_tx->try_recv()) return std::get<WorkerEvent::AdminMessage>(e->value).text;
            std::this_thread::sleep_for(10ms);
        }
        return std::string("(nothing posted)");
    };
    a.delete_user("bob");
    EXPECT_EQ(next_message(), "bob deleted");
    a.delete_user("zed");
    EXPECT_TRUE(next_message().starts_with("error: denied: ")) << "a refusal is no success";
    a.create_user("dora");
    EXPECT_EQ(next_message(), "dora \u2014 one-time password: one-time-1");

    app::revoke_worker(server.url(), "T-old");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.events_tx->try_recv()) << "a revoke posts nothing";
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().target, "/api/auth/revoke");
    for (const auto& r : reqs) EXPECT_EQ(r.header("authorization").value_or(""), r.target.starts_with("/api/auth/revoke") ? "Bearer T-old" : "Bearer T-1");
}

}  // namespace
