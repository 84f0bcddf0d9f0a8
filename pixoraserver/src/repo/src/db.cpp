/*
 * Opens the SQLite store, brings its schema up to date, and gives the other repository code its
 * connections, write transactions and account checks. A Db handle carries a path and perhaps a
 * pool; connect and write use the pool when there is one and otherwise open the path directly.
 * Callers start with open, which runs the migrations before it hands the handle out. Failures
 * travel back as RepoError values, with SQLite failures wrapped at the point where they occur.
 */
#include "pixoraserver_repo/db.hpp"

#include <array>

#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include "store_migrations.hpp"

namespace pixoraserver::repo {

namespace {

// 010_trash_accepted first shipped with a comment worded otherwise; its statements are the same.
constexpr std::string_view kTrashAcceptedEarlier[] = {
    "c3731984de5088ea9e212c8698907c0b4c1c1db982b5eb953c6020cd4ee4397d",
};

// The highest version must stay in the last entry, because open reports
// kMigrations.back().version, now 10, as the newest schema this program knows. The array size has
// to grow with the list.
const std::array<sqlite_migrate::Migration, 10> kMigrations = {{
    {1, "init", pixoraserver_repo_sql::init, "pixoraserver/migrations/001_init"},
    {2, "invites", pixoraserver_repo_sql::invites, "pixoraserver/migrations/002_invites"},
    {3, "search", pixoraserver_repo_sql::search, "pixoraserver/migrations/003_search"},
    {4, "passkey_indexes", pixoraserver_repo_sql::passkey_indexes, "pixoraserver/migrations/004_passkey_indexes"},
    {5, "admin", pixoraserver_repo_sql::admin, "pixoraserver/migrations/005_admin"},
    {6, "search_indexes", pixoraserver_repo_sql::search_indexes, "pixoraserver/migrations/006_search_indexes"},
    {7, "search_scan", pixoraserver_repo_sql::search_scan, "pixoraserver/migrations/007_search_scan"},
    {8, "blob_uploads", pixoraserver_repo_sql::blob_uploads, "pixoraserver/migrations/008_blob_uploads"},
    {9, "account_ids", pixoraserver_repo_sql::account_ids, "pixoraserver/migrations/009_account_ids"},
    {10, "trash_accepted", pixoraserver_repo_sql::trash_accepted, "pixoraserver/migrations/010_trash_accepted",
     kTrashAcceptedEarlier},
}};

}  // namespace

namespace db {

std::span<const sqlite_migrate::Migration> migrations() { return kMigrations; }

RepoResult<sqlite_migrate::Connection> connect(const Db& handle) {
    const std::string& text = handle.path().native();
    // SQLite takes a file name as NUL-terminated UTF-8, so an embedded NUL would cut the path
    // short and open a different file. The code 0 marks a refusal made before SQLite was called.
    if (text.find('\0') != std::string::npos || !encoding::utf8::is_valid(text))
        return std::unexpected(RepoError::sqlite(sqlite_migrate::SqliteFailure{0, "failed to process a path"}));
    auto conn = handle.pool() ? handle.pool()->acquire() : sqlite_migrate::Connection::open_configured(text);
    if (!conn) return std::unexpected(RepoError::sqlite(conn.error()));
    return std::move(*conn);
}

// Without a pool, the callback runs inside a transaction already begun here, so it must not issue
// its own BEGIN: SQLite does not nest them.
RepoResult<void> write(const Db& handle, const sqlite_migrate::ConnectionPool::Write& write) {
    if (handle.pool()) {
        if (auto r = handle.pool()->write(write); !r) return std::unexpected(RepoError::sqlite(r.error()));
        return {};
    }
    auto conn = connect(handle);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = begin_immediate(*conn); !b) return b;
    RepoResult<void> done;
    // The failure is kept in done instead of being returned at once, since an early return would
    // bypass finish_transaction, which needs the outcome to end the transaction.
    if (auto r = write(*conn); !r) done = std::unexpected(RepoError::sqlite(r.error()));
    return finish_transaction(*conn, std::move(done));
}

// A path that is not valid UTF-8 skips the schema check below and is refused by connect instead.
RepoResult<Db> open(std::filesystem::path path) {
    Db handle(std::move(path));
    // Checked before the store's pragmas or the migrations touch the file.
    if (const std::string& text = handle.path().native();
        encoding::utf8::is_valid(text) && sqlite_migrate::holds_unrecorded_schema(text))
        return std::unexpected(RepoError::migration(
            fmt::format("{} holds another program's tables and no record of this program's schema: it is left "
                        "untouched",
                        text)));
    auto conn = connect(handle);
    if (!conn) return std::unexpected(conn.error());
    // Only a failed run leads to the newer-version check. If that check yields 12, the message
    // says schema 12 and "knows up to 10"; if it yields nothing, the runner's own message is
    // passed on.
    if (auto r = sqlite_migrate::run_migrations(*conn, kMigrations); !r) {
        // A later release's schema (the program was downgraded) reads as a removed migration to
        // the runner; saying so would send the user looking for damage in a file that is sound.
        // The server and the client's own library share this file, so the text names neither.
        if (auto newer = sqlite_migrate::newer_recorded_version(*conn, kMigrations))
            return std::unexpected(RepoError::migration(
                fmt::format("{} was written by a newer release (schema {}, this one knows up to {}): update to open it",
                            handle.path().native(), *newer, kMigrations.back().version)));
        return std::unexpected(RepoError::migration(r.error().message()));
    }
    return handle;
}

}  // namespace db

// True only when one row matches both name and id, so an id from a deleted account fails even if
// the name is in use again. No match is a plain false, not an error.
RepoResult<bool> is_account(sqlite_migrate::Connection& conn, std::string_view username,
                            std::string_view account_id) {
    auto st = conn.prepare_cached("SELECT 1 FROM users WHERE username = ? AND account_id = ?");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(username, account_id); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    return *row;
}

// An empty account_id falls back to matching the name alone, which cannot tell a recreated account
// from the earlier one. Callers holding an id should pass it.
RepoResult<bool> has_account(sqlite_migrate::Connection& conn, std::string_view username,
                             std::string_view account_id) {
    if (!account_id.empty()) return is_account(conn, username, account_id);
    auto st = conn.prepare_cached("SELECT 1 FROM users WHERE username = ?");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(username); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    return *row;
}

// BEGIN IMMEDIATE takes the write lock up front, so no other writer can change what the
// transaction reads before it ends. Redeeming an invite relies on this between its owner checks
// and the membership insert.
RepoResult<void> begin_immediate(sqlite_migrate::Connection& conn) {
    if (auto r = conn.begin_immediate(std::chrono::milliseconds(5000)); !r)
        return std::unexpected(RepoError::sqlite(r.error()));
    return {};
}

}  // namespace pixoraserver::repo
