#pragma once
// Our WebAuthn relying party: CBOR and authenticator data reading, COSE public keys (ES256,
// RS256, EdDSA) checked by OpenSSL, "none" and "packed" attestation, the registration and
// authentication ceremonies, and the stored passkey record.
//
// Nothing here trusts the browser's JSON beyond what it signs: the client data is compared
// member by member with what the ceremony expects, the authenticator data is parsed from its
// bytes, and the signature covers both.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.hpp>

namespace passkey {

using Bytes = std::vector<std::uint8_t>;

// COSE algorithm numbers the relying party accepts.
inline constexpr std::int64_t kAlgEs256 = -7;
inline constexpr std::int64_t kAlgEdDsa = -8;
inline constexpr std::int64_t kAlgRs256 = -257;

// A credential id longer than this is refused.
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;

// ---- CBOR ----

// The length in bytes of the first well-formed CBOR item of `data` (definite or indefinite),
// refusing nesting deeper than 16 levels and any length that the remaining input could not
// hold. Checked before libcbor sees the bytes, so a tiny input cannot claim a huge array.
std::expected<std::size_t, std::string> cbor_item_length(std::span<const std::uint8_t> data);

// ---- COSE public keys ----

class PublicKey {
public:
    // A COSE_Key map: EC2 P-256 with alg -7, RSA with alg -257 (2048 to 8192 bits), OKP
    // Ed25519 with alg -8. Anything else is refused with a reason.
    static std::expected<PublicKey, std::string> from_cose(std::span<const std::uint8_t> cose);
    // A DER certificate's key, for the given COSE algorithm (packed attestation with x5c).
    static std::expected<PublicKey, std::string> from_certificate(std::span<const std::uint8_t> der,
                                                                  std::int64_t alg);

    std::int64_t alg() const { return alg_; }
    // ES256 signatures are DER (a raw r||s is refused), RS256 PKCS#1 v1.5 with SHA-256,
    // EdDSA pure Ed25519.
    std::expected<void, std::string> verify(std::span<const std::uint8_t> data,
                                            std::span<const std::uint8_t> signature) const;

private:
    std::shared_ptr<void> key_;  // EVP_PKEY
    std::int64_t alg_ = 0;
};

// ---- authenticator data and attestation objects ----

struct AttestedCredential {
    std::array<std::uint8_t, 16> aaguid{};
    Bytes credential_id;
    Bytes cose_key;  // the exact bytes of the COSE_Key item
};

struct AuthenticatorData {
    std::array<std::uint8_t, 32> rp_id_hash{};
    std::uint8_t flags = 0;
    std::uint32_t counter = 0;
    std::optional<AttestedCredential> attested;
    Bytes extensions;  // the raw CBOR map when the ED flag is set

    bool user_present() const { return flags & 0x01; }
    bool user_verified() const { return flags & 0x04; }
    bool backup_eligible() const { return flags & 0x08; }
    bool backup_state() const { return flags & 0x10; }
};

// The whole of `data` must be used: nothing may follow the last part the flags announce.
std::expected<AuthenticatorData, std::string> parse_authenticator_data(std::span<const std::uint8_t> data);

struct AttestationObject {
    std::string fmt;
    Bytes auth_data;
    std::size_t statement_members = 0;
    std::optional<std::int64_t> alg;  // packed: "alg"
    Bytes sig;                        // packed: "sig"
    std::vector<Bytes> x5c;           // packed: "x5c", leaf first
};

std::expected<AttestationObject, std::string> parse_attestation_object(std::span<const std::uint8_t> data);

// ---- relying party ----

struct RelyingParty {
    std::string id;      // the relying-party id (a domain, or a loopback address)
    std::string origin;  // the one allowed origin as configured
    std::string name;
    std::string scheme;  // of the origin, lower case
    std::string host;    // of the origin, lower case ("[::1]" for the IPv6 loopback)
    std::uint32_t port = 0;  // of the origin, the scheme's default when none is written
    bool allow_subdomains = false;  // also accept https origins on subdomains of `id`
};

// Checks that the origin is a URL with a host that is the id or lies under it.
std::expected<RelyingParty, std::string> configure(std::string_view rp_id, std::string_view origin_url,
                                                   std::string_view rp_name, bool allow_subdomains);

// Whether a client data origin is acceptable to the relying party.
bool origin_allowed(const RelyingParty& rp, std::string_view origin);

// ---- the stored credential ----

struct Passkey {
    Bytes cred_id;
    Bytes cose_key;
    std::int64_t alg = 0;
    std::uint32_t counter = 0;
    std::optional<std::vector<std::string>> transports;
    bool user_verified = false;
    bool backup_eligible = false;
    bool backup_state = false;
    std::string registration_policy = "preferred";
    json::Value extensions = json::Object{};
    json::Value attestation = json::Object{};
    std::string attestation_format = "none";
    bool operator==(const Passkey&) const = default;
};

// {"cred":{"cred_id":…,"cred":{…},"counter":…,…}}: eleven members in a fixed order.
std::string passkey_to_json(const Passkey& passkey);
std::expected<Passkey, std::string> passkey_from_json(std::string_view text);

// ---- ceremonies ----

struct RegistrationState {
    Bytes challenge;
    Bytes user_id;
    std::string policy;  // user verification: "preferred"
    std::vector<Bytes> exclude;
};

struct AuthenticationState {
    Bytes challenge;
    std::string policy;
    std::vector<Passkey> credentials;
};

struct AuthenticationResult {
    Bytes cred_id;
    std::uint32_t counter = 0;
    bool backup_state = false;
    bool backup_eligible = false;
    bool user_verified = false;
};

// Creation options as {"publicKey":{…}} with base64url binary values, and the state to keep.
std::expected<std::pair<json::Value, RegistrationState>, std::string> start_registration(
    const RelyingParty& rp, std::span<const std::uint8_t> user_id, std::string_view user_name,
    std::string_view display_name, const std::vector<Bytes>& exclude);

std::expected<Passkey, std::string> finish_registration(const RelyingParty& rp, const json::Value& credential,
                                                        const RegistrationState& state);

std::expected<std::pair<json::Value, AuthenticationState>, std::string> start_authentication(
    const RelyingParty& rp, const std::vector<Passkey>& credentials);

// Refuses a counter that did not increase unless both the stored and the new one are 0.
std::expected<AuthenticationResult, std::string> finish_authentication(const RelyingParty& rp,
                                                                       const json::Value& assertion,
                                                                       const AuthenticationState& state);

// None when the result is for another credential; otherwise whether anything changed.
std::optional<bool> update_passkey(Passkey& passkey, const AuthenticationResult& result);

// SHA-256 of bytes.
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);

}  // namespace passkey
