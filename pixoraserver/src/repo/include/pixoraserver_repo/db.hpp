#pragma once
// The library database: handle, connections, migrations and the end of a write.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "pixoraserver_repo/error.hpp"
#include "pixoraserver_repo/util.hpp"
#include "sqlite-migrate/migrate.hpp"
#include "sqlite-migrate/sqlite.hpp"

namespace pixoraserver::repo {

// The handle of one store database: its path, and the idle connections that its copies
// share. Cheap to copy; every operation takes a connection of its own from it and gives it
// back before returning. Only connections are kept between operations, never data: each
// operation still reads the database as it is.
class Db {
public:
    Db() = default;
    explicit Db(std::filesystem::path path)
        : path_(std::move(path)), pool_(sqlite_migrate::ConnectionPool::create(path_.native())) {}
    const std::filesystem::path& path() const { return path_; }
    const std::shared_ptr<sqlite_migrate::ConnectionPool>& pool() const { return pool_; }

private:
    std::filesystem::path path_;
    std::shared_ptr<sqlite_migrate::ConnectionPool> pool_;
};

namespace db {

// Creates the database file when missing and brings its schema up to date. The directory
// that holds the file must exist.
RepoResult<Db> open(std::filesystem::path path);

// A connection of its own with busy_timeout = 5000, journal_mode = WAL, synchronous =
// NORMAL: an idle one of the handle's, else a new one.
RepoResult<sqlite_migrate::Connection> connect(const Db& db);

// Runs `write` with the writes other threads hand over meanwhile, in one transaction on the
// handle's writer connection (ConnectionPool::write): its failure rolls back its own changes
// only, and it has committed when this returns. A handle without a pool runs it in a
// transaction of its own.
RepoResult<void> write(const Db& db, const sqlite_migrate::ConnectionPool::Write& write);

// The store's migrations, in order: init, invites, search, passkey_indexes, admin,
// search_indexes, search_scan, blob_uploads, account_ids.
std::span<const sqlite_migrate::Migration> migrations();

}  // namespace db

// Whether `username` still names the account whose identity (users.account_id, drawn when
// the account was created) is `account_id`. Run it inside the transaction whose write
// depends on it: a name can be deleted and created again.
RepoResult<bool> is_account(sqlite_migrate::Connection& conn, std::string_view username,
                            std::string_view account_id);

// Whether an account of that name exists, and given `account_id`, whether it is that account
// (is_account); like is_account, inside the transaction whose write depends on it.
RepoResult<bool> has_account(sqlite_migrate::Connection& conn, std::string_view username,
                             std::string_view account_id = {});

// Runs "BEGIN IMMEDIATE" on the connection.
RepoResult<void> begin_immediate(sqlite_migrate::Connection& conn);

// Ends a transaction begun with "BEGIN IMMEDIATE": COMMIT after success (its failure
// replaces the result), ROLLBACK after a failure (whose own failure is ignored).
template <typename T>
RepoResult<T> finish_transaction(sqlite_migrate::Connection& conn, RepoResult<T> result) {
    if (result) {
        if (auto c = conn.exec("COMMIT"); !c) {
            if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
            return std::unexpected(RepoError::sqlite(c.error()));
        }
        return result;
    }
    (void)conn.exec("ROLLBACK");
    return result;
}

}  // namespace pixoraserver::repo
