// Local writes through the outbox, and adoption of the local library.

#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"

#include "rows_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <json/writer.hpp>
#include <sqlite-migrate/migrate.hpp>

#include <algorithm>

namespace pixorafe::sync::replica {
namespace {

using namespace pixorafe::sync::testing;

// Checks how a local edit becomes a pending outbox entry and a visible replica row together, and
// how adoption moves a local library to an account. The fixture opens a fresh replica per test.
// Tests write through outbox_enqueue, apply_row or adopt_library, then compare entries(), which
// reads the outbox table in queue order, with Entry values written out by hand. Expected
// idempotency keys are built from the device id read at set-up and the entry's sequence number.
// The last test needs no fixture, as it builds a replica at an earlier schema and opens it again
// to upgrade it.
struct Entry {
    std::int64_t seq;
    std::string scope, table, row_id, if_null, idem_key;
    bool operator==(const Entry&) const = default;
};

// GoogleTest prints Entry values through this operator when a comparison of entries() fails;
// without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.seq << " " << e.scope << " " << e.table << " " << e.row_id << " " << e.if_null << " "
              << e.idem_key << "}";
}

class Outbox : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so r() is not reached while r_ is
    // still empty.
    void SetUp() override {
        auto opened = open_replica(dir_ / "replica.sqlite");
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        r_.emplace(std::move(*opened));
        // Read once and kept, so key() gives the same prefix for the whole test, whatever a test
        // later does to the meta table.
        dev_ = *device_id(*r_);
    }
    Replica& r() { return *r_; }

    // Reads the table directly instead of through outbox_batch, so entries of different scopes
    // show up together, in the order of seq_local. A missing guard is read as the text NULL, which
    // keeps it apart from a stored JSON list.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        auto st = r().conn().prepare(
            "SELECT seq_local, scope, table_name, row_id, IFNULL(if_null, 'NULL') AS g, idem_key FROM outbox "
            "ORDER BY seq_local");
        while (*st->step())
            out.push_back(Entry{st->get_int("seq_local"), st->get_text("scope"), st->get_text("table_name"),
                                st->get_text("row_id"), st->get_text("g"), st->get_text("idem_key")});
        return out;
    }
    // The key is the device id, a dash and the entry's own sequence number, so it can be worked
    // out only once the number is known.
    std::string key(std::int64_t seq) const { return fmt::format("{}-{}", dev_, seq); }

    TempDir dir_;
    std::optional<Replica> r_;
    std::string dev_;
};

// Rows with a single key use it as it is. Link rows join their two keys with a slash, as in a1/i9,
// and an activity row joins its scope and number, so album/x with 12 gives album/x/12.
TEST_F(Outbox, RowIds) {
    struct Case {
        Row row;
        std::string id;
    } cases[] = {
        {Row(item("i1")), "i1"},
        {Row(album("a1", "album/a1")), "a1"},
        {Row(album_item("a1", "i9", "album/a1")), "a1/i9"},
        {Row(tag("t1")), "t1"},
        {Row(item_tag("t1", "i9")), "t1/i9"},
        {Row(activity("album/x", 12)), "album/x/12"},
    };
    for (const auto& c : cases) EXPECT_EQ(outbox_row_id(c.row), c.id);
}

TEST_F(Outbox, OnePendingEntryPerScopeTableRowAndGuard) {
    // guard and reversed name the same two columns in opposite order. The outbox stores the list
    // as JSON in the order given, so the two count as different guards and their entries stand
    // side by side.
    const std::vector<std::string> none, guard{"thumb_hash", "preview_hash"}, reversed{"preview_hash", "thumb_hash"};
    struct Step {
        std::string scope;
        Row row;
        std::vector<std::string> if_null;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Entry> expected;  // seq numbers relative to the first enqueue of the case
    };
    // The numbers follow the enqueues of a case, including those replaced later. In the first case
    // i1 takes 1, i2 takes 2 and i1 again takes 3 while entry 1 goes, which leaves 2 and 3.
    const Case cases[] = {
        {"same row twice: the newer replaces the older at the end of the queue",
         {{"user/ann", Row(item("i1")), none}, {"user/ann", Row(item("i2")), none}, {"user/ann", Row(item("i1")), none}},
         {{2, "user/ann", "items", "i2", "NULL", ""}, {3, "user/ann", "items", "i1", "NULL", ""}}},
        {"a guarded change stays beside an unguarded one",
         {{"user/ann", Row(item("i1")), none}, {"user/ann", Row(item("i1")), guard}},
         {{1, "user/ann", "items", "i1", "NULL", ""},
          {2, "user/ann", "items", "i1", R"(["thumb_hash","preview_hash"])", ""}}},
        {"the same guard replaces, another order does not",
         {{"user/ann", Row(item("i1")), guard}, {"user/ann", Row(item("i1")), reversed}, {"user/ann", Row(item("i1")), guard}},
         {{2, "user/ann", "items", "i1", R"(["preview_hash","thumb_hash"])", ""},
          {3, "user/ann", "items", "i1", R"(["thumb_hash","preview_hash"])", ""}}},
        {"two scopes give two entries",
         {{"user/ann", Row(item("i1")), none}, {"album/a1", Row(item("i1")), none}},
         {{1, "user/ann", "items", "i1", "NULL", ""}, {2, "album/a1", "items", "i1", "NULL", ""}}},
        {"same key in another table is another row",
         {{"user/ann", Row(item("x")), none}, {"user/ann", Row(tag("x")), none}},
         {{1, "user/ann", "items", "x", "NULL", ""}, {2, "user/ann", "tags", "x", "NULL", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying the table does not reset its counter in sqlite_sequence, so the numbers of the
        // next case go on from those of the case before.
        ASSERT_TRUE(r().conn().exec("DELETE FROM outbox"));
        // Stays 0 for the first case, because SQLite adds the outbox line to sqlite_sequence only
        // at the first insert. After that case it is 3, so expected entry 1 of the second case
        // becomes 4, with a key ending in -4.
        std::int64_t base = 0;
        {
            auto st = r().conn().prepare("SELECT seq FROM sqlite_sequence WHERE name = 'outbox'");
            if (*st->step()) base = st->get_int("seq");
        }
        for (const auto& s : c.steps) ASSERT_TRUE(outbox_enqueue(r(), s.scope, s.row, s.if_null));
        std::vector<Entry> want = c.expected;
        for (auto& e : want) {
            e.seq += base;
            e.idem_key = key(e.seq);
        }
        EXPECT_EQ(entries(), want);
    }
}

TEST_F(Outbox, EntryHoldsTheRowAsCompactJsonAndTheRowIsVisible) {
    ItemRow x = item("i1");
    x.favorite = true;
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(x)));
    auto body = column_texts(r(), "SELECT body FROM outbox");
    ASSERT_EQ(body.size(), 1u);
    // This compares with the same serializer the test links against, so it would still pass if the
    // format itself changed. The literal prefix below pins the field names and their order as
    // text.
    EXPECT_EQ(body[0], json::to_json(Row(x), json::Style::Compact));
    EXPECT_TRUE(body[0].starts_with(R"({"table":"items","row":{"id":"i1","owner":"ann")")) << body[0];
    EXPECT_EQ(*get_item(r(), "i1"), x);
    // Reads the entry back through the function that feeds a push: the row must survive the trip
    // through JSON, and a guard stored as NULL must come back as an empty list.
    auto batch = outbox_batch(r(), "user/ann", 10);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].row, Row(x));
    EXPECT_EQ((*batch)[0].idem_key, key((*batch)[0].seq_local));
    EXPECT_EQ((*batch)[0].attempts, 0);
    EXPECT_TRUE((*batch)[0].if_null.empty());
}

TEST_F(Outbox, IdempotencyKeyWithoutDeviceIdAndNumbersNeverReused) {
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("i1"))));
    // Takes away both the entry numbered 1 and the device id, so the next enqueue has neither to
    // lean on.
    ASSERT_TRUE(r().conn().exec("DELETE FROM outbox; DELETE FROM meta WHERE key = 'device_id'"));
    ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("i2"))));
    auto e = entries();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].seq, 2) << "a deleted number is not given out again";
    // With no device id the prefix is empty and the dash and number remain. The enqueue still
    // succeeds.
    EXPECT_EQ(e[0].idem_key, "-2");
}

// Each case breaks a later step of one enqueue: inserting the entry, writing its key by an update
// once the number exists, and the commit. For the commit, the trigger adds a child row without a
// parent under a deferred foreign key, which SQLite checks only when the transaction commits.
TEST_F(Outbox, FailureLeavesNeitherRowNorEntry) {
    struct Case {
        const char* name;
        const char* setup;
    } cases[] = {
        {"outbox insert fails",
         "CREATE TEMP TRIGGER f BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox full'); END"},
        {"key update fails",
         "CREATE TEMP TRIGGER f BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT, 'no key'); END"},
        {"commit fails",
         "PRAGMA foreign_keys = ON;"
         "CREATE TEMP TABLE parent (id TEXT PRIMARY KEY);"
         "CREATE TEMP TABLE child (pid TEXT REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TEMP TRIGGER f AFTER INSERT ON outbox BEGIN INSERT INTO child VALUES ('nobody'); END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Queued before the trigger exists, so there is an earlier state of both the row and its
        // entry that the failed enqueue has to leave in place.
        ASSERT_TRUE(outbox_enqueue(r(), "user/ann", Row(item("keep"))));
        ASSERT_TRUE(r().conn().exec(c.setup));
        ItemRow x = item("keep");
        x.caption = "changed";
        auto e = outbox_enqueue(r(), "user/ann", Row(x));
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error().kind(), ReplicaError::Kind::Sqlite);
        // SQLite keeps the transaction open when a commit fails on a deferred foreign key, so the
        // enqueue has to roll back itself. Left open, it would swallow the writes that follow on
        // this connection.
        EXPECT_FALSE(r().conn().in_transaction());
        EXPECT_EQ((*get_item(r(), "keep"))->caption, std::nullopt) << "old state kept";
        EXPECT_EQ(entries().size(), 1u) << "old entry kept";
        // Clears the rows as well as the trigger, because the next case queues the same item and
        // expects its caption to be unset and exactly one entry to remain.
        ASSERT_TRUE(r().conn().exec("DROP TRIGGER IF EXISTS temp.f; DROP TABLE IF EXISTS temp.child; "
                                    "DROP TABLE IF EXISTS temp.parent; DELETE FROM outbox; DELETE FROM items"));
    }
}

TEST_F(Outbox, ReadersOnEmptyTables) {
    // A missing row is a successful read with an empty optional, not an error, so callers have two
    // levels to check.
    EXPECT_EQ(*get_item(r(), "nope"), std::nullopt);
    EXPECT_TRUE(load_table_rows(r(), SyncTable::Albums)->empty());
}

TEST_F(Outbox, AdoptLibraryQueuesEveryRowToTheUserAndClearsCursors) {
    for (const Row& row : {Row(item("i1", "user/local", 3)), Row(item("i2", "user/local", 4)),
                           Row(item("i3", "album/a1", 5)), Row(album("a1", "album/a1", 2)),
                           Row(album_item("a1", "i1", "album/a1", 2)), Row(album_item("a1", "i2", "album/a1", 3)),
                           Row(tag("t1", 8)), Row(item_tag("t1", "i1", 9)), Row(activity("album/a1", 1)),
                           Row(activity("album/a1", 2)), Row(activity("album/a1", 3)), Row(activity("user/local", 1))})
        ASSERT_TRUE(apply_row(r(), row));
    // This entry belongs to the old scope. Since the scope is part of what makes entries replace
    // one another, queueing i1 for user/ann would not displace it; adoption has to remove it.
    ASSERT_TRUE(outbox_enqueue(r(), "user/local", Row(item("i1", "user/local", 3))));  // a stale pending change
    ASSERT_TRUE(r().conn().exec("INSERT INTO cursors (scope, table_name, last_rev) VALUES ('user/local', 'items', 9)"));
    const auto activity_before = load_table_rows(r(), SyncTable::Activity);

    ASSERT_TRUE(adopt_library(r(), "ann"));

    auto e = entries();
    // Three items, one album, two album items, one tag and one item tag make 8. The four activity
    // rows are not queued.
    ASSERT_EQ(e.size(), 8u);
    for (const auto& x : e) EXPECT_EQ(x.scope, "user/ann");
    std::vector<std::string> tables;
    for (const auto& x : e) tables.push_back(x.table);
    // Queue order is push order, so items, albums and tags go out before the link rows that name
    // them.
    EXPECT_EQ(tables, (std::vector<std::string>{"items", "items", "items", "albums", "album_items", "album_items",
                                                "tags", "item_tags"}));
    // The cursor stood at 9 for the old scope. Adoption leaves none behind, so pulls for the
    // account do not start from a position that belonged to the local library.
    EXPECT_EQ(count(r(), "cursors"), 0);
    EXPECT_EQ(load_table_rows(r(), SyncTable::Activity), activity_before);

    auto queued = outbox_batch(r(), "user/ann", 100);
    ASSERT_TRUE(queued.has_value());
    for (const OutboxEntry& o : *queued) {
        std::visit(
            [](const auto& x) {
                // Whatever revision a row had, such as 3 for i1 or 9 for the item tag, it is
                // queued with 0.
                EXPECT_EQ(x.rev, 0);
                using T = std::decay_t<decltype(x)>;
                // The row types have different fields, so the choice must be made at compile time.
                // An item tag matches no branch and has just its revision checked.
                if constexpr (std::is_same_v<T, ItemRow> || std::is_same_v<T, AlbumRow>) {
                    EXPECT_EQ(x.owner, "ann");
                    EXPECT_EQ(x.scope, "user/ann");
                } else if constexpr (std::is_same_v<T, AlbumItemRow>) {
                    EXPECT_EQ(x.added_by, "ann");
                    EXPECT_EQ(x.scope, "user/ann");
                } else if constexpr (std::is_same_v<T, TagRow>) {
                    EXPECT_EQ(x.owner, "ann");
                }
            },
            o.row.data);
    }
    // The replica shows the rewritten rows at once.
    EXPECT_EQ((*get_item(r(), "i3"))->scope, "user/ann");
    // Adopting again replaces the entries rather than doubling them.
    ASSERT_TRUE(adopt_library(r(), "ann"));
    EXPECT_EQ(entries().size(), 8u);
}

// An adoption that fails part-way (here the outbox refuses the album's entry, as a full disk
// would; a kill mid-way is the same) leaves the library as it was: no row half moved to the
// account, no pending change for a scope the local library refuses, the local changes and
// cursors kept, so that keeping the library local goes on syncing as before.
TEST_F(Outbox, AdoptionThatFailsPartWayLeavesTheLibraryAsItWas) {
    // The order of adoption matters here: items are queued before albums, so by the time the
    // trigger refuses a1, both items have already been handled and there is real work to undo.
    for (const Row& row : {Row(item("i1", "user/local", 3)), Row(item("i2", "user/local", 4)),
                           Row(album("a1", "user/local", 2)), Row(tag("t1", 8))})
        ASSERT_TRUE(apply_row(r(), row));
    ASSERT_TRUE(outbox_enqueue(r(), "user/local", Row(item("i2", "user/local", 4))));
    ASSERT_TRUE(r().conn().exec("INSERT INTO cursors (scope, table_name, last_rev) VALUES ('user/local', 'items', 9)"));
    // Captures owner, scope and revision of the rows along with the outbox and cursors. Each query
    // is ordered, so two snapshots can be compared line by line.
    auto snapshot = [&] {
        std::vector<std::string> out;
        for (const char* sql : {"SELECT id || ' ' || owner || ' ' || scope || ' ' || rev FROM items ORDER BY id",
                                "SELECT id || ' ' || owner || ' ' || scope || ' ' || rev FROM albums ORDER BY id",
                                "SELECT id || ' ' || owner || ' ' || rev FROM tags ORDER BY id",
                                "SELECT scope || ' ' || row_id || ' ' || idem_key FROM outbox ORDER BY seq_local",
                                "SELECT scope || ' ' || table_name || ' ' || last_rev FROM cursors ORDER BY 1"})
            for (auto& line : column_texts(r(), sql)) out.push_back(std::move(line));
        return out;
    };
    const auto before = snapshot();
    // An ordinary trigger, not a temporary one, so it is part of the database file until it is
    // dropped by name below.
    ASSERT_TRUE(r().conn().exec("CREATE TRIGGER full_disk BEFORE INSERT ON outbox WHEN NEW.row_id = 'a1' "
                                "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));

    auto adopted = adopt_library(r(), "ann");
    ASSERT_FALSE(adopted);
    EXPECT_NE(adopted.error().message().find("database or disk is full"), std::string::npos)
        << adopted.error().message();
    EXPECT_EQ(snapshot(), before);

    // With the outbox writable again, the adoption goes through whole.
    ASSERT_TRUE(r().conn().exec("DROP TRIGGER full_disk"));
    ASSERT_TRUE(adopt_library(r(), "ann"));
    EXPECT_EQ(column_texts(r(), "SELECT DISTINCT scope FROM outbox"), std::vector<std::string>{"user/ann"});
    // Two items, the album and the tag. The earlier pending change of i2 under user/local is gone,
    // not counted as a fifth.
    EXPECT_EQ(entries().size(), 4u);
}

// A push batch reads the oldest entries of its scope from an index in push order; sorting all of
// a scope's entries for every batch made a large outbox slow to push. An older replica gets the
// index on opening, and the batches stay the same.
TEST(OutboxOrder, AnOlderReplicaUpgradesAndEachBatchReadsItsScopeInOrderFromTheIndex) {
    TempDir dir;
    const auto path = dir.path() / "replica.sqlite";
    const auto migrations = replica_migrations();
    // Finds the migration by name, so the prefix run below stops just before it even if others are
    // added ahead of it or after it.
    const auto order = std::ranges::find(migrations, std::string_view("outbox_order"), &sqlite_migrate::Migration::name);
    ASSERT_NE(order, migrations.end());
    // The plans are made from this text, not from whatever outbox_batch prepares. If the query
    // there changes, this copy has to change with it, or the plan checks stop saying anything
    // about real batches.
    constexpr std::string_view batch_sql =
        "SELECT seq_local, scope, body, if_null, idem_key, attempts FROM outbox\n"
        "             WHERE scope = ? ORDER BY seq_local LIMIT ?";
    const std::vector<std::string> scopes{"user/ann", "album/a1"};
    // The results come out by scope, then by limit: 0 and 1 are user/ann with limits 2 and 100, 2
    // and 3 are album/a1 with the same limits.
    auto batches = [&](Replica& r) {
        std::vector<std::vector<std::string>> out;
        for (const std::string& scope : scopes) {
            for (std::int64_t limit : {2, 100}) {
                auto b = outbox_batch(r, scope, limit);
                EXPECT_TRUE(b) << b.error().message();
                std::vector<std::string> ids;
                for (const OutboxEntry& e : b.value_or(std::vector<OutboxEntry>{})) ids.push_back(e.idem_key);
                out.push_back(std::move(ids));
            }
        }
        return out;
    };
    std::vector<std::vector<std::string>> before;
    {
        auto conn = sqlite_migrate::Connection::open_configured(path.string());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(sqlite_migrate::run_migrations(
            *conn, migrations.first(static_cast<std::size_t>(order - migrations.begin()))));
        // Built straight from the connection, since open_replica would run the remaining
        // migrations too. It is destroyed at the end of the block, before the file is opened
        // again.
        Replica old(std::move(*conn));
        // The scopes' entries interleaved, and a later change of an earlier row moving it last.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(outbox_enqueue(old, "user/ann", Row(item(fmt::format("u{}", i), "user/ann"))));
            ASSERT_TRUE(outbox_enqueue(old, "album/a1", Row(item(fmt::format("a{}", i), "album/a1"))));
        }
        ASSERT_TRUE(outbox_enqueue(old, "user/ann", Row(item("u0", "user/ann", 7))));
        // Shows that the earlier schema does sort for this query. Without this, finding no sort
        // after the upgrade would prove nothing about the index.
        EXPECT_NE(plan_of(old, batch_sql).find("TEMP B-TREE"), std::string::npos);
        before = batches(old);
    }
    // The loop gives odd numbers to user/ann and even ones to album/a1, up to 8. Queueing u0 again
    // drops entry 1 and adds 9, so user/ann holds 3, 5, 7 and 9, and a limit of 2 returns 3 and 5.
    // This replica has no device id, hence the bare dash.
    ASSERT_EQ(before[0], (std::vector<std::string>{"-3", "-5"}));
    ASSERT_EQ(before[1], (std::vector<std::string>{"-3", "-5", "-7", "-9"}));
    ASSERT_EQ(before[3], (std::vector<std::string>{"-2", "-4", "-6", "-8"}));

    auto upgraded = open_replica(path);
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    const std::string plan = plan_of(*upgraded, batch_sql);
    // The search fixes the scope alone; the entries of that scope then come out of the index
    // already in push order, so the limit can stop the read early.
    EXPECT_NE(plan.find("SEARCH outbox USING INDEX idx_outbox_scope_seq (scope=?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_EQ(batches(*upgraded), before);
}

}  // namespace
}  // namespace pixorafe::sync::replica
