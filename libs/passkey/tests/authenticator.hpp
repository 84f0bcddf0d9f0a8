#pragma once
// A software authenticator for the tests: real keys (OpenSSL P-256, RSA-2048, Ed25519), real
// CBOR and signatures, and knobs that spoil one thing at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.hpp>
#include <passkey/webauthn.hpp>

namespace soft {

using passkey::Bytes;

enum class KeyKind { P256, Rsa2048, Ed25519 };

// One change to an otherwise correct answer.
struct Tamper {
    std::optional<std::string> type = std::nullopt;       // client data "type"
    std::optional<std::string> challenge = std::nullopt;  // client data "challenge" text
    std::optional<std::string> origin = std::nullopt;     // client data "origin"
    std::optional<bool> cross_origin = std::nullopt;      // client data "crossOrigin"
    std::optional<std::string> rp_id = std::nullopt;      // hashed into authenticator data
    bool clear_up = false;                 // user presence flag
    bool flip_signature_bit = false;
    bool raw_signature = false;  // ES256 as r||s instead of DER
    std::optional<std::uint32_t> counter = std::nullopt;  // the counter the authenticator reports
    std::optional<Bytes> credential_id = std::nullopt;    // presented in place of the real one
};

class Authenticator {
public:
    explicit Authenticator(KeyKind kind, std::size_t id_len = 16);
    ~Authenticator();
    Authenticator(const Authenticator&) = delete;
    Authenticator& operator=(const Authenticator&) = delete;

    std::int64_t alg() const;
    Bytes cose_key() const;
    const Bytes& credential_id() const { return cred_id_; }
    std::uint32_t counter = 0;

    // The browser's encoded credential for creation options ("none" or "packed" self).
    json::Value create(const json::Value& options, const std::string& origin, const std::string& fmt = "none",
                       const Tamper& t = {});
    // The encoded assertion for request options; the counter goes up by one first.
    json::Value get(const json::Value& options, const std::string& origin, const Tamper& t = {});

    Bytes sign(const Bytes& data, bool raw = false) const;

private:
    KeyKind kind_;
    void* key_;  // EVP_PKEY
    Bytes cred_id_;
};

// Minimal CBOR writing.
void cbor_head(Bytes& out, int major, std::uint64_t v);
void cbor_int(Bytes& out, std::int64_t v);
void cbor_bytes(Bytes& out, const Bytes& b);
void cbor_text(Bytes& out, const std::string& s);

std::string b64(const Bytes& b);
std::string b64(const std::string& s);

}  // namespace soft
