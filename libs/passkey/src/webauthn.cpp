// The relying party's ceremonies and the stored passkey record.

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <encoding/encoding.hpp>
#include <fmt/format.h>
#include <json/reader.hpp>
#include <json/writer.hpp>

#include "passkey/webauthn.hpp"
#include "url.hpp"

namespace passkey {

namespace {

// 300,000 ms is five minutes. Both ceremonies send it to the browser in their options; the finish
// functions do not measure time themselves.
constexpr std::uint64_t kCeremonyTimeoutMs = 300'000;

std::string b64(std::span<const std::uint8_t> b) { return encoding::base64url_encode(b); }

// `what` names the member being decoded, so callers can pass the error on unchanged and it still
// says which input was bad.
std::expected<Bytes, std::string> unb64(std::string_view text, std::string_view what) {
    auto d = encoding::base64url_decode(text);
    if (!d) return std::unexpected(fmt::format("{} is not base64url: {}", what, d.error()));
    return Bytes(d->begin(), d->end());
}

std::expected<Bytes, std::string> random_challenge() {
    Bytes c(32);
    // RAND_bytes reports success with 1 and nothing else, so any other result drops the buffer
    // instead of issuing a predictable challenge.
    if (RAND_bytes(c.data(), static_cast<int>(c.size())) != 1)
        return std::unexpected(std::string("random source failed"));
    return c;
}

// Gives nullptr both when the member is absent and when it is not a string, so callers handle the
// two alike. The pointer is borrowed from `obj`, which must outlive its use.
const std::string* str_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    return v ? v->as_string() : nullptr;
}

// A member of the wrong type is also reported as missing, because str_member does not tell the
// cases apart. Length is not checked here; callers with a limit test it themselves.
std::expected<Bytes, std::string> b64_member(const json::Value& obj, std::string_view key) {
    const std::string* s = str_member(obj, key);
    if (!s) return std::unexpected(fmt::format("missing {}", key));
    return unb64(*s, key);
}

std::string host_of(const detail::UrlParts& u) { return u.host.value_or(""); }

// The browser's client data: exact type, the session's challenge byte for byte, an allowed
// origin, and no cross-origin use.
std::expected<void, std::string> check_client_data(const RelyingParty& rp, const Bytes& client_data,
                                                   std::string_view type, const Bytes& challenge) {
    // The received bytes are parsed in place and left unchanged, because the signature covers a
    // hash of exactly these bytes (see concat_hash). Re-serialising the JSON would break that.
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(client_data.data()), client_data.size()));
    if (!v || !v->is_object()) return std::unexpected(std::string("client data is not a JSON object"));
    const std::string* t = str_member(*v, "type");
    if (!t || *t != type) return std::unexpected(fmt::format("client data type is not {}", type));
    const std::string* c = str_member(*v, "challenge");
    if (!c) return std::unexpected(std::string("challenge does not match"));
    // The decoded bytes are compared, not the text. The size test has to come before memcmp: a
    // 31-byte answer to a 32-byte challenge is refused there, and memcmp never reads past the
    // shorter buffer.
    auto cb = encoding::base64url_decode(*c);
    if (!cb || cb->size() != challenge.size() || std::memcmp(cb->data(), challenge.data(), challenge.size()) != 0)
        return std::unexpected(std::string("challenge does not match"));
    const std::string* o = str_member(*v, "origin");
    if (!o || !origin_allowed(rp, *o)) return std::unexpected(fmt::format("origin not allowed: {}", o ? *o : ""));
    // An absent or null member passes, as does an explicit false. True is refused, and so is a
    // value that is not a boolean.
    if (const json::Value* co = v->find("crossOrigin"); co && !co->is_null()) {
        const bool* b = co->as_bool();
        if (!b || *b) return std::unexpected(std::string("cross-origin use is refused"));
    }
    return {};
}

std::expected<void, std::string> check_rp_and_presence(const RelyingParty& rp, const AuthenticatorData& ad) {
    // The hash is taken over `rp.id` exactly as stored, the same spelling that the start functions
    // send to the browser. Normalising it in one place and not the other would make the hashes
    // differ.
    if (ad.rp_id_hash != sha256(rp.id)) return std::unexpected(std::string("relying party id hash does not match"));
    if (!ad.user_present()) return std::unexpected(std::string("user presence flag not set"));
    return {};
}

// The shared part of both credential forms: type, raw id and the id that must repeat it.
std::expected<Bytes, std::string> credential_id(const json::Value& cred) {
    if (!cred.is_object()) return std::unexpected(std::string("credential is not a JSON object"));
    const std::string* type = str_member(cred, "type");
    if (!type || *type != "public-key") return std::unexpected(std::string("credential type must be public-key"));
    auto raw = b64_member(cred, "rawId");
    if (!raw) return std::unexpected(raw.error());
    // Both finish functions get the id through here before they compare or store it, so this bound
    // holds for new records too; passkey_from_json applies the same one.
    if (raw->empty() || raw->size() > kMaxCredentialIdBytes)
        return std::unexpected(std::string("credential id must be 1 to 1023 bytes"));
    // The text is compared with a fresh encoding of the decoded bytes, so `id` must be spelled the
    // way b64 writes it. When there is no string `id`, the raw id stands alone.
    if (const std::string* id = str_member(cred, "id"); id && *id != b64(*raw))
        return std::unexpected(std::string("credential id does not match raw id"));
    return raw;
}

// Builds the message an authenticator signs: its data as received, then the 32-byte SHA-256 of the
// client data. For 37 bytes of authenticator data the result is 69 bytes. Attestation and
// assertion signatures both use this layout, so changing the order or either input makes
// verification fail.
Bytes concat_hash(const Bytes& auth_data, const Bytes& client_data) {
    Bytes signed_data = auth_data;
    const auto h = sha256(client_data);
    signed_data.insert(signed_data.end(), h.begin(), h.end());
    return signed_data;
}

json::Value public_key_param(std::int64_t alg) {
    json::Object o;
    o.push_back("type", "public-key");
    o.push_back("alg", json::Value(alg));
    return o;
}

// Registration uses this shape for the credentials to exclude, sign-in for those to allow.
json::Value descriptor(const Bytes& id) {
    json::Object o;
    o.push_back("type", "public-key");
    o.push_back("id", b64(id));
    return o;
}

}  // namespace

// ---- relying party ----

std::expected<RelyingParty, std::string> configure(std::string_view rp_id, std::string_view origin_url,
                                                   std::string_view rp_name, bool allow_subdomains) {
    // An empty id has to be refused first: every host ends with the empty string, so the suffix
    // test below could not do its job.
    if (rp_id.empty()) return std::unexpected(std::string("relying party id is empty"));
    auto u = detail::parse_url(origin_url);
    if (!u) return std::unexpected("origin is not a URL: " + u.error());
    if (!u->host) return std::unexpected(std::string("origin has no host"));
    const std::string host = host_of(*u);
    std::string id(rp_id);
    // Lowers ASCII letters only, without the locale ('A' is 65, plus 32 gives 97, 'a'). The parser
    // already returns the host in lower case, so both sides compare alike.
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // The host must equal the id or be a subdomain of it at a label boundary. With id
    // "example.com" (11), "login.example.com" (17) has its dot at index 17 - 11 - 1 = 5 and
    // passes; "badexample.com" (14) has 'd' at index 2 and fails. The length test must stay first,
    // since the index would wrap around for a host no longer than the id.
    if (host != id && !(host.size() > id.size() && host.ends_with(id) && host[host.size() - id.size() - 1] == '.'))
        return std::unexpected(fmt::format("origin host {} is not within relying party id {}", host, id));
    RelyingParty rp;
    // The caller's spelling is kept, not the lower-case copy used for the comparison, because this
    // value is sent to the browser and hashed.
    rp.id = std::string(rp_id);
    rp.origin = std::string(origin_url);
    rp.name = std::string(rp_name);
    rp.allow_subdomains = allow_subdomains;
    rp.scheme = u->scheme;
    rp.host = host;
    rp.port = u->port;
    return rp;
}

bool origin_allowed(const RelyingParty& rp, std::string_view origin) {
    auto u = detail::parse_url(origin);
    // An origin is scheme, host and port alone, so anything more is refused. The parser reports an
    // empty path as "/", which is why a bare origin passes this test.
    if (!u || !u->host || u->path != "/" || u->has_query || u->has_fragment || u->has_user) return false;
    // A serialised origin never ends in "/"; one that does is not what a browser sends.
    if (origin.ends_with('/')) return false;
    // Scheme and port must match for subdomains as well, so this comes before either host rule.
    if (u->scheme != rp.scheme || u->port != rp.port) return false;
    const std::string host = host_of(*u);
    // The configured host is accepted whatever `allow_subdomains` says.
    if (host == rp.host) return true;
    if (!rp.allow_subdomains || u->scheme != "https") return false;
    std::string id = rp.id;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    // Subdomains are measured against the relying party id, not the configured host. With id
    // "example.com" and host "login.example.com", "shop.example.com" passes once subdomains are
    // allowed, while plain "example.com" does not, because the host must be longer than the id.
    return host.size() > id.size() && host.ends_with(id) && host[host.size() - id.size() - 1] == '.';
}

// ---- record ----

std::string passkey_to_json(const Passkey& p) {
    // The order of the members is part of the format: passkey_from_json checks the names by
    // position. A member added, renamed or moved here needs the same change in `kMembers`, and
    // records already stored in the old layout would then be refused.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("cred");
    w.begin_object();
    json::write_member(w, "cred_id", b64(p.cred_id));
    w.key("cred");
    w.begin_object();
    json::write_member(w, "alg", p.alg);
    json::write_member(w, "cose_key", b64(p.cose_key));
    w.end_object();
    json::write_member(w, "counter", std::uint64_t(p.counter));
    w.key("transports");
    // Unknown transports are written as null and a known but empty list as [], so the difference
    // survives a round trip.
    if (p.transports) {
        w.begin_array();
        for (const auto& t : *p.transports) w.string(t);
        w.end_array();
    } else {
        w.null();
    }
    json::write_member(w, "user_verified", p.user_verified);
    json::write_member(w, "backup_eligible", p.backup_eligible);
    json::write_member(w, "backup_state", p.backup_state);
    json::write_member(w, "registration_policy", p.registration_policy);
    w.key("extensions");
    w.value(p.extensions);
    w.key("attestation");
    w.value(p.attestation);
    json::write_member(w, "attestation_format", p.attestation_format);
    w.end_object();
    w.end_object();
    return out;
}

std::expected<Passkey, std::string> passkey_from_json(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error().message());
    const json::Object* top = v->as_object();
    // The size is tested before element 0 is read, so an empty object is refused without indexing
    // into it.
    if (!top || top->size() != 1 || (*top)[0].first != "cred")
        return std::unexpected(std::string("passkey record must be an object with one member \"cred\""));
    const json::Value& c = (*top)[0].second;
    const json::Object* o = c.as_object();
    static constexpr std::string_view kMembers[] = {"cred_id",         "cred",         "counter",
                                                    "transports",      "user_verified", "backup_eligible",
                                                    "backup_state",    "registration_policy", "extensions",
                                                    "attestation",     "attestation_format"};
    // Exactly these members, in this order, must be present. That also rules out duplicates, and
    // it is why the later lookups of "transports", the flags, "extensions" and "attestation" use
    // the result of find without a null test.
    if (!o || o->size() != std::size(kMembers)) return std::unexpected(std::string("passkey record must have 11 members"));
    for (std::size_t i = 0; i < std::size(kMembers); ++i)
        if ((*o)[i].first != kMembers[i]) return std::unexpected(fmt::format("passkey record: expected member {}", kMembers[i]));
    Passkey p;
    auto id = b64_member(c, "cred_id");
    if (!id || id->empty() || id->size() > kMaxCredentialIdBytes)
        return std::unexpected(std::string("passkey record: bad cred_id"));
    p.cred_id = std::move(*id);
    const json::Value* key = c.find("cred");
    if (!key || !key->is_object()) return std::unexpected(std::string("passkey record: bad cred"));
    const json::Value* alg = key->find("alg");
    if (!alg || !alg->as_signed()) return std::unexpected(std::string("passkey record: bad alg"));
    p.alg = *alg->as_signed();
    auto cose = b64_member(*key, "cose_key");
    if (!cose) return std::unexpected(std::string("passkey record: bad cose_key"));
    p.cose_key = std::move(*cose);
    // The key is parsed at load so that a damaged record fails here and not at the next sign-in.
    // `alg` is stored beside the key, so the two are also checked against each other.
    auto pk = PublicKey::from_cose(p.cose_key);
    if (!pk) return std::unexpected("passkey record: " + pk.error());
    if (pk->alg() != p.alg) return std::unexpected(std::string("passkey record: alg does not match the key"));
    const json::Value* counter = c.find("counter");
    // The bound keeps the cast below from losing bits: 4294967295 is accepted, 4294967296 is
    // refused.
    if (!counter || !counter->as_unsigned() || *counter->as_unsigned() > 0xFFFFFFFFu)
        return std::unexpected(std::string("passkey record: bad counter"));
    p.counter = static_cast<std::uint32_t>(*counter->as_unsigned());
    const json::Value* tr = c.find("transports");
    if (tr->is_array()) {
        std::vector<std::string> ts;
        for (const auto& e : *tr->as_array()) {
            if (!e.as_string()) return std::unexpected(std::string("passkey record: bad transports"));
            ts.push_back(*e.as_string());
        }
        p.transports = std::move(ts);
    } else if (!tr->is_null()) {
        return std::unexpected(std::string("passkey record: bad transports"));
    }
    // Each pair ties a member name to the field it fills, so the three flags share one check and
    // the error names the one that failed.
    for (auto [name, field] : {std::pair{"user_verified", &p.user_verified}, std::pair{"backup_eligible", &p.backup_eligible},
                               std::pair{"backup_state", &p.backup_state}}) {
        const bool* b = c.find(name)->as_bool();
        if (!b) return std::unexpected(fmt::format("passkey record: bad {}", name));
        *field = *b;
    }
    const std::string* pol = str_member(c, "registration_policy");
    const std::string* fmt_ = str_member(c, "attestation_format");
    if (!pol || !fmt_) return std::unexpected(std::string("passkey record: bad policy or format"));
    p.registration_policy = *pol;
    p.attestation_format = *fmt_;
    // Both values are taken over as any JSON, with no check of their shape.
    p.extensions = *c.find("extensions");
    p.attestation = *c.find("attestation");
    return p;
}

// ---- registration ----

std::expected<std::pair<json::Value, RegistrationState>, std::string> start_registration(
    const RelyingParty& rp, std::span<const std::uint8_t> user_id, std::string_view user_name,
    std::string_view display_name, const std::vector<Bytes>& exclude) {
    if (user_id.empty() || user_id.size() > 64) return std::unexpected(std::string("user id must be 1 to 64 bytes"));
    auto challenge = random_challenge();
    if (!challenge) return std::unexpected(challenge.error());
    // The state holds what finish_registration compares against: the challenge in raw bytes, the
    // verification policy and the excluded ids. The caller must keep it until the browser answers
    // and pass back the state that belongs to this challenge.
    RegistrationState st{*challenge, Bytes(user_id.begin(), user_id.end()), "preferred", exclude};

    json::Object rp_obj;
    rp_obj.push_back("name", rp.name);
    rp_obj.push_back("id", rp.id);
    json::Object user;
    user.push_back("id", b64(user_id));
    user.push_back("name", std::string(user_name));
    user.push_back("displayName", std::string(display_name));
    // WebAuthn reads this list from most to least preferred, so its order matters: ES256 first,
    // RS256 last.
    json::Value::Array params{public_key_param(kAlgEs256), public_key_param(kAlgEdDsa), public_key_param(kAlgRs256)};
    json::Value::Array excl;
    for (const auto& id : exclude) excl.push_back(descriptor(id));
    json::Object sel;
    // A credential the authenticator can discover by itself is not needed, because
    // start_authentication names the allowed credential ids.
    sel.push_back("residentKey", "discouraged");
    sel.push_back("requireResidentKey", false);
    // Taken from the state, so the policy the browser is asked for is the one the finish step
    // applies.
    sel.push_back("userVerification", st.policy);
    json::Object pk;
    pk.push_back("rp", std::move(rp_obj));
    pk.push_back("user", std::move(user));
    pk.push_back("challenge", b64(st.challenge));
    pk.push_back("pubKeyCredParams", std::move(params));
    pk.push_back("timeout", json::Value(kCeremonyTimeoutMs));
    pk.push_back("excludeCredentials", std::move(excl));
    pk.push_back("authenticatorSelection", std::move(sel));
    // Asks for no attestation, yet finish_registration still handles a "packed" statement if one
    // arrives.
    pk.push_back("attestation", "none");
    json::Object top;
    top.push_back("publicKey", std::move(pk));
    // `st` is moved out last; the options above have already read its challenge and policy.
    return std::pair{json::Value(std::move(top)), std::move(st)};
}

std::expected<Passkey, std::string> finish_registration(const RelyingParty& rp, const json::Value& credential,
                                                        const RegistrationState& state) {
    auto raw_id = credential_id(credential);
    if (!raw_id) return std::unexpected(raw_id.error());
    const json::Value* resp = credential.find("response");
    if (!resp || !resp->is_object()) return std::unexpected(std::string("missing response"));
    auto client_data = b64_member(*resp, "clientDataJSON");
    if (!client_data) return std::unexpected(client_data.error());
    auto att_bytes = b64_member(*resp, "attestationObject");
    if (!att_bytes) return std::unexpected(att_bytes.error());
    // Type, challenge and origin are settled before any of the attestation's CBOR is parsed.
    if (auto r = check_client_data(rp, *client_data, "webauthn.create", state.challenge); !r)
        return std::unexpected(r.error());
    auto att = parse_attestation_object(*att_bytes);
    if (!att) return std::unexpected(att.error());
    auto ad = parse_authenticator_data(att->auth_data);
    if (!ad) return std::unexpected(ad.error());
    if (auto r = check_rp_and_presence(rp, *ad); !r) return std::unexpected(r.error());
    // Under "preferred", which start_registration sets, a missing verification is no error; the
    // flag is just recorded in the passkey. The test takes effect for a state whose policy is
    // "required".
    if (state.policy == "required" && !ad->user_verified())
        return std::unexpected(std::string("user verification required"));
    if (!ad->attested) return std::unexpected(std::string("attested credential data missing"));
    // The id outside and the one inside the authenticator data must agree, since the key stored
    // below comes from the latter and is looked up by this id at sign-in.
    if (ad->attested->credential_id != *raw_id)
        return std::unexpected(std::string("credential id does not match authenticator data"));
    // The browser was given the same list in `excludeCredentials`; repeating the test here means
    // the result does not depend on the browser honouring it.
    if (std::find(state.exclude.begin(), state.exclude.end(), *raw_id) != state.exclude.end())
        return std::unexpected(std::string("credential already registered"));
    auto key = PublicKey::from_cose(ad->attested->cose_key);
    if (!key) return std::unexpected(key.error());

    const Bytes signed_data = concat_hash(att->auth_data, *client_data);
    // Stays an empty object for "none" and for self attestation; a certificate chain replaces it.
    json::Value attestation = json::Object{};
    if (att->fmt == "none") {
        if (att->statement_members != 0) return std::unexpected(std::string("none attestation carries a statement"));
    } else if (att->fmt == "packed") {
        if (!att->alg || att->sig.empty()) return std::unexpected(std::string("packed attestation needs alg and sig"));
        // Without certificates this is self attestation: the new credential key signs its own
        // registration, so the statement's algorithm must be that key's.
        if (att->x5c.empty()) {
            if (*att->alg != key->alg())
                return std::unexpected(std::string("self attestation algorithm does not match the credential key"));
            if (auto r = key->verify(signed_data, att->sig); !r)
                return std::unexpected("attestation " + r.error());
        } else {
            // The first certificate in `x5c` holds the key that made the signature, so that one
            // verifies it; the whole chain then goes into the record in the order received.
            auto cert_key = PublicKey::from_certificate(att->x5c.front(), *att->alg);
            if (!cert_key) return std::unexpected(cert_key.error());
            if (auto r = cert_key->verify(signed_data, att->sig); !r)
                return std::unexpected("attestation " + r.error());
            json::Value::Array chain;
            for (const auto& c : att->x5c) chain.push_back(b64(c));
            json::Object a;
            a.push_back("x5c", std::move(chain));
            attestation = std::move(a);
        }
    } else {
        return std::unexpected(fmt::format("unsupported attestation format: {}", att->fmt));
    }

    Passkey p;
    p.cred_id = *raw_id;
    p.cose_key = ad->attested->cose_key;
    p.alg = key->alg();
    // The starting point for the counter comparison at the first sign-in.
    p.counter = ad->counter;
    p.user_verified = ad->user_verified();
    p.backup_eligible = ad->backup_eligible();
    p.backup_state = ad->backup_state();
    p.registration_policy = state.policy;
    p.attestation = std::move(attestation);
    p.attestation_format = att->fmt;
    return p;
}

// ---- authentication ----

std::expected<std::pair<json::Value, AuthenticationState>, std::string> start_authentication(
    const RelyingParty& rp, const std::vector<Passkey>& credentials) {
    // An empty `allowCredentials` would let the browser offer any credential it can discover, and
    // finish_authentication would find none of them in the state.
    if (credentials.empty()) return std::unexpected(std::string("no credentials to sign in with"));
    auto challenge = random_challenge();
    if (!challenge) return std::unexpected(challenge.error());
    // finish_authentication takes the public keys and the counters to compare from this state, not
    // from storage.
    AuthenticationState st{*challenge, "preferred", credentials};
    json::Value::Array allow;
    for (const auto& c : credentials) allow.push_back(descriptor(c.cred_id));
    json::Object pk;
    pk.push_back("challenge", b64(st.challenge));
    pk.push_back("timeout", json::Value(kCeremonyTimeoutMs));
    pk.push_back("rpId", rp.id);
    pk.push_back("allowCredentials", std::move(allow));
    pk.push_back("userVerification", st.policy);
    json::Object top;
    top.push_back("publicKey", std::move(pk));
    return std::pair{json::Value(std::move(top)), std::move(st)};
}

std::expected<AuthenticationResult, std::string> finish_authentication(const RelyingParty& rp,
                                                                       const json::Value& assertion,
                                                                       const AuthenticationState& state) {
    auto raw_id = credential_id(assertion);
    if (!raw_id) return std::unexpected(raw_id.error());
    // The search covers the credentials offered for this sign-in, so a passkey outside that list
    // is refused before its signature is looked at.
    auto cred = std::find_if(state.credentials.begin(), state.credentials.end(),
                             [&](const Passkey& p) { return p.cred_id == *raw_id; });
    if (cred == state.credentials.end()) return std::unexpected(std::string("credential is not allowed for this sign-in"));
    const json::Value* resp = assertion.find("response");
    if (!resp || !resp->is_object()) return std::unexpected(std::string("missing response"));
    auto client_data = b64_member(*resp, "clientDataJSON");
    if (!client_data) return std::unexpected(client_data.error());
    auto auth_data = b64_member(*resp, "authenticatorData");
    if (!auth_data) return std::unexpected(auth_data.error());
    auto sig = b64_member(*resp, "signature");
    if (!sig) return std::unexpected(sig.error());
    if (auto r = check_client_data(rp, *client_data, "webauthn.get", state.challenge); !r)
        return std::unexpected(r.error());
    auto ad = parse_authenticator_data(*auth_data);
    if (!ad) return std::unexpected(ad.error());
    if (auto r = check_rp_and_presence(rp, *ad); !r) return std::unexpected(r.error());
    if (state.policy == "required" && !ad->user_verified())
        return std::unexpected(std::string("user verification required"));
    auto key = PublicKey::from_cose(cred->cose_key);
    if (!key) return std::unexpected(key.error());
    // The signature is checked over the bytes as received, with the stored key. The counter is
    // compared afterwards, when the authenticator data it comes from is known to be signed.
    if (auto r = key->verify(concat_hash(*auth_data, *client_data), *sig); !r) return std::unexpected(r.error());
    // A counter that does not move forward means a cloned authenticator; one that never
    // counts (always 0) is allowed.
    if ((cred->counter != 0 || ad->counter != 0) && ad->counter <= cred->counter)
        return std::unexpected(std::string("signature counter did not increase"));
    // With a stored counter of 5, this point is reached with 6 or more; with a stored 0, a
    // reported 0 gets here too. The state is left unchanged, so the caller has to apply the result
    // with update_passkey and save the record.
    return AuthenticationResult{*raw_id, ad->counter, ad->backup_state(), ad->backup_eligible(), ad->user_verified()};
}

// Returns nullopt when the result belongs to another passkey, false when nothing changed, and true
// when the record needs saving.
std::optional<bool> update_passkey(Passkey& p, const AuthenticationResult& r) {
    if (r.cred_id != p.cred_id) return std::nullopt;
    bool changed = false;
    // The counter moves upward only, so results applied out of order cannot lower it: a stored 9
    // stays 9 when a result with 7 arrives late.
    if (r.counter > p.counter) {
        p.counter = r.counter;
        changed = true;
    }
    // The backup state may change in either direction, so it simply follows the latest result.
    if (r.backup_state != p.backup_state) {
        p.backup_state = r.backup_state;
        changed = true;
    }
    // Eligibility can be gained but is never cleared here; a result without the flag leaves a
    // stored true as it is.
    if (r.backup_eligible && !p.backup_eligible) {
        p.backup_eligible = true;
        changed = true;
    }
    return changed;
}

}  // namespace passkey
