#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "http_peer.hpp"
#include "mcp/transport.hpp"

namespace {

using mcp::testing::Peer;
using namespace std::chrono_literals;
using mcp::McpError;
using mcp::TransportConfig;
using mcp::protocol::JsonRpcNotification;
using mcp::protocol::JsonRpcRequest;

const std::string kOk = R"({"jsonrpc":"2.0","id":"x","result":{}})";

std::unique_ptr<mcp::transport::McpTransport> http(const Peer& p, std::optional<std::uint64_t> timeout = std::nullopt,
                                                   std::unordered_map<std::string, std::string> headers = {
                                                       {"Authorization", "Bearer secret-token"}}) {
    return mcp::transport::make_http_transport(TransportConfig::Http{p.url(), std::move(headers), timeout});
}

JsonRpcRequest req(const char* method) { return JsonRpcRequest::create(method, json::Value(json::Object{})); }

TEST(HttpTransport, HeadersAndTheSessionId) {
    Peer p;
    auto t = http(p);
    p.answer(Peer::reply(200, kOk, "Mcp-Session-Id: abc\r\n"));
    p.answer(Peer::reply(200, kOk, "mcp-session-id: other\r\n"));  // not an initialize answer: ignored
    p.answer(Peer::reply(200, kOk));
    p.answer(Peer::reply(200, kOk, "MCP-SESSION-ID: def\r\n"));
    p.answer(Peer::reply(200, kOk));
    ASSERT_TRUE(t->request(req("initialize")));
    t->set_protocol_version("2025-11-25");
    ASSERT_TRUE(t->request(req("tools/list")));
    ASSERT_TRUE(t->request(req("tools/list")));
    ASSERT_TRUE(t->request(req("initialize")));
    ASSERT_TRUE(t->request(req("tools/list")));
    auto seen = p.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer secret-token");
    EXPECT_FALSE(seen[0].header("Mcp-Session-Id"));
    EXPECT_FALSE(seen[0].header("MCP-Protocol-Version"));
    EXPECT_FALSE(seen[0].header("Expect"));
    EXPECT_EQ(seen[1].header("Mcp-Session-Id"), "abc");
    EXPECT_EQ(seen[1].header("MCP-Protocol-Version"), "2025-11-25");
    EXPECT_EQ(seen[2].header("Mcp-Session-Id"), "abc");
    EXPECT_EQ(seen[4].header("Mcp-Session-Id"), "def");
    // The body is the request as JSON.
    auto body = json::parse(seen[1].body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->find("method")->as_string(), "tools/list");
}

TEST(HttpTransport, ExpiredSession) {
    Peer p;
    auto t = http(p);
    p.answer(Peer::reply(200, kOk, "Mcp-Session-Id: abc\r\n"));
    p.answer(Peer::reply(404, "gone"));
    p.answer(Peer::reply(404, "still gone"));
    ASSERT_TRUE(t->request(req("initialize")));
    auto r = t->request(req("tools/list"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Server error: MCP session expired (HTTP 404); re-initialize the server");
    auto again = t->request(req("tools/list"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Server error: HTTP 404: still gone");
    EXPECT_FALSE(p.seen()[2].header("Mcp-Session-Id"));
}

TEST(HttpTransport, AnswerBodies) {
    const std::string resp = R"({"jsonrpc":"2.0","id":"x","result":{"ok":true}})";
    const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress"})";
    struct Case {
        int status;
        std::string body;
        std::string outcome;  // "ok" (the result {"ok":true}) or the error message
    } cases[] = {
        {200, resp, "ok"},
        {200, "event: message\ndata: " + resp + "\n\n", "ok"},
        {200, "event: message\ndata: " + resp + "\n", "ok"},
        {200, "event: message\r\ndata: " + resp + "\r\n\r\n", "ok"},
        {200, "data: " + note + "\n\ndata: " + resp + "\n\n", "ok"},
        // A request of the server's in the stream is passed over.
        {200, "data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"roots/list\"}\n\ndata: " + resp + "\n\n", "ok"},
        {200, "data: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"roots/list\"}\n\n",
         "Protocol error: Failed to parse JSON-RPC response (non-JSON body)"},
        {200, "data: {\"jsonrpc\":\"2.0\",\n data: \"id\":\"x\",\"result\":{\"ok\":true}}\n\n", "Protocol error: Failed to parse JSON-RPC response (non-JSON body)"},
        {200, "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":\"x\",\"result\":{\"ok\":true}}\n\n", "ok"},
        {200, ": comment\nid: 1\nretry: 5\ndata:" + resp + "   \n\n", "ok"},
        {200, "data: [DONE]\n\n", "Protocol error: Failed to parse JSON-RPC response (non-JSON body)"},
        {202, "", "Protocol error: Failed to parse JSON-RPC response (non-JSON body)"},
        {400, resp, "ok"},
        {500, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"boom"}})",
         R"(Server error: HTTP 500: {"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"boom"}})"},
        {503, "busy", "Server error: HTTP 503: busy"},
    };
    for (const auto& c : cases) {
        Peer p;
        auto t = http(p);
        p.answer(Peer::reply(c.status, c.body));
        auto r = t->request(req("tools/list"));
        std::string got = r ? (json::to_json(*r->result) == R"({"ok":true})" ? "ok" : json::to_json(*r->result))
                            : r.error().message();
        EXPECT_EQ(got, c.outcome) << c.status << " " << c.body;
    }
}

TEST(HttpTransport, ExchangeFailures) {
    Peer p;
    p.answer(Peer::reply(200, std::string(10485761, ' ')));
    auto big = http(p)->request(req("tools/list"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), McpError::Kind::Http);
    EXPECT_EQ(big.error().message(), "HTTP error: response body exceeds 10485760 bytes");

    p.answer("");  // silent
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = http(p, 200)->request(req("tools/list"));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), McpError::Kind::Http);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

    auto zero = http(p, 0)->request(req("tools/list"));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind(), McpError::Kind::Http);

    auto bad_header = http(p, std::nullopt, {{"X-Bad", "a\r\nInjected: 1"}})->request(req("tools/list"));
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().kind(), McpError::Kind::Http);

    auto nobody = mcp::transport::make_http_transport(TransportConfig::Http{"http://127.0.0.1:1/mcp", {}, 2000});
    auto refused = nobody->request(req("tools/list"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), McpError::Kind::Http);
}

TEST(HttpTransport, NotificationAnswerBodiesAreNeverNeeded) {
    struct Case {
        std::string answer;
        std::string outcome;
    } cases[] = {
        {Peer::reply(202, std::string(10485761, ' ')), "ok"},
        {Peer::reply(200, "\xff\xfe"), "ok"},
        {Peer::reply(500, std::string(10485761, ' ')), "Server error: HTTP 500: "},
        {Peer::reply(503, "\xc3\x28 not text"), "Server error: HTTP 503: "},
        {Peer::reply(400, "bad one"), "Server error: HTTP 400: bad one"},
    };
    for (const auto& c : cases) {
        Peer p;
        p.answer(c.answer);
        auto r = http(p)->notify(JsonRpcNotification::create("notifications/initialized", std::nullopt));
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.outcome) << c.answer.substr(0, 40);
        if (!r) {
            EXPECT_EQ(r.error().kind(), McpError::Kind::Server);
        }
    }
}

TEST(HttpTransport, NotificationsAndClose) {
    Peer p;
    auto t = http(p);
    p.answer(Peer::reply(202, ""));
    p.answer(Peer::reply(500, "b"));
    EXPECT_TRUE(t->notify(JsonRpcNotification::create("notifications/initialized", std::nullopt)));
    auto bad = t->notify(JsonRpcNotification::create("n", std::nullopt));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Server error: HTTP 500: b");
    EXPECT_FALSE(*t->try_recv_notification());

    EXPECT_TRUE(t->close());  // no session: nothing sent
    p.answer(Peer::reply(200, kOk, "Mcp-Session-Id: s1\r\n"));
    p.answer(Peer::reply(200, ""));
    ASSERT_TRUE(t->request(req("initialize")));
    EXPECT_TRUE(t->close());
    EXPECT_TRUE(t->close());
    auto seen = p.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].method, "DELETE");
    EXPECT_EQ(seen[3].header("Mcp-Session-Id"), "s1");
    EXPECT_TRUE(seen[3].body.empty());

    // An unreachable server still closes cleanly.
    auto gone = mcp::transport::make_http_transport(TransportConfig::Http{"http://127.0.0.1:1/mcp", {}, 500});
    EXPECT_TRUE(gone->close());
}

}  // namespace

namespace {

TEST(HttpTransport, ConfiguredHeaderValuesNeverReachTheLog) {
    Peer p;
    auto t = http(p, 2000, {{"Authorization", "Bearer secret-token"}, {"X-Api-Key", "key-1234"}});
    p.answer(Peer::reply(500, "failed"));
    p.answer(Peer::reply(400, kOk));
    ::testing::internal::CaptureStderr();
    (void)t->request(req("tools/list"));
    (void)t->request(req("tools/list"));
    (void)t->notify(JsonRpcNotification::create("n", std::nullopt));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("mcp http request failed"), std::string::npos) << log;
    // A 400 that carries a result is taken as the answer, with a warning.
    EXPECT_NE(log.find("mcp http request answered with a result body on an error status"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;
    EXPECT_EQ(log.find("key-1234"), std::string::npos) << log;
}

// A server may be reached with a credential in the URL itself (user information or a query
// parameter): the log says which server it was without it.
TEST(HttpTransport, CredentialsInTheConfiguredUrlNeverReachTheLog) {
    Peer p;
    const std::string port = p.origin().substr(p.origin().rfind(':') + 1);
    struct Case {
        std::string url;
        std::string shown;  // what the log still shows of the URL
    };
    const Case cases[] = {
        {"http://ann:pw-5678@127.0.0.1:" + port + "/mcp?api_key=key-9012&v=2#frag-3456",
         "http://ann:***@127.0.0.1:" + port + "/mcp?api_key=***&v=***"},
        // Nothing listens on port 1: the exchange fails before an answer.
        {"http://127.0.0.1:1/mcp?token=key-9012", "http://127.0.0.1:1/mcp?token=***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        auto t = mcp::transport::make_http_transport(TransportConfig::Http{c.url, {}, 2000});
        p.answer(Peer::reply(500, "failed"));
        p.answer(Peer::reply(500, "failed"));
        ::testing::internal::CaptureStderr();
        (void)t->request(req("tools/list"));
        (void)t->notify(JsonRpcNotification::create("n", std::nullopt));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("mcp http request failed"), std::string::npos) << log;
        EXPECT_NE(log.find("mcp http notification failed"), std::string::npos) << log;
        EXPECT_NE(log.find(c.shown), std::string::npos) << log;
        for (const char* secret : {"pw-5678", "key-9012", "frag-3456"})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    }
}

}  // namespace
