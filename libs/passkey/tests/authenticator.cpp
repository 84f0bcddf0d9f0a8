/*
 * Plays the device side of WebAuthn in memory: it generates a real key pair, then answers creation
 * and request options with base64url-encoded JSON credentials. Both answers take the same path:
 * client data JSON and binary authenticator data are built first, the second is joined to the
 * SHA-256 of the first, and the key signs the result. Key pair and credential id are fixed at
 * construction, so assertions verify against the public key handed out at creation. The public
 * counter is the state that changes between calls. Tamper values replace single inputs along the
 * path, mostly before signing, so the signature still covers the altered data.
 */
#include "authenticator.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include <encoding/encoding.hpp>
#include <json/writer.hpp>

namespace soft {

// Writes a CBOR item head: the major type fills the top three bits, and the low five hold either
// the value itself (below 24) or a code for the size of the big-endian value that follows. For
// example, major 2 with length 32 gives 0x58 0x20, and major 5 with 3 entries gives just 0xA3.
// Choosing the shortest form matters because CTAP2 canonical CBOR demands it.
void cbor_head(Bytes& out, int major, std::uint64_t v) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (v < 24) {
        out.push_back(m | static_cast<std::uint8_t>(v));
    } else if (v <= 0xFF) {
        out.push_back(m | 24);
        out.push_back(static_cast<std::uint8_t>(v));
    } else if (v <= 0xFFFF) {
        out.push_back(m | 25);
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    } else {
        out.push_back(m | 26);
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    }
}
// CBOR stores a negative integer as -1 - v under major type 1, so -7 becomes 6 and is written as
// 0x26, while -257 becomes 256 and is written as 0x39 0x01 0x00.
void cbor_int(Bytes& out, std::int64_t v) {
    if (v >= 0) cbor_head(out, 0, static_cast<std::uint64_t>(v));
    else cbor_head(out, 1, static_cast<std::uint64_t>(-1 - v));
}
void cbor_bytes(Bytes& out, const Bytes& b) {
    cbor_head(out, 2, b.size());
    out.insert(out.end(), b.begin(), b.end());
}
void cbor_text(Bytes& out, const std::string& s) {
    cbor_head(out, 3, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

std::string b64(const Bytes& b) { return encoding::base64url_encode(b); }
std::string b64(const std::string& s) { return encoding::base64url_encode(s); }

namespace {

// The header declares key_ as void*, so it names no OpenSSL type itself; this cast brings the real
// type back.
EVP_PKEY* pk(void* p) { return static_cast<EVP_PKEY*>(p); }

// Reads one big number of the key as big-endian bytes. With pad 0 the result has the number's
// minimal length; otherwise it is filled with leading zeros to exactly pad bytes.
Bytes bn_bytes(EVP_PKEY* k, const char* name, int pad = 0) {
    // Starting from null makes OpenSSL allocate the BIGNUM, which this function then owns and has
    // to free.
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("bn param");
    Bytes out(pad ? pad : BN_num_bytes(bn));
    BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
    BN_free(bn);
    return out;
}

const std::string* opt_str(const json::Value& v, std::string_view a, std::string_view b) {
    const json::Value* x = v.find(a);
    if (!x) return nullptr;
    const json::Value* y = x->find(b);
    return y ? y->as_string() : nullptr;
}

// Accepts options either wrapped in a "publicKey" member or bare. The result refers into the
// argument, so the options must outlive it.
const json::Value& public_key(const json::Value& options) {
    const json::Value* p = options.find("publicKey");
    return p ? *p : options;
}

// Callers must hash and send this very string: serialising it a second time with any difference
// would break the signature.
std::string client_data(const std::string& type, const std::string& challenge, const std::string& origin,
                        const Tamper& t) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    json::write_member(w, "type", t.type.value_or(type));
    json::write_member(w, "challenge", t.challenge.value_or(challenge));
    json::write_member(w, "origin", t.origin.value_or(origin));
    json::write_member(w, "crossOrigin", t.cross_origin.value_or(false));
    w.end_object();
    return out;
}

// Lays out the WebAuthn authenticator data: 32 bytes of relying-party hash, one flag byte and a
// four-byte big-endian counter, 37 bytes in all, followed by the attested credential data when
// given. The caller must set flag 0x40 exactly when it passes that data.
Bytes auth_data(const std::string& rp_id, std::uint8_t flags, std::uint32_t counter, const Bytes* attested) {
    Bytes out;
    const auto h = passkey::sha256(rp_id);
    out.insert(out.end(), h.begin(), h.end());
    out.push_back(flags);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(counter >> s));
    if (attested) out.insert(out.end(), attested->begin(), attested->end());
    return out;
}

Bytes concat_hash(const Bytes& ad, const std::string& cd) {
    Bytes out = ad;
    const auto h = passkey::sha256(cd);
    out.insert(out.end(), h.begin(), h.end());
    return out;
}

}  // namespace

Authenticator::Authenticator(KeyKind kind, std::size_t id_len) : kind_(kind), key_(nullptr), cred_id_(id_len) {
    // The id is predictable, unlike the key: a P256 authenticator gets 1, 8, 15 and so on. Kinds
    // differ in their ids, but two authenticators of the same kind and length share one.
    for (std::size_t i = 0; i < id_len; ++i) cred_id_[i] = static_cast<std::uint8_t>(i * 7 + static_cast<int>(kind) + 1);
    switch (kind) {
        case KeyKind::P256: key_ = EVP_EC_gen("P-256"); break;
        case KeyKind::Rsa2048: key_ = EVP_RSA_gen(2048); break;
        case KeyKind::Ed25519: key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    }
    if (!key_) throw std::runtime_error("keygen");
}

Authenticator::~Authenticator() { EVP_PKEY_free(pk(key_)); }

std::int64_t Authenticator::alg() const {
    switch (kind_) {
        case KeyKind::P256: return passkey::kAlgEs256;
        case KeyKind::Rsa2048: return passkey::kAlgRs256;
        case KeyKind::Ed25519: return passkey::kAlgEdDsa;
    }
    return 0;
}

// Encodes the public key as a COSE map. The count in each head must equal the number of key/value
// pairs written after it, or a decoder would misread what follows.
Bytes Authenticator::cose_key() const {
    Bytes out;
    switch (kind_) {
        case KeyKind::P256: {
            cbor_head(out, 5, 5);
            cbor_int(out, 1), cbor_int(out, 2);
            cbor_int(out, 3), cbor_int(out, -7);
            cbor_int(out, -1), cbor_int(out, 1);
            // P-256 coordinates are fixed at 32 bytes; without the padding, a coordinate with a
            // leading zero byte would come out too short.
            cbor_int(out, -2), cbor_bytes(out, bn_bytes(pk(key_), OSSL_PKEY_PARAM_EC_PUB_X, 32));
            cbor_int(out, -3), cbor_bytes(out, bn_bytes(pk(key_), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
            break;
        }
        case KeyKind::Rsa2048: {
            cbor_head(out, 5, 4);
            cbor_int(out, 1), cbor_int(out, 3);
            cbor_int(out, 3), cbor_int(out, -257);
            cbor_int(out, -1), cbor_bytes(out, bn_bytes(pk(key_), OSSL_PKEY_PARAM_RSA_N));
            cbor_int(out, -2), cbor_bytes(out, bn_bytes(pk(key_), OSSL_PKEY_PARAM_RSA_E));
            break;
        }
        case KeyKind::Ed25519: {
            Bytes raw(32);
            std::size_t len = raw.size();
            EVP_PKEY_get_raw_public_key(pk(key_), raw.data(), &len);
            cbor_head(out, 5, 4);
            cbor_int(out, 1), cbor_int(out, 1);
            cbor_int(out, 3), cbor_int(out, -8);
            cbor_int(out, -1), cbor_int(out, 6);
            cbor_int(out, -2), cbor_bytes(out, raw);
            break;
        }
    }
    return out;
}

Bytes Authenticator::sign(const Bytes& data, bool raw) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so OpenSSL wants a null digest for it; the other two kinds sign
    // over SHA-256.
    const EVP_MD* md = kind_ == KeyKind::Ed25519 ? nullptr : EVP_sha256();
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, pk(key_)) != 1) throw std::runtime_error("sign init");
    std::size_t len = 0;
    // The first call only asks for the largest possible size. A DER-encoded ECDSA signature varies
    // in length, so the buffer is cut to the real length after the second call.
    EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
    Bytes sig(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1) throw std::runtime_error("sign");
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    // Unpacks the DER signature and writes r and s as 32 bytes each, zero-padded, giving a fixed
    // 64 bytes. For the other key kinds raw changes nothing.
    if (raw && kind_ == KeyKind::P256) {
        const unsigned char* p = sig.data();
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        Bytes rs(64);
        BN_bn2binpad(ECDSA_SIG_get0_r(es), rs.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), rs.data() + 32, 32);
        ECDSA_SIG_free(es);
        return rs;
    }
    return sig;
}

json::Value Authenticator::create(const json::Value& options, const std::string& origin, const std::string& fmt,
                                  const Tamper& t) {
    const json::Value& o = public_key(options);
    const std::string challenge = *o.find("challenge")->as_string();
    // The argument of value_or is evaluated even when a replacement is set, so the options need an
    // rp.id in either case.
    const std::string rp_id = t.rp_id.value_or(*opt_str(o, "rp", "id"));
    const std::string cd = client_data("webauthn.create", challenge, origin, t);
    // An override stays in the member, so later assertions count on from it. Without one, creation
    // reports the current counter and does not raise it.
    if (t.counter) counter = *t.counter;
    // Attested credential data: a 16-byte authenticator model id, the credential id's length in
    // two big-endian bytes (16 gives 0x00 0x10), the id, then the COSE key.
    Bytes attested(16, 0xAA);
    attested.push_back(static_cast<std::uint8_t>(cred_id_.size() >> 8));
    attested.push_back(static_cast<std::uint8_t>(cred_id_.size()));
    attested.insert(attested.end(), cred_id_.begin(), cred_id_.end());
    const Bytes key = cose_key();
    attested.insert(attested.end(), key.begin(), key.end());
    // User present, user verified and attested data included: 0x45 normally, 0x44 when presence is
    // cleared.
    const std::uint8_t flags = static_cast<std::uint8_t>((t.clear_up ? 0 : 0x01) | 0x04 | 0x40);
    const Bytes ad = auth_data(rp_id, flags, counter, &attested);
    Bytes att;
    cbor_head(att, 5, 3);
    cbor_text(att, "fmt"), cbor_text(att, fmt);
    cbor_text(att, "attStmt");
    // Self attestation: the credential's own key signs, and alg must name that key's algorithm.
    // Any other format name is written as given, with an empty statement.
    if (fmt == "packed") {
        Bytes sig = sign(concat_hash(ad, cd), t.raw_signature);
        if (t.flip_signature_bit) sig[sig.size() / 2] ^= 0x01;
        cbor_head(att, 5, 2);
        cbor_text(att, "alg"), cbor_int(att, alg());
        cbor_text(att, "sig"), cbor_bytes(att, sig);
    } else {
        cbor_head(att, 5, 0);
    }
    cbor_text(att, "authData"), cbor_bytes(att, ad);
    // Only the outer id fields take the replacement; the attested data above keeps the real id, so
    // the two then disagree.
    const Bytes& id = t.credential_id ? *t.credential_id : cred_id_;
    json::Object resp;
    resp.push_back("clientDataJSON", b64(cd));
    resp.push_back("attestationObject", b64(att));
    json::Object cred;
    cred.push_back("id", b64(id));
    cred.push_back("rawId", b64(id));
    cred.push_back("type", "public-key");
    cred.push_back("response", std::move(resp));
    return cred;
}

json::Value Authenticator::get(const json::Value& options, const std::string& origin, const Tamper& t) {
    const json::Value& o = public_key(options);
    const std::string challenge = *o.find("challenge")->as_string();
    const std::string rp_id = t.rp_id.value_or(*o.find("rpId")->as_string());
    const std::string cd = client_data("webauthn.get", challenge, origin, t);
    // The new value is stored before it is signed, so each call continues from the last, including
    // from an overridden counter: after an override of 5, the next plain call reports 6.
    counter = t.counter.value_or(counter + 1);
    const std::uint8_t flags = static_cast<std::uint8_t>((t.clear_up ? 0 : 0x01) | 0x04);
    const Bytes ad = auth_data(rp_id, flags, counter, nullptr);
    Bytes sig = sign(concat_hash(ad, cd), t.raw_signature);
    // Flipped after signing, so the signature alone is spoiled. In a 64-byte signature this hits
    // byte 32, the first of the second half.
    if (t.flip_signature_bit) sig[sig.size() / 2] ^= 0x01;
    const Bytes& id = t.credential_id ? *t.credential_id : cred_id_;
    json::Object resp;
    resp.push_back("clientDataJSON", b64(cd));
    resp.push_back("authenticatorData", b64(ad));
    resp.push_back("signature", b64(sig));
    json::Object cred;
    cred.push_back("id", b64(id));
    cred.push_back("rawId", b64(id));
    cred.push_back("type", "public-key");
    cred.push_back("response", std::move(resp));
    return cred;
}

}  // namespace soft
