/*
 * Brings an SQLite database up to date with a compiled list of SQL steps and keeps one row per
 * applied step in schema_migrations. run_migrations checks the order of the list, compares the
 * recorded rows with it, then hands the steps that have no row to apply, which runs the SQL and
 * inserts the row in one transaction, so that both land or neither does. Versions fix a step's
 * place, and SHA-256 sums of the SQL text show whether it is still the step that ran; names serve
 * the messages. SQLite's own failures are wrapped into MigrateError on the way out.
 */
#include "sqlite-migrate/migrate.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace sqlite_migrate {

// SQLite stores a creating statement as it was written, less IF NOT EXISTS, so the line breaks and
// indentation here end up in the database's schema and are compared by a test. The primary key
// refuses a second row for one version.
const std::string_view kSchemaMigrationsDdl =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "            version    INTEGER PRIMARY KEY,\n"
    "            name       TEXT NOT NULL,\n"
    "            checksum   TEXT NOT NULL,\n"
    "            applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))\n"
    "        )";

MigrateError MigrateError::sqlite(SqliteFailure f) {
    MigrateError e(Kind::Sqlite);
    e.failure_ = std::move(f);
    return e;
}

MigrateError MigrateError::not_ascending(std::int64_t first_version, std::string first_name,
                                         std::int64_t second_version, std::string second_name) {
    MigrateError e(Kind::NotAscending);
    e.version_ = first_version;
    e.name_ = std::move(first_name);
    e.second_version_ = second_version;
    e.second_name_ = std::move(second_name);
    return e;
}

MigrateError MigrateError::removed(std::int64_t version, std::string name) {
    MigrateError e(Kind::Removed);
    e.version_ = version;
    e.name_ = std::move(name);
    return e;
}

MigrateError MigrateError::checksum_mismatch(std::int64_t version, std::string name, std::string recorded,
                                             std::string binary) {
    MigrateError e(Kind::ChecksumMismatch);
    e.version_ = version;
    e.name_ = std::move(name);
    e.recorded_checksum_ = std::move(recorded);
    e.binary_checksum_ = std::move(binary);
    return e;
}

MigrateError MigrateError::not_prefix() { return MigrateError(Kind::NotPrefix); }

std::string MigrateError::message() const {
    switch (kind_) {
        case Kind::Sqlite:
            return fmt::format("sqlite error: {}", failure_.text());
        case Kind::NotAscending:
            return fmt::format("migration versions must be strictly ascending: {} ({}) then {} ({})", version_,
                               name_, second_version_, second_name_);
        case Kind::Removed:
            return fmt::format(
                "recorded migration {} ({}) has no compiled-in step: released migrations must never be removed",
                version_, name_);
        case Kind::ChecksumMismatch:
            return fmt::format(
                "recorded migration {} ({}) checksum mismatch: database has {}, binary has {}: a released "
                "migration was edited",
                version_, name_, recorded_checksum_, binary_checksum_);
        case Kind::NotPrefix:
            return "recorded migration versions are not a prefix of the compiled list";
    }
    // Reached for a kind_ that matches no case above; the text is then empty.
    return {};
}

// Hashes the raw bytes, so one changed space or comment gives another sum. The result has two hex
// digits per byte: 64 characters for SHA-256's 32 bytes.
std::string checksum(std::string_view sql) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // EVP_Digest with SHA-256 cannot fail short of memory exhaustion inside OpenSSL.
    EVP_Digest(sql.data(), sql.size(), digest.data(), &len, EVP_sha256(), nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High half first: the byte 0xba gives 'b' (0xba >> 4 is 11), then 'a' (0xba & 0x0f is
        // 10).
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0f]);
    }
    return out;
}

namespace {

// Whether `recorded` is the checksum of this migration's text or of a text it shipped with before.
bool recorded_matches(const Migration& m, std::string_view recorded, std::string_view sum) {
    return recorded == sum || std::ranges::find(m.earlier_checksums, recorded) != m.earlier_checksums.end();
}

// The returned std::unexpected converts to a MigrateResult of whatever value type, so functions
// with different results can share it.
std::unexpected<MigrateError> fail(SqliteFailure f) { return std::unexpected(MigrateError::sqlite(std::move(f))); }

MigrateResult<void> create_record_table(Connection& conn) {
    if (auto r = conn.exec(kSchemaMigrationsDdl); !r) return fail(r.error());
    return {};
}

// applied_at is left out so that the column's default stamps the row with the current UTC time. No
// transaction is opened here: apply calls this inside its own.
SqlResult<void> insert_record(Connection& conn, const Migration& m) {
    auto st = conn.prepare("INSERT INTO schema_migrations (version, name, checksum) VALUES (?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, m.version); !r) return r;
    if (auto r = st->bind(2, m.name); !r) return r;
    if (auto r = st->bind(3, checksum(m.sql)); !r) return r;
    return st->run();
}

// The checksum recorded for `version`, none when it is not recorded.
SqlResult<std::optional<std::string>> recorded_checksum(Connection& conn, std::int64_t version) {
    auto st = conn.prepare("SELECT checksum FROM schema_migrations WHERE version = ?");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, version); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // An empty optional inside a successful result means that the read worked and found no row,
    // which apply must tell apart from a failed read.
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->get_text("checksum"));
}

// Applies one migration and its record row in a transaction of its own.
MigrateResult<void> apply(Connection& conn, const Migration& m) {
    // IMMEDIATE takes the write lock now, so no other connection can record this version between
    // the look-up below and the insert.
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return fail(r.error());
    // Another connection (a second process on the same file) may have applied it while this one
    // waited for the lock: running it again would fail on what it already created.
    auto recorded = recorded_checksum(conn, m.version);
    // Covers a failed read and a row that is already there. The transaction is ended first, so
    // none of the returns inside leaves it open.
    if (!recorded || *recorded) {
        (void)conn.exec("ROLLBACK");
        if (!recorded) return fail(recorded.error());
        if (const auto sum = checksum(m.sql); !recorded_matches(m, **recorded, sum))
            return std::unexpected(
                MigrateError::checksum_mismatch(m.version, std::string(m.name), std::move(**recorded), sum));
        return {};
    }
    SqlResult<void> body = conn.exec(m.sql);
    // The row is written only after the SQL worked, and a failure of either one reaches the same
    // ROLLBACK.
    if (body) body = insert_record(conn, m);
    if (!body) {
        (void)conn.exec("ROLLBACK");
        return fail(body.error());
    }
    if (auto r = conn.exec("COMMIT"); !r) {
        // A COMMIT that fails (a deferred constraint, a busy lock) can leave the transaction
        // open; end it so the borrowed connection is not left holding the write lock and the
        // database stays as it was before this migration.
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return fail(r.error());
    }
    return {};
}

}  // namespace

// The ascending order matters to the callers: run_migrations matches rows to steps by position,
// and newer_recorded_version takes the last row as the highest. The table must exist, or prepare
// fails.
MigrateResult<std::vector<AppliedMigration>> applied_migrations(Connection& conn) {
    auto st = conn.prepare("SELECT version, name, checksum FROM schema_migrations ORDER BY version");
    if (!st) return fail(st.error());
    std::vector<AppliedMigration> rows;
    while (true) {
        auto more = st->step();
        if (!more) return fail(more.error());
        if (!*more) break;
        rows.push_back({st->get_int("version"), st->get_text("name"), st->get_text("checksum")});
    }
    return rows;
}

MigrateResult<void> run_migrations(Connection& conn, std::span<const Migration> migrations) {
    for (std::size_t i = 1; i < migrations.size(); ++i) {
        const auto& a = migrations[i - 1];
        const auto& b = migrations[i];
        // Strict, so equal versions are refused too, and signed, so -2, 0, 1 is in order. The
        // database has not been touched yet.
        if (!(a.version < b.version))
            return std::unexpected(
                MigrateError::not_ascending(a.version, std::string(a.name), b.version, std::string(b.name)));
    }

    if (auto r = create_record_table(conn); !r) return r;
    auto record = applied_migrations(conn);
    if (!record) return std::unexpected(record.error());

    for (std::size_t p = 0; p < record->size(); ++p) {
        const auto& row = (*record)[p];
        // The whole list is searched before positions are compared, to tell a missing step from a
        // misplaced one. Row 2 against the list 1, 3 is removed; row 2 alone against 1, 2, 3 is
        // known, but position 0 holds 1, so it is not_prefix.
        bool known = false;
        for (const auto& m : migrations)
            if (m.version == row.version) known = true;
        if (!known) return std::unexpected(MigrateError::removed(row.version, row.name));
        if (p >= migrations.size() || migrations[p].version != row.version)
            return std::unexpected(MigrateError::not_prefix());
        // The recorded name is not compared, so a renamed step with the same SQL passes.
        auto sum = checksum(migrations[p].sql);
        if (!recorded_matches(migrations[p], row.checksum, sum))
            return std::unexpected(MigrateError::checksum_mismatch(row.version, row.name, row.checksum, sum));
    }

    for (const auto& m : migrations) {
        // Reads the table afresh, so a step that another connection has recorded since the checks
        // above is skipped without taking the write lock.
        auto recorded = recorded_checksum(conn, m.version);
        if (!recorded) return fail(recorded.error());
        if (*recorded) continue;
        // The first failure ends the run. Steps applied before it stay, as each was committed in
        // its own transaction.
        if (auto r = apply(conn, m); !r) return r;
    }
    return {};
}

// Records the first `count` steps without running their SQL, for a database whose schema already
// has them. The count is checked before the table is created, so asking for 3 of 2 steps changes
// nothing, while 0 just creates the empty table.
MigrateResult<void> baseline(Connection& conn, std::span<const Migration> migrations, std::size_t count) {
    if (count > migrations.size()) return std::unexpected(MigrateError::not_prefix());
    if (auto r = create_record_table(conn); !r) return r;
    auto record = applied_migrations(conn);
    if (!record) return std::unexpected(record.error());
    if (!record->empty()) return std::unexpected(MigrateError::not_prefix());
    for (std::size_t i = 0; i < count; ++i)
        if (auto r = insert_record(conn, migrations[i]); !r) return fail(r.error());
    return {};
}

// Gives the highest recorded version if it lies above the list's last one: a record ending in 5
// against a list ending in 3 gives 5. An empty list makes whatever is recorded newer. An
// unreadable record gives none, the same as an empty one.
std::optional<std::int64_t> newer_recorded_version(Connection& conn, std::span<const Migration> migrations) {
    auto applied = applied_migrations(conn);
    if (!applied || applied->empty()) return std::nullopt;
    const std::int64_t newest = applied->back().version;
    if (!migrations.empty() && newest <= migrations.back().version) return std::nullopt;
    return newest;
}

// True when the database has schema objects of its own but no migration rows, because
// schema_migrations is either missing or empty. A file that cannot be examined gives false.
bool holds_unrecorded_schema(const std::string& path) {
    struct stat st{};
    // Must come before the open, which would create a missing file. A file of zero length has no
    // schema to find.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
    auto conn = Connection::open(path);
    if (!conn) return false;
    // In LIKE a bare underscore matches any character. Escaped, the pattern skips SQLite's own
    // sqlite_ names but still counts a table called sqlites1.
    auto q = conn->prepare(
        "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
        "AND name <> 'schema_migrations') AS other, "
        "EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'schema_migrations') AS record");
    if (!q) return false;
    auto row = q->step();
    if (!row || !*row) return false;
    if (q->get_int("other") == 0) return false;
    if (q->get_int("record") == 0) return true;
    // A separate statement, prepared once the table is known to exist, since preparing it without
    // the table would fail.
    auto any = conn->prepare("SELECT EXISTS (SELECT 1 FROM schema_migrations) AS any");
    if (!any) return false;
    auto r = any->step();
    return r && *r && any->get_int("any") == 0;
}

// Identifiers cannot be bound, so the three texts are pasted into the SQL and must be fixed text
// of the program. An existing column is left alone even if its declaration differs.
SqlResult<void> ensure_column(Connection& conn, std::string_view table, std::string_view column,
                              std::string_view declaration) {
    auto st = conn.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!st) return std::unexpected(st.error());
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (st->get_text("name") == column) return {};
    }
    // table_info gives no rows for a missing table, so that case reaches this statement and fails
    // here.
    return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration));
}

}  // namespace sqlite_migrate
