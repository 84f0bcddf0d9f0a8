// The client against servers built with the official MCP SDK.
#include <gtest/gtest.h>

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
