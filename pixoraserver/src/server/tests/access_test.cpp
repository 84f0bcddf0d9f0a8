// Who may do what: every route and every MCP tool of a real server against every kind of
// caller, as one table of expected answers.
//
// ann owns the items i1 (in album a1) and i9 (in no album) and has uploaded their bytes; eve
// owns e1. a1 is shared: co is a second owner, con a contributor, vie a viewer, gone a viewer
// whom ann removed again. a2 is shared too, with co as a second owner, who then removed ann:
// ann is named in a2's row but is no longer one of its members. root is the administrator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <json/value.hpp>
#include <json/writer.hpp>
#include <pixoraserver_repo/blobs.hpp>
#include <pixoraserver_types/messages.hpp>

#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "seed.hpp"
#include "support.hpp"

using namespace pixoraserver::server;
using server_test::bearer;
using server_test::http;

namespace access_table {

// The two contents must differ, so that each has its own hash and a blob answer shows which
// picture was served.
const std::string kOne = "bytes of the first picture";
const std::string kNine = "bytes of the private picture";

// Pastes both parts in without escaping, so neither may hold a quote or backslash.
// error_body("not_found", "album") gives {"code":"not_found","message":"album"}, compared byte for
// byte with the server's answer.
std::string error_body(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and runs SetUp
// again. Rows pushed in one test are therefore absent from the counts in another.
struct Access : ::testing::Test {
    server_test::LiveServer live;
    std::string h1 = pixoraserver::repo::blobs::sha256_hex(kOne);
    std::string h9 = pixoraserver::repo::blobs::sha256_hex(kNine);
    std::string root, ann, co, con, vie, gone, eve;
    // garbage has the 64-character length of an issued token but was never stored, so it is the
    // lookup that has to refuse it, not the header check.
    std::string revoked, mcp_read, mcp_write, garbage = std::string(64, 'a');

    const pixoraserver::repo::Db& db() { return live.state().db; }
    // Issues through the store instead of a login route. value() throws if issuing fails, which
    // fails the test at that point.
    std::string device(const std::string& name) { return auth::issue_device_token(db(), name, "device", "t").value(); }
    // An empty token sends no authorization header at all, which is a different case from a header
    // with a bad token.
    server_test::Answer call(const std::string& method, const std::string& path, const std::string& token,
                             const std::string& body = {}) {
        return http(live.port(), method, path, body, token.empty() ? std::string() : bearer(token));
    }
    // ASSERT_EQ returns from this helper alone, so the caller runs on after a failure. During
    // SetUp it still counts as a fatal failure, and GoogleTest then leaves out the test body.
    void ok(const server_test::Answer& a) { ASSERT_EQ(a.code, 200) << a.raw; }
    // Invites the token's account into album/<album> with `role` on behalf of `owner`, and redeems it.
    void join(const std::string& album, const std::string& owner, const std::string& token, const std::string& role) {
        auto inv = call("POST", "/api/albums/" + album + "/invite", owner, R"({"role":")" + role + R"("})");
        ok(inv);
        // Takes 64 characters from offset 10 of the invite's answer, so it relies on exactly ten
        // characters standing before the invite code. If that layout changes, the path built here
        // is wrong and the redeem fails.
        ok(call("POST", "/api/invites/" + inv.body.substr(10, 64) + "/redeem", token));
    }

    void SetUp() override {
        // The accounts come before the tokens because a token whose username is not in users does
        // not count as live.
        for (const char* name : {"root", "ann", "co", "con", "vie", "gone", "eve"})
            server_test::add_user(live.state(), name, "password of " + std::string(name));
        root = device("root"), ann = device("ann"), co = device("co"), con = device("con");
        vie = device("vie"), gone = device("gone"), eve = device("eve");
        // A second token for ann, so that revoking it leaves the one in `ann` working. The revoke
        // has to name ann too: with another username it would match nothing and still report
        // success.
        revoked = device("ann");
        ASSERT_TRUE(auth::revoke_token_hash(db(), "ann", auth::token_hash(revoked)));
        // Both tokens belong to ann and differ in their scopes alone, so a different answer to the
        // two comes from the scope and not from the account.
        mcp_read = auth::issue_mcp_token(db(), "ann", "read").value();
        mcp_write = auth::issue_mcp_token(db(), "ann", "read,write").value();

        // ann uploads both pictures herself. con later names h9 in an item without having sent its
        // bytes, and the table expects that this does not let con read them.
        ok(call("PUT", "/api/blobs/" + h1 + "?class=orig&done=1", ann, kOne));
        ok(call("PUT", "/api/blobs/" + h9 + "?class=orig&done=1", ann, kNine));
        // The item has to name the uploaded hash, since the blob reads in the table are decided by
        // which items and entries lead to it.
        auto i1 = server_test::seed_item("i1", "ann");
        i1.orig_hash = h1;
        auto i9 = server_test::seed_item("i9", "ann");
        i9.orig_hash = h9;
        // The one entry seeded here, i1 in a1, is the starting point of the album_items counts at
        // the end of the tests. i9 goes into no album, and a2 stays empty.
        server_test::seed_push(db(), "ann",
                               {i1, i9, server_test::seed_album("a1", "ann"), server_test::seed_album("a2", "ann"),
                                server_test::seed_entry("a1", "i1", "ann")});
        // e1 gives eve something of her own, so her searches have a hit to show and others have a
        // foreign item to try to place.
        server_test::seed_push(db(), "eve", {server_test::seed_item("e1", "eve")});

        ok(call("POST", "/api/albums/a1/share", ann));
        // Each member joins over the real routes, with an invite from ann and a redeem with the
        // member's own token, so the roles under test are those the server itself stored.
        join("a1", ann, co, "owner");
        join("a1", ann, con, "contributor");
        join("a1", ann, vie, "viewer");
        join("a1", ann, gone, "viewer");
        // gone must have joined before this, to stand for a former member; eve stands for someone
        // who was never in the album.
        ok(call("POST", "/api/albums/a1/revoke", ann, R"({"username":"gone"})"));
        ok(call("POST", "/api/albums/a2/share", ann));
        join("a2", ann, co, "owner");
        // Sent with co's token, so co must already have joined a2 as an owner. From here on the
        // table expects ann to be refused in a2 like any outsider.
        ok(call("POST", "/api/albums/a2/revoke", co, R"({"username":"ann"})"));
    }
};

// Starts at revision 0 with a limit of 10, so the request itself is valid for each caller and a
// 403 comes from the scope. pull("user/ann", "tags") asks for ann's tags.
std::string pull(const std::string& scope, const std::string& table) {
    return R"({"schema":1,"scope":")" + scope + R"(","table":")" + table + R"(","since_rev":0,"limit":10})";
}

// A push of one row into `scope`.
std::string push_row(const std::string& scope, pixoraserver_types::Row row) {
    json::Object o;
    o.set("schema", pixoraserver_types::kSyncSchemaVersion);
    o.set("scope", scope);
    json::Value::Array changes;
    // Each body carries a single change, so a reason found in the answer can belong to no other
    // row.
    changes.push_back(pixoraserver_types::Change{"k", std::move(row), {}}.to_value());
    o.set("changes", json::Value(std::move(changes)));
    std::string out;
    json::Writer w(out, json::Style::Compact);
    // The writer appends to `out`, which therefore holds the finished body only after this call.
    w.value(json::Value(std::move(o)));
    return out;
}

// A push of one live album entry of `scope`, made by `by`.
std::string push_entry(const std::string& scope, const std::string& album, const std::string& item,
                       const std::string& by) {
    auto entry = server_test::seed_entry(album, item, by);
    // The scope is set on the row as well as on the push around it, so the two agree.
    // push_entry("user/ann", "a1", "i9", "co") thus names user/ann in both places.
    entry.scope = scope;
    return push_row(scope, pixoraserver_types::Row(entry));
}

// A push of con's own item naming the hash, and its entry in album a1.
std::vector<std::string> claim_through_album(const std::string& hash) {
    // The item is con's own and goes into con's own scope; what is borrowed is the hash.
    auto item = server_test::seed_item("c9", "con");
    item.orig_hash = hash;
    // The order matters: element 0 stores the item c9 and element 1 places it in a1. The table
    // sends them as two separate cells, one after the other.
    return {push_row("user/con", pixoraserver_types::Row(item)), push_entry("album/a1", "a1", "c9", "con")};
}

// Every route that needs a token refuses each caller without a live device token, before
// anything else is looked at.
TEST_F(Access, RoutesWithATokenRefuseEveryCallerWithoutALiveDeviceToken) {
    struct Route {
        const char* method;
        std::string path;
    };
    // The paths name things that exist, such as vie, a1 and h1, so a route that skipped the token
    // check could do real work. The DELETE on vie is the case the count after the loop looks at.
    const std::vector<Route> routes = {
        {"POST", "/api/auth/revoke"},
        {"POST", "/api/auth/password"},
        {"GET", "/api/admin/users"},
        {"POST", "/api/admin/users"},
        {"DELETE", "/api/admin/users/vie"},
        {"POST", "/api/admin/users/vie/reset"},
        {"POST", "/api/passkey/register/session"},
        {"POST", "/api/sync/push"},
        {"POST", "/api/sync/changes"},
        {"GET", "/api/sync/notify?scopes=user/ann&cursors=-1"},
        {"GET", "/api/blobs/" + h1},
        {"PUT", "/api/blobs/" + h1 + "?class=orig&done=1"},
        {"POST", "/api/albums/a1/share"},
        {"POST", "/api/albums/a1/invite"},
        {"POST", "/api/invites/" + std::string(64, '0') + "/redeem"},
        {"POST", "/api/albums/a1/revoke"},
    };
    // The header is a raw line sent as it stands, which lets a caller use another scheme;
    // Access::call can send a bearer token or nothing.
    struct Caller {
        const char* what;
        std::string header;
        std::string message;
    };
    // The two messages tell the refusals apart: "missing" comes from the shape of the header,
    // "unknown or revoked" from the lookup. The MCP tokens are live and found, but their kind is
    // not "device", so they get the second message.
    const std::string unknown = error_body("unauthorized", "unknown or revoked token");
    const std::string missing = error_body("unauthorized", "missing bearer token");
    const std::vector<Caller> callers = {
        {"no token", "", missing},
        {"another scheme", "Authorization: Basic YW5uOng=\r\n", missing},
        {"a garbage token", bearer(garbage), unknown},
        {"a revoked token", bearer(revoked), unknown},
        {"an MCP token that may read", bearer(mcp_read), unknown},
        {"an MCP token that may write", bearer(mcp_write), unknown},
    };
    for (const auto& route : routes)
        for (const auto& caller : callers) {
            // Sends "{}" to all 16 routes for each of the 6 callers, 96 requests in all. For the
            // blob upload these bytes do not match h1, so a 401 there shows that the token was
            // judged before the content.
            auto a = http(live.port(), route.method, route.path, "{}", caller.header);
            EXPECT_EQ(a.code, 401) << route.method << " " << route.path << " with " << caller.what;
            EXPECT_EQ(a.body, caller.message) << route.method << " " << route.path << " with " << caller.what;
        }
    // Nothing was done in their name.
    EXPECT_EQ(server_test::query_int(db(), "SELECT COUNT(*) FROM users WHERE username = 'vie'"), 1);
}

// The rights of each account: the administrator, the album's members by role, a removed
// member, the account that shared a2 after a co-owner removed it, and another user.
TEST_F(Access, EachCallerGetsWhatItsRoleAllows) {
    // The first character of `answer` picks the comparison: a leading quote means a fragment to
    // find in the body, anything else the whole body, and an empty string leaves just the status.
    struct Cell {
        const char* what;
        std::string token;
        const char* method;
        std::string path;
        std::string body;
        int code;
        std::string answer;  // the exact body, or empty when only the status is asserted
    };
    // A role that is too low and no membership at all both give 403, so the exact message is what
    // shows which check refused.
    const std::string not_member = error_body("forbidden", "not a member of this scope");
    const std::string no_blob = error_body("not_found", "no such blob");
    const std::string admin_only = error_body("forbidden", "admin only");
    const std::string no_invite = error_body("forbidden", "only the album owner can invite");
    const std::string no_revoke = error_body("forbidden", "only the album owner can revoke");
    const std::string no_share = error_body("forbidden", "only the album owner can share it");
    // A push can answer 200 and still reject its row, so the reason in the body is the proof here.
    // The string begins with a quote on purpose, which makes the loop below search for it instead
    // of comparing whole bodies.
    const std::string denied = R"("reason":"role_denied")";
    // vie is a real member of a1, so a refused revoke is down to the caller and not to a missing
    // target.
    const std::string vie_body = R"({"username":"vie"})";
    // The cells share one server and later ones rest on earlier ones, so their order counts. con's
    // item c9 is pushed, then placed in a1, and then con and vie try to read h9 through it.
    // Likewise eve's revoke of ann's token comes right before the cell that uses that token again.
    const std::vector<Cell> cells = {
        // user administration
        {"admin lists users", root, "GET", "/api/admin/users", "", 200, ""},
        {"owner is no admin: list", ann, "GET", "/api/admin/users", "", 403, admin_only},
        {"owner is no admin: create", ann, "POST", "/api/admin/users", R"({"username":"x"})", 403, admin_only},
        {"owner is no admin: delete", ann, "DELETE", "/api/admin/users/eve", "", 403, admin_only},
        {"owner is no admin: reset", ann, "POST", "/api/admin/users/eve/reset", "", 403, admin_only},
        {"another user is no admin", eve, "DELETE", "/api/admin/users/root", "", 403, admin_only},
        // sharing
        {"another user shares", eve, "POST", "/api/albums/a1/share", "", 403, no_share},
        {"co-owner not named in the row shares", co, "POST", "/api/albums/a1/share", "", 403, no_share},
        {"removed sharer shares again", ann, "POST", "/api/albums/a2/share", "", 403, no_share},
        {"unknown album", eve, "POST", "/api/albums/nope/share", "", 404, error_body("not_found", "album")},
        // invitations
        {"owner invites", ann, "POST", "/api/albums/a1/invite", "", 200, ""},
        {"co-owner invites", co, "POST", "/api/albums/a1/invite", "", 200, ""},
        {"contributor invites", con, "POST", "/api/albums/a1/invite", "", 403, no_invite},
        {"viewer invites", vie, "POST", "/api/albums/a1/invite", "", 403, no_invite},
        {"removed member invites", gone, "POST", "/api/albums/a1/invite", "", 403, no_invite},
        {"another user invites", eve, "POST", "/api/albums/a1/invite", "", 403, no_invite},
        {"removed sharer invites", ann, "POST", "/api/albums/a2/invite", "", 403, no_invite},
        {"unshared album", ann, "POST", "/api/albums/i9/invite", "", 403, no_invite},
        // removing members
        {"contributor revokes", con, "POST", "/api/albums/a1/revoke", vie_body, 403, no_revoke},
        {"viewer revokes", vie, "POST", "/api/albums/a1/revoke", vie_body, 403, no_revoke},
        {"removed member revokes", gone, "POST", "/api/albums/a1/revoke", vie_body, 403, no_revoke},
        {"another user revokes", eve, "POST", "/api/albums/a1/revoke", vie_body, 403, no_revoke},
        {"removed sharer revokes", ann, "POST", "/api/albums/a2/revoke", R"({"username":"co"})", 403, no_revoke},
        // pulls
        {"owner pulls", ann, "POST", "/api/sync/changes", pull("album/a1", "albums"), 200, ""},
        {"co-owner pulls", co, "POST", "/api/sync/changes", pull("album/a1", "album_items"), 200, ""},
        {"contributor pulls", con, "POST", "/api/sync/changes", pull("album/a1", "activity"), 200, ""},
        {"viewer pulls", vie, "POST", "/api/sync/changes", pull("album/a1", "albums"), 200, ""},
        {"removed member pulls", gone, "POST", "/api/sync/changes", pull("album/a1", "albums"), 403, not_member},
        {"another user pulls", eve, "POST", "/api/sync/changes", pull("album/a1", "album_items"), 403, not_member},
        {"removed sharer pulls", ann, "POST", "/api/sync/changes", pull("album/a2", "albums"), 403, not_member},
        {"member pulls the owner's library", co, "POST", "/api/sync/changes", pull("user/ann", "items"), 403,
         not_member},
        {"another user pulls tags", eve, "POST", "/api/sync/changes", pull("user/ann", "tags"), 403, not_member},
        // long polls
        {"viewer polls", vie, "GET", "/api/sync/notify?scopes=album/a1&cursors=-1", "", 200, ""},
        {"removed member polls", gone, "GET", "/api/sync/notify?scopes=album/a1&cursors=-1", "", 403, not_member},
        {"another user polls", eve, "GET", "/api/sync/notify?scopes=user/eve,user/ann&cursors=-1,-1", "", 403,
         not_member},
        {"removed sharer polls", ann, "GET", "/api/sync/notify?scopes=album/a2&cursors=-1", "", 403, not_member},
        // pushes
        {"viewer adds an entry", vie, "POST", "/api/sync/push", push_entry("album/a1", "a1", "v1", "vie"), 200,
         denied},
        {"contributor places the owner's unshared item", con, "POST", "/api/sync/push",
         push_entry("album/a1", "a1", "i9", "con"), 200, denied},
        {"owner places another user's item", ann, "POST", "/api/sync/push", push_entry("album/a1", "a1", "e1", "ann"),
         200, denied},
        {"removed member adds an entry", gone, "POST", "/api/sync/push", push_entry("album/a1", "a1", "g1", "gone"),
         403, not_member},
        {"another user adds an entry", eve, "POST", "/api/sync/push", push_entry("album/a1", "a1", "e1", "eve"), 403,
         not_member},
        {"removed sharer adds an entry", ann, "POST", "/api/sync/push", push_entry("album/a2", "a2", "i9", "ann"),
         403, not_member},
        {"member writes into the owner's library", co, "POST", "/api/sync/push",
         push_entry("user/ann", "a1", "i9", "co"), 403, not_member},
        // blobs: readable through a live entry of a scope one belongs to, or one's own item
        {"owner reads", ann, "GET", "/api/blobs/" + h1, "", 200, kOne},
        {"co-owner reads", co, "GET", "/api/blobs/" + h1, "", 200, kOne},
        {"contributor reads", con, "GET", "/api/blobs/" + h1, "", 200, kOne},
        {"viewer reads", vie, "GET", "/api/blobs/" + h1, "", 200, kOne},
        {"removed member reads", gone, "GET", "/api/blobs/" + h1, "", 404, no_blob},
        {"another user reads", eve, "GET", "/api/blobs/" + h1, "", 404, no_blob},
        {"owner reads her unshared item", ann, "GET", "/api/blobs/" + h9, "", 200, kNine},
        {"member reads an unshared item", co, "GET", "/api/blobs/" + h9, "", 404, no_blob},
        {"missing blob", ann, "GET", "/api/blobs/" + std::string(64, 'e'), "", 404, no_blob},
        {"a contributor's own item names the owner's unshared blob", con, "POST", "/api/sync/push",
         claim_through_album(h9)[0], 200, ""},
        {"... and is placed in the album", con, "POST", "/api/sync/push", claim_through_album(h9)[1], 200, ""},
        {"contributor reads the unshared blob so named", con, "GET", "/api/blobs/" + h9, "", 404, no_blob},
        {"viewer reads the unshared blob so named", vie, "GET", "/api/blobs/" + h9, "", 404, no_blob},
        {"another user revokes the owner's token", eve, "POST", "/api/auth/revoke",
         R"({"token_hash":")" + auth::token_hash(ann) + R"("})", 200, R"({"ok":true})"},
        {"the owner's token still works", ann, "POST", "/api/sync/changes", pull("user/ann", "items"), 200, ""},
        {"another user claims a stored hash", eve, "PUT", "/api/blobs/" + h9 + "?class=orig&done=1", "x", 400,
         error_body("invalid_request", "content does not match hash")},
    };
    for (const auto& c : cells) {
        auto a = call(c.method, c.path, c.token, c.body);
        EXPECT_EQ(a.code, c.code) << c.what << ": " << a.body;
        // Of the answers in the table, `denied` alone starts with a quote. The JSON bodies start
        // with a brace and the picture contents with a letter, so those are compared whole.
        if (c.answer.starts_with("\"")) {
            EXPECT_NE(a.body.find(c.answer), std::string::npos) << c.what << ": " << a.body;
        } else if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.what;
        }
    }
    // The claim gave eve nothing, and no refused push wrote an entry (con's own one is the second).
    EXPECT_EQ(call("GET", "/api/blobs/" + h9, eve).code, 404);
    EXPECT_EQ(server_test::query_int(db(), "SELECT COUNT(*) FROM album_items"), 2);
}

// The MCP endpoint takes device and MCP tokens; each tool runs for the token's account only,
// and the write tools only for a token that may write.
TEST_F(Access, McpToolsAnswerEachCallerForItsOwnLibrary) {
    // The params are pasted in as raw JSON, so callers pass a complete object, "{}" at the least.
    // It uses call(), so an empty token again means no header.
    auto rpc = [&](const std::string& token, const std::string& method, const std::string& params) {
        return call("POST", "/mcp", token,
                    R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}");
    };
    // Wraps a tool call in the rpc above. For get_photo_info with {"id":"i1"}, the params become
    // {"name":"get_photo_info","arguments":{"id":"i1"}}.
    auto tool = [&](const std::string& token, const std::string& name, const std::string& args) {
        return rpc(token, "tools/call", R"({"name":")" + name + R"(","arguments":)" + args + "}");
    };
    // This endpoint answers in another shape than error_body and gives one text for a missing, an
    // unknown and a revoked token.
    const std::string refused = R"({"error":"bearer token required"})";
    for (const auto& token : {std::string(), garbage, revoked}) {
        auto a = rpc(token, "tools/list", "{}");
        EXPECT_EQ(a.code, 401) << token;
        EXPECT_EQ(a.body, refused);
    }
    // A tool's refusal travels inside a 200 answer, so the status proves little and the text has
    // to be searched. `expect` and `never` are matched against the raw body, where quotes inside a
    // text value are still escaped.
    struct Cell {
        const char* what;
        std::string token;
        std::string tool;
        std::string args;
        std::string expect;  // a piece of the answer
        std::string never;   // a piece it must not hold, or empty
    };
    // The right to write depends on the kind of token as well: eve's device token was issued
    // without scopes and may still create an album, while ann's "read" token may not.
    const std::string no_write = "token lacks the write scope";
    // eve and con get this same answer for a1, although con is a contributor there and may add
    // entries by a push. For a2, ann gets the membership refusal instead.
    const std::string no_album = "no such album";
    const std::vector<Cell> cells = {
        {"read token: create", mcp_read, "create_album", R"({"title":"x"})", no_write, ""},
        {"read token: add", mcp_read, "add_to_album", R"({"album_id":"a1","item_id":"i9"})", no_write, ""},
        {"device token may write", eve, "create_album", R"({"title":"eve's"})", "album_id", ""},
        {"another user's item info", eve, "get_photo_info", R"({"id":"i1"})", "no such item", ""},
        {"another user's search", eve, "search_photos", "{}", R"("id":"e1")", R"("id":"i1")"},
        {"another user's album", eve, "add_to_album", R"({"album_id":"a1","item_id":"e1"})", no_album, ""},
        {"contributor adds through the tool", con, "add_to_album", R"({"album_id":"a1","item_id":"c1"})", no_album,
         ""},
        {"owner places another user's item", mcp_write, "add_to_album", R"({"album_id":"a1","item_id":"e1"})",
         "rejected: RoleDenied", ""},
        {"removed sharer adds to the album", mcp_write, "add_to_album", R"({"album_id":"a2","item_id":"i9"})",
         "not a member of this scope", ""},
        // The album list's text is indented JSON.
        {"removed sharer lists albums", mcp_read, "list_albums", "{}", R"(\"id\": \"a1\")", R"(\"id\": \"a2\")"},
        {"removed sharer searches by its title", mcp_read, "search_photos", R"({"album":"Trip"})", R"("id":"i1")",
         R"("id":"i9")"},
    };
    // The cells run in order on one server, and eve's new album is the one change they are
    // expected to leave behind.
    for (const auto& c : cells) {
        auto a = tool(c.token, c.tool, c.args);
        EXPECT_EQ(a.code, 200) << c.what;
        EXPECT_NE(a.body.find(c.expect), std::string::npos) << c.what << ": " << a.body;
        // An empty `never` must be skipped: find("") returns 0 and not npos, so the check would
        // fail for each such cell.
        if (!c.never.empty()) {
            EXPECT_EQ(a.body.find(c.never), std::string::npos) << c.what << ": " << a.body;
        }
    }
    // Returns the whole answer as text, so a tool counts as listed when its name appears anywhere
    // in it.
    auto listed = [&](const std::string& token) { return rpc(token, "tools/list", "{}").body; };
    EXPECT_EQ(listed(mcp_read).find("create_album"), std::string::npos);
    EXPECT_NE(listed(mcp_write).find("create_album"), std::string::npos);
    // vie is a mere viewer in a1 and is still offered the write tool: the list follows what the
    // token may do, not the role held in an album.
    EXPECT_NE(listed(vie).find("add_to_album"), std::string::npos);
    // The one entry is the seeded i1 in a1. Five cells call add_to_album and all are refused, so a
    // higher count would mean that a refusal had stored its row anyway.
    EXPECT_EQ(server_test::query_int(db(), "SELECT COUNT(*) FROM album_items"), 1);
}

}  // namespace access_table
