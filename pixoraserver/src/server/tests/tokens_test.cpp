// Bearer tokens against a real server and database.

#include <gtest/gtest.h>

#include <string>

#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "support.hpp"

using namespace pixoraserver::server;
using server_test::http;

namespace {
// Both bodies come with a 401. kMissing means no token could be read from the Authorization
// header, kUnknown that one was read and then refused.
const char* kUnknown = R"({"code":"unauthorized","message":"unknown or revoked token"})";
const char* kMissing = R"({"code":"unauthorized","message":"missing bearer token"})";
}  // namespace

// Follows one token from issue to first use. The order matters: last_used_at has to be read as
// null before authenticate_token runs, because that call fills it in.
TEST(Tokens, FormAndStorage) {
    server_test::TestState ts;
    server_test::add_user(*ts.state, "alice", "alice password");
    auto t = auth::issue_device_token(ts.state->db, "alice", "device", "laptop");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    // This is the well-known SHA-256 test value for "abc", which pins token_hash to plain,
    // unsalted SHA-256 in lower-case hex. With any other hash, rows already stored would no longer
    // match their tokens.
    EXPECT_EQ(auth::token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Only the hash is stored.
    EXPECT_EQ(server_test::query_int(ts.state->db, "SELECT COUNT(*) FROM device_tokens WHERE token_hash = ?", *t), 0);
    EXPECT_EQ(server_test::query_text(ts.state->db, "SELECT device_name FROM device_tokens WHERE token_hash = ?",
                                      auth::token_hash(*t)),
              "laptop");
    EXPECT_EQ(server_test::query_text(ts.state->db, "SELECT last_used_at FROM device_tokens WHERE token_hash = ?",
                                      auth::token_hash(*t)),
              std::nullopt);
    auto p = auth::authenticate_token(ts.state->db, *t);
    // The result has two layers: the outer one says whether the lookup worked, the inner one
    // whether the token opens anything. Both must hold before **p is read.
    ASSERT_TRUE(p && *p);
    const auto account = server_test::query_text(ts.state->db, "SELECT account_id FROM users WHERE username = 'alice'");
    ASSERT_TRUE(account);
    // A device token carries no scopes, hence the nullopt. The account id is part of the principal
    // because a name can be deleted and taken again, while the id tells the two accounts apart.
    EXPECT_EQ(**p, (auth::TokenPrincipal{"alice", "device", std::nullopt, *account}));
    EXPECT_GT(server_test::query_int(ts.state->db, "SELECT last_used_at FROM device_tokens WHERE token_hash = ?",
                                     auth::token_hash(*t)),
              1700000000);
    // Well-formed but never issued: the lookup itself succeeds and its inner value is empty, so an
    // unknown token is not an error.
    auto none = auth::authenticate_token(ts.state->db, std::string(64, 'a'));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // A token whose account does not exist opens nothing.
    auto ghost = auth::issue_device_token(ts.state->db, "ghost", "device", "laptop");
    // Issuing a device token does not check that the account exists, unlike issue_mcp_token, so
    // here the refusal has to come from authenticate_token.
    ASSERT_TRUE(ghost);
    EXPECT_EQ(auth::authenticate_token(ts.state->db, *ghost).value(), std::nullopt);
}

TEST(Tokens, AuthorizationHeaderTable) {
    server_test::LiveServer live;
    server_test::add_user(live.state(), "alice", "alice password");
    const std::string token = server_test::sign_in(live.port(), "alice", "alice password");
    struct Case {
        std::string header;  // whole header lines
        int code;
        std::string body;
    };
    // The header name matches in any case, but the scheme must be exactly "Bearer" and one blank.
    // What follows is taken untrimmed, so a second blank becomes part of the token and gives
    // kUnknown, while a non-ASCII byte makes the whole value count as missing.
    const Case cases[] = {
        {"", 401, kMissing},
        {"Authorization: bearer " + token + "\r\n", 401, kMissing},
        {"Authorization: Bearer \r\n", 401, kMissing},
        {"Authorization: Bearer\r\n", 401, kMissing},
        {"Authorization: Basic " + token + "\r\n", 401, kMissing},
        {"Authorization: Bearer \xFF" + token + "\r\n", 401, kMissing},
        {"Authorization: Bearer  " + token + "\r\n", 401, kUnknown},  // the token starts with a blank
        {"Authorization: Bearer " + std::string(64, '0') + "\r\n", 401, kUnknown},
        {"AUTHORIZATION: Bearer " + token + "\r\n", 200, R"({"ok":true})"},
        {"authorization: Bearer " + token + "\r\n", 200, R"({"ok":true})"},
    };
    // The hash belongs to no token, so an accepted request revokes nothing and the last case can
    // still use the token that the case before it used.
    const std::string body = R"({"token_hash":")" + std::string(64, 'f') + R"("})";
    for (const auto& c : cases) {
        const auto a = http(live.port(), "POST", "/api/auth/revoke", body, c.header);
        EXPECT_EQ(a.code, c.code) << c.header;
        EXPECT_EQ(a.body, c.body) << c.header;
    }
}

TEST(Tokens, McpTokensAreRefusedByApiRoutes) {
    server_test::LiveServer live;
    server_test::add_user(live.state(), "alice", "alice password");
    auto t = auth::issue_mcp_token(live.state().db, "alice", "read,write");
    ASSERT_TRUE(t);
    auto p = auth::authenticate_token(live.state().db, *t);
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->kind, "mcp");
    EXPECT_EQ((*p)->scopes, "read,write");
    // The token was just shown to be live, so this 401 is due to its kind. The body "{}" would be
    // a bad revoke body, so getting kUnknown also shows that the token is judged first.
    const auto a = http(live.port(), "POST", "/api/auth/revoke", "{}", server_test::bearer(*t));
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, kUnknown);
    // The MCP endpoint takes it: "{}" gets as far as the JSON-RPC check.
    EXPECT_EQ(http(live.port(), "POST", "/mcp", "{}", server_test::bearer(*t)).code, 400);
}

TEST(Tokens, AnMcpTokenIsNeverStoredForANameWithoutAccount) {
    server_test::LiveServer live;
    // A token stored for a gone name would open whichever account takes the name next.
    auto t = auth::issue_mcp_token(live.state().db, "ghost", "read");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), pixoraserver::repo::RepoError::not_found("user"));
    server_test::add_user(live.state(), "ghost", "ghost password");
    auto conn = pixoraserver::repo::db::connect(live.state().db);
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT count(*) AS n FROM device_tokens WHERE username = 'ghost'");
    // A count yields one row even when nothing matches, so step must give true; value_or(false)
    // turns a failed step into a failed assertion.
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->get_int("n"), 0);
}

TEST(Tokens, RevokeOnlyTheCallersOwn) {
    server_test::LiveServer live;
    server_test::add_user(live.state(), "alice", "alice password");
    server_test::add_user(live.state(), "bob", "bob password1");
    const auto alice = server_test::sign_in(live.port(), "alice", "alice password");
    const auto bob = server_test::sign_in(live.port(), "bob", "bob password1");

    // Another user's hash: success, and the token stays live.
    auto a = http(live.port(), "POST", "/api/auth/revoke", R"({"token_hash":")" + auth::token_hash(bob) + R"("})",
                  server_test::bearer(alice));
    // The answer is the same ok as for a real revocation, so only a further request with bob's
    // token can show that it still works.
    EXPECT_EQ(a.body, R"({"ok":true})");
    // A complaint about the body means the token was let in. The same "{}" sent with a revoked
    // token gets kUnknown instead, so it probes a token without changing anything.
    EXPECT_EQ(http(live.port(), "POST", "/api/auth/revoke", "{}", server_test::bearer(bob)).body,
              R"({"code":"invalid_request","message":"bad revoke body"})");

    // One's own: revoked from the very next request on.
    a = http(live.port(), "POST", "/api/auth/revoke", R"({"token_hash":")" + auth::token_hash(alice) + R"("})",
             server_test::bearer(alice));
    EXPECT_EQ(a.body, R"({"ok":true})");
    a = http(live.port(), "POST", "/api/auth/revoke", "{}", server_test::bearer(alice));
    EXPECT_EQ(a.body, kUnknown);
    // Revoking keeps the row and stamps revoked_at.
    EXPECT_GT(server_test::query_int(live.state().db, "SELECT revoked_at FROM device_tokens WHERE token_hash = ?",
                                     auth::token_hash(alice)),
              0);
}

TEST(Tokens, LastUseIsWrittenOncePerSecond) {
    server_test::TestState ts;
    server_test::add_user(*ts.state, "alice", "alice password");
    auto t = auth::issue_device_token(ts.state->db, "alice", "device", "laptop");
    ASSERT_TRUE(t);
    const std::string hash = auth::token_hash(*t);
    // The value is bound first and the hash second, so each statement passed in must have its
    // placeholders in that order.
    auto set = [&](const char* sql, std::int64_t v) {
        auto c = pixoraserver::repo::db::connect(ts.state->db);
        ASSERT_TRUE(c);
        auto st = c->prepare(sql);
        ASSERT_TRUE(st && st->bind_all(v, hash) && st->run());
    };
    // A watcher on its own connection sees "data_version" move when another connection commits.
    auto watcher = sqlite_migrate::Connection::open_configured(ts.state->db.path().string());
    ASSERT_TRUE(watcher);
    // Two readings can only be compared when they come from the same connection, so both go
    // through the watcher.
    auto data_version = [&] {
        auto st = watcher->prepare("PRAGMA data_version");
        return st && *st->step() ? st->get_int("data_version") : -1;
    };

    // Already this second's: the lookup answers and writes nothing.
    bool checked = false;
    // If now is 100 but the lookup runs at 101, it rightly writes and data_version moves. Only a
    // try that starts and ends in the same second is judged, and five tries make it unlikely that
    // none does.
    for (int tries = 0; tries < 5 && !checked; ++tries) {
        const std::int64_t now = pixoraserver::repo::now_unix();
        set("UPDATE device_tokens SET last_used_at = ? WHERE token_hash = ?", now);
        // Read after set, whose own commit would otherwise count as a change.
        const auto before = data_version();
        auto p = auth::authenticate_token(ts.state->db, *t);
        ASSERT_TRUE(p && *p);
        EXPECT_EQ((*p)->username, "alice");
        if (pixoraserver::repo::now_unix() != now) continue;  // the second turned meanwhile
        EXPECT_EQ(data_version(), before);
        checked = true;
    }
    EXPECT_TRUE(checked);

    // An older last use is brought up to the request's second.
    set("UPDATE device_tokens SET last_used_at = ? WHERE token_hash = ?", 5);
    // Taken before the lookup, which may run a second later, so the stored time is checked as at
    // least this, not equal to it.
    const std::int64_t start = pixoraserver::repo::now_unix();
    ASSERT_TRUE(auth::authenticate_token(ts.state->db, *t).value());
    EXPECT_GE(server_test::query_int(ts.state->db, "SELECT last_used_at FROM device_tokens WHERE token_hash = ?", hash),
              start);

    // Revoked in the same second as its last use: refused all the same.
    set("UPDATE device_tokens SET revoked_at = ? WHERE token_hash = ?", 1);
    set("UPDATE device_tokens SET last_used_at = ? WHERE token_hash = ?", pixoraserver::repo::now_unix());
    EXPECT_EQ(auth::authenticate_token(ts.state->db, *t).value(), std::nullopt);
}

TEST(Tokens, ATokenThatOpensNothingWritesNothing) {
    server_test::TestState ts;
    server_test::add_user(*ts.state, "alice", "alice password");
    server_test::add_user(*ts.state, "gone", "gone password");
    auto revoked = auth::issue_device_token(ts.state->db, "alice", "device", "old laptop");
    auto orphan = auth::issue_device_token(ts.state->db, "gone", "device", "phone");
    ASSERT_TRUE(revoked && orphan);
    // Issuing and revoking write to the database, so they must be done before the holder takes the
    // write lock.
    ASSERT_TRUE(auth::revoke_token_hash(ts.state->db, "alice", auth::token_hash(*revoked)));
    // Another connection holds the write lock throughout: a lookup that wrote, or waited to
    // write, would come back busy after the time-out instead of refusing.
    auto holder = sqlite_migrate::Connection::open_configured(ts.state->db.path().string());
    // Committed by itself before the transaction opens. Inside it, the deletion would be invisible
    // to other connections and the orphan's account would still seem to exist.
    ASSERT_TRUE(holder && holder->exec("DELETE FROM users WHERE username = 'gone'"));
    // IMMEDIATE takes the write lock at once instead of at the first write, and other connections
    // can still read.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    for (const std::string& token : {std::string("not-a-token"), *revoked, *orphan}) {
        auto p = auth::authenticate_token(ts.state->db, token);
        // A busy database would show up here as an error in the outer result, apart from the plain
        // refusal checked next.
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(*p, std::nullopt);
    }
    ASSERT_TRUE(holder->exec("ROLLBACK"));
}
