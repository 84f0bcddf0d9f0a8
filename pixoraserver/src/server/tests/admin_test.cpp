// User administration over HTTP on a real server and store.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <json/reader.hpp>
#include <pixoraserver_repo/invites.hpp>
#include <pixoraserver_repo/passkeys.hpp>
#include <pixoraserver_repo/sync.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "seed.hpp"
#include "support.hpp"

using namespace pixoraserver::server;
using pixoraserver_types::Role;
using server_test::bearer;
using server_test::http;
using server_test::query_int;
using server_test::query_text;

namespace {

std::string error_body(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

const std::regex kPasswordAnswer(
    R"re(\{"password":"([abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789]{24})","username":"([^"]*)"\})re");

// "root" is the first account and so the administrator; "bob" is an ordinary user.
struct Admin : ::testing::Test {
    server_test::LiveServer live;
    std::string root, bob;

    void SetUp() override {
        server_test::add_user(live.state(), "root", "password of root");
        server_test::add_user(live.state(), "bob", "password of bob");
        root = server_test::sign_in(live.port(), "root", "password of root");
        bob = server_test::sign_in(live.port(), "bob", "password of bob");
    }
    const pixoraserver::repo::Db& db() { return live.state().db; }
    server_test::Answer call(const std::string& method, const std::string& path, const std::string& token,
                             const std::string& body = {}) {
        return http(live.port(), method, path, body, token.empty() ? std::string() : bearer(token));
    }
    // The one-time password of a create or reset answer.
    std::string password_of(const server_test::Answer& a, const std::string& name) {
        std::smatch m;
        EXPECT_EQ(a.code, 200) << a.body;
        if (!std::regex_match(a.body, m, kPasswordAnswer)) {
            ADD_FAILURE() << a.body;
            return {};
        }
        EXPECT_EQ(m[2].str(), name);
        return m[1].str();
    }
    int login_code(const std::string& name, const std::string& password) {
        return http(live.port(), "POST", "/api/auth/login",
                    R"({"username":")" + name + R"(","password":")" + password + R"(","device_name":"t"})")
            .code;
    }
};

}  // namespace

TEST_F(Admin, OnlyAdministratorsPass) {
    struct Route {
        std::string method, path, body;
    };
    const Route routes[] = {
        {"GET", "/api/admin/users", ""},
        {"POST", "/api/admin/users", R"({"username":"carol"})"},
        {"DELETE", "/api/admin/users/root", ""},
        {"POST", "/api/admin/users/root/reset", ""},
    };
    for (const auto& r : routes) {
        auto a = call(r.method, r.path, bob, r.body);
        EXPECT_EQ(a.code, 403) << r.path;
        EXPECT_EQ(a.body, error_body("forbidden", "admin only")) << r.path;
        a = call(r.method, r.path, "", r.body);
        EXPECT_EQ(a.code, 401) << r.path;
    }
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(login_code("root", "password of root"), 200);
}

TEST_F(Admin, ListOrderAndKeys) {
    server_test::add_user(live.state(), "carol", "password of carol");
    server_test::add_user(live.state(), "dave", "password of dave");
    // bob and carol share a second: insertion order decides.
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE users SET created_at = 200 WHERE username = 'root';"
                           "UPDATE users SET created_at = 100 WHERE username IN ('bob', 'carol');"
                           "UPDATE users SET created_at = 50 WHERE username = 'dave'"));
    auto a = call("GET", "/api/admin/users", root);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"users":[{"created_at":50,"is_admin":false,"username":"dave"},)"
                      R"({"created_at":100,"is_admin":false,"username":"bob"},)"
                      R"({"created_at":100,"is_admin":false,"username":"carol"},)"
                      R"({"created_at":200,"is_admin":true,"username":"root"}]})");
    ASSERT_TRUE(conn->exec("UPDATE users SET created_at = NULL WHERE username = 'root'"));
    auto users = handlers::admin::load_users(db());
    ASSERT_TRUE(users);
    EXPECT_EQ(users->front(), (handlers::admin::UserRecord{"root", 0, true}));
}

TEST_F(Admin, CreateNames) {
    struct Case {
        std::string body;
        int code;
        std::string answer;  // empty: a one-time password answer
    };
    const std::string rule = error_body("invalid_request", "username: 1-32 chars of a-z 0-9 - _ .");
    const Case cases[] = {
        {R"({"username":"alice"})", 200, ""},
        {R"({"username":"a.b-c_9"})", 200, ""},
        {R"({"username":")" + std::string(32, 'x') + R"("})", 200, ""},
        {R"({"username":")" + std::string(33, 'x') + R"("})", 400, rule},
        {R"({"username":"Alice"})", 400, rule},
        {R"({"username":""})", 400, rule},
        {R"({"username":"a b"})", 400, rule},
        {R"({"username":"al/ice"})", 400, rule},
        {R"({"username":"alice"})", 400, error_body("invalid_request", "username already exists")},
        {R"({"username":"root"})", 400, error_body("invalid_request", "username already exists")},
        {R"({})", 400, error_body("invalid_request", "bad create body")},
        {R"({"username":1})", 400, error_body("invalid_request", "bad create body")},
        {"", 400, error_body("invalid_request", "bad create body")},
    };
    for (const auto& c : cases) {
        auto a = call("POST", "/api/admin/users", root, c.body);
        EXPECT_EQ(a.code, c.code) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.body;
            continue;
        }
        auto v = json::parse(c.body);
        const std::string name = *v->find("username")->as_string();
        const std::string password = password_of(a, name);
        // The new account signs in with it and is no administrator.
        EXPECT_EQ(login_code(name, password), 200) << name;
        EXPECT_EQ(handlers::admin::is_admin_user(db(), name).value(), false);
    }
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM users"), 5);
    // The duplicate left the first account's password alone.
    EXPECT_EQ(query_int(db(), "SELECT is_admin FROM users WHERE username = ?", "root"), 1);
    EXPECT_EQ(login_code("root", "password of root"), 200);
}

TEST_F(Admin, DeleteRefusals) {
    const auto g0 = live.state().notifier.current();
    auto a = call("DELETE", "/api/admin/users/root", root);
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, error_body("invalid_request", "cannot delete your own account"));
    a = call("DELETE", "/api/admin/users/nobody", root);
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, error_body("not_found", "user"));
    a = call("POST", "/api/admin/users/nobody/reset", root);
    EXPECT_EQ(a.code, 404);
    EXPECT_EQ(a.body, error_body("not_found", "user"));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM users"), 2);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM device_tokens WHERE revoked_at IS NOT NULL"), 0);
    EXPECT_EQ(call("GET", "/api/admin/users", root).code, 200);
    EXPECT_EQ(live.state().notifier.current(), g0);
}

TEST_F(Admin, ResetKeepsTokens) {
    const std::string password = password_of(call("POST", "/api/admin/users/bob/reset", root), "bob");
    EXPECT_EQ(login_code("bob", password), 200);
    auto old = http(live.port(), "POST", "/api/auth/login",
                    R"({"username":"bob","password":"password of bob","device_name":"t"})");
    EXPECT_EQ(old.code, 401);
    EXPECT_EQ(old.body, error_body("unauthorized", "bad credentials"));
    // bob's token still opens the API: an empty revoke body is judged, not the token.
    auto a = call("POST", "/api/auth/revoke", bob, "{}");
    EXPECT_EQ(a.body, error_body("invalid_request", "bad revoke body"));
    // An administrator may reset their own password.
    const std::string own = password_of(call("POST", "/api/admin/users/root/reset", root), "root");
    EXPECT_EQ(call("GET", "/api/admin/users", root).code, 200);
    EXPECT_EQ(login_code("root", own), 200);
}

// What a deleted account had, and what becomes of each.
TEST_F(Admin, DeletionTakesEveryWayIn) {
    server_test::add_user(live.state(), "ann", "password of ann");
    const std::string ann = server_test::sign_in(live.port(), "ann", "password of ann");
    server_test::seed_push(db(), "ann", {server_test::seed_item("i1", "ann"), server_test::seed_album("a1", "ann"),
                                         server_test::seed_entry("a1", "i1", "ann")});
    server_test::seed_push(db(), "bob", {server_test::seed_item("b1", "bob"), server_test::seed_album("b-album", "bob")});
    ASSERT_EQ(call("POST", "/api/albums/a1/share", ann).code, 200);
    ASSERT_TRUE(handlers::albums::set_member(db(), "album/a1", "bob", Role::Contributor));
    ASSERT_TRUE(handlers::albums::set_member(db(), "album/other", "bob", Role::Viewer));
    ASSERT_TRUE(pixoraserver::repo::passkeys::save_passkey(db(), "bob", "cred-1", "{}", std::nullopt));
    auto mcp = auth::issue_mcp_token(db(), "bob", "read");
    ASSERT_TRUE(mcp);
    ASSERT_TRUE(auth::authenticate_token(db(), *mcp).value());

    const auto g0 = live.state().notifier.current();
    auto a = call("DELETE", "/api/admin/users/bob", root);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"deleted":"bob"})");
    EXPECT_EQ(live.state().notifier.current(), g0 + 1);

    // Tokens of both kinds answer as unknown at once.
    a = call("POST", "/api/auth/revoke", bob, "{}");
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, error_body("unauthorized", "unknown or revoked token"));
    EXPECT_FALSE(auth::authenticate_token(db(), *mcp).value());
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM device_tokens WHERE username = 'bob' AND revoked_at IS NULL"), 0);
    // Passkeys and memberships are gone.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM passkeys WHERE username = ?", "bob"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "bob"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "ann"), 1);
    // The album owner's pull shows that the scope closed to bob.
    pixoraserver_types::ChangesRequest pull;
    pull.schema = pixoraserver_types::kSyncSchemaVersion;
    pull.scope = "album/a1";
    pull.table = pixoraserver_types::SyncTable::Activity;
    pull.since_rev = 0;
    pull.limit = 100;
    auto changes = pixoraserver::repo::sync::pull_changes(db(), "ann", pull);
    ASSERT_TRUE(changes);
    ASSERT_FALSE(changes->rows.empty());
    const auto* last = changes->rows.back().get_if<pixoraserver_types::ActivityRow>();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->action, pixoraserver_types::ActivityAction::ScopeClosed);
    EXPECT_EQ(last->author, "bob");
    EXPECT_EQ(last->detail, std::optional<std::string>("bob"));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = 'album/other' AND action = ?",
                        "scope_closed"),
              1);
    // The library stays.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM items WHERE scope = ?", "user/bob"), 1);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM albums WHERE owner = ?", "bob"), 1);

    // The name again: an ordinary account without memberships that finds its library.
    const std::string password = password_of(call("POST", "/api/admin/users", root, R"({"username":"bob"})"), "bob");
    EXPECT_EQ(handlers::admin::is_admin_user(db(), "bob").value(), false);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "bob"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM passkeys WHERE username = ?", "bob"), 0);
    EXPECT_EQ(call("POST", "/api/auth/revoke", bob, "{}").code, 401);
    const std::string again = server_test::sign_in(live.port(), "bob", password);
    EXPECT_EQ(call("GET", "/api/admin/users", again).code, 403);
    pull.scope = "user/bob";
    pull.table = pixoraserver_types::SyncTable::Items;
    auto own = pixoraserver::repo::sync::pull_changes(db(), "bob", pull);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->rows.size(), 1u);
}

// Bob signs in while an administrator deletes him, between the password check and the
// token, and maybe gives the name to a new account: no token comes out for either account.
TEST_F(Admin, ASignInNeverOutlivesItsAccount) {
    for (bool recreate : {false, true}) {
        SCOPED_TRACE(recreate ? "deleted and created again" : "deleted");
        live.state().hooks.after_password_check = [&] {
            ASSERT_EQ(call("DELETE", "/api/admin/users/bob", root).code, 200);
            if (recreate) server_test::add_user(live.state(), "bob", "password of bob");
        };
        const auto a = http(live.port(), "POST", "/api/auth/login",
                            R"({"username":"bob","password":"password of bob","device_name":"t"})");
        live.state().hooks.after_password_check = nullptr;
        EXPECT_EQ(a.code, 401);
        EXPECT_EQ(a.body, error_body("unauthorized", "bad credentials"));
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM device_tokens WHERE username = 'bob' AND revoked_at IS NULL"),
                  0);
        if (!recreate) server_test::add_user(live.state(), "bob", "password of bob");
    }
    // A sign-in that nothing interrupts still works.
    EXPECT_EQ(login_code("bob", "password of bob"), 200);
}

// Bob changes his password while an administrator deletes him and gives the name to a new
// account: the new account keeps the password it was given, not the one bob chose.
TEST_F(Admin, APasswordChangeNeverOutlivesItsAccount) {
    live.state().hooks.after_password_check = [&] {
        ASSERT_EQ(call("DELETE", "/api/admin/users/bob", root).code, 200);
        server_test::add_user(live.state(), "bob", "password of new bob");
    };
    const auto a = call("POST", "/api/auth/password", bob,
                        R"({"old_password":"password of bob","new_password":"chosen by old bob"})");
    live.state().hooks.after_password_check = nullptr;
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, error_body("unauthorized", "unknown or revoked token"));
    EXPECT_EQ(handlers::auth::verify_password(db(), "bob", "chosen by old bob").value(), false);
    EXPECT_EQ(login_code("bob", "password of new bob"), 200);
}

// Two administrators delete each other at the same moment: whichever deletion lands second
// comes from an account that is gone, and must not leave the server without administrators.
TEST_F(Admin, TwoAdministratorsCannotDeleteEachOther) {
    server_test::add_user(live.state(), "ops", "password of ops");
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("UPDATE users SET is_admin = 1 WHERE username = 'ops'"));
    const std::string ops = server_test::sign_in(live.port(), "ops", "password of ops");
    // root's deletion of ops has passed its check when ops deletes root.
    bool once = true;
    live.state().hooks.after_admin_check = [&] {
        if (!std::exchange(once, false)) return;
        const auto a = call("DELETE", "/api/admin/users/root", ops);
        EXPECT_EQ(a.code, 200) << a.body;
    };
    const auto a = call("DELETE", "/api/admin/users/ops", root);
    live.state().hooks.after_admin_check = nullptr;
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "admin only"));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM users WHERE is_admin = 1 AND username = ?", "ops"), 1);
    EXPECT_EQ(call("GET", "/api/admin/users", ops).code, 200);
}

// Ann shared her album with bob and made an invitation for it; then her account is deleted and
// the name given to someone else. The album row still names "ann" as its owner, but the new
// account was never one of the album's members: sharing it again does not make it one, and
// the old invitation stays dead.
TEST_F(Admin, ANewAccountOfADeletedNameTakesNoSharedAlbumBack) {
    server_test::add_user(live.state(), "ann", "password of ann");
    server_test::add_user(live.state(), "carol", "password of carol");
    const std::string ann = server_test::sign_in(live.port(), "ann", "password of ann");
    const std::string carol = server_test::sign_in(live.port(), "carol", "password of carol");
    server_test::seed_push(db(), "ann", {server_test::seed_item("i1", "ann"), server_test::seed_album("a1", "ann"),
                                         server_test::seed_entry("a1", "i1", "ann")});
    ASSERT_EQ(call("POST", "/api/albums/a1/share", ann).code, 200);
    ASSERT_TRUE(handlers::albums::set_member(db(), "album/a1", "bob", Role::Contributor));
    auto invite = pixoraserver::repo::invites::create_invite(db(), "a1", "album/a1", "ann", Role::Viewer);
    ASSERT_TRUE(invite);

    ASSERT_EQ(call("DELETE", "/api/admin/users/ann", root).code, 200);
    const std::string password = password_of(call("POST", "/api/admin/users", root, R"({"username":"ann"})"), "ann");
    const std::string again = server_test::sign_in(live.port(), "ann", password);

    auto a = call("POST", "/api/albums/a1/share", again);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can share it"));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "ann"), 0);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "album/a1");
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "bob"),
              "contributor");

    a = call("POST", "/api/invites/" + *invite + "/redeem", carol);
    EXPECT_EQ(a.code, 403) << a.body;
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "carol"), 0);

    // Her own library is the name's, and an album of it that was never shared can be.
    server_test::seed_push(db(), "ann", {server_test::seed_album("a2", "ann")});
    EXPECT_EQ(call("POST", "/api/albums/a2/share", again).code, 200);
}

// Ann's client waits on a long poll for her library when an administrator deletes her, and
// maybe gives the name to someone who then adds to the library: the waiting poll ends with
// her token instead of reporting the library's news to whoever holds it.
TEST_F(Admin, AWaitingPollEndsWithItsAccount) {
    for (bool recreate : {false, true}) {
        SCOPED_TRACE(recreate ? "deleted and created again" : "deleted");
        const std::string name = recreate ? "ann2" : "ann1";
        server_test::add_user(live.state(), name, "password of " + name);
        const std::string ann = server_test::sign_in(live.port(), name, "password of " + name);
        server_test::seed_push(db(), name, {server_test::seed_item("i-" + name, name)});
        bool once = true;
        live.state().hooks.before_poll_wait = [&] {
            if (!std::exchange(once, false)) return;
            EXPECT_EQ(call("DELETE", "/api/admin/users/" + name, root).code, 200);
            if (!recreate) return;
            const std::string password =
                password_of(call("POST", "/api/admin/users", root, R"({"username":")" + name + R"("})"), name);
            EXPECT_FALSE(password.empty());
            server_test::seed_push(db(), name, {server_test::seed_item("j-" + name, name)});
        };
        const auto a = call("GET", "/api/sync/notify?scopes=user/" + name + "&cursors=1", ann);
        live.state().hooks.before_poll_wait = nullptr;
        EXPECT_FALSE(once);
        EXPECT_EQ(a.code, 401) << a.body;
        EXPECT_EQ(a.body, error_body("unauthorized", "unknown or revoked token"));
    }
}

// Invitations speak for the account that made them. Ann's outstanding invitation to the album
// she shared with bob ends with her account: it stays dead even when the person who takes her
// name later becomes an owner of that album in their own right.
TEST_F(Admin, InvitationsOfADeletedAccountStayDead) {
    server_test::add_user(live.state(), "ann", "password of ann");
    server_test::add_user(live.state(), "carol", "password of carol");
    const std::string ann = server_test::sign_in(live.port(), "ann", "password of ann");
    const std::string carol = server_test::sign_in(live.port(), "carol", "password of carol");
    server_test::seed_push(db(), "ann", {server_test::seed_album("a1", "ann")});
    ASSERT_EQ(call("POST", "/api/albums/a1/share", ann).code, 200);
    ASSERT_TRUE(handlers::albums::set_member(db(), "album/a1", "bob", Role::Owner));
    auto old_invite = pixoraserver::repo::invites::create_invite(db(), "a1", "album/a1", "ann", Role::Contributor);
    ASSERT_TRUE(old_invite);

    ASSERT_EQ(call("DELETE", "/api/admin/users/ann", root).code, 200);
    const std::string password = password_of(call("POST", "/api/admin/users", root, R"({"username":"ann"})"), "ann");
    const std::string again = server_test::sign_in(live.port(), "ann", password);
    auto bobs_invite = pixoraserver::repo::invites::create_invite(db(), "a1", "album/a1", "bob", Role::Owner);
    ASSERT_TRUE(bobs_invite);
    ASSERT_EQ(call("POST", "/api/invites/" + *bobs_invite + "/redeem", again).code, 200);

    const auto a = call("POST", "/api/invites/" + *old_invite + "/redeem", carol);
    EXPECT_EQ(a.code, 403) << a.body;
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE username = ?", "carol"), 0);
}
