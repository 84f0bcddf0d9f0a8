// Push, pull and the notify long poll on a real server over a real store.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <json/reader.hpp>
#include <json/writer.hpp>
#include <pixoraserver_types/messages.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "support.hpp"

using namespace std::chrono_literals;
using pixoraserver::server::handlers::sync::PollLimits;
using server_test::Answer;
using server_test::bearer;
using server_test::http;
using server_test::LiveServer;
namespace types = pixoraserver_types;
using Steady = std::chrono::steady_clock;

namespace {

// Tokens open nothing for a name without an account, so the account comes first.
std::string token_for(LiveServer& live, const std::string& user) {
    (void)pixoraserver::server::handlers::auth::create_user_record(live.state().db, user, "password of " + user);
    auto t = pixoraserver::server::auth::issue_device_token(live.state().db, user, "device", "test");
    if (!t) throw std::runtime_error(t.error().message());
    return *t;
}

types::ItemRow item(std::string id, std::string owner, std::string hash = std::string(64, '1')) {
    types::ItemRow r;
    r.id = std::move(id);
    r.scope = "user/" + owner;
    r.owner = std::move(owner);
    r.kind = types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    r.orig_hash = std::move(hash);
    r.placehash = "abcd";
    return r;
}

types::TagRow tag(std::string id, std::string owner) {
    types::TagRow r;
    r.id = std::move(id);
    r.owner = std::move(owner);
    r.name = "red";
    return r;
}

std::int64_t int_of(const json::Value* v) {
    if (!v) throw std::runtime_error("missing number");
    if (auto u = v->as_unsigned()) return static_cast<std::int64_t>(*u);
    if (auto i = v->as_signed()) return *i;
    throw std::runtime_error("not an integer");
}

std::string text_of(const json::Value& v) {
    std::string out;
    json::Writer w(out, json::Style::Compact);
    w.value(v);
    return out;
}

// A push body; no schema member at all when `schema` is none.
std::string push_body(const std::string& scope, const std::vector<types::Row>& rows,
                      std::optional<std::int64_t> schema = types::kSyncSchemaVersion) {
    json::Object o;
    if (schema) o.set("schema", *schema);
    o.set("scope", scope);
    json::Value::Array changes;
    int n = 0;
    for (const auto& row : rows) changes.push_back(types::Change{fmt::format("k{}{}", n++, scope), row, {}}.to_value());
    o.set("changes", json::Value(std::move(changes)));
    return text_of(json::Value(std::move(o)));
}

std::string changes_body(const std::string& scope, const std::string& table, std::optional<std::int64_t> schema) {
    std::string s = "{";
    if (schema) s += "\"schema\":" + std::to_string(*schema) + ",";
    return s + "\"scope\":\"" + scope + "\",\"table\":\"" + table + "\",\"since_rev\":0,\"limit\":100}";
}

Answer notify(std::uint16_t port, const std::string& token, const std::string& query) {
    return http(port, "GET", "/api/sync/notify" + query, {}, bearer(token));
}

// The scope's current number, as a poll with cursor -1 reports it.
std::int64_t high_rev(std::uint16_t port, const std::string& token, const std::string& scope) {
    auto a = notify(port, token, "?scopes=" + scope + "&cursors=-1");
    auto v = json::parse(a.body);
    if (!v) throw std::runtime_error(a.raw);
    return int_of(v->find("updated")->as_array()->at(0).find("high_rev"));
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto until = Steady::now() + limit;
    while (Steady::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return cond();
}

}  // namespace

TEST(SyncNotify, QueryTable) {
    // Waits of 3 s tell a waiting answer from an immediate one even on a loaded 2-core machine.
    LiveServer live({}, PollLimits{512, 32, 3000ms});
    const auto alice = token_for(live, "alice");
    const std::string mismatch = R"({"code":"invalid_request","message":"scopes/cursors mismatch"})";
    struct Case {
        const char* name;
        std::string query;
        int code;
        std::string body;
        bool waits;
    };
    const Case cases[] = {
        {"empty pieces dropped, one scope watched twice", "?scopes=user/alice,,user/alice&cursors=-1,,-1", 200,
         R"({"updated":[{"high_rev":0,"scope":"user/alice"},{"high_rev":0,"scope":"user/alice"}]})", false},
        {"a word cursor is dropped", "?scopes=user/alice,user/alice&cursors=1,x", 400, mismatch, false},
        {"no scopes", "?cursors=1", 400, mismatch, false},
        {"empty scopes", "?scopes=,&cursors=", 400, mismatch, false},
        {"cursor 0 on a scope never written waits", "?scopes=user/alice&cursors=0", 200, R"({"updated":[]})", true},
        {"a cursor above the revision waits", "?scopes=user/alice&cursors=%2B7", 200, R"({"updated":[]})", true},
        {"a non-member gets 403 although another scope has news", "?scopes=user/alice,user/bob&cursors=-1,-1", 403,
         R"({"code":"forbidden","message":"not a member of this scope"})", false},
    };
    for (const auto& c : cases) {
        const auto t0 = Steady::now();
        const auto a = notify(live.port(), alice, c.query);
        const auto took = Steady::now() - t0;
        EXPECT_EQ(a.code, c.code) << c.name;
        EXPECT_EQ(a.body, c.body) << c.name;
        if (c.waits) {
            EXPECT_GE(took, 2990ms) << c.name;
        } else {
            EXPECT_LT(took, 2000ms) << c.name;
        }
    }
    EXPECT_EQ(notify(live.port(), "", "?scopes=user/alice&cursors=0").code, 401);
}

TEST(SyncNotify, ATagWriteWakesAWaitingPoll) {
    LiveServer live({}, PollLimits{512, 32, 10s});
    const auto alice = token_for(live, "alice");
    // Items move well ahead of tags, whose counter stays the lowest.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(http(live.port(), "POST", "/api/sync/push",
                       push_body("user/alice", {item("i" + std::to_string(i), "alice")}), bearer(alice))
                      .code,
                  200);
    const auto before = high_rev(live.port(), alice, "user/alice");
    auto waiting = std::async(std::launch::async, [&] {
        return notify(live.port(), alice, "?scopes=user/alice&cursors=" + std::to_string(before));
    });
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 1; }));
    const auto t0 = Steady::now();
    ASSERT_EQ(http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {tag("t1", "alice")}), bearer(alice))
                  .code,
              200);
    const auto a = waiting.get();
    EXPECT_LT(Steady::now() - t0, 2s);
    EXPECT_EQ(a.body, R"({"updated":[{"high_rev":)" + std::to_string(before + 1) + R"(,"scope":"user/alice"}]})");
}

TEST(SyncPush, SchemasOtherThanOneAreRefusedAndRejectedPushesWakeNoOne) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    struct Case {
        std::optional<std::int64_t> schema;
        std::string shown;
    };
    const Case cases[] = {{0, "0"}, {2, "2"}, {-1, "-1"}, {std::nullopt, "0"}};
    for (const auto& c : cases) {
        const std::string want =
            R"({"code":"schema_mismatch","message":"client sync schema )" + c.shown + R"( != server 1; update the app"})";
        auto a = http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i1", "alice")}, c.schema),
                      bearer(alice));
        EXPECT_EQ(a.status_line, "HTTP/1.1 426 Upgrade Required") << c.shown;
        EXPECT_EQ(a.body, want) << c.shown;
        a = http(live.port(), "POST", "/api/sync/changes", changes_body("user/alice", "items", c.schema), bearer(alice));
        EXPECT_EQ(a.code, 426) << c.shown;
        EXPECT_EQ(a.body, want) << c.shown;
    }
    // Nothing was applied.
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM items"), 0);
    // A body that does not read is refused before its schema is looked at.
    EXPECT_EQ(http(live.port(), "POST", "/api/sync/push", R"({"schema":2})", bearer(alice)).body,
              R"({"code":"invalid_request","message":"bad push body"})");
    EXPECT_EQ(http(live.port(), "POST", "/api/sync/changes", "[]", bearer(alice)).body,
              R"({"code":"invalid_request","message":"bad changes body"})");

    // Accepted: the poll generation moves; all rejected: it does not.
    auto gen = live.state().notifier.current();
    auto a = http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i1", "alice")}), bearer(alice));
    ASSERT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(live.state().notifier.current(), gen + 1);
    const auto bob = token_for(live, "bob");
    a = http(live.port(), "POST", "/api/sync/push", push_body("user/bob", {item("i1", "bob")}), bearer(bob));
    ASSERT_EQ(a.code, 200) << a.body;
    auto v = json::parse(a.body);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->find("accepted")->as_array()->empty()) << a.body;
    EXPECT_EQ(v->find("rejected")->as_array()->size(), 1u) << a.body;
    EXPECT_EQ(live.state().notifier.current(), gen + 1);
    // A scope of another user is the store's 403.
    a = http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i9", "alice")}), bearer(bob));
    EXPECT_EQ(a.body, R"({"code":"forbidden","message":"not a member of this scope"})");

    // The pull sees the accepted row.
    a = http(live.port(), "POST", "/api/sync/changes", changes_body("user/alice", "items", 1), bearer(alice));
    ASSERT_EQ(a.code, 200);
    v = json::parse(a.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("rows")->as_array()->size(), 1u);
    EXPECT_EQ(int_of(v->find("high_rev")), 1);
}

// A page of large rows past what one answer carries is refused with 413, which the client
// answers by asking for fewer rows; a page within it is answered.
TEST(SyncPull, APageOfTooManyRowBytesIsRefusedWith413) {
    LiveServer live;
    const auto alice = token_for(live, "alice");
    for (int i = 0; i < 12; ++i) {
        auto big = item(fmt::format("big{}", i), "alice");
        big.caption = std::string(900'000, 'c');
        ASSERT_EQ(http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {big}), bearer(alice)).code, 200);
    }
    auto pull = [&](int limit) {
        return http(live.port(), "POST", "/api/sync/changes",
                    fmt::format(R"({{"schema":{},"scope":"user/alice","table":"items","since_rev":0,"limit":{}}})",
                                types::kSyncSchemaVersion, limit),
                    bearer(alice));
    };
    auto refused = pull(1000);
    EXPECT_EQ(refused.code, 413);
    EXPECT_EQ(refused.body, R"({"code":"invalid_request","message":"pull answer too large: ask for fewer rows"})");
    auto within = pull(11);
    ASSERT_EQ(within.code, 200);
    auto v = json::parse(within.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("rows")->as_array()->size(), 11u);
}

// More waiting polls than the pool has workers: the server still answers, and one push
// wakes them all.
TEST(SyncNotify, WaitingPollsDoNotStarveTheServer) {
    LiveServer live({}, PollLimits{512, 32, 20s});
    const auto alice = token_for(live, "alice");
    server_test::add_user(live.state(), "carol", "password-1");
    constexpr int kPolls = 24;
    std::vector<std::future<Answer>> polls;
    for (int i = 0; i < kPolls; ++i)
        polls.push_back(std::async(std::launch::async,
                                   [&] { return notify(live.port(), alice, "?scopes=user/alice&cursors=0"); }));
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == kPolls; }, 10s));

    const auto t0 = Steady::now();
    EXPECT_EQ(http(live.port(), "POST", "/api/sync/changes", changes_body("user/alice", "items", 1), bearer(alice)).code,
              200);
    EXPECT_EQ(server_test::sign_in(live.port(), "carol", "password-1").size(), 64u);
    EXPECT_EQ(
        http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i1", "alice")}), bearer(alice)).code,
        200);
    for (auto& p : polls) {
        ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(p.get().body, R"({"updated":[{"high_rev":1,"scope":"user/alice"}]})");
    }
    EXPECT_LT(Steady::now() - t0, 10s);
}

TEST(SyncNotify, CapsAnswerOverloadedAtOnceAndShutdownAnswersWaitingPolls) {
    LiveServer live({}, PollLimits{3, 2, 20s});
    const auto alice = token_for(live, "alice"), bob = token_for(live, "bob"), carol = token_for(live, "carol");
    std::vector<std::future<Answer>> polls;
    auto start = [&](const std::string& token, const std::string& user) {
        polls.push_back(std::async(std::launch::async, [&live, token, user] {
            return notify(live.port(), token, "?scopes=user/" + user + "&cursors=0");
        }));
    };
    start(alice, "alice");
    start(alice, "alice");
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 2; }));
    const std::string overloaded =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n";
    auto a = notify(live.port(), alice, "?scopes=user/alice&cursors=0");  // per user
    EXPECT_TRUE(a.raw.starts_with(overloaded)) << a.raw;
    EXPECT_EQ(a.body, "Server is overloaded");
    start(bob, "bob");
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 3; }));
    a = notify(live.port(), carol, "?scopes=user/carol&cursors=0");  // in all
    EXPECT_EQ(a.code, 503);
    // A poll with news at once needs no place.
    EXPECT_EQ(notify(live.port(), carol, "?scopes=user/carol&cursors=-1").code, 200);

    const auto t0 = Steady::now();
    live.stop();
    EXPECT_LT(Steady::now() - t0, 5s);
    for (auto& p : polls) EXPECT_EQ(p.get().body, R"({"updated":[]})");
}

TEST(ScopeRevCache, OneQueryPerGenerationAndNeverAnOlderAnswer) {
    pixoraserver::server::handlers::sync::ScopeRevCache cache;
    std::atomic<int> queries{0};
    std::int64_t stored = 5;
    auto query = [&]() -> pixoraserver::repo::RepoResult<std::int64_t> {
        ++queries;
        return stored;
    };
    EXPECT_EQ(*cache.get("a", "user/a", 3, 3, query), 5);
    EXPECT_EQ(*cache.get("a", "user/a", 3, 3, query), 5);  // same generation: kept
    EXPECT_EQ(*cache.get("a", "user/a", 2, 3, query), 5);
    EXPECT_EQ(queries.load(), 1);
    stored = 6;
    EXPECT_EQ(*cache.get("a", "user/a", 4, 4, query), 6);  // a later generation asks again
    EXPECT_EQ(*cache.get("b", "user/a", 4, 4, query), 6);  // another user asks for themself
    EXPECT_EQ(queries.load(), 3);
    // Errors are answered, not kept.
    auto failing = [&]() -> pixoraserver::repo::RepoResult<std::int64_t> {
        ++queries;
        return std::unexpected(pixoraserver::repo::RepoError::forbidden("not a member of this scope"));
    };
    EXPECT_FALSE(cache.get("c", "album/x", 4, 4, failing));
    EXPECT_FALSE(cache.get("c", "album/x", 4, 4, failing));
    EXPECT_EQ(queries.load(), 5);

    // Many polls of one key woken together: one query between them.
    queries = 0;
    std::vector<std::thread> threads;
    auto slow = [&]() -> pixoraserver::repo::RepoResult<std::int64_t> {
        ++queries;
        std::this_thread::sleep_for(20ms);
        return stored;
    };
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { EXPECT_EQ(*cache.get("a", "user/a", 9, 9, slow), 6); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(queries.load(), 1);
}

TEST(SyncNotify, NewsElsewhereWakesAPollThatWaitsOnToItsDeadline) {
    LiveServer live({}, PollLimits{512, 32, 600ms});
    const auto alice = token_for(live, "alice"), bob = token_for(live, "bob");
    const auto t0 = Steady::now();
    auto waiting = std::async(std::launch::async, [&] { return notify(live.port(), alice, "?scopes=user/alice&cursors=0"); });
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 1; }));
    ASSERT_EQ(http(live.port(), "POST", "/api/sync/push", push_body("user/bob", {item("b1", "bob")}), bearer(bob)).code,
              200);
    const auto a = waiting.get();
    EXPECT_GE(Steady::now() - t0, 590ms);
    EXPECT_EQ(a.body, R"({"updated":[]})");
}

// Sends alice's poll of her own scope on a raw connection that the caller may close unread;
// the connection's descriptor, or -1.
int send_poll_unread(std::uint16_t port, const std::string& token) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string req =
        "GET /api/sync/notify?scopes=user/alice&cursors=0 HTTP/1.1\r\nHost: x\r\n" + bearer(token) + "\r\n";
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A poll whose client has gone gives its place back soon, not at the end of its wait.
TEST(SyncNotify, APollWhoseClientLeftFreesItsPlace) {
    LiveServer live({}, PollLimits{512, 1, 20s, 50ms});
    const auto alice = token_for(live, "alice");
    const int fd = send_poll_unread(live.port(), alice);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 1; }));
    EXPECT_EQ(notify(live.port(), alice, "?scopes=user/alice&cursors=0").code, 503);  // the one place is taken
    const auto t0 = Steady::now();
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 0; }, 5s));
    EXPECT_LT(Steady::now() - t0, 3s);
    // The place is free again.
    auto next = std::async(std::launch::async, [&] { return notify(live.port(), alice, "?scopes=user/alice&cursors=0"); });
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 1; }));
    live.stop();
    EXPECT_EQ(next.get().body, R"({"updated":[]})");
}

// A poll may list its own scope as often as its query line holds: the waiting poll then
// costs the notifier one watch, not one per repetition, and a push still wakes it.
TEST(SyncNotify, AScopeListedThousandsOfTimesIsWatchedOnce) {
    LiveServer live({}, PollLimits{512, 32, 20s});
    const auto alice = token_for(live, "alice");
    std::string scopes = "user/alice", cursors = "0";
    for (int i = 1; i < 1000; ++i) {
        scopes += ",user/alice";
        cursors += ",0";
    }
    auto waiting = std::async(std::launch::async,
                              [&] { return notify(live.port(), alice, "?scopes=" + scopes + "&cursors=" + cursors); });
    ASSERT_TRUE(eventually([&] { return live.state().notifier.watches() > 0; }, 10s));
    EXPECT_EQ(live.state().notifier.watches(), 1u);
    ASSERT_EQ(
        http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i1", "alice")}), bearer(alice)).code,
        200);
    const auto a = waiting.get();
    ASSERT_EQ(a.code, 200) << a.raw;
    auto v = json::parse(a.body);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("updated")->as_array()->size(), 1000u);  // each listing answered, as before
}

// The look for a departed client also happens while the server is busy elsewhere: signals
// for other scopes, arriving in every slice of the wait, still let the poll see that its
// client has gone and give its place back before its deadline.
TEST(SyncNotify, APollWhoseClientLeftFreesItsPlaceWhileOtherScopesChange) {
    LiveServer live({}, PollLimits{512, 1, 120s, 50ms});
    const auto alice = token_for(live, "alice");
    const int fd = send_poll_unread(live.port(), alice);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(eventually([&] { return live.state().polls.waiting() == 1; }));
    ::close(fd);
    // Another user's changes keep coming, more often than the poll's slices.
    EXPECT_TRUE(eventually(
        [&] {
            live.state().notifier.notify("user/bob");
            return live.state().polls.waiting() == 0;
        },
        30s));
    live.stop();
}

// A push that commits and signals after the poll's look found nothing, and before its wait
// begins, wakes that wait at once: the poll answers the news, not its deadline's empty list.
TEST(SyncNotify, APushBetweenThePollsLookAndItsWaitIsNotMissed) {
    // Neither the deadline nor a liveness look ends the wait early: only a wake does.
    LiveServer live({}, PollLimits{512, 32, 1h, 1h});
    const auto alice = token_for(live, "alice");
    std::atomic<bool> pushed{false};
    live.state().hooks.before_poll_wait = [&] {
        if (pushed.exchange(true)) return;
        const auto p =
            http(live.port(), "POST", "/api/sync/push", push_body("user/alice", {item("i1", "alice")}), bearer(alice));
        EXPECT_EQ(p.code, 200) << p.raw;
    };
    auto waiting = std::async(std::launch::async, [&] { return notify(live.port(), alice, "?scopes=user/alice&cursors=0"); });
    const auto answered = waiting.wait_for(60s);  // a lost wake sleeps for its hour
    if (answered != std::future_status::ready) live.stop();
    ASSERT_EQ(answered, std::future_status::ready);
    EXPECT_TRUE(pushed);
    EXPECT_EQ(waiting.get().body, R"({"updated":[{"high_rev":1,"scope":"user/alice"}]})");
    live.state().hooks.before_poll_wait = nullptr;
}

// An account deleted after a push's token was accepted, and before the push's write, gets
// none of it: the push is refused as a revoked token is, and the library of the name that
// is gone holds nothing new.
TEST(SyncPush, APushWhoseAccountIsDeletedBeforeItsWriteWritesNothing) {
    LiveServer live;
    const auto carol = token_for(live, "carol");
    ASSERT_EQ(http(live.port(), "POST", "/api/sync/push", push_body("user/carol", {item("c0", "carol")}), bearer(carol))
                  .code,
              200);
    live.state().hooks.before_push_write = [&] {
        auto gone = pixoraserver::server::handlers::admin::delete_user_record(live.state().db, "carol");
        EXPECT_TRUE(gone) << gone.error().message();
    };
    const auto gen = live.state().notifier.current();
    const auto a = http(live.port(), "POST", "/api/sync/push",
                        push_body("user/carol", {item("c1", "carol"), types::Row(tag("t1", "carol"))}), bearer(carol));
    live.state().hooks.before_push_write = nullptr;
    EXPECT_EQ(a.code, 401) << a.raw;
    EXPECT_EQ(a.body, R"({"code":"unauthorized","message":"unknown or revoked token"})");
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM items WHERE scope = 'user/carol'"), 1);
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM tags"), 0);
    EXPECT_EQ(live.state().notifier.current(), gen);
}

// The name may be taken again by then: the new account of the name gets none of the push
// either, since the token that let it in was the old account's.
TEST(SyncPush, APushWhoseAccountIsReplacedBeforeItsWriteWritesNothing) {
    LiveServer live;
    const auto carol = token_for(live, "carol");
    live.state().hooks.before_push_write = [&] {
        auto gone = pixoraserver::server::handlers::admin::delete_user_record(live.state().db, "carol");
        EXPECT_TRUE(gone) << gone.error().message();
        auto again = pixoraserver::server::handlers::auth::create_user_record(live.state().db, "carol", "new carol");
        EXPECT_TRUE(again) << again.error().message();
    };
    const auto a = http(live.port(), "POST", "/api/sync/push", push_body("user/carol", {item("c1", "carol")}),
                        bearer(carol));
    live.state().hooks.before_push_write = nullptr;
    EXPECT_EQ(a.code, 401) << a.raw;
    EXPECT_EQ(a.body, R"({"code":"unauthorized","message":"unknown or revoked token"})");
    EXPECT_EQ(server_test::query_int(live.state().db, "SELECT COUNT(*) FROM items"), 0);
}

namespace {

// Deletes carol and makes a new carol, whose library gets one item.
void replace_carol(LiveServer& live) {
    auto gone = pixoraserver::server::handlers::admin::delete_user_record(live.state().db, "carol");
    EXPECT_TRUE(gone) << gone.error().message();
    const auto again = token_for(live, "carol");
    const auto p = http(live.port(), "POST", "/api/sync/push", push_body("user/carol", {item("new", "carol")}),
                        bearer(again));
    EXPECT_EQ(p.code, 200) << p.raw;
}

}  // namespace

// A pull let in by the old account's token reads nothing of an account made under the name
// between the token check and the read: the user scope goes by the name, so without the
// account check the old token would read the new account's library.
TEST(SyncPull, APullWhoseAccountIsReplacedBeforeItsReadReadsNothing) {
    LiveServer live;
    const auto carol = token_for(live, "carol");
    live.state().hooks.before_pull_read = [&] {
        replace_carol(live);
    };
    const auto a = http(live.port(), "POST", "/api/sync/changes", changes_body("user/carol", "items", 1), bearer(carol));
    live.state().hooks.before_pull_read = nullptr;
    EXPECT_EQ(a.code, 401) << a.raw;
    EXPECT_EQ(a.body, R"({"code":"unauthorized","message":"unknown or revoked token"})");
}

// The same for the MCP endpoint's tools, which read the library of the token's name: a tool run
// after the name was given to a new account answers as a revoked token does, with nothing of
// the new account's library.
TEST(McpAccess, AToolRunAfterItsAccountIsReplacedReadsNothing) {
    LiveServer live;
    (void)token_for(live, "carol");
    const auto mcp = pixoraserver::server::auth::issue_mcp_token(live.state().db, "carol", "read");
    ASSERT_TRUE(mcp) << mcp.error().message();
    live.state().hooks.before_mcp_tool = [&] {
        replace_carol(live);
    };
    const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                             R"("params":{"name":"search_photos","arguments":{}}})";
    const auto a = http(live.port(), "POST", "/mcp", call, bearer(*mcp));
    live.state().hooks.before_mcp_tool = nullptr;
    EXPECT_EQ(a.code, 401) << a.raw;
    EXPECT_EQ(a.body, R"({"error":"bearer token required"})");
}
