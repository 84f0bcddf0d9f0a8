#pragma once
// Bearer tokens: 64 lower-case hex digits from 32 random bytes, stored only as the hex
// SHA-256 of their text. Every lookup is one statement that also records the last use.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_repo/error.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::auth {

using repo::Db;
using repo::RepoResult;

struct TokenPrincipal {
    std::string username;
    std::string kind;  // "device" or "mcp"
    std::optional<std::string> scopes;
    // The account the name belonged to when the token was checked: a later write in the
    // caller's name checks it is still that one, not an account made since under the name.
    std::string account_id;
    bool operator==(const TokenPrincipal&) const = default;
};

std::string token_hash(std::string_view token);

RepoResult<std::string> issue_device_token(const Db& db, std::string_view username, std::string_view kind,
                                           std::string_view device_name);
// The same for the account `account_id` of `username` (accounts.hpp), in one transaction
// that first checks the name still belongs to that account: NotFound "user" when it was
// deleted meanwhile, also when it has been created again since.
RepoResult<std::string> issue_device_token_for_account(const Db& db, std::string_view username,
                                                       std::string_view account_id, std::string_view kind,
                                                       std::string_view device_name);
// NotFound "user" when no account has the name (checked in the insert's transaction).
RepoResult<std::string> issue_mcp_token(const Db& db, std::string_view username, std::string_view scopes);

// The live token's owner, kind and scopes, none for an unknown or revoked token.
RepoResult<std::optional<TokenPrincipal>> authenticate_token(const Db& db, std::string_view token);

// Whether the token still opens its account, read only: for a request that keeps running
// after its token was checked.
RepoResult<bool> token_is_live(const Db& db, std::string_view token);

// The caller's user name for a live device token in "authorization: Bearer <token>", or
// the finished 401 (or store error) answer.
std::expected<std::string, httplib::Response> require_bearer(const ServerState& state, const httplib::Request& req);
// The same, with the whole principal.
std::expected<TokenPrincipal, httplib::Response> require_bearer_principal(const ServerState& state,
                                                                          const httplib::Request& req);

// Revokes the caller's own live token with that hash; anything else changes nothing.
RepoResult<void> revoke_token_hash(const Db& db, std::string_view username, std::string_view hash);

}  // namespace pixoraserver::server::auth
