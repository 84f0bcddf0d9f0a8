// Ceremonies against the software authenticator: a round trip per key and attestation, and a
// table of answers each spoiled in one way.

#include <gtest/gtest.h>

#include <passkey/webauthn.hpp>

#include "authenticator.hpp"

namespace {

using passkey::Bytes;
using soft::Authenticator;
using soft::KeyKind;
using soft::Tamper;

// Both sides of a ceremony use this value: rp() is configured with it, and the authenticator is
// told to answer from it. An untouched answer therefore passes the origin check, while the
// tampered origins differ in a single part, the port (8081) or the scheme (https).
const std::string kOrigin = "http://localhost:8080";

// Builds an equal relying party on each call, so the start and finish of a ceremony share no
// object. What finish needs to remember from start travels in the second half of the start result.
passkey::RelyingParty rp() {
    auto r = passkey::configure("localhost", kOrigin, "Pixora", false);
    EXPECT_TRUE(r.has_value());
    return *r;
}

const Bytes kUser(16, 0x42);

// Runs a complete registration and returns the record. The first half of the start result goes to
// the authenticator as its options, the second half goes back to finish_registration. The
// authenticator is taken by reference, so the caller can sign in afterwards with the same key and
// counter.
passkey::Passkey registered(Authenticator& a, const std::string& fmt = "none") {
    auto start = passkey::start_registration(rp(), kUser, "admin", "admin", {});
    EXPECT_TRUE(start.has_value());
    auto pk = passkey::finish_registration(rp(), a.create(start->first, kOrigin, fmt), start->second);
    EXPECT_TRUE(pk.has_value()) << pk.error();
    return *pk;
}

// One combination of key and attestation format, with the COSE algorithm number the record must
// carry: -7 for ES256, -257 for RS256 and -8 for EdDSA.
struct RoundTrip {
    KeyKind kind;
    const char* fmt;
    std::int64_t alg;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, RegistersStoresAndSignsIn) {
    const auto& c = GetParam();
    Authenticator a(c.kind);
    passkey::Passkey pk = registered(a, c.fmt);
    EXPECT_EQ(pk.alg, c.alg);
    EXPECT_EQ(pk.attestation_format, c.fmt);
    EXPECT_EQ(pk.cred_id, a.credential_id());
    EXPECT_TRUE(pk.user_verified);

    // The record reads back exactly, with its eleven members in order.
    const std::string text = passkey::passkey_to_json(pk);
    // These two checks look at the raw text, because parsing it back would not notice a changed
    // member order or added whitespace.
    EXPECT_TRUE(text.starts_with(R"({"cred":{"cred_id":")")) << text;
    EXPECT_NE(text.find(R"("attestation":{},"attestation_format":")"), std::string::npos) << text;
    auto back = passkey::passkey_from_json(text);
    // Stops the test here on failure, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, pk);

    // The second round signs in with the record that update_passkey changed in the first, so it
    // also proves that an updated record is still accepted and that its counter keeps following
    // the authenticator's.
    for (int round = 0; round < 2; ++round) {
        auto start = passkey::start_authentication(rp(), {pk});
        ASSERT_TRUE(start.has_value());
        auto result = passkey::finish_authentication(rp(), a.get(start->first, kOrigin), start->second);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->counter, a.counter);
        EXPECT_EQ(passkey::update_passkey(pk, *result), std::optional<bool>(true));
        EXPECT_EQ(pk.counter, a.counter);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, RoundTripTest,
                         ::testing::Values(RoundTrip{KeyKind::P256, "none", -7}, RoundTrip{KeyKind::P256, "packed", -7},
                                           RoundTrip{KeyKind::Rsa2048, "none", -257},
                                           RoundTrip{KeyKind::Rsa2048, "packed", -257},
                                           RoundTrip{KeyKind::Ed25519, "none", -8},
                                           RoundTrip{KeyKind::Ed25519, "packed", -8}));

// One spoiled answer and the exact error it must cause. The tables name a single field of the
// tamper and leave the rest at their defaults, so each row has one fault. The stored counter
// matters to sign-in rows alone and stays 0 unless given.
struct TamperCase {
    const char* name;
    Tamper tamper;
    const char* text;
    std::uint32_t stored_counter = 0;
};

TEST(Authentication, EveryTamperedAnswerIsRefusedWithItsReason) {
    Authenticator a(KeyKind::P256);
    const passkey::Passkey pk = registered(a);
    // The counter row stores 5 and answers 5, showing that an equal value is refused as well as a
    // lower one. The raw signature row fails because WebAuthn carries ECDSA signatures in DER
    // form, not as two joined integers.
    const TamperCase cases[] = {
        {"type", {.type = "webauthn.create"}, "client data type is not webauthn.get"},
        {"challenge", {.challenge = soft::b64(std::string(32, 'x'))}, "challenge does not match"},
        {"origin", {.origin = "http://localhost:8081"}, "origin not allowed: http://localhost:8081"},
        {"crossOrigin", {.cross_origin = true}, "cross-origin use is refused"},
        {"rpIdHash", {.rp_id = "example.com"}, "relying party id hash does not match"},
        {"UP clear", {.clear_up = true}, "user presence flag not set"},
        {"flipped signature bit", {.flip_signature_bit = true}, "signature verification failed"},
        {"unknown credential", {.credential_id = Bytes(16, 0x99)}, "credential is not allowed for this sign-in"},
        {"equal counter", {.counter = 5u}, "signature counter did not increase", 5},
        {"raw r||s signature", {.raw_signature = true}, "signature verification failed"},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy and its own challenge, so a stored counter set for one
        // row cannot affect the next.
        passkey::Passkey stored = pk;
        stored.counter = c.stored_counter;
        auto start = passkey::start_authentication(rp(), {stored});
        ASSERT_TRUE(start.has_value());
        auto r = passkey::finish_authentication(rp(), a.get(start->first, kOrigin, c.tamper), start->second);
        ASSERT_FALSE(r.has_value()) << c.name;
        // Comparing the text catches an answer that is refused for a reason other than the one
        // being tested.
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

// A stored 0 answered by 0 is accepted, as some authenticators keep no counter. Once a value has
// been recorded the rule applies: stored 10 answered by 3 is refused.
TEST(Authentication, CountersThatNeverMoveArePassedButALowerOneIsNot) {
    Authenticator a(KeyKind::Ed25519);
    const passkey::Passkey pk = registered(a);  // counter 0
    auto start = passkey::start_authentication(rp(), {pk});
    auto ok = passkey::finish_authentication(rp(), a.get(start->first, kOrigin, {.counter = 0u}), start->second);
    EXPECT_TRUE(ok.has_value());
    passkey::Passkey seen = pk;
    seen.counter = 10;
    start = passkey::start_authentication(rp(), {seen});
    auto low = passkey::finish_authentication(rp(), a.get(start->first, kOrigin, {.counter = 3u}), start->second);
    ASSERT_FALSE(low.has_value());
    EXPECT_EQ(low.error(), "signature counter did not increase");
}

TEST(Registration, TamperedCreationsAreRefused) {
    const TamperCase cases[] = {
        {"type", {.type = "webauthn.get"}, "client data type is not webauthn.create"},
        {"challenge", {.challenge = "AAAA"}, "challenge does not match"},
        {"origin", {.origin = "https://localhost:8080"}, "origin not allowed: https://localhost:8080"},
        {"crossOrigin", {.cross_origin = true}, "cross-origin use is refused"},
        {"rpIdHash", {.rp_id = "localhost.evil"}, "relying party id hash does not match"},
        {"UP clear", {.clear_up = true}, "user presence flag not set"},
        {"flipped self-attestation bit", {.flip_signature_bit = true}, "attestation signature verification failed"},
        {"raw id differs", {.credential_id = Bytes(16, 0x01)}, "credential id does not match authenticator data"},
    };
    for (const auto& c : cases) {
        Authenticator a(KeyKind::P256);
        auto start = passkey::start_registration(rp(), kUser, "admin", "admin", {});
        // The packed format is needed for the flipped-bit row: a "none" attestation has no
        // signature to spoil.
        auto r = passkey::finish_registration(rp(), a.create(start->first, kOrigin, "packed", c.tamper), start->second);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
}

TEST(Registration, ExcludedAndOversizedCredentialsAreRefused) {
    Authenticator a(KeyKind::P256);
    // The authenticator's credential id is known before registration, so it can be listed as
    // already registered.
    auto start = passkey::start_registration(rp(), kUser, "admin", "admin", {a.credential_id()});
    ASSERT_TRUE(start.has_value());
    const json::Value* ex = start->first.find("publicKey")->find("excludeCredentials");
    ASSERT_EQ(ex->as_array()->size(), 1u);
    EXPECT_EQ(*ex->as_array()->front().find("id")->as_string(), soft::b64(a.credential_id()));
    // The software authenticator answers despite the exclusion list, so the refusal has to come
    // from finish_registration itself.
    auto r = passkey::finish_registration(rp(), a.create(start->first, kOrigin), start->second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "credential already registered");

    // Tests both sides of the upper limit: an id of 1024 bytes is refused, and one of 1023 is
    // accepted below.
    Authenticator big(KeyKind::P256, 1024);
    start = passkey::start_registration(rp(), kUser, "admin", "admin", {});
    r = passkey::finish_registration(rp(), big.create(start->first, kOrigin), start->second);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "credential id must be 1 to 1023 bytes");
    Authenticator max(KeyKind::P256, 1023);
    start = passkey::start_registration(rp(), kUser, "admin", "admin", {});
    EXPECT_TRUE(passkey::finish_registration(rp(), max.create(start->first, kOrigin), start->second).has_value());
}

TEST(Cbor, ShapeCheckRefusesLiesAboutLength) {
    const struct {
        Bytes bytes;
        bool ok;
    } cases[] = {
        {{0xA0}, true},
        {{0x9B, 0, 0, 0, 0, 0x10, 0, 0, 0}, false},  // array of 2^28 items in 9 bytes
        {{0x5A, 0xFF, 0xFF, 0xFF, 0xFF}, false},      // byte string longer than the input
        {{0x9F, 0x01, 0xFF}, true},                    // indefinite array
        {{0xFF}, false},                               // a lone break
        {{0x1C}, false},                               // reserved additional information
    };
    for (const auto& c : cases) EXPECT_EQ(passkey::cbor_item_length(c.bytes).has_value(), c.ok);
    // Forty one-element arrays nested in each other around the integer 0. Every length is truthful
    // and the item is complete, so what gets it refused is its depth.
    Bytes deep(40, 0x81);
    deep.push_back(0x00);
    EXPECT_FALSE(passkey::cbor_item_length(deep).has_value());
}

TEST(Record, DamagedTextsAreRefused) {
    Authenticator a(KeyKind::P256);
    const std::string good = passkey::passkey_to_json(registered(a));
    // Four kinds of damage: an object without members, text that is not JSON, a real record cut
    // two characters short, and valid JSON that lacks most of the record's members.
    for (const std::string& bad : {std::string("{}"), std::string("not json"), good.substr(0, good.size() - 2),
                                   std::string(R"({"cred":{"cred_id":"AA"}})")})
        EXPECT_FALSE(passkey::passkey_from_json(bad).has_value()) << bad;
}

}  // namespace
