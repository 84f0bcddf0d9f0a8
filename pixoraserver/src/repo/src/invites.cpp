#include "pixoraserver_repo/invites.hpp"

#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "sync_internal.hpp"

namespace pixoraserver::repo::invites {

namespace {
RepoError sql(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }

RepoResult<std::pair<std::string, std::string>> redeem_in_transaction(sqlite_migrate::Connection& conn,
                                                                      const std::string& hash,
                                                                      std::string_view user,
                                                                      std::string_view account_id) {
    std::string album_id, scope;
    std::optional<std::string> creator;
    pixoraserver_types::Role role;
    {
        auto st = conn.prepare(
            "SELECT album_id, scope, role, created_by, redeemed_at, revoked_at FROM invites WHERE token_hash = ?");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind(1, hash); !b) return std::unexpected(sql(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (!*row) return std::unexpected(RepoError::not_found("invite"));
        if (!st->is_null("redeemed_at") || !st->is_null("revoked_at"))
            return std::unexpected(RepoError::forbidden("invite is no longer valid"));
        std::string role_text = st->get_text("role");
        auto parsed = parse_role(role_text);
        if (!parsed) return std::unexpected(RepoError::invalid(fmt::format("bad invite role: {}", role_text)));
        role = *parsed;
        album_id = st->get_text("album_id");
        scope = st->get_text("scope");
        creator = st->get_opt_text("created_by");
    }
    // An invitation speaks for the owner who made it: once that user no longer owns the album
    // (removed, demoted, or their account deleted), it opens nothing, so a removed owner cannot
    // come back through an invitation made beforehand. Judged in the redeem's own transaction,
    // so a removal cannot land between the check and the join.
    if (creator) {
        auto creator_role = sync::member_role(conn, *creator, scope);
        if (!creator_role) return std::unexpected(creator_role.error());
        if (*creator_role != pixoraserver_types::Role::Owner)
            return std::unexpected(RepoError::forbidden("invite is no longer valid"));
    }
    // The role is replaced, but the album's last owner stays one: nobody would be left to
    // share, invite or revoke. The invitation is not spent, so its invitee can still use it.
    if (role != pixoraserver_types::Role::Owner) {
        auto st = conn.prepare(
            "SELECT EXISTS(SELECT 1 FROM scope_members WHERE scope = ?1 AND username = ?2 AND role = 'owner') "
            "AND NOT EXISTS(SELECT 1 FROM scope_members WHERE scope = ?1 AND username <> ?2 AND role = 'owner') "
            "AS last");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind_all(scope, user); !b) return std::unexpected(sql(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(sql(row.error()));
        if (*row && st->get_int("last") != 0)
            return std::unexpected(RepoError::invalid("the album's last owner cannot take another role"));
    }
    // The redeemer's token was checked before this transaction: a member row for an account
    // deleted since would let whoever takes the name next into the album, and the old token
    // does not speak for an account made under the name since.
    auto account = has_account(conn, user, account_id);
    if (!account) return std::unexpected(account.error());
    if (!*account) return std::unexpected(RepoError::not_found("user"));
    {
        auto st = conn.prepare(
            "INSERT INTO scope_members (scope, username, role) VALUES (?, ?, ?) "
            "ON CONFLICT (scope, username) DO UPDATE SET role = excluded.role");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind_all(scope, user, role_name(role)); !b) return std::unexpected(sql(b.error()));
        if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    }
    {
        auto st = conn.prepare(
            "UPDATE invites SET redeemed_by = ?, redeemed_at = ? "
            "WHERE token_hash = ? AND redeemed_at IS NULL AND revoked_at IS NULL");
        if (!st) return std::unexpected(sql(st.error()));
        if (auto b = st->bind_all(user, now_unix(), hash); !b) return std::unexpected(sql(b.error()));
        if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    }
    auto joined = sync::append_activity(conn, scope, user, pixoraserver_types::ActivityAction::Join, std::nullopt,
                                        std::nullopt);
    if (!joined) return std::unexpected(joined.error());
    return std::make_pair(std::move(album_id), std::move(scope));
}
}  // namespace

RepoResult<std::string> create_invite(const Db& db, std::string_view album_id, std::string_view scope,
                                      std::string_view created_by, pixoraserver_types::Role role) {
    auto ref = parse_scope(scope);
    if (!ref) return std::unexpected(ref.error());
    if (ref->is_user()) return std::unexpected(RepoError::invalid("invites are only for album scopes"));
    if (ref->rest() != album_id) return std::unexpected(RepoError::invalid("invite album/scope mismatch"));

    std::array<unsigned char, 32> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
        return std::unexpected(RepoError::io("the random source failed"));
    std::string token = hex_encode(random);

    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "INSERT INTO invites (token_hash, album_id, scope, created_by, role, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(blobs::sha256_hex(token), album_id, scope, created_by, role_name(role), now_unix()); !b)
        return std::unexpected(sql(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    return token;
}

RepoResult<std::pair<std::string, std::string>> redeem_invite(const Db& db, std::string_view token,
                                                              std::string_view user, std::string_view account_id) {
    std::string hash = blobs::sha256_hex(token);
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = begin_immediate(*conn); !b) return std::unexpected(b.error());
    return finish_transaction(*conn, redeem_in_transaction(*conn, hash, user, account_id));
}

RepoResult<void> revoke_invite(const Db& db, std::string_view token) {
    std::string hash = blobs::sha256_hex(token);
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "UPDATE invites SET revoked_at = ? WHERE token_hash = ? AND redeemed_at IS NULL AND revoked_at IS NULL");
    if (!st) return std::unexpected(sql(st.error()));
    if (auto b = st->bind_all(now_unix(), hash); !b) return std::unexpected(sql(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(sql(r.error()));
    return {};
}

}  // namespace pixoraserver::repo::invites
