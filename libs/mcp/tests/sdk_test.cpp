// The client against servers built with the official MCP SDK.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/client.hpp"

namespace {

namespace client = mcp::client;
using mcp::protocol::ToolContent;

// Gives the text of the first block only. The two markers let an empty list or another kind of
// block fail as a readable mismatch instead of an invalid access.
std::string text_of(const std::vector<ToolContent>& blocks) {
    if (blocks.empty()) return "<none>";
    const auto* t = std::get_if<ToolContent::Text>(&blocks.front().block);
    return t ? t->text : "<not text>";
}

// Starts a Node child that speaks MCP over its standard streams and registers it under the key
// "sdk", which later calls must use.
std::unique_ptr<client::McpClient> sdk_stdio() {
    mcp::McpServerConfig c;
    c.name = "sdk";
    c.transport = mcp::TransportConfig{
        mcp::TransportConfig::Stdio{"node", {std::string(MCP_NODE_DIR) + "/stdio_server.mjs"}, std::nullopt}};
    auto cl = std::make_unique<client::McpClient>();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(client::add_server(*cl, "sdk", std::move(c)));
    return cl;
}

TEST(SdkStdioServer, HandshakeToolsPromptsAndResources) {
    // One connection serves the whole test, so a step that left the stream out of step would break
    // those after it.
    auto c = sdk_stdio();
    auto tools = client::list_tools(*c, "sdk");
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    // The names are compared in the order the server lists them.
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "ask_roots"}));
    EXPECT_EQ(client::protocol_version(*c, "sdk"), "2025-11-25");
    EXPECT_EQ(client::server_info(*c, "sdk")->name, "sdk-stdio");

    using Args = std::unordered_map<std::string, json::Value>;
    // The quotes inside the argument must survive JSON escaping on the way out and back.
    EXPECT_EQ(text_of(*client::call_tool(*c, "sdk", "echo", Args{{"text", json::Value("hi \"there\"")}})),
              "echo: hi \"there\"");
    // The tool's sum, 2 + 40, comes back as JSON inside a text block, so it is compared as text.
    EXPECT_EQ(text_of(*client::call_tool(*c, "sdk", "add", Args{{"a", json::Value(2)}, {"b", json::Value(40)}})),
              R"({"sum":42})");
    // A tool that reports failure becomes an error of the call, not a list of blocks holding the
    // message.
    auto failed = client::call_tool(*c, "sdk", "fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Server error: it failed");
    // The server's own request is refused, and its tool still answers ours.
    auto roots = client::call_tool(*c, "sdk", "ask_roots");
    ASSERT_TRUE(roots) << roots.error().message();
    // Only the beginning is compared; the reason after it is left open.
    EXPECT_EQ(text_of(*roots).rfind("roots refused: ", 0), 0u) << text_of(*roots);
    // Bad arguments come back as a tool error from the SDK.
    EXPECT_FALSE(client::call_tool(*c, "sdk", "echo", Args{{"text", json::Value(5)}}));

    auto prompts = client::list_prompts(*c, "sdk");
    ASSERT_TRUE(prompts) << prompts.error().message();
    // The size is asserted before the single element is read.
    ASSERT_EQ(prompts->size(), 1u);
    EXPECT_EQ(prompts->at(0).name, "greet");
    auto greet = client::get_prompt(*c, "sdk", "greet", std::unordered_map<std::string, std::string>{{"who", "Ann"}});
    ASSERT_TRUE(greet) << greet.error().message();
    // at throws on an empty message list and std::get on another kind of content, so either
    // surprise fails the test.
    EXPECT_EQ(std::get<mcp::protocol::PromptContent::Text>(greet->messages.at(0).content.block).text, "Hello Ann");

    auto resources = client::list_resources(*c, "sdk");
    ASSERT_TRUE(resources) << resources.error().message();
    ASSERT_EQ(resources->size(), 1u);
    EXPECT_EQ(resources->at(0).uri, "file:///readme.txt");
    // The SDK sends resource contents without a "type" member.
    auto read = client::read_resource(*c, "sdk", "file:///readme.txt");
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(std::get<mcp::protocol::ResourceContent::Text>(read->at(0).block),
              (mcp::protocol::ResourceContent::Text{"read me", "text/plain"}));

    // Ends the connection explicitly, so that a failing shutdown is seen rather than lost in a
    // destructor.
    EXPECT_TRUE(client::shutdown_all(*c));
}

}  // namespace

#include <unistd.h>

#include "common/process.hpp"

namespace {

// The SDK's streamable-HTTP server as a child; stopped (killed and reaped) with the object.
class SdkHttpServer {
public:
    // Starts the server and waits until it is ready. The child prints its port as the first line,
    // so the constructor blocks until the newline or the end of the output. If the child cannot be
    // started, the test is marked as failed and the URL stays empty.
    explicit SdkHttpServer(bool json_answers) {
        common::process::Command cmd("node");
        cmd.arg(std::string(MCP_NODE_DIR) + "/http_server.mjs");
        if (json_answers) cmd.arg("json");
        // The pipe is needed to read the port; stderr goes to the test's own output, where the
        // server's complaints can be seen.
        cmd.stdout_to(common::process::Stdio::Piped).stderr_to(common::process::Stdio::Inherit);
        auto c = cmd.spawn();
        EXPECT_TRUE(c);
        if (!c) return;
        child_ = std::move(*c);
        std::string line;
        // Reading one byte at a time takes nothing beyond the newline.
        char ch;
        while (::read(child_.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        url_ = "http://127.0.0.1:" + line + "/mcp";
    }
    const std::string& url() const { return url_; }

private:
    // Keeps the process alive for the object's lifetime, so the server object must outlive the
    // clients that use its URL.
    common::process::Child child_;
    std::string url_;
};

// Each call makes an independent client, and therefore a session of its own on the server. The
// server's key is "h" in all of them.
std::unique_ptr<client::McpClient> http_client(const std::string& url) {
    mcp::McpServerConfig c;
    c.name = "h";
    c.transport = mcp::TransportConfig{mcp::TransportConfig::Http{url, {}, 10000}};
    auto cl = std::make_unique<client::McpClient>();
    EXPECT_TRUE(client::add_server(*cl, "h", std::move(c)));
    return cl;
}

// The parameter decides whether the server is started with the "json" argument.
class SdkHttp : public ::testing::TestWithParam<bool> {};

TEST_P(SdkHttp, SessionsFromHandoutToEnd) {
    // Declared before the clients, so it is destroyed after them and is still there when they
    // close their sessions.
    SdkHttpServer server(GetParam());
    auto a = http_client(server.url());
    auto b = http_client(server.url());
    auto echo = client::call_tool(*a, "h", "echo", std::unordered_map<std::string, json::Value>{{"text", json::Value("x")}});
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(text_of(*echo), "echo: x");
    EXPECT_EQ(client::protocol_version(*a, "h"), "2025-11-25");
    auto two = client::call_tool(*b, "h", "sessions");
    ASSERT_TRUE(two) << two.error().message();
    // Both clients have a session by now: a from its echo call, b from this one.
    EXPECT_EQ(text_of(*two), "2");

    // Closing sends DELETE, which ends the session on the server.
    ASSERT_TRUE(client::remove_server(*a, "h"));
    // Asked through b, because a no longer has the server.
    auto one_left = client::call_tool(*b, "h", "sessions");
    ASSERT_TRUE(one_left) << one_left.error().message();
    EXPECT_EQ(text_of(*one_left), "1");

    // A session the server has ended is reported as expired.
    auto ending = client::call_tool(*b, "h", "end_session");
    ASSERT_TRUE(ending) << ending.error().message();
    EXPECT_EQ(text_of(*ending), "ending");
    // The tool answers "ending" over the session it is about to end, so the pause gives the server
    // time to finish that before the next call.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto late = client::call_tool(*b, "h", "sessions");
    ASSERT_FALSE(late);
    // A 404 on an established session gets a message of its own that tells the caller what to do.
    EXPECT_EQ(late.error().message(), "Server error: MCP session expired (HTTP 404); re-initialize the server");
}

// Runs the test twice: false gives event-stream answers, true plain JSON ones. The client must
// behave alike in both.
INSTANTIATE_TEST_SUITE_P(EventStreamAndJson, SdkHttp, ::testing::Values(false, true));

}  // namespace

#include <curl/curl.h>

#include "mcp/oauth.hpp"
#include "mcp/transport.hpp"

namespace {

// The "Location" of a GET answered with a redirect, which is not followed.
std::string location_of(const std::string& url) {
    // Stays empty when the request fails or the answer is no redirect, which the caller then sees
    // as a mismatch.
    std::string location;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    // Discards the body; libcurl treats any return value other than the byte count as a write
    // error. The leading + turns the lambda into a plain function pointer, which a variadic call
    // needs.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (curl_easy_perform(c) == CURLE_OK) {
        char* loc = nullptr;
        // libcurl does not follow redirects by default, and this gives the address it would have
        // gone to, or null if there is none.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
        // The string belongs to the handle, so it must be copied before the cleanup below.
        if (loc) location = loc;
    }
    curl_easy_cleanup(c);
    return location;
}

// Returns the text between "name=" and the next "&", still percent-encoded, or an empty string
// when the name does not occur. It is a plain text search, so the name must not occur earlier as
// the end of another one.
std::string query_value(const std::string& url, const std::string& name) {
    const auto at = url.find(name + "=");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 1;
    // For the last pair find returns npos; the count is then far too large and substr cuts it off
    // at the end of the string.
    return url.substr(start, url.find('&', start) - start);
}

// Walks the whole authorization code flow, each step using what the one before it returned: the
// endpoints, the client id, the code, the tokens. Hence the ASSERTs, since a failed step leaves
// the next without input.
TEST(SdkOAuth, DiscoverRegisterAuthorizeExchangeRefreshRevoke) {
    common::process::Command cmd("node");
    cmd.arg(std::string(MCP_NODE_DIR) + "/auth_server.mjs").stdout_to(common::process::Stdio::Piped);
    auto child = cmd.spawn();
    ASSERT_TRUE(child);
    // The server announces its port on the first line, which also means it is ready to be called.
    std::string port;
    char ch;
    while (::read(child->stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') port.push_back(ch);
    const std::string origin = "http://127.0.0.1:" + port;
    const std::string mcp_url = origin + "/mcp";

    auto d = mcp::oauth::discover(mcp_url);
    ASSERT_TRUE(d) << d.error().message();
    // Registration is optional in the metadata, and the value is dereferenced next.
    ASSERT_TRUE(d->metadata.registration_endpoint);
    // Nothing has to listen here, because the redirect is only read and not followed.
    const std::string redirect = "http://127.0.0.1:1/callback";
    auto reg = mcp::oauth::register_client(*d->metadata.registration_endpoint, redirect, "Pixora test");
    ASSERT_TRUE(reg) << reg.error().message();

    const auto pkce = mcp::oauth::Pkce::generate();
    const std::string url = mcp::oauth::authorization_url(d->metadata.authorization_endpoint, reg->client_id, redirect,
                                                          "st-1", pkce, std::nullopt, d->resource);
    const std::string back = location_of(url);
    ASSERT_EQ(back.rfind(redirect + "?", 0), 0u) << back;
    // The state must come back unchanged; a client uses it to tie the answer to its own request.
    EXPECT_EQ(query_value(back, "state"), "st-1");
    const std::string code = query_value(back, "code");
    ASSERT_FALSE(code.empty());

    // The verifier is checked against the challenge (S256): a wrong one is refused.
    auto wrong = mcp::oauth::exchange_code(d->metadata.token_endpoint, *reg, code, redirect,
                                           mcp::oauth::Pkce::generate().verifier, d->resource);
    // The wrong verifier has to be tried before the right one, since a code can normally be
    // redeemed only once. The exchange below also shows that a refused attempt does not use it up.
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message().rfind("Authentication error: token request failed (HTTP 400): ", 0), 0u)
        << wrong.error().message();
    auto tokens = mcp::oauth::exchange_code(d->metadata.token_endpoint, *reg, code, redirect, pkce.verifier, d->resource);
    ASSERT_TRUE(tokens) << tokens.error().message();
    ASSERT_TRUE(tokens->refresh_token);
    EXPECT_EQ(tokens->expires_in, 3600u);

    auto refreshed = mcp::oauth::refresh_token(d->metadata.token_endpoint, *reg, *tokens->refresh_token, d->resource);
    ASSERT_TRUE(refreshed) << refreshed.error().message();

    // Sends a ping with the given bearer token over a new transport, so that nothing from an
    // earlier call can affect the answer.
    auto call = [&](const std::string& token) {
        auto t = mcp::transport::make_http_transport(
            mcp::TransportConfig::Http{mcp_url, {{"Authorization", "Bearer " + token}}, 10000});
        return t->request(mcp::protocol::JsonRpcRequest::create("ping", std::nullopt));
    };
    // Shows that the token works before it is revoked; without this the 401 below could have
    // another cause.
    EXPECT_TRUE(call(refreshed->access_token));
    const std::string revocation = origin + "/revoke";
    ASSERT_TRUE(mcp::oauth::revoke_token(revocation, *reg, refreshed->access_token, "access_token"));
    auto refused = call(refreshed->access_token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("Server error: HTTP 401: ", 0), 0u) << refused.error().message();
}

}  // namespace

namespace {

// The server hands out its tools in pages, and the client must follow them to the end and join
// them in order without loss or repeats.
TEST(SdkPagingServer, EveryPageInOrder) {
    mcp::McpServerConfig c;
    c.name = "paging";
    c.transport = mcp::TransportConfig{
        mcp::TransportConfig::Stdio{"node", {std::string(MCP_NODE_DIR) + "/paging_server.mjs"}, std::nullopt}};
    client::McpClient cl;
    // Later calls use the key "p" given here, not the name "paging" in the configuration.
    ASSERT_TRUE(client::add_server(cl, "p", std::move(c)));
    auto tools = client::list_tools(cl, "p");
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}));
    // After the paged listing the same connection must still serve ordinary calls.
    EXPECT_EQ(text_of(*client::call_tool(cl, "p", "t3")), "called t3");
}

}  // namespace
