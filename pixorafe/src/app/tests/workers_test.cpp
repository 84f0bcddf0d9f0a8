// The session's sync worker and the sign-in worker against scripted servers on 127.0.0.1, with
// a clock that records every wait instead of sleeping.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "http_support.hpp"
#include "library_fixture.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/replica/token_seal.hpp"
#include "pixoraserver_repo/db.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::WorkerEvent;
using sync::testing::ScriptedServer;
using sync::testing::TempDir;

// Records each wait (calling `hook` with their count first) and stops the worker after `limit`
// of them; never sleeps.
class RecordingClock final : public common::Clock {
public:
    RecordingClock(std::shared_ptr<app::StopSignal> stop, std::size_t limit,
                   std::function<void(std::size_t)> hook = nullptr)
        : stop_(std::move(stop)), limit_(limit), hook_(std::move(hook)) {}
    std::chrono::system_clock::time_point now() const override { return manual_.now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return manual_.steady_now(); }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock(mu_);
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        if (hook_) hook_(waits.size());
        manual_.advance(d);
        if (waits.size() >= limit_) stop_->stop();
    }
    std::vector<std::chrono::seconds> waits;

private:
    std::mutex mu_;
    common::ManualClock manual_;
    std::shared_ptr<app::StopSignal> stop_;
    std::size_t limit_;
    std::function<void(std::size_t)> hook_;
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

// A token refused while the worker waits for news (revoked on another device, the password
// changed elsewhere) is said once, rather than leaving "synced" on a session that can no longer
// sync; an unreachable server stays silent (above). Let in again, a pass settles the status.
TEST(SyncWorker, ARefusedTokenIsPostedOnce) {
    struct Case {
        const char* name;
        int refusals;                                    // notices refused before the server lets it in
        std::vector<std::optional<std::string>> posted;  // each SyncFinished's error, in order
    };
    const std::vector<Case> cases = {
        {"refused for good", 1000, {"denied: "}},
        {"refused once", 1, {"denied: ", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> notices{0};
        ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
            if (req.target.starts_with("/api/sync/notify") && ++notices > c.refusals) {
                std::this_thread::sleep_for(20ms);
                return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
            }
            if (notices > c.refusals && req.target.starts_with("/api/sync/changes"))
                return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":0})"));
            return httplib::HandlerOutcome(sync::testing::json_answer(401, R"({"error":"invalid token"})"));
        });
        auto stop = std::make_shared<app::StopSignal>();
        std::thread stopper([&] {
            while (notices < 4 && !stop->stopped()) std::this_thread::sleep_for(10ms);
            stop->stop();
        });
        auto r = run_sync_worker(server.url(), 3, stop);
        stopper.join();
        ASSERT_EQ(r.events.size(), c.posted.size());
        for (std::size_t i = 0; i < c.posted.size(); ++i) {
            const auto* done = std::get_if<WorkerEvent::SyncFinished>(&r.events[i].value);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->error.has_value(), c.posted[i].has_value());
            if (done->error && c.posted[i]) {
                EXPECT_TRUE(done->error->starts_with(*c.posted[i])) << *done->error;
            }
        }
    }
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

// A server that answers every notice at once with nothing (instead of holding it until its
// wait runs out) is not asked as fast as the network goes for ever: after a few such answers
// in a row the worker waits as after a failure, doubling, and runs no pass.
TEST(SyncWorker, EmptyNoticesAnsweredAtOnceBackOff) {
    auto stop = std::make_shared<app::StopSignal>();
    std::atomic<int> notices{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify") && ++notices >= 12) stop->stop();
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
    });
    auto r = run_sync_worker(server.url(), 100, stop);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::seconds>{5s, 10s}));
    EXPECT_TRUE(r.events.empty());
    for (const auto& q : server.requests()) EXPECT_TRUE(q.target.starts_with("/api/sync/notify")) << q.target;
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

// A double click on "change password" (or Enter pressed twice in its field) asks once: a second
// request with the same old password would be refused once the first has changed it, and its
// answer, the later one, would report the change as failed.
TEST(Actions, AChangePasswordAskedAgainBeforeItsAnswerIsSentOnce) {
    TempDir dir;
    std::atomic<int> changes{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection& conn) {
        if (!req.target.starts_with("/api/auth/password")) return quiet_server(req, conn);
        if (changes++ == 0) {
            std::this_thread::sleep_for(200ms);
            return httplib::HandlerOutcome(sync::testing::json_answer(200, "{}"));
        }
        return httplib::HandlerOutcome(
            sync::testing::json_answer(401, R"({"code":"unauthorized","message":"wrong password"})"));
    });
    auto a = app::App::open_local(dir.path() / "data", "ann");
    ASSERT_TRUE(a) << a.error();
    a->connect(server.url(), "ann", "T1");
    a->update(app::AppMsg::old_password_changed("old-secret"));
    a->update(app::AppMsg::new_password_changed("new-secret"));
    a->update(app::AppMsg::change_password());
    a->update(app::AppMsg::change_password());
    for (int i = 0; i < 100 && !a->password_message; ++i) {
        std::this_thread::sleep_for(50ms);
        a->tick(0.016f);
    }
    std::this_thread::sleep_for(300ms);  // a second answer, were there one, comes in
    a->tick(0.016f);
    EXPECT_EQ(a->password_message, "password changed");
    EXPECT_EQ(wait_for_requests(server, "/api/auth/password", 1), 1u);
    EXPECT_EQ(changes.load(), 1);
    // Answered, the next change is asked again.
    a->update(app::AppMsg::old_password_changed("new-secret"));
    a->update(app::AppMsg::new_password_changed("newer-secret"));
    a->update(app::AppMsg::change_password());
    EXPECT_EQ(wait_for_requests(server, "/api/auth/password", 2), 2u);
    { auto gone = std::move(*a); }
    std::this_thread::sleep_for(300ms);
}

// A double click on a user's "reset password" or "delete" link acts once. Sent twice, the two
// answers come back in any order: the one shown last could be the one-time password the other
// reset has already replaced on the server, or "not found" from the second deletion after the
// first succeeded.
TEST(Actions, AnAccountCallAskedAgainBeforeItsAnswerIsSentOnce) {
    struct Case {
        const char* name;
        app::AppMsg (*msg)();
        std::string_view first_answer, later_answer;
        int later_status;
        const char* shown;
    } cases[] = {
        {"reset", [] { return app::AppMsg::reset_user_password("bob"); }, R"({"username":"bob","password":"FIRST"})",
         R"({"username":"bob","password":"SECOND"})", 200, "bob \u2014 one-time password: FIRST"},
        {"delete", [] { return app::AppMsg::delete_user("bob"); }, "{}",
         R"({"code":"not_found","message":"no such user"})", 404, "bob deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::atomic<int> calls{0};
        ScriptedServer server([&](const httplib::Request& req, httplib::Connection& conn) {
            if (req.target == "/api/admin/users")
                return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"users":[]})"));
            if (!req.target.starts_with("/api/admin/users/bob")) return quiet_server(req, conn);
            if (calls++ == 0) {
                std::this_thread::sleep_for(200ms);
                return httplib::HandlerOutcome(sync::testing::json_answer(200, std::string(c.first_answer)));
            }
            return httplib::HandlerOutcome(sync::testing::json_answer(c.later_status, std::string(c.later_answer)));
        });
        auto a = app::App::open_local(dir.path() / "data", "ann");
        ASSERT_TRUE(a) << a.error();
        a->connect(server.url(), "ann", "T1");
        a->update(c.msg());
        a->update(c.msg());
        for (int i = 0; i < 100 && !a->admin_message; ++i) {
            std::this_thread::sleep_for(50ms);
            a->tick(0.016f);
        }
        std::this_thread::sleep_for(300ms);  // a second answer, were there one, comes in
        a->tick(0.016f);
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(a->admin_message, c.shown);
        // Answered, the user's next call goes out.
        a->update(c.msg());
        EXPECT_EQ(wait_for_requests(server, "/api/admin/users/bob", 2), 2u);
        { auto gone = std::move(*a); }
        std::this_thread::sleep_for(300ms);
    }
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

// The tokens the server's revoke calls carried, once `n` of them came (up to 5 s).
std::multiset<std::string> revoked_tokens(const ScriptedServer& s, std::size_t n) {
    EXPECT_EQ(wait_for_requests(s, "/api/auth/revoke", n), n);
    std::multiset<std::string> out;
    for (const auto& r : s.requests())
        if (r.target.starts_with("/api/auth/revoke")) out.insert(r.header("authorization").value_or(""));
    return out;
}

// A local library that holds a photo, its form closed.
std::expected<app::App, std::string> library_with_a_photo(const TempDir& dir) {
    auto a = app::App::open_local(dir.path() / "data", "ann");
    if (!a) return a;
    pixorafe::testing::put_item(a->replica, pixorafe::testing::item("i1", 100, "ann"));
    a->reload();
    return a;
}

// Closing the form while the sign-in runs does not hand the library to the account unasked:
// connected at once, its photos would never be queued for the account, and the local library's
// cursors would skip the account's own rows. The form comes back with the question.
TEST(Actions, ASignInEndingAfterTheFormClosedStillAsksAboutTheLibrary) {
    TempDir dir;
    ScriptedServer server(quiet_server);
    auto a = library_with_a_photo(dir);
    ASSERT_TRUE(a) << a.error();
    ASSERT_EQ(a->library_items, 1u);
    a->update(app::AppMsg::open_sign_in());
    a->update(app::AppMsg::close_sign_in());
    ASSERT_FALSE(a->login);

    const sync::replica::RemoteSession next{server.url(), "bob", "T1"};
    a->events_tx->send(WorkerEvent::SignInFinished{next});
    a->tick(0);
    EXPECT_FALSE(a->session);
    EXPECT_EQ(a->user, "ann");
    ASSERT_TRUE(a->login);
    EXPECT_EQ(a->login->pending_adoption, next);
    EXPECT_EQ(a->login->sign_in_server, server.url());
    EXPECT_EQ(a->login->sign_in_user, "bob");
    EXPECT_FALSE(a->login->sign_in_busy);

    // Answered, the photo goes to the account.
    a->update(app::AppMsg::adopt_library());
    EXPECT_EQ(a->session, (app::ServerSession{server.url(), "T1"}));
    auto scopes = sync::replica::outbox_scopes(a->replica);
    ASSERT_TRUE(scopes) << scopes.error().message();
    EXPECT_EQ(*scopes, std::vector<std::string>{"user/bob"});
    { auto gone = std::move(*a); }
    std::this_thread::sleep_for(300ms);  // the stopped workers finish their last request
}

// A signed-in session that waits for the adoption answer and is then dropped unused leaves no
// valid token on the server: replaced by a second sign-in (Enter pressed twice), or dismissed
// with the form.
TEST(Actions, APendingSessionDroppedUnusedIsRevoked) {
    TempDir dir;
    ScriptedServer server(quiet_server);
    auto a = library_with_a_photo(dir);
    ASSERT_TRUE(a) << a.error();
    a->update(app::AppMsg::open_sign_in());
    a->events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{server.url(), "bob", "T1"}});
    a->events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{server.url(), "bob", "T2"}});
    a->tick(0);
    ASSERT_TRUE(a->login);
    EXPECT_EQ(a->login->pending_adoption, (sync::replica::RemoteSession{server.url(), "bob", "T2"}));
    EXPECT_EQ(revoked_tokens(server, 1), std::multiset<std::string>{"Bearer T1"});

    a->update(app::AppMsg::close_sign_in());
    EXPECT_FALSE(a->login);
    EXPECT_FALSE(a->session);
    EXPECT_EQ(revoked_tokens(server, 2), (std::multiset<std::string>{"Bearer T1", "Bearer T2"}));
    { auto gone = std::move(*a); }
    std::this_thread::sleep_for(100ms);
}

// A session whose server was typed with trailing slashes (a run with "--server http://host/")
// reaches the server's routes, and "sign in again" on it (which sends the server without the
// slashes) is the same account on the same server: it connects with the new token instead of
// being refused as another account's, and the old token is revoked where it lives.
TEST(Actions, ASessionTypedWithATrailingSlashSyncsAndSignsInAgain) {
    TempDir dir;
    ScriptedServer server(quiet_server);
    const std::vector<std::string> typed = {server.url() + "/", server.url() + "//"};
    for (const std::string& as_typed : typed) {
        SCOPED_TRACE(as_typed);
        server.clear();
        auto a = app::App::open_remote(dir.path() / "data", "ann", as_typed, "T1");
        ASSERT_TRUE(a) << a.error();
        // The session's sync worker reaches the server's routes.
        EXPECT_GE(wait_for_requests(server, "/api/sync/", 1), 1u);
        a->update(app::AppMsg::open_sign_in());
        ASSERT_TRUE(a->login);
        // What the password sign-in worker posts: the server as the form normalised it.
        a->events_tx->send(WorkerEvent::SignInFinished{sync::replica::RemoteSession{server.url(), "ann", "T2"}});
        a->tick(0);
        EXPECT_FALSE(a->login) << a->login->sign_in_error.value_or("");
        ASSERT_TRUE(a->session);
        EXPECT_EQ(a->session->second, "T2");
        EXPECT_EQ(a->user, "ann");
        // The replaced token is revoked, the new one kept.
        EXPECT_EQ(revoked_tokens(server, 1), std::multiset<std::string>{"Bearer T1"});
        { auto gone = std::move(*a); }
        std::this_thread::sleep_for(200ms);  // the stopped workers finish their last request
        std::filesystem::remove_all(dir.path() / "data");
    }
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
    // The status line learns each change of outcome: the failure (once for two alike), the
    // success, the next failure.
    const std::vector<WorkerEvent::SyncFinished> expected = {
        {"server: http 500"}, {std::nullopt}, {"server: http 500"}};
    ASSERT_EQ(r.events.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto* got = std::get_if<WorkerEvent::SyncFinished>(&r.events[i].value);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, expected[i]) << i;
    }
}

// A failure that comes back after a schema mismatch is posted again: the mismatch replaced it on
// the status line, which must not go on asking for an update while the passes fail otherwise.
TEST(SyncWorker, AFailureAfterASchemaMismatchIsPostedAgain) {
    std::atomic<int> notices{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            ++notices;
            return httplib::HandlerOutcome(
                sync::testing::json_answer(200, R"({"updated":[{"scope":"user/ann","high_rev":4}]})"));
        }
        if (notices == 2) return httplib::HandlerOutcome(sync::testing::json_answer(426, R"({"error":"upgrade"})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(500, R"({"error":"scripted"})"));
    });
    auto r = run_sync_worker(server.url(), 3);
    EXPECT_EQ(r.waits, (std::vector<std::chrono::seconds>{5s, 60s, 10s}));
    ASSERT_EQ(r.events.size(), 3u);
    const auto* first = std::get_if<WorkerEvent::SyncFinished>(&r.events[0].value);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error, "server: http 500");
    EXPECT_TRUE(std::holds_alternative<WorkerEvent::SyncSchemaMismatch>(r.events[1].value));
    const auto* again = std::get_if<WorkerEvent::SyncFinished>(&r.events[2].value);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error, "server: http 500");
}

// An answer accepting every change of a push body, by its key.
std::string accept_all(const std::string& body) {
    std::string accepted;
    for (std::size_t at = 0; (at = body.find("\"idem_key\"", at)) != std::string::npos;) {
        const auto open = body.find('"', body.find(':', at) + 1);
        const auto close = body.find('"', open + 1);
        if (!accepted.empty()) accepted += ',';
        accepted += fmt::format(R"({{"idem_key":"{}","rev":1}})", body.substr(open + 1, close - open - 1));
        at = close;
    }
    return fmt::format(R"({{"accepted":[{}],"rejected":[]}})", accepted);
}

sync::replica::ItemRow pending_item() {
    sync::replica::ItemRow item;
    item.id = "00000000-0000-4000-8000-00000000f00d";
    item.owner = "ann";
    item.scope = "user/ann";
    item.kind = sync::replica::ItemKind::Photo;
    item.orig_hash = std::string(64, 'a');
    item.favorite = true;
    return item;
}

// Leaves `pending_item()` as a local edit waiting in the outbox of the replica at `path`.
void queue_pending_edit(const std::filesystem::path& path) {
    auto r = sync::replica::open_replica(path);
    ASSERT_TRUE(r);
    ASSERT_TRUE(sync::replica::outbox_enqueue(*r, "user/ann", sync::replica::Row(pending_item())));
}

// An edit made while the server is down is pushed once it is back, by the back-off's retries
// alone: nothing else changes and no notice comes first.
TEST(SyncWorker, APendingEditIsPushedOnceTheServerIsBack) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(queue_pending_edit(dir.path() / "replica.sqlite"));
    auto stop = std::make_shared<app::StopSignal>();
    std::mutex mu;
    std::vector<std::string> answered;  // the targets the server answered, in order
    auto script = [&](const httplib::Request& req, httplib::Connection&) {
        {
            std::lock_guard lock(mu);
            answered.push_back(req.target);
        }
        if (req.target.starts_with("/api/sync/push"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, accept_all(req.body)));
        if (req.target.starts_with("/api/sync/notify")) {
            stop->stop();
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        }
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":0})"));
    };
    // Nothing listens on the port until the server comes back, during the second wait.
    sync::testing::ClosedPort closed;
    const std::uint16_t port = closed.port();
    std::optional<ScriptedServer> server;
    auto clock = std::make_shared<RecordingClock>(stop, 8, [&](std::size_t n) {
        if (n != 2) return;
        closed.release();
        server.emplace(script, port);
    });
    auto events = common::make_channel<WorkerEvent>(256);
    app::sync_worker({events, fmt::format("http://127.0.0.1:{}", port), "tok", dir.path() / "replica.sqlite",
                      {"user/ann"}, stop, clock});

    EXPECT_EQ(clock->waits, (std::vector<std::chrono::seconds>{5s, 10s}));
    for (auto w : clock->waits) EXPECT_LE(w, app::SYNC_RETRY_LAST);
    ASSERT_FALSE(answered.empty());
    EXPECT_TRUE(answered.front().starts_with("/api/sync/push")) << answered.front();
    bool pushed = false;
    ASSERT_TRUE(server);
    for (const auto& q : server->requests())
        pushed = pushed || (q.target.starts_with("/api/sync/push") && q.body.find(pending_item().id) != std::string::npos);
    EXPECT_TRUE(pushed);
    auto r = sync::replica::open_replica(dir.path() / "replica.sqlite");
    ASSERT_TRUE(r);
    EXPECT_EQ(sync::replica::outbox_len(*r).value_or(-1), 0);
    auto got = drain(events);
    ASSERT_EQ(got.size(), 2u);
    const auto& failed = std::get<WorkerEvent::SyncFinished>(got[0].value);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->starts_with("offline: ")) << *failed.error;
    EXPECT_EQ(std::get<WorkerEvent::SyncFinished>(got[1].value), WorkerEvent::SyncFinished{});
}

// A server out of reach may come back restored from an older copy (or replaced): its counters
// then sit below this device's cursors, so no notice ever names its new changes. The first
// notice it answers after the outage is followed by a pass, which finds that out.
TEST(SyncWorker, AServerBackFromAnOutageGetsAPassEvenWithoutNews) {
    TempDir dir;
    {
        auto r = sync::replica::open_replica(dir.path() / "replica.sqlite");
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->conn().exec(
            "INSERT INTO cursors (scope, table_name, last_rev) VALUES ('user/ann', 'items', 40)"));
    }
    auto stop = std::make_shared<app::StopSignal>();
    std::atomic<int> notices{0};
    auto script = [&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            if (++notices >= 2) stop->stop();
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        }
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":3})"));
    };
    // Nothing listens on the port until the server comes back, during the first wait.
    sync::testing::ClosedPort closed;
    const std::uint16_t port = closed.port();
    std::optional<ScriptedServer> server;
    auto clock = std::make_shared<RecordingClock>(stop, 8, [&](std::size_t n) {
        if (n != 1) return;
        closed.release();
        server.emplace(script, port);
    });
    auto events = common::make_channel<WorkerEvent>(256);
    app::sync_worker({events, fmt::format("http://127.0.0.1:{}", port), "tok", dir.path() / "replica.sqlite",
                      {"user/ann"}, stop, clock});

    ASSERT_TRUE(server);
    std::vector<std::string> targets;
    for (const auto& q : server->requests()) targets.push_back(q.target.substr(0, q.target.find('?')));
    std::vector<std::string> expected = {"/api/sync/notify"};
    expected.insert(expected.end(), 7, "/api/sync/changes");  // items twice: asked again from 0
    expected.push_back("/api/sync/notify");
    EXPECT_EQ(targets, expected);
    auto r = sync::replica::open_replica(dir.path() / "replica.sqlite");
    ASSERT_TRUE(r);
    EXPECT_EQ(sync::replica::cursor(*r, "user/ann", sync::replica::SyncTable::Items).value_or(-1), 3);
}

// A push answer that settles none of the pending changes: the worker goes on to the notice
// instead of pushing the same changes again and again.
TEST(SyncWorker, PendingChangesThatNoAnswerSettlesWaitForTheNotice) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(queue_pending_edit(dir.path() / "replica.sqlite"));
    auto stop = std::make_shared<app::StopSignal>();
    std::atomic<int> pushes{0};
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/push")) {
            if (++pushes >= 5) stop->stop();  // going round: end the test
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"accepted":[],"rejected":[]})"));
        }
        if (req.target.starts_with("/api/sync/notify")) {
            stop->stop();
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        }
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":0})"));
    });
    auto clock = std::make_shared<RecordingClock>(stop, 8);
    auto events = common::make_channel<WorkerEvent>(256);
    app::sync_worker({events, server.url(), "tok", dir.path() / "replica.sqlite", {"user/ann"}, stop, clock});
    EXPECT_EQ(pushes.load(), 1);
    bool noticed = false;
    for (const auto& q : server.requests()) noticed = noticed || q.target.starts_with("/api/sync/notify");
    EXPECT_TRUE(noticed);
    auto r = sync::replica::open_replica(dir.path() / "replica.sqlite");
    ASSERT_TRUE(r);
    EXPECT_EQ(sync::replica::outbox_len(*r).value_or(-1), 1);  // kept for a later pass
}

// A wake cuts the long poll short: the local change is pushed while the server still holds
// the notice, not when the notice ends.
TEST(SyncWorker, AWakeCutsTheLongPollAndPushes) {
    TempDir dir;
    auto stop = std::make_shared<app::StopSignal>();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int notices_held = 0;
    bool pushed_while_held = false;
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            std::unique_lock lock(mu);
            ++notices_held;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return release; });
            --notices_held;
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        }
        if (req.target.starts_with("/api/sync/push")) {
            std::lock_guard lock(mu);
            pushed_while_held = notices_held > 0;
            return httplib::HandlerOutcome(sync::testing::json_answer(200, accept_all(req.body)));
        }
        return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":0})"));
    });
    auto events = common::make_channel<WorkerEvent>(256);
    std::thread worker([&] {
        app::sync_worker({events, server.url(), "tok", dir.path() / "replica.sqlite", {"user/ann"}, stop,
                          common::system_clock()});
    });
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return notices_held > 0; }));
    }
    ASSERT_NO_FATAL_FAILURE(queue_pending_edit(dir.path() / "replica.sqlite"));
    stop->wake();
    auto finished = events->recv_for(20s);
    stop->stop();
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(pushed_while_held) << "the push waited for the notice to end";
        release = true;
    }
    cv.notify_all();
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(std::get<WorkerEvent::SyncFinished>(finished->value), WorkerEvent::SyncFinished{});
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

namespace {

// A server that takes every request and answers none until released (or a watchdog ends the
// wait, so that a test that fails does not hang).
struct StalledServer {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool released_by_watchdog = false;
    ScriptedServer server{[this](const httplib::Request& req, httplib::Connection&) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, 20s, [&] { return released; })) released_by_watchdog = true;
        if (req.target.starts_with("/api/sync/notify"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(503, R"({"error":"stalled"})"));
    }};
    void release() {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    }
    bool watchdog() {
        std::lock_guard lock(mu);
        return released_by_watchdog;
    }
};

// Puts one item into the replica as pulled state (no pending change of its own).
void pulled_item(const std::filesystem::path& data, const sync::replica::ItemRow& item) {
    std::filesystem::create_directories(data);
    auto r = sync::replica::open_replica(data / "replica.sqlite");
    ASSERT_TRUE(r);
    ASSERT_TRUE(sync::replica::outbox_enqueue(*r, item.scope, sync::replica::Row(item)));
    ASSERT_TRUE(r->conn().exec("DELETE FROM outbox"));
}

// With a server that accepts connections and never answers, opening the session and an edit
// return at once: the edit is on screen and in the outbox, frames go on, and only the sync
// worker waits on the server.
TEST(Actions, AnEditNeverWaitsOnAStalledServer) {
    TempDir dir;
    const auto data = dir.path() / "data";
    auto item = pending_item();
    item.favorite = false;
    pulled_item(data, item);
    StalledServer stalled;
    {
        auto a = app::App::open_remote(data, "ann", stalled.server.url(), "tok");
        ASSERT_TRUE(a) << a.error();
        ASSERT_EQ(a->timeline.size(), 1u);
        a->selected = 0;
        EXPECT_FALSE(a->update(app::AppMsg::toggle_favorite()));
        EXPECT_TRUE(a->timeline[0].favorite) << "the edit shows in the same frame";
        EXPECT_EQ(sync::replica::outbox_len(a->replica).value_or(-1), 1);
        for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(a->tick(0.016f));
        EXPECT_FALSE(stalled.watchdog()) << "the UI thread waited on the server";
        EXPECT_TRUE(a->sync_stop);
        stalled.release();
    }
    std::this_thread::sleep_for(300ms);  // the detached workers leave the data directory
}

// One row edited twice while the worker's push of the first state is held by the server: the
// UI thread sends nothing itself, pushes never overlap, and the newer state goes out last.
TEST(Actions, EditsOfOneRowLeaveThroughOnePusherInOrder) {
    TempDir dir;
    const auto data = dir.path() / "data";
    auto item = pending_item();
    item.favorite = false;
    pulled_item(data, item);
    std::mutex mu;
    std::condition_variable cv;
    bool hold = true;
    int in_push = 0, most_at_once = 0;
    std::vector<std::string> pushes;
    ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target.starts_with("/api/sync/notify")) {
            std::this_thread::sleep_for(50ms);
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"updated":[]})"));
        }
        if (req.target.starts_with("/api/sync/push")) {
            std::unique_lock lock(mu);
            most_at_once = std::max(most_at_once, ++in_push);
            pushes.push_back(req.body);
            cv.notify_all();
            if (pushes.size() == 1) cv.wait_for(lock, 20s, [&] { return !hold; });
            --in_push;
            return httplib::HandlerOutcome(sync::testing::json_answer(200, accept_all(req.body)));
        }
        if (req.target.starts_with("/api/sync/changes"))
            return httplib::HandlerOutcome(sync::testing::json_answer(200, R"({"rows":[],"high_rev":0})"));
        return httplib::HandlerOutcome(sync::testing::json_answer(503, R"({"error":"not here"})"));
    });
    {
        auto a = app::App::open_remote(data, "ann", server.url(), "tok");
        ASSERT_TRUE(a) << a.error();
        a->selected = 0;
        a->update(app::AppMsg::toggle_favorite());  // favourite
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !pushes.empty(); }));
        }
        a->update(app::AppMsg::toggle_favorite());  // not favourite, while the first push is held
        EXPECT_FALSE(a->timeline[0].favorite);
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(pushes.size(), 1u) << "the UI thread pushed";
            hold = false;
        }
        cv.notify_all();
        bool empty = false;
        for (int i = 0; i < 2000 && !empty; ++i) {
            a->tick(0.016f);
            {
                std::lock_guard lock(mu);
                empty = pushes.size() >= 2 && in_push == 0 && sync::replica::outbox_len(a->replica).value_or(1) == 0;
            }
            if (!empty) std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(empty) << "the newer state never left";
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(most_at_once, 1) << "two pushes at once";
    ASSERT_GE(pushes.size(), 2u);
    auto compact = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    };
    EXPECT_NE(compact(pushes.front()).find(R"("favorite":true)"), std::string::npos) << pushes.front();
    EXPECT_NE(compact(pushes.back()).find(R"("favorite":false)"), std::string::npos) << pushes.back();
    std::this_thread::sleep_for(300ms);
}

// A disconnect while the sync worker's push is held by the server it leaves: the stop cuts that
// push short, so the UI thread's own pass over the local library does not wait for the server,
// and the edit that waited reaches the local library instead.
TEST(Actions, ADisconnectDuringAStalledPushNeverWaitsOnTheServer) {
    TempDir dir;
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(data);
    ASSERT_NO_FATAL_FAILURE(queue_pending_edit(data / "replica.sqlite"));
    StalledServer stalled;
    {
        auto a = app::App::open_remote(data, "ann", stalled.server.url(), "tok");
        ASSERT_TRUE(a) << a.error();
        ASSERT_EQ(wait_for_requests(stalled.server, "/api/sync/push", 1), 1u);
        a->disconnect();
        EXPECT_FALSE(stalled.watchdog()) << "the disconnect waited on the server's answer";
        EXPECT_FALSE(a->session);
        EXPECT_EQ(a->sync_status.label(), "synced");
        EXPECT_EQ(sync::replica::outbox_len(a->replica).value_or(-1), 0);
        auto db = pixoraserver::repo::db::open(data / "library.sqlite");
        ASSERT_TRUE(db);
        auto conn = pixoraserver::repo::db::connect(*db);
        ASSERT_TRUE(conn);
        auto st = conn->prepare("SELECT favorite FROM items WHERE id = ?");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, pending_item().id));
        auto row = st->step();
        ASSERT_TRUE(row && *row) << "the edit is not in the local library";
        EXPECT_EQ(st->get_int("favorite"), 1);
        stalled.release();
    }
    std::this_thread::sleep_for(300ms);  // the detached workers leave the data directory
}

}  // namespace
