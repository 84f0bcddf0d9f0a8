#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "test_support.hpp"

namespace {

using namespace mcp::protocol;
using mcp::testing::check_reader;
using mcp::testing::value;

TEST(Initialize, VersionNegotiation) {
    struct Case {
        std::string_view asked, answered;
    } cases[] = {
        {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2025-11-25"},
        {"", "2025-11-25"},           {"2025-06-18 ", "2025-11-25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mcp::jsonrpc::negotiate_version(c.asked), c.answered);
        auto r = mcp::jsonrpc::initialize_response(c.asked, ServerCapabilities{}, ServerInfo{"s", "1", std::nullopt});
        EXPECT_EQ(r.protocol_version, c.answered);
    }
}

TEST(Initialize, WrittenForms) {
    ClientCapabilities both{SamplingCapability{}, RootsCapability{false}, std::nullopt};
    EXPECT_EQ(json::to_json(client_capabilities_to_json(both)), R"({"roots":{"listChanged":false},"sampling":{}})");
    EXPECT_EQ(json::to_json(client_capabilities_to_json(ClientCapabilities{})), R"({"roots":null,"sampling":null})");
    ClientCapabilities all{SamplingCapability{}, RootsCapability{true}, ElicitationCapability{}};
    EXPECT_EQ(json::to_json(client_capabilities_to_json(all)),
              R"({"elicitation":{},"roots":{"listChanged":true},"sampling":{}})");

    // Absent server capabilities are left out: a client refuses a null capability.
    ServerCapabilities tools;
    tools.tools = ToolsCapability{false};
    EXPECT_EQ(json::to_json(server_capabilities_to_json(tools)), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::to_json(server_capabilities_to_json(ServerCapabilities{})), "{}");
    ServerCapabilities every{ResourcesCapability{true, false}, ToolsCapability{true}, PromptsCapability{false},
                             LoggingCapability{}, CompletionsCapability{}};
    EXPECT_EQ(json::to_json(server_capabilities_to_json(every)),
              R"({"completions":{},"logging":{},"prompts":{"listChanged":false},)"
              R"("resources":{"listChanged":false,"subscribe":true},"tools":{"listChanged":true}})");

    EXPECT_EQ(json::to_json(client_info_to_json(ClientInfo{"c", "1", std::nullopt})), R"({"name":"c","version":"1"})");
    EXPECT_EQ(json::to_json(server_info_to_json(ServerInfo{"s", "2", "T"})), R"({"name":"s","title":"T","version":"2"})");

    InitializeRequest req{"2025-11-25", both, ClientInfo{"tov-mcp-client", "0.1.0", std::nullopt}};
    EXPECT_EQ(json::to_json(initialize_request_to_json(req)),
              R"({"capabilities":{"roots":{"listChanged":false},"sampling":{}},)"
              R"("clientInfo":{"name":"tov-mcp-client","version":"0.1.0"},"protocolVersion":"2025-11-25"})");
    // What the client writes, the server reads back unchanged.
    EXPECT_EQ(*initialize_request_from_json(initialize_request_to_json(req)), req);
    InitializeResponse resp{"2025-11-25", every, ServerInfo{"s", "2", std::nullopt}};
    EXPECT_EQ(*initialize_response_from_json(initialize_response_to_json(resp)), resp);
}

TEST(Initialize, ServerCapabilitiesRead) {
    check_reader(server_capabilities_from_json,
                 {
                     {"{}", "ok"},
                     {R"({"tools":null})", "ok"},
                     {R"({"tools":{}})", "ok"},
                     {R"({"tools":{"listChanged":null}})", "invalid type: null, expected a boolean"},
                     {R"({"logging":{"level":"debug"}})", "ok"},
                     {R"({"logging":[]})", "ok"},
                     {R"({"logging":[1]})", "invalid length 1, expected fewer elements in array"},
                     {R"({"logging":"x"})", "invalid type: string \"x\", expected struct LoggingCapability"},
                     {R"({"tools":true})", "invalid type: boolean `true`, expected struct ToolsCapability"},
                     {R"({"resources":{"subscribe":1}})", "invalid type: integer `1`, expected a boolean"},
                     {R"([null,{"listChanged":true}])", "ok"},
                     {"[null,null,null,null,null]", "ok"},
                     {"[null,null,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
                     {"null", "invalid type: null, expected struct ServerCapabilities"},
                     {R"({"experimental":{"x":1},"completions":{}})", "ok"},
                 });
    auto caps = *server_capabilities_from_json(value(R"([null,{"listChanged":true}])"));
    EXPECT_EQ(caps.tools, ToolsCapability{true});
    EXPECT_FALSE(caps.resources || caps.prompts || caps.logging || caps.completions);
    EXPECT_EQ(server_capabilities_from_json(value(R"({"tools":{}})"))->tools, ToolsCapability{false});
    EXPECT_FALSE(server_capabilities_from_json(value(R"({"tools":null})"))->tools);
    EXPECT_TRUE(server_capabilities_from_json(value(R"({"logging":[]})"))->logging);
    EXPECT_EQ(*resources_capability_from_json(value(R"({"subscribe":true})")), (ResourcesCapability{true, false}));
    EXPECT_EQ(*roots_capability_from_json(value("{}")), RootsCapability{false});
}

TEST(Initialize, RecordsRead) {
    check_reader(initialize_response_from_json,
                 {
                     {R"({"protocolVersion":"2025-11-25","capabilities":{},"serverInfo":{"name":"s","version":"1"}})",
                      "ok"},
                     {R"({"protocolVersion":"2025-11-25","capabilities":{}})", "missing field `serverInfo`"},
                     {R"({"protocolVersion":"v","capabilities":null,"serverInfo":{"name":"s","version":"1"}})",
                      "invalid type: null, expected struct ServerCapabilities"},
                     {R"({"protocolVersion":"v","capabilities":{},"serverInfo":null})",
                      "invalid type: null, expected struct ServerInfo"},
                     {R"(["v",{},["s","1"]])", "ok"},
                     {R"(["v",{}])", "invalid length 2, expected struct InitializeResponse with 3 elements"},
                     {R"(["v",{},["s","1"],1])", "invalid length 4, expected fewer elements in array"},
                 });
    check_reader(server_info_from_json, {
                                            {R"(["srv","1.0"])", "ok"},
                                            {R"(["srv"])", "invalid length 1, expected struct ServerInfo with 3 elements"},
                                            {R"({"name":"s","version":"1","title":null})", "ok"},
                                            {R"({"name":"s"})", "missing field `version`"},
                                            {R"({"version":"1"})", "missing field `name`"},
                                            {R"({"name":1,"version":"1"})", "invalid type: integer `1`, expected a string"},
                                        });
    EXPECT_FALSE(server_info_from_json(value(R"(["srv","1.0"])"))->title);
    check_reader(initialize_request_from_json,
                 {
                     {R"({"protocolVersion":"v","capabilities":{},"clientInfo":{"name":"c","version":"1"}})", "ok"},
                     {R"({"protocolVersion":"v","capabilities":{}})", "missing field `clientInfo`"},
                     // Members are walked in key order: "capabilities" is met before "protocolVersion".
                     {R"({"protocolVersion":1,"capabilities":2})", "invalid type: integer `2`, expected struct ClientCapabilities"},
                     {R"({"protocolVersion":"x","capabilities":null,"clientInfo":{"name":"c","version":"1"}})",
                      "invalid type: null, expected struct ClientCapabilities"},
                 });
    auto empty_caps = initialize_request_from_json(
        value(R"({"protocolVersion":"v","capabilities":{},"clientInfo":{"name":"c","version":"1"}})"));
    EXPECT_EQ(empty_caps->capabilities, ClientCapabilities{});
    check_reader(client_capabilities_from_json,
                 {
                     {R"({"roots":{}})", "ok"},
                     {R"({"roots":{"listChanged":null}})", "invalid type: null, expected a boolean"},
                     {R"({"roots":[true,false]})", "invalid length 2, expected fewer elements in array"},
                     {R"({"roots":null})", "ok"},
                     {R"({"sampling":[]})", "ok"},
                     {R"({"sampling":{"x":1}})", "ok"},
                     {R"({"sampling":[1]})", "invalid length 1, expected fewer elements in array"},
                     {R"({"elicitation":5})", "invalid type: integer `5`, expected struct ElicitationCapability"},
                 });
}

}  // namespace
