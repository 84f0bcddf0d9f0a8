#pragma once
// Schema migrations: brings a database up to date from an ordered list of numbered
// migrations compiled into the program, and records each applied one (with the SHA-256
// of its SQL) in `schema_migrations`. A database whose record disagrees with the list
// (a released migration removed, edited or taken out of order) is refused, not repaired.

#include "sqlite-migrate/sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sqlite_migrate {

// One migration of a list. The texts are usually constants (embedded SQL files) and must
// outlive any call that is given the list.
struct Migration {
    std::int64_t version = 0;
    std::string_view name;
    std::string_view sql;   // one or more statements, executed as one batch
    std::string_view path;  // file the SQL came from; kept for reference, never read
    // Checksums of texts this migration shipped with before its file changed without changing
    // what it runs (a comment reworded): a database that recorded one of them is sound.
    std::span<const std::string_view> earlier_checksums = {};
};

// One row of `schema_migrations`.
struct AppliedMigration {
    std::int64_t version = 0;
    std::string name;
    std::string checksum;

    friend bool operator==(const AppliedMigration&, const AppliedMigration&) = default;
};

class MigrateError {
public:
    enum class Kind { Sqlite, NotAscending, Removed, ChecksumMismatch, NotPrefix };

    static MigrateError sqlite(SqliteFailure f);
    static MigrateError not_ascending(std::int64_t first_version, std::string first_name,
                                      std::int64_t second_version, std::string second_name);
    static MigrateError removed(std::int64_t version, std::string name);
    static MigrateError checksum_mismatch(std::int64_t version, std::string name, std::string recorded,
                                          std::string binary);
    static MigrateError not_prefix();

    Kind kind() const { return kind_; }
    std::string message() const;

    // Sqlite: the failure.
    const SqliteFailure& failure() const { return failure_; }
    // NotAscending: first/second pair. Removed and ChecksumMismatch: the recorded row in `version`/`name`.
    std::int64_t version() const { return version_; }
    const std::string& name() const { return name_; }
    std::int64_t second_version() const { return second_version_; }
    const std::string& second_name() const { return second_name_; }
    // ChecksumMismatch: the recorded checksum and the list's.
    const std::string& recorded_checksum() const { return recorded_checksum_; }
    const std::string& binary_checksum() const { return binary_checksum_; }

private:
    explicit MigrateError(Kind k) : kind_(k) {}
    Kind kind_;
    SqliteFailure failure_;
    std::int64_t version_ = 0;
    std::string name_;
    std::int64_t second_version_ = 0;
    std::string second_name_;
    std::string recorded_checksum_;
    std::string binary_checksum_;
};

template <typename T>
using MigrateResult = std::expected<T, MigrateError>;

// The statement that creates the record table, exactly as executed.
extern const std::string_view kSchemaMigrationsDdl;

// Lower-case hex SHA-256 of the SQL bytes (64 characters).
std::string checksum(std::string_view sql);

// Brings the database up to date with `migrations` (strictly ascending by version).
// Each pending migration runs in its own "BEGIN IMMEDIATE" transaction together with its
// record row. The connection is borrowed and left open.
MigrateResult<void> run_migrations(Connection& conn, std::span<const Migration> migrations);

// Records the first `count` migrations as applied without running them; only on a
// database with an empty record.
MigrateResult<void> baseline(Connection& conn, std::span<const Migration> migrations, std::size_t count);

// Reads `schema_migrations` in version order (the table must exist).
MigrateResult<std::vector<AppliedMigration>> applied_migrations(Connection& conn);

// The highest version `schema_migrations` records when it is above every version of
// `migrations`: a later release wrote the database. None otherwise, also when the record
// does not read.
std::optional<std::int64_t> newer_recorded_version(Connection& conn, std::span<const Migration> migrations);

// Whether the existing database file at `path` holds tables, views, indexes or triggers while
// `schema_migrations` records nothing: a database of another program, which a run would add
// tables to. Looks through an ordinary connection, without the store pragmas (journal_mode
// would rewrite the file's header). A missing file, or one that does not open or read, answers
// false: the open that follows reports those.
bool holds_unrecorded_schema(const std::string& path);

// Adds `column` with `declaration` to `table` unless a column of that exact name exists.
// The texts go into the SQL unquoted: pass the program's own identifiers only.
SqlResult<void> ensure_column(Connection& conn, std::string_view table, std::string_view column,
                              std::string_view declaration);

}  // namespace sqlite_migrate
