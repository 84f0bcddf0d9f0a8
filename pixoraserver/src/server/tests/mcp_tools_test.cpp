// The five MCP tools through POST /mcp on the real server program, over the seeded library.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.hpp>

#include "mcp_fixture.hpp"
#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/mcp_server.hpp"
#include "pixoraserver_server/mcp_server/tools.hpp"
#include "pixoraserver_server/mcp_server/text_match.hpp"
#include "pixoraserver_server/tokens.hpp"
#include "seed.hpp"

namespace {

using mcp_test::compact;
using mcp_test::is_error;
using mcp_test::item_ids;
using mcp_test::McpLibrary;
using mcp_test::result_text;
using Ids = std::vector<std::string>;

// The filler photos' ids, newest first, from index `from` down.
Ids fillers(int from, int count) {
    Ids ids;
    for (int i = from; i > from - count; --i) ids.push_back("f" + std::to_string(i));
    return ids;
}

Ids concat(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::int64_t count(const McpLibrary& lib, const std::string& sql) { return server_test::query_int(lib.db(), sql); }

TEST(McpTools, SearchPhotos) {
    McpLibrary lib;
    const Ids live{"a1", "a2", "a3", "a4", "a5", "a7", "a8", "a9"};
    const Ids newest50 = concat(live, fillers(mcp_test::kFillerItems - 1, 42));
    struct Case {
        const char* args;
        Ids ids;
    };
    const std::vector<Case> cases{
        {"{}", newest50},
        {R"({"limit": 0})", {"a1"}},
        {R"({"limit": 3})", {"a1", "a2", "a3"}},
        {R"({"limit": 4294967297})", {"a1"}},
        {R"({"limit": 5.0})", newest50},
        {R"({"limit": -1})", newest50},
        {R"({"limit": "10"})", newest50},
        // caption prefix "Beaches" and the camera "Beach Cam"; deleted and bob's items never
        {R"({"text": "beach"})", {"a1", "a2"}},
        {R"({"text": "sun set"})", {"a3"}},
        {R"({"text": "\"hi\""})", {"a5"}},
        // the words go to the full-text index; the camera is matched by the whole text
        {R"({"text": "  BEACH\u3000"})", {"a1"}},
        // a text without a word filters nothing
        {R"({"text": ""})", newest50},
        {R"({"text": " \t "})", newest50},
        {R"({"kind": "PHOTO"})", newest50},
        {R"({"kind": "video"})", {"a3"}},
        {R"({"text": "beach", "kind": "photo"})", {"a1", "a2"}},
        {R"({"favorite": 1})", newest50},
        {R"({"favorite": true})", {"a1"}},
        {R"({"favorite": false, "limit": 2})", {"a2", "a3"}},
        {R"({"taken_after": 1700000700})", {"a1", "a2", "a3"}},
        {R"({"taken_after": 1.5, "limit": 1})", {"a1"}},
        {R"({"taken_before": 1600000001})", {"f1", "f0"}},
        {R"({"taken_after": 1700000300, "taken_before": 1700000500})", {"a5", "a7", "a8"}},
        // removed tag entries and deleted tags never match
        {R"({"tag": "Beach"})", {"a7"}},
        {R"({"tag": "beach"})", {"a8"}},
        {R"({"tag": "Gone"})", {}},
        // an item in two matching albums comes once; removed entries and deleted albums
        // never match
        {R"({"album": "trip"})", {"a1", "a2", "a3"}},
        {R"({"album": "Zoo"})", {}},
        {R"({"album": "Shared"})", {"a7"}},
        {R"({"album": "Bob"})", {}},
        {R"({"album": "trip", "tag": "Beach"})", {}},
        // user text stays data: LIKE wildcards act as such, nothing else happens
        {R"({"text": "'); DROP TABLE items;--"})", {}},
        {R"({"text": "\""})", {}},
        {R"({"text": "NEAR("})", {}},
        {R"({"text": "*"})", {}},
        {R"({"text": "%"})", {"a1", "a2", "a3"}},
        {R"({"album": "%", "limit": 2})", {"a1", "a2"}},
    };
    const auto tables = count(lib, "SELECT COUNT(*) FROM sqlite_master");
    const auto items = count(lib, "SELECT COUNT(*) FROM items");
    for (const auto& c : cases) {
        const auto r = lib.call(lib.read, "search_photos", c.args);
        ASSERT_FALSE(is_error(r)) << c.args << ": " << compact(r);
        EXPECT_EQ(item_ids(r), c.ids) << c.args;
    }
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM sqlite_master"), tables);
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM items"), items);
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", R"({"limit": 1000})")).size(), 500u);

    // The result: the indented value as the text block and the value itself.
    const auto r = lib.call(lib.read, "search_photos", R"({"kind": "video"})");
    const std::string item3 =
        R"({"camera":"Phone","caption":"the sun will set","duration_ms":5000,"favorite":false,"filename":"clip.mkv",)"
        R"("height":null,"id":"a3","kind":"video","lat":null,"lon":null,"taken_at":1700000700,"width":null})";
    EXPECT_EQ(compact(r), R"({"content":[{"text":)" + json::to_json(json::Value(result_text(r))) +
                              R"(,"type":"text"}],"structuredContent":{"items":[)" + item3 + "]}}");
    EXPECT_EQ(result_text(r), json::to_json(*r.find("structuredContent"), json::Style::Indented));
}

// The album filter reaches the caller's items through albums the caller may still see: once
// removed from someone else's shared album, the caller's own entries left in it no longer
// match its title (which its owner may change meanwhile).
TEST(McpTools, AlbumFilterEndsWithMembership) {
    namespace albums = pixoraserver::server::handlers::albums;
    McpLibrary lib;
    const auto& db = lib.db();
    ASSERT_TRUE(albums::share_album(db, "bob", "bal"));
    ASSERT_TRUE(albums::set_member(db, "album/bal", "alice", pixoraserver_types::Role::Contributor));
    auto entry = server_test::seed_entry("bal", "a4", "alice");
    entry.scope = "album/bal";
    pixoraserver_types::PushRequest push;
    push.schema = pixoraserver_types::kSyncSchemaVersion;
    push.scope = "album/bal";
    push.changes.push_back({"member-entry", entry, {}});
    auto pushed = pixoraserver::repo::sync::apply_push(db, "alice", push);
    ASSERT_TRUE(pushed && pushed->rejected.empty());

    const char* args = R"({"album": "Bob trip"})";
    const char* with_text = R"({"album": "Bob", "text": "sunset"})";
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", args)), (Ids{"a4"}));
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", with_text)), (Ids{"a4"}));
    ASSERT_TRUE(albums::remove_member(db, "album/bal", "alice"));
    for (const auto* search : {args, with_text, R"({"album": "trip"})"}) {
        const auto ids = item_ids(lib.call(lib.read, "search_photos", search));
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "a4"), 0) << search;
    }
    // Her own albums still match as before.
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", R"({"album": "trip"})")), (Ids{"a1", "a2", "a3"}));
}

// Who owns a shared album is read from its members, not from the name in the album row: the
// account that shared it, once a co-owner revoked it, no longer finds its entries there by the
// album's title.
TEST(McpTools, AlbumFilterEndsWithMembershipOfTheOneWhoShared) {
    namespace albums = pixoraserver::server::handlers::albums;
    McpLibrary lib;
    const auto& db = lib.db();
    const char* args = R"({"album": "Shared"})";
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", args)), (Ids{"a7"}));
    ASSERT_TRUE(albums::set_member(db, "album/al4", "bob", pixoraserver_types::Role::Owner));
    ASSERT_TRUE(albums::remove_member(db, "album/al4", "alice"));
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", args)), Ids{});
    // Her albums that are not shared still match.
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", R"({"album": "trip"})")), (Ids{"a1", "a2", "a3"}));
}

// Tags are each user's own: another user's tag entry naming the caller's item, under a name
// the caller also uses, makes no item of the caller match that name.
TEST(McpTools, TagFilterReadsOnlyTheCallersTags) {
    McpLibrary lib;
    pixoraserver_types::TagRow tag;
    tag.id = "bob-beach";
    tag.owner = "bob";
    tag.name = "Beach";
    std::vector<pixoraserver_types::Row> rows{tag};
    for (const char* item : {"a1", "a9"}) {
        pixoraserver_types::ItemTagRow entry;
        entry.tag_id = tag.id;
        entry.item_id = item;
        entry.added_at = 1'700'000'100;
        rows.emplace_back(entry);
    }
    server_test::seed_push(lib.db(), "bob", rows);
    for (const char* args : {R"({"tag": "Beach"})", R"({"tag": "Beach", "text": "a"})", R"({"tag": "Beach", "album": "t"})"}) {
        const auto ids = item_ids(lib.call(lib.read, "search_photos", args));
        for (const char* foreign : {"a1", "a9"})
            EXPECT_EQ(std::count(ids.begin(), ids.end(), foreign), 0) << args << " " << foreign;
    }
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", R"({"tag": "Beach"})")), (Ids{"a7"}));
}

// Every filter combination reads the caller's items newest first from idx_items_search,
// so the limit ends the scan: no sort of the whole scope and no table scanned whole (the
// full-text index, or the row-by-row match, answers the text). Row by row without a join,
// the condition is judged on the index alone.
TEST(McpTools, SearchPlansUseTheIndexes) {
    namespace tools = pixoraserver::server::mcp_server::tools;
    server_test::TestState t;
    auto conn = pixoraserver::repo::db::connect(t.state->db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tools::register_text_match(*conn));
    auto plan = [&](const tools::SearchParams& p, tools::TextBy by) {
        auto st = conn->prepare("EXPLAIN QUERY PLAN " + tools::search_sql(p, by));
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        std::vector<std::string> details;
        while (st && *st->step()) details.push_back(st->get_text("detail"));
        return details;
    };
    struct Case {
        const char* what;
        tools::SearchParams params;
        const char* also;  // an index the plan must use besides the items one, or ""
    };
    auto with = [](auto set) {
        tools::SearchParams p;
        set(p);
        return p;
    };
    const std::vector<Case> cases{
        {"no filter", {}, ""},
        {"text and kind", with([](auto& p) { p.text = "beach", p.kind = pixoraserver_types::ItemKind::Photo; }), ""},
        {"favorite, time range", with([](auto& p) { p.favorite = true, p.taken_after = 1, p.taken_before = 9; }), ""},
        {"tag", with([](auto& p) { p.tag = "Beach"; }), "idx_item_tags_item"},
        {"album", with([](auto& p) { p.album = "trip"; }), "idx_album_items_item"},
        {"every filter",
         with([](auto& p) {
             p.text = "sun set", p.kind = pixoraserver_types::ItemKind::Video, p.favorite = false, p.taken_after = 1,
             p.tag = "Beach", p.album = "trip";
         }),
         "idx_item_tags_item"},
    };
    for (const auto by : {tools::TextBy::Index, tools::TextBy::Rows}) {
        for (const auto& c : cases) {
            const auto details = plan(c.params, by);
            std::string all;
            for (const auto& d : details) all += d + "\n";
            EXPECT_NE(all.find("SEARCH i USING INDEX idx_items_search (scope=?"), std::string::npos) << c.what << "\n"
                                                                                                   << all;
            EXPECT_EQ(all.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << c.what << "\n" << all;
            if (*c.also) {
                EXPECT_NE(all.find(c.also), std::string::npos) << c.what << "\n" << all;
            }
            for (const auto& d : details) {
                EXPECT_FALSE(d.starts_with("SCAN ") && !d.starts_with("SCAN items_fts VIRTUAL TABLE")) << c.what << "\n"
                                                                                                      << all;
            }
        }
    }
}

TEST(McpTools, ListAlbums) {
    McpLibrary lib;
    const std::string alice =
        R"([{"id":"al5","items":0,"scope":"user/alice","title":"Empty"},{"id":"al4","items":1,"scope":"album/al4","title":"Shared"},)"
        R"({"id":"al1","items":2,"scope":"user/alice","title":"Trip 2023"},{"id":"al2","items":2,"scope":"user/alice","title":"roadtrip"}])";
    auto r = lib.call(lib.read, "list_albums");
    EXPECT_FALSE(is_error(r));
    // An array is no structured content for the SDK's clients: only the text carries it.
    EXPECT_EQ(r.find("structuredContent"), nullptr);
    EXPECT_EQ(compact(mcp_test::parse(result_text(r))), alice);
    EXPECT_EQ(result_text(r), json::to_json(mcp_test::parse(alice), json::Style::Indented));
    EXPECT_EQ(compact(mcp_test::parse(result_text(lib.call(lib.bob_device, "list_albums")))),
              R"([{"id":"bal","items":1,"scope":"user/bob","title":"Bob trip"}])");

    ASSERT_TRUE(pixoraserver::server::handlers::auth::create_user_record(lib.db(), "carol", "carol password"));
    auto carol = pixoraserver::server::auth::issue_mcp_token(lib.db(), "carol", "read");
    ASSERT_TRUE(carol);
    EXPECT_EQ(result_text(lib.call(*carol, "list_albums")), "[]");
    EXPECT_EQ(item_ids(lib.call(*carol, "search_photos")), Ids{});
}

// The account that shared an album, once a co-owner revoked it, no longer has it listed:
// its title and count are no longer the caller's to read.
TEST(McpTools, ListAlbumsEndsWithMembershipOfTheOneWhoShared) {
    namespace albums = pixoraserver::server::handlers::albums;
    McpLibrary lib;
    ASSERT_TRUE(albums::set_member(lib.db(), "album/al4", "bob", pixoraserver_types::Role::Owner));
    ASSERT_TRUE(albums::remove_member(lib.db(), "album/al4", "alice"));
    EXPECT_EQ(compact(mcp_test::parse(result_text(lib.call(lib.read, "list_albums")))),
              R"([{"id":"al5","items":0,"scope":"user/alice","title":"Empty"},)"
              R"({"id":"al1","items":2,"scope":"user/alice","title":"Trip 2023"},{"id":"al2","items":2,"scope":"user/alice","title":"roadtrip"}])");
}

// Anyone may keep entries naming any album id in their own scope; only the album's own scope
// holds its photos, so another user's entries never raise its count, shared or not.
TEST(McpTools, ListAlbumsCountsOnlyTheAlbumsOwnEntries) {
    McpLibrary lib;
    server_test::seed_push(lib.db(), "bob",
                           {server_test::seed_entry("al5", "b1", "bob"), server_test::seed_entry("al4", "b1", "bob")});
    EXPECT_EQ(compact(mcp_test::parse(result_text(lib.call(lib.read, "list_albums")))),
              R"([{"id":"al5","items":0,"scope":"user/alice","title":"Empty"},{"id":"al4","items":1,"scope":"album/al4","title":"Shared"},)"
              R"({"id":"al1","items":2,"scope":"user/alice","title":"Trip 2023"},{"id":"al2","items":2,"scope":"user/alice","title":"roadtrip"}])");
}

// An album's count leaves out the entries whose item is in the trash, in a shared album too.
TEST(McpTools, ListAlbumsCountsNoItemInTheTrash) {
    McpLibrary lib;
    std::vector<pixoraserver_types::Row> trashed;
    for (const char* id : {"a2", "a7"}) {
        auto row = server_test::seed_item(id, "alice");
        row.rev = server_test::query_int(lib.db(), "SELECT rev FROM items WHERE id = ?", id);
        row.deleted_at = 1'700'001'000;
        trashed.emplace_back(std::move(row));
    }
    server_test::seed_push(lib.db(), "alice", trashed);
    EXPECT_EQ(compact(mcp_test::parse(result_text(lib.call(lib.read, "list_albums")))),
              R"([{"id":"al5","items":0,"scope":"user/alice","title":"Empty"},{"id":"al4","items":0,"scope":"album/al4","title":"Shared"},)"
              R"({"id":"al1","items":1,"scope":"user/alice","title":"Trip 2023"},{"id":"al2","items":2,"scope":"user/alice","title":"roadtrip"}])");
}

// Items and albums each within the row cap may still come to hundreds of megabytes in one
// answer (500 items of large captions, or as many albums of large titles as a user makes),
// built twice over (text block and structured content) in one message. Past the bound the
// tool answers an error result, and a search for fewer items gets through.
TEST(McpTools, AnswersPastTheBoundAreRefused) {
    McpLibrary lib;
    ASSERT_TRUE(pixoraserver::server::handlers::auth::create_user_record(lib.db(), "carol", "carol password"));
    auto carol = pixoraserver::server::auth::issue_mcp_token(lib.db(), "carol", "read");
    ASSERT_TRUE(carol);
    std::vector<pixoraserver_types::Row> rows;
    for (int i = 0; i < 12; ++i) {
        auto it = server_test::seed_item("c" + std::to_string(i), "carol");
        it.caption = std::string(900'000, 'c');
        rows.emplace_back(std::move(it));
        auto al = server_test::seed_album("cal" + std::to_string(i), "carol");
        al.title = std::string(900'000, 't');
        rows.emplace_back(std::move(al));
    }
    server_test::seed_push(lib.db(), "carol", rows);

    struct Case {
        const char* tool;
        const char* args;
        const char* refusal;  // nullptr: answered
    } cases[] = {
        {"search_photos", R"({"limit": 500})", "too large: search answer too large: ask for fewer items"},
        {"search_photos", R"({"limit": 12, "text": "c"})", "too large: search answer too large: ask for fewer items"},
        {"search_photos", R"({"limit": 11})", nullptr},
        {"list_albums", "{}", "too large: album list too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        auto r = lib.call(*carol, c.tool, c.args);
        if (c.refusal) {
            EXPECT_TRUE(is_error(r));
            const std::string text = result_text(r);
            EXPECT_EQ(text.size() < 200 ? text : std::to_string(text.size()) + " bytes of text", c.refusal);
        } else {
            EXPECT_FALSE(is_error(r));
            EXPECT_EQ(item_ids(r).size(), 11u);
        }
    }
}

// A text or album filter longer than a match pattern may be is refused as the caller's
// argument, not as a database failure; one a byte shorter is still searched.
TEST(McpTools, OverlongFilterTextsAreRefusedAsArguments) {
    McpLibrary lib;
    const std::size_t longest = 50'000 - 2;  // the pattern adds a "%" on either side
    struct Case {
        const char* key;
        std::size_t bytes;
        const char* refusal;  // nullptr: answered
    } cases[] = {
        {"text", longest, nullptr},
        {"text", longest + 1, "invalid: text too long"},
        {"text", 100'000, "invalid: text too long"},
        {"album", longest, nullptr},
        {"album", longest + 1, "invalid: album too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(c.bytes) + " bytes");
        auto r = lib.call(lib.read, "search_photos", std::string(R"({")") + c.key + R"(": ")" +
                                                         std::string(c.bytes, 'x') + R"("})");
        if (c.refusal) {
            EXPECT_TRUE(is_error(r));
            EXPECT_EQ(result_text(r), c.refusal);
        } else {
            EXPECT_FALSE(is_error(r)) << result_text(r);
            EXPECT_TRUE(item_ids(r).empty());
        }
    }
}

TEST(McpTools, GetPhotoInfo) {
    McpLibrary lib;
    const std::string a1 =
        R"({"camera":"Canon","caption":"Beaches of the north","duration_ms":null,"favorite":true,"filename":"IMG_001.jpg",)"
        R"("height":3000,"id":"a1","kind":"photo","lat":1.5,"lon":-2.25,"taken_at":1700000900,"width":4000})";
    const std::string a4 =
        R"({"camera":null,"caption":"sunset","duration_ms":null,"favorite":false,"filename":null,)"
        R"("height":null,"id":"a4","kind":"photo","lat":null,"lon":null,"taken_at":1700000600,"width":null})";
    const std::string a5_caption = R"("caption":"")";
    auto r = lib.call(lib.read, "get_photo_info", R"({"id": "a1"})");
    EXPECT_EQ(compact(*r.find("structuredContent")), a1);
    EXPECT_EQ(compact(*lib.call(lib.read, "get_photo_info", R"({"id": "a4"})").find("structuredContent")), a4);
    EXPECT_NE(compact(lib.call(lib.read, "get_photo_info", R"({"id": "a5"})")).find(a5_caption), std::string::npos);
    struct Case {
        const char* args;
        const char* error;
    };
    for (const auto& c : {Case{R"({"id": 5})", "id is required"}, Case{"{}", "id is required"},
                          Case{R"({"id": "nope"})", "no such item"}, Case{R"({"id": "b1"})", "no such item"},
                          Case{R"({"id": "a6"})", "no such item"}}) {
        r = lib.call(lib.read, "get_photo_info", c.args);
        EXPECT_TRUE(is_error(r)) << c.args;
        EXPECT_EQ(compact(r), R"({"content":[{"text":")" + std::string(c.error) + R"(","type":"text"}],"isError":true})")
            << c.args;
    }
    for (const char* name : {"get_item_info", "Search_photos", ""}) {
        r = lib.call(lib.read, name);
        EXPECT_TRUE(is_error(r));
        EXPECT_EQ(result_text(r), "unknown tool: " + std::string(name));
    }
}

TEST(McpTools, WritesGoThroughTheStore) {
    McpLibrary lib;
    const auto albums_before = count(lib, "SELECT COUNT(*) FROM albums");
    struct Case {
        const std::string* token;
        const char* tool;
        const char* args;
        const char* error;
    };
    const std::vector<Case> refused{
        {&lib.read, "create_album", "{}", "token lacks the write scope"},
        {&lib.read, "create_album", R"({"title": "x"})", "token lacks the write scope"},
        {&lib.read_blank, "create_album", R"({"title": "x"})", "token lacks the write scope"},
        {&lib.no_scopes, "add_to_album", "{}", "token lacks the write scope"},
        {&lib.read_write, "create_album", R"({"title": ""})", "title is required"},
        {&lib.read_write, "create_album", "{}", "title is required"},
        {&lib.read_write, "create_album", R"({"title": 5})", "title is required"},
        {&lib.read_write, "add_to_album", R"({"album_id": "al1"})", "album_id and item_id are required"},
        {&lib.read_write, "add_to_album", R"({"album_id": "al1", "item_id": 5})", "album_id and item_id are required"},
        {&lib.read_write, "add_to_album", R"({"album_id": "bal", "item_id": "a1"})", "no such album"},
        {&lib.read_write, "add_to_album", R"({"album_id": "al3", "item_id": "a1"})", "no such album"},
        {&lib.read_write, "add_to_album", R"({"album_id": "nope", "item_id": "a1"})", "no such album"},
        // the store's own rule: bob's private item cannot be placed in alice's album
        {&lib.read_write, "add_to_album", R"({"album_id": "al1", "item_id": "b1"})", "rejected: RoleDenied"},
    };
    for (const auto& c : refused) {
        const auto r = lib.call(*c.token, c.tool, c.args);
        EXPECT_TRUE(is_error(r)) << c.args;
        EXPECT_EQ(result_text(r), c.error) << c.tool << " " << c.args;
    }
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM albums"), albums_before);
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM album_items WHERE item_id = 'b1' AND album_id = 'al1'"), 0);

    // Two blanks are a title.
    auto r = lib.call(lib.read_write, "create_album", R"({"title": "  "})");
    ASSERT_FALSE(is_error(r)) << compact(r);
    const std::string id = *r.find("structuredContent")->find("album_id")->as_string();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(compact(r), R"({"content":[{"text":"{\n  \"album_id\": \")" + id +
                              R"(\"\n}","type":"text"}],"structuredContent":{"album_id":")" + id + "\"}}");
    auto albums = mcp_test::parse(result_text(lib.call(lib.read, "list_albums")));
    EXPECT_EQ(compact(albums.as_array()->front()),
              R"({"id":")" + id + R"(","items":0,"scope":"user/alice","title":"  "})");

    r = lib.call(lib.read_write, "add_to_album", R"({"album_id": ")" + id + R"(", "item_id": "a1"})");
    EXPECT_EQ(compact(*r.find("structuredContent")), R"({"ok":true})");
    albums = mcp_test::parse(result_text(lib.call(lib.read, "list_albums")));
    EXPECT_EQ(compact(*albums.as_array()->front().find("items")), "1");
    // Into the shared album's own scope, with the device token.
    r = lib.call(lib.device, "add_to_album", R"({"album_id": "al4", "item_id": "a2"})");
    EXPECT_FALSE(is_error(r)) << compact(r);
    EXPECT_EQ(server_test::query_text(lib.db(), "SELECT scope FROM album_items WHERE album_id = 'al4' AND item_id = 'a2'"),
              "album/al4");
    EXPECT_EQ(item_ids(lib.call(lib.read, "search_photos", R"({"album": "Shared"})")), (Ids{"a2", "a7"}));

    // The rows carry store revisions and reach sync clients like any other change.
    auto changes = [&](const char* scope, const char* table) {
        const auto a = server_test::http(
            lib.port(), "POST", "/api/sync/changes",
            R"({"schema":1,"scope":")" + std::string(scope) + R"(","table":")" + table + R"(","since_rev":0,"limit":1000})",
            server_test::bearer(lib.device));
        EXPECT_EQ(a.code, 200) << a.body;
        return a.body;
    };
    const auto album_rev =
        server_test::query_int(lib.db(), "SELECT rev FROM albums WHERE id = ?", id);
    EXPECT_GT(album_rev, 0);
    EXPECT_NE(changes("user/alice", "albums").find(R"({"id":")" + id + R"(","owner":"alice","rev":)" +
                                                 std::to_string(album_rev) + R"(,"scope":"user/alice","title":"  "})"),
              std::string::npos);
    EXPECT_NE(changes("user/alice", "album_items").find(R"("added_by":"alice","album_id":")" + id + R"(","item_id":"a1","rev":)"),
              std::string::npos);
    EXPECT_NE(changes("album/al4", "album_items").find(R"("added_by":"alice","album_id":"al4","item_id":"a2","rev":2,"scope":"album/al4")"), std::string::npos);
}

TEST(McpTools, AcceptedWritesWakeNotifyPolls) {
    McpLibrary lib;
    auto notify = [&](const std::string& cursor) {
        return server_test::http(lib.port(), "GET", "/api/sync/notify?scopes=user/alice&cursors=" + cursor, "",
                                 server_test::bearer(lib.device));
    };
    const auto first = mcp_test::parse(notify("-1").body);
    const auto* updated = first.find("updated");
    ASSERT_TRUE(updated && updated->as_array() && updated->as_array()->size() == 1) << compact(first);
    const std::string rev = compact(*updated->as_array()->front().find("high_rev"));

    const auto started = std::chrono::steady_clock::now();
    auto poll = std::async(std::launch::async, [&] { return notify(rev); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = lib.call(lib.read_write, "add_to_album", R"({"album_id": "al1", "item_id": "b1"})");
    ASSERT_EQ(result_text(r), "rejected: RoleDenied");
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    r = lib.call(lib.read_write, "create_album", R"({"title": "new"})");
    ASSERT_FALSE(is_error(r));
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto a = poll.get();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(a.code, 200);
    EXPECT_NE(a.body.find(R"("scope":"user/alice")"), std::string::npos) << a.body;
}

// A tools/call answer is written straight from the tool's value; its bytes are those of the
// generic encoding of the same result (the text block escaped, the structured content only
// for an object), for results with items, arrays, escapes written twice, errors and ids.
TEST(McpTools, ToolAnswersAreTheGenericEncodingByteForByte) {
    McpLibrary lib;
    const std::string title = "Trip \\\"q\\\"\\n\\t\\\\ \u00e9 \\u0001";
    ASSERT_FALSE(is_error(lib.call(lib.read_write, "create_album", R"({"title": ")" + title + R"("})")));
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"1", R"({"name":"search_photos","arguments":{}})"},
        {"\"x\"", R"({"name":"search_photos","arguments":{"kind":"video"}})"},
        {"-7", R"({"name":"list_albums","arguments":{}})"},
        {"2", R"({"name":"get_photo_info","arguments":{"id":"a1"}})"},
        {"3", R"({"name":"get_photo_info","arguments":{"id":"nope"}})"},
        {"4", R"({"name":"no_such_tool","arguments":{}})"},
        {"5", R"({"name":"create_album","arguments":{"title":"x"}})"},
    };
    for (const auto& [id, params] : calls) {
        const auto a = lib.post(lib.read, R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + params + "}");
        ASSERT_EQ(a.code, 200) << params << ": " << a.body;
        const json::Value result = *mcp_test::parse(a.body).find("result");
        mcp::protocol::ToolCallResponse r;
        if (is_error(result)) {
            r = pixoraserver::server::mcp_server::tools::tool_error(result_text(result));
        } else {
            r = mcp::protocol::tool_result_from_json(mcp_test::parse(result_text(result)));
            if (!r.structured_content->is_object()) r.structured_content.reset();
        }
        auto want = pixoraserver::server::mcp_server::response_to_json(
            pixoraserver::server::mcp_server::finish_tool_call(mcp_test::parse(id), std::move(r)));
        ASSERT_TRUE(want);
        EXPECT_EQ(a.body, json::to_json(*want)) << params;
    }
    EXPECT_NE(lib.post(lib.read, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_albums"}})").body.find("\\\\\\\"q"),
              std::string::npos);
}

TEST(McpTools, ConcurrentMixedCalls) {
    McpLibrary lib;
    std::atomic<int> not_ok{0}, tool_errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string body;
                const std::string id = std::to_string(t * 100 + i);
                switch (i % 6) {
                    case 0: body = R"({"name":"search_photos","arguments":{"text":"beach","kind":"photo"}})"; break;
                    case 1: body = R"({"name":"list_albums"})"; break;
                    case 2: body = R"({"name":"get_photo_info","arguments":{"id":"a1"}})"; break;
                    case 3: body = R"({"name":"create_album","arguments":{"title":"c)" + id + R"("}})"; break;
                    case 4: body = R"({"name":"add_to_album","arguments":{"album_id":"al2","item_id":"f)" + std::to_string(i) + R"("}})"; break;
                    default: body = R"({"name":"search_photos","arguments":{"album":"trip","limit":5}})"; break;
                }
                const auto a = lib.post(t % 2 ? lib.read_write : lib.device,
                                        R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":)" + body + "}");
                if (a.code != 200) ++not_ok;
                else if (a.body.find(R"("isError":true)") != std::string::npos) ++tool_errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(not_ok.load(), 0);
    EXPECT_EQ(tool_errors.load(), 0);
    EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM albums WHERE title LIKE 'c%'"), 16 * 8);
}

}  // namespace

// A write tool whose caller's account was deleted after the endpoint accepted the token
// writes nothing into the library the name leaves behind.
TEST(McpTools, WritesOfAnAccountDeletedAfterItsTokenCheckAreRefused) {
    server_test::TestState ts;
    auto& state = *ts.state;
    ASSERT_TRUE(pixoraserver::server::handlers::auth::create_user_record(state.db, "dora", "dora password"));
    server_test::seed_push(state.db, "dora",
                           {server_test::seed_item("d1", "dora"), server_test::seed_album("dal", "dora")});
    // The endpoint's token check passed; the account goes before the tool writes.
    const pixoraserver::server::mcp_server::McpCaller caller{"dora", true};
    ASSERT_TRUE(pixoraserver::server::handlers::admin::delete_user_record(state.db, "dora"));
    struct Case {
        const char* tool;
        const char* args;
    };
    const Case cases[] = {{"create_album", R"({"title": "late"})"}, {"add_to_album", R"({"album_id": "dal", "item_id": "d1"})"}};
    const auto gen = state.notifier.current();
    for (const auto& c : cases) {
        const auto args = mcp_test::parse(c.args);
        pixoraserver::server::mcp_server::tools::Arguments map;
        for (const auto& [k, v] : *args.as_object()) map.emplace(k, v);
        auto r = pixoraserver::server::mcp_server::tools::run_tool(state, caller, {c.tool, std::move(map)});
        ASSERT_FALSE(r) << c.tool;
        EXPECT_EQ(r.error(), "unknown or revoked token") << c.tool;
    }
    EXPECT_EQ(server_test::query_int(state.db, "SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(server_test::query_int(state.db, "SELECT COUNT(*) FROM album_items"), 0);
    EXPECT_EQ(state.notifier.current(), gen);
}

// Nor into the library of an account made under the name since: the token opened the old one.
TEST(McpTools, WritesOfAnAccountReplacedAfterItsTokenCheckAreRefused) {
    server_test::TestState ts;
    auto& state = *ts.state;
    ASSERT_TRUE(pixoraserver::server::handlers::auth::create_user_record(state.db, "dora", "dora password"));
    server_test::seed_push(state.db, "dora",
                           {server_test::seed_item("d1", "dora"), server_test::seed_album("dal", "dora")});
    auto token = pixoraserver::server::auth::issue_mcp_token(state.db, "dora", "read,write");
    ASSERT_TRUE(token);
    auto principal = pixoraserver::server::auth::authenticate_token(state.db, *token);
    ASSERT_TRUE(principal && *principal);
    const pixoraserver::server::mcp_server::McpCaller caller{"dora", true, (*principal)->account_id};
    ASSERT_TRUE(pixoraserver::server::handlers::admin::delete_user_record(state.db, "dora"));
    ASSERT_TRUE(pixoraserver::server::handlers::auth::create_user_record(state.db, "dora", "new dora"));
    const auto gen = state.notifier.current();
    for (const auto& [tool, args_text] : {std::pair{"create_album", R"({"title": "late"})"},
                                          std::pair{"add_to_album", R"({"album_id": "dal", "item_id": "d1"})"}}) {
        const auto args = mcp_test::parse(args_text);
        pixoraserver::server::mcp_server::tools::Arguments map;
        for (const auto& [k, v] : *args.as_object()) map.emplace(k, v);
        auto r = pixoraserver::server::mcp_server::tools::run_tool(state, caller, {tool, std::move(map)});
        ASSERT_FALSE(r) << tool;
        EXPECT_EQ(r.error(), "unknown or revoked token") << tool;
    }
    EXPECT_EQ(server_test::query_int(state.db, "SELECT COUNT(*) FROM albums"), 1);
    EXPECT_EQ(server_test::query_int(state.db, "SELECT COUNT(*) FROM album_items"), 0);
    EXPECT_EQ(state.notifier.current(), gen);
}
