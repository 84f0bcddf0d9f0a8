// The route table and the password routes on a real server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pixoraserver_server/auth_handlers.hpp"
#include "pixoraserver_server/routes.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "support.hpp"

using namespace pixoraserver::server;
using server_test::http;
using namespace std::chrono_literals;

// Builds the table directly from a test state, with no server running, and compares it row by row,
// so adding, removing or moving a route means editing the list below at the same position.
TEST(Routes, TheTwentySevenInOrder) {
    server_test::TestState ts;
    auto router = build_routes(ts.state);
    ASSERT_TRUE(router) << router.error().message();
    const std::pair<std::string, std::string> want[] = {
        {"POST", "/api/auth/login"},
        {"POST", "/api/auth/revoke"},
        {"POST", "/api/auth/password"},
        {"GET", "/api/admin/users"},
        {"POST", "/api/admin/users"},
        {"DELETE", "/api/admin/users/{name}"},
        {"POST", "/api/admin/users/{name}/reset"},
        {"POST", "/api/passkey/session"},
        {"POST", "/api/passkey/register/session"},
        {"POST", "/api/passkey/register/begin"},
        {"POST", "/api/passkey/register/finish"},
        {"POST", "/api/passkey/login/begin"},
        {"POST", "/api/passkey/login/finish"},
        {"GET", "/api/passkey/session/{id}"},
        {"GET", "/api/passkey/session/{id}/meta"},
        {"GET", "/passkey/"},
        {"GET", "/passkey"},
        {"POST", "/api/sync/push"},
        {"POST", "/api/sync/changes"},
        {"GET", "/api/sync/notify"},
        {"GET", "/api/blobs/{hash}"},
        {"PUT", "/api/blobs/{hash}"},
        {"POST", "/api/albums/{id}/share"},
        {"POST", "/api/albums/{id}/invite"},
        {"POST", "/api/invites/{token}/redeem"},
        {"POST", "/api/albums/{id}/revoke"},
        {"POST", "/mcp"},
    };
    const auto& routes = router->routes();
    // Must be fatal: the loop indexes both lists by the router's size and would read past the end
    // of the expected rows if the router had more.
    ASSERT_EQ(routes.size(), std::size(want));
    for (std::size_t i = 0; i < routes.size(); ++i) {
        // Prints the row number counted from 1 when a row differs.
        EXPECT_EQ(routes[i].method, want[i].first) << i + 1;
        EXPECT_EQ(routes[i].pattern, want[i].second) << i + 1;
    }
    // The closures and the 16 bearer rows' head checks hold the state; the build keeps no
    // reference of its own.
    EXPECT_EQ(ts.state.use_count(), 1 + 25 + 16);
}

TEST(Routes, PasskeyRowsAndRouterAnswers) {
    server_test::LiveServer live;
    EXPECT_EQ(http(live.port(), "GET", "/passkey").code, 200);
    EXPECT_EQ(http(live.port(), "GET", "/passkey/").code, 200);
    // The path matches a row, so this 404 is about the unknown session id x, unlike the two at the
    // end, where no row matches.
    EXPECT_EQ(http(live.port(), "GET", "/api/passkey/session/x/meta").code, 404);
    // The path exists for GET and PUT, so a DELETE is answered with 405 and an Allow header that
    // names both, not with 404.
    const auto wrong = http(live.port(), "DELETE", "/api/blobs/abc");
    EXPECT_EQ(wrong.code, 405);
    const auto allow = wrong.header("Allow");
    ASSERT_TRUE(allow) << wrong.raw;
    EXPECT_NE(allow->find("GET"), std::string::npos) << *allow;
    EXPECT_NE(allow->find("PUT"), std::string::npos) << *allow;
    EXPECT_EQ(http(live.port(), "GET", "/api/auth/login").code, 405);
    EXPECT_EQ(http(live.port(), "GET", "/nowhere").code, 404);
    // A mere prefix of registered paths is no route by itself.
    EXPECT_EQ(http(live.port(), "GET", "/api/auth").code, 404);
}

TEST(Routes, McpChecksTokenAndSize) {
    server_test::LiveServer live;
    server_test::add_user(live.state(), "alice", "alice password");
    // Issued straight through the database, so no password sign-in is needed to get a valid token.
    auto t = auth::issue_device_token(live.state().db, "alice", "device", "d");
    ASSERT_TRUE(t);
    auto a = http(live.port(), "POST", "/mcp", "{}");
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(a.body, R"({"error":"bearer token required"})");
    // Has the 64 characters of a real token but was not issued, so it gets past a check of form
    // alone and must fail on lookup.
    EXPECT_EQ(http(live.port(), "POST", "/mcp", "{}", server_test::bearer(std::string(64, '1'))).code, 401);
    // One byte over the limit of 262144 (256 * 1024). The valid token makes sure the size, not the
    // sign-in, causes the refusal.
    a = http(live.port(), "POST", "/mcp", std::string(262145, ' '), server_test::bearer(*t));
    EXPECT_EQ(a.status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(a.body, R"({"error":"request body too large"})");
    // A body at the limit is parsed: blanks only are no JSON-RPC message.
    a = http(live.port(), "POST", "/mcp", std::string(262144, ' '), server_test::bearer(*t));
    EXPECT_EQ(a.code, 400);
    // -32700 is JSON-RPC's parse error code, which shows that the body got as far as the parser.
    EXPECT_NE(a.body.find("-32700"), std::string::npos) << a.body;
}

namespace {
// Pastes the values in without JSON escaping, so they must not contain quotes, backslashes or
// control characters. The same holds for password_body.
std::string login_body(const std::string& user, const std::string& pw) {
    return R"({"username":")" + user + R"(","password":")" + pw + R"(","device_name":"d"})";
}
std::string password_body(const std::string& old_pw, const std::string& new_pw) {
    return R"({"old_password":")" + old_pw + R"(","new_password":")" + new_pw + R"("})";
}
const char* kBadCredentials = R"({"code":"unauthorized","message":"bad credentials"})";
const char* kTooMany = R"({"code":"rate_limited","message":"too many attempts"})";
}  // namespace

TEST(PasswordRoutes, LoginBackOffWithManualClock) {
    // The server takes its time from this clock, so back-off passes by advancing it and the test
    // needs no sleeping.
    auto clock = std::make_shared<common::ManualClock>();
    server_test::LiveServer live(clock);
    server_test::add_user(live.state(), "alice", "right password");
    const auto login = [&](const std::string& user, const std::string& pw) {
        return http(live.port(), "POST", "/api/auth/login", login_body(user, pw));
    };
    auto a = login("alice", "wrong");
    EXPECT_EQ(a.status_line, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(a.body, kBadCredentials);
    // Even the right password is refused while the back-off from the one failure runs; 2 s later
    // it is accepted.
    a = login("alice", "right password");
    EXPECT_EQ(a.status_line, "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(a.body, kTooMany);
    clock->advance(2s);
    a = login("alice", "right password");
    EXPECT_EQ(a.code, 200);
    // The empty frame is 12 bytes and the token 64, so the body must be 76 bytes long.
    EXPECT_EQ(a.body.size(), std::string(R"({"token":""})").size() + 64) << a.body;

    // Each step of 61 s outlasts the back-off so far, so every wrong password is really checked
    // and answers 401 and not 429.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(login("alice", "wrong").code, 401) << i;
        clock->advance(61s);
    }
    // The sixth failure just happened 61 s ago; fail once more, then 60 s of back-off.
    EXPECT_EQ(login("alice", "wrong").code, 401);
    // Brackets the wait: refused at 59 s, accepted at 60 s. It also shows that an attempt refused
    // during the wait does not prolong it.
    clock->advance(59s);
    EXPECT_EQ(login("alice", "right password").code, 429);
    clock->advance(1s);
    EXPECT_EQ(login("alice", "right password").code, 200);

    // Unknown names back off alike.
    EXPECT_EQ(login("ghost", "x").code, 401);
    // If only real accounts answered 429, the difference would tell a caller which names exist.
    EXPECT_EQ(login("ghost", "x").code, 429);

    // Differs from login_body in lacking device_name, which is enough for the whole body to be
    // refused.
    EXPECT_EQ(http(live.port(), "POST", "/api/auth/login", R"({"username":"alice","password":"p"})").body,
              R"({"code":"invalid_request","message":"bad login body"})");
}

// Failures for names without an account cost the server no hash, so anyone can send a table's
// worth of them. They must never turn real accounts away, nor push out a real account's
// back-off.
TEST(PasswordRoutes, MadeUpNamesNeverLockOutRealAccounts) {
    auto clock = std::make_shared<common::ManualClock>();
    server_test::LiveServer live(clock);
    server_test::add_user(live.state(), "alice", "right password");
    server_test::add_user(live.state(), "bob", "bob password");
    const auto login = [&](const std::string& user, const std::string& pw) {
        return http(live.port(), "POST", "/api/auth/login", login_body(user, pw));
    };
    // Straight into the login handler: the flood needs no sockets to fill the table.
    int round = 0;
    // Sends as many distinct names as the limiter's table holds. The round number in each name
    // keeps a second flood from reusing the first one's names. A failed ASSERT leaves just this
    // lambda, and the test goes on.
    const auto flood = [&] {
        httplib::Request req;
        req.method = "POST";
        req.path = req.target = "/api/auth/login";
        for (std::size_t i = 0; i < handlers::auth::LoginLimiter::kDefaultCapacity; ++i) {
            req.body = login_body("ghost-" + std::to_string(round) + "-" + std::to_string(i), "x");
            const auto code = handlers::auth::login(live.state(), req).status.code;
            ASSERT_TRUE(code == 401 || code == 429) << code;
        }
        ++round;
    };
    // Bob's back-off stands before the flood: six failures, 60 s of waiting.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(login("bob", "wrong").code, 401) << i;
        clock->advance(61s);
    }
    // The seventh failure comes with no advance after it, so Bob is still waiting when the flood
    // starts.
    EXPECT_EQ(login("bob", "wrong").code, 401);
    flood();
    // Alice has no record yet, so a table full of made-up names must not stop her. Bob, even with
    // the right password, must still be waiting, which shows that the flood did not push out his
    // record.
    EXPECT_EQ(login("alice", "right password").code, 200);
    EXPECT_EQ(login("bob", "bob password").body, kTooMany);
    // Ends Bob's wait exactly, so the second flood meets a record that no longer blocks him but
    // whose count still matters.
    clock->advance(60s);
    flood();
    // A real account's failure finds room, and its count was kept: one failure after the
    // seventh still waits 60 s.
    EXPECT_EQ(login("alice", "wrong").code, 401);
    EXPECT_EQ(login("alice", "right password").body, kTooMany);
    EXPECT_EQ(login("bob", "wrong").code, 401);
    // Tells a kept count from a lost one. Had the flood wiped Bob's record, this would be a first
    // failure, whose wait is over after 2 s as in the login test, and the right password would
    // already pass at 59 s.
    clock->advance(59s);
    EXPECT_EQ(login("bob", "bob password").body, kTooMany);
    clock->advance(1s);
    EXPECT_EQ(login("bob", "bob password").code, 200);
    // Two floods of full capacity plus the real accounts must still not grow the table past its
    // limit.
    EXPECT_LE(live.state().login_limiter.size(), handlers::auth::LoginLimiter::kDefaultCapacity);
}

TEST(PasswordRoutes, ChangePassword) {
    auto clock = std::make_shared<common::ManualClock>();
    server_test::LiveServer live(clock);
    server_test::add_user(live.state(), "alice", "right password");
    const auto token = server_test::sign_in(live.port(), "alice", "right password");
    const auto change = [&](const std::string& body) {
        return http(live.port(), "POST", "/api/auth/password", body, server_test::bearer(token));
    };
    // Sent without a bearer token, so it is refused whatever the body says.
    EXPECT_EQ(http(live.port(), "POST", "/api/auth/password", password_body("a", "b")).code, 401);
    EXPECT_EQ(change("[]").body, R"({"code":"invalid_request","message":"bad password body"})");
    // Seven characters, one short of the minimum. The old password is right, so the length alone
    // causes the refusal.
    EXPECT_EQ(change(password_body("right password", "1234567")).body,
              R"({"code":"invalid_request","message":"new password: 8 chars minimum"})");
    EXPECT_EQ(live.state().login_limiter.size(), 0u);  // nothing recorded

    // A wrong old password locks password sign-in for the name too.
    EXPECT_EQ(change(password_body("wrong", "long enough")).body, kBadCredentials);
    // The right password is turned away here because both routes count failures for a name in the
    // same limiter.
    EXPECT_EQ(http(live.port(), "POST", "/api/auth/login", login_body("alice", "right password")).body, kTooMany);
    // Lets the back-off from the single failure run out, so that the next change is judged on its
    // passwords.
    clock->advance(2s);
    // Four characters of two bytes each are 8 bytes.
    const std::string four = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    EXPECT_EQ(change(password_body("right password", four)).body, R"({"changed":true})");
    EXPECT_EQ(http(live.port(), "POST", "/api/auth/login", login_body("alice", four)).code, 200);
    // Existing tokens stay live.
    EXPECT_EQ(change(password_body("nope", "whatever1")).code, 401);
}

// Six sign-ins for one name run at once, all with the right password, so a 429 can come only from
// their overlap and not from an earlier failure.
TEST(PasswordRoutes, ConcurrentAttemptsForOneNameAreTurnedAway) {
    server_test::LiveServer live;
    server_test::add_user(live.state(), "alice", "right password");
    std::atomic<int> ok{0}, limited{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // Threads only count outcomes and the checks follow after the join. A 429 with any other
        // body lands in the third counter and fails the test.
        threads.emplace_back([&] {
            const auto a = http(live.port(), "POST", "/api/auth/login", login_body("alice", "right password"));
            if (a.code == 200)
                ++ok;
            else if (a.code == 429 && a.body == kTooMany)
                ++limited;
            else
                ++other;
        });
    }
    for (auto& t : threads) t.join();
    // How many get through depends on how the threads overlap, so only the lower bound and the sum
    // of 6 are fixed.
    EXPECT_GE(ok, 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ok + limited, 6);
    // The refused attempts recorded no failure.
    EXPECT_EQ(live.state().login_limiter.size(), 0u);
}
