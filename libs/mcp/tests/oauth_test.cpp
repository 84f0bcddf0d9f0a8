/*
 * Checks the parts of the OAuth client that need no network: PKCE pairs, base64url text,
 * authorization URLs and the limits on a response body. The expected URLs reuse the challenge from
 * the fixed PKCE pair, so a fault in from_verifier also breaks the URL test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/oauth.hpp"

namespace {

using mcp::oauth::Pkce;

// The challenge is the SHA-256 digest of the verifier's ASCII text in unpadded base64url; the
// published pair catches hashing decoded bytes instead.
TEST(Pkce, Rfc7636AppendixBVector) {
    const Pkce p = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairs) {
    const Pkce a = Pkce::generate();
    const Pkce b = Pkce::generate();
    EXPECT_NE(a.verifier, b.verifier);
    ASSERT_EQ(a.verifier.size(), 64u);
    EXPECT_EQ(a.verifier.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A digest of 32 bytes is 256 bits; at 6 bits a character that takes 43 characters without
    // padding.
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.challenge.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Pkce::from_verifier(a.verifier), a);
}

TEST(Base64Url, Table) {
    // Padding is left out, so 1, 2 and 4 bytes give 2, 3 and 6 characters. The last row reaches
    // both URL-safe characters: fb ff splits into 62, 63 and 60, written "-", "_" and "8".
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
    for (const auto& c : cases) EXPECT_EQ(mcp::oauth::base64url(c.in), c.out) << c.in;
}

TEST(AuthorizationUrl, PairsInOrderWithEncodedValues) {
    const Pkce p = Pkce::from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(mcp::oauth::authorization_url("https://as.example/authorize", "client 1", "http://127.0.0.1:8080/cb",
                                            "s/t", p, std::string("read write"), std::nullopt),
              "https://as.example/authorize?response_type=code&client_id=client+1"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb&state=s%2Ft"
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
              "&scope=read+write");
    // The endpoint already has a query, so the pairs join with "&". Empty state and scope are
    // still written; only an absent scope or resource is left out, as in the first URL.
    EXPECT_EQ(mcp::oauth::authorization_url_with_params("https://as.example/a?x=1", "c", "r", "", p, std::string(),
                                                        std::string("https://mcp.example/mcp"),
                                                        {{"prompt", "consent é"}}),
              "https://as.example/a?x=1&response_type=code&client_id=c&redirect_uri=r&state="
              "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
              "&scope=&resource=https%3A%2F%2Fmcp.example%2Fmcp&prompt=consent+%C3%A9");
}

}  // namespace

TEST(ReadBody, BoundedUtf8Text) {
    using mcp::oauth::HttpResponse;
    struct Case {
        HttpResponse response;
        std::string outcome;  // the body, or the error message
    };
    // The cap is inclusive: 262144 bytes pass and one more fails. A response flagged false at the
    // end reports the same error even with the three bytes of "cut".
    const std::string at_cap(mcp::oauth::kMaxBodyBytes, 'a');
    const std::vector<Case> cases{
        {HttpResponse{200, {}, "{\"a\":1}", true}, "{\"a\":1}"},
        {HttpResponse{503, {}, "h\xc3\xa9", true}, "h\xc3\xa9"},  // whatever the status
        {HttpResponse{200, {}, "", true}, ""},
        {HttpResponse{200, {}, at_cap, true}, at_cap},
        {HttpResponse{200, {}, at_cap + "a", true},
         "Authentication error: failed to read response body: response body exceeds 262144 bytes"},
        {HttpResponse{200, {}, "cut", false},
         "Authentication error: failed to read response body: response body exceeds 262144 bytes"},
        {HttpResponse{200, {}, "\xff", true},
         "Authentication error: failed to read response body: response body is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = mcp::oauth::read_body(c.response);
        EXPECT_EQ(r ? *r : r.error().message(), c.outcome) << c.response.body.size();
        if (!r) {
            EXPECT_EQ(r.error().kind(), mcp::McpError::Kind::Authentication);
        }
    }
}
