/*
 * Issues bearer tokens, decides whether one still counts, and revokes them, all on the
 * device_tokens table. A new token is returned in plain text when it is made, while its row holds
 * the hash; later lookups hash what the caller sent and search for that. Requests come in through
 * require_bearer or require_bearer_principal, which cut the token out of the header and hand it to
 * authenticate_token. A token counts while its row has no revoked_at and its username is still in
 * users. The shared query and the UPDATE in authenticate_token both spell out that condition, so
 * they must change together.
 */
#include "pixoraserver_server/tokens.hpp"

#include <array>

#include <encoding/utf8.hpp>
#include <pixoraserver_repo/util.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/random.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"

namespace pixoraserver::server::auth {

using repo::RepoError;

// Insert and lookup both go through this function, and the same token gives the same hash, so a
// row is found by plain equality. A change here would leave the rows already stored unfindable.
std::string token_hash(std::string_view token) { return repo::blobs::sha256_hex(token); }

namespace {

// Fills 32 bytes from the system's generator and writes them as 64 hex digits. A failed generator
// ends in an error, so the unset bytes are not used.
RepoResult<std::string> new_token() {
    std::array<unsigned char, 32> bytes;
    if (!os_random().fill(bytes)) return std::unexpected(RepoError::io("random generator failed"));
    return repo::hex_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// Runs on the caller's connection, so the insert belongs to whatever transaction the caller has
// open. The returned string is the one chance to hand the token out: the row cannot give it back.
RepoResult<std::string> insert_token_on(sqlite_migrate::Connection& conn, std::string_view username,
                                        std::string_view kind, std::optional<std::string_view> device_name,
                                        std::optional<std::string_view> scopes) {
    auto token = new_token();
    if (!token) return token;
    auto st = conn.prepare(
        "INSERT INTO device_tokens (token_hash, username, kind, device_name, scopes, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(token_hash(*token), username, kind, device_name, scopes, repo::now_unix()); !b)
        return std::unexpected(RepoError::sqlite(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(RepoError::sqlite(r.error()));
    return token;
}

// A single INSERT needs no explicit transaction; the issuers that look at users first open one and
// call insert_token_on themselves.
RepoResult<std::string> insert_token(const Db& db, std::string_view username, std::string_view kind,
                                     std::optional<std::string_view> device_name,
                                     std::optional<std::string_view> scopes) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    return insert_token_on(*conn, username, kind, device_name, scopes);
}

}  // namespace

// The kind is stored as given, and require_bearer_principal accepts nothing but "device", so a
// token issued here with another kind is refused there.
RepoResult<std::string> issue_device_token(const Db& db, std::string_view username, std::string_view kind,
                                           std::string_view device_name) {
    return insert_token(db, username, kind, device_name, std::nullopt);
}

RepoResult<std::string> issue_device_token_for_account(const Db& db, std::string_view username,
                                                       std::string_view account_id, std::string_view kind,
                                                       std::string_view device_name) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // The write lock is taken before the account check, so no other connection can delete or
    // replace the user between the check and the insert.
    if (auto b = repo::begin_immediate(*conn); !b) return std::unexpected(b.error());
    // The lambda gathers its early returns into one result, so a failed check reaches
    // finish_transaction just as a new token does. Returning from the outer function instead would
    // skip that call.
    auto issued = [&]() -> RepoResult<std::string> {
        auto same = repo::is_account(*conn, username, account_id);
        if (!same) return std::unexpected(same.error());
        if (!*same) return std::unexpected(RepoError::not_found("user"));
        return insert_token_on(*conn, username, kind, device_name, std::nullopt);
    }();
    return repo::finish_transaction(*conn, std::move(issued));
}

RepoResult<std::string> issue_mcp_token(const Db& db, std::string_view username, std::string_view scopes) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    if (auto b = repo::begin_immediate(*conn); !b) return std::unexpected(b.error());
    // Checked in the insert's transaction: a token stored for a name deleted meanwhile would
    // open the account that takes the name next.
    auto issued = [&]() -> RepoResult<std::string> {
        auto st = conn->prepare("SELECT 1 FROM users WHERE username = ?");
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind_all(username); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) return std::unexpected(RepoError::not_found("user"));
        return insert_token_on(*conn, username, "mcp", std::nullopt, scopes);
    }();
    return repo::finish_transaction(*conn, std::move(issued));
}

namespace {
// The EXISTS clause drops the tokens of a deleted user even if their rows remain. last_used_at is
// selected for authenticate_token, which compares it with the current second.
constexpr std::string_view kLiveTokenSql =
    "SELECT username, kind, scopes, last_used_at, "
    "(SELECT account_id FROM users WHERE users.username = device_tokens.username) AS account_id FROM device_tokens "
    "WHERE token_hash = ? AND revoked_at IS NULL "
    "AND EXISTS (SELECT 1 FROM users WHERE users.username = device_tokens.username)";
}  // namespace

// Answers for a token of any kind and leaves last_used_at as it is. False covers unknown, revoked
// and orphaned tokens alike; an error means the store could not answer.
RepoResult<bool> token_is_live(const Db& db, std::string_view token) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare_cached(kLiveTokenSql);
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(token_hash(token)); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    return *row;
}

// An error means the store failed, an empty optional means the token opens nothing, and a
// principal means it is live.
RepoResult<std::optional<TokenPrincipal>> authenticate_token(const Db& db, std::string_view token) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    const std::string hash = token_hash(token);
    // Read once, so the comparison and the write use the same second: with a stored 1000, a
    // request at 1000 ends after the read and one at 1001 goes on to the write.
    const std::int64_t now = repo::now_unix();
    // A read decides: a token that is unknown, revoked or whose account is gone opens nothing
    // and writes nothing, so a flood of bad tokens never queues for the write lock. The last
    // use is kept in whole seconds: when it already holds this second, the read alone answers.
    {
        auto st = conn->prepare_cached(kLiveTokenSql);
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind_all(hash); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) return std::optional<TokenPrincipal>{};
        // A token without a last use yields an empty optional, which never equals now, so its
        // first use takes the write path.
        if (st->get_opt_int("last_used_at") == now)
            return std::optional<TokenPrincipal>(TokenPrincipal{st->get_text("username"), st->get_text("kind"),
                                                                st->get_opt_text("scopes"), st->get_text("account_id")});
    }
    // Otherwise the last use is written, and the write decides again: a revocation that
    // landed since the read still counts for this request. Handed to the store's writer, so
    // the requests that all find a new second share one commit.
    std::optional<TokenPrincipal> found;
    auto written = repo::db::write(db, [&](sqlite_migrate::Connection& w) -> sqlite_migrate::SqlResult<void> {
        // Clears what an earlier run of this function may have left, so a run that matches no row
        // cannot hand back an old principal.
        found.reset();
        auto st = w.prepare_cached(
            "UPDATE device_tokens SET last_used_at = ? "
            "WHERE token_hash = ? AND revoked_at IS NULL "
            "AND EXISTS (SELECT 1 FROM users WHERE users.username = device_tokens.username) "
            "RETURNING username, kind, scopes, "
            "(SELECT account_id FROM users WHERE users.username = device_tokens.username) AS account_id");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(now, hash); !b) return b;
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        // The columns are read while the returned row is current, before run() is called on the
        // same statement. found is set after run() succeeds, so a failure there leaves it empty.
        TokenPrincipal p{st->get_text("username"), st->get_text("kind"), st->get_opt_text("scopes"),
                         st->get_text("account_id")};
        if (auto r = st->run(); !r) return r;
        found = std::move(p);
        return {};
    });
    // A failed write fails the whole check; the principal seen by the earlier read is not used
    // instead.
    if (!written) return std::unexpected(written.error());
    return found;
}

std::expected<std::string, httplib::Response> require_bearer(const ServerState& state, const httplib::Request& req) {
    auto principal = require_bearer_principal(state, req);
    if (!principal) return std::unexpected(std::move(principal.error()));
    return std::move(principal->username);
}

std::expected<TokenPrincipal, httplib::Response> require_bearer_principal(const ServerState& state,
                                                                          const httplib::Request& req) {
    auto header = req.header("authorization");
    // "Bearer " is 7 characters, so a size below 8 means no token follows. "Bearer x" passes and
    // substr(7) gives "x"; "bearer x" is refused because the prefix match is case-sensitive.
    if (!header || !encoding::utf8::is_valid(*header) || header->size() < 8 || !header->starts_with("Bearer "))
        return std::unexpected(error_response(status(401), ErrorCode::Unauthorized, "missing bearer token"));
    auto principal = authenticate_token(state.db, header->substr(7));
    if (!principal) return std::unexpected(repo_error_response(principal.error()));
    // API routes take device tokens only; MCP tokens belong to the MCP endpoint.
    if (!*principal || (*principal)->kind != "device")
        return std::unexpected(error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token"));
    // The outer dereference opens the expected and the inner one the optional; both were checked
    // above.
    return std::move(**principal);
}

// Takes the hash, not the token, and the username confines the revoke to that user's own rows.
// Matching nothing is a success, so a caller cannot tell from the result whether a row changed.
RepoResult<void> revoke_token_hash(const Db& db, std::string_view username, std::string_view hash) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // Looked up first: a revoke that matches nothing (a token already revoked, another user's,
    // an unknown one) is a read and never waits for the write lock.
    {
        auto st = conn->prepare_cached(
            "SELECT 1 FROM device_tokens WHERE token_hash = ? AND username = ? AND revoked_at IS NULL");
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind_all(hash, username); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) return {};
    }
    // Handed to the store's writer: revokes from many requests at once share a commit.
    return repo::db::write(db, [&](sqlite_migrate::Connection& w) -> sqlite_migrate::SqlResult<void> {
        // The conditions are repeated because another revoke may land after the lookup. This one
        // then updates no row, and the first revoked_at stands.
        auto st = w.prepare_cached(
            "UPDATE device_tokens SET revoked_at = ? "
            "WHERE token_hash = ? AND username = ? AND revoked_at IS NULL");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(repo::now_unix(), hash, username); !b) return b;
        return st->run();
    });
}

}  // namespace pixoraserver::server::auth
