/*
 * Runs the MCP client against a scripted child process over stdio and checks what callers get
 * back: values, exact error texts and, in one place, how long a failure takes. A test builds a
 * list of steps, which becomes the child's arguments, so one script states both what the client
 * must send and what it gets in answer. The client shakes hands at the first call that needs the
 * server, not when the server is added, which is why scripts begin with a handshake although few
 * tests call initialize themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "memory_room.hpp"
#include "mcp/client.hpp"

namespace {

using mcp::McpError;
using mcp::McpServerConfig;
using mcp::TransportConfig;
namespace client = mcp::client;

// Offers the tools capability, without which list_tools would be refused before anything is sent.
constexpr const char* kInitOk =
    R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"fake","version":"1"}})";

McpServerConfig server(std::vector<std::string> steps) {
    McpServerConfig c;
    c.name = "fake";
    c.transport = TransportConfig{TransportConfig::Stdio{MCP_FAKE_CHILD, std::move(steps), std::nullopt}};
    return c;
}

// The handshake as the fake child checks it.
std::vector<std::string> handshake(const std::string& result = kInitOk) {
    // The result is pasted in whole, so a test can change the version or the capabilities and keep
    // the order: request, answer, then the client's notification, which gets no reply.
    return {"method:initialize", "reply:" + result, "method:notifications/initialized"};
}

// The first list is taken by value, so it can be extended in place while a caller's own list stays
// as it was.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<client::McpClient> one(std::vector<std::string> steps) {
    auto c = std::make_unique<client::McpClient>(mcp::transport::TransportOptions{std::chrono::seconds(10)});
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile in a
    // function that returns a pointer.
    EXPECT_TRUE(client::add_server(*c, "s", server(std::move(steps))));
    return c;
}

// The script holds a single handshake followed by two tool lists, so a client that shook hands
// again before the second list would send a method the child does not expect at that step.
TEST(McpClient, HandshakeOnceThenOnlyTheMethod) {
    auto c = one(plus(handshake(), {"method:tools/list", R"(reply:{"tools":[{"name":"a","inputSchema":{}}]})",
                                    "method:tools/list", R"(reply:{"tools":[]})"}));
    // Adding the server has not shaken hands yet, so there is no server info to give.
    EXPECT_FALSE(client::server_info(*c, "s"));
    auto tools = client::list_tools(*c, "s");
    ASSERT_TRUE(tools) << tools.error().message();
    // Stops here on a wrong size, since at(0) would throw on an empty list.
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ(tools->at(0).name, "a");
    EXPECT_EQ(client::server_info(*c, "s")->name, "fake");
    EXPECT_EQ(client::protocol_version(*c, "s"), "2025-11-25");
    auto again = client::list_tools(*c, "s");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
}

TEST(McpClient, HandshakeOutcomes) {
    // An older version that the client supports is accepted, and the session keeps the version the
    // server named rather than the newest one.
    auto old = one(handshake(R"({"protocolVersion":"2025-06-18","capabilities":{},"serverInfo":{"name":"f","version":"1"}})"));
    ASSERT_TRUE(client::initialize(*old, "s"));
    EXPECT_EQ(client::protocol_version(*old, "s"), "2025-06-18");

    // The script ends without the initialized notification, because the client gives up once it
    // has read the version.
    auto unsupported = one({"method:initialize",
                            R"(reply:{"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"f","version":"1"}})"});
    auto r = client::initialize(*unsupported, "s");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Protocol error: Unsupported protocol version '2024-11-05' (supported: 2025-11-25, 2025-06-18)");
    EXPECT_FALSE(client::server_info(*unsupported, "s"));
    // The transport is closed: another try fails at once instead of waiting for an answer.
    const auto t0 = std::chrono::steady_clock::now();
    auto again = client::initialize(*unsupported, "s");
    ASSERT_FALSE(again);
    // The kind tells the two failures apart: the first was about the protocol version, this one
    // comes from the closed transport.
    EXPECT_EQ(again.error().kind(), McpError::Kind::Transport) << again.error().message();
    // Five seconds is half of the ten that one() gives the client, so a call that waited out that
    // time would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

    // A say step sends a whole JSON-RPC line, newline included, where a reply step takes just the
    // result. An answer with an error member needs the former.
    auto refused = one({"method:initialize", R"(say:{"jsonrpc":"2.0","id":"{id}","error":{"code":-1,"message":"no"}})" "\n"});
    EXPECT_EQ(client::initialize(*refused, "s").error().message(), "Server error: Initialize failed: no");

    // The lookup by name fails first, so the child's empty script plays no part.
    auto unknown = one({});
    EXPECT_EQ(client::get_prompt(*unknown, "nope", "p").error().message(), "Configuration error: Server 'nope' not found");
}

// An empty capabilities object stops the three list calls inside the client, while call_tool goes
// out without regard to it.
TEST(McpClient, CapabilitiesGateTheListsOnly) {
    auto c = one(plus(handshake(R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"f","version":"1"}})"),
                      {"method:tools/call", R"(reply:{"content":[{"type":"text","text":"hi"}]})"}));
    EXPECT_EQ(client::list_tools(*c, "s").error().message(), "Protocol error: Server does not support tools");
    EXPECT_EQ(client::list_prompts(*c, "s").error().message(), "Protocol error: Server does not support prompts");
    EXPECT_EQ(client::list_resources(*c, "s").error().message(), "Protocol error: Server does not support resources");
    // Nothing was sent for those: the child's next step is the tool call.
    auto r = client::call_tool(*c, "s", "t");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(std::get<mcp::protocol::ToolContent::Text>(r->at(0).block).text, "hi");
}

TEST(McpClient, PagingAndItsBounds) {
    // The first page is asked for with {}, the second with the cursor.
    auto c = one(plus(handshake(), {"params:{}", R"(reply:{"tools":[{"name":"a","inputSchema":{}}],"nextCursor":"p2"})",
                                    R"(params:{"cursor":"p2"})", R"(reply:{"tools":[{"name":"b","inputSchema":{}}]})"}));
    // One call follows the cursor and joins the pages in the order received: a from the first, b
    // from the second, which has no nextCursor and so ends the list.
    auto tools = client::list_tools(*c, "s");
    ASSERT_TRUE(tools) << tools.error().message();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ(tools->at(0).name, "a");
    EXPECT_EQ(tools->at(1).name, "b");

    // The first answer gives cursor x, the client asks with it, and the second answer gives x
    // again. Following it could go on for ever, so the call fails and the caller gets no partial
    // list.
    auto loop = one(plus(handshake(), {"method:tools/list", R"(reply:{"tools":[],"nextCursor":"x"})", "method:tools/list",
                                       R"(reply:{"tools":[],"nextCursor":"x"})"}));
    EXPECT_EQ(client::list_tools(*loop, "s").error().message(), "Protocol error: Paging stopped: cursor 'x' repeated");
}

// 0 when, with 512 MiB of room beyond what this process holds, listing the tools of a server
// that answers page after page of 1 MiB each (384 MiB of text in all, several times that in
// records and allocator slack) stops with the paging error.
int long_list_stops_within_room() {
    // The codes tell the failures apart: 2 when the limit could not be set, 1 when the listing
    // succeeded, 3 when it failed with another message.
    if (!mcp::testing::limit_growth(std::size_t{512} << 20)) return 2;
    auto c = one(plus(handshake(), {"pages:384:1048576"}));
    auto tools = client::list_tools(*c, "s");
    if (tools) return 1;
    // 41943040 is 40 * 1048576, so with pages of 1 MiB the bound is passed after about forty of
    // the 384.
    return tools.error().message() == "Protocol error: Paging stopped: more than 41943040 bytes" ? 0 : 3;
}

TEST(McpClient, PagesPastTheListBoundAreNotKept) {
    // The threadsafe style runs the test program anew for the child instead of merely forking, so
    // the child does not start from a copy of a process that had other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The memory limit holds for a whole process, so it is set in the death test's child and the
    // other tests keep their room. _Exit makes the return value the exit status and skips static
    // destructors and exit handlers.
    EXPECT_EXIT(std::_Exit(long_list_stops_within_room()), testing::ExitedWithCode(0), "");
}

TEST(McpClient, AnswerShapes) {
    // The rows fix what wins: an error member beats a result beside it, and a null result counts
    // as missing. With isError set, a text block gives the message even when an image comes before
    // it, and a fixed text is used when there is no content. structuredContent beside an empty
    // content list comes back as a text block holding its JSON with sorted keys.
    struct Case {
        std::string reply;  // the raw answer line after the handshake
        std::string outcome;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"content":[]},"error":{"code":1,"message":"bad"}})",
         "Server error: Tool call failed: bad"},
        {R"({"jsonrpc":"2.0","id":"{id}"})", "Protocol error: Missing result in tool call response"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":null})", "Protocol error: Missing result in tool call response"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"isError":true,"content":[{"type":"image","data":"d","mimeType":"m"},{"type":"text","text":"bad"}]}})",
         "Server error: bad"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"isError":true}})", "Server error: Tool returned error"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"content":[],"structuredContent":{"b":1,"a":1}}})", "text {\"a\":1,\"b\":1}"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"content":[]}})", "empty"},
        {R"({"jsonrpc":"2.0","id":"{id}","result":{"content":5}})",
         "Serialization error: invalid type: integer `5`, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto cl = one(plus(handshake(), {"method:tools/call", "say:" + c.reply + "\n"}));
        auto r = client::call_tool(*cl, "s", "t", std::unordered_map<std::string, json::Value>{{"k", json::Value(1)}});
        // Folds the three outcomes into one string. The error is tested first because a failed
        // result has no list to look at.
        std::string got;
        if (!r) got = r.error().message();
        else if (r->empty()) got = "empty";
        else got = "text " + std::get<mcp::protocol::ToolContent::Text>(r->at(0).block).text;
        EXPECT_EQ(got, c.outcome) << c.reply;
    }
}

TEST(McpClient, ManagingSessions) {
    mcp::McpConfig config;
    config.servers["a"] = server({});
    config.servers["b"] = server({});
    config.servers["off"] = server({});
    // A disabled server may stay in the config but gets no session, so it is absent from the names
    // below.
    config.servers["off"].enabled = false;
    auto c = client::start_servers(config);
    ASSERT_TRUE(c);
    auto names = client::server_names(**c);
    // Sorted so that the comparison does not depend on the order in which sessions are listed.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // Removing a name that has no session still succeeds, so a caller need not check first.
    EXPECT_TRUE(client::remove_server(**c, "unknown"));
    EXPECT_TRUE(client::remove_server(**c, "a"));
    EXPECT_TRUE(client::add_server(**c, "b", server({})));  // replaces
    EXPECT_EQ(client::server_names(**c), std::vector<std::string>{"b"});
    EXPECT_TRUE(client::shutdown_all(**c));
    EXPECT_TRUE(client::server_names(**c).empty());

    // One server that cannot be started makes start_servers fail as a whole, although a and b in
    // the same config can be started.
    config.servers["bad"] = server({});
    std::get<TransportConfig::Stdio>(config.servers["bad"].transport.kind).command = "/nonexistent/pixora-mcp";
    auto failed = client::start_servers(config);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "IO error: No such file or directory");
}

}  // namespace
