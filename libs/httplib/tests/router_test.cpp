// Router: building errors, and dispatch through a real server (specificity, 405 with
// Allow, the fallback, refused paths).
#include <gtest/gtest.h>

#include "httplib/router.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;

namespace {

// A handler that answers with its pattern and its parameters.
RouteHandlerPtr named(std::string pattern) {
    // The pattern is captured by copy because the handler outlives this call. Tests read the body
    // to learn which route won and what it captured: "/a/{x}/{*rest}" asked for "/a/c/d/e" answers
    // "/a/{x}/{*rest} x=c rest=d/e".
    return make_handler([pattern](const Request&, Connection&, const RouteParams& params) {
        std::string body = pattern;
        for (const auto& [k, v] : params.items) body += " " + k + "=" + v;
        return Response::text(Status{200, "OK"}, body);
    });
}

Router build(std::vector<std::pair<std::string, std::string>> routes) {
    Router r;
    for (auto& [m, p] : routes) {
        auto added = r.add_route(m, p, named(p));
        // EXPECT rather than ASSERT, since a fatal gtest assertion needs a function returning
        // void. A refused route is reported and the remaining ones are still added.
        EXPECT_TRUE(added) << added.error().message();
    }
    return r;
}

}  // namespace

TEST(HttpRouterBuild, Errors) {
    struct Case {
        std::string method, pattern, error;
    };
    // Built without operator+ (g++ 12 at -O3 warns falsely on "/" + std::string(n, c)).
    std::string long_pattern(8193, 'a');
    // The leading slash leaves length as the one broken rule: 8193 bytes, one more than the
    // longest pattern accepted at the end of this test.
    long_pattern[0] = '/';
    std::string p17 = "";
    // The seventeen names all differ, so the duplicate check cannot be what refuses the pattern,
    // and 17 segments stay well under the segment limit.
    for (int i = 0; i < 17; ++i) p17 += "/{p" + std::to_string(i) + "}";
    std::string s65 = "";
    // 65 segments make just 130 bytes, so the segment limit is reached long before the length
    // limit.
    for (int i = 0; i < 65; ++i) s65 += "/s";
    std::vector<Case> cases = {
        {"", "/a", "invalid HTTP method ''"},
        {"G T", "/a", "invalid HTTP method 'G T'"},
        {"GET", long_pattern, "invalid route pattern '" + long_pattern + "': route exceeds maximum length"},
        {"GET", "", "invalid route pattern '': route must start with '/'"},
        {"GET", "a/b", "invalid route pattern 'a/b': route must start with '/'"},
        {"GET", "/a?b", "invalid route pattern '/a?b': route path cannot contain a query or fragment"},
        {"GET", "/a#b", "invalid route pattern '/a#b': route path cannot contain a query or fragment"},
        {"GET", s65, "invalid route pattern '" + s65 + "': too many path segments"},
        {"GET", "/{1x}", "invalid route pattern '/{1x}': invalid route parameter name"},
        {"GET", "/{}", "invalid route pattern '/{}': invalid route parameter name"},
        {"GET", "/{*}", "invalid route pattern '/{*}': invalid route parameter name"},
        {"GET", "/{*r}/x", "invalid route pattern '/{*r}/x': catch-all parameter must be last"},
        {"GET", "/{id", "invalid route pattern '/{id': parameters must occupy a complete path segment"},
        {"GET", "/x{id}", "invalid route pattern '/x{id}': parameters must occupy a complete path segment"},
        {"GET", "/{", "invalid route pattern '/{': parameters must occupy a complete path segment"},
        {"GET", "/{a}/{a}", "invalid route pattern '/{a}/{a}': duplicate parameter 'a'"},
        {"GET", p17, "invalid route pattern '" + p17 + "': too many route parameters"},
    };
    for (auto& c : cases) {
        // A fresh router for each row, so the check for an empty route list below shows that this
        // very refusal left nothing behind.
        Router r;
        auto res = r.add_route(c.method, c.pattern, named("x"));
        // Fatal on purpose: error() may be read only once the result is known to have failed.
        ASSERT_FALSE(res) << c.pattern;
        EXPECT_EQ(res.error().message(), c.error);
        EXPECT_TRUE(r.routes().empty());
    }
    // The largest accepted values, one below each refused case above: 64 segments, 16 parameters
    // and 8192 bytes.
    std::string s64 = "", p16 = "";
    for (int i = 0; i < 64; ++i) s64 += "/s";
    for (int i = 0; i < 16; ++i) p16 += "/{p" + std::to_string(i) + "}";
    Router ok;
    EXPECT_TRUE(ok.add_route("get", s64, named("x")));
    EXPECT_TRUE(ok.add_route("GET", p16, named("x")));
    std::string longest(8192, 'a');
    longest[0] = '/';
    EXPECT_TRUE(ok.add_route("GET", longest, named("x")));
    EXPECT_EQ(ok.routes()[0].method, "GET");
}

TEST(HttpRouterBuild, ConflictsAndMerge) {
    Router r;
    ASSERT_TRUE(r.add_route("GET", "/x/{id}", named("a")));
    // Parameter names do not tell routes apart: both patterns match the same paths, so they
    // collide. The lower-case "get" is normalised at registration, which is why it meets the GET
    // route and the message says GET.
    auto c = r.add_route("get", "/x/{name}", named("b"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "conflicting GET routes '/x/{id}' and '/x/{name}'");
    // The same shape is free under another method, and below a literal or a catch-all may share
    // the position of a parameter, because dispatch can rank those by specificity.
    EXPECT_TRUE(r.add_route("PUT", "/x/{name}", named("b")));
    EXPECT_TRUE(r.add_route("GET", "/x/b", named("c")));
    EXPECT_TRUE(r.add_route("GET", "/x/{*rest}", named("d")));

    auto built = Router().route("GET", "/a", named("/a"));
    ASSERT_TRUE(built);
    // route() consumes the router and returns it inside a result, so the chain goes on by moving
    // the router out of the previous result.
    auto conflict = std::move(*built).route("GET", "/a", named("/a"));
    ASSERT_FALSE(conflict);

    Router one, two;
    ASSERT_TRUE(one.set_fallback(named("f1")));
    ASSERT_TRUE(two.set_fallback(named("f2")));
    // The two routers share no route, so the fallbacks alone make the merge fail.
    ASSERT_TRUE(two.add_route("GET", "/two", named("/two")));
    auto merged = std::move(one).merge(std::move(two));
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().message(), "router has multiple fallbacks");
    Router three, four;
    ASSERT_TRUE(three.add_route("GET", "/t/{a}", named("x")));
    ASSERT_TRUE(four.add_route("GET", "/t/{b}", named("y")));
    // The message names the route of the receiving router first, then that of the merged one.
    EXPECT_EQ(std::move(three).merge(std::move(four)).error().message(), "conflicting GET routes '/t/{a}' and '/t/{b}'");
}

TEST(HttpRouterDispatch, MostSpecificRouteWinsWhateverTheOrder) {
    // Registered from least to most specific, so first-match routing would fail every row.
    Router r = build({
        {"GET", "/{*all}"},
        {"GET", "/a/{*rest}"},
        {"GET", "/a/{x}/{*rest}"},
        {"GET", "/a/{x}"},
        {"GET", "/b/{*rest}"},
        {"GET", "/b/{x}"},
        {"GET", "/a/b"},
        {"GET", "/a/"},
        {"GET", "/files/{*path}"},
        {"GET", "/u/{id}/x"},
        {"GET", "/"},
    });
    TestServer srv(std::move(r));
    Client client = srv.client();
    struct Case {
        const char* path;
        const char* body;
    };
    // Patterns are compared segment by segment from the left, a literal before a parameter before
    // a catch-all, and length counts only on a tie. For "/a/c" the parameter in second place beats
    // "/a/{*rest}", then "/a/{x}/{*rest}" beats "/a/{x}" by being longer. For "/a/b" the literal
    // wins although a longer pattern matches too. Captured values arrive percent-decoded, while
    // "+" stays a plus sign.
    std::vector<Case> cases = {
        {"/a/b", "/a/b"},
        // Equal kinds as far as the shorter goes: the longer pattern wins, even with an empty rest.
        {"/a/c", "/a/{x}/{*rest} x=c rest="},
        {"/b/c", "/b/{x} x=c"},
        {"/a/", "/a/"},
        {"/a/c/d/e", "/a/{x}/{*rest} x=c rest=d/e"},
        {"/a", "/a/{*rest} rest="},
        {"/files", "/files/{*path} path="},
        {"/files/", "/files/{*path} path="},
        {"/files/a/b", "/files/{*path} path=a/b"},
        {"/", "/{*all} all="},  // more segments win when all kinds so far are equal
        {"/zzz/y", "/{*all} all=zzz/y"},
        {"/u/%C3%A9/x", "/u/{id}/x id=\xC3\xA9"},
        {"/files/a%20b/c+d", "/files/{*path} path=a b/c+d"},
    };
    for (auto& c : cases) {
        auto resp = client.get(c.path);
        ASSERT_TRUE(resp) << c.path;
        EXPECT_EQ(resp->body, c.body) << c.path;
    }
}

TEST(HttpRouterDispatch, TwoParamRoutesPreferLiteralEarlier) {
    TestServer srv(build({{"GET", "/{a}/lit"}, {"GET", "/lit/{b}"}, {"GET", "/a/b c"}}));
    Client client = srv.client();
    // Both parameter routes match "/lit/lit" and each has one literal, so the count cannot decide;
    // the literal in the first segment does.
    EXPECT_EQ(client.get("/lit/lit")->body, "/lit/{b} b=lit");
    // The pattern holds a real space and the request sends %20, so decoding has to come before
    // literals are compared.
    EXPECT_EQ(client.get("/a/b%20c")->body, "/a/b c");
}

TEST(HttpRouterDispatch, MethodNotAllowedListsSortedMethodsEvenWithFallback) {
    // PUT is registered before GET, so an Allow header reading "GET, PUT" shows sorting and not
    // registration order.
    Router r = build({{"PUT", "/a"}, {"GET", "/a"}, {"DELETE", "/b/{x}"}, {"POST", "/b/{*r}"}});
    ASSERT_TRUE(r.set_fallback(named("fallback")));
    TestServer srv(std::move(r));
    Client client = srv.client();
    client.send("DELETE /a HTTP/1.1\r\n\r\n");
    auto resp = client.response();
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->raw,
              "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, PUT\r\n"
              "Keep-Alive: timeout=10\r\nContent-Length: 18\r\nConnection: keep-alive\r\n\r\nMethod Not Allowed");
    // A GET route does not take HEAD requests by itself, and HEAD is not added to the Allow list
    // either.
    client.send("HEAD /a HTTP/1.1\r\n\r\n");
    resp = client.response(true);
    EXPECT_EQ(resp->code(), 405);
    EXPECT_EQ(resp->header("allow"), "GET, PUT");
    client.send("get /a HTTP/1.1\r\n\r\n");
    resp = client.response();
    EXPECT_EQ(resp->header("allow"), "GET, PUT");  // methods are compared byte for byte
    // The path matches "/b/{x}" under DELETE and "/b/{*r}" under POST. Allow gathers the methods
    // of both patterns, not just those of the more specific one.
    client.send("GET /b/1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.response()->header("allow"), "DELETE, POST");
    // No pattern matches this path under any method, which is what lets the fallback run; the
    // known paths above got 405 despite it.
    EXPECT_EQ(client.get("/nothing")->body, "fallback");
}

TEST(HttpRouterDispatch, NotFoundWithoutFallback) {
    TestServer srv(build({{"GET", "/a"}}));
    Client client = srv.client();
    // A trailing slash counts: "/a/" is a different path from "/a" and is not redirected to it.
    auto resp = client.get("/a/");
    EXPECT_EQ(resp->code(), 404);
    EXPECT_EQ(resp->body, "Not Found");
}

TEST(HttpRouterDispatch, MalformedPathsAreRefusedBeforeAnyHandler) {
    // The catch-all and the fallback would between them answer with 200, so a 400 below means the
    // path was refused before either was reached.
    Router r = build({{"GET", "/{*all}"}});
    ASSERT_TRUE(r.set_fallback(named("fallback")));
    TestServer srv(std::move(r));
    Client client = srv.client();
    std::string long_ok(8192, 'a'), too_long(8193, 'a');
    long_ok[0] = too_long[0] = '/';
    std::string seg64 = "", seg65 = "";
    for (int i = 0; i < 64; ++i) seg64 += "/s";
    seg65 = seg64 + "/s";
    struct Case {
        std::string target;
        std::string body;
    };
    // The first four rows would decode to a slash, a NUL or a backslash inside a segment. "%zz"
    // has no hex digits and "%4" is cut short, whereas "%FF" decodes properly to a byte that never
    // occurs in UTF-8. The last two rows are one byte and one segment over their limits.
    std::vector<Case> cases = {
        {"/a%2Fb", "encoded path separator or NUL is not allowed"},
        {"/a%2fb", "encoded path separator or NUL is not allowed"},
        {"/a%00", "encoded path separator or NUL is not allowed"},
        {"/a%5Cb", "encoded path separator or NUL is not allowed"},
        {"/a%zz", "invalid percent encoding in request path"},
        {"/a%4", "invalid percent encoding in request path"},
        {"/%FF", "request path is not valid UTF-8"},
        {"*", "request path must start with '/'"},
        {"http://host/x", "request path must start with '/'"},
        {"/a#frag", "request path contains an unexpected query or fragment"},
        {too_long, "request path exceeds maximum length"},
        {seg65, "request path has too many segments"},
    };
    for (auto& c : cases) {
        auto resp = client.get(c.target);
        ASSERT_TRUE(resp) << c.target;
        EXPECT_EQ(resp->code(), 400) << c.target;
        EXPECT_EQ(resp->body, c.body) << c.target;
    }
    // Exactly at the limits, 8192 bytes and 64 segments, the catch-all answers.
    EXPECT_EQ(client.get(long_ok)->code(), 200);
    EXPECT_EQ(client.get(seg64)->code(), 200);
}

TEST(HttpRouterDispatch, MissingParamAnswer) {
    Router r;
    ASSERT_TRUE(r.add_route("GET", "/p/{id}", make_handler([](const Request&, Connection&, const RouteParams& p) {
                                // The route declares "id" alone, so this lookup fails and its
                                // error carries the missing name into the answer. The 400
                                // therefore comes from the handler, after a successful match.
                                auto v = p.get("other");
                                if (!v) return missing_param_response(v.error());
                                return Response::text(Status{200, "OK"}, std::string(*v));
                            })));
    TestServer srv(std::move(r));
    Client client = srv.client();
    auto resp = client.get("/p/7");
    EXPECT_EQ(resp->code(), 400);
    EXPECT_EQ(resp->body, "missing route parameter 'other'");
}

TEST(HttpRouteLabel, IdentifiersAreBlanked) {
    // Labels replace varying segments by a placeholder for their kind. Digits are tested before
    // hex, so 25 digits give "*id" while "deadbeef" gives "*token". Context matters too: "alice"
    // after "/u" becomes "*id", yet "share" stays. A fifth segment becomes "*", empty segments
    // vanish, and the query is cut off before labelling, so "12345?x=1" still counts as a number.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/blobs/" + std::string(64, 'f'), "/api/blobs/*token"},
        {"/api/albums/123e4567-e89b-12d3-a456-426614174000/share", "/api/albums/*uuid/share"},
        {"/api/invites/my-token_x/redeem", "/api/invites/*slug/redeem"},
        {"/u/alice/x", "/u/*id/x"},
        {"/a/b/c/d/e", "/a/b/c/d/*"},
        {"/", "/"},
        {"", "/"},
        {"//x//", "/x"},
        {"/api/items/12345?x=1", "/api/items/*id"},
        {"/api/x/deadbeef", "/api/x/*token"},
        {"/api/x/1234567890123456789012345", "/api/x/*id"},
    };
    for (auto& [path, label] : cases) EXPECT_EQ(route_label(path), label) << path;
}
