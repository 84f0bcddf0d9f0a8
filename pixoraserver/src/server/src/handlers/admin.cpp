/*
 * Account administration over HTTP: an administrator can list, create and delete users and give a
 * user a new one-time password. Each handler first passes require_admin, then calls a store
 * function that opens its own connection, and turns a failed RepoResult into an error response.
 * Deletion is the one operation with several writes, so it runs in a single immediate transaction
 * that also retires the account's tokens, passkeys, invitations and memberships. Because the first
 * admin check happens on another connection, delete_user_by repeats it inside that transaction.
 */
#include "pixoraserver_server/handlers/admin.hpp"

#include <algorithm>

#include <json/value.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_repo/util.hpp>
#include <pixoraserver_types/api.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::handlers::admin {

namespace types = pixoraserver_types;
using repo::RepoError;
using sqlite_migrate::Connection;

namespace {

RepoError sql(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }

// Binds the arguments to the placeholders in order and discards any rows. A statement that matches
// no row still succeeds, so deleting an account without passkeys or invitations is no error.
RepoResult<void> run_bound(Connection& conn, std::string_view text, const auto&... args) {
    auto st = conn.prepare(text);
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(sql(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    return {};
}

// Needs a write transaction already open on conn, and neither begins nor ends one. An error from
// any step must reach finish_transaction, so that a half-deleted account is never committed.
RepoResult<void> delete_in_transaction(Connection& conn, std::string_view username) {
    {
        // RETURNING shows whether the account existed: no row means not_found, and the other
        // tables are left untouched.
        auto st = conn.prepare("DELETE FROM users WHERE username = ? RETURNING username");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind(1, username); !b) return std::unexpected(sql(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) return std::unexpected(RepoError::not_found("user"));
        if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    }
    // Token rows are marked, not deleted, and the revoked_at IS NULL condition keeps the original
    // time on those revoked earlier.
    if (auto r = run_bound(conn, "UPDATE device_tokens SET revoked_at = ? WHERE username = ? AND revoked_at IS NULL",
                           repo::now_unix(), username);
        !r)
        return r;
    if (auto r = run_bound(conn, "DELETE FROM passkeys WHERE username = ?", username); !r) return r;
    // Invitations the user made speak for this account alone: one that outlived it would open
    // the album again once anyone of the same name became its owner.
    if (auto r = run_bound(conn,
                           "UPDATE invites SET revoked_at = ? WHERE created_by = ? "
                           "AND redeemed_at IS NULL AND revoked_at IS NULL",
                           repo::now_unix(), username);
        !r)
        return r;
    // Filled while the membership rows are being deleted, since afterwards the table can no longer
    // tell which scopes the user was in.
    std::vector<std::string> scopes;
    {
        // Deletes and lists the memberships in one statement; the loop reads until no row is left,
        // so no scope misses its activity entry.
        auto st = conn.prepare("DELETE FROM scope_members WHERE username = ? RETURNING scope");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind(1, username); !b) return std::unexpected(sql(b.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(sql(row.error()));
            if (!*row) break;
            scopes.push_back(st->get_text("scope"));
        }
    }
    // The order of RETURNING rows is unspecified; a fixed order keeps the log's revisions stable.
    std::sort(scopes.begin(), scopes.end());
    for (const auto& scope : scopes) {
        // Only album scopes get a closing entry: "album/7" goes on to append_activity, while
        // "user/ann" is skipped.
        if (!scope.starts_with("album/")) continue;
        auto closed = repo::sync::append_activity(conn, scope, username, types::ActivityAction::ScopeClosed,
                                                  std::nullopt, username);
        if (!closed) return std::unexpected(closed.error());
    }
    return {};
}

json::Value single(std::string key, json::Value v) {
    json::Object o;
    o.set(std::move(key), std::move(v));
    return json::Value(std::move(o));
}

}  // namespace

// An unknown name gives false, not an error. The answer holds only for the moment of reading, so a
// write that depends on it has to check again under its own lock.
RepoResult<bool> is_admin_user(const Db& db, std::string_view username) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT is_admin FROM users WHERE username = ?");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind(1, username); !b) return std::unexpected(sql(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row) return false;
    return st->get_int("is_admin") != 0;
}

// Oldest accounts come first, with rowid settling equal times. A null created_at is reported as 0,
// and SQLite sorts nulls first, so such accounts lead the list.
RepoResult<std::vector<UserRecord>> load_users(const Db& db) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT username, created_at, is_admin FROM users ORDER BY created_at, rowid");
    if (!st) return std::unexpected(sql(st.error()));
    std::vector<UserRecord> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) break;
        out.push_back({st->get_text("username"), st->get_opt_int("created_at").value_or(0),
                       st->get_int("is_admin") != 0});
    }
    return out;
}

// Does not ask who wants the deletion; delete_user_by is the variant that checks the caller. A
// missing user comes back as not_found after the rollback.
RepoResult<void> delete_user_record(const Db& db, std::string_view username) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = repo::begin_immediate(*conn); !b) return std::unexpected(b.error());
    return repo::finish_transaction<void>(*conn, delete_in_transaction(*conn, username));
}

// Fails with forbidden when the caller is no longer an administrator or no longer exists, and with
// not_found when the target is missing. If ann and bob delete each other, the first transaction,
// say ann's, removes bob; bob's then finds no row for bob and stops, so ann remains. It does not
// compare caller with username; delete_user does that beforehand.
RepoResult<void> delete_user_by(const Db& db, std::string_view caller, std::string_view username) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = repo::begin_immediate(*conn); !b) return std::unexpected(b.error());
    // The lambda turns every early return into a value, so each path after begin_immediate still
    // ends in finish_transaction.
    auto deleted = [&]() -> RepoResult<void> {
        // Judged again under the write lock: two administrators who delete each other at
        // once would otherwise both succeed and leave no one to administer the server.
        {
            auto st = conn->prepare("SELECT is_admin FROM users WHERE username = ?");
            if (!st) return std::unexpected(sql(st.error()));
            if (auto b = st->bind(1, caller); !b) return std::unexpected(sql(b.error()));
            auto row = st->step();
            if (!row) return std::unexpected(sql(row.error()));
            if (!*row || st->get_int("is_admin") == 0) return std::unexpected(RepoError::forbidden("admin only"));
        }
        return delete_in_transaction(*conn, username);
    }();
    return repo::finish_transaction<void>(*conn, std::move(deleted));
}

// Gives the caller's username, or a finished response the handler can return as it is: the bearer
// check's own refusal, a store error, or 403 for an ordinary user.
std::expected<std::string, httplib::Response> require_admin(const ServerState& state, const httplib::Request& req) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::unexpected(std::move(user.error()));
    auto admin = is_admin_user(state.db, *user);
    if (!admin) return std::unexpected(repo_error_response(admin.error()));
    if (!*admin) return std::unexpected(error_response(status(403), ErrorCode::Forbidden, "admin only"));
    return std::move(*user);
}

httplib::Response list_users(ServerState& state, const httplib::Request& req) {
    auto caller = require_admin(state, req);
    if (!caller) return std::move(caller.error());
    auto users = load_users(state.db);
    if (!users) return repo_error_response(users.error());
    types::AdminUsersResponse answer;
    answer.users.reserve(users->size());
    for (auto& u : *users) answer.users.push_back({std::move(u.username), u.created_at, u.is_admin});
    return json_response(status(200), answer.to_value());
}

// The password is generated before the record is written, so a failure to make one leaves no
// account behind.
httplib::Response create_user(ServerState& state, const httplib::Request& req) {
    auto caller = require_admin(state, req);
    if (!caller) return std::move(caller.error());
    auto body = read_json_body<types::CreateUserRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad create body");
    auto password = handlers::auth::one_time_password();
    if (!password) return repo_error_response(password.error());
    if (auto r = handlers::auth::create_user_record(state.db, body->username, *password); !r)
        return repo_error_response(r.error());
    // The one answer that carries the password; nothing logs it.
    return json_response(status(200), types::OneTimePasswordResponse{body->username, std::move(*password)}.to_value());
}

// Refusing the caller's own name, together with the check under the lock, means a successful
// deletion always leaves at least one administrator: the caller.
httplib::Response delete_user(ServerState& state, const httplib::Request& req, const std::string& name) {
    auto caller = require_admin(state, req);
    if (!caller) return std::move(caller.error());
    if (name == *caller)
        return error_response(status(400), ErrorCode::InvalidRequest, "cannot delete your own account");
    if (state.hooks.after_admin_check) state.hooks.after_admin_check();
    // Sessions are ended and the notifier signalled only after this succeeds, so a refused or
    // rolled-back deletion has neither effect. Forbidden gets the same answer as require_admin
    // gives.
    if (auto r = delete_user_by(state.db, *caller, name); !r) {
        if (r.error().kind() == RepoError::Kind::Forbidden)
            return error_response(status(403), ErrorCode::Forbidden, "admin only");
        return repo_error_response(r.error());
    }
    // Registrations the user had begun end with the account.
    state.passkey_sessions.end_user_sessions(name);
    // The album scopes the user left have new "scope_closed" rows.
    state.notifier.notify();
    return json_response(status(200), single("deleted", name));
}

// The new password is returned only once it has been stored. Unlike deletion, an administrator may
// name their own account here.
httplib::Response reset_password(ServerState& state, const httplib::Request& req, const std::string& name) {
    auto caller = require_admin(state, req);
    if (!caller) return std::move(caller.error());
    auto password = handlers::auth::one_time_password();
    if (!password) return repo_error_response(password.error());
    if (auto r = handlers::auth::set_password(state.db, name, *password); !r) return repo_error_response(r.error());
    return json_response(status(200), types::OneTimePasswordResponse{name, std::move(*password)}.to_value());
}

}  // namespace pixoraserver::server::handlers::admin
