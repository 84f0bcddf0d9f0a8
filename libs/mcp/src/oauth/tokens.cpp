// Token requests and revocation: form POSTs, every failure an authentication error.
#include "encoding/encoding.hpp"
#include "request.hpp"
#include "json/reader.hpp"
#include "mcp/oauth.hpp"

namespace mcp::oauth {

namespace {

// Joins the pairs in the order given, so a=1 and b=x y become two fields with an & between them.
// Only values are encoded; the names used here are fixed words that need none.
std::string form_body(const FormPairs& pairs) {
    std::string body;
    for (const auto& [n, v] : pairs) {
        // An empty body marks the first pair, which is why no separator leads the text.
        if (!body.empty()) body += '&';
        body += n;
        body += '=';
        body += encoding::url::form_encode(v);
    }
    return body;
}

// Puts the credentials into the form itself, not into an Authorization header. The secret is left
// out entirely for a client that has none, instead of being sent empty.
void add_client(FormPairs& pairs, const ClientRegistration& client) {
    pairs.emplace_back("client_id", client.client_id);
    if (client.client_secret) pairs.emplace_back("client_secret", *client.client_secret);
}

std::unexpected<McpError> auth(std::string text) { return std::unexpected(McpError::authentication(std::move(text))); }

// Folds four cases into no value: a null pointer from find, JSON null, another type, and an empty
// string. Callers can therefore pass a find result straight in.
std::optional<std::string> non_empty_string(const json::Value* v) {
    if (!v || !v->as_string() || v->as_string()->empty()) return std::nullopt;
    return *v->as_string();
}

}  // namespace

// The shared path of code exchange and refresh. The checks run from the outside in: transport,
// body, HTTP status, JSON, errors reported inside a successful answer, and last the token itself.
// Nothing is returned unless a non-empty access token was found.
std::expected<TokenResponse, McpError> token_request(const std::string& token_endpoint, const FormPairs& pairs) {
    auto a = detail::request("POST", token_endpoint,
                             {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                             form_body(pairs));
    if (!a) return auth("token request to " + token_endpoint + " failed: " + a.error());
    // Saved now because the next line moves the response away.
    const long status = a->status;
    auto body = read_body(std::move(*a));
    if (!body) return std::unexpected(std::move(body.error()));
    if (status >= 400) return auth("token request failed (HTTP " + std::to_string(status) + "): " + *body);
    auto v = json::parse(*body, json::ObjectKeys::SortedLastWins);
    if (!v) return auth("invalid token response: " + v.error().message());
    // Some servers answer with a status below 400 and ok set to false. Only a real boolean false
    // counts as failure; a missing ok or one of another type lets the answer pass on to the next
    // check.
    if (const json::Value* ok = v->find("ok"); ok && ok->as_bool() && !*ok->as_bool()) {
        const json::Value* e = v->find("error");
        return auth("token endpoint reported: " + (e && e->as_string() ? *e->as_string() : std::string("unknown error")));
    }
    // Catches answers that name an error without ok. It comes before the token lookup so that the
    // server's reason is reported and not merely a missing access_token.
    if (const json::Value* e = v->find("error"); e && e->as_string()) {
        const json::Value* d = v->find("error_description");
        std::string m = "token endpoint reported: " + *e->as_string() + " " + (d && d->as_string() ? *d->as_string() : "");
        // Without a description the message ends right after the error code.
        return auth(std::string(encoding::trim_white_space(m)));
    }
    // Points into the parsed value v, which must stay alive and unchanged until the last field has
    // been read.
    const json::Value* token = &*v;
    // The nested object is used only when the top level has no access_token member at all; one
    // that is present but empty fails below instead. After the switch, the refresh token, scope
    // and lifetime are also read from the nested object, so fields of two tokens are never mixed.
    if (!v->find("access_token")) {
        if (const json::Value* user = v->find("authed_user")) token = user;
    }
    TokenResponse r;
    auto access = non_empty_string(token->find("access_token"));
    if (!access) return auth("token response has no access_token");
    r.access_token = std::move(*access);
    // An empty refresh token or scope is treated as absent, so callers need to test only for
    // presence.
    r.refresh_token = non_empty_string(token->find("refresh_token"));
    r.scope = non_empty_string(token->find("scope"));
    // A lifetime of another type, such as a string or a negative number, is no error: expires_in
    // just stays unset.
    if (const json::Value* e = token->find("expires_in"); e && e->as_unsigned()) r.expires_in = *e->as_unsigned();
    return r;
}

// The redirect URI must be the one sent in the authorization URL, and the verifier the one whose
// challenge went with it; otherwise the server refuses the code.
std::expected<TokenResponse, McpError> exchange_code(const std::string& token_endpoint, const ClientRegistration& client,
                                                     const std::string& code, const std::string& redirect_uri,
                                                     const std::string& code_verifier,
                                                     const std::optional<std::string>& resource) {
    FormPairs pairs{{"grant_type", "authorization_code"},
                    {"code", code},
                    {"redirect_uri", redirect_uri},
                    {"code_verifier", code_verifier}};
    add_client(pairs, client);
    if (resource) pairs.emplace_back("resource", *resource);
    return token_request(token_endpoint, pairs);
}

// The old refresh token is not carried over into the result. When the server sends no new one the
// field is empty, and the caller has to decide about keeping the old.
std::expected<TokenResponse, McpError> refresh_token(const std::string& token_endpoint, const ClientRegistration& client,
                                                     const std::string& refresh, const std::optional<std::string>& resource) {
    FormPairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
    add_client(pairs, client);
    if (resource) pairs.emplace_back("resource", *resource);
    return token_request(token_endpoint, pairs);
}

// Succeeds on any status below 400. Unlike the token calls it does not pass the response through
// read_body, so an oversized or badly encoded answer does not make a revocation fail.
std::expected<void, McpError> revoke_token(const std::string& revocation_endpoint, const ClientRegistration& client,
                                           const std::string& token, const std::string& token_type_hint) {
    FormPairs pairs{{"token", token}, {"token_type_hint", token_type_hint}};
    add_client(pairs, client);
    auto a = detail::request("POST", revocation_endpoint, {{"Content-Type", "application/x-www-form-urlencoded"}},
                             form_body(pairs));
    if (!a) return auth("revocation request failed: " + a.error());
    // The body plays no part: only the status counts.
    if (a->status >= 400) return auth("revocation failed (HTTP " + std::to_string(a->status) + ")");
    return {};
}

}  // namespace mcp::oauth
