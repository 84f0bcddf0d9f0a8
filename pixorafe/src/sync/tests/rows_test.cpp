// Upsert and read-back of the six syncable tables.

#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/rows.hpp"

#include "rows_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace pixorafe::sync::replica {
namespace {

using namespace pixorafe::sync::testing;

// Gives each test its own directory and a replica opened in it, since gtest builds a new fixture
// object per test. Tests can therefore reuse ids such as "i1" without meeting each other's rows.
class ReplicaRows : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_replica(dir_ / "replica.sqlite");
        // A fatal failure in SetUp keeps gtest from running the test body, so r() is not called on
        // an empty optional.
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        r_.emplace(std::move(*opened));
    }
    Replica& r() { return *r_; }

    // Reads the single row of `table` through row_from_sql on "SELECT *".
    ReplicaResult<Row> read_one(SyncTable table) {
        auto st = r().conn().prepare(fmt::format("SELECT * FROM {}", table.name()));
        EXPECT_TRUE(st.has_value());
        // step() yields a result holding a bool: the dereference gives that bool, which is false
        // when the table has no row. The statement must stand on a row before row_from_sql reads
        // it.
        EXPECT_TRUE(*st->step());
        return row_from_sql(table, *st);
    }

    // Declared before r_, so that the replica is destroyed first and its directory after it.
    TempDir dir_;
    std::optional<Replica> r_;
};

TEST_F(ReplicaRows, EveryTableRoundTrips) {
    // Listed in the order the read loop below produces: table by table, and by key within a table,
    // except for the two items. A new row has to keep to that order or the final comparison fails.
    const Row rows[] = {Row(full_item("i-full")),
                        Row(item("i-bare")),
                        Row(album("a1", "album/a1")),
                        Row(AlbumRow{"a2", "bob", "Gone", "user/bob", 7, 1700000999}),
                        Row(album_item("a1", "i1", "album/a1")),
                        Row(tag("t1")),
                        Row(TagRow{"t2", "ann", "no colour", std::nullopt, 3, std::nullopt}),
                        Row(item_tag("t1", "i1")),
                        Row(ItemTagRow{"t1", "i2", 5, 6, 7}),
                        Row(activity("album/a1", 4)),
                        Row(ActivityRow{"album/a1", 5, "bob", ActivityAction::ScopeClosed, std::nullopt,
                                        std::string("closed"), 9})};
    for (const Row& row : rows) ASSERT_TRUE(apply_row(r(), row)) << outbox_row_id(row);
    std::vector<Row> back;
    for (SyncTable t : {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Tags,
                        SyncTable::ItemTags, SyncTable::Activity}) {
        auto loaded = load_table_rows(r(), t);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
        back.insert(back.end(), loaded->begin(), loaded->end());
    }
    std::vector<Row> expected(std::begin(rows), std::end(rows));
    // load_table_rows sorts by key: "i-bare" before "i-full".
    std::swap(expected[0], expected[1]);
    EXPECT_EQ(back, expected);
    // Absent optionals are stored as NULL.
    EXPECT_EQ(column_texts(r(), "SELECT lat FROM items WHERE id = 'i-bare'"), std::vector<std::string>{"NULL"});
    // The next two checks look at the stored form, which a round trip alone would not reveal: the
    // kind is kept as lower-case text and the flag as the integer 1.
    EXPECT_EQ(column_texts(r(), "SELECT kind FROM items WHERE id = 'i-full'"), std::vector<std::string>{"video"});
    EXPECT_EQ(column_texts(r(), "SELECT favorite FROM items WHERE id = 'i-full'"), std::vector<std::string>{"1"});
}

TEST_F(ReplicaRows, UpsertRules) {
    struct Case {
        const char* name;
        std::vector<Row> writes;
        SyncTable table;
        Row expected;
    };
    // All three share the id "i1" and differ in rev and caption. Writing rev 6 and then rev 2 must
    // leave rev 2, so the upsert goes by arrival order and does not compare revisions.
    ItemRow cap1 = item("i1", "user/ann", 5), cap2 = item("i1", "user/ann", 6), older = item("i1", "user/ann", 2);
    cap1.caption = "first";
    cap2.caption = "second";
    older.caption = "older";
    // Same scope and same rev, 3, but another author and detail. The second write must succeed and
    // still leave the first entry as it was.
    ActivityRow act1 = activity("album/x", 3, "ann"), act2 = activity("album/x", 3, "bob");
    act2.detail = "different";
    // The tombstone carries rev 3 against the stored 4 and still replaces it. The deleted album
    // stays as a row with deleted_at set; it is not removed from the table.
    AlbumRow al1 = album("a1", "album/a1", 4), al2 = album("a1", "album/a1", 3);
    al2.title = "Renamed";
    al2.deleted_at = 42;
    ItemTagRow it1 = item_tag("t", "i", 1), it2 = item_tag("t", "i", 2);
    it2.removed_at = 99;
    const Case cases[] = {
        {"later caption wins", {Row(cap1), Row(cap2)}, SyncTable::Items, Row(cap2)},
        {"older rev still replaces", {Row(cap2), Row(older)}, SyncTable::Items, Row(older)},
        {"activity entry is never replaced", {Row(act1), Row(act2)}, SyncTable::Activity, Row(act1)},
        {"album tombstone replaces", {Row(al1), Row(al2)}, SyncTable::Albums, Row(al2)},
        {"tag assignment removal replaces", {Row(it1), Row(it2)}, SyncTable::ItemTags, Row(it2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse ids, and the size check below expects exactly one row, so the tables
        // they write to are emptied first.
        ASSERT_TRUE(r().conn().exec("DELETE FROM items; DELETE FROM activity; DELETE FROM albums; DELETE FROM item_tags"));
        for (const Row& w : c.writes) ASSERT_TRUE(apply_row(r(), w));
        auto rows = load_table_rows(r(), c.table);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0], c.expected);
    }
}

// A pulled item that differs from the stored one in a single field, or in its revision alone
// (what a client reads back after its own push), is stored exactly as pulled.
TEST_F(ReplicaRows, AnItemPulledAgainIsStoredAsPulledWhicheverFieldMoved) {
    using Change = void (*)(ItemRow&);
    // Each change must produce a value that differs from full_item's, or its case would only
    // repeat the revision one. Some differ narrowly on purpose: "pixel" from "Pixel" by case,
    // "cafe" by its accent, and lat by 0.000001. Setting nullopt checks that a stored value gives
    // way to NULL.
    const std::pair<const char*, Change> changes[] = {
        {"only the revision", [](ItemRow&) {}},
        {"owner", [](ItemRow& x) { x.owner = "bob"; }},
        {"scope", [](ItemRow& x) { x.scope = "user/bob"; }},
        {"kind", [](ItemRow& x) { x.kind = ItemKind::Photo; }},
        {"taken_at", [](ItemRow& x) { x.taken_at += 1; }},
        {"tz_offset_min", [](ItemRow& x) { x.tz_offset_min = std::nullopt; }},
        {"filename", [](ItemRow& x) { x.filename = "IMG_0002.MOV"; }},
        {"orig_hash", [](ItemRow& x) { x.orig_hash = std::string(64, 'f'); }},
        {"avif_hash", [](ItemRow& x) { x.avif_hash = std::nullopt; }},
        {"mkv_hash", [](ItemRow& x) { x.mkv_hash = std::string(64, '0'); }},
        {"thumb_hash", [](ItemRow& x) { x.thumb_hash = std::nullopt; }},
        {"preview_hash", [](ItemRow& x) { x.preview_hash = std::string(64, '1'); }},
        {"placehash", [](ItemRow& x) { x.placehash = "other"; }},
        {"width", [](ItemRow& x) { x.width = 3024; }},
        {"height", [](ItemRow& x) { x.height = std::nullopt; }},
        {"duration_ms", [](ItemRow& x) { x.duration_ms = 12346; }},
        {"lat", [](ItemRow& x) { x.lat = 52.500001; }},
        {"lon", [](ItemRow& x) { x.lon = std::nullopt; }},
        {"camera", [](ItemRow& x) { x.camera = "pixel"; }},
        {"caption", [](ItemRow& x) { x.caption = "cafe"; }},
        {"favorite", [](ItemRow& x) { x.favorite = false; }},
        {"rotation", [](ItemRow& x) { x.rotation = 0; }},
        {"deleted_at", [](ItemRow& x) { x.deleted_at = std::nullopt; }},
    };
    const ItemRow held = [] {
        ItemRow x = full_item("i1");
        x.rev = 5;
        return x;
    }();
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r().conn().exec("DELETE FROM items"));
        ASSERT_TRUE(apply_row(r(), Row(held)));
        ItemRow pulled = held;
        // Moves rev from 5 to 9 in each case, so the first entry, whose change does nothing, tests
        // a row that differs in its revision alone.
        pulled.rev = 9;
        change(pulled);
        ASSERT_TRUE(apply_row(r(), Row(pulled)));
        auto rows = load_table_rows(r(), SyncTable::Items);
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0], Row(pulled));
    }
    // A bare item filled in by a later pull, and emptied again.
    for (const ItemRow& pulled : {full_item("i2"), item("i2")}) {
        // The full row goes in first, with its caption; the bare row then has the same id and the
        // same rev, 1, and its missing caption must overwrite the stored one with NULL.
        ASSERT_TRUE(apply_row(r(), Row(pulled)));
        auto back = column_texts(r(), "SELECT caption FROM items WHERE id = 'i2'");
        EXPECT_EQ(back, std::vector<std::string>{pulled.caption ? *pulled.caption : "NULL"});
    }
    // After the repeated upserts, SQLite checks the file's structure and that index entries still
    // match their rows. It answers with the single row "ok" when it finds no problem.
    EXPECT_EQ(column_texts(r(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(ReplicaRows, ReadBackRulesOnStoredValues) {
    struct Case {
        const char* update;
        std::function<void(const ItemRow&)> check;
    };
    // Integers wider than their field keep only the low bits: 256 becomes 0 in rotation,
    // 4294967297 (2^32 + 1) becomes 1 in width, and 4294967295 becomes -1 in the signed offset. A
    // stored -1 reads as the largest unsigned 64-bit value. Kinds match by exact case, and the
    // unknown ones tried here read as Photo. The byte FF is not valid UTF-8, so it comes back as
    // the replacement character, EF BF BD.
    const Case cases[] = {
        {"favorite = 5", [](const ItemRow& x) { EXPECT_TRUE(x.favorite); }},
        {"rotation = 256", [](const ItemRow& x) { EXPECT_EQ(x.rotation, 0); }},
        {"rotation = 90", [](const ItemRow& x) { EXPECT_EQ(x.rotation, 90); }},
        {"width = 4294967297", [](const ItemRow& x) { EXPECT_EQ(x.width, 1u); }},
        {"tz_offset_min = 4294967295", [](const ItemRow& x) { EXPECT_EQ(x.tz_offset_min, -1); }},
        {"kind = 'VIDEO'", [](const ItemRow& x) { EXPECT_EQ(x.kind, ItemKind::Photo); }},
        {"kind = 'video'", [](const ItemRow& x) { EXPECT_EQ(x.kind, ItemKind::Video); }},
        {"kind = 'movie'", [](const ItemRow& x) { EXPECT_EQ(x.kind, ItemKind::Photo); }},
        {"duration_ms = -1", [](const ItemRow& x) { EXPECT_EQ(x.duration_ms, UINT64_MAX); }},
        {"caption = CAST(X'6361FF' AS TEXT)", [](const ItemRow& x) { EXPECT_EQ(x.caption, "ca\xEF\xBF\xBD"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        ASSERT_TRUE(r().conn().exec("DELETE FROM items"));
        ASSERT_TRUE(apply_row(r(), Row(item("i1"))));
        // Plain SQL goes past apply_row, which can only write what an ItemRow is able to hold.
        ASSERT_TRUE(r().conn().exec(fmt::format("UPDATE items SET {}", c.update)));
        auto got = get_item(r(), "i1");
        ASSERT_TRUE(got.has_value()) << got.error().message();
        // Two layers: the outer result reports a failed read, the inner optional an id that is not
        // there.
        ASSERT_TRUE(got->has_value());
        c.check(**got);
    }
}

TEST_F(ReplicaRows, ReadFailures) {
    // A required text that is NULL.
    ASSERT_TRUE(r().conn().exec("INSERT INTO tags (id, owner, name, color, rev) VALUES ('t1', NULL, 'n', NULL, NULL)"));
    auto t = read_one(SyncTable::Tags);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), "sqlite: cannot read a text column");
    // Repairs only the owner, so the same row now shows how the remaining NULLs read: an optional
    // text as absent, an integer as 0.
    ASSERT_TRUE(r().conn().exec("UPDATE tags SET owner = 'ann'"));
    auto t2 = read_one(SyncTable::Tags);
    ASSERT_TRUE(t2.has_value());
    EXPECT_EQ(std::get<TagRow>(t2->data).color, std::nullopt);
    EXPECT_EQ(std::get<TagRow>(t2->data).rev, 0) << "a NULL integer reads as 0";

    // An unknown activity action.
    ASSERT_TRUE(r().conn().exec(
        "INSERT INTO activity (scope, rev, author, action, created_at) VALUES ('album/x', 1, 'ann', 'archive', 1)"));
    auto a = read_one(SyncTable::Activity);
    ASSERT_FALSE(a.has_value());
    // Unlike an unknown item kind, which falls back to Photo, an unknown action rejects the row.
    EXPECT_EQ(a.error().kind(), ReplicaError::Kind::BadRow);
    EXPECT_EQ(a.error().message(),
              "bad replica row: unknown variant `archive`, expected one of `add`, `remove`, `rename`, `join`, "
              "`leave`, `scope_closed`");

    // A column the query lacks.
    ASSERT_TRUE(apply_row(r(), Row(item("i1"))));
    auto st = r().conn().prepare("SELECT id FROM items");
    ASSERT_TRUE(*st->step());
    auto missing = row_from_sql(SyncTable::Items, *st);
    ASSERT_FALSE(missing.has_value());
    // The query supplies id alone, so the read stops at owner, and the message names that column.
    EXPECT_EQ(missing.error().message(), "sqlite: the index is out of range (owner)");
}

TEST_F(ReplicaRows, ColumnsAreFoundByNameWhateverTheirOrder) {
    ItemRow x = full_item("i1");
    ASSERT_TRUE(apply_row(r(), Row(x)));
    // The columns are listed in reverse, so a decoder that read by position would put values into
    // the wrong fields.
    auto st = r().conn().prepare(
        "SELECT deleted_at, rotation, favorite, caption, camera, lon, lat, duration_ms, height, width, placehash, "
        "preview_hash, thumb_hash, mkv_hash, avif_hash, orig_hash, filename, tz_offset_min, taken_at, kind, rev, "
        "scope, owner, id FROM items");
    ASSERT_TRUE(*st->step());
    auto row = row_from_sql(SyncTable::Items, *st);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, Row(x));
}

// A statement that fails inside the transaction, and a COMMIT that fails (a deferred
// foreign key broken by a trigger), both leave nothing behind and a usable connection.
TEST_F(ReplicaRows, ApplyInTransactionRollsBackOnFailure) {
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open in SQLite, so
    // in_transaction() is false below only if apply_row_in_transaction rolls back itself. The
    // trigger is temporary: it belongs to this connection and not to the replica's stored schema.
    ASSERT_TRUE(r().conn().exec(
        "CREATE TEMP TRIGGER boom BEFORE INSERT ON items WHEN NEW.id = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
    auto f = apply_row_in_transaction(r(), Row(item("boom")));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind(), ReplicaError::Kind::Sqlite);
    EXPECT_FALSE(r().conn().in_transaction());

    ASSERT_TRUE(r().conn().exec("PRAGMA foreign_keys = ON"));
    // Inserting "late" succeeds, and the trigger then adds a child pointing at "nobody", a parent
    // that does not exist. Because the key is deferred, SQLite checks it only at COMMIT, which
    // makes the commit the step that fails.
    ASSERT_TRUE(r().conn().exec(
        "CREATE TEMP TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TEMP TABLE child (pid TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
        "CREATE TEMP TRIGGER dangling AFTER INSERT ON items WHEN NEW.id = 'late' BEGIN "
        "INSERT INTO child (pid) VALUES ('nobody'); END"));
    auto c = apply_row_in_transaction(r(), Row(item("late")));
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().message().find("FOREIGN KEY"), std::string::npos) << c.error().message();
    EXPECT_FALSE(r().conn().in_transaction());
    // Zero covers both failed writes: neither "boom" nor "late" may remain.
    EXPECT_EQ(count(r(), "items"), 0);
    // "fine" matches neither trigger's condition, so it can commit even though both triggers are
    // still in place.
    ASSERT_TRUE(apply_row_in_transaction(r(), Row(item("fine"))));
    EXPECT_EQ(count(r(), "items"), 1);
}

}  // namespace
}  // namespace pixorafe::sync::replica
