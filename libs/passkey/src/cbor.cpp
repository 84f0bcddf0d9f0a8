// CBOR reading (libcbor behind a shape check), COSE public keys, authenticator data and
// attestation objects.

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <map>

#include <fmt/format.h>

#include "cbor_items.hpp"
#include "passkey/webauthn.hpp"

namespace passkey {

// ---- shape check ----

namespace {

// The outermost item has depth 0, so an item at depth 16 still passes and one at 17 is refused.
// This bounds the recursion in Walker::item, whatever the input claims.
constexpr int kMaxDepth = 16;

// A cursor over d that measures items without building them. pos only moves forward and never
// passes d.size(), so the subtraction d.size() - pos used in the checks cannot wrap. After an
// error pos stays wherever reading stopped and means nothing.
struct Walker {
    std::span<const std::uint8_t> d;
    std::size_t pos = 0;

    // Reads the number that belongs to an initial byte, whose low five bits are info; pos must
    // already be past that byte. Values below 24 are the number itself, 24 to 27 announce 1, 2, 4
    // or 8 big-endian bytes. For 19 01 00, info is 25, n is 2 and the result is 256.
    std::expected<std::uint64_t, std::string> arg(std::uint8_t info) {
        std::size_t n = 0;
        if (info < 24) return info;
        switch (info) {
            case 24: n = 1; break;
            case 25: n = 2; break;
            case 26: n = 4; break;
            case 27: n = 8; break;
            default: return std::unexpected(std::string("malformed CBOR: reserved additional information"));
        }
        if (d.size() - pos < n) return std::unexpected(std::string("truncated CBOR"));
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | d[pos++];
        return v;
    }

    // Moves pos past one whole item, calling itself for array elements, map keys and values, and
    // tagged content. The top three bits of the first byte are the major type, the low five go to
    // arg.
    std::expected<void, std::string> item(int depth) {
        if (depth > kMaxDepth) return std::unexpected(std::string("CBOR nested too deeply"));
        if (pos >= d.size()) return std::unexpected(std::string("truncated CBOR"));
        const std::uint8_t b = d[pos++];
        const std::uint8_t major = b >> 5, info = b & 31;
        // 31 marks an indefinite length, which only strings, arrays and maps may have. It has to
        // be handled before arg, which refuses it. Any other major type, including a break byte FF
        // where an item is expected, falls through to the error below.
        if (info == 31) {
            if (major == 2 || major == 3) {
                while (true) {
                    if (pos >= d.size()) return std::unexpected(std::string("truncated CBOR"));
                    if (d[pos] == 0xFF) {
                        ++pos;
                        return {};
                    }
                    const std::uint8_t c = d[pos++];
                    // Chunks must be definite strings of the same major type as the whole, so
                    // chunked strings cannot nest. 5F 41 61 42 62 63 FF is accepted as 7 bytes:
                    // the opener, chunks of 2 and 3 bytes, and the break.
                    if ((c >> 5) != major || (c & 31) == 31)
                        return std::unexpected(std::string("malformed CBOR: bad string chunk"));
                    auto len = arg(c & 31);
                    if (!len) return std::unexpected(len.error());
                    // Compared with what is left rather than by adding to pos, because a 64-bit
                    // length could make the sum wrap.
                    if (*len > d.size() - pos) return std::unexpected(std::string("truncated CBOR"));
                    pos += *len;
                }
            }
            if (major == 4 || major == 5) {
                while (true) {
                    if (pos >= d.size()) return std::unexpected(std::string("truncated CBOR"));
                    if (d[pos] == 0xFF) {
                        ++pos;
                        return {};
                    }
                    // A map reads a key and its value in one round, so the break is recognised
                    // only between pairs. A break right after a key reaches item() and is refused
                    // there.
                    for (int k = 0; k < (major == 5 ? 2 : 1); ++k)
                        if (auto r = item(depth + 1); !r) return r;
                }
            }
            return std::unexpected(std::string("malformed CBOR: unexpected break"));
        }
        auto v = arg(info);
        if (!v) return std::unexpected(v.error());
        switch (major) {
            // Integers, simple values and floats have no content beyond what arg consumed: a
            // 32-bit float has info 26, so its four bytes are already behind pos.
            case 0:
            case 1:
            case 7: return {};
            case 2:
            case 3:
                if (*v > d.size() - pos) return std::unexpected(std::string("truncated CBOR"));
                pos += *v;
                return {};
            case 4:
            case 5: {
                // Doubling can wrap: a map count of 2^63 gives items = 0. That is why the check
                // below tests *v itself as well as items.
                const std::uint64_t items = major == 5 ? *v * 2 : *v;
                // Every item takes at least one byte: a count the rest cannot hold is refused
                // before anything is allocated for it.
                if (*v > d.size() - pos || items > d.size() - pos) return std::unexpected(std::string("truncated CBOR"));
                for (std::uint64_t i = 0; i < items; ++i)
                    if (auto r = item(depth + 1); !r) return r;
                return {};
            }
            // arg has read the tag number, and exactly one item must follow. It counts as a level
            // deeper, so a long chain of tags also hits the depth limit.
            case 6: return item(depth + 1);
        }
        return std::unexpected(std::string("malformed CBOR"));
    }
};

}  // namespace

// Bytes after the item are allowed and not looked at; the result tells the caller where they
// begin. parse_authenticator_data relies on this to find the end of the key. Empty input is an
// error, so a returned length is at least 1.
std::expected<std::size_t, std::string> cbor_item_length(std::span<const std::uint8_t> data) {
    Walker w{data};
    if (auto r = w.item(0); !r) return std::unexpected(r.error());
    return w.pos;
}

namespace detail {

// Parses input that must be exactly one item. The walk comes first, so libcbor only gets bytes
// whose nesting and lengths have been checked, and a length short of data.size() means something
// follows the item.
std::expected<CborItem, std::string> load_cbor(std::span<const std::uint8_t> data) {
    auto len = cbor_item_length(data);
    if (!len) return std::unexpected(len.error());
    if (*len != data.size()) return std::unexpected(std::string("trailing bytes after CBOR item"));
    cbor_load_result res{};
    cbor_item_t* item = cbor_load(data.data(), data.size(), &res);
    // libcbor can still refuse bytes whose shape passed, so its own result is checked too.
    if (!item || res.error.code != CBOR_ERR_NONE) {
        if (item) cbor_decref(&item);
        return std::unexpected(std::string("malformed CBOR"));
    }
    // The returned CborItem now holds the reference. Pointers reached through its get() are valid
    // only as long as it lives.
    return CborItem(item);
}

CborItem::~CborItem() {
    if (p_) cbor_decref(&p_);
}

// Gives nothing for other item types and for integers that do not fit in int64_t, so callers treat
// a wrong type and an out-of-range number alike.
std::optional<std::int64_t> cbor_int(const cbor_item_t* it) {
    if (cbor_isa_uint(it)) {
        const std::uint64_t v = cbor_get_int(it);
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (cbor_isa_negint(it)) {
        const std::uint64_t v = cbor_get_int(it);
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        // CBOR stores a negative number n as -1 - n: a stored 6 is -7, the ES256 number. With v at
        // most INT64_MAX the lowest result is INT64_MIN, so nothing overflows.
        return -1 - static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

// Returns a copy that outlives the item. An empty byte string gives empty Bytes, while no value
// means another type, so callers that need content must test for both.
std::optional<Bytes> cbor_bytes(const cbor_item_t* it) {
    if (!cbor_isa_bytestring(it)) return std::nullopt;
    if (cbor_bytestring_is_definite(it)) {
        const auto* h = cbor_bytestring_handle(it);
        return Bytes(h, h + cbor_bytestring_length(it));
    }
    // A chunked string is joined in order, so callers see the same bytes whichever way it was
    // encoded.
    Bytes out;
    cbor_item_t** chunks = cbor_bytestring_chunks_handle(it);
    for (std::size_t i = 0; i < cbor_bytestring_chunk_count(it); ++i) {
        const auto* h = cbor_bytestring_handle(chunks[i]);
        out.insert(out.end(), h, h + cbor_bytestring_length(chunks[i]));
    }
    return out;
}

// Only definite text counts: a chunked string gives no value, and parse_attestation_object then
// refuses it like a key or value of the wrong type.
std::optional<std::string> cbor_text(const cbor_item_t* it) {
    if (!cbor_isa_string(it) || !cbor_string_is_definite(it)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(it)), cbor_string_length(it));
}

}  // namespace detail

using detail::cbor_bytes;
using detail::cbor_int;
using detail::cbor_text;

// ---- keys ----

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Moves ownership into the untyped pointer that PublicKey keeps, so its header needs no OpenSSL
// types. The deleter has to cast back, as a void pointer does not know how to free a key. Copies
// of a PublicKey share this one EVP_PKEY.
std::shared_ptr<void> share(PkeyPtr k) {
    return std::shared_ptr<void>(k.release(), [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Has OpenSSL validate the public part, for an EC key that the point really lies on the curve.
// Only a result of 1 passes; a context that cannot be made counts as a failure.
bool public_check(EVP_PKEY* k) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
    if (!ctx) return false;
    const bool ok = EVP_PKEY_public_check(ctx) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Builds a public key of the named type from the builder's parameters. k stays null when a step
// fails, so callers test just the returned pointer. The builder remains the caller's to free; the
// parameters and the context are freed here.
PkeyPtr from_params(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    if (!params) return nullptr;
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return PkeyPtr(k);
}

// Both coordinates must be exactly 32 bytes, which from_cose checks first: the copies below read
// 32 bytes whatever the vector's size.
PkeyPtr ec_p256(const Bytes& x, const Bytes& y) {
    std::uint8_t point[65];
    // 0x04 marks an uncompressed point: one prefix byte, x in bytes 1 to 32 and y in bytes 33 to
    // 64, 65 in all.
    point[0] = 0x04;
    std::memcpy(point + 1, x.data(), 32);
    std::memcpy(point + 33, y.data(), 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return nullptr;
    PkeyPtr k;
    if (OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) == 1)
        k = from_params("EC", bld);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

// Reads n and e as big-endian numbers. Any failed allocation or push leaves k null, and the free
// calls below accept null, so one exit serves success and failure.
PkeyPtr rsa_key(const Bytes& n, const Bytes& e) {
    BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    PkeyPtr k;
    if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1)
        k = from_params("RSA", bld);
    // The numbers are freed only after from_params has run, because the builder keeps pointers to
    // them until the parameters are made.
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_n);
    BN_free(bn_e);
    return k;
}

}  // namespace

// Collects the integer-labelled members, then lets the key type choose which are read and which
// algorithm must go with them. A key is returned only after its branch has set key_, so a
// successful result can be used with verify.
std::expected<PublicKey, std::string> PublicKey::from_cose(std::span<const std::uint8_t> cose) {
    auto item = detail::load_cbor(cose);
    if (!item) return std::unexpected("invalid COSE key: " + item.error());
    const cbor_item_t* m = item->get();
    if (!cbor_isa_map(m)) return std::unexpected(std::string("invalid COSE key: not a map"));
    // The values are borrowed from item and must not outlive it; whatever goes into the key is
    // copied out by get_int and get_bytes.
    std::map<std::int64_t, const cbor_item_t*> members;
    const cbor_pair* pairs = cbor_map_handle(m);
    for (std::size_t i = 0; i < cbor_map_size(m); ++i) {
        auto k = cbor_int(pairs[i].key);
        if (!k) continue;  // text labels are allowed by COSE and carry nothing we use
        // A repeated label is refused because otherwise the key would depend on which of the two
        // values was read.
        if (!members.emplace(*k, pairs[i].value).second)
            return std::unexpected(std::string("invalid COSE key: repeated label"));
    }
    // A missing label and a value of the wrong type both come back as no value, so each branch
    // needs just one test per member.
    auto get_int = [&](std::int64_t label) -> std::optional<std::int64_t> {
        auto it = members.find(label);
        if (it == members.end()) return std::nullopt;
        return cbor_int(it->second);
    };
    auto get_bytes = [&](std::int64_t label) -> std::optional<Bytes> {
        auto it = members.find(label);
        if (it == members.end()) return std::nullopt;
        return cbor_bytes(it->second);
    };
    // Labels 1 and 3 mean the same for every key type. The negative labels depend on kty: -1 is
    // the curve for EC2 and OKP but the modulus n for RSA, and -2 is x or the exponent e. They can
    // therefore be read only inside the branches.
    const auto kty = get_int(1);
    const auto alg = get_int(3);
    if (!kty || !alg) return std::unexpected(std::string("invalid COSE key: kty and alg are required"));
    PublicKey out;
    out.alg_ = *alg;
    if (*kty == 2) {
        if (*alg != kAlgEs256) return std::unexpected(fmt::format("unsupported COSE algorithm {} for an EC2 key", *alg));
        auto crv = get_int(-1);
        auto x = get_bytes(-2);
        auto y = get_bytes(-3);
        if (!crv || *crv != 1) return std::unexpected(std::string("unsupported EC curve"));
        // A coordinate shortened by dropping leading zero bytes is refused, not padded; ec_p256
        // depends on the exact size.
        if (!x || !y || x->size() != 32 || y->size() != 32)
            return std::unexpected(std::string("invalid COSE key: EC coordinates must be 32 bytes"));
        PkeyPtr k = ec_p256(*x, *y);
        // Well-formed coordinates can still name a point off the curve, so the key is validated
        // before it is accepted.
        if (!k || !public_check(k.get())) return std::unexpected(std::string("invalid EC public key"));
        out.key_ = share(std::move(k));
        return out;
    }
    if (*kty == 3) {
        if (*alg != kAlgRs256) return std::unexpected(fmt::format("unsupported COSE algorithm {} for an RSA key", *alg));
        auto n = get_bytes(-1);
        auto e = get_bytes(-2);
        // An exponent of up to 8 bytes is taken; the common 65537 needs 3.
        if (!n || !e || n->empty() || e->empty() || e->size() > 8)
            return std::unexpected(std::string("invalid COSE key: RSA n and e are required"));
        PkeyPtr k = rsa_key(*n, *e);
        if (!k) return std::unexpected(std::string("invalid RSA public key"));
        // Counts the bits of the number n, not the bytes sent. 256 bytes with the top bit set make
        // 2048 bits and pass, but if the first of them is zero at most 2040 remain and the key is
        // refused.
        const int bits = EVP_PKEY_get_bits(k.get());
        if (bits < 2048 || bits > 8192) return std::unexpected(fmt::format("unsupported RSA key size {}", bits));
        out.key_ = share(std::move(k));
        return out;
    }
    if (*kty == 1) {
        if (*alg != kAlgEdDsa) return std::unexpected(fmt::format("unsupported COSE algorithm {} for an OKP key", *alg));
        auto crv = get_int(-1);
        auto x = get_bytes(-2);
        if (!crv || *crv != 6) return std::unexpected(std::string("unsupported OKP curve"));
        // An Ed25519 key is a single 32-byte string, so this branch reads no label -3.
        if (!x || x->size() != 32) return std::unexpected(std::string("invalid COSE key: Ed25519 key must be 32 bytes"));
        PkeyPtr k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size()));
        if (!k) return std::unexpected(std::string("invalid Ed25519 public key"));
        out.key_ = share(std::move(k));
        return out;
    }
    return std::unexpected(fmt::format("unsupported COSE key type {}", *kty));
}

// Takes the key out of a certificate after checking the certificate's form, then requires it to be
// of the kind that alg names. No issuer signature or validity period is checked here.
std::expected<PublicKey, std::string> PublicKey::from_certificate(std::span<const std::uint8_t> der, std::int64_t alg) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it read, so p short of the end means bytes follow the
    // certificate. X509_free accepts null, which lets one branch handle both cases.
    if (!cert || p != der.data() + der.size()) {
        X509_free(cert);
        return std::unexpected(std::string("invalid attestation certificate"));
    }
    // Owns the certificate from here on, so the returns below need no explicit free.
    std::unique_ptr<X509, decltype(&X509_free)> guard(cert, X509_free);
    // The version field counts from zero: 2 stands for version 3.
    if (X509_get_version(cert) != 2) return std::unexpected(std::string("attestation certificate must be version 3"));
    // X509_check_ca has several non-zero answers for different signs of a CA; only 0 means it is
    // none.
    if (X509_check_ca(cert) != 0) return std::unexpected(std::string("attestation certificate must not be a CA"));
    // This is a separate reference, so the key stays valid after guard frees the certificate.
    PkeyPtr k(X509_get_pubkey(cert));
    if (!k) return std::unexpected(std::string("attestation certificate has no usable key"));
    const int id = EVP_PKEY_get_base_id(k.get());
    // Stays false for an algorithm without a branch, so a new algorithm is refused until one is
    // added here.
    bool ok = false;
    if (alg == kAlgEs256 && id == EVP_PKEY_EC) {
        char group[64] = {};
        std::size_t len = 0;
        // The base id says only that it is an EC key; the group name is what ties it to P-256, as
        // ES256 needs here.
        ok = EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1 &&
             std::string_view(group, len) == "prime256v1";
    } else if (alg == kAlgRs256 && id == EVP_PKEY_RSA) {
        ok = EVP_PKEY_get_bits(k.get()) >= 2048;
    } else if (alg == kAlgEdDsa && id == EVP_PKEY_ED25519) {
        ok = true;
    }
    if (!ok) return std::unexpected(std::string("attestation certificate key does not match its algorithm"));
    PublicKey out;
    out.alg_ = alg;
    out.key_ = share(std::move(k));
    return out;
}

std::expected<void, std::string> PublicKey::verify(std::span<const std::uint8_t> data,
                                                   std::span<const std::uint8_t> signature) const {
    // A default-constructed PublicKey holds no key and fails here instead of passing null to
    // OpenSSL.
    if (!key_) return std::unexpected(std::string("no key"));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return std::unexpected(std::string("out of memory"));
    // Ed25519 does its own hashing, and OpenSSL requires a null digest for it; the other two
    // algorithms sign a SHA-256 digest.
    const EVP_MD* md = alg_ == kAlgEdDsa ? nullptr : EVP_sha256();
    EVP_PKEY* k = static_cast<EVP_PKEY*>(key_.get());
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k) == 1;
    if (ok && alg_ == kAlgRs256) {
        // The context belongs to ctx and is released with it, so it must not be freed separately.
        EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(ctx);
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
    }
    // The one-shot call is needed because OpenSSL offers no incremental updates for Ed25519. Only
    // 1 means a match: 0 for a wrong signature and negative values for errors, such as a malformed
    // DER signature, all give the same refusal.
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::unexpected(std::string("signature verification failed"));
    return {};
}

// ---- authenticator data ----

std::expected<AuthenticatorData, std::string> parse_authenticator_data(std::span<const std::uint8_t> d) {
    // The fixed part is 32 bytes of hash, 1 of flags and 4 of counter, 37 together. All reads up
    // to pos = 37 rely on this check.
    if (d.size() < 37) return std::unexpected(std::string("authenticator data too short"));
    AuthenticatorData out;
    std::memcpy(out.rp_id_hash.data(), d.data(), 32);
    out.flags = d[32];
    // The counter is big-endian: 00 00 01 02 is 258.
    out.counter = (std::uint32_t(d[33]) << 24) | (std::uint32_t(d[34]) << 16) | (std::uint32_t(d[35]) << 8) | d[36];
    std::size_t pos = 37;
    // Bit 0x40 announces a credential. Its fixed start is 18 bytes, the 16-byte aaguid and a
    // 2-byte length, checked together before either is read.
    if (out.flags & 0x40) {
        if (d.size() - pos < 18) return std::unexpected(std::string("attested credential data truncated"));
        AttestedCredential ac;
        std::memcpy(ac.aaguid.data(), d.data() + pos, 16);
        pos += 16;
        // Big-endian as well: 00 20 means a 32-byte id. The limit, the zero case and the remaining
        // size are all checked before any id bytes are copied.
        const std::size_t id_len = (std::size_t(d[pos]) << 8) | d[pos + 1];
        pos += 2;
        if (id_len > kMaxCredentialIdBytes) return std::unexpected(std::string("credential id longer than 1023 bytes"));
        if (id_len == 0) return std::unexpected(std::string("empty credential id"));
        if (d.size() - pos < id_len) return std::unexpected(std::string("attested credential data truncated"));
        ac.credential_id.assign(d.begin() + pos, d.begin() + pos + id_len);
        pos += id_len;
        // The key has no length field, so its end is found by walking its CBOR. Only the shape is
        // checked here; whether it is a usable key is decided when PublicKey::from_cose reads the
        // copied bytes.
        auto key_len = cbor_item_length(d.subspan(pos));
        if (!key_len) return std::unexpected("credential public key: " + key_len.error());
        ac.cose_key.assign(d.begin() + pos, d.begin() + pos + *key_len);
        pos += *key_len;
        out.attested = std::move(ac);
    }
    // Bit 0x80 announces extensions, which come after the credential when both are present. This
    // block must therefore run second, with pos already moved past the key.
    if (out.flags & 0x80) {
        auto ext_len = cbor_item_length(d.subspan(pos));
        if (!ext_len) return std::unexpected("extensions: " + ext_len.error());
        // Reading d[pos] is within bounds because a successful length means at least one byte was
        // there. Major type 5 is a map.
        if ((d[pos] >> 5) != 5) return std::unexpected(std::string("extensions must be a CBOR map"));
        out.extensions.assign(d.begin() + pos, d.begin() + pos + *ext_len);
        pos += *ext_len;
    }
    // Bytes that no flag accounts for are refused: with neither 0x40 nor 0x80 set, the data must
    // be exactly 37 bytes long.
    if (pos != d.size()) return std::unexpected(std::string("trailing bytes in authenticator data"));
    return out;
}

// Accepts the three members in any order, each exactly once, and nothing else. Everything returned
// is a copy, so the parsed item can go at the end. authData stays raw here and is for
// parse_authenticator_data to read.
std::expected<AttestationObject, std::string> parse_attestation_object(std::span<const std::uint8_t> data) {
    auto item = detail::load_cbor(data);
    if (!item) return std::unexpected("invalid attestation object: " + item.error());
    const cbor_item_t* m = item->get();
    if (!cbor_isa_map(m)) return std::unexpected(std::string("invalid attestation object: not a map"));
    AttestationObject out;
    // Separate flags are needed because an empty fmt or authData is a value too, and would look
    // the same as a missing member.
    bool have_fmt = false, have_stmt = false, have_auth = false;
    const cbor_pair* pairs = cbor_map_handle(m);
    for (std::size_t i = 0; i < cbor_map_size(m); ++i) {
        auto key = cbor_text(pairs[i].key);
        // Stricter than from_cose, which skips labels of another type: here a key that is not
        // definite text refuses the whole object.
        if (!key) return std::unexpected(std::string("invalid attestation object: non-text key"));
        const cbor_item_t* v = pairs[i].value;
        if (*key == "fmt") {
            auto t = cbor_text(v);
            if (!t || have_fmt) return std::unexpected(std::string("invalid attestation object: fmt"));
            out.fmt = *t;
            have_fmt = true;
        } else if (*key == "authData") {
            auto b = cbor_bytes(v);
            if (!b || have_auth) return std::unexpected(std::string("invalid attestation object: authData"));
            out.auth_data = std::move(*b);
            have_auth = true;
        } else if (*key == "attStmt") {
            if (!cbor_isa_map(v) || have_stmt) return std::unexpected(std::string("invalid attestation object: attStmt"));
            have_stmt = true;
            // Recorded so that a caller can tell an empty statement from a filled one without
            // looking at the single fields.
            out.statement_members = cbor_map_size(v);
            const cbor_pair* sp = cbor_map_handle(v);
            for (std::size_t j = 0; j < cbor_map_size(v); ++j) {
                auto sk = cbor_text(sp[j].key);
                if (!sk) return std::unexpected(std::string("invalid attestation statement: non-text key"));
                if (*sk == "alg") {
                    auto a = cbor_int(sp[j].value);
                    if (!a || out.alg) return std::unexpected(std::string("invalid attestation statement: alg"));
                    out.alg = *a;
                } else if (*sk == "sig") {
                    auto s = cbor_bytes(sp[j].value);
                    if (!s || !out.sig.empty()) return std::unexpected(std::string("invalid attestation statement: sig"));
                    out.sig = std::move(*s);
                } else if (*sk == "x5c") {
                    const cbor_item_t* arr = sp[j].value;
                    // An empty list is refused, so an empty out.x5c in the result can only mean
                    // that the member was absent.
                    if (!cbor_isa_array(arr) || cbor_array_size(arr) == 0 || !out.x5c.empty())
                        return std::unexpected(std::string("invalid attestation statement: x5c"));
                    cbor_item_t** h = cbor_array_handle(arr);
                    for (std::size_t k = 0; k < cbor_array_size(arr); ++k) {
                        // Certificates are copied in the order given and not decoded here.
                        auto c = cbor_bytes(h[k]);
                        if (!c) return std::unexpected(std::string("invalid attestation statement: x5c"));
                        out.x5c.push_back(std::move(*c));
                    }
                } else {
                    // An unknown member is an error rather than skipped, so a statement that
                    // parses holds nothing the caller has not been shown.
                    return std::unexpected(fmt::format("unsupported attestation statement member {}", *sk));
                }
            }
        } else {
            return std::unexpected(std::string("invalid attestation object: unknown member"));
        }
    }
    // Can be tested only after the loop, since the members may come in any order.
    if (!have_fmt || !have_stmt || !have_auth)
        return std::unexpected(std::string("invalid attestation object: fmt, attStmt and authData are required"));
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// Hashes the characters as they are, without a terminating zero, so text and a byte span with the
// same content give the same digest.
std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> out{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

}  // namespace passkey
