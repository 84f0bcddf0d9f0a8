#pragma once
// OAuth beside the MCP client: the PKCE pair (RFC 7636, method "S256") and
// the authorization URL that the user opens. Stateless; nothing here opens a
// browser, listens for the redirect or keeps a token.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "mcp/error.hpp"

namespace mcp::oauth {

// The client identity sent with every token and revocation request.
struct ClientRegistration {
    std::string client_id;
    std::optional<std::string> client_secret;

    // A whole response text: a repeated member is refused; positions appended.
    static std::expected<ClientRegistration, std::string> from_json(std::string_view text);
    bool operator==(const ClientRegistration&) const = default;
};

struct AuthServerMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> registration_endpoint;
    std::optional<std::vector<std::string>> scopes_supported;
    std::optional<std::vector<std::string>> code_challenge_methods_supported;
    bool operator==(const AuthServerMetadata&) const = default;
};

struct Discovery {
    AuthServerMetadata metadata;
    std::optional<std::string> resource;
    std::optional<std::vector<std::string>> scopes_supported;
};

// The authorization server that protects an MCP server URL (RFC 9728, then
// RFC 8414 or OpenID Connect Discovery); at most five requests.
std::expected<Discovery, McpError> discover(const std::string& server_url);

// The URL up to the first "/" after "://" ("invalid url: {url}" without "://").
std::expected<std::string, McpError> origin_of(std::string_view url);
// RFC 8414 / 9728: origin, "/.well-known/", the suffix, then the URL's path
// (none when it is empty or "/"); query and fragment dropped.
std::string well_known_url(std::string_view url, std::string_view suffix);
// Dynamic client registration (RFC 7591) as a public client with PKCE.
std::expected<ClientRegistration, McpError> register_client(const std::string& registration_endpoint,
                                                            const std::string& redirect_uri,
                                                            const std::string& client_name);

struct TokenResponse {
    std::string access_token;                // never empty
    std::optional<std::string> refresh_token;  // absent when missing or empty
    std::optional<std::uint64_t> expires_in;   // a non-negative whole number only
    std::optional<std::string> scope;          // absent when missing or empty
    bool operator==(const TokenResponse&) const = default;
};

// How long each OAuth request may take, and the most body bytes read.
inline constexpr std::uint64_t kRequestTimeoutMs = 15000;
inline constexpr std::size_t kMaxBodyBytes = 262144;

// One answer to an OAuth request: status, headers (in order) and the body bytes as
// received; `body_complete` is false when the body ran past kMaxBodyBytes and was cut there.
// Statuses of 400 and above are answers like any other.
struct HttpResponse {
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool body_complete = true;
};

// The body as UTF-8 text of at most kMaxBodyBytes, or "failed to read response body: {}"
// ("response body exceeds 262144 bytes", "response body is not valid UTF-8").
std::expected<std::string, McpError> read_body(HttpResponse response);

// GET with "Accept: application/json": the one JSON value of the body. Failures:
// "GET {url} failed: {}", "GET {url} returned HTTP {status}", read_body's, and
// "invalid JSON from {url}: {}".
std::expected<json::Value, McpError> get_json(const std::string& url);

struct Pkce {
    std::string verifier;   // 64 lower-case hex digits
    std::string challenge;  // base64url of SHA-256(verifier), no "=" fill: 43 characters

    // A fresh verifier from two random UUIDs v4 (their hex digits without hyphens).
    static Pkce generate();
    // The pair of a given verifier.
    static Pkce from_verifier(std::string verifier);

    bool operator==(const Pkce&) const = default;
};

// base64url (RFC 4648 section 5) without "=" fill.
std::string base64url(std::string_view bytes);

// The authorization endpoint with "response_type", "client_id", "redirect_uri",
// "state", "code_challenge", "code_challenge_method" ("S256"), then "scope" and
// "resource" when given, then the further pairs; values form-URL encoded, names
// as they are; joined after "?" (or "&" when the endpoint already has a "?").
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state, const Pkce& pkce, const std::optional<std::string>& scope,
                              const std::optional<std::string>& resource);
std::string authorization_url_with_params(std::string_view endpoint, std::string_view client_id,
                                          std::string_view redirect_uri, std::string_view state, const Pkce& pkce,
                                          const std::optional<std::string>& scope,
                                          const std::optional<std::string>& resource,
                                          const std::vector<std::pair<std::string, std::string>>& further);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The authorization code for tokens ("authorization_code" grant with the PKCE verifier).
std::expected<TokenResponse, McpError> exchange_code(const std::string& token_endpoint, const ClientRegistration& client,
                                                     const std::string& code, const std::string& redirect_uri,
                                                     const std::string& code_verifier,
                                                     const std::optional<std::string>& resource);
std::expected<TokenResponse, McpError> refresh_token(const std::string& token_endpoint, const ClientRegistration& client,
                                                     const std::string& refresh_token,
                                                     const std::optional<std::string>& resource);
// One form POST to the token endpoint, read as a token answer.
std::expected<TokenResponse, McpError> token_request(const std::string& token_endpoint, const FormPairs& pairs);
// RFC 7009 revocation; the body of the answer is never read.
std::expected<void, McpError> revoke_token(const std::string& revocation_endpoint, const ClientRegistration& client,
                                           const std::string& token, const std::string& token_type_hint);

}  // namespace mcp::oauth
