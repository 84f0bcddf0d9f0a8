#include "pixorafe/sync/replica/replica.hpp"

#include "pixorafe/sync/replica/token_seal.hpp"
#include "replica_migrations.hpp"
#include "text.hpp"

#include "sqlite-migrate/migrate.hpp"

#include <sqlite3.h>
#include <sys/random.h>

#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>

namespace pixorafe::sync::replica {

using detail::sql_error;

ReplicaError ReplicaError::sqlite(const sqlite_migrate::SqliteFailure& f) {
    return ReplicaError(Kind::Sqlite, f.text(), f.code);
}
ReplicaError ReplicaError::sqlite_message(std::string message) { return ReplicaError(Kind::Sqlite, std::move(message)); }
ReplicaError ReplicaError::migration(std::string text) { return ReplicaError(Kind::Migration, std::move(text)); }
ReplicaError ReplicaError::bad_row(std::string reason) { return ReplicaError(Kind::BadRow, std::move(reason)); }
ReplicaError ReplicaError::seal(std::string reason) { return ReplicaError(Kind::Seal, std::move(reason)); }

bool ReplicaError::is_busy() const {
    int primary = sqlite_code_ & 0xff;
    return kind_ == Kind::Sqlite && (primary == SQLITE_BUSY || primary == SQLITE_LOCKED);
}

std::string ReplicaError::message() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("sqlite: {}", detail_);
        case Kind::Migration: return fmt::format("migration: {}", detail_);
        case Kind::BadRow: return fmt::format("bad replica row: {}", detail_);
        case Kind::Seal: return fmt::format("token sealing: {}", detail_);
    }
    return detail_;
}

sqlite_migrate::SqlResult<CachedStatement> Replica::cached(std::string_view sql) {
    for (auto& [key, st] : statements_) {
        if (key == sql.data()) return CachedStatement(st.get());
    }
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(st.error());
    statements_.emplace_back(sql.data(), std::make_unique<sqlite_migrate::Statement>(std::move(*st)));
    return CachedStatement(statements_.back().second.get());
}

ReplicaError bad_row_error(std::string reader_text) { return ReplicaError::bad_row(std::move(reader_text)); }

namespace {

constexpr std::array<sqlite_migrate::Migration, 7> kMigrations{{
    {1, "init", replica_sql::m001_init, "pixorafe/migrations/replica/001_init.sql"},
    {2, "detect", replica_sql::m002_detect, "pixorafe/migrations/replica/002_detect.sql"},
    {3, "upload_queue", replica_sql::m003_upload, "pixorafe/migrations/replica/003_upload.sql"},
    {4, "detect_state", replica_sql::m004_detect_state, "pixorafe/migrations/replica/004_detect_state.sql"},
    {5, "reload_indexes", replica_sql::m005_reload_indexes, "pixorafe/migrations/replica/005_reload_indexes.sql"},
    {6, "outbox_order", replica_sql::m006_outbox_order, "pixorafe/migrations/replica/006_outbox_order.sql"},
    {7, "album_items_live_items", replica_sql::m007_album_items_live_items,
     "pixorafe/migrations/replica/007_album_items_live_items.sql"},
}};


ReplicaResult<std::string> new_device_id() {
    std::array<unsigned char, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(ReplicaError::sqlite_message("no random bytes for the device id"));
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

}  // namespace

std::span<const sqlite_migrate::Migration> replica_migrations() { return kMigrations; }

ReplicaResult<Replica> open_replica(const std::filesystem::path& path) {
    const std::string& p = path.native();
    if (p.find('\0') != std::string::npos || !encoding::utf8::is_valid(p))
        return std::unexpected(ReplicaError::sqlite_message("failed to process a path"));
    // Checked before the store's pragmas or the migrations touch the file.
    if (sqlite_migrate::holds_unrecorded_schema(p))
        return std::unexpected(ReplicaError::migration(fmt::format(
            "{} holds another program's tables and no record of this program's schema: it is left untouched", p)));
    auto conn = sqlite_migrate::Connection::open_configured(p);
    if (!conn) return std::unexpected(sql_error(conn.error()));
    // A pull stores pages of hundreds of rows, each touching the same index pages as the one
    // before; copied back to the database every 1,000 pages of log (SQLite's default), most of
    // a pull went to writing and syncing those pages again and again. Every 10,000 (40 MB of
    // log at most) each is written once per checkpoint instead.
    if (auto c = conn->exec("PRAGMA wal_autocheckpoint = 10000;"); !c) return std::unexpected(sql_error(c.error()));
    if (auto m = sqlite_migrate::run_migrations(*conn, kMigrations); !m) {
        // A newer release's schema (the app was downgraded) reads as a removed migration to the
        // runner; saying so would send the user looking for damage in a file that is sound.
        if (auto newer = sqlite_migrate::newer_recorded_version(*conn, kMigrations))
            return std::unexpected(ReplicaError::migration(
                fmt::format("{} was written by a newer version of pixorafe (schema {}, this one knows up to {}): "
                            "update pixorafe to open it",
                            p, *newer, kMigrations.back().version)));
        return std::unexpected(ReplicaError::migration(m.error().message()));
    }
    Replica r(std::move(*conn));
    auto id = meta_get(r, "device_id");
    if (!id) return std::unexpected(id.error());
    if (!*id) {
        auto fresh = new_device_id();
        if (!fresh) return std::unexpected(fresh.error());
        if (auto s = meta_set(r, "device_id", *fresh); !s) return std::unexpected(s.error());
    }
    return r;
}

ReplicaResult<std::optional<std::string>> meta_get(Replica& r, std::string_view key) {
    static constexpr std::string_view kSql = "SELECT value FROM meta WHERE key = ?";
    auto st = r.cached(kSql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind(1, key); !b) return std::unexpected(sql_error(b.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<std::string>{};
    auto v = detail::req_text(**st, "value");
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
}

ReplicaResult<void> meta_set(Replica& r, std::string_view key, std::string_view value) {
    auto st = r.conn().prepare(
        "INSERT INTO meta (key, value) VALUES (?, ?)\n"
        "             ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(key, value); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = st->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

ReplicaResult<std::string> device_id(Replica& r) {
    auto v = meta_get(r, "device_id");
    if (!v) return std::unexpected(v.error());
    return v->value_or(std::string{});
}

namespace {

// The value of a pragma that answers one number; none when it cannot be read.
std::optional<std::int64_t> pragma_number(Replica& r, std::string_view name) {
    auto st = r.conn().prepare(fmt::format("PRAGMA {}", name));
    if (!st || !st->step().value_or(false)) return std::nullopt;
    return sqlite3_column_int64(st->raw(), 0);
}

// Runs a write that replaces or removes the saved token, leaving no copy of the old value on
// disk: SQLite zeroes the space of the rows it frees (off by default, and kept to these writes),
// and the changed pages go to the database file at once, the log truncated, instead of the old
// page image staying there until the next checkpoint. The checkpoint never waits (these writes
// run on the UI thread): while a reader on another connection holds it back, it copies what it
// can and the rest goes with a later checkpoint.
template <class Write>
ReplicaResult<void> erasing_old_token(Replica& r, Write&& write) {
    const auto secure = pragma_number(r, "secure_delete");
    (void)r.conn().exec("PRAGMA secure_delete = 1");
    ReplicaResult<void> done = write();
    (void)r.conn().exec(fmt::format("PRAGMA secure_delete = {}", secure.value_or(0)));
    if (done) {
        if (const auto timeout = pragma_number(r, "busy_timeout")) {
            (void)r.conn().exec("PRAGMA busy_timeout = 0");
            (void)r.conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
            (void)r.conn().exec(fmt::format("PRAGMA busy_timeout = {}", *timeout));
        }
    }
    return done;
}

}  // namespace

namespace {

// The three keys of a saved session as stored (the token sealed); none unless all three exist.
struct StoredSession {
    std::string server, user, token;
};
ReplicaResult<std::optional<StoredSession>> stored_session(Replica& r) {
    auto server = meta_get(r, "remote_server");
    if (!server) return std::unexpected(server.error());
    auto user = meta_get(r, "remote_user");
    if (!user) return std::unexpected(user.error());
    auto token = meta_get(r, "remote_token");
    if (!token) return std::unexpected(token.error());
    if (!*server || !*user || !*token) return std::optional<StoredSession>{};
    return std::optional<StoredSession>(StoredSession{std::move(**server), std::move(**user), std::move(**token)});
}

}  // namespace

ReplicaResult<std::optional<RemoteSession>> load_remote_session(Replica& r) {
    auto stored = stored_session(r);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::optional<RemoteSession>{};
    auto plain = unseal_token((*stored)->token);
    // A sealed token that no longer opens is unusable: the user signs in again.
    if (!plain) return std::optional<RemoteSession>{};
    // A token an older release stored in the clear is sealed now: the replica is as readable as
    // its data directory. Should that fail, it stays as it was and is still used.
    if (!is_sealed_token((*stored)->token)) {
        if (auto sealed = seal_token(*plain))
            (void)erasing_old_token(r, [&] { return meta_set(r, "remote_token", *sealed); });
    }
    return std::optional<RemoteSession>(
        RemoteSession{std::move((*stored)->server), std::move((*stored)->user), std::move(*plain)});
}

ReplicaResult<std::optional<std::pair<std::string, std::string>>> unopenable_remote_session(Replica& r) {
    using Names = std::optional<std::pair<std::string, std::string>>;
    auto stored = stored_session(r);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || unseal_token((*stored)->token)) return Names{};
    return Names(std::pair(std::move((*stored)->server), std::move((*stored)->user)));
}

ReplicaResult<void> save_remote_session(Replica& r, std::string_view server, std::string_view user,
                                        std::string_view token) {
    // Seal first: a token that cannot be sealed is not stored at all, and no key is
    // half-written with a session that cannot be completed.
    auto sealed = seal_token(token);
    if (!sealed) return std::unexpected(ReplicaError::seal(sealed.error()));
    // One transaction: saved over an earlier session and stopped part-way, the new server would
    // stay beside the old token, which the next start would then send to that server.
    return erasing_old_token(r, [&]() -> ReplicaResult<void> {
        auto tx = sqlite_migrate::Transaction::immediate(r.conn());
        if (!tx) return std::unexpected(sql_error(tx.error()));
        if (auto s = meta_set(r, "remote_server", server); !s) return s;
        if (auto s = meta_set(r, "remote_user", user); !s) return s;
        if (auto s = meta_set(r, "remote_token", *sealed); !s) return s;
        if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
        return {};
    });
}

ReplicaResult<void> clear_remote_session(Replica& r) {
    return erasing_old_token(r, [&]() -> ReplicaResult<void> {
        if (auto s = r.conn().exec("DELETE FROM meta WHERE key IN ('remote_server','remote_user','remote_token')"); !s)
            return std::unexpected(sql_error(s.error()));
        return {};
    });
}

}  // namespace pixorafe::sync::replica
