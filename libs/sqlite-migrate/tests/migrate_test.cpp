/*
 * Exercises the migration functions on real database files, one directory per fixture set-up. The
 * record helpers write rows directly, which lets a test build a record without running the SQL
 * behind it. Besides the error kinds and full message texts, the tests look at which tables and
 * rows are left, since a refused or failed run must not leave half a step behind. The last test
 * uses an SQLite authorizer to run a second connection's migrations at the exact moment between
 * the runner's check and its write lock.
 */
#include "sqlite-migrate/migrate.hpp"

#include "common/private_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sqlite_migrate;

namespace {

// A fresh database file in its own directory under the private scratch dir.
class MigrateTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        auto base = common::private_temp_dir();
        ASSERT_TRUE(base) << base.error();
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for repeated calls within one process.
        dir_ = *base / ("migrate-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Clears what an earlier process with the same id may have left.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "db.sqlite").string();
        auto c = Connection::open_configured(path_);
        ASSERT_TRUE(c) << c.error().text();
        db_ = std::move(*c);
    }
    void TearDown() override {
        // Closes the connection before its files are deleted.
        db_ = Connection();
        fs::remove_all(dir_);
    }

    // Looks in the schema, so an empty table counts as present.
    bool has_table(const std::string& name) {
        auto st = db_.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, name));
        auto r = st->step();
        EXPECT_TRUE(r);
        return r && *r;
    }
    std::vector<std::int64_t> recorded_versions() {
        std::vector<std::int64_t> v;
        auto rows = applied_migrations(db_);
        EXPECT_TRUE(rows) << rows.error().message();
        if (rows)
            for (const auto& r : *rows) v.push_back(r.version);
        return v;
    }
    // Stores a row with a free choice of name and sum, creating the table if needed. It returns
    // void because the ASSERT macros leave the function without a value; a failure in here does
    // not by itself stop the calling test.
    void record(std::int64_t version, const std::string& name, const std::string& sum) {
        ASSERT_TRUE(db_.exec(kSchemaMigrationsDdl));
        auto st = db_.prepare("INSERT INTO schema_migrations (version, name, checksum) VALUES (?, ?, ?)");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind_all(version, name, sum));
        ASSERT_TRUE(st->run());
    }
    // Uses the sum of the real SQL, so the runner accepts the row as this migration's.
    void record(const Migration& m) { record(m.version, std::string(m.name), checksum(m.sql)); }
    // The table name is joined into the text because a bound parameter cannot stand for a table.
    std::int64_t count(const std::string& table) {
        auto st = db_.prepare("SELECT count(*) AS n FROM " + table);
        EXPECT_TRUE(st) << st.error().text();
        EXPECT_TRUE(st->step());
        return st->get_int("n");
    }

    fs::path dir_;
    std::string path_;
    Connection db_;
};

// The CREATE TABLE statements lack IF NOT EXISTS, so a step that is run twice fails visibly. The
// second and third also insert a row, so a count of 1 shows that they ran once.
const Migration kOne{1, "init", "CREATE TABLE one (id INTEGER PRIMARY KEY);", "migrations/0001_init.sql"};
const Migration kTwo{2, "two", "CREATE TABLE two (id INTEGER PRIMARY KEY);\nINSERT INTO two VALUES (7);",
                     "migrations/0002_two.sql"};
const Migration kThree{3, "three", "CREATE TABLE three (id INTEGER PRIMARY KEY); INSERT INTO three VALUES (1);",
                       "migrations/0003_three.sql"};

}  // namespace

// Pins the stored form: recorded sums are compared as text, so a change of letter case would make
// existing records mismatch.
TEST(Checksum, IsLowerHexSha256OfTheBytes) {
    EXPECT_EQ(checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(checksum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // White space and comments count.
    EXPECT_NE(checksum("SELECT 1;"), checksum("SELECT 1; "));
    EXPECT_NE(checksum("SELECT 1;"), checksum("SELECT 1; -- x"));
}

TEST_F(MigrateTest, AppliesInOrderAndRecordsChecksumsInTheExactTable) {
    const Migration list[] = {kOne, kTwo, kThree};
    auto r = run_migrations(db_, list);
    ASSERT_TRUE(r) << r.error().message();

    auto rows = applied_migrations(db_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*rows)[i], (AppliedMigration{list[i].version, std::string(list[i].name), checksum(list[i].sql)}));
        // SHA-256 gives 32 bytes, written as two hex digits each.
        EXPECT_EQ((*rows)[i].checksum.size(), 64u);
    }
    EXPECT_EQ(count("two"), 1);
    EXPECT_EQ(count("three"), 1);

    // SQLite keeps the creating statement (without IF NOT EXISTS) in the schema.
    auto st = db_.prepare("SELECT sql FROM sqlite_master WHERE name = 'schema_migrations'");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    // The indentation is compared as well, so reformatting kSchemaMigrationsDdl fails here.
    EXPECT_EQ(st->get_text("sql"),
              "CREATE TABLE schema_migrations (\n"
              "            version    INTEGER PRIMARY KEY,\n"
              "            name       TEXT NOT NULL,\n"
              "            checksum   TEXT NOT NULL,\n"
              "            applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))\n"
              "        )");

    // applied_migrations does not read this column, so its default gets a query of its own.
    auto at = db_.prepare("SELECT applied_at FROM schema_migrations");
    ASSERT_TRUE(at);
    while (*at->step())
        EXPECT_TRUE(std::regex_match(at->get_text("applied_at"),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_FALSE(db_.in_transaction());
}

// Both loops over the list have nothing to do, yet the record table is still created.
TEST_F(MigrateTest, EmptyListOnNewDatabaseCreatesEmptyRecord) {
    ASSERT_TRUE(run_migrations(db_, {}));
    EXPECT_TRUE(has_table("schema_migrations"));
    EXPECT_TRUE(recorded_versions().empty());
}

TEST_F(MigrateTest, AppliesOnlyWhatIsMissingThenNothing) {
    // These rows have no tables behind them, which lets the checks below tell a skipped step from
    // one that was run.
    record(kOne);
    record(kTwo);
    const Migration list[] = {kOne, kTwo, kThree};
    ASSERT_TRUE(run_migrations(db_, list));
    // 1 and 2 were only recorded, so their SQL never ran.
    EXPECT_FALSE(has_table("one"));
    EXPECT_FALSE(has_table("two"));
    EXPECT_EQ(count("three"), 1);
    EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1, 2, 3}));

    // A second run would fail on CREATE TABLE if it applied anything again.
    auto again = run_migrations(db_, list);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(count("three"), 1);
}

// The record has to come from the file, as the connection that wrote it is gone. The longer list
// then adds version 3 alone, as after an upgrade.
TEST_F(MigrateTest, ReopenedDatabaseIsUpToDate) {
    const Migration list[] = {kOne, kTwo};
    ASSERT_TRUE(run_migrations(db_, list));
    db_ = Connection();
    auto c = Connection::open_configured(path_);
    ASSERT_TRUE(c);
    db_ = std::move(*c);
    const Migration longer[] = {kOne, kTwo, kThree};
    auto r = run_migrations(db_, longer);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(count("two"), 1);
}

TEST_F(MigrateTest, OrderIsCheckedBeforeTheDatabaseIsTouched) {
    // Covers an equal version, a descending one and a negative one after a positive. For 1, 3, 2
    // the pair reported is 3 then 2, the first neighbours out of order.
    struct Case {
        std::vector<Migration> list;
        std::string text;
    } cases[] = {
        {{kOne, {1, "again", "SELECT 1;", ""}},
         "migration versions must be strictly ascending: 1 (init) then 1 (again)"},
        {{kOne, kThree, kTwo}, "migration versions must be strictly ascending: 3 (three) then 2 (two)"},
        {{kOne, {-5, "neg", "SELECT 1;", ""}}, "migration versions must be strictly ascending: 1 (init) then -5 (neg)"},
    };
    for (const auto& c : cases) {
        auto r = run_migrations(db_, c.list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), MigrateError::Kind::NotAscending);
        EXPECT_EQ(r.error().message(), c.text);
        // The absent record table shows that the order check ran before create_record_table.
        EXPECT_FALSE(has_table("schema_migrations"));
        EXPECT_FALSE(has_table("one"));
    }
    // Signed comparison: negative versions before positive ones are in order.
    const Migration signed_list[] = {{-2, "a", "SELECT 1;", ""}, {0, "b", "SELECT 1;", ""}, kOne};
    EXPECT_TRUE(run_migrations(db_, signed_list));
}

TEST_F(MigrateTest, RecordThatDisagreesIsRefusedUnchanged) {
    const std::string bad_sum(64, '0');
    // The expected kinds depend on the order of the checks. In the gap case version 2 is in the
    // list, but position 0 holds 1, hence NotPrefix. In the last case row 1 has a wrong sum and
    // row 9 is not in the list; row 1 is checked in full before row 9 is looked at, hence
    // ChecksumMismatch and not Removed.
    struct Case {
        std::string what;
        std::vector<AppliedMigration> rows;
        std::vector<Migration> list;
        MigrateError::Kind kind;
        std::string text;
    } cases[] = {
        {"empty list, recorded rows", {{2, "two", checksum(kTwo.sql)}, {3, "three", checksum(kThree.sql)}}, {},
         MigrateError::Kind::Removed,
         "recorded migration 2 (two) has no compiled-in step: released migrations must never be removed"},
        {"gap before a recorded row", {{2, "two", checksum(kTwo.sql)}}, {kOne, kTwo, kThree},
         MigrateError::Kind::NotPrefix, "recorded migration versions are not a prefix of the compiled list"},
        {"recorded version missing from the list", {{1, "init", checksum(kOne.sql)}, {2, "two", checksum(kTwo.sql)}},
         {kOne, kThree}, MigrateError::Kind::Removed,
         "recorded migration 2 (two) has no compiled-in step: released migrations must never be removed"},
        {"edited migration", {{1, "first", bad_sum}}, {kOne, kTwo}, MigrateError::Kind::ChecksumMismatch,
         "recorded migration 1 (first) checksum mismatch: database has " + bad_sum + ", binary has " +
             checksum(kOne.sql) + ": a released migration was edited"},
        {"first failing row decides", {{1, "init", bad_sum}, {9, "gone", bad_sum}}, {kOne, kTwo},
         MigrateError::Kind::ChecksumMismatch,
         "recorded migration 1 (init) checksum mismatch: database has " + bad_sum + ", binary has " +
             checksum(kOne.sql) + ": a released migration was edited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one database, so the previous record has to go; record() then creates
        // the table again.
        ASSERT_TRUE(db_.exec("DROP TABLE IF EXISTS schema_migrations"));
        for (const auto& row : c.rows) record(row.version, row.name, row.checksum);
        auto r = run_migrations(db_, c.list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        // The messages use the recorded name: the edited case says "first", although the list
        // calls that step "init".
        EXPECT_EQ(r.error().message(), c.text);
        // Nothing pending was applied and the record is as it was.
        EXPECT_FALSE(has_table("one"));
        EXPECT_FALSE(has_table("two"));
        EXPECT_FALSE(has_table("three"));
        EXPECT_EQ(recorded_versions().size(), c.rows.size());
    }
}

TEST_F(MigrateTest, RenamedMigrationWithSameSqlPasses) {
    record(1, "old-name", checksum(kOne.sql));
    const Migration list[] = {kOne, kTwo};
    auto r = run_migrations(db_, list);
    ASSERT_TRUE(r) << r.error().message();
    auto rows = applied_migrations(db_);
    ASSERT_TRUE(rows);
    // The sum identifies the step, and the runner leaves the existing row as it was, old name
    // included.
    EXPECT_EQ((*rows)[0].name, "old-name");
    EXPECT_EQ(rows->size(), 2u);
}

TEST_F(MigrateTest, FailedMigrationRollsBackAndKeepsEarlierOnes) {
    // The third statement fails after the first two have taken effect, so the missing table `half`
    // shows that the ROLLBACK covers the whole step.
    const Migration broken{2, "broken",
                           "CREATE TABLE half (id INTEGER);\nINSERT INTO half VALUES (1);\n"
                           "INSERT INTO nowhere VALUES (1);",
                           ""};
    const Migration list[] = {kOne, broken, kThree};
    auto r = run_migrations(db_, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MigrateError::Kind::Sqlite);
    EXPECT_EQ(r.error().message(), "sqlite error: no such table: nowhere (code 1)");
    EXPECT_EQ(r.error().failure().code, 1);
    // Version 1 was committed in its own transaction and stays, while version 3 is not tried after
    // the failure.
    EXPECT_TRUE(has_table("one"));
    EXPECT_FALSE(has_table("half"));
    EXPECT_FALSE(has_table("three"));
    EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1}));
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(MigrateTest, FailedRecordInsertRollsBackTheMigration) {
    // The migration's SQL replaces the record table with one the insert cannot fill.
    const Migration sabotage{1, "sabotage",
                             "CREATE TABLE kept (x);\nDROP TABLE schema_migrations;\n"
                             "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY);",
                             ""};
    const Migration list[] = {sabotage};
    auto r = run_migrations(db_, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sqlite error: table schema_migrations has no column named name (code 1)");
    // The SQL that created this table worked; it has to vanish because the record insert failed.
    EXPECT_FALSE(has_table("kept"));
    // The dropped record table is back too. Against the replacement, which has no name column,
    // this read would fail.
    EXPECT_TRUE(recorded_versions().empty());
    EXPECT_FALSE(db_.in_transaction());
}

TEST_F(MigrateTest, SqlWithNulIsRefusedAndRolledBack) {
    // The length is given because a view made from the bare literal would end at the NUL: 21
    // characters, the NUL and 15 more make 37.
    const std::string_view sql("CREATE TABLE nul (x);\0 DROP TABLE one", 37);
    const Migration list[] = {kOne, {2, "nul", sql, ""}};
    auto r = run_migrations(db_, list);
    ASSERT_FALSE(r);
    // The text has no code, since the wrapper refused the SQL itself with code 0. The transaction
    // was already open by then and had to be rolled back.
    EXPECT_EQ(r.error().message(), "sqlite error: failed to process a string");
    EXPECT_EQ(r.error().failure().code, 0);
    EXPECT_TRUE(has_table("one"));
    EXPECT_FALSE(has_table("nul"));
    EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1}));
}

TEST_F(MigrateTest, FailedCommitLeavesNoOpenTransaction) {
    // A deferred foreign key is checked at COMMIT, which then fails with the transaction still open.
    ASSERT_TRUE(db_.exec("PRAGMA foreign_keys = ON"));
    const Migration deferred{1, "deferred",
                             "CREATE TABLE parent (id INTEGER PRIMARY KEY);\n"
                             "CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);\n"
                             "INSERT INTO child VALUES (5);",
                             ""};
    const Migration list[] = {deferred, kTwo};
    auto r = run_migrations(db_, list);
    ASSERT_FALSE(r);
    // SQLite's extended code here is 787, of which the text shows the low byte: 787 & 0xff is 19.
    EXPECT_EQ(r.error().message(), "sqlite error: FOREIGN KEY constraint failed (code 19)");
    EXPECT_FALSE(db_.in_transaction());
    // COMMIT was the statement that failed, so the tables are gone thanks to the ROLLBACK after
    // it.
    EXPECT_FALSE(has_table("child"));
    EXPECT_FALSE(has_table("two"));
    EXPECT_TRUE(recorded_versions().empty());
}

TEST_F(MigrateTest, BusyWriterEndsTheRunWithTheLockError) {
    // The runner's connection has no busy time-out, so a held write lock fails at once.
    auto holder = Connection::open_configured(path_);
    ASSERT_TRUE(holder);
    // Unlike open_configured, open sets no busy_timeout.
    auto plain = Connection::open(path_);
    ASSERT_TRUE(plain);
    const Migration list[] = {kOne};
    ASSERT_TRUE(run_migrations(*plain, {}));  // record table exists before the lock is taken
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
    // The record table is there and reading it needs no write lock, so the statement that fails is
    // the BEGIN IMMEDIATE in apply.
    auto r = run_migrations(*plain, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sqlite error: database is locked (code 5)");
    ASSERT_TRUE(holder->exec("ROLLBACK"));
    // The same connection can run again once the lock is free, so the failed attempt left nothing
    // open on it.
    ASSERT_TRUE(run_migrations(*plain, list));
    EXPECT_TRUE(has_table("one"));
}

TEST_F(MigrateTest, FileThatIsNotADatabaseFailsAtTheRecordTable) {
    // The file is overwritten below, so the fixture's connection to it has to be closed first.
    db_ = Connection();
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        f << std::string(4096, 'x');
    }
    auto c = Connection::open(path_);
    // Opening succeeds because SQLite looks at the contents with the first statement, which here
    // is the creation of the record table.
    ASSERT_TRUE(c);
    auto r = run_migrations(*c, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MigrateError::Kind::Sqlite);
    EXPECT_EQ(r.error().message(), "sqlite error: file is not a database (code 26)");
}

TEST_F(MigrateTest, BaselineRecordsWithoutRunning) {
    const Migration list[] = {kOne, kTwo, kThree};
    ASSERT_TRUE(baseline(db_, list, 2));
    EXPECT_FALSE(has_table("one"));
    EXPECT_FALSE(has_table("two"));
    auto rows = applied_migrations(db_);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<AppliedMigration>{{1, "init", checksum(kOne.sql)}, {2, "two", checksum(kTwo.sql)}}));
    // Versions 1 and 2 are skipped by their baseline rows, leaving version 3 as the one to run.
    ASSERT_TRUE(run_migrations(db_, list));
    EXPECT_EQ(count("three"), 1);
    EXPECT_FALSE(has_table("two"));

    // A record that is not empty is refused.
    auto again = baseline(db_, list, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), MigrateError::Kind::NotPrefix);
}

TEST_F(MigrateTest, BaselineEdges) {
    const Migration list[] = {kOne, kTwo};
    auto over = baseline(db_, list, 3);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "recorded migration versions are not a prefix of the compiled list");
    // The count is checked before the table is created.
    EXPECT_FALSE(has_table("schema_migrations"));

    // A count of zero is valid and leaves an empty record, so a later run would apply the whole
    // list.
    ASSERT_TRUE(baseline(db_, list, 0));
    EXPECT_TRUE(has_table("schema_migrations"));
    EXPECT_TRUE(recorded_versions().empty());
    EXPECT_FALSE(has_table("one"));
}

TEST_F(MigrateTest, EnsureColumn) {
    ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT); INSERT INTO t (id) VALUES (1);"));
    auto columns = [&] {
        std::vector<std::string> names;
        auto st = db_.prepare("PRAGMA table_info(t)");
        while (*st->step()) names.push_back(st->get_text("name"));
        return names;
    };

    ASSERT_TRUE(ensure_column(db_, "t", "note", "TEXT"));
    EXPECT_EQ(columns(), (std::vector<std::string>{"id", "note"}));

    // ensure_column compares names exactly and does not find NOTE, but SQLite ignores case in
    // column names and refuses the ALTER TABLE.
    auto other_case = ensure_column(db_, "t", "NOTE", "TEXT");
    ASSERT_FALSE(other_case);
    EXPECT_EQ(other_case.error().text(), "duplicate column name: NOTE (code 1)");

    ASSERT_TRUE(ensure_column(db_, "t", "rank", "INTEGER NOT NULL DEFAULT 3"));
    EXPECT_EQ(columns(), (std::vector<std::string>{"id", "note", "rank"}));
    auto st = db_.prepare("SELECT rank FROM t");
    ASSERT_TRUE(*st->step());
    // The row was inserted before the column existed and reads the declared default.
    EXPECT_EQ(st->get_int("rank"), 3);
    // The column exists, so the call succeeds and its differing declaration has no effect.
    ASSERT_TRUE(ensure_column(db_, "t", "rank", "INTEGER"));

    // table_info reports no columns for a missing table instead of failing, so the error comes
    // from ALTER TABLE.
    auto missing = ensure_column(db_, "nosuch", "x", "TEXT");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "no such table: nosuch (code 1)");
}

namespace {

// Runs `between` once, on the first "BEGIN IMMEDIATE" the connection prepares: after the runner
// has read the record and found a migration missing, before it takes the write lock.
struct BeforeFirstWriteLock {
    std::function<void()> between;
    bool done = false;
    // Static because SQLite takes a plain C callback; `self` is the pointer given at registration.
    static int hook(void* self, int action, const char*, const char*, const char*, const char*) {
        auto* me = static_cast<BeforeFirstWriteLock*>(self);
        // SQLite calls the authorizer while compiling a statement and reports BEGIN, COMMIT and
        // ROLLBACK alike as SQLITE_TRANSACTION. In a run the first of these is the BEGIN IMMEDIATE
        // in apply, and `done` makes the later ones pass.
        if (action == SQLITE_TRANSACTION && !me->done) {
            me->done = true;
            me->between();
        }
        // Lets the statement be compiled as usual.
        return SQLITE_OK;
    }
};

}  // namespace

// Two processes opening one file at once (a fresh data directory, or the first start after an
// upgrade): both find a migration missing, one applies it while the other waits for the lock.
// The one that waited finds it recorded and applies nothing again; recorded from other SQL (a
// different release), it is refused as any edited migration is.
TEST_F(MigrateTest, MigrationAppliedByAnotherConnectionMeanwhileIsNotAppliedAgain) {
    // Has the version and name of kOne but one more column, so the sum is what gives it away.
    const Migration edited_one{1, "init", "CREATE TABLE one (id INTEGER PRIMARY KEY, x TEXT);", ""};
    const Migration list[] = {kOne, kTwo};
    struct Case {
        const char* name;
        std::vector<Migration> other_applies;
        std::string error;  // empty: the run succeeds
    };
    const Case cases[] = {
        {"same list", {kOne, kTwo}, ""},
        {"only the first", {kOne}, ""},
        {"other SQL", {edited_one},
         fmt::format("recorded migration 1 (init) checksum mismatch: database has {}, binary has {}: a released "
                     "migration was edited",
                     checksum(edited_one.sql), checksum(kOne.sql))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new file, but the framework calls these two once per test, so the loop
        // calls them itself.
        TearDown();
        SetUp();
        auto other = Connection::open_configured(path_);
        ASSERT_TRUE(other);
        ASSERT_TRUE(run_migrations(db_, {}));  // the record table exists
        BeforeFirstWriteLock gate{[&] {
            auto r = run_migrations(*other, c.other_applies);
            EXPECT_TRUE(r) << r.error().message();
        }};
        sqlite3_set_authorizer(db_.raw(), &BeforeFirstWriteLock::hook, &gate);
        auto r = run_migrations(db_, list);
        // Removed before the checks below use the connection, and because gate goes away at the
        // end of this round.
        sqlite3_set_authorizer(db_.raw(), nullptr, nullptr);
        // Without this, a run that did not reach the hook could pass without the race having taken
        // place.
        EXPECT_TRUE(gate.done);
        EXPECT_FALSE(db_.in_transaction());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // With the same list, apply finds version 1 recorded, and the loop then finds version
            // 2 recorded as well. When the other connection applied version 1 alone, this run
            // applies version 2 itself.
            EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1, 2}));
            EXPECT_EQ(count("two"), 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            // The other connection's row stays, and version 2 is not tried because the mismatch
            // ended the run.
            EXPECT_EQ(recorded_versions(), (std::vector<std::int64_t>{1}));
        }
    }
}
