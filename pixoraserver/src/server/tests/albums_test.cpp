// Shared albums, members and invitations over HTTP on a real server and store.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <pixoraserver_repo/util.hpp>
#include <pixoraserver_types/messages.hpp>

#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "seed.hpp"
#include "support.hpp"

using namespace pixoraserver::server;
namespace albums = pixoraserver::server::handlers::albums;
using pixoraserver_types::Role;
using server_test::bearer;
using server_test::http;
using server_test::query_int;
using server_test::query_text;

namespace {

void exec(const pixoraserver::repo::Db& db, const std::string& sql) {
    auto conn = pixoraserver::repo::db::connect(db);
    ASSERT_TRUE(conn);
    auto r = conn->exec(sql);
    ASSERT_TRUE(r) << r.error().text();
}

std::string error_body(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

// ann owns album "a1" with the entries i1..i4 (i2 tombstoned) and the unshared album "a2";
// bob and carol have accounts. Everything lives in "user/ann" until shared.
struct Sharing : ::testing::Test {
    server_test::LiveServer live;
    std::string ann, bob, carol;

    void SetUp() override {
        for (const char* name : {"ann", "bob", "carol"})
            server_test::add_user(live.state(), name, "password of " + std::string(name));
        ann = token_of("ann");
        bob = token_of("bob");
        carol = token_of("carol");
        using server_test::seed_entry;
        using server_test::seed_item;
        // Pushed out of item order: the share hands out revisions by item id all the same.
        server_test::seed_push(db(), "ann",
                               {seed_item("i3", "ann"), seed_item("i1", "ann"), seed_item("i4", "ann"),
                                seed_item("i2", "ann"), server_test::seed_album("a1", "ann"),
                                server_test::seed_album("a2", "ann"), seed_entry("a1", "i3", "ann"),
                                seed_entry("a1", "i1", "ann"), seed_entry("a1", "i4", "ann"),
                                seed_entry("a1", "i2", "ann", true)});
    }
    const pixoraserver::repo::Db& db() { return live.state().db; }
    std::string token_of(const std::string& name) {
        return auth::issue_device_token(db(), name, "device", "test").value();
    }
    std::uint64_t generation() { return live.state().notifier.current(); }
    server_test::Answer post(const std::string& path, const std::string& token, const std::string& body = {}) {
        return http(live.port(), "POST", path, body, token.empty() ? std::string() : bearer(token));
    }
    std::string invite_token(const std::string& body = {}) {
        auto a = post("/api/albums/a1/invite", ann, body);
        EXPECT_EQ(a.code, 200) << a.body;
        EXPECT_EQ(a.body.size(), 12u + 64u) << a.body;
        return a.body.substr(10, 64);
    }
    // Runs `request` with the server's pooled connections traced: the first time one of them
    // reads a row of scope_members (outside any transaction only, when `outside_only`), `sql`
    // runs at once on a connection of its own, as another request committing just then.
    // Answers the result code of `sql`, or -1 when it never ran.
    int race_members_read(const char* sql, bool outside_only, const std::function<void()>& request) {
        struct Race {
            sqlite3* other = nullptr;
            const char* sql = nullptr;
            bool outside_only = false;
            std::atomic<bool> done{false};
            int rc = -1;
            static int on_trace(unsigned, void* ctx, void* p, void*) {
                auto* self = static_cast<Race*>(ctx);
                auto* st = static_cast<sqlite3_stmt*>(p);
                const char* text = sqlite3_sql(st);
                if (!text || !std::strstr(text, "FROM scope_members")) return 0;
                if (self->outside_only && !sqlite3_get_autocommit(sqlite3_db_handle(st))) return 0;
                if (!self->done.exchange(true))
                    self->rc = sqlite3_exec(self->other, self->sql, nullptr, nullptr, nullptr);
                return 0;
            }
        } race;
        race.sql = sql;
        race.outside_only = outside_only;
        EXPECT_EQ(sqlite3_open(db().path().c_str(), &race.other), SQLITE_OK);
        sqlite3_busy_timeout(race.other, 5000);
        {
            std::vector<sqlite_migrate::Connection> idle;
            const auto n = std::max<std::size_t>(db().pool()->idle(), 1);
            for (std::size_t i = 0; i < n; ++i) idle.push_back(std::move(*db().pool()->acquire()));
            for (auto& c : idle) sqlite3_trace_v2(c.raw(), SQLITE_TRACE_ROW, &Race::on_trace, &race);
        }
        request();
        {
            std::vector<sqlite_migrate::Connection> idle;
            while (db().pool()->idle() > 0) idle.push_back(std::move(*db().pool()->acquire()));
            for (auto& c : idle) sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
        }
        sqlite3_close(race.other);
        return race.done.load() ? race.rc : -1;
    }
    std::string stored_role(const std::string& token) {
        return query_text(db(), "SELECT role FROM invites WHERE token_hash = ?",
                          pixoraserver::repo::blobs::sha256_hex(token))
            .value_or("(none)");
    }
};

}  // namespace

TEST_F(Sharing, TwoSharesOfOneAlbum) {
    const auto g0 = generation();
    auto a = post("/api/albums/a1/share", ann);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"scope":"album/a1"})");
    EXPECT_EQ(generation(), g0 + 1);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "album/a1");
    EXPECT_EQ(query_int(db(), "SELECT rev FROM albums WHERE id = ?", "a1"), 1);
    // Revisions 1..n of the new scope's "album_items" in item-id order, the tombstoned i2 included.
    const char* ids[] = {"i1", "i2", "i3", "i4"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(query_int(db(), "SELECT rev FROM album_items WHERE album_id = 'a1' AND item_id = ?", ids[i]), i + 1)
            << ids[i];
        EXPECT_EQ(query_text(db(), "SELECT scope FROM album_items WHERE album_id = 'a1' AND item_id = ?", ids[i]),
                  "album/a1");
    }
    // The items themselves stay in the owner's scope; the other album is untouched.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM items WHERE scope = ?", "user/ann"), 4);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a2"), "user/ann");

    a = post("/api/albums/a1/share", ann);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"scope":"album/a1"})");
    EXPECT_EQ(generation(), g0 + 2);
    EXPECT_EQ(query_int(db(), "SELECT rev FROM albums WHERE id = ?", "a1"), 2);
    EXPECT_EQ(query_int(db(), "SELECT MAX(rev) FROM album_items WHERE album_id = ?", "a1"), 4);
    EXPECT_EQ(query_int(db(), "SELECT next_rev FROM scope_revs WHERE scope = 'album/a1' AND table_name = ?",
                        "album_items"),
              4);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = 'album/a1' AND action = ?", "join"), 2);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = ?", "album/a1"), 2);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE scope = ?", "album/a1"), 1);
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "ann"),
              "owner");
}

// Anyone may keep an entry naming ann's album in their own scope; sharing takes in only ann's.
TEST_F(Sharing, ASharedAlbumTakesInOnlyTheOwnersEntries) {
    server_test::seed_push(db(), "bob", {server_test::seed_item("b1", "bob"), server_test::seed_entry("a1", "b1", "bob")});
    for (int share = 0; share < 2; ++share) {
        ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
        EXPECT_EQ(query_text(db(), "SELECT scope FROM album_items WHERE album_id = 'a1' AND item_id = ?", "b1"),
                  "user/bob");
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM album_items WHERE scope = ?", "album/a1"), 4);
    }
}

TEST_F(Sharing, ShareRefusals) {
    exec(db(), "UPDATE albums SET scope = 'album/elsewhere' WHERE id = 'a2'");
    struct Case {
        std::string path, token;
        int code;
        std::string body;
    };
    const Case cases[] = {
        {"/api/albums/nope/share", ann, 404, error_body("not_found", "album")},
        {"/api/albums/a1/share", bob, 403, error_body("forbidden", "only the album owner can share it")},
        {"/api/albums/a2/share", ann, 400, error_body("invalid_request", "album is not in the owner's scope")},
        {"/api/albums/a1/share", "", 401, error_body("unauthorized", "missing bearer token")},
    };
    const auto g0 = generation();
    for (const auto& c : cases) {
        auto a = post(c.path, c.token);
        EXPECT_EQ(a.code, c.code) << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
    EXPECT_EQ(generation(), g0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members"), 0);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "user/ann");
}

// The share route checks the token before the share's transaction; an owner whose account
// is deleted in between shares nothing, so no member row is left for the name that is gone.
TEST_F(Sharing, AnAccountDeletedBeforeItsShareSharesNothing) {
    ASSERT_TRUE(pixoraserver::server::handlers::admin::delete_user_record(db(), "ann"));
    auto r = albums::share_album(db(), "ann", "a1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found: user");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members"), 0);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "user/ann");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM album_items WHERE scope <> 'user/ann'"), 0);
}

// Nor does one whose name was taken again in between: the new account of the name, which
// keeps the library the name left, is not made the owner of a shared album by the old token.
TEST_F(Sharing, AnAccountReplacedBeforeItsShareSharesNothing) {
    const auto old_account = query_text(db(), "SELECT account_id FROM users WHERE username = ?", "ann");
    ASSERT_TRUE(old_account);
    ASSERT_TRUE(pixoraserver::server::handlers::admin::delete_user_record(db(), "ann"));
    server_test::add_user(live.state(), "ann", "password of the new ann");
    auto r = albums::share_album(db(), "ann", "a1", *old_account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found: user");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members"), 0);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "user/ann");
    // The new account's own share goes through.
    const auto new_account = query_text(db(), "SELECT account_id FROM users WHERE username = ?", "ann");
    ASSERT_TRUE(new_account);
    EXPECT_TRUE(albums::share_album(db(), "ann", "a1", *new_account));
}

TEST_F(Sharing, AFailingEntryLeavesNothingOfTheShare) {
    const auto album_rev = query_int(db(), "SELECT rev FROM albums WHERE id = ?", "a1");
    const auto entry_revs = query_text(db(), "SELECT group_concat(item_id || ':' || rev || ':' || scope) FROM "
                                             "(SELECT * FROM album_items WHERE album_id = ? ORDER BY item_id)",
                                       "a1");
    // The third entry in item-id order refuses to move.
    exec(db(),
         "CREATE TRIGGER refuse_i3 BEFORE UPDATE ON album_items WHEN NEW.item_id = 'i3' "
         "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    const auto g0 = generation();
    auto a = post("/api/albums/a1/share", ann);
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(a.body, error_body("internal", "internal error"));
    EXPECT_EQ(generation(), g0);
    EXPECT_EQ(query_text(db(), "SELECT scope FROM albums WHERE id = ?", "a1"), "user/ann");
    EXPECT_EQ(query_int(db(), "SELECT rev FROM albums WHERE id = ?", "a1"), album_rev);
    EXPECT_EQ(query_text(db(), "SELECT group_concat(item_id || ':' || rev || ':' || scope) FROM "
                               "(SELECT * FROM album_items WHERE album_id = ? ORDER BY item_id)",
                         "a1"),
              entry_revs);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_revs WHERE scope = ?", "album/a1"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = ?", "album/a1"), 0);
}

TEST_F(Sharing, Revoking) {
    const std::string bad = error_body("invalid_request", "bad revoke body");
    // The body is judged first, for anyone.
    for (const auto* token : {&ann, &bob}) {
        auto a = post("/api/albums/a1/revoke", *token);
        EXPECT_EQ(a.code, 400);
        EXPECT_EQ(a.body, bad);
    }
    auto a = post("/api/albums/a2/revoke", ann, R"({"username":"bob"})");
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can revoke"));

    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"viewer"})") + "/redeem", bob).code, 200);
    // A member who is not the owner may not revoke.
    a = post("/api/albums/a1/revoke", bob, R"({"username":"ann"})");
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can revoke"));
    // Nor may the owner revoke herself: the album would have no owner.
    a = post("/api/albums/a1/revoke", ann, R"({"username":"ann"})");
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, error_body("invalid_request", "the album owner cannot revoke their own membership"));
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "ann"),
              "owner");

    auto g0 = generation();
    a = post("/api/albums/a1/revoke", ann, R"({"username":"carol"})");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"ok":true})");
    EXPECT_EQ(generation(), g0 + 1);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = 'album/a1' AND action = 'scope_closed' "
                              "AND author = ? AND detail = author",
                        "carol"),
              1);

    a = post("/api/albums/a1/revoke", ann, R"({"username":"bob"})");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE scope = 'album/a1' AND username = ?", "bob"), 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = 'album/a1' AND action = 'scope_closed' "
                              "AND author = ? AND detail = author",
                        "bob"),
              1);

    // The owner stays, and still passes the owner check.
    a = post("/api/albums/a1/revoke", ann, R"({"username":"ann"})");
    EXPECT_EQ(a.code, 400);
    a = post("/api/albums/a1/revoke", ann, R"({"username":"carol"})");
    EXPECT_EQ(a.code, 200);
}

TEST_F(Sharing, InviteBodiesAndRights) {
    // Before the share, even the album's owner may not invite.
    auto a = post("/api/albums/a1/invite", ann);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can invite"));
    // An unreadable body is refused before the owner check.
    a = post("/api/albums/a1/invite", bob, "{");
    EXPECT_EQ(a.code, 400);
    EXPECT_EQ(a.body, error_body("invalid_request", "bad invite body"));

    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    struct Case {
        std::string body;
        std::string role;  // empty: refused with "bad invite role"
    };
    const Case cases[] = {
        {"", "contributor"},
        {"{}", "contributor"},
        {R"({"role":null})", "contributor"},
        {R"({"role":"viewer"})", "viewer"},
        {R"({"role":"owner"})", "owner"},
        {R"({"role":"contributor","other":1})", "contributor"},
        {R"({"role":"Viewer"})", ""},
        {R"({"role":""})", ""},
    };
    const auto g0 = generation();
    for (const auto& c : cases) {
        a = post("/api/albums/a1/invite", ann, c.body);
        if (c.role.empty()) {
            EXPECT_EQ(a.code, 400) << c.body;
            EXPECT_EQ(a.body, error_body("invalid_request", "bad invite role")) << c.body;
            continue;
        }
        ASSERT_EQ(a.code, 200) << c.body << " " << a.body;
        const std::string token = a.body.substr(10, 64);
        EXPECT_EQ(a.body, R"({"token":")" + token + R"("})");
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(stored_role(token), c.role) << c.body;
    }
    for (const char* body : {"{", R"({"role":1})", "[]", R"({"role":"viewer","role":"owner"})"}) {
        a = post("/api/albums/a1/invite", ann, body);
        EXPECT_EQ(a.code, 400) << body;
        EXPECT_EQ(a.body, error_body("invalid_request", "bad invite body")) << body;
    }
    a = post("/api/albums/a1/invite", bob);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can invite"));
    // Nothing synced changes with an invitation.
    EXPECT_EQ(generation(), g0);

    const std::string t1 = invite_token(), t2 = invite_token();
    EXPECT_NE(t1, t2);
    // Only hashes are kept.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM invites WHERE token_hash = ?", t1), 0);
}

TEST_F(Sharing, Redeeming) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    const std::string token = invite_token(R"({"role":"viewer"})");

    std::string changed = token;
    changed[5] = changed[5] == '0' ? '1' : '0';
    std::string upper = token;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(upper, token);
    auto g0 = generation();
    for (const auto& t : {changed, upper}) {
        auto a = post("/api/invites/" + t + "/redeem", bob);
        EXPECT_EQ(a.code, 404);
        EXPECT_EQ(a.body, error_body("not_found", "invite"));
    }
    EXPECT_EQ(post("/api/invites/" + token + "/redeem", "").code, 401);
    EXPECT_EQ(generation(), g0);

    auto a = post("/api/invites/" + token + "/redeem", bob);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, R"({"album_id":"a1","scope":"album/a1"})");
    EXPECT_EQ(generation(), g0 + 1);
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "bob"),
              "viewer");

    a = post("/api/invites/" + token + "/redeem", bob);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(a.body, error_body("forbidden", "invite is no longer valid"));
    a = post("/api/invites/" + token + "/redeem", carol);
    EXPECT_EQ(a.code, 403);
    EXPECT_EQ(generation(), g0 + 1);

    // A member who redeems again takes the new invitation's role.
    a = post("/api/invites/" + invite_token(R"({"role":"contributor"})") + "/redeem", bob);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "bob"),
              "contributor");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM scope_members WHERE scope = ?", "album/a1"), 2);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM activity WHERE scope = 'album/a1' AND action = 'join' AND author = ?",
                        "bob"),
              2);
}

// Redeeming replaces the member's role, but never takes the album's last owner away: the
// album would be left with nobody to share, invite or revoke. The invitation stays unspent.
TEST_F(Sharing, TheLastOwnerKeepsOwnershipThroughARedeem) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    const auto role_of = [&](const char* user) {
        return query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", user)
            .value_or("(none)");
    };
    for (const char* role : {"viewer", "contributor"}) {
        SCOPED_TRACE(role);
        const std::string token = invite_token(std::string(R"({"role":")") + role + "\"}");
        const auto g0 = generation();
        auto a = post("/api/invites/" + token + "/redeem", ann);
        EXPECT_EQ(a.code, 400);
        EXPECT_EQ(a.body, error_body("invalid_request", "the album's last owner cannot take another role"));
        EXPECT_EQ(role_of("ann"), "owner");
        EXPECT_EQ(generation(), g0);
        // Still good for the one it was meant for.
        ASSERT_EQ(post("/api/invites/" + token + "/redeem", bob).code, 200);
        EXPECT_EQ(role_of("bob"), role);
    }
    // With another owner beside her, an owner may take a lesser role.
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"owner"})") + "/redeem", bob).code, 200);
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"viewer"})") + "/redeem", ann).code, 200);
    EXPECT_EQ(role_of("ann"), "viewer");
    EXPECT_EQ(role_of("bob"), "owner");
}

// An invitation speaks for its creator: once the creator no longer owns the album, what they
// handed out (or kept for themselves) opens nothing.
TEST_F(Sharing, AnInviteDiesWithItsCreatorsOwnership) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    const std::string refused = error_body("forbidden", "invite is no longer valid");
    const auto role_of = [&](const char* user) {
        return query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", user)
            .value_or("(none)");
    };
    struct Case {
        const char* name;
        // How ann takes bob's ownership away once he has made his invitation.
        std::function<void()> take_away;
    } cases[] = {
        {"removed", [&] { ASSERT_EQ(post("/api/albums/a1/revoke", ann, R"({"username":"bob"})").code, 200); }},
        {"demoted",
         [&] { ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"viewer"})") + "/redeem", bob).code, 200); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"owner"})") + "/redeem", bob).code, 200);
        ASSERT_EQ(role_of("bob"), "owner");
        auto made = post("/api/albums/a1/invite", bob, R"({"role":"owner"})");
        ASSERT_EQ(made.code, 200) << made.body;
        const std::string kept = made.body.substr(10, 64), given = [&] {
            auto a = post("/api/albums/a1/invite", bob, R"({"role":"contributor"})");
            EXPECT_EQ(a.code, 200) << a.body;
            return a.body.substr(10, 64);
        }();
        c.take_away();
        const std::string before = role_of("bob");
        for (const auto& [token, who, user] : {std::tuple{kept, &bob, "bob"}, std::tuple{given, &carol, "carol"}}) {
            const auto g0 = generation();
            auto a = post("/api/invites/" + token + "/redeem", *who);
            EXPECT_EQ(a.code, 403) << user;
            EXPECT_EQ(a.body, refused) << user;
            EXPECT_EQ(generation(), g0);
        }
        EXPECT_EQ(role_of("bob"), before);
        EXPECT_EQ(role_of("carol"), "(none)");
    }
    // The invitations of an owner who still is one keep working.
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"viewer"})") + "/redeem", carol).code, 200);
    EXPECT_EQ(role_of("carol"), "viewer");
}

TEST_F(Sharing, TwoRedeemsOfOneTokenOneWins) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    for (int round = 0; round < 5; ++round) {
        const std::string token = invite_token();
        const auto g0 = generation();
        std::atomic<int> ok{0}, refused{0};
        std::vector<std::thread> threads;
        for (const auto* who : {&bob, &carol}) {
            threads.emplace_back([&, who] {
                auto a = post("/api/invites/" + token + "/redeem", *who);
                if (a.code == 200) ++ok;
                if (a.code == 403 && a.body == error_body("forbidden", "invite is no longer valid")) ++refused;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(generation(), g0 + 1);
        EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM invites WHERE redeemed_by IS NOT NULL AND token_hash = ?",
                            pixoraserver::repo::blobs::sha256_hex(token)),
                  1);
        exec(db(), "DELETE FROM scope_members WHERE username IN ('bob', 'carol')");
    }
}

TEST_F(Sharing, MemberOperations) {
    const auto& d = db();
    // Scope texts.
    auto refusal = [](const pixoraserver::repo::RepoResult<void>& r) {
        return r ? std::string("(success)") : r.error().message();
    };
    for (const char* scope : {"user/ann", "user/bob"}) {
        EXPECT_EQ(refusal(albums::set_member(d, scope, "bob", Role::Viewer)), "invalid: members only on album scopes");
        EXPECT_EQ(refusal(albums::remove_member(d, scope, "bob")), "invalid: members only on album scopes");
    }
    for (const char* scope : {"", "user", "user/", "album/", "albums/x", "other/x"}) {
        EXPECT_EQ(refusal(albums::set_member(d, scope, "bob", Role::Viewer)), std::string("invalid: bad scope: ") + scope);
        EXPECT_EQ(refusal(albums::remove_member(d, scope, "bob")), std::string("invalid: bad scope: ") + scope);
    }
    EXPECT_EQ(query_int(d, "SELECT COUNT(*) FROM activity WHERE scope NOT LIKE 'user/%'"), 0);

    ASSERT_TRUE(albums::set_member(d, "album/x", "carol", Role::Viewer));
    ASSERT_TRUE(albums::set_member(d, "album/x", "bob", Role::Viewer));
    ASSERT_TRUE(albums::set_member(d, "album/x", "bob", Role::Contributor));
    exec(d, "INSERT INTO scope_members (scope, username, role) VALUES ('album/x', 'aaron', 'admin')");
    auto members = albums::list_members(d, "album/x");
    ASSERT_TRUE(members);
    EXPECT_EQ(*members, (std::vector<std::pair<std::string, Role>>{{"bob", Role::Contributor}, {"carol", Role::Viewer}}));
    EXPECT_EQ(query_int(d, "SELECT COUNT(*) FROM activity WHERE scope = 'album/x' AND action = ?", "join"), 3);
    EXPECT_EQ(query_int(d, "SELECT MAX(rev) FROM activity WHERE scope = ?", "album/x"), 3);

    ASSERT_TRUE(albums::remove_member(d, "album/x", "bob"));
    EXPECT_EQ(albums::list_members(d, "album/x")->size(), 1u);

    // The owner's scope of a live album, none for another owner or a deleted album.
    EXPECT_EQ(albums::album_scope_for_owner(d, "a1", "ann").value(), std::optional<std::string>("user/ann"));
    EXPECT_EQ(albums::album_scope_for_owner(d, "a1", "bob").value(), std::nullopt);
    EXPECT_EQ(albums::album_scope_for_owner(d, "nope", "ann").value(), std::nullopt);
    exec(d, "UPDATE albums SET deleted_at = 1700000900 WHERE id = 'a2'");
    EXPECT_EQ(albums::album_scope_for_owner(d, "a2", "ann").value(), std::nullopt);
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    EXPECT_EQ(albums::album_scope_for_owner(d, "a1", "ann").value(), std::optional<std::string>("album/a1"));
}

// Two owners revoke each other at the same moment: ann's revocation of bob commits right
// after bob's request found him an owner. Bob's revocation of ann must then be refused, not
// leave the album with no owner at all.
TEST_F(Sharing, AnOwnerRemovedWhileRevokingRemovesNobody) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"owner"})") + "/redeem", bob).code, 200);

    // Ann's side: when a request reads bob's role outside any transaction, her revocation of
    // bob commits at once, on a connection of its own.
    server_test::Answer a;
    int rc = race_members_read("DELETE FROM scope_members WHERE scope = 'album/a1' AND username = 'bob'", true,
                               [&] { a = post("/api/albums/a1/revoke", bob, R"({"username":"ann"})"); });
    ASSERT_EQ(rc, SQLITE_OK);
    EXPECT_EQ(a.code, 403) << a.body;
    EXPECT_EQ(a.body, error_body("forbidden", "only the album owner can revoke"));
    EXPECT_EQ(query_text(db(), "SELECT role FROM scope_members WHERE scope = 'album/a1' AND username = ?", "ann"),
              "owner");
}

// Bob is removed, and the album renamed, while his pull is being answered: the page holds the
// album as it stood while he was a member (or he is refused), never what was written after.
TEST_F(Sharing, AMemberRemovedWhileAPullIsAnsweredGetsNothingWrittenAfter) {
    ASSERT_EQ(post("/api/albums/a1/share", ann).code, 200);
    ASSERT_EQ(post("/api/invites/" + invite_token(R"({"role":"viewer"})") + "/redeem", bob).code, 200);

    const std::string pull = R"({"schema":)" + std::to_string(pixoraserver_types::kSyncSchemaVersion) +
                             R"(,"scope":"album/a1","table":"albums","since_rev":0,"limit":100})";
    server_test::Answer a;
    int rc = race_members_read(
        "BEGIN IMMEDIATE;"
        "DELETE FROM scope_members WHERE scope = 'album/a1' AND username = 'bob';"
        "UPDATE scope_revs SET next_rev = next_rev + 1 WHERE scope = 'album/a1' AND table_name = 'albums';"
        "UPDATE albums SET title = 'after bob left', rev = (SELECT next_rev FROM scope_revs "
        "WHERE scope = 'album/a1' AND table_name = 'albums') WHERE id = 'a1';"
        "COMMIT;",
        false, [&] { a = http(live.port(), "POST", "/api/sync/changes", pull, bearer(bob)); });
    ASSERT_EQ(rc, SQLITE_OK);
    if (a.code == 200) {
        EXPECT_EQ(a.body.find("after bob left"), std::string::npos) << a.body;
    } else {
        EXPECT_EQ(a.code, 403) << a.body;
    }
    EXPECT_EQ(http(live.port(), "POST", "/api/sync/changes", pull, bearer(bob)).code, 403);
}
