// The client against servers built with the official MCP SDK.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/client.hpp"

namespace {

namespace client = mcp::client;
using mcp::protocol::ToolContent;

std::string text_of(const std::vector<ToolContent>& blocks) {
    if (blocks.empty()) return "<none>";
    const auto* t = std::get_if<ToolContent::Text>(&blocks.front().block);
    return t ? t->text : "<not text>";
}

std::unique_ptr<client::McpClient> sdk_stdio() {
    mcp::McpServerConfig c;
    c.name = "sdk";
    c.transport = mcp::TransportConfig{
        mcp::TransportConfig::Stdio{"node", {std::string(MCP_NODE_DIR) + "/stdio_server.mjs"}, std::nullopt}};
    auto cl = std::make_unique<client::McpClient>();
    EXPECT_TRUE(client::add_server(*cl, "sdk", std::move(c)));
    return cl;
}

TEST(SdkStdioServer, HandshakeToolsPromptsAndResources) {
    auto c = sdk_stdio();
    auto tools = client::list_tools(*c, "sdk");
    ASSERT_TRUE(tools) << tools.error().message();
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "add", "fail", "ask_roots"}));
    EXPECT_EQ(client::protocol_version(*c, "sdk"), "2025-11-25");
    EXPECT_EQ(client::server_info(*c, "sdk")->name, "sdk-stdio");

    using Args = std::unordered_map<std::string, json::Value>;
    EXPECT_EQ(text_of(*client::call_tool(*c, "sdk", "echo", Args{{"text", json::Value("hi \"there\"")}})),
              "echo: hi \"there\"");
    EXPECT_EQ(text_of(*client::call_tool(*c, "sdk", "add", Args{{"a", json::Value(2)}, {"b", json::Value(40)}})),
              R"({"sum":42})");
    auto failed = client::call_tool(*c, "sdk", "fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Server error: it failed");
    // The server's own request is refused, and its tool still answers ours.
    auto roots = client::call_tool(*c, "sdk", "ask_roots");
    ASSERT_TRUE(roots) << roots.error().message();
    EXPECT_EQ(text_of(*roots).rfind("roots refused: ", 0), 0u) << text_of(*roots);
    // Bad arguments come back as a tool error from the SDK.
    EXPECT_FALSE(client::call_tool(*c, "sdk", "echo", Args{{"text", json::Value(5)}}));

    auto prompts = client::list_prompts(*c, "sdk");
    ASSERT_TRUE(prompts) << prompts.error().message();
    ASSERT_EQ(prompts->size(), 1u);
    EXPECT_EQ(prompts->at(0).name, "greet");
    auto greet = client::get_prompt(*c, "sdk", "greet", std::unordered_map<std::string, std::string>{{"who", "Ann"}});
    ASSERT_TRUE(greet) << greet.error().message();
    EXPECT_EQ(std::get<mcp::protocol::PromptContent::Text>(greet->messages.at(0).content.block).text, "Hello Ann");

    auto resources = client::list_resources(*c, "sdk");
    ASSERT_TRUE(resources) << resources.error().message();
    ASSERT_EQ(resources->size(), 1u);
    EXPECT_EQ(resources->at(0).uri, "file:///readme.txt");
    // The SDK sends resource contents without a "type" member, which our resource
    // contents require: the read fails until the reading rule takes untagged entries.
    auto read = client::read_resource(*c, "sdk", "file:///readme.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Serialization error: missing field `type`");

    EXPECT_TRUE(client::shutdown_all(*c));
}

}  // namespace

#include <unistd.h>

#include "common/process.hpp"

namespace {

// The SDK's streamable-HTTP server as a child; stopped (killed and reaped) with the object.
class SdkHttpServer {
public:
    explicit SdkHttpServer(bool json_answers) {
        common::process::Command cmd("node");
        cmd.arg(std::string(MCP_NODE_DIR) + "/http_server.mjs");
        if (json_answers) cmd.arg("json");
        cmd.stdout_to(common::process::Stdio::Piped).stderr_to(common::process::Stdio::Inherit);
        auto c = cmd.spawn();
        EXPECT_TRUE(c);
        if (!c) return;
        child_ = std::move(*c);
        std::string line;
        char ch;
        while (::read(child_.stdout_pipe().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        url_ = "http://127.0.0.1:" + line + "/mcp";
    }
    const std::string& url() const { return url_; }

private:
    common::process::Child child_;
    std::string url_;
};

std::unique_ptr<client::McpClient> http_client(const std::string& url) {
    mcp::McpServerConfig c;
    c.name = "h";
    c.transport = mcp::TransportConfig{mcp::TransportConfig::Http{url, {}, 10000}};
    auto cl = std::make_unique<client::McpClient>();
    EXPECT_TRUE(client::add_server(*cl, "h", std::move(c)));
    return cl;
}

class SdkHttp : public ::testing::TestWithParam<bool> {};

TEST_P(SdkHttp, SessionsFromHandoutToEnd) {
    SdkHttpServer server(GetParam());
    auto a = http_client(server.url());
    auto b = http_client(server.url());
    auto echo = client::call_tool(*a, "h", "echo", std::unordered_map<std::string, json::Value>{{"text", json::Value("x")}});
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(text_of(*echo), "echo: x");
    EXPECT_EQ(client::protocol_version(*a, "h"), "2025-11-25");
    auto two = client::call_tool(*b, "h", "sessions");
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(text_of(*two), "2");

    // Closing sends DELETE, which ends the session on the server.
    ASSERT_TRUE(client::remove_server(*a, "h"));
    auto one_left = client::call_tool(*b, "h", "sessions");
    ASSERT_TRUE(one_left) << one_left.error().message();
    EXPECT_EQ(text_of(*one_left), "1");

    // A session the server has ended is reported as expired.
    auto ending = client::call_tool(*b, "h", "end_session");
    ASSERT_TRUE(ending) << ending.error().message();
    EXPECT_EQ(text_of(*ending), "ending");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto late = client::call_tool(*b, "h", "sessions");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Server error: MCP session expired (HTTP 404); re-initialize the server");
}

INSTANTIATE_TEST_SUITE_P(EventStreamAndJson, SdkHttp, ::testing::Values(false, true));

}  // namespace
