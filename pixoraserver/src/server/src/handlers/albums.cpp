#include "pixoraserver_server/handlers/albums.hpp"

#include <json/value.hpp>
#include <pixoraserver_repo/invites.hpp>
#include <pixoraserver_repo/roles.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_repo/util.hpp>
#include <pixoraserver_types/api.hpp>

#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::handlers::albums {

namespace types = pixoraserver_types;
using repo::RepoError;
using sqlite_migrate::Connection;

namespace {

RepoError sql(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }

json::Value single(std::string key, json::Value v) {
    json::Object o;
    o.set(std::move(key), std::move(v));
    return json::Value(std::move(o));
}

// Member rows exist only in album scopes.
RepoResult<void> require_album_scope(std::string_view scope) {
    auto ref = repo::parse_scope(scope);
    if (!ref) return std::unexpected(ref.error());
    if (ref->is_user()) return std::unexpected(RepoError::invalid("members only on album scopes"));
    return {};
}

RepoResult<void> run_bound(Connection& conn, std::string_view text, const auto&... args) {
    auto st = conn.prepare(text);
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(args...); !b) return std::unexpected(sql(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    return {};
}

RepoResult<void> upsert_member(Connection& conn, std::string_view scope, std::string_view user,
                               std::string_view role) {
    return run_bound(conn,
                     "INSERT INTO scope_members (scope, username, role) VALUES (?, ?, ?) "
                     "ON CONFLICT (scope, username) DO UPDATE SET role = excluded.role",
                     scope, user, role);
}

RepoResult<std::string> share_in_transaction(Connection& conn, std::string_view user, std::string_view album_id,
                                             std::string_view account_id) {
    const std::string s_new = "album/" + std::string(album_id);
    const std::string s_own = "user/" + std::string(user);
    // The caller's token was checked before this transaction: an account deleted since must
    // not become the owner of the new scope, which would pass to whoever takes the name next,
    // nor may the old token act for an account made under the name since.
    auto account = repo::has_account(conn, user, account_id);
    if (!account) return std::unexpected(account.error());
    if (!*account) return std::unexpected(RepoError::not_found("user"));
    std::string scope;
    {
        auto st = conn.prepare("SELECT owner, scope FROM albums WHERE id = ?");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind(1, album_id); !b) return std::unexpected(sql(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) return std::unexpected(RepoError::not_found("album"));
        if (st->get_text("owner") != user)
            return std::unexpected(RepoError::forbidden("only the album owner can share it"));
        scope = st->get_text("scope");
        if (scope != s_own && scope != s_new)
            return std::unexpected(RepoError::invalid("album is not in the owner's scope"));
    }
    // Once shared, the album's owners are its members with that role; the name in the album
    // row alone would let an account that took a deleted owner's name, or an owner the album
    // no longer has, in again as its owner.
    if (scope == s_new) {
        auto role = repo::sync::member_role(conn, user, s_new);
        if (!role) return std::unexpected(role.error());
        if (*role != Role::Owner) return std::unexpected(RepoError::forbidden("only the album owner can share it"));
    }
    auto rev = repo::sync::next_rev(conn, s_new, "albums");
    if (!rev) return std::unexpected(rev.error());
    if (auto r = run_bound(conn, "UPDATE albums SET scope = ?, rev = ? WHERE id = ?", s_new, *rev, album_id); !r)
        return std::unexpected(r.error());

    std::vector<std::string> item_ids;
    {
        // Only the owner's own entries: anyone may keep an entry naming this album in their own
        // scope, and sharing must not bring it in past the roles of the album's members.
        auto st = conn.prepare("SELECT item_id FROM album_items WHERE album_id = ? AND scope = ? ORDER BY item_id");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind_all(album_id, s_own); !b) return std::unexpected(sql(b.error()));
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(sql(row.error()));
            if (!*row) break;
            item_ids.push_back(st->get_text("item_id"));
        }
    }
    for (const auto& item_id : item_ids) {
        auto item_rev = repo::sync::next_rev(conn, s_new, "album_items");
        if (!item_rev) return std::unexpected(item_rev.error());
        if (auto r = run_bound(conn, "UPDATE album_items SET scope = ?, rev = ? WHERE album_id = ? AND item_id = ?",
                               s_new, *item_rev, album_id, item_id);
            !r)
            return std::unexpected(r.error());
    }
    if (auto r = upsert_member(conn, s_new, user, "owner"); !r) return std::unexpected(r.error());
    auto joined =
        repo::sync::append_activity(conn, s_new, user, types::ActivityAction::Join, std::nullopt, std::nullopt);
    if (!joined) return std::unexpected(joined.error());
    return s_new;
}

// Opens a connection, begins an immediate transaction, runs `body` and commits or rolls back.
template <class T, class F>
RepoResult<T> in_write_transaction(const Db& db, F&& body) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = repo::begin_immediate(*conn); !b) return std::unexpected(b.error());
    return repo::finish_transaction<T>(*conn, body(*conn));
}

}  // namespace

RepoResult<std::string> share_album(const Db& db, std::string_view user, std::string_view album_id,
                                    std::string_view account_id) {
    return in_write_transaction<std::string>(
        db, [&](Connection& conn) { return share_in_transaction(conn, user, album_id, account_id); });
}

RepoResult<void> set_member(const Db& db, std::string_view scope, std::string_view user, Role role) {
    if (auto r = require_album_scope(scope); !r) return r;
    return in_write_transaction<void>(db, [&](Connection& conn) -> RepoResult<void> {
        if (auto r = upsert_member(conn, scope, user, repo::role_name(role)); !r) return r;
        auto joined =
            repo::sync::append_activity(conn, scope, user, types::ActivityAction::Join, std::nullopt, std::nullopt);
        if (!joined) return std::unexpected(joined.error());
        return {};
    });
}

namespace {

RepoResult<void> remove_in_transaction(Connection& conn, std::string_view scope, std::string_view user) {
    if (auto r = run_bound(conn, "DELETE FROM scope_members WHERE scope = ? AND username = ?", scope, user); !r)
        return r;
    // The removed member's clients learn from this row that the scope is closed to them.
    auto closed =
        repo::sync::append_activity(conn, scope, user, types::ActivityAction::ScopeClosed, std::nullopt, user);
    if (!closed) return std::unexpected(closed.error());
    return {};
}

// remove_member on behalf of `caller`, whose ownership is read under the write lock: an
// owner removed meanwhile (two owners revoking each other at once) removes nobody.
RepoResult<void> remove_member_as(const Db& db, std::string_view caller, std::string_view scope,
                                  std::string_view user) {
    if (auto r = require_album_scope(scope); !r) return r;
    return in_write_transaction<void>(db, [&](Connection& conn) -> RepoResult<void> {
        auto role = repo::sync::member_role(conn, caller, scope);
        if (!role) return std::unexpected(role.error());
        if (*role != Role::Owner) return std::unexpected(RepoError::forbidden("only the album owner can revoke"));
        return remove_in_transaction(conn, scope, user);
    });
}

}  // namespace

RepoResult<void> remove_member(const Db& db, std::string_view scope, std::string_view user) {
    if (auto r = require_album_scope(scope); !r) return r;
    return in_write_transaction<void>(
        db, [&](Connection& conn) { return remove_in_transaction(conn, scope, user); });
}

RepoResult<std::vector<std::pair<std::string, Role>>> list_members(const Db& db, std::string_view scope) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT username, role FROM scope_members WHERE scope = ? ORDER BY username");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind(1, scope); !b) return std::unexpected(sql(b.error()));
    std::vector<std::pair<std::string, Role>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) break;
        if (auto role = repo::parse_role(st->get_text("role"))) out.emplace_back(st->get_text("username"), *role);
    }
    return out;
}

RepoResult<std::optional<std::string>> album_scope_for_owner(const Db& db, std::string_view album_id,
                                                             std::string_view owner) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT scope FROM albums WHERE id = ? AND owner = ? AND deleted_at IS NULL");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(album_id, owner); !b) return std::unexpected(sql(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(sql(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(st->get_text("scope"));
}

// ---- handlers ----

namespace {

// Whether the caller owns the album scope: the finished refusal or store-error answer otherwise.
std::optional<httplib::Response> refuse_unless_owner(const ServerState& state, const std::string& user,
                                                     const std::string& scope, std::string_view refusal) {
    auto role = repo::sync::db_member_role(state.db, user, scope);
    if (!role) return repo_error_response(role.error());
    if (*role != Role::Owner) return error_response(status(403), ErrorCode::Forbidden, refusal);
    return std::nullopt;
}

}  // namespace

httplib::Response share(ServerState& state, const httplib::Request& req, const std::string& id) {
    auto principal = server::auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    auto scope = share_album(state.db, principal->username, id, principal->account_id);
    // The account went away after its token was checked: refused as its revoked token is now.
    if (!scope && scope.error() == RepoError::not_found("user"))
        return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    if (!scope) return repo_error_response(scope.error());
    state.notifier.notify();
    return json_response(status(200), single("scope", std::move(*scope)));
}

httplib::Response revoke_member(ServerState& state, const httplib::Request& req, const std::string& id) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());
    // The body is judged before the caller's right, so a malformed request reads the same for anyone.
    auto body = read_json_body<types::RevokeBody>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad revoke body");
    const std::string scope = "album/" + id;
    if (auto refused = refuse_unless_owner(state, *user, scope, "only the album owner can revoke"))
        return std::move(*refused);
    // The album would be left without an owner.
    if (body->username == *user)
        return error_response(status(400), ErrorCode::InvalidRequest,
                              "the album owner cannot revoke their own membership");
    if (auto r = remove_member_as(state.db, *user, scope, body->username); !r) return repo_error_response(r.error());
    state.notifier.notify();
    return json_response(status(200), single("ok", true));
}

httplib::Response invite(ServerState& state, const httplib::Request& req, const std::string& id) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());
    auto body = types::read_invite_body(req.body);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad invite body");
    Role role = Role::Contributor;
    if (body->role) {
        auto parsed = repo::parse_role(*body->role);
        if (!parsed) return error_response(status(400), ErrorCode::InvalidRequest, "bad invite role");
        role = *parsed;
    }
    const std::string scope = "album/" + id;
    if (auto refused = refuse_unless_owner(state, *user, scope, "only the album owner can invite"))
        return std::move(*refused);
    auto token = repo::invites::create_invite(state.db, id, scope, *user, role);
    if (!token) return repo_error_response(token.error());
    // Nothing synced changed: no signal.
    return json_response(status(200), types::InviteResponse{std::move(*token)}.to_value());
}

httplib::Response redeem_invite(ServerState& state, const httplib::Request& req, const std::string& token) {
    auto principal = server::auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    auto joined = repo::invites::redeem_invite(state.db, token, principal->username, principal->account_id);
    // The account went away after its token was checked: refused as its revoked token is now.
    if (!joined && joined.error() == RepoError::not_found("user"))
        return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    if (!joined) return repo_error_response(joined.error());
    state.notifier.notify();
    return json_response(status(200),
                         types::RedeemResponse{std::move(joined->first), std::move(joined->second)}.to_value());
}

}  // namespace pixoraserver::server::handlers::albums
