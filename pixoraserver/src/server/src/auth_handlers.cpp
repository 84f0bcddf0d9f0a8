#include "pixoraserver_server/auth_handlers.hpp"

#include <json/value.hpp>
#include <pixoraserver_types/api.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::handlers::auth {

namespace types = pixoraserver_types;

namespace {

httplib::Response too_many_attempts() {
    return error_response(status(429), ErrorCode::RateLimited, "too many attempts");
}
httplib::Response bad_credentials() { return error_response(status(401), ErrorCode::Unauthorized, "bad credentials"); }

json::Value single(std::string key, json::Value v) {
    json::Object o;
    o.set(std::move(key), std::move(v));
    return json::Value(std::move(o));
}

// Verifies a password for a name under the back-off: a name in back-off, or one whose
// verification is already running, is turned away without recording anything. Answers the
// identity of the account whose password matched, none for bad credentials.
std::expected<std::optional<std::string>, httplib::Response> checked_verify(ServerState& state,
                                                                            std::string_view username,
                                                                            std::string_view password) {
    auto attempt = state.login_limiter.begin_attempt(username);
    if (!attempt) return std::unexpected(too_many_attempts());
    auto check = check_password(state.db, username, password);
    if (!check) return std::unexpected(repo_error_response(check.error()));  // records nothing
    attempt->finish(check->account.has_value(), check->known);
    return std::move(check->account);
}

}  // namespace

httplib::Response login(ServerState& state, const httplib::Request& req) {
    auto body = read_json_body<types::LoginRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad login body");
    auto account = checked_verify(state, body->username, body->password);
    if (!account) return std::move(account.error());
    if (!*account) return bad_credentials();
    if (state.hooks.after_password_check) state.hooks.after_password_check();
    // The account may have been deleted (and its name given again) while the hash ran.
    auto token = server::auth::issue_device_token_for_account(state.db, body->username, **account, "device",
                                                              body->device_name);
    if (!token && token.error().kind() == repo::RepoError::Kind::NotFound) return bad_credentials();
    if (!token) return repo_error_response(token.error());
    return json_response(status(200), types::LoginResponse{std::move(*token)}.to_value());
}

httplib::Response revoke(const ServerState& state, const httplib::Request& req) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());
    auto body = read_json_body<types::RevokeRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad revoke body");
    if (auto r = server::auth::revoke_token_hash(state.db, *user, body->token_hash); !r)
        return repo_error_response(r.error());
    return json_response(status(200), single("ok", true));
}

httplib::Response change_password(ServerState& state, const httplib::Request& req) {
    auto user = server::auth::require_bearer(state, req);
    if (!user) return std::move(user.error());
    auto body = read_json_body<types::ChangePasswordRequest>(req);
    if (!body) return error_response(status(400), ErrorCode::InvalidRequest, "bad password body");
    if (body->new_password.size() < 8)
        return error_response(status(400), ErrorCode::InvalidRequest, "new password: 8 chars minimum");
    auto account = checked_verify(state, *user, body->old_password);
    if (!account) return std::move(account.error());
    if (!*account) return bad_credentials();
    if (state.hooks.after_password_check) state.hooks.after_password_check();
    // The account may have been deleted (and its name given again) while the hash ran: its
    // token is revoked then, and the new account's password is not the old account's to set.
    if (auto r = set_password_for_account(state.db, *user, **account, body->new_password); !r) {
        if (r.error().kind() == repo::RepoError::Kind::NotFound)
            return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
        return repo_error_response(r.error());
    }
    return json_response(status(200), single("changed", true));
}

}  // namespace pixoraserver::server::handlers::auth
