// The passkey sign-in client against a scripted server on 127.0.0.1: one row per edge case.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http_support.hpp"
#include "pixorafe/sync/http/passkey.hpp"

namespace {

using namespace pixorafe::sync::http;
using pixorafe::sync::SyncError;
using pixorafe::sync::testing::json_answer;
using pixorafe::sync::testing::ScriptedServer;

// Checks how the passkey client turns server answers into values or errors, and which requests it
// sends to get them. A table row's canned answer goes through serving into a new local server, the
// client call runs against that server's URL, and the recorded requests are read back afterwards.
// A poll result has a second, optional layer, so a pending session is a success without a login.
// The waiting test shares two atomic counters with its request handler and runs on a manual clock,
// while the tests of error mapping and message extraction need no server.
struct Canned {
    std::uint16_t status = 200;
    std::string body;
    std::string type = "application/json";
};

// The handler captures the answer by value because callers pass temporaries, which are gone before
// the first request arrives. An answer that is not JSON is rebuilt as plain text, and for HTML the
// value of the first header is then overwritten.
ScriptedServer serving(const Canned& c) {
    return ScriptedServer([c](const httplib::Request&, httplib::Connection&) -> httplib::HandlerOutcome {
        httplib::Response r = json_answer(c.status, c.body);
        if (c.type != "application/json") r = httplib::Response::text(httplib::Status{c.status, "Status"}, c.body);
        if (c.type == "text/html") r.headers[0].second = "text/html";
        return r;
    });
}

// The column numbers in the expected texts count from 1. The object in the fourth row is 15
// characters long, a space follows, and the stray x is therefore column 17. An empty session
// string is refused just as a missing field is, but with its own text.
TEST(PasskeyClient, StartTable) {
    const struct {
        Canned answer;
        std::string session;  // or the error's display text after "!"
    } cases[] = {
        {{200, R"({"session":"abc"})"}, "abc"},
        {{200, R"({"session":""})"}, "!server returned no session"},
        {{200, R"({})"}, "!unexpected response: missing field `session` at line 1 column 2"},
        {{200, R"({"session":"a"} x)"}, "!unexpected response: trailing characters at line 1 column 17"},
        {{503, R"({"message":"too many pending passkey sessions"})"}, "!too many pending passkey sessions"},
    };
    // A new server for each row keeps the request log to that row's traffic, so the count of one
    // below also shows that the 503 answer is not retried.
    for (const auto& c : cases) {
        ScriptedServer srv = serving(c.answer);
        auto r = passkey_session_start(srv.url() + "/api/passkey/session", std::nullopt);
        // The leading "!" marks an expected failure and is cut off before the comparison: "!server
        // returned no session" is matched against "server returned no session".
        if (c.session.starts_with('!')) {
            ASSERT_FALSE(r.has_value()) << c.answer.body;
            EXPECT_EQ(r.error().fmt(), c.session.substr(1));
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().fmt();
            EXPECT_EQ(*r, c.session);
        }
        const auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].target, "/api/passkey/session");
        // Passing nullopt must leave the header out altogether, not send it empty.
        EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
        EXPECT_EQ(reqs[0].body, "");
    }
    // With a credential given, the header carries the caller's string unchanged, so the caller
    // supplies the "Bearer " scheme itself.
    ScriptedServer srv = serving({200, R"({"session":"s"})"});
    ASSERT_TRUE(passkey_session_start(srv.url() + "/api/passkey/register/session", "Bearer t-1").has_value());
    EXPECT_EQ(srv.requests()[0].header("authorization"), std::optional<std::string>("Bearer t-1"));
}

// Null fields count the same as absent ones, and the username is checked before the token, so a
// bare "done" reports the username. The status word is matched exactly: "DONE" falls to the same
// error as "expired". The escapes in the token rows are decoded by the JSON parser, so the client
// sees a real CR LF or NUL; such a token would break the Authorization header it is later sent in.
TEST(PasskeyClient, PollTable) {
    const struct {
        Canned answer;
        std::string expect;  // "pending", "user/token", or "!" + display text
        // The HTTP status kept in the error. It stays 0 for protocol and ceremony failures,
        // although those answers came with a 200, and is set when the server itself answered with
        // an error status.
        std::uint16_t status = 0;
        // Tells apart failures that share a text: "session not found or expired" is a Protocol
        // error when it comes from a 200 body and a Server error when it comes with a 404.
        PasskeyLoginError::Kind kind = PasskeyLoginError::Kind::Protocol;
    } cases[] = {
        {{200, R"({"status":"pending"})"}, "pending"},
        {{200, R"({"status":"pending","username":null,"token":null,"message":null})"}, "pending"},
        {{200, R"({"status":"done","username":"admin","token":"t"})"}, "admin/t"},
        {{200, R"({"status":"done","token":"t"})"}, "!passkey response has no username"},
        {{200, R"({"status":"done","username":"admin"})"}, "!passkey response has no token"},
        {{200, R"({"status":"done"})"}, "!passkey response has no username"},
        {{200, R"({"status":"done","username":"admin","token":"t\r\nX-Injected: 1"})"},
         "!passkey response has a token with control characters"},
        {{200, R"({"status":"done","username":"admin","token":"t\u0000"})"},
         "!passkey response has a token with control characters"},
        {{200, R"({"status":"error"})"}, "!passkey ceremony failed", 0, PasskeyLoginError::Kind::Ceremony},
        {{200, R"({"status":"error","message":"signature counter did not increase"})"},
         "!signature counter did not increase", 0, PasskeyLoginError::Kind::Ceremony},
        {{200, R"({"status":"expired"})"}, "!session not found or expired"},
        {{200, R"({"status":"DONE"})"}, "!session not found or expired"},
        {{404, R"({"message":"session not found or expired"})"}, "!session not found or expired", 404,
         PasskeyLoginError::Kind::Server},
        {{502, "<html><body>Bad Gateway</body></html>", "text/html"}, "!<html><body>Bad Gateway</body></html>", 502,
         PasskeyLoginError::Kind::Server},
        {{500, "\xff oops", "text/plain"}, "!\xef\xbf\xbd oops", 500, PasskeyLoginError::Kind::Server},
    };
    for (const auto& c : cases) {
        ScriptedServer srv = serving(c.answer);
        // The space in the id must be percent-encoded, so that "id 1" stays one path segment and
        // arrives as id%201.
        auto r = passkey_session_poll(srv.url(), "id 1");
        EXPECT_EQ(srv.requests().at(0).target, "/api/passkey/session/id%201");
        if (c.expect.starts_with('!')) {
            ASSERT_FALSE(r.has_value()) << c.answer.body;
            EXPECT_EQ(r.error().fmt(), c.expect.substr(1)) << c.answer.body;
            EXPECT_EQ(r.error().kind(), c.kind) << c.answer.body;
            EXPECT_EQ(r.error().status(), c.status) << c.answer.body;
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().fmt();
            // The outer result says whether the poll worked, the inner optional whether the
            // sign-in has finished. Pending is therefore an empty optional and not an error.
            if (c.expect == "pending") {
                EXPECT_FALSE(r->has_value());
            } else {
                ASSERT_TRUE(r->has_value());
                EXPECT_EQ((*r)->username + "/" + (*r)->token, c.expect);
            }
        }
    }
}

// Slashes at the end of the base URL are dropped before the path is joined on, however many there
// are. An empty session id is still sent, as a path that ends in a slash.
TEST(PasskeyClient, TrailingSlashesAndEmptySessionAskTheSameAddresses) {
    ScriptedServer srv = serving({200, R"({"status":"pending"})"});
    ASSERT_TRUE(passkey_session_poll(srv.url() + "///", "abc").has_value());
    ASSERT_TRUE(passkey_session_poll(srv.url(), "abc").has_value());
    ASSERT_TRUE(passkey_session_poll(srv.url() + "/", "").has_value());
    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].target, "/api/passkey/session/abc");
    EXPECT_EQ(reqs[1].target, "/api/passkey/session/abc");
    EXPECT_EQ(reqs[2].target, "/api/passkey/session/");
    for (const auto& r : reqs) EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST(PasskeyClient, WaitAsksOnceASecondUntilTheDeadline) {
    // Atomic because the handler counts while the test's own thread is blocked inside the wait
    // call.
    std::atomic<int> asked{0};
    std::atomic<int> done_after{1000};
    ScriptedServer srv([&](const httplib::Request&, httplib::Connection&) -> httplib::HandlerOutcome {
        // The count goes up before the comparison, so done_after = 5 makes the fifth question the
        // first one answered with "done".
        if (++asked >= done_after) return json_answer(200, R"({"status":"done","username":"admin","token":"t"})");
        return json_answer(200, R"({"status":"pending"})");
    });
    // Waiting moves this clock forward without real time passing, which lets the 300-second case
    // below finish at once.
    common::ManualClock clock;
    // A deadline already past: one question, then the timeout.
    auto late = wait_for_passkey_login(srv.url(), "s", clock.steady_now() - std::chrono::seconds(1), clock);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().fmt(), "passkey ceremony timed out");
    EXPECT_EQ(asked.load(), 1);
    // The same past deadline with a finished session still delivers it.
    asked = 0;
    // The wait asks first and looks at the deadline afterwards, so a login that is ready on the
    // first question is returned even though the time is up.
    done_after = 1;
    auto first = wait_for_passkey_login(srv.url(), "s", clock.steady_now() - std::chrono::seconds(1), clock);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (PasskeyLogin{"admin", "t"}));
    // Pending for a while: one question a second of clock time.
    asked = 0;
    done_after = 5;
    const auto t0 = clock.steady_now();
    auto later = wait_for_passkey_login(srv.url(), "s", t0 + std::chrono::seconds(300), clock);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(asked.load(), 5);
    // Five questions have four pauses between them: they fall at 0, 1, 2, 3 and 4 seconds.
    EXPECT_EQ(clock.steady_now() - t0, std::chrono::seconds(4));
    // Never finished: the deadline ends it after about 300 questions.
    asked = 0;
    done_after = 100000;
    auto never = wait_for_passkey_login(srv.url(), "s", clock.steady_now() + std::chrono::seconds(300), clock);
    ASSERT_FALSE(never.has_value());
    EXPECT_EQ(never.error().kind(), PasskeyLoginError::Kind::Timeout);
    // Questions fall on seconds 0 to 300 with both ends included, which makes 301; the one asked
    // right at the deadline still counts.
    EXPECT_EQ(asked.load(), 301);
}

// A 404 and a failed ceremony become Denied, while another server status, a timeout, and transport
// or protocol failures become Server. The message gains the kind as a prefix, so "bad gateway"
// turns into "server: bad gateway".
TEST(PasskeyClient, ErrorsMapOntoSyncErrors) {
    const struct {
        PasskeyLoginError error;
        SyncError::Kind kind;
        std::string message;
    } cases[] = {
        {PasskeyLoginError::server("session not found or expired", 404), SyncError::Kind::Denied,
         "denied: session not found or expired"},
        {PasskeyLoginError::server("bad gateway", 502), SyncError::Kind::Server, "server: bad gateway"},
        {PasskeyLoginError::ceremony("signature counter did not increase"), SyncError::Kind::Denied,
         "denied: signature counter did not increase"},
        {PasskeyLoginError::timeout(), SyncError::Kind::Server, "server: passkey ceremony timed out"},
        {PasskeyLoginError::request("connection refused"), SyncError::Kind::Server,
         "server: request failed: connection refused"},
        {PasskeyLoginError::read("cut"), SyncError::Kind::Server, "server: failed to read response: cut"},
        {PasskeyLoginError::protocol("server returned no session"), SyncError::Kind::Server,
         "server: server returned no session"},
    };
    for (const auto& c : cases) {
        const SyncError e = c.error.to_sync_error();
        EXPECT_EQ(e.kind(), c.kind) << c.message;
        EXPECT_EQ(e.message(), c.message);
    }
    // The fmt formatter prints the error's own display text, without the kind prefix that the
    // conversion adds.
    EXPECT_EQ(fmt::format("{}", PasskeyLoginError::read("x")), "failed to read response: x");
}

// The message field is used when it is a string, even an empty one. With a number there, or a body
// that is not an object, the whole body is the message. The lone 0xC3 starts a two-byte UTF-8
// sequence that never ends, so it is replaced by U+FFFD.
TEST(PasskeyClient, ErrorMessageOfAnAnswerBody) {
    EXPECT_EQ(passkey_error_message(R"({"message":"nope"})"), "nope");
    EXPECT_EQ(passkey_error_message(R"({"message":""})"), "");
    EXPECT_EQ(passkey_error_message(R"({"message":5})"), R"({"message":5})");
    EXPECT_EQ(passkey_error_message("[1]"), "[1]");
    EXPECT_EQ(passkey_error_message("plain \xc3"), "plain \xef\xbf\xbd");
}

TEST(PasskeyClient, NoServerIsARequestFailure) {
    std::string url;
    {
        // The server is destroyed at the end of this block, which leaves a well-formed URL with
        // nobody listening on its port.
        ScriptedServer srv = serving({200, "{}"});
        url = srv.url();
    }
    auto r = passkey_session_poll(url, "s");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PasskeyLoginError::Kind::Request);
    // Just the prefix is compared, since the rest of the text depends on how the connection
    // failed.
    EXPECT_TRUE(r.error().fmt().starts_with("request failed: ")) << r.error().fmt();
}

}  // namespace
