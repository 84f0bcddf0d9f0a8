#pragma once
// The replica: the client's own SQLite database for one local user. It mirrors the
// syncable rows of every scope the user reads and keeps the sync bookkeeping (meta,
// cursors, outbox), the blob upload queue and the detection tables.

#include "sqlite-migrate/migrate.hpp"
#include "sqlite-migrate/sqlite.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pixorafe::sync::replica {

// The error of every replica operation.
class ReplicaError {
public:
    enum class Kind {
        Sqlite,     // "sqlite: {}"
        Migration,  // "migration: {}"
        BadRow,     // "bad replica row: {}"
        Seal,       // "token sealing: {}" (the saved token could not be sealed)
    };

    static ReplicaError sqlite(const sqlite_migrate::SqliteFailure& f);
    // An SQLite-kind error that carries only a message (no result code).
    static ReplicaError sqlite_message(std::string message);
    static ReplicaError migration(std::string text);
    static ReplicaError bad_row(std::string reason);
    static ReplicaError seal(std::string reason);

    Kind kind() const { return kind_; }
    // The detail after the kind's prefix.
    const std::string& detail() const { return detail_; }
    // SQLite result code for Sqlite errors that have one, else 0.
    int sqlite_code() const { return sqlite_code_; }
    // SQLITE_BUSY or SQLITE_LOCKED.
    bool is_busy() const;
    // The display text, e.g. "sqlite: database is locked (code 5)".
    std::string message() const;

    friend bool operator==(const ReplicaError&, const ReplicaError&) = default;

private:
    ReplicaError(Kind k, std::string d, int code = 0) : kind_(k), detail_(std::move(d)), sqlite_code_(code) {}
    Kind kind_;
    std::string detail_;
    int sqlite_code_ = 0;
};

template <typename T>
using ReplicaResult = std::expected<T, ReplicaError>;

// `pixorafe::sync::replica::bad_row_error`: a BadRow error carrying a reader's text.
ReplicaError bad_row_error(std::string reader_text);

// A borrowed cached statement; reset when the borrow ends, so that no read stays open.
class CachedStatement {
public:
    explicit CachedStatement(sqlite_migrate::Statement* st) : st_(st) {}
    CachedStatement(CachedStatement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement() {
        if (st_) (void)st_->reset();
    }
    sqlite_migrate::Statement* operator->() const { return st_; }
    sqlite_migrate::Statement& operator*() const { return *st_; }

private:
    sqlite_migrate::Statement* st_;
};

// One open replica: exactly one SQLite connection, used by one thread at a time.
// Every thread that touches the replica file opens its own.
class Replica {
public:
    explicit Replica(sqlite_migrate::Connection conn) : conn_(std::move(conn)) {}
    Replica(Replica&&) noexcept = default;
    Replica& operator=(Replica&&) noexcept = default;
    ~Replica() { statements_.clear(); }  // statements go before their connection

    sqlite_migrate::Connection& conn() { return conn_; }

    // A statement of the replica's own fixed SQL, prepared once per connection and lent
    // out with no bindings. `sql` must be a string constant: it is keyed by address.
    sqlite_migrate::SqlResult<CachedStatement> cached(std::string_view sql);

private:
    sqlite_migrate::Connection conn_;
    std::vector<std::pair<const char*, std::unique_ptr<sqlite_migrate::Statement>>> statements_;
};

// The saved connection to a server.
struct RemoteSession {
    std::string server;
    std::string user;
    std::string token;

    friend bool operator==(const RemoteSession&, const RemoteSession&) = default;
};

// The file name of the replica; it lies directly in the client's data directory.
inline constexpr std::string_view REPLICA_FILE_NAME = "replica.sqlite";
inline std::filesystem::path replica_path(const std::filesystem::path& data_dir) {
    return data_dir / REPLICA_FILE_NAME;
}

// Opens (creating when missing) the replica at `path`, sets the connection up
// (busy_timeout 5000, WAL, synchronous NORMAL), applies the migrations it lacks and makes
// sure the device id exists. The folder must exist.
ReplicaResult<Replica> open_replica(const std::filesystem::path& path);

// The replica's migrations in order (a prefix of them builds a replica of an earlier version).
std::span<const sqlite_migrate::Migration> replica_migrations();

// "SELECT value FROM meta WHERE key = ?"; none when the key is absent.
ReplicaResult<std::optional<std::string>> meta_get(Replica& r, std::string_view key);
// Inserts or replaces one meta value.
ReplicaResult<void> meta_set(Replica& r, std::string_view key, std::string_view value);
// The replica's device id (a v4 UUID); the empty text when the key is absent.
ReplicaResult<std::string> device_id(Replica& r);

// The saved session when all three keys exist, else none. The token is unsealed; a value
// stored in plain form is taken as the token itself; a sealed value that can no longer be
// opened (the per-user key was lost or replaced) reads as no session.
ReplicaResult<std::optional<RemoteSession>> load_remote_session(Replica& r);
// The server and user of a saved session whose sealed token does not open with this user's
// key; none when no session is saved or its token opens.
ReplicaResult<std::optional<std::pair<std::string, std::string>>> unopenable_remote_session(Replica& r);
// Writes "remote_server", "remote_user" and "remote_token" (sealed) in one transaction: a
// failure keeps the session saved before whole. The token is never written in the clear.
ReplicaResult<void> save_remote_session(Replica& r, std::string_view server, std::string_view user,
                                        std::string_view token);
// Forgets the saved session (signing out); other meta keys stay.
ReplicaResult<void> clear_remote_session(Replica& r);

}  // namespace pixorafe::sync::replica
