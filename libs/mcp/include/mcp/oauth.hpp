#pragma once
// OAuth beside the MCP client: the PKCE pair (RFC 7636, method "S256") and
// the authorization URL that the user opens. Stateless; nothing here opens a
// browser, listens for the redirect or keeps a token.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp::oauth {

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

}  // namespace mcp::oauth
