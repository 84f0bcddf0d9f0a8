/*
 * Tests how a library file is created, upgraded or refused when it is opened, and the small
 * helpers that the store builds on. A schema test first brings a file into some state: a finished
 * library, one stopped at an older version, or one with foreign or altered contents. It then calls
 * db::open or runs the migrations, and reads the outcome back through SQL: sqlite_master for the
 * objects, schema_migrations for the record, and the rows themselves. Refusals are checked by
 * their whole message, and several also by the file or the record staying as it was.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <fmt/format.h>
#include <set>
#include <string>

#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"
#include "test_support.hpp"

namespace {

using namespace pixoraserver::repo;
using repo_test::query_int;
using repo_test::TempDir;
using repo_test::TestDb;

// Names of all schema objects of one type, read from sqlite_master. The name filter leaves out
// SQLite's internal objects, such as the automatic indexes behind UNIQUE and PRIMARY KEY
// constraints. The checks are EXPECT_* because googletest's ASSERT_* cannot be used in a function
// that returns a value.
std::set<std::string> schema_names(const Db& db, const std::string& type) {
    auto conn = db::connect(db);
    EXPECT_TRUE(conn);
    auto st = conn->prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, type));
    std::set<std::string> out;
    while (*st->step()) out.insert(st->get_text("name"));
    return out;
}

TEST(StoreSchema, NewDatabaseGetsEverySchemaObjectThroughTenRecordedMigrations) {
    TestDb t;
    auto tables = schema_names(t.db, "table");
    // Only presence is checked, not the exact set: an FTS5 table brings its own shadow tables,
    // which sqlite_master lists beside ours.
    for (const char* name : {"users", "device_tokens", "passkeys", "scope_revs", "scope_members", "items", "albums",
                             "album_items", "tags", "item_tags", "activity", "invites", "items_fts",
                             "blob_uploads", "trash_accepted", "schema_migrations"})
        EXPECT_TRUE(tables.contains(name)) << name;

    // As with the tables, an index missing from this list does not fail the test; one listed here
    // but missing in the database does.
    std::set<std::string> want_indexes = {
        "idx_items_scope_rev",      "idx_items_orig_hash",  "idx_items_avif_hash",       "idx_items_mkv_hash",
        "idx_items_thumb_hash",     "idx_items_preview_hash", "idx_albums_scope_rev",    "idx_album_items_scope_rev",
        "idx_album_items_item",     "idx_tags_owner_rev",   "idx_item_tags_rev",         "idx_invites_album",
        "idx_passkeys_username",    "idx_items_search",     "idx_item_tags_item"};
    auto indexes = schema_names(t.db, "index");
    for (const auto& name : want_indexes) EXPECT_TRUE(indexes.contains(name)) << name;
    EXPECT_FALSE(indexes.contains("idx_items_scope_taken"));  // replaced by idx_items_search

    // This set is compared whole, so a new trigger has to be added here as well. The three
    // items_fts triggers keep the search table in step with items.
    EXPECT_EQ(schema_names(t.db, "trigger"),
              (std::set<std::string>{"items_fts_ai", "items_fts_ad", "items_fts_au", "users_account_id"}));
    // sqlite_master keeps the CREATE text of a virtual table, which is how the test sees that
    // items_fts is a real FTS5 table and not an ordinary one of that name.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM sqlite_master WHERE name = 'items_fts' AND sql LIKE "
                              "'%USING fts5%'"),
              1);

    // The record: ten rows, names and checksums of the compiled list.
    auto conn = db::connect(t.db);
    ASSERT_TRUE(conn);
    auto applied = sqlite_migrate::applied_migrations(*conn);
    ASSERT_TRUE(applied);
    // Must stop the test on a mismatch, since the loop below indexes ten entries of the record.
    ASSERT_EQ(applied->size(), 10u);
    auto list = db::migrations();
    // In version order: index 0 is version 1, so "admin" at index 4 is migration 5. A new
    // migration changes this list, the count above and the loop bound together.
    const char* names[] = {"init",           "invites",     "search",       "passkey_indexes", "admin",
                           "search_indexes", "search_scan", "blob_uploads", "account_ids",    "trash_accepted"};
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ((*applied)[i].version, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ((*applied)[i].name, names[i]);
        // The recorded checksum is compared with one computed now from the compiled text, so the
        // record is tied to the SQL in this binary and not merely to its names.
        EXPECT_EQ((*applied)[i].checksum, sqlite_migrate::checksum(list[i].sql));
    }
    // users gained its fourth column.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM pragma_table_info('users') WHERE name = 'is_admin'"), 1);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM pragma_table_info('items')"), 24);
}

// Reads the settings back from a connection made by db::connect. WAL mode is stored in the
// database file, but the busy timeout and the synchronous level belong to a connection and are
// lost with it, so connect has to set them each time.
TEST(StoreSchema, ConnectionsAreConfigured) {
    TestDb t;
    auto conn = db::connect(t.db);
    ASSERT_TRUE(conn);
    auto mode = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && *mode->step());
    EXPECT_EQ(mode->get_text("journal_mode"), "wal");
    auto busy = conn->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(busy && *busy->step());
    EXPECT_EQ(busy->get_int("timeout"), 5000);
    auto sync = conn->prepare("PRAGMA synchronous");
    ASSERT_TRUE(sync && *sync->step());
    EXPECT_EQ(sync->get_int("synchronous"), 1);  // NORMAL
}

TEST(StoreSchema, ReopeningAppliesNothing) {
    TestDb t;
    // Marks every recorded row. A second open that ran a migration again or rewrote its record
    // would lose the marker on that row, which the bare row count could not show.
    repo_test::exec(t.db, "UPDATE schema_migrations SET applied_at = 'marker'");
    auto again = db::open(t.db.path());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM schema_migrations"), 10);
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM schema_migrations WHERE applied_at = 'marker'"), 10);
}

TEST(StoreSchema, EditedMigrationIsRefusedWithItsText) {
    TestDb t;
    // As long as a real SHA-256 in hex, but not the checksum of any text here, so the refusal
    // comes from the comparison and not from a malformed value.
    const std::string recorded(64, 'a');
    repo_test::exec(t.db, "UPDATE schema_migrations SET checksum = '" + recorded + "' WHERE version = 3");
    auto again = db::open(t.db.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RepoError::Kind::Migration);
    // Version 3 is at index 2 of the compiled list. The message carries both checksums, so that
    // the recorded text can be told from the compiled one.
    EXPECT_EQ(again.error().message(),
              "migration: recorded migration 3 (search) checksum mismatch: database has " + recorded +
                  ", binary has " + sqlite_migrate::checksum(db::migrations()[2].sql) +
                  ": a released migration was edited");
}

// A shipped migration's file is never changed: every library that recorded it would be refused
// at its next start. The checksums pin each text as it shipped; a new migration adds its own
// once it ships.
TEST(StoreSchema, ShippedMigrationsKeepTheirTexts) {
    // Pairs of version and checksum, matched with the compiled list by position, so they have to
    // stay in version order.
    const std::pair<std::int64_t, const char*> shipped[] = {
        {1, "f51f848bb622339643457f33fa52516630d21d483040e706bd93ed331fa7c5bd"},
        {2, "072c2f5c17ddcec5c89dc88be0d186496cfe9c8bbde8d2450ace529d8bca30ad"},
        {3, "fb87e4b83d3c30130aa7e3c01fc899dd178228b22ac6f78233162422bc20229e"},
        {4, "76645ba5100d7fd4230ebbde21667e5e0fa41045b9bddb6ad32f9501b9820f18"},
        {5, "e4b63a75b44bb15fdda4b8926b2bfe04a4a5d08fb70cdc4f33b9464610d5e53f"},
        {6, "663a992bb84c2d03cec88eb40faebc44ce6bdc926dcbe095100d3059210984c4"},
        {7, "a3d1d2658f068e5cffeaec0ed6a9cac3d1192685918ea11955e1e7b0352b2a93"},
        {8, "7c0def95920c61d3f3d67b42123c080118906356cfefd6ec05bba3051457ba24"},
        {9, "ec76fc84d681250b97f3a10b683d3dbf52034e27d14caed182ce1e6062150cfc"},
        {10, "1bc9f84119dfadc73a1b83fe9e8f1594bf6b44a3cd975336c31fb8014a8ac240"},
    };
    const auto list = db::migrations();
    // At least, not exactly: a migration still in development may stand at the end of the list
    // without a line here. The check also keeps the loop within the list.
    ASSERT_GE(list.size(), std::size(shipped));
    for (std::size_t i = 0; i < std::size(shipped); ++i) {
        SCOPED_TRACE(list[i].path);
        EXPECT_EQ(list[i].version, shipped[i].first);
        EXPECT_EQ(sqlite_migrate::checksum(list[i].sql), shipped[i].second);
    }
}

// A migration whose file changed after it shipped (only its comments) still runs the same
// statements: a library that recorded it with the text it first shipped with opens.
TEST(StoreSchema, LibraryOfAnEarlierTextOfAMigrationOpens) {
    struct Case {
        std::int64_t version;
        const char* checksum;  // SHA-256 of the text the migration first shipped with
    };
    // For version 10 this differs from the checksum pinned in the test above, so both texts have
    // to be accepted: the compiled one and this earlier one.
    const Case cases[] = {
        {10, "c3731984de5088ea9e212c8698907c0b4c1c1db982b5eb953c6020cd4ee4397d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        TestDb t;
        // The library is otherwise up to date. Only the recorded checksum is put back, so a
        // refusal can come from nothing else. Compare the edited migration 3 above, where an
        // unknown checksum stops the start.
        repo_test::exec(t.db, fmt::format("UPDATE schema_migrations SET checksum = '{}' WHERE version = {}",
                                          c.checksum, c.version));
        auto again = db::open(t.db.path());
        ASSERT_TRUE(again) << again.error().message();
    }
}

// A database another program made at the library's path keeps its tables to itself: a start
// refuses it and leaves the file byte for byte as it was, while files that hold no schema yet
// (empty, or an empty record left by a first start that stopped) become a library.
TEST(StoreSchema, DatabaseOfAnotherProgramIsRefusedUntouched) {
    struct Case {
        const char* name;
        const char* setup;  // run on the file before the start; null: a zero-length file
        bool refused;
    };
    // Neither a familiar table name nor an empty schema_migrations table makes a file ours as long
    // as it holds other objects, and a lone view is enough to count as one. Only the last two
    // cases hold nothing that could be lost, so those are turned into a library.
    const Case cases[] = {
        {"other tables", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'kept')",
         true},
        {"a table of ours by name", "CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('kept')", true},
        {"other tables and an empty record",
         "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept'); CREATE TABLE schema_migrations (version "
         "INTEGER PRIMARY KEY, name TEXT NOT NULL, checksum TEXT NOT NULL, applied_at TEXT)",
         true},
        {"only a view", "CREATE VIEW answer AS SELECT 42", true},
        {"an empty record alone",
         "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, checksum TEXT NOT NULL, "
         "applied_at TEXT)",
         false},
        {"zero-length file", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir.path() / "library.sqlite";
        // The connection has to be closed at the end of this block, before the file is read: the
        // bytes taken below must be the finished file.
        if (c.setup) {
            auto conn = sqlite_migrate::Connection::open(path.string());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec(c.setup));
        } else {
            // Opening the stream for writing creates the file, and closing it at once leaves it
            // with no bytes.
            std::ofstream(path).close();
        }
        const std::string before = repo_test::read_file(path);
        auto opened = db::open(path);
        if (!c.refused) {
            ASSERT_TRUE(opened) << opened.error().message();
            // Every compiled migration must be recorded, so an empty record is filled from version
            // 1 and not taken for a finished schema.
            EXPECT_EQ(query_int(*opened, "SELECT COUNT(*) AS v FROM schema_migrations"),
                      static_cast<std::int64_t>(db::migrations().size()));
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), RepoError::Kind::Migration);
        EXPECT_EQ(opened.error().message(),
                  "migration: " + path.string() +
                      " holds another program's tables and no record of this program's schema: it is left untouched");
        // Switching a database to WAL changes its header, so equal bytes also show that the
        // refusal came before the connection's usual setup, not just before the first migration.
        // The check for a -wal file below serves the same purpose.
        EXPECT_EQ(repo_test::read_file(path), before);
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    }
}

// A library written by a later release (the server was downgraded) is sound: the refusal says
// so instead of sending the administrator to look for a removed migration, and changes nothing.
TEST(StoreSchema, LibraryOfANewerReleaseIsRefusedUntouched) {
    TestDb t;
    // One past the newest version known here: with a list ending at 10, the file claims 11. Taking
    // it from the list keeps the test valid when migrations are added.
    const auto later = db::migrations().back().version + 1;
    repo_test::exec(t.db, fmt::format("INSERT INTO schema_migrations (version, name, checksum) VALUES ({}, 'later', "
                                      "'x')",
                                      later));
    auto again = db::open(t.db.path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RepoError::Kind::Migration);
    // The text names the file and both versions, and it is a different refusal from the one for a
    // record that does not fit the compiled list.
    EXPECT_EQ(again.error().message(),
              fmt::format("migration: {} was written by a newer release (schema {}, this one knows up to {}): "
                          "update to open it",
                          t.db.path().string(), later, db::migrations().back().version));
    // All known rows and the added one are still there: the start neither dropped the unknown
    // record nor added to it.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM schema_migrations"),
              static_cast<std::int64_t>(db::migrations().size()) + 1);
}

TEST(StoreSchema, OpenFailures) {
    TempDir dir;
    // SQLite creates a missing database file but not a missing directory, so this failure comes
    // from SQLite itself.
    auto missing_dir = db::open(dir.path() / "no-such-dir" / "library.sqlite");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().kind(), RepoError::Kind::Sqlite);

    std::string with_nul = (dir.path() / "a").string();
    // Appended as a character, because a NUL inside a C string literal would end the text there.
    // SQLite takes its path as a C string, so without a refusal this name would be cut short and
    // open the file "a".
    with_nul.push_back('\0');
    with_nul += "b";
    auto nul = db::open(std::filesystem::path(with_nul));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().message(), "sqlite: failed to process a path");

    // The byte 0xff occurs nowhere in valid UTF-8, the encoding SQLite expects for file names.
    // Such a path gets the same error as one with a NUL.
    auto not_text = db::open(dir.path() / std::string("bad\xff.sqlite"));
    ASSERT_FALSE(not_text);
    EXPECT_EQ(not_text.error().message(), "sqlite: failed to process a path");
}

TEST(StoreSchema, AdminMigrationMarksOnlyTheOldestAccount) {
    TempDir dir;
    Db handle(dir.path() / "library.sqlite");
    {
        auto conn = db::connect(handle);
        ASSERT_TRUE(conn);
        // Stops before migration 5, which brings the is_admin column, so the accounts below exist
        // when it runs.
        ASSERT_TRUE(sqlite_migrate::run_migrations(*conn, db::migrations().first(4)));
        // zed is inserted first and then removed, which leaves amy as the oldest remaining
        // account. The flag must go to her and not be lost with the deleted row, and bob must not
        // get it.
        ASSERT_TRUE(conn->exec("INSERT INTO users (username, pw_hash) VALUES ('zed', 'x'), ('amy', 'y'), ('bob', 'z');"
                               "DELETE FROM users WHERE username = 'zed';"));
    }
    // Runs the remaining migrations, from 5 on. The two queries after it need each other: the
    // first shows that exactly one account is marked, the second that it is amy.
    ASSERT_TRUE(db::open(handle.path()));
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM users WHERE is_admin = 1"), 1);
    EXPECT_EQ(query_int(handle, "SELECT is_admin AS v FROM users WHERE username = 'amy'"), 1);

    TestDb fresh;  // no account when migration 5 ran: nothing changed, later accounts start without the flag
    repo_test::exec(fresh.db, "INSERT INTO users (username, pw_hash) VALUES ('a', 'x')");
    EXPECT_EQ(query_int(fresh.db, "SELECT is_admin AS v FROM users"), 0);
}

// A library file brought to the first n versions of the schema and given rows.
void library_of_version(Db& handle, std::size_t n, const char* rows) {
    // A failed ASSERT_* leaves only this function, not the test that called it, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE. The rows must fit the schema as it was at version n: a
    // column added later does not exist yet.
    auto conn = db::connect(handle);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sqlite_migrate::run_migrations(*conn, db::migrations().first(n)));
    ASSERT_TRUE(conn->exec(rows));
}

// Fails the test when SQLite finds damage in the file. integrity_check answers with the single row
// "ok" or with the problems it found, and it also compares indexes with their tables, so an index
// left without some rows after an upgrade shows up here. Callers wrap it like library_of_version.
void expect_sound(Db& handle) {
    auto check = db::connect(handle);
    ASSERT_TRUE(check);
    auto ok = check->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(ok && *ok->step());
    EXPECT_EQ(ok->get_text("integrity_check"), "ok");
}

// A library made before the search indexes existed gains them with migration 6, with its
// rows kept.
TEST(StoreSchema, LibraryOfTheFifthVersionGainsTheSearchIndexes) {
    TempDir dir;
    Db handle(dir.path() / "library.sqlite");
    // The rows go in before the upgrade, with different taken_at values and a tag on i2 alone, so
    // that each index query below has exactly one row to find.
    ASSERT_NO_FATAL_FAILURE(library_of_version(handle, 5,
            "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, caption) "
            "VALUES ('i1', 'a', 'user/a', 1, 'photo', 20, 'h', 'p', 'beach'),"
            "       ('i2', 'a', 'user/a', 2, 'video', 10, 'h', 'p', 'snow');"
            "INSERT INTO item_tags (tag_id, item_id, added_at, rev) VALUES ('t1', 'i2', 0, 1);"));
    auto indexes = schema_names(handle, "index");
    // The starting point: without this check, the index found after the upgrade could have been
    // there all along.
    EXPECT_FALSE(indexes.contains("idx_items_scope_taken"));
    {
        auto conn = db::connect(handle);
        ASSERT_TRUE(conn);
        // Runs up to version 6 and not db::open, because a later migration drops
        // idx_items_scope_taken again and it could not be examined. The five recorded versions are
        // part of the list passed in, since the record must be a prefix of it.
        ASSERT_TRUE(sqlite_migrate::run_migrations(*conn, db::migrations().first(6)));
    }
    indexes = schema_names(handle, "index");
    EXPECT_TRUE(indexes.contains("idx_items_scope_taken"));
    EXPECT_TRUE(indexes.contains("idx_item_tags_item"));
    EXPECT_EQ(query_int(handle, "SELECT MAX(version) AS v FROM schema_migrations"), 6);
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM items"), 2);
    // The caption was indexed for search when the row was inserted at version 5, and the upgrade
    // must leave that entry in place.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM items_fts WHERE items_fts MATCH 'beach'"), 1);
    // The indexes hold the rows that were there before them.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM items INDEXED BY idx_items_scope_taken "
                                "WHERE scope = 'user/a' AND taken_at < 15"),
              1);
    // INDEXED BY makes SQLite refuse the statement when it cannot use the named index, so a count
    // of 1 comes through the index and not from a scan of the table.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM item_tags INDEXED BY idx_item_tags_item "
                                "WHERE item_id = 'i2'"),
              1);
    ASSERT_NO_FATAL_FAILURE(expect_sound(handle));
}

// A library of the sixth version trades idx_items_scope_taken for idx_items_search on open;
// the new index holds the rows that were there before it, and the file stays sound.
TEST(StoreSchema, LibraryOfTheSixthVersionGainsTheSearchScanIndex) {
    TempDir dir;
    Db handle(dir.path() / "library.sqlite");
    // The NULL columns matter: i2 has no caption or camera, i3 no filename or camera. Rows like
    // these have to be carried into the new index too.
    ASSERT_NO_FATAL_FAILURE(library_of_version(handle, 6,
            "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, caption, filename, camera) "
            "VALUES ('i1', 'a', 'user/a', 1, 'photo', 20, 'h', 'p', 'beach', 'a.jpg', 'Cam'),"
            "       ('i2', 'a', 'user/a', 2, 'video', 10, 'h', 'p', NULL, 'b.mkv', NULL),"
            "       ('i3', 'b', 'user/b', 1, 'photo', 30, 'h', 'p', 'snow', NULL, NULL);"));
    // Goes all the way to the newest version, as a server start does, so the migrations after the
    // index swap run on these rows as well.
    ASSERT_TRUE(db::open(handle.path()));
    const auto indexes = schema_names(handle, "index");
    EXPECT_TRUE(indexes.contains("idx_items_search"));
    EXPECT_FALSE(indexes.contains("idx_items_scope_taken"));
    EXPECT_EQ(query_int(handle, "SELECT MAX(version) AS v FROM schema_migrations"),
              static_cast<std::int64_t>(db::migrations().size()));
    // Only i2 fits: its taken_at of 10 is below 15, while i1 has 20 and i3 lies in another scope.
    // With INDEXED BY, the query also fails if idx_items_search is gone or cannot serve it.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM items INDEXED BY idx_items_search "
                                "WHERE scope = 'user/a' AND taken_at < 15 AND filename = 'b.mkv'"),
              1);
    // Finds i1 through its caption and camera, values that were written before the index existed.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(*) AS v FROM items INDEXED BY idx_items_search "
                                "WHERE scope = 'user/a' AND caption = 'beach' AND camera = 'Cam'"),
              1);
    ASSERT_NO_FATAL_FAILURE(expect_sound(handle));
}

TEST(StoreSchema, SearchIndexFollowsItems) {
    TestDb t;
    // Counts search hits for one word. The word is pasted into the SQL as it stands, so it must
    // hold no quote.
    auto count = [&](const std::string& match) {
        return query_int(t.db, "SELECT COUNT(*) AS v FROM items_fts WHERE items_fts MATCH '" + match + "'");
    };
    repo_test::exec(t.db,
                    "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, caption, filename) "
                    "VALUES ('i1', 'a', 'user/a', 1, 'photo', 0, 'h', 'p', 'sunset beach', 'img1.jpg'),"
                    "       ('i2', 'a', 'user/a', 2, 'photo', 0, 'h', 'p', NULL, 'holiday.jpg')");
    EXPECT_EQ(count("sunset"), 1);
    EXPECT_EQ(count("holiday"), 1);  // NULL caption: indexed by its file name
    // The upsert form the sync store uses keeps the row id and replaces the index entry.
    repo_test::exec(t.db,
                    "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, placehash, caption, filename) "
                    "VALUES ('i1', 'a', 'user/a', 3, 'photo', 0, 'h', 'p', 'mountain', 'img1.jpg') "
                    "ON CONFLICT (id) DO UPDATE SET caption = excluded.caption, rev = excluded.rev");
    // The old words have to leave the index on an update. If only the new caption were added, a
    // search for "sunset" would still find i1.
    EXPECT_EQ(count("sunset"), 0);
    EXPECT_EQ(count("mountain"), 1);
    repo_test::exec(t.db, "DELETE FROM items WHERE id = 'i2'");
    EXPECT_EQ(count("holiday"), 0);
    // The search table shares its row ids with items, which is how a hit leads back to its item.
    // An upsert that deleted and reinserted the row could give it a new id and break that link.
    EXPECT_EQ(query_int(t.db, "SELECT rowid AS v FROM items_fts WHERE items_fts MATCH 'mountain'"),
              query_int(t.db, "SELECT rowid AS v FROM items WHERE id = 'i1'"));
}

TEST(StoreHelpers, ParseScope) {
    // For a text that parses, `user` says which kind of scope is expected and `rest` what follows
    // the prefix; for a refused one neither is looked at. Prefixes are case-sensitive and include
    // the slash, so "albums/x" is no album, and a prefix with nothing after it names no scope.
    struct Case {
        std::string text;
        bool ok;
        bool user;
        std::string rest;
    } cases[] = {
        {"user/a", true, true, "a"},
        {"user/a/b", true, true, "a/b"},
        {"album/123", true, false, "123"},
        {"user/", false, false, ""},
        {"album/", false, false, ""},
        {"User/a", false, false, ""},
        {"albums/x", false, false, ""},
        {"", false, false, ""},
    };
    for (const auto& c : cases) {
        auto r = parse_scope(c.text);
        // Has to stop the test on a mismatch, because the next lines read either the value or the
        // error, and only one of them exists.
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r->is_user(), c.user) << c.text;
            EXPECT_EQ(r->rest(), c.rest) << c.text;
        } else {
            EXPECT_EQ(r.error().message(), "invalid: bad scope: " + c.text);
        }
    }
}

TEST(StoreHelpers, HashingAndTime) {
    EXPECT_EQ(hex_encode(std::string_view{}), "");
    // The length is given because the text starts with a NUL byte: built from the literal alone,
    // the view would be empty. The expected "00ff10" also shows that small bytes keep their
    // leading zero.
    EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10", 3)), "00ff10");
    // A known SHA-256 result, so the whole path from text to digest to lowercase hex is checked
    // against a value from outside this code.
    EXPECT_EQ(blobs::sha256_hex(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(blobs::sha256_hex(std::string_view{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256(std::string_view("abc")).size(), 32u);
    // Only a lower bound: it catches a clock reading of zero, which is also what now_unix gives
    // for a time before 1970.
    EXPECT_GT(now_unix(), 1'600'000'000);
}

// finish_transaction ends the transaction that the caller began: a value leads to a commit, an
// error to a rollback. The caller gets back the value or the first thing that went wrong.
TEST(StoreHelpers, FinishTransaction) {
    TestDb t;
    auto conn = db::connect(t.db);
    ASSERT_TRUE(conn);

    ASSERT_TRUE(begin_immediate(*conn));
    ASSERT_TRUE(conn->exec("INSERT INTO scope_members VALUES ('album/x', 'a', 'owner')"));
    auto ok = finish_transaction<int>(*conn, 7);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    // Read through the Db and not through conn, so the row is counted only if it was really
    // committed.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM scope_members"), 1);

    ASSERT_TRUE(begin_immediate(*conn));
    ASSERT_TRUE(conn->exec("INSERT INTO scope_members VALUES ('album/x', 'b', 'owner')"));
    auto failed = finish_transaction<int>(*conn, std::unexpected(RepoError::invalid("body")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid: body");
    // Still the one row from the first transaction: the insert of 'b' was rolled back.
    EXPECT_EQ(query_int(t.db, "SELECT COUNT(*) AS v FROM scope_members"), 1);

    // ROLLBACK fails too (no transaction): the body's error still comes back.
    auto again = finish_transaction<int>(*conn, std::unexpected(RepoError::invalid("first")));
    EXPECT_EQ(again.error().message(), "invalid: first");

    // A failing COMMIT is the result.
    auto commit_fails = finish_transaction<int>(*conn, 1);
    // SQLite refuses a COMMIT outside a transaction. The caller must then see that error and not
    // the value 1, or it would take unsaved work for stored.
    ASSERT_FALSE(commit_fails);
    EXPECT_EQ(commit_fails.error().kind(), RepoError::Kind::Sqlite);
    EXPECT_NE(commit_fails.error().message().find("no transaction is active"), std::string::npos);
}

// A server library of the release before blob holdings: alice's photos, one of them in her
// album shared with carol; dave was a member once; bob has his own photo, which is also
// alice's second photo's thumbnail. Once migrated, every user reads exactly the blobs they
// read before, by the rule that release applied.
TEST(StoreSchema, LibraryOfTheSeventhVersionKeepsEveryReader) {
    TempDir dir;
    Db handle(dir.path() / "pixora.sqlite");
    // Six stand-alone names of the length of a SHA-256 in hex. No blob files are needed, since the
    // test asks only who may read a hash.
    const std::string h1(64, '1'), h2(64, '2'), h3(64, '3'), h4(64, '4'), h5(64, '5'), h6(64, '6');
    // i1 carries h1 and h2, i2 carries h3 to h6, i3 carries h5 and i4 carries h4 and h6. In the
    // album, i2 is live and i1 was taken out again, so carol reaches h3 to h6 but not h1 or h2.
    // bob's i3 is itself deleted, yet it still lets him read h5, because the old rule ignores an
    // item's own deleted_at. dave has no membership left and reads nothing.
    const std::string rows =
        "INSERT INTO users (username, pw_hash, created_at) VALUES ('alice', 'x', 1), ('bob', 'x', 2),"
        " ('carol', 'x', 3), ('dave', 'x', 4);"
        "INSERT INTO items (id, owner, scope, rev, kind, taken_at, orig_hash, thumb_hash, preview_hash, "
        "avif_hash, mkv_hash, placehash, deleted_at) VALUES"
        " ('i1', 'alice', 'user/alice', 1, 'photo', 1, '" + h1 + "', '" + h2 + "', NULL, NULL, NULL, 'p', NULL),"
        " ('i2', 'alice', 'user/alice', 2, 'video', 2, '" + h3 + "', '" + h5 + "', '" + h4 + "', NULL, '" + h6 +
        "', 'p', NULL),"
        " ('i3', 'bob', 'user/bob', 1, 'photo', 3, '" + h5 + "', NULL, NULL, NULL, NULL, 'p', 5),"
        " ('i4', 'alice', 'user/alice', 3, 'photo', 4, '" + h4 + "', NULL, NULL, '" + h6 + "', NULL, 'p', NULL);"
        "INSERT INTO scope_members (scope, username, role) VALUES ('album/a1', 'alice', 'owner'),"
        " ('album/a1', 'carol', 'viewer');"
        "INSERT INTO album_items (album_id, item_id, added_by, added_at, scope, rev, deleted_at) VALUES"
        " ('a1', 'i2', 'alice', 1, 'album/a1', 1, NULL), ('a1', 'i1', 'alice', 1, 'album/a1', 2, 7);";
    ASSERT_NO_FATAL_FAILURE(library_of_version(handle, 7, rows.c_str()));

    // The previous release's rule, run on the file as that release left it.
    const char* users[] = {"alice", "bob", "carol", "dave", "erin"};
    // The last hash belongs to no item, and erin has no account yet: both stand for requests that
    // must be refused before and after the upgrade.
    const std::string hashes[] = {h1, h2, h3, h4, h5, h6, std::string(64, '7')};
    std::set<std::pair<std::string, std::string>> before;
    {
        auto conn = db::connect(handle);
        ASSERT_TRUE(conn);
        // ?1 is the hash, looked for in all five hash columns, and ?2 the user. Access comes from
        // the user's own scope or from a live album entry in a scope where the user is a member.
        auto st = conn->prepare(
            "SELECT EXISTS( SELECT 1 FROM items i WHERE (i.orig_hash = ?1 OR i.avif_hash = ?1 OR i.mkv_hash = ?1 "
            "OR i.thumb_hash = ?1 OR i.preview_hash = ?1) "
            "AND (i.scope = 'user/' || ?2 OR EXISTS( SELECT 1 FROM album_items ai JOIN scope_members sm "
            "ON sm.scope = ai.scope WHERE ai.item_id = i.id AND ai.deleted_at IS NULL AND sm.username = ?2))) AS v");
        ASSERT_TRUE(st);
        for (const char* user : users)
            for (const auto& hash : hashes) {
                // The one statement serves all 35 pairs of user and hash. SQLite accepts new
                // bindings only after a reset, once a statement has been stepped.
                ASSERT_TRUE(st->reset());
                ASSERT_TRUE(st->bind_all(hash, std::string(user)));
                ASSERT_TRUE(*st->step());
                if (st->get_int("v")) before.emplace(user, hash);
            }
    }
    // Guards the comparison below: if the old rule found nothing, two empty sets would be equal
    // and the test would prove nothing.
    EXPECT_EQ(before.size(), 6u + 1u + 4u);  // alice 1-6, bob 5, carol 3-6 through the album

    ASSERT_TRUE(db::open(handle.path()));
    std::set<std::pair<std::string, std::string>> after;
    for (const char* user : users)
        for (const auto& hash : hashes) {
            // The current rule, asked for the same pairs on the migrated file.
            auto readable = blob_readable(handle, user, hash);
            ASSERT_TRUE(readable) << readable.error().message();
            if (*readable) after.emplace(user, hash);
        }
    // Works in both directions: nobody loses a blob in the upgrade, and nobody gains one.
    EXPECT_EQ(after, before);

    // Every account has an identity of its own, and later accounts get one too.
    EXPECT_EQ(query_int(handle, "SELECT COUNT(DISTINCT account_id) AS v FROM users WHERE length(account_id) = 32"), 4);
    // The insert names no account_id, so the value has to come from the schema. The count of
    // distinct values then rises from 4 to 5, which shows that erin's differs from the others and
    // has the full 32 characters.
    repo_test::exec(handle, "INSERT INTO users (username, pw_hash) VALUES ('erin', 'x')");
    EXPECT_EQ(query_int(handle, "SELECT COUNT(DISTINCT account_id) AS v FROM users WHERE length(account_id) = 32"), 5);
    ASSERT_NO_FATAL_FAILURE(expect_sound(handle));
}

TEST(StoreHelpers, EveryErrorText) {
    // Pairs an error made by its factory with its complete text. For SQLite failures the code in
    // brackets is already part of the detail, as f.text() returns it, and message() only adds the
    // prefix. The io case relies on the system's English text for error 2.
    struct Case {
        RepoError error;
        std::string text;
    } cases[] = {
        {RepoError::sqlite(sqlite_migrate::SqliteFailure{5, "database is locked"}),
         "sqlite: database is locked (code 5)"},
        {RepoError::sqlite(sqlite_migrate::SqliteFailure{0, ""}), "sqlite: an SQLite error"},
        {RepoError::migration("recorded migration versions are not a prefix of the compiled list"),
         "migration: recorded migration versions are not a prefix of the compiled list"},
        {RepoError::not_found("invite"), "not found: invite"},
        {RepoError::not_found("no staged upload for this hash"), "not found: no staged upload for this hash"},
        {RepoError::forbidden("invite is no longer valid"), "forbidden: invite is no longer valid"},
        {RepoError::forbidden("not a member of this scope"), "forbidden: not a member of this scope"},
        {RepoError::invalid("bad scope: x"), "invalid: bad scope: x"},
        {RepoError::io_errno(2), "io: No such file or directory (os error 2)"},
        {RepoError::blob_mismatch(std::string(64, 'a')), "blob content does not match hash " + std::string(64, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
