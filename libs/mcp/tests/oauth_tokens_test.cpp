/*
 * Runs the OAuth client's token, revocation, registration and discovery calls against a local HTTP
 * peer with scripted answers. Each test queues its replies in the order the client will ask, makes
 * the calls, and compares both the result and the requests the peer saw. The order of the queue is
 * therefore part of each test: one request more or less shifts the later answers. Failures are
 * compared by message text, which tells which step gave up.
 */
#include <gtest/gtest.h>

#include "http_peer.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/oauth.hpp"

namespace {

using mcp::testing::Peer;
namespace oauth = mcp::oauth;

// Flattens a token answer into one line so that tables can compare it as text. Absent optional
// parts add nothing, so a value that was dropped and one that was never sent look the same, and an
// unexpected one shows up.
std::string outcome(const std::expected<oauth::TokenResponse, mcp::McpError>& r) {
    if (!r) return r.error().message();
    std::string s = "token=" + r->access_token;
    if (r->refresh_token) s += " refresh=" + *r->refresh_token;
    if (r->expires_in) s += " expires=" + std::to_string(*r->expires_in);
    if (r->scope) s += " scope=" + *r->scope;
    return s;
}

TEST(OAuthTokens, FormBodiesAndHeaders) {
    // The three replies serve the three calls below in order. The last has a body that is not
    // JSON, and revocation must still succeed, since it goes by the status.
    Peer p;
    p.answer(Peer::reply(200, R"({"access_token":"a1","refresh_token":"r1","expires_in":3600,"scope":"read"})"));
    p.answer(Peer::reply(200, R"({"access_token":"a2"})"));
    p.answer(Peer::reply(200, "anything"));
    // A client with a secret sends it in the form; a public client has none, and its form must not
    // have a client_secret pair at all.
    const oauth::ClientRegistration with_secret{"client 1", std::string("s&cret")};
    const oauth::ClientRegistration public_client{"pub", std::nullopt};
    EXPECT_EQ(outcome(oauth::exchange_code(p.url(), with_secret, "c/1", "http://127.0.0.1:9/cb", "v", std::string("https://r/mcp"))),
              "token=a1 refresh=r1 expires=3600 scope=read");
    // Without a resource argument the form ends at client_id.
    EXPECT_EQ(outcome(oauth::refresh_token(p.url(), public_client, "r1", std::nullopt)), "token=a2");
    EXPECT_TRUE(oauth::revoke_token(p.url(), with_secret, "a1", "access_token"));
    auto seen = p.seen();
    // Stops the test before seen is indexed if a request is missing.
    ASSERT_EQ(seen.size(), 3u);
    // Values are form-encoded one by one: "c/1" becomes c%2F1, the space in "client 1" becomes
    // "+", and the "&" in the secret becomes %26 so that it cannot start a new pair.
    EXPECT_EQ(seen[0].body,
              "grant_type=authorization_code&code=c%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_verifier=v"
              "&client_id=client+1&client_secret=s%26cret&resource=https%3A%2F%2Fr%2Fmcp");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // The secret travels in the body only, not as HTTP Basic credentials.
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[1].body, "grant_type=refresh_token&refresh_token=r1&client_id=pub");
    EXPECT_EQ(seen[2].body, "token=a1&token_type_hint=access_token&client_id=client+1&client_secret=s%26cret");
    EXPECT_FALSE(seen[2].header("Accept"));
}

TEST(OAuthTokens, AnswerTable) {
    // A 200 status alone is not success. An error member or "ok":false fails the call, with
    // "unknown error" when no text is given, and so does an empty access_token.
    struct Case {
        int status;
        std::string body;
        // Optional members of the wrong form are dropped without failing the call: an empty
        // refresh_token or scope, and an expires_in of 1.5, "60" or -1. With authed_user present
        // its own members are used, so the scope is "s" and not "top". An error of "x" followed by
        // a null one counts as no error, because the last value holds.
        std::string outcome;
    } cases[] = {
        {200, R"({"error":"invalid_grant","error_description":"code used"})",
         "Authentication error: token endpoint reported: invalid_grant code used"},
        {200, R"({"error":"invalid_grant"})", "Authentication error: token endpoint reported: invalid_grant"},
        {200, R"({"ok":false})", "Authentication error: token endpoint reported: unknown error"},
        {200, R"({"ok":false,"error":"bad"})", "Authentication error: token endpoint reported: bad"},
        {200, R"({"ok":true,"access_token":"t"})", "token=t"},
        {200, R"({"ok":true,"authed_user":{"access_token":"u","refresh_token":"ur","expires_in":5,"scope":"s"},"scope":"top"})",
         "token=u refresh=ur expires=5 scope=s"},
        {200, R"({"access_token":""})", "Authentication error: token response has no access_token"},
        {200, R"({"access_token":"t","refresh_token":"","scope":"","expires_in":1.5})", "token=t"},
        {200, R"({"access_token":"t","expires_in":"60"})", "token=t"},
        {200, R"({"access_token":"t","expires_in":-1})", "token=t"},
        {200, "not json", "Authentication error: invalid token response: expected ident at line 1 column 2"},
        // A member given twice keeps its last value.
        {200, R"({"access_token":"first","scope":"a","access_token":"last","scope":"b"})", "token=last scope=b"},
        {200, R"({"error":"x","access_token":"t","error":null})", "token=t"},
        {400, R"({"error":"invalid_request"})", R"(Authentication error: token request failed (HTTP 400): {"error":"invalid_request"})"},
        {200, std::string(262145, ' '), "Authentication error: failed to read response body: response body exceeds 262144 bytes"},
    };
    // A fresh peer for each row keeps an unused answer from leaking into the next one.
    for (const auto& c : cases) {
        Peer p;
        p.answer(Peer::reply(c.status, c.body));
        // The refresh call stands in for the table's token requests; the row decides only the
        // answer.
        EXPECT_EQ(outcome(oauth::refresh_token(p.url(), {"c", std::nullopt}, "r", std::nullopt)), c.outcome)
            << c.body.substr(0, 80);
    }
    auto down = oauth::refresh_token("http://127.0.0.1:1/token", {"c", std::nullopt}, "r", std::nullopt);
    ASSERT_FALSE(down);
    // rfind with position 0 is a "starts with" test. The text after the colon gives the cause of
    // the failed connection and is left open.
    EXPECT_EQ(down.error().message().rfind("Authentication error: token request to http://127.0.0.1:1/token failed: ", 0), 0u);
}

TEST(OAuthTokens, Revocation) {
    // Queued answers: a success with an empty body, a short failure, and a failure whose 300000
    // bytes exceed the 262144-byte body cap.
    Peer p;
    p.answer(Peer::reply(200, ""));
    p.answer(Peer::reply(503, "busy"));
    p.answer(Peer::reply(503, std::string(300000, 'x')));
    EXPECT_TRUE(oauth::revoke_token(p.url(), {"c", std::nullopt}, "t", "refresh_token"));
    auto failed = oauth::revoke_token(p.url(), {"c", std::nullopt}, "t", "refresh_token");
    ASSERT_FALSE(failed);
    // Unlike a failed token request, the message gives the status and leaves out the body.
    EXPECT_EQ(failed.error().message(), "Authentication error: revocation failed (HTTP 503)");
    auto big = oauth::revoke_token(p.url(), {"c", std::nullopt}, "t", "refresh_token");
    ASSERT_FALSE(big);
    // The oversized body does not change the outcome: the status is reported, not a body error.
    EXPECT_EQ(big.error().message(), "Authentication error: revocation failed (HTTP 503)");
    auto down = oauth::revoke_token("http://127.0.0.1:1/revoke", {"c", std::nullopt}, "t", "x");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message().rfind("Authentication error: revocation request failed: ", 0), 0u);
}

}  // namespace

namespace {

TEST(OAuthRegistration, RequestAndAnswers) {
    // A 201 counts as success, a null client_secret reads as absent, and the unknown redirect_uris
    // member is ignored.
    Peer p;
    p.answer(Peer::reply(201, R"({"client_id":"id-1","client_secret":null,"redirect_uris":["x"]})"));
    auto r = oauth::register_client(p.url(), "http://127.0.0.1:9/cb", "Pixora");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (oauth::ClientRegistration{"id-1", std::nullopt}));
    auto seen = p.seen();
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(seen[0].header("Accept"));
    // Parsing the body and writing it again makes the comparison independent of spacing. The
    // method "none" registers a public client, which matches the absent secret above.
    EXPECT_EQ(json::to_json(*json::parse(seen[0].body)),
              R"({"client_name":"Pixora","grant_types":["authorization_code","refresh_token"],)"
              R"("redirect_uris":["http://127.0.0.1:9/cb"],"response_types":["code"],"token_endpoint_auth_method":"none"})");

    // Registration answers are read as strictly as the JSON-RPC records: a repeated client_id is
    // an error, where a token answer would keep the last value. The array form may leave out the
    // optional secret but not the id, so one element passes and none fails.
    struct Case {
        int status;
        std::string body;
        std::string outcome;
    } cases[] = {
        {200, R"(["id-2","sec"])", "ok"},
        {200, R"(["id-3"])", "ok"},
        {200, "[]", "Authentication error: invalid client registration response: invalid length 0, expected struct ClientRegistration with 2 elements at line 1 column 2"},
        {200, R"({"client_id":"a","client_id":"b"})", "Authentication error: invalid client registration response: duplicate field `client_id` at line 1 column 28"},
        {200, R"({"client_secret":"s"})", "Authentication error: invalid client registration response: missing field `client_id` at line 1 column 21"},
        {200, "5", "Authentication error: invalid client registration response: invalid type: integer `5`, expected struct ClientRegistration at line 1 column 1"},
        {400, R"({"error":"invalid_redirect_uri"})", R"(Authentication error: client registration failed (HTTP 400): {"error":"invalid_redirect_uri"})"},
    };
    // The names sent do not matter here; each row gets its own peer with a single answer.
    for (const auto& c : cases) {
        Peer q;
        q.answer(Peer::reply(c.status, c.body));
        auto got = oauth::register_client(q.url(), "r", "n");
        EXPECT_EQ(got ? std::string("ok") : got.error().message(), c.outcome) << c.body;
    }
}

TEST(OAuthUrls, OriginAndWellKnown) {
    // The origin keeps the port and ends before the first slash after the scheme.
    EXPECT_EQ(*oauth::origin_of("https://h.example:8443/mcp?x=1"), "https://h.example:8443");
    // Without a path there is no slash to stop at, so the query stays in the result.
    EXPECT_EQ(*oauth::origin_of("https://h.example?x=1"), "https://h.example?x=1");
    EXPECT_EQ(oauth::origin_of("h.example/mcp").error().message(), "Authentication error: invalid url: h.example/mcp");
    // The well-known part goes between the origin and the path, and the query or fragment is
    // dropped. A path of just "/" adds nothing, while the trailing slash of "/a/b/" is kept.
    EXPECT_EQ(oauth::well_known_url("https://h.example/mcp?x=1", "oauth-protected-resource"),
              "https://h.example/.well-known/oauth-protected-resource/mcp");
    EXPECT_EQ(oauth::well_known_url("https://h.example/", "oauth-authorization-server"),
              "https://h.example/.well-known/oauth-authorization-server");
    EXPECT_EQ(oauth::well_known_url("https://h.example/a/b/#f", "x"), "https://h.example/.well-known/x/a/b/");
    // Text without a scheme is taken whole as the origin; unlike origin_of, this function has no
    // error to return.
    EXPECT_EQ(oauth::well_known_url("nourl", "x"), "nourl/.well-known/x");
}

}  // namespace

namespace {

// Builds authorization server metadata whose endpoints lie under the issuer, so passing another
// issuer moves them all except the fixed revocation_endpoint. Passing false leaves out the
// required token_endpoint.
std::string metadata(const std::string& issuer, bool with_token = true) {
    return R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer + R"(/authorize")" +
           (with_token ? R"(,"token_endpoint":")" + issuer + R"(/token")" : std::string()) +
           R"(,"code_challenge_methods_supported":["S256"],"revocation_endpoint":"x"})";
}

// Lists the peer's requests as "METHOD target" in order of arrival, so that a test can compare the
// whole path discovery took.
std::vector<std::string> targets(Peer& p) {
    std::vector<std::string> t;
    for (const auto& s : p.seen()) t.push_back(s.method + " " + s.target);
    return t;
}

TEST(OAuthDiscovery, ChallengeNamesTheResourceMetadata) {
    // Discovery takes three steps here: an unauthenticated ping, the resource metadata named in
    // the 401 challenge, and the metadata of the server listed there.
    Peer p;
    p.answer(Peer::reply(401, "", "WWW-Authenticate: Bearer realm=\"x\", resource_metadata=\"" + p.origin() + "/custom/rm\"\r\n"));
    // Entries of the wrong kind, the 7 and the 1, are skipped rather than failing the read. The
    // listed server ends in "/" while the issuer in its metadata does not, and the two must still
    // match.
    p.answer(Peer::reply(200, R"({"authorization_servers":[")" + p.origin() + R"(/",7],"resource":"R","scopes_supported":["a",1,"b"]})"));
    p.answer(Peer::reply(200, metadata(p.origin())));
    // The probe goes to the full URL, query included.
    auto d = oauth::discover(p.url() + "?x=1");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(targets(p), (std::vector<std::string>{"POST /mcp?x=1", "GET /custom/rm", "GET /.well-known/oauth-authorization-server"}));
    EXPECT_EQ(p.seen()[0].body, R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
    EXPECT_EQ(d->resource, "R");
    EXPECT_EQ(d->scopes_supported, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d->metadata.token_endpoint, p.origin() + "/token");
    EXPECT_FALSE(d->metadata.registration_endpoint);
}

TEST(OAuthDiscovery, RepeatedMembersKeepTheirLastValue) {
    Peer p;
    // The challenge sends discovery to /rm, so the next queued answer is the resource metadata.
    p.answer(Peer::reply(401, "", "WWW-Authenticate: Bearer resource_metadata=\"" + p.origin() + "/rm\"\r\n"));
    p.answer(Peer::reply(200, R"({"resource":"first","authorization_servers":["https://evil.example"],"resource":"R",)"
                              R"("authorization_servers":[")" + p.origin() + R"(/"]})"));
    // The issuer first names another server, then this one; the token endpoint is given twice too.
    std::string m = metadata(p.origin());
    // Index 1 is just after the opening brace, so the foreign issuer and token endpoint come
    // before the right ones. If the first value were kept, the issuer would not match the server
    // asked.
    m.insert(1, R"("issuer":"https://evil.example","token_endpoint":"https://evil.example/token",)");
    p.answer(Peer::reply(200, m));
    auto d = oauth::discover(p.url());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->resource, "R");
    EXPECT_EQ(d->metadata.issuer, p.origin());
    EXPECT_EQ(d->metadata.token_endpoint, p.origin() + "/token");
    // Shows that the last listed server was the one contacted, since the peer itself got the
    // request.
    EXPECT_EQ(targets(p).back(), "GET /.well-known/oauth-authorization-server");
}

TEST(OAuthDiscovery, FallBacks) {
    {
        // A challenge on a 403 is not followed; no resource metadata: the origin serves, the second URL answers.
        Peer p;
        // The target list below has no /rm in it, which shows that this header went unused.
        p.answer(Peer::reply(403, "", "WWW-Authenticate: Bearer resource_metadata=\"" + p.origin() + "/rm\"\r\n"));
        // The two 404 answers go to the protected resource metadata and to the first authorization
        // server URL; the metadata then comes from openid-configuration.
        p.answer(Peer::reply(404, ""));
        p.answer(Peer::reply(404, ""));
        p.answer(Peer::reply(200, metadata(p.origin())));
        auto d = oauth::discover(p.url());
        ASSERT_TRUE(d) << d.error().message();
        EXPECT_EQ(targets(p), (std::vector<std::string>{"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                                        "GET /.well-known/oauth-authorization-server",
                                                        "GET /.well-known/openid-configuration"}));
        // With no resource metadata the requested URL itself serves as the resource, and the
        // scopes stay unknown rather than empty.
        EXPECT_EQ(d->resource, p.url());
        EXPECT_FALSE(d->scopes_supported);
    }
    struct Case {
        // Rows may hold fewer answers than discovery asks for. The last row relies on this: "{" is
        // not valid metadata, the client tries the second URL, and with the script used up the
        // peer replies 500.
        std::vector<std::string> answers;  // after the probe (answered 200)
        std::string outcome;               // <o> stands for the peer's origin
    } cases[] = {
        {{Peer::reply(404, ""), Peer::reply(404, ""), Peer::reply(500, "")},
         "Authentication error: authorization server metadata not found for <o>: Authentication error: GET "
         "<o>/.well-known/openid-configuration returned HTTP 500"},
        {{Peer::reply(200, R"({"authorization_servers":[]})")},
         "Authentication error: protected resource metadata lists no authorization servers"},
        {{Peer::reply(200, R"({"authorization_servers":[5,"http://a"]})")},
         "Authentication error: protected resource metadata lists no authorization servers"},
        {{Peer::reply(404, ""), Peer::reply(200, "<METADATA_NO_TOKEN>")},
         "Authentication error: invalid authorization server metadata: missing field `token_endpoint`"},
        {{Peer::reply(404, ""), Peer::reply(200, "<METADATA_OTHER>")},
         "Authentication error: authorization server metadata issuer https://evil.example does not match <o>"},
        {{Peer::reply(404, ""), Peer::reply(200, "{")},
         "Authentication error: authorization server metadata not found for <o>: Authentication error: GET "
         "<o>/.well-known/openid-configuration returned HTTP 500"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.answer(Peer::reply(200, "{}"));
        // Taken by value, since a placeholder is swapped for real metadata. That text needs the
        // peer's origin, which is known only once this row's peer exists.
        for (std::string a : c.answers) {
            if (auto at = a.find("<METADATA_NO_TOKEN>"); at != std::string::npos) {
                a = Peer::reply(200, metadata(p.origin(), false));
            } else if (a.find("<METADATA_OTHER>") != std::string::npos) {
                a = Peer::reply(200, metadata("https://evil.example"));
            }
            p.answer(a);
        }
        std::string want = c.outcome;
        // Replaces each <o> in turn. The loop ends because the origin put in does not itself
        // contain <o>.
        for (std::size_t at; (at = want.find("<o>")) != std::string::npos;) want.replace(at, 3, p.origin());
        auto d = oauth::discover(p.url());
        EXPECT_EQ(d ? std::string("ok") : d.error().message(), want);
        // Puts a bound on the requests one discovery may make, the probe included.
        EXPECT_LE(p.seen().size(), 5u);
    }
    EXPECT_EQ(oauth::discover("no-scheme/mcp").error().message(), "Authentication error: invalid url: no-scheme/mcp");
}

}  // namespace
