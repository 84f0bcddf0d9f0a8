/*
 * Checks how database rows become item, album, tag and link values and back, and who may read a
 * blob. Each test opens its own TestDb; the mapping tests write through the upsert functions or
 * raw SQL and read back through the find functions or a prepared statement. The finders return a
 * result that holds an optional: a failed result is a database or mapping error, an empty optional
 * is a row that does not exist, hence the double dereferences. The blob tests store their items
 * and album entries through apply_push, so access is judged on rows as a push leaves them.
 */
#include <gtest/gtest.h>

#include "pixoraserver_repo/blobs.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace repo_test;

// Each hash repeats a letter of its own, so two swapped hash columns would show up when the whole
// row is compared.
types::ItemRow full_item() {
    auto r = item("full", "a");
    r.rev = 7;
    r.kind = types::ItemKind::Video;
    r.tz_offset_min = -480;
    r.filename = "clip.mov";
    r.avif_hash = std::string(64, 'a');
    r.mkv_hash = std::string(64, 'b');
    r.thumb_hash = std::string(64, 'c');
    r.preview_hash = std::string(64, 'd');
    r.width = 4294967295u;
    r.height = 1080;
    // The largest unsigned 64-bit value does not fit SQLite's signed 64-bit integer, so this field
    // shows that the mapping brings such a number back without loss.
    r.duration_ms = 18446744073709551615ull;
    r.lat = 45.5;
    r.lon = -122.25;
    r.camera = "Cam";
    r.caption = "caption";
    r.favorite = true;
    r.rotation = 3;
    r.deleted_at = 1'700'000'900;
    return r;
}

TEST(RowMapping, ItemRoundTripsEveryField) {
    TestDb t;
    auto conn = db::connect(t.db);
    auto row = full_item();
    // The revision passed here must equal the 7 set in full_item: the argument is what gets
    // stored, and any other number would break the whole-row comparison below.
    ASSERT_TRUE(sync::upsert_item(*conn, row, 7));
    auto back = sync::find_item(*conn, "full");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, row);

    // The row is stored with revision 0 and compared whole, so optional fields left unset must
    // come back unset and not as zero or empty text.
    auto minimal = item("min", "a");
    ASSERT_TRUE(sync::upsert_item(*conn, minimal, 0));
    EXPECT_EQ(**sync::find_item(*conn, "min"), minimal);
    EXPECT_FALSE(*sync::find_item(*conn, "none"));
}

TEST(RowMapping, UpsertReplacesEveryColumnAndStoresTheGivenRevision) {
    TestDb t;
    auto conn = db::connect(t.db);
    ASSERT_TRUE(sync::upsert_item(*conn, full_item(), 5));
    auto moved = item("full", "b", "user/b");
    // A decoy: the row says 123 but the call passes 6, and 6 is what must be read back.
    moved.rev = 123;
    ASSERT_TRUE(sync::upsert_item(*conn, moved, 6));
    auto back = **sync::find_item(*conn, "full");
    EXPECT_EQ(back.owner, "b");
    EXPECT_EQ(back.scope, "user/b");
    EXPECT_FALSE(back.deleted_at);  // tombstone cleared
    EXPECT_FALSE(back.caption);
    EXPECT_EQ(back.rev, 6);

    auto a = album("al", "a", "user/a");
    a.rev = 50;
    // The first write is a tombstone by another owner in another scope. Comparing the whole row
    // after the second write shows that nothing of the first survives, the deletion mark included.
    ASSERT_TRUE(sync::upsert_album(*conn, tombstoned(a), 2));
    ASSERT_TRUE(sync::upsert_album(*conn, album("al", "b", "album/z", "New"), 3));
    auto want = album("al", "b", "album/z", "New");
    want.rev = 3;
    EXPECT_EQ(**sync::find_album(*conn, "al"), want);

    // An entry of an album that has no row is stored without complaint.
    ASSERT_TRUE(sync::upsert_album_item(*conn, album_item("nowhere", "i", "user/a"), 9));
    auto entry = **sync::find_album_item(*conn, "nowhere", "i");
    EXPECT_EQ(entry.rev, 9);
    EXPECT_EQ(entry.added_by, "a");

    ASSERT_TRUE(sync::upsert_tag(*conn, tag("t", "a"), 4));
    auto tg = **sync::find_tag(*conn, "t");
    EXPECT_EQ(tg.rev, 4);
    EXPECT_FALSE(tg.color);
    ASSERT_TRUE(sync::upsert_item_tag(*conn, tombstoned(item_tag("t", "i")), 8));
    ASSERT_TRUE(sync::upsert_item_tag(*conn, item_tag("t", "i"), 10));
    // One match means the second write both cleared removed_at and replaced revision 8 with 10.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM item_tags WHERE removed_at IS NULL AND rev = 10"), 1);
}

TEST(RowMapping, LooseColumnValues) {
    TestDb t;
    // Raw SQL is needed here because the row types cannot hold these values: a width of -1, a
    // rotation of 257 or an offset of 2^32.
    exec(t.db,
         "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, favorite, rotation, width, "
         "tz_offset_min) VALUES ('v1', 'a', 'user/a', 1, 'Video', 0, 'h', 'p', 2, 257, -1, 4294967296),"
         "('v2', 'a', 'user/a', 2, '', 0, 'h', 'p', 0, 0, NULL, NULL),"
         "('v3', 'a', 'user/a', 3, 'video', 0, 'h', 'p', 0, 0, NULL, NULL),"
         "('v4', 'a', 'user/a', 4, 'photo', 0, 12345, X'6869ff6869', 0, 0, NULL, NULL)");
    auto conn = db::connect(t.db);
    auto v1 = **sync::find_item(*conn, "v1");
    EXPECT_EQ(v1.kind, types::ItemKind::Photo);  // capital V reads as a photo
    // Stored as 2, so the reader does not insist on exactly 1.
    EXPECT_TRUE(v1.favorite);
    EXPECT_EQ(v1.rotation, 1);                    // low 8 bits of 257
    EXPECT_EQ(v1.width, 4294967295u);             // low 32 bits of -1
    EXPECT_EQ(v1.tz_offset_min, 0);               // low 32 bits of 2^32
    // An empty kind falls back to photo just as the misspelled one does; neither is reported as an
    // error.
    EXPECT_EQ((**sync::find_item(*conn, "v2")).kind, types::ItemKind::Photo);
    EXPECT_EQ((**sync::find_item(*conn, "v3")).kind, types::ItemKind::Video);
    auto v4 = **sync::find_item(*conn, "v4");
    EXPECT_EQ(v4.orig_hash, "12345");  // a number read as its decimal text
    EXPECT_EQ(v4.placehash, "hi\xef\xbf\xbdhi");  // invalid UTF-8 replaced

    // The table accepts NULL in both columns, but the reader treats them differently: a tag
    // without a name is an error, a tag without a color is a valid row with the optional unset.
    exec(t.db, "INSERT INTO tags (id, owner, name, color, rev) VALUES ('n', 'a', NULL, 'red', 1), ('c', 'a', 'x', NULL, 2)");
    auto no_name = sync::find_tag(*conn, "n");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().kind(), RepoError::Kind::Sqlite);
    auto no_color = sync::find_tag(*conn, "c");
    ASSERT_TRUE(no_color && *no_color);
    EXPECT_FALSE((*no_color)->color);

    exec(t.db, "INSERT INTO item_tags (tag_id, item_id, added_at, rev) VALUES ('c', 'x', NULL, NULL)");
    // In SQL a comparison with NULL is never true, so the row is left out even at cursor -1, which
    // lies below the first revision.
    auto page = sync::pull_changes(t.db, "a", pull_request("user/a", types::SyncTable::ItemTags, -1, 10));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->rows.size(), 0u);  // rev NULL is not above any cursor
}

TEST(RowMapping, ReadersFindColumnsByName) {
    TestDb t;
    auto conn = db::connect(t.db);
    ASSERT_TRUE(sync::upsert_album(*conn, album("al", "a", "user/a", "T"), 3));
    // Columns in another order than the table's, and one missing.
    auto st = conn->prepare("SELECT deleted_at, rev, scope, title, owner, id FROM albums");
    // The reader takes the statement's current row, so step must have produced one before
    // read_album_row is called.
    ASSERT_TRUE(st && *st->step());
    auto row = sync::read_album_row(*st);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_if<types::AlbumRow>()->title, "T");
    EXPECT_EQ(row->get_if<types::AlbumRow>()->rev, 3);
    // Only title is left out. The reader must fail on the absent column and not hand back an album
    // with an empty title.
    auto missing = conn->prepare("SELECT id, owner, scope, rev, deleted_at FROM albums");
    ASSERT_TRUE(missing && *missing->step());
    auto bad = sync::read_album_row(*missing);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RepoError::Kind::Sqlite);
}

// There are two ways to gain access: owning the item, or being a member of an album scope that has
// a live entry for it.
TEST(BlobReadable, OwnersAndMembersOfScopesHoldingTheItem) {
    TestDb t;
    const std::string h(64, 'e');
    auto it = item("i1", "a");
    it.thumb_hash = h;
    // Memberships come before the pushes to album/x, because a user without a membership row has
    // no role in an album scope.
    add_member(t.db, "album/x", "a", "owner");
    add_member(t.db, "album/x", "v", "viewer");
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("1", it)})));
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/x", {change("2", album("x", "a", "album/x")),
                                                                      change("3", album_item("x", "i1", "album/x"))})));
    EXPECT_TRUE(*blob_readable(t.db, "a", h));
    EXPECT_TRUE(*blob_readable(t.db, "v", h));
    EXPECT_FALSE(*blob_readable(t.db, "b", h));
    // A hash that no item names is unreadable even to a user who owns items.
    EXPECT_FALSE(*blob_readable(t.db, "a", std::string(64, 'f')));
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("album/x", {change("4", tombstoned(album_item("x", "i1", "album/x")))})));
    // Tombstoning the entry ends the viewer's access although the item itself is still live and v
    // is still a member.
    EXPECT_FALSE(*blob_readable(t.db, "v", h));
    ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("5", tombstoned(it))})));
    // A tombstoned item still counts for its owner, so the blob of a trashed item stays readable
    // to them.
    EXPECT_TRUE(*blob_readable(t.db, "a", h));
}

TEST(BlobReadable, EveryHashColumnCountsAndAnEmptyHashNone) {
    TestDb t;
    using Set = void (*)(types::ItemRow&, const std::string&);
    // Lambdas without captures convert to the plain function pointer Set, so the loop can fill one
    // column per round. A new hash column on items needs a line here to be covered.
    const std::pair<const char*, Set> columns[] = {
        {"orig", [](types::ItemRow& r, const std::string& v) { r.orig_hash = v; }},
        {"avif", [](types::ItemRow& r, const std::string& v) { r.avif_hash = v; }},
        {"mkv", [](types::ItemRow& r, const std::string& v) { r.mkv_hash = v; }},
        {"thumb", [](types::ItemRow& r, const std::string& v) { r.thumb_hash = v; }},
        {"preview", [](types::ItemRow& r, const std::string& v) { r.preview_hash = v; }},
    };
    int n = 0;
    for (const auto& [name, set] : columns) {
        // The hash differs per round, 64 times 'a' for n = 0 up to 64 times 'e' for n = 4. With a
        // shared hash, the item of an earlier round would make a later, ignored column pass.
        const std::string h(64, static_cast<char>('a' + n));
        auto it = item("c" + std::to_string(n), "a");
        set(it, h);
        ASSERT_TRUE(sync::apply_push(t.db, "a", push_request("user/a", {change("k" + std::to_string(n), it)})));
        EXPECT_TRUE(*blob_readable(t.db, "a", h)) << name;
        EXPECT_FALSE(*blob_readable(t.db, "b", h)) << name;
        ++n;
    }
    // Items whose optional hashes are empty do not make the empty hash readable.
    EXPECT_FALSE(*blob_readable(t.db, "a", ""));
}

}  // namespace
