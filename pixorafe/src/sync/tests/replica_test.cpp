// The replica file: schema, device id, meta and the saved session with its sealed token.

#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/token_seal.hpp"

#include "rows_support.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

namespace pixorafe::sync::replica {
namespace {

using testing::ScopedDataHome;
using testing::TempDir;

// Exercises the replica's SQLite file from opening to sign-out: which files are accepted and
// migrated, what the meta table gives back, and how the saved session is kept. A session is three
// meta rows, remote_server, remote_user and remote_token, and the token is sealed with a key file
// that lives outside the replica. Tests work on files in temporary directories and often close and
// reopen them, so that what is checked comes from disk. The session tests share a fixture that
// also redirects the data home, since sealing and unsealing depend on the key found there.
std::set<std::string> table_names(Replica& r) {
    std::set<std::string> out;
    auto st = r.conn().prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    EXPECT_TRUE(st.has_value());
    while (*st->step()) out.insert(st->get_text("name"));
    return out;
}

TEST(ReplicaOpen, FreshFileHasFifteenTablesAndSixMigrations) {
    TempDir dir;
    auto r = open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto tables = table_names(*r);
    // SQLite makes sqlite_sequence itself for AUTOINCREMENT tables, and schema_migrations is the
    // record of applied migrations. Both are dropped so that the comparison covers the
    // application's own tables; erasing a name that is absent does nothing.
    tables.erase("sqlite_sequence");
    tables.erase("schema_migrations");
    EXPECT_EQ(tables, (std::set<std::string>{"items", "albums", "album_items", "tags", "item_tags", "activity", "meta",
                                             "cursors", "outbox", "blob_cache", "item_faces", "item_labels",
                                             "item_text", "upload_queue", "detect_state"}));
    // The explicit order matters because the rows are compared as a sequence, and SQL promises no
    // order without it.
    auto st = r->conn().prepare("SELECT version, name FROM schema_migrations ORDER BY version");
    std::vector<std::pair<std::int64_t, std::string>> applied;
    while (*st->step()) applied.emplace_back(st->get_int("version"), st->get_text("name"));
    EXPECT_EQ(applied, (std::vector<std::pair<std::int64_t, std::string>>{
                           {1, "init"}, {2, "detect"}, {3, "upload_queue"}, {4, "detect_state"}, {5, "reload_indexes"},
                           {6, "outbox_order"}, {7, "album_items_live_items"}}));
    auto jm = r->conn().prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*jm->step());
    EXPECT_EQ(jm->get_text("journal_mode"), "wal");
}

// A shipped migration's file is never changed: every replica that recorded it would be refused
// at its next open. The checksums pin each text as it shipped; a new migration adds its own
// once it ships.
TEST(ReplicaOpen, ShippedMigrationsKeepTheirTexts) {
    const std::pair<std::int64_t, const char*> shipped[] = {
        {1, "a75faa824e2ec1df906a0d8a391205d2f9bc435b7dd2976e621598fa687e559f"},
        {2, "63cead36b20e519a56b4fde9d57dda964255bcb99b01a08eca5e90912b235a71"},
        {3, "a48fbf777e1357231d6b565ba90d9f6cd894eb897bb397833ac0ef23b1051666"},
        {4, "6cbb1320136bca5e2457497adc01f58d5dbff39637aee9d12363d36af898a93d"},
        {5, "cedc7e9f50d23f70b6159bf0f55cd4a64bc45f008d69b42ba7d4a848276d17b2"},
        {6, "81f7cb3787c8888522746f5e9dae3ffd80479c917fcdf679d6878912819052d1"},
        {7, "1abb2013a892f3d232bc3736863ea76172ccba2827eec627e96e6fcd6303b52d"},
    };
    const auto list = replica_migrations();
    // The list may be longer than the pinned table, which leaves room for a migration that has not
    // shipped. It must not be shorter, or the loop would read past its end.
    ASSERT_GE(list.size(), std::size(shipped));
    for (std::size_t i = 0; i < std::size(shipped); ++i) {
        SCOPED_TRACE(list[i].path);
        EXPECT_EQ(list[i].version, shipped[i].first);
        // The checksum is worked out from the SQL text built into the program, so an edit to a
        // shipped migration fails here before it can meet a recorded checksum in a replica.
        EXPECT_EQ(sqlite_migrate::checksum(list[i].sql), shipped[i].second);
    }
}

// The id is made once per replica file and stored in it. The inner block closes the first
// connection, so the second read has to come from disk, and a second file gets an id of its own.
TEST(ReplicaOpen, DeviceIdIsAVersion4UuidAndStableAcrossReopen) {
    TempDir dir;
    std::string first;
    {
        auto r = open_replica(dir / "replica.sqlite");
        ASSERT_TRUE(r.has_value());
        first = *device_id(*r);
    }
    // The fixed 4 at the start of the third group is the UUID version. The fourth group starts
    // with 8, 9, a or b because its top two bits are the variant, binary 10.
    static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    auto again = open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*device_id(*again), first);
    auto other = open_replica(dir / "other.sqlite");
    EXPECT_NE(*device_id(*other), first);
}

TEST(ReplicaOpen, ReopenAppliesNothingTwiceAndRefusesAnEditedMigration) {
    TempDir dir;
    auto path = dir / "replica.sqlite";
    {
        auto r = open_replica(path);
        ASSERT_TRUE(r.has_value());
    }
    {
        auto r = open_replica(path);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        auto st = r->conn().prepare("SELECT COUNT(*) AS n FROM schema_migrations");
        ASSERT_TRUE(*st->step());
        // One row per known migration after two opens means the second open recorded nothing
        // again.
        EXPECT_EQ(st->get_int("n"), static_cast<std::int64_t>(replica_migrations().size()));
        // Changing the recorded checksum stands for changing the migration's text: the open
        // compares the two, so a difference on either side gives the same mismatch.
        ASSERT_TRUE(r->conn().exec("UPDATE schema_migrations SET checksum = 'x' WHERE version = 1"));
    }
    auto r = open_replica(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ReplicaError::Kind::Migration);
    EXPECT_TRUE(r.error().message().starts_with("migration: recorded migration 1 (init) checksum mismatch"))
        << r.error().message();
}

// A replica from a newer release (the app was downgraded) is refused with a text that says
// so, and nothing in it is touched: the newer release opens it again as it left it.
TEST(ReplicaOpen, ReplicaOfANewerReleaseIsRefusedUntouched) {
    TempDir dir;
    auto path = dir / "replica.sqlite";
    {
        auto r = open_replica(path);
        ASSERT_TRUE(r.has_value());
        // One enqueue leaves a row in both outbox and items, which gives the final check two
        // tables to look at.
        ASSERT_TRUE(outbox_enqueue(*r, "user/ann", Row(testing::item("i1"))));
        // Records a version one above the newest this program knows; with a list that ends at 7
        // that is 8. The made-up checksum plays no part, because the refusal reports the version.
        ASSERT_TRUE(r->conn().exec(
            fmt::format("INSERT INTO schema_migrations (version, name, checksum) VALUES ({}, 'later', 'x')",
                        replica_migrations().back().version + 1)));
    }
    auto r = open_replica(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ReplicaError::Kind::Migration);
    EXPECT_EQ(r.error().message(),
              fmt::format("migration: {} was written by a newer version of pixorafe (schema {}, this one knows up "
                          "to {}): update pixorafe to open it",
                          path.string(), replica_migrations().back().version + 1, replica_migrations().back().version));
    // Goes around open_replica, which refuses this file, to look at the data directly.
    auto conn = sqlite_migrate::Connection::open_configured(path.string());
    ASSERT_TRUE(conn);
    // Joins both counts into one text, so "1 1" means one outbox row and one item survived the
    // refused open.
    auto st = conn->prepare("SELECT (SELECT COUNT(*) FROM outbox) || ' ' || (SELECT COUNT(*) FROM items) AS n");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->get_text("n"), "1 1");
}

// A database another program made at the replica's path keeps its tables to itself: opening
// it is refused and the file stays byte for byte as it was; a file with no schema yet (empty,
// or an empty record left by a first open that stopped) becomes a replica.
TEST(ReplicaOpen, DatabaseOfAnotherProgramIsRefusedUntouched) {
    // What decides is whether there are tables without a filled migration record. Sharing a table
    // name, such as meta, does not make a file a replica, and neither does an empty
    // schema_migrations beside foreign tables. An empty record with nothing else counts as a new
    // file.
    struct Case {
        const char* name;
        const char* setup;  // run on the file before the open; null: a zero-length file
        bool refused;
    };
    const Case cases[] = {
        {"other tables", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'kept')",
         true},
        {"a table of ours by name", "CREATE TABLE meta (key TEXT, value TEXT); INSERT INTO meta VALUES ('a', 'kept')",
         true},
        {"other tables and an empty record",
         "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept'); CREATE TABLE schema_migrations (version "
         "INTEGER PRIMARY KEY, name TEXT NOT NULL, checksum TEXT NOT NULL, applied_at TEXT)",
         true},
        {"an empty record alone",
         "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, checksum TEXT NOT NULL, "
         "applied_at TEXT)",
         false},
        {"zero-length file", nullptr, false},
    };
    auto bytes = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "replica.sqlite";
        if (c.setup) {
            auto conn = sqlite_migrate::Connection::open(path.string());
            ASSERT_TRUE(conn);
            ASSERT_TRUE(conn->exec(c.setup));
        } else {
            // Creates the file with no bytes in it, which SQLite accepts as a database without a
            // schema.
            std::ofstream(path).close();
        }
        // Taken after the setup connection has gone out of scope, so its writes have settled and a
        // later difference can come only from open_replica.
        const std::string before = bytes(path);
        auto r = open_replica(path);
        if (!c.refused) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_TRUE(table_names(*r).contains("outbox"));
            // An accepted file has been migrated by now, so the byte comparison below would not
            // hold for it.
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ReplicaError::Kind::Migration);
        EXPECT_EQ(r.error().message(),
                  fmt::format("migration: {} holds another program's tables and no record of this program's schema: "
                              "it is left untouched",
                              path.string()));
        EXPECT_EQ(bytes(path), before);
        // A log beside the file would mean that the refused open had left something behind even
        // with the main file unchanged.
        EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    }
}

TEST(ReplicaOpen, BadPathsFailWithSqliteErrors) {
    TempDir dir;
    auto missing = dir / "no-such-folder" / "replica.sqlite";
    // SQLite can create a missing file but not a missing folder. The open reports that as an error
    // and does not create the path.
    auto r = open_replica(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ReplicaError::Kind::Sqlite);
    EXPECT_FALSE(std::filesystem::exists(missing));

    // The explicit length of 3 keeps the NUL inside the string. Handed on as a C string, such a
    // path would end at the NUL and name the file "a", so it is refused.
    auto nul = open_replica(std::filesystem::path(std::string("a\0b", 3)));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message(), "sqlite: failed to process a path");
}

TEST(ReplicaMeta, GetSetReplaceAndNulls) {
    TempDir dir;
    auto r = open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r.has_value());
    // Two layers again: the outer result is the query's success, the inner optional tells whether
    // the key has a row. A key that was never set is a success with nothing in it.
    EXPECT_EQ(*meta_get(*r, "never"), std::nullopt);
    ASSERT_TRUE(meta_set(*r, "k", "one"));
    ASSERT_TRUE(meta_set(*r, "k", "two"));
    EXPECT_EQ(*meta_get(*r, "k"), "two");

    // A row whose value is NULL is not the same as a missing row: reading it is an error, not
    // nullopt.
    ASSERT_TRUE(r->conn().exec("INSERT INTO meta (key, value) VALUES ('nul', NULL)"));
    auto nul = meta_get(*r, "nul");
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().message(), "sqlite: cannot read a text column");

    // The bytes are 61 FF 62, and FF cannot occur in UTF-8, so the text comes back as "a", U+FFFD,
    // "b". The expected literal is split before the b because b is a hex digit and would otherwise
    // be taken into the \xBD escape.
    ASSERT_TRUE(r->conn().exec("INSERT INTO meta (key, value) VALUES ('bad', CAST(X'61FF62' AS TEXT))"));
    EXPECT_EQ(*meta_get(*r, "bad"), "a\xEF\xBF\xBD" "b");

    // With its row gone the id reads as an empty string; no new id is made on an already open
    // replica and no error is raised.
    ASSERT_TRUE(r->conn().exec("DELETE FROM meta WHERE key = 'device_id'"));
    EXPECT_EQ(*device_id(*r), "");
}

// Tests with a saved session need two separate places: a data home for the key file and a
// directory for the replica.
class ReplicaSession : public ::testing::Test {
protected:
    // Redirects the place where the token key is looked up, so a test creates, removes or loosens
    // a key of its own and not that of the user running it.
    ScopedDataHome home_;
    TempDir dir_;
};

TEST_F(ReplicaSession, SaveLoadClearWithTheTokenSealed) {
    auto r = open_replica(dir_ / "replica.sqlite");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*load_remote_session(*r), std::nullopt);
    ASSERT_TRUE(save_remote_session(*r, "https://photos.example", "ann", "tok-SECRET-123"));

    auto stored = *meta_get(*r, "remote_token");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->starts_with(SEALED_TOKEN_PREFIX)) << *stored;
    // The prefix alone would not prove sealing, so the raw token is also searched for in the
    // stored text.
    EXPECT_EQ(stored->find("tok-SECRET-123"), std::string::npos);

    auto s = load_remote_session(*r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, (RemoteSession{"https://photos.example", "ann", "tok-SECRET-123"}));

    // Another connection of the same user reads it too.
    auto r2 = open_replica(dir_ / "replica.sqlite");
    EXPECT_EQ((*load_remote_session(*r2))->token, "tok-SECRET-123");

    ASSERT_TRUE(clear_remote_session(*r));
    EXPECT_EQ(*load_remote_session(*r), std::nullopt);
    // Signing out removes the session's rows but not the device id, which belongs to the replica
    // and not to the account.
    EXPECT_TRUE((*meta_get(*r, "device_id")).has_value());
}

TEST_F(ReplicaSession, KeyFileIsPrivateAndOutsideTheDataDirectory) {
    auto r = open_replica(dir_ / "replica.sqlite");
    // The save is what brings the key file into being, so it has to come before the file is
    // examined.
    ASSERT_TRUE(save_remote_session(*r, "s", "u", "t"));
    auto key = token_key_path();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, home_.path() / "pixora" / "token.key");
    struct stat st {};
    ASSERT_EQ(::stat(key->c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
    // write and gives nobody else access. The folder below needs 0700, as entering a directory
    // takes the execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(key->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ReplicaSession, PlainLegacyTokenStillReadsAndIsSealedOnceRead) {
    auto r = open_replica(dir_ / "replica.sqlite");
    ASSERT_TRUE(meta_set(*r, "remote_server", "s"));
    ASSERT_TRUE(meta_set(*r, "remote_user", "u"));
    EXPECT_EQ(*load_remote_session(*r), std::nullopt) << "two keys of three are no session";
    // Without the sealed prefix the value is taken as a plain token. Loading it returns the token
    // and, as a side effect, rewrites the row in sealed form.
    ASSERT_TRUE(meta_set(*r, "remote_token", "plain-old-token"));
    EXPECT_EQ(*load_remote_session(*r), (RemoteSession{"s", "u", "plain-old-token"}));
    // The replica file is readable by whoever can read the data directory: the token no longer
    // lies in it in the clear.
    auto stored = **meta_get(*r, "remote_token");
    EXPECT_TRUE(stored.starts_with(SEALED_TOKEN_PREFIX)) << stored;
    EXPECT_EQ(stored.find("plain-old-token"), std::string::npos);
    // The second load takes the other path, unsealing the value that the first one wrote, and must
    // give the same session.
    EXPECT_EQ(*load_remote_session(*r), (RemoteSession{"s", "u", "plain-old-token"}));
}

// Everything the replica's files hold on disk, the log included: a token that was replaced or
// removed must not be left behind in a page's free space or an older page image.
std::string replica_bytes(const std::filesystem::path& file) {
    std::string out;
    // A missing "-wal" file is no error: the stream fails to open and adds no characters.
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(file.string() + suffix, std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

TEST_F(ReplicaSession, ReplacedOrRemovedTokenLeavesNoBytesInTheFiles) {
    struct Case {
        // The before step runs on a connection of its own that closes when the lambda returns, so
        // the action meets text already in the file and not just in its own cache.
        const char* name;
        // Leaves the replica as an earlier run left it (closed) and returns the text that must go.
        std::function<std::string(const std::filesystem::path&)> before;
        std::function<void(Replica&)> action;
    };
    const Case cases[] = {
        {"a plain token of an older release, sealed once read",
         [](const std::filesystem::path& f) {
             auto r = open_replica(f);
             EXPECT_TRUE(meta_set(*r, "remote_server", "s") && meta_set(*r, "remote_user", "u") &&
                         meta_set(*r, "remote_token", "plain-old-token-0123456789"));
             return std::string("plain-old-token-0123456789");
         },
         [](Replica& r) { EXPECT_EQ((*load_remote_session(r))->token, "plain-old-token-0123456789"); }},
        {"the sealed token after signing out",
         [](const std::filesystem::path& f) {
             auto r = open_replica(f);
             EXPECT_TRUE(save_remote_session(*r, "s", "u", "token-signed-out"));
             // Returns the sealed text and not the token, because the sealed form is what reached
             // the disk. The two dereferences unwrap the query result and then the optional row.
             return **meta_get(*r, "remote_token");
         },
         [](Replica& r) { EXPECT_TRUE(clear_remote_session(r)); }},
        {"the sealed token of the account switched from",
         [](const std::filesystem::path& f) {
             auto r = open_replica(f);
             EXPECT_TRUE(save_remote_session(*r, "s", "ann", "token-of-ann"));
             return **meta_get(*r, "remote_token");
         },
         [](Replica& r) { EXPECT_TRUE(save_remote_session(r, "s", "bob", "token-of-bob")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "replica.sqlite";
        const std::string gone = c.before(file);
        // Guards against an empty proof: if the text had never been in the files, the searches for
        // its absence would pass without showing anything.
        ASSERT_NE(replica_bytes(file).find(gone), std::string::npos) << "the fixture wrote it";
        // Both while the session's connection stays open (as the App's does) and after it closes.
        {
            auto r = open_replica(file);
            ASSERT_TRUE(r.has_value());
            auto pragma = [&](const char* name) {
                auto st = r->conn().prepare(fmt::format("PRAGMA {}", name));
                EXPECT_TRUE(st && *st->step());
                return sqlite3_column_int64(st->raw(), 0);
            };
            // Noted before the action so that a setting changed for the clean-up and not put back
            // shows as a difference afterwards.
            const auto timeout = pragma("busy_timeout"), secure = pragma("secure_delete");
            c.action(*r);
            // Checked before the connection closes, because SQLite's closing of the last
            // connection folds the log into the main file and could hide a copy left in the log.
            EXPECT_EQ(replica_bytes(file).find(gone), std::string::npos) << "while open";
            // The connection goes on as it was: its later writes still wait for a lock.
            EXPECT_EQ(pragma("busy_timeout"), timeout);
            EXPECT_EQ(pragma("secure_delete"), secure);
        }
        // After the close the log's pages have moved into the main file, so this catches an old
        // page image carried over with them.
        EXPECT_EQ(replica_bytes(file).find(gone), std::string::npos) << "once closed";
    }
}

TEST_F(ReplicaSession, SealedValueThatNoLongerOpensReadsAsNoSession) {
    auto r = open_replica(dir_ / "replica.sqlite");
    ASSERT_TRUE(save_remote_session(*r, "s", "u", "secret"));
    std::string stored = **meta_get(*r, "remote_token");

    // Altered ciphertext.
    std::string tampered = stored;
    // Changes one character well inside the sealed text: an A becomes B and anything else becomes
    // A, so the value is certain to differ while its length stays the same.
    tampered[SEALED_TOKEN_PREFIX.size() + 20] = tampered[SEALED_TOKEN_PREFIX.size() + 20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(unseal_token(tampered).has_value());
    ASSERT_TRUE(meta_set(*r, "remote_token", tampered));
    // A token that does not open is reported as no session, not as an error, so the user can
    // simply sign in again.
    EXPECT_EQ(*load_remote_session(*r), std::nullopt);

    // Another user's key (a copied replica file).
    ASSERT_TRUE(meta_set(*r, "remote_token", stored));
    // Shows that the untouched value still opens with the current key, so the failures that follow
    // come from the key and not from the stored text.
    ASSERT_EQ(*unseal_token(stored), "secret");
    std::filesystem::remove(*token_key_path());
    // Unsealing with the key file gone fails. After the next line has made a new key it still
    // fails, since the value was sealed with the old one.
    EXPECT_FALSE(unseal_token(stored).has_value());
    ASSERT_TRUE(seal_token("x").has_value());  // makes a new key
    EXPECT_FALSE(unseal_token(stored).has_value());
    EXPECT_EQ(*load_remote_session(*r), std::nullopt);
}

TEST_F(ReplicaSession, SealsDifferentlyEachTimeAndRoundTripsEdgeTokens) {
    // The edge tokens are empty, one byte, 1000 bytes, and three bytes holding a NUL and 0xFF. The
    // last needs its explicit length, or the string would end at the NUL.
    for (std::string token : {std::string(), std::string("a"), std::string(1000, 'z'), std::string("\0x\xff", 3)}) {
        auto a = seal_token(token);
        auto b = seal_token(token);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_NE(*a, *b) << "fresh nonce per seal";
        EXPECT_EQ(*unseal_token(*a), token);
    }
}

// Saving over a saved session is all or nothing: a save that fails part-way (here the token's
// write is refused, as a full disk or a lock held past the busy wait would) must never leave the
// new server beside the old token, which the next start would send to that server.
TEST_F(ReplicaSession, SaveThatFailsPartWayKeepsTheOldSessionWhole) {
    auto r = open_replica(dir_ / "replica.sqlite");
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(save_remote_session(*r, "https://a.example", "ann", "token-for-a"));
    // A save over an existing row may arrive as an insert or as an update, so both are blocked.
    // The key filter lets the server and user rows through, and ABORT undoes just the failing
    // statement, so keeping the old session whole depends on the save rolling back its other
    // writes itself.
    for (const char* when : {"INSERT", "UPDATE"}) {
        ASSERT_TRUE(r->conn().exec(fmt::format("CREATE TRIGGER refuse_{0} BEFORE {0} ON meta WHEN NEW.key = "
                                               "'remote_token' BEGIN SELECT RAISE(ABORT, 'database or disk is "
                                               "full'); END",
                                               when)));
    }
    auto saved = save_remote_session(*r, "https://b.example", "bob", "token-for-b");
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find("database or disk is full"), std::string::npos) << saved.error().message();
    EXPECT_EQ(*load_remote_session(*r), (RemoteSession{"https://a.example", "ann", "token-for-a"}));
}

TEST_F(ReplicaSession, KeyReadableByOthersIsRefusedAndNothingIsStored) {
    auto r = open_replica(dir_ / "replica.sqlite");
    // Sealing something first creates the key file, so there is one whose permissions can be
    // loosened.
    ASSERT_TRUE(seal_token("x").has_value());
    // Mode 0644 lets the group and everyone else read the key, which is enough for it to be
    // refused.
    ASSERT_EQ(::chmod(token_key_path()->c_str(), 0644), 0);
    auto s = save_remote_session(*r, "s", "u", "secret");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ReplicaError::Kind::Seal);
    EXPECT_TRUE(s.error().message().starts_with("token sealing: ")) << s.error().message();
    EXPECT_EQ(*meta_get(*r, "remote_token"), std::nullopt);
    // The server row is absent as well: a failure to seal leaves no half-written session behind.
    EXPECT_EQ(*meta_get(*r, "remote_server"), std::nullopt);
}

}  // namespace
}  // namespace pixorafe::sync::replica
