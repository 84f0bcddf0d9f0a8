/*
 * Keeps passkeys in the SQLite passkeys table, one row per credential id, each row tied to a
 * username. Each public function opens its own connection and hands failures back as a RepoError.
 * Both plain and account-bound saves end in save_on, while the account-bound writes first take the
 * write lock and confirm the account, so check and write form one transaction.
 */
#include "pixoraserver_repo/passkeys.hpp"

namespace pixoraserver::repo::passkeys {

namespace {
RepoError sql(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }
}  // namespace

namespace {

// Works on the caller's connection, so it joins a transaction if one is open. Saving a credential
// again overwrites its JSON and label but leaves created_at and last_used_at as they were; a
// caller wanting to keep the label must pass it again.
RepoResult<void> save_on(sqlite_migrate::Connection& conn, std::string_view username, std::string_view cred_id,
                         std::string_view passkey_json, std::optional<std::string_view> label) {
    // The update applies only while the credential is the same user's, so a credential id
    // can never be moved to another account (it would hand them the other user's sign-in).
    auto st = conn.prepare(
        "INSERT INTO passkeys (cred_id, username, passkey_json, label, created_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(cred_id) DO UPDATE SET username = excluded.username, passkey_json = excluded.passkey_json, "
        "label = excluded.label WHERE passkeys.username = excluded.username");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto r = st->bind_all(cred_id, username, passkey_json, label, now_unix()); !r)
        return std::unexpected(sql(r.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    // A conflict whose WHERE fails is no SQLite error, it just changes no row. If c1 belongs to
    // ana, her save counts 1 and ben's counts 0, which becomes forbidden. The count must be read
    // before another write on this connection.
    if (conn.changes() == 0) return std::unexpected(RepoError::forbidden("passkey belongs to another user"));
    return {};
}

}  // namespace

RepoResult<void> save_passkey(const Db& db, std::string_view username, std::string_view cred_id,
                              std::string_view passkey_json, std::optional<std::string_view> label) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    return save_on(*conn, username, cred_id, passkey_json, label);
}

RepoResult<void> save_passkey_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                          std::string_view cred_id, std::string_view passkey_json,
                                          std::optional<std::string_view> label) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // Locking before the account check keeps another connection from deleting or recreating the
    // account between the check and the insert.
    if (auto b = begin_immediate(*conn); !b) return std::unexpected(b.error());
    // Early returns leave only this lambda, so every outcome, errors included, reaches
    // finish_transaction.
    auto saved = [&]() -> RepoResult<void> {
        auto same = is_account(*conn, username, account_id);
        if (!same) return std::unexpected(same.error());
        if (!*same) return std::unexpected(RepoError::not_found("user"));
        return save_on(*conn, username, cred_id, passkey_json, label);
    }();
    return finish_transaction<void>(*conn, std::move(saved));
}

// Compare and swap on the stored JSON. If two callers both read J1 and the first writes J2, it
// gets true; the second still expects J1, matches nothing and gets false, and J2 stays. False also
// covers an unknown credential or one of another user.
RepoResult<bool> replace_passkey_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                             std::string_view cred_id, std::string_view expected_json,
                                             std::string_view passkey_json) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = begin_immediate(*conn); !b) return std::unexpected(b.error());
    auto replaced = [&]() -> RepoResult<bool> {
        auto same = is_account(*conn, username, account_id);
        if (!same) return std::unexpected(same.error());
        if (!*same) return std::unexpected(RepoError::not_found("user"));
        auto st = conn->prepare(
            "UPDATE passkeys SET passkey_json = ? WHERE cred_id = ? AND username = ? AND passkey_json = ?");
        if (!st) return std::unexpected(sql(st.error()));
        // Values follow the placeholders, not the parameter list: new JSON first, expected JSON
        // last. Swapping them would still compile.
        if (auto r = st->bind_all(passkey_json, cred_id, username, expected_json); !r)
            return std::unexpected(sql(r.error()));
        if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
        // SQLite counts matched rows, so writing identical JSON still yields true.
        return conn->changes() != 0;
    }();
    return finish_transaction<bool>(*conn, std::move(replaced));
}

// A user without passkeys gets an empty list, not an error; cred_id settles the order when
// creation times are equal.
RepoResult<std::vector<StoredPasskey>> list_passkeys(const Db& db, std::string_view username) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "SELECT cred_id, username, passkey_json, label, created_at, last_used_at FROM passkeys "
        "WHERE username = ? ORDER BY created_at, cred_id");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto r = st->bind_all(username); !r) return std::unexpected(sql(r.error()));
    std::vector<StoredPasskey> out;
    while (true) {
        auto row = st->step();
        // A failure midway drops the rows already gathered, so no partial list is returned.
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) break;
        out.push_back(StoredPasskey{st->get_text("cred_id"), st->get_text("username"), st->get_text("passkey_json"),
                                    st->get_opt_text("label"), st->get_opt_int("created_at"),
                                    st->get_opt_int("last_used_at")});
    }
    return out;
}

RepoResult<std::optional<std::string>> passkey_owner(const Db& db, std::string_view cred_id) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT username FROM passkeys WHERE cred_id = ?");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto r = st->bind_all(cred_id); !r) return std::unexpected(sql(r.error()));
    // One step is enough, since the upsert's conflict target requires cred_id to be unique.
    auto row = st->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{st->get_text("username")};
}

// The change count is not looked at, so an unknown credential id also returns success.
RepoResult<void> touch_passkey(const Db& db, std::string_view cred_id) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("UPDATE passkeys SET last_used_at = ? WHERE cred_id = ?");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto r = st->bind_all(now_unix(), cred_id); !r) return std::unexpected(sql(r.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    return {};
}

}  // namespace pixoraserver::repo::passkeys
