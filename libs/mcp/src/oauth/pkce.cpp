/*
 * Builds the browser side of the authorization code flow: a PKCE pair and the URL that starts the
 * flow. A random verifier is hashed with SHA-256 and written as unpadded base64url to make the
 * challenge. The URL carries only the challenge; the verifier stays in the Pkce object and is
 * later sent with the code, so that same object has to be kept until the exchange.
 */
#include <openssl/sha.h>

#include <algorithm>

#include "common/uuid.hpp"
#include "encoding/encoding.hpp"
#include "mcp/oauth.hpp"

namespace mcp::oauth {

std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // This is the exact output length without padding: 32 bytes give 130 / 3 = 43 characters, and
    // 1 byte gives 6 / 3 = 2.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
        // otherwise turn negative and spill ones into the higher bits. The bytes 4D 61 6E form
        // 0x4D616E, whose four groups 19, 22, 5 and 46 give TWFu.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes are left over here, giving two or three characters with the missing low
    // bits as zero. The single byte 4D gives the groups 19 and 16, so TQ, and no = signs follow.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// The hash is taken over the verifier's text as it stands, and before the string is moved into the
// result. The 32 digest bytes give a challenge of 43 characters.
Pkce Pkce::from_verifier(std::string verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return Pkce{std::move(verifier), std::move(challenge)};
}

Pkce Pkce::generate() {
    std::string v = common::new_uuid_v4() + common::new_uuid_v4();
    // Two UUIDs in the usual 36-character form leave 64 hex digits once the dashes are gone,
    // inside the 43 to 128 characters that PKCE allows for a verifier.
    v.erase(std::remove(v.begin(), v.end(), '-'), v.end());
    return from_verifier(std::move(v));
}

std::string authorization_url_with_params(std::string_view endpoint, std::string_view client_id,
                                          std::string_view redirect_uri, std::string_view state, const Pkce& pkce,
                                          const std::optional<std::string>& scope,
                                          const std::optional<std::string>& resource,
                                          const std::vector<std::pair<std::string, std::string>>& further) {
    std::string url(endpoint);
    bool first = true;
    auto add = [&](std::string_view name, std::string_view value) {
        // Only the first parameter looks at the endpoint: it opens the query with ? or, if the
        // endpoint already has one, continues it with &. Every later parameter uses &.
        url += first ? (endpoint.find('?') == std::string_view::npos ? '?' : '&') : '&';
        first = false;
        // Names are appended as they are and only values are encoded, so names passed in further
        // must already be fit for a query string.
        url += name;
        url += '=';
        url += encoding::url::form_encode(value);
    };
    add("response_type", "code");
    add("client_id", client_id);
    add("redirect_uri", redirect_uri);
    add("state", state);
    add("code_challenge", pkce.challenge);
    // Has to agree with from_verifier, which hashes with SHA-256; another method here would make
    // the server's check of the verifier fail.
    add("code_challenge_method", "S256");
    if (scope) add("scope", *scope);
    if (resource) add("resource", *resource);
    for (const auto& [n, v] : further) add(n, v);
    return url;
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view state, const Pkce& pkce, const std::optional<std::string>& scope,
                              const std::optional<std::string>& resource) {
    return authorization_url_with_params(endpoint, client_id, redirect_uri, state, pkce, scope, resource, {});
}

}  // namespace mcp::oauth
