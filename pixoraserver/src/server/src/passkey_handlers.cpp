/*
 * Serves passkey registration and sign-in over HTTP as ceremonies tied to a session in the server
 * state. A create call opens the session, begin stores the ceremony state and the request's origin
 * under it, and finish takes both back to check the browser's answer. Registration binds the
 * session to the account whose bearer token opened it, whereas sign-in finds the account from the
 * credential presented. A finished sign-in stores a device token in the session as well as
 * returning it, and a status call reports the session's progress. Failures pass mostly through one
 * function that maps error kinds to responses.
 */
#include "pixoraserver_server/passkey_handlers.hpp"

#include <algorithm>
#include <cstdio>

#include <encoding/encoding.hpp>
#include <httplib/connection.hpp>
#include <json/value.hpp>
#include <json/writer.hpp>
#include <pixoraserver_repo/passkeys.hpp>
#include <pixoraserver_types/api.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::passkey {

namespace types = pixoraserver_types;
namespace pk = ::passkey;
namespace pks = ::passkey::server;
using pks::PasskeyError;

namespace {

// One text for an account without usable passkeys, an unknown credential and a failed check, so
// the answer does not say which it was.
constexpr std::string_view kInvalidLogin = "invalid username or passkey";

httplib::Response message_response(std::uint16_t code, std::string_view message) {
    json::Object o;
    o.set("message", json::Value(message));
    return json_response(status(code), json::Value(std::move(o)));
}

// The cause goes to stderr through passkey_result_response, and the client sees just a generic 500
// message.
httplib::Response internal(std::string_view cause) {
    return passkey_result_response(PasskeyError::internal(std::string(cause)));
}

// Streams the body through its own serialize method, so the fields appear in the order that method
// writes them.
template <class T>
httplib::Response ordered(const T& body) {
    return json_response_with(status(200), [&](std::string& out) {
        json::Writer w(out);
        body.serialize(w);
        return true;
    });
}

// The readable passkeys of a user's rows, skipping any whose stored text is damaged.
std::vector<pk::Passkey> readable(const std::vector<repo::StoredPasskey>& rows) {
    std::vector<pk::Passkey> out;
    for (const auto& row : rows)
        if (auto p = pk::passkey_from_json(row.passkey_json)) out.push_back(std::move(*p));
    return out;
}

// Begin handlers pass the current request's origin and finish handlers the one kept with the
// ceremony, so both halves are judged for the same origin. A failure becomes a ready 400 response.
std::expected<pk::RelyingParty, httplib::Response> relying_party(const std::optional<std::string>& origin) {
    auto rp = pks::relying_party_for_request(passkey_config(), origin ? std::optional<std::string_view>(*origin)
                                                                       : std::nullopt);
    if (!rp) return std::unexpected(passkey_result_response(PasskeyError::bad_request(rp.error())));
    return std::move(*rp);
}

// The credential id text of an assertion: its raw id bytes in base64url without padding.
std::optional<std::string> raw_id_text(const json::Value& assertion) {
    const json::Value* v = assertion.find("rawId");
    if (!v || !v->as_string()) return std::nullopt;
    // Decoding and encoding again gives the same spelling register_finish stores, so the result
    // can be compared with saved ids as plain text.
    auto bytes = encoding::base64url_decode(*v->as_string());
    if (!bytes || bytes->empty()) return std::nullopt;
    return encoding::base64url_encode(*bytes);
}

// The address of the connection's peer without its port; empty when not known.
std::string client_address(httplib::Connection* conn) {
    // The cast gives null both for a missing connection and for one that is not a TCP stream, and
    // either way the address is empty.
    const auto* tcp = dynamic_cast<const httplib::TcpStream*>(conn);
    if (!tcp) return {};
    std::string label = tcp->peer_label();
    // The last colon is the one before the port, so a host part with colons of its own survives:
    // "a:b:80" becomes "a:b".
    const auto colon = label.rfind(':');
    if (label == "unknown" || colon == std::string::npos) return {};
    label.resize(colon);
    return label;
}

// Shared by both kinds of session. The origin and the passkey configuration are checked before the
// session is made, so a server that cannot run a ceremony does not fill the table with sessions
// that would fail later.
httplib::Response create_with(ServerState& state, const httplib::Request& req, pks::SessionMode mode,
                              std::string client) {
    auto origin = request_origin(state, req);
    if (!origin) return passkeys_unavailable(origin.error());
    if (auto ok = pks::check_relying_party(passkey_config(), *origin); !ok) return passkeys_unavailable(ok.error());
    auto id = state.passkey_sessions.create(std::move(mode), std::move(client));
    if (!id) {
        // A full table is its own answer; the operator has configured nothing wrong.
        if (id.error().kind() == PasskeyError::Kind::Unavailable) return message_response(503, id.error().message());
        return passkey_result_response(id.error());
    }
    json::Object o;
    o.set("session", json::Value(std::move(*id)));
    return json_response(status(200), json::Value(std::move(o)));
}

}  // namespace

// A configured origin decides: a request header must match it exactly, and a request without the
// header is taken to have the configured one. With no configured origin, the header is used first
// and the Host value is the fallback.
std::expected<std::string, std::string> request_origin(const ServerState& state, const httplib::Request& req) {
    const auto header = pks::origin_header(req);
    if (state.origin) {
        if (header && *header != *state.origin)
            return std::unexpected(std::string("passkey origin does not match server configuration"));
        return *state.origin;
    }
    if (header) return *header;
    return pks::origin_from_host(req);
}

// Built on the first call and shared afterwards, so the returned reference stays valid while
// requests are served.
const pks::PasskeyConfig& passkey_config() {
    static const pks::PasskeyConfig config{"Pixora", std::nullopt, std::nullopt, {}};
    return config;
}

// Takes the first 16 of the 32 SHA-256 bytes, so the handle has a fixed length whatever the name's
// length. The same name gives the same handle each time, and changing this derivation would give
// existing users a different one.
pk::Bytes user_handle(std::string_view username) {
    const auto h = pk::sha256(username);
    return pk::Bytes(h.begin(), h.begin() + 16);
}

// The single place where an error kind becomes a response. Kinds caused by the request keep their
// own status and message, while internal ones are logged and hidden.
httplib::Response passkey_result_response(const PasskeyError& error) {
    switch (error.kind()) {
        case PasskeyError::Kind::BadRequest:
        case PasskeyError::Kind::Unauthorized:
        case PasskeyError::Kind::NotFound: return message_response(error.status(), error.message());
        case PasskeyError::Kind::Internal:
            std::fprintf(stderr, "passkey ceremony failed: %s\n", error.message().c_str());
            return message_response(500, "internal error");
        case PasskeyError::Kind::Unavailable: return passkeys_unavailable(error.message());
    }
    // Reached only if the kind matches none of the cases above, so that every path returns a
    // response.
    return message_response(500, "internal error");
}

httplib::Response passkeys_unavailable(std::string_view cause) {
    return message_response(503, "passkeys are not configured on this server: " + std::string(cause));
}

// Plain text rather than JSON, used by the begin and finish handlers for an unreadable body, and
// by the begin handlers for an origin that cannot be settled.
httplib::Response text_response(std::uint16_t code, std::string text) {
    return httplib::Response::text(status(code), std::move(text));
}

httplib::Response html_response(std::uint16_t code, std::string body) {
    httplib::Response r;
    r.status = status(code);
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // The length has to be read before the body is moved from on the next line.
    r.headers.emplace_back("Content-Length", std::to_string(body.size()));
    r.body = httplib::ResponseBody::bytes(std::move(body));
    return r;
}

// ---- sessions ----

httplib::Response create_session(ServerState& state, const httplib::Request& req, httplib::Connection* conn) {
    // Needs no bearer token, since the caller is not signed in yet. The peer address is passed
    // along with the session, and is empty when unknown.
    return create_with(state, req, pks::SessionMode::login(), client_address(conn));
}

httplib::Response create_register_session(ServerState& state, const httplib::Request& req) {
    // The principal supplies both the name and the account id, and the session keeps the two
    // together so that later steps can tell a recreated account from the first one.
    auto principal = auth::require_bearer_principal(state, req);
    if (!principal) return std::move(principal.error());
    // Runs in the gap between the token check and the account check, where an account can be
    // deleted or replaced.
    if (state.hooks.after_register_token_check) state.hooks.after_register_token_check();
    // The session is for the account the token opened: one made under the name since, which
    // the passkey would then sign in as, is another's.
    auto same = handlers::auth::still_account(state.db, principal->username, principal->account_id);
    if (!same) return repo_error_response(same.error());
    if (!*same) return error_response(status(401), ErrorCode::Unauthorized, "unknown or revoked token");
    return create_with(state, req,
                       pks::SessionMode::registration(std::move(principal->username), std::move(principal->account_id)),
                       {});
}

httplib::Response session_status(ServerState& state, const httplib::Request&, std::string id) {
    auto poll = state.passkey_sessions.poll(id);
    if (!poll) return passkey_result_response(poll.error());
    // Poll fills the status, username, token and message, and the values are moved out because
    // this copy is not used again.
    return ordered(types::PollResponse{std::move(poll->status), std::move(poll->username), std::move(poll->token),
                                       std::move(poll->message)});
}

httplib::Response session_meta(ServerState& state, const httplib::Request&, std::string id) {
    auto meta = state.passkey_sessions.meta(id);
    if (!meta) return passkey_result_response(meta.error());
    // The outer result says whether the session was found, and the inner optional tells the kinds
    // apart: a value means registration and is sent along, an empty one means sign-in.
    if (*meta) return ordered(types::SessionMetaResponse{"register", std::move(**meta)});
    return ordered(types::SessionMetaResponse{"login", std::nullopt});
}

// ---- registration ----

httplib::Response register_begin(ServerState& state, const httplib::Request& req) {
    auto body = read_json_body<types::BeginRequest>(req);
    if (!body) return text_response(400, body.error().message());
    auto origin = request_origin(state, req);
    if (!origin) return text_response(400, origin.error());
    auto rp = relying_party(*origin);
    if (!rp) return std::move(rp.error());
    // The user comes from the session, not from the request body, so a caller cannot choose whose
    // account receives the passkey.
    auto user = state.passkey_sessions.registration_user(body->session);
    if (!user) return passkey_result_response(user.error());
    auto rows = repo::passkeys::list_passkeys(state.db, *user);
    if (!rows) return internal(rows.error().message());
    // Ids the user already has are sent as exclusions, so an authenticator holding one of them is
    // asked not to register again. Damaged rows are left out of the list.
    std::vector<pk::Bytes> exclude;
    for (auto& p : readable(*rows)) exclude.push_back(std::move(p.cred_id));
    auto started = pk::start_registration(*rp, user_handle(*user), *user, *user, exclude);
    if (!started) return internal("failed to start registration: " + started.error());
    // The second half of the result stays on the server for register_finish, and the first half
    // goes to the browser. The origin is moved here because this is its last use.
    state.passkey_sessions.store_ceremony(body->session, std::move(started->second), std::move(*origin));
    return json_response(status(200), started->first);
}

httplib::Response register_finish(ServerState& state, const httplib::Request& req) {
    auto body = read_json_body<types::RegisterFinishRequest>(req);
    if (!body) return text_response(400, body.error().message());
    // Yields the stored ceremony state together with the origin, username and account, so nothing
    // about the identity is read from the finishing request.
    auto taken = state.passkey_sessions.take_registration(body->session);
    if (!taken) return passkey_result_response(taken.error());
    auto rp = relying_party(taken->origin);
    if (!rp) return std::move(rp.error());
    auto passkey = pk::finish_registration(*rp, body->credential, taken->state);
    if (!passkey) {
        // Records the cause on the session too, since whoever is polling it does not see this
        // response.
        state.passkey_sessions.fail(body->session, passkey.error());
        return passkey_result_response(PasskeyError::bad_request("registration failed: " + passkey.error()));
    }
    // Must stay the same encoding as raw_id_text, or sign-in would not find the saved credential.
    const std::string cred_id = encoding::base64url_encode(passkey->cred_id);
    const std::string text = pk::passkey_to_json(*passkey);
    // A label that is present wins over a name, and with neither the save gets no label. The view
    // points into the body, which outlives the save.
    std::optional<std::string_view> label;
    if (body->label) label = *body->label;
    else if (body->name) label = *body->name;
    // Runs after the credential is verified and before it is saved, the gap in which the account
    // may disappear.
    if (state.hooks.before_passkey_save) state.hooks.before_passkey_save();
    // Saved only for the account that opened the session, which may be gone by now.
    if (auto saved = repo::passkeys::save_passkey_for_account(state.db, taken->username, taken->account, cred_id,
                                                              text, label);
        !saved) {
        // A credential already registered to someone else stays theirs.
        if (saved.error().kind() == repo::RepoError::Kind::Forbidden)
            return passkey_result_response(PasskeyError::bad_request("registration failed: " + saved.error().detail()));
        // The account that opened the session is gone, so the client gets the same answer as for a
        // session that does not exist.
        if (saved.error().kind() == repo::RepoError::Kind::NotFound)
            return passkey_result_response(PasskeyError::not_found(std::string(pks::kSessionNotFound)));
        return internal(saved.error().message());
    }
    json::Object o;
    o.set("credential_id", json::Value(cred_id));
    o.set("message", json::Value("passkey registered"));
    return json_response(status(200), json::Value(std::move(o)));
}

// ---- sign-in ----

httplib::Response login_begin(ServerState& state, const httplib::Request& req) {
    auto body = read_json_body<types::LoginBeginRequest>(req);
    if (!body) return text_response(400, body.error().message());
    auto origin = request_origin(state, req);
    if (!origin) return text_response(400, origin.error());
    // Surrounding whitespace is dropped before the lookup, so " amy " finds "amy", and a name made
    // of spaces alone is refused as empty.
    const std::string username(trim_unicode_space(body->username));
    if (username.empty()) return passkey_result_response(PasskeyError::bad_request("username is required"));
    auto rp = relying_party(*origin);
    if (!rp) return std::move(rp.error());
    // Confirms that this is a sign-in session before any passkeys are read from the database.
    if (auto ok = state.passkey_sessions.require_login(body->session); !ok) return passkey_result_response(ok.error());
    auto rows = repo::passkeys::list_passkeys(state.db, username);
    if (!rows) return internal(rows.error().message());
    auto passkeys = readable(*rows);
    // Also reached when the user has rows but none of them can be read.
    if (passkeys.empty()) return passkey_result_response(PasskeyError::unauthorized(std::string(kInvalidLogin)));
    auto started = pk::start_authentication(*rp, passkeys);
    if (!started) return internal("failed to start authentication: " + started.error());
    // The stored state holds the credentials offered now; login_finish refreshes the matching one
    // before it verifies.
    state.passkey_sessions.store_ceremony(body->session, std::move(started->second), std::move(*origin));
    return json_response(status(200), started->first);
}

// Finds the owner from the credential, verifies the assertion against the current record, saves
// the updated record, issues a token and then completes the session. The order matters: no token
// exists before verification succeeds, and one that cannot be delivered is revoked.
httplib::Response login_finish(ServerState& state, const httplib::Request& req) {
    auto body = read_json_body<types::LoginFinishRequest>(req);
    if (!body) return text_response(400, body.error().message());
    const std::string& session = body->session;
    auto taken = state.passkey_sessions.take_authentication(session);
    if (!taken) return passkey_result_response(taken.error());
    auto rp = relying_party(taken->origin);
    if (!rp) return std::move(rp.error());
    const auto refused = [&] { return passkey_result_response(PasskeyError::unauthorized(std::string(kInvalidLogin))); };

    auto raw_id = raw_id_text(body->assertion);
    if (!raw_id) {
        state.passkey_sessions.fail(session, "assertion has no readable rawId");
        return refused();
    }
    const std::string& cred_id = *raw_id;
    // The outer result is the query's success and the inner optional is the owner, so an unknown
    // credential is a refusal and not a server error.
    auto owner = repo::passkeys::passkey_owner(state.db, cred_id);
    if (!owner) return internal(owner.error().message());
    if (!*owner) return refused();
    // A credential left behind by a deleted account signs nobody in; what follows is written
    // only while the name is still that account's.
    auto account = handlers::auth::account_id(state.db, **owner);
    if (!account) return internal(account.error().message());
    if (!*account) return refused();
    // Verified against the stored record as it is now, not as it was at begin, and written
    // back only if nobody changed it meanwhile: another sign-in with the same credential that
    // got there first is judged like one that came earlier, so a clone racing the real key
    // cannot reuse or lower its counter.
    constexpr int kWriteAttempts = 8;
    // Leaves the loop when there is nothing to write, when the write succeeds or when it fails
    // with an error. It goes round again only if the stored text changed after it was read.
    // Suppose two sign-ins both read counter 5 and the first writes 6: the second's write finds
    // other text, and it is then verified again against 6.
    for (int attempt = 0;; ++attempt) {
        auto rows = repo::passkeys::list_passkeys(state.db, **owner);
        if (!rows) return internal(rows.error().message());
        // The owner lookup has just found this credential, so its absence here means the data
        // changed between the two queries.
        auto row = std::find_if(rows->begin(), rows->end(), [&](const auto& r) { return r.cred_id == cred_id; });
        if (row == rows->end()) return internal("credential lookup drifted between queries");
        auto stored = pk::passkey_from_json(row->passkey_json);
        if (!stored) return internal("stored credential is unreadable: " + stored.error());

        // Only replaces an entry that begin already offered. A credential missing from that list
        // is not added, so it gains nothing from being in the database.
        for (auto& c : taken->state.credentials)
            if (c.cred_id == stored->cred_id) c = *stored;
        // The ceremony state is passed without being moved, because a later attempt verifies with
        // it again.
        auto result = pk::finish_authentication(*rp, body->assertion, taken->state);
        if (!result) {
            state.passkey_sessions.fail(session, result.error());
            return refused();
        }
        if (state.hooks.before_counter_write) state.hooks.before_counter_write();
        // False means the verified result changes nothing in the record, so there is nothing to
        // save.
        if (!pk::update_passkey(*stored, *result)) break;
        // The text read above is passed as the expected old value, which makes this a
        // compare-and-replace. A false result means another writer got in between.
        auto written = repo::passkeys::replace_passkey_for_account(state.db, **owner, **account, cred_id,
                                                                   row->passkey_json, pk::passkey_to_json(*stored));
        // A failed write is not the sign-in's failure; a deleted account is caught below.
        if (!written || *written) break;
        // Attempts count from 0, so the eighth is number 7 and ends here with a refusal instead of
        // looping under constant contention.
        if (attempt + 1 == kWriteAttempts) {
            state.passkey_sessions.fail(session, "the credential was in use by other sign-ins");
            return refused();
        }
    }
    // Bound to the account id as well as the name, so an account deleted since the lookup gives
    // NotFound and is refused, even if the name has been taken again.
    auto token = auth::issue_device_token_for_account(state.db, **owner, **account, "device", "passkey login");
    if (!token && token.error().kind() == repo::RepoError::Kind::NotFound) return refused();
    if (!token) return internal(token.error().message());
    (void)repo::passkeys::touch_passkey(state.db, cred_id);
    // The token is passed here without being moved, since both the revocation below and the
    // response still need it.
    if (!state.passkey_sessions.complete(session, **owner, *token)) {
        // The session ended or was finished meanwhile: nobody may receive this token.
        (void)auth::revoke_token_hash(state.db, **owner, auth::token_hash(*token));
        return passkey_result_response(PasskeyError::not_found(std::string(pks::kSessionNotFound)));
    }
    json::Object o;
    o.set("message", json::Value("Login successful"));
    o.set("token", json::Value(std::move(*token)));
    // The owner's name is moved last, after its final use as a lookup key.
    o.set("username", json::Value(std::move(**owner)));
    return json_response(status(200), json::Value(std::move(o)));
}

httplib::Response passkey_page() {
    // Rendered once on the first request and kept, and later requests get a copy of the same page.
    static const std::string page = pks::render_page(
        {"Pixora passkey", "Pixora passkey", "Login complete. Return to the Pixora app.", "label"});
    return html_response(200, page);
}

}  // namespace pixoraserver::server::passkey
