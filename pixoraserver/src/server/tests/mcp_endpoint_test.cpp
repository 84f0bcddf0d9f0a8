// POST /mcp against the real server program: authentication, body limits, JSON-RPC
// framing, the methods, the catalogue and the decoding of params.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_fixture.hpp"
#include "pixoraserver_server/mcp_server.hpp"

namespace {

using mcp_test::McpLibrary;
using mcp_test::parse;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
constexpr const char* kPong = R"({"id":7,"jsonrpc":"2.0","result":{}})";
constexpr const char* kUnauthorized = R"({"error":"bearer token required"})";

server_test::Answer post_with(const McpLibrary& lib, std::string_view header_lines, std::string_view body) {
    return server_test::http(lib.port(), "POST", "/mcp", body, header_lines);
}

TEST(McpEndpoint, BearerTokens) {
    McpLibrary lib;
    struct Case {
        const char* what;
        std::string headers;
        int code;
        std::string body;
    };
    const std::vector<Case> cases{
        {"no header", "", 401, kUnauthorized},
        {"Bearer without space", "Authorization: Bearer" + lib.read + "\r\n", 401, kUnauthorized},
        {"lower-case scheme", "Authorization: bearer " + lib.read + "\r\n", 401, kUnauthorized},
        {"Basic", "Authorization: Basic YWxpY2U6YWxpY2UgcGFzc3dvcmQ=\r\n", 401, kUnauthorized},
        {"empty token", "Authorization: Bearer \r\n", 401, kUnauthorized},
        {"blank before token", "Authorization: Bearer  " + lib.read + "\r\n", 401, kUnauthorized},
        {"unknown token", "Authorization: Bearer " + std::string(64, 'a') + "\r\n", 401, kUnauthorized},
        {"revoked", "Authorization: Bearer " + lib.revoked + "\r\n", 401, kUnauthorized},
        {"not UTF-8", "Authorization: Bearer \xff" + lib.read + "\r\n", 401, kUnauthorized},
        {"upper-case header name", "AUTHORIZATION: Bearer " + lib.read + "\r\n", 200, kPong},
        {"mcp token", "Authorization: Bearer " + lib.read + "\r\n", 200, kPong},
        {"device token", "Authorization: Bearer " + lib.device + "\r\n", 200, kPong},
    };
    for (const auto& c : cases) {
        const auto a = post_with(lib, c.headers, kPing);
        EXPECT_EQ(a.code, c.code) << c.what;
        EXPECT_EQ(a.body, c.body) << c.what;
        EXPECT_EQ(a.header("Content-Type"), "application/json") << c.what;
    }
    // No token ever reaches the log.
    const auto log = lib.server_log();
    for (const auto* t : {&lib.read, &lib.read_write, &lib.revoked, &lib.device})
        EXPECT_EQ(log.find(*t), std::string::npos);
}

TEST(McpEndpoint, BodiesAndFraming) {
    McpLibrary lib;
    // Exactly at the limit is parsed; one byte more is refused, but only for a known caller.
    std::string at_limit = kPing;
    at_limit.append(pixoraserver::server::mcp_server::kMaxBodyBytes - at_limit.size(), ' ');
    auto a = lib.post(lib.read, at_limit);
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body, kPong);
    a = lib.post(lib.read, at_limit + " ");
    EXPECT_EQ(a.status_line, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(a.body, R"({"error":"request body too large"})");
    a = lib.post("", at_limit + " ");
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, kUnauthorized);

    a = lib.post(lib.read, "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"\xff\"}");
    EXPECT_EQ(a.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(a.body.starts_with("\"request body is not valid UTF-8: ")) << a.body;
    EXPECT_TRUE(parse(a.body).is_string());

    struct Case {
        const char* body;
        int code;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"{", 400, ""},
        {"[]", 400,
         R"j({"error":{"code":-32600,"message":"Invalid request: expected a JSON-RPC object (batching is not supported)"},"id":null,"jsonrpc":"2.0"})j"},
        {R"({"jsonrpc": "2.0", "method": "initialize"})", 202, "{}"},
        {R"({"jsonrpc": "2.0", "id": null, "method": "tools/call"})", 202, "{}"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, "{}"},
        {kPing, 200, kPong},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":[1]})", 200, R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 200, R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"Ping"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})", 200,
         R"({"error":{"code":-32602,"message":"invalid type: null, expected struct InitializeRequest"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", 200,
         R"({"error":{"code":-32602,"message":"invalid type: null, expected struct ToolCallRequest"},"id":4,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        a = lib.post(lib.read, c.body);
        EXPECT_EQ(a.code, c.code) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(a.body, c.answer) << c.body;
        }
    }
    a = lib.post(lib.read, "{");
    const auto v = parse(a.body);
    EXPECT_EQ(mcp_test::compact(*v.find("id")), "null");
    EXPECT_EQ(mcp_test::compact(*v.find("error")->find("code")), "-32700");
    EXPECT_TRUE(v.find("error")->find("message")->as_string()->starts_with("Parse error: "));
}

TEST(McpEndpoint, InitializeAnswersTheVersionAndCapabilities) {
    McpLibrary lib;
    const std::string info = R"("capabilities":{},"clientInfo":{"name":"c","version":"1"})";
    auto v = lib.rpc(lib.read, "initialize", R"({"protocolVersion":"2025-06-18",)" + info + "}");
    EXPECT_EQ(mcp_test::compact(v),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
              R"("protocolVersion":"2025-06-18","serverInfo":{"name":"pixoraserver","title":"pixora","version":"0.2.0"}}})");
    for (const char* asked : {"2025-11-25", "2024-11-05", "x"}) {
        v = lib.rpc(lib.read, "initialize", R"({"protocolVersion":")" + std::string(asked) + "\"," + info + "}");
        EXPECT_EQ(*v.find("result")->find("protocolVersion")->as_string(), "2025-11-25") << asked;
    }
}

TEST(McpEndpoint, CatalogueDependsOnTheWriteScope) {
    McpLibrary lib;
    const std::string search =
        R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"Search the photo library. All filters optional and combined with AND.",)"
        R"("inputSchema":{"properties":{"album":{"description":"Album title substring","type":"string"},"favorite":{"type":"boolean"},)"
        R"j("kind":{"enum":["photo","video"],"type":"string"},"limit":{"description":"Max results (default 50, cap 500)","type":"integer"},)j"
        R"("tag":{"description":"Exact tag name","type":"string"},"taken_after":{"description":"UTC epoch seconds","type":"integer"},)"
        R"("taken_before":{"description":"UTC epoch seconds","type":"integer"},"text":{"description":"Matches filename, caption, or camera","type":"string"}},)"
        R"("type":"object"},"name":"search_photos"})";
    const std::string albums =
        R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"List albums with item counts.",)"
        R"("inputSchema":{"properties":{},"type":"object"},"name":"list_albums"})";
    const std::string info =
        R"({"annotations":{"openWorldHint":false,"readOnlyHint":true},"description":"One item's full metadata by id.",)"
        R"("inputSchema":{"properties":{"id":{"description":"Item id from search_photos","type":"string"}},"required":["id"],"type":"object"},"name":"get_photo_info"})";
    const std::string write_hints =
        R"("annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)";
    const std::string create = "{" + write_hints +
                               R"("description":"Create a new album.","inputSchema":{"properties":{"title":{"type":"string"}},"required":["title"],"type":"object"},"name":"create_album"})";
    const std::string add =
        "{" + write_hints +
        R"("description":"Add an item to an album.","inputSchema":{"properties":{"album_id":{"type":"string"},"item_id":{"type":"string"}},"required":["album_id","item_id"],"type":"object"},"name":"add_to_album"})";
    const std::string three = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + search + "," + albums + "," + info + "]}}";
    const std::string five =
        R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + search + "," + albums + "," + info + "," + create + "," + add + "]}}";
    struct Case {
        const std::string* token;
        const std::string* golden;
    };
    for (const auto& c : {Case{&lib.read, &three}, Case{&lib.no_scopes, &three}, Case{&lib.read_blank, &three},
                          Case{&lib.read_write, &five}, Case{&lib.device, &five}}) {
        // A cursor is not looked at.
        EXPECT_EQ(mcp_test::compact(lib.rpc(*c.token, "tools/list", R"({"cursor":"x"})")), *c.golden);
    }
}

TEST(McpEndpoint, ParamsDecoding) {
    McpLibrary lib;
    const std::string ok;  // accepted
    struct Case {
        const char* method;
        const char* params;
        std::string error;
    };
    const std::vector<Case> cases{
        {"initialize", "7", "invalid type: integer `7`, expected struct InitializeRequest"},
        {"initialize", "\"x\"", R"(invalid type: string "x", expected struct InitializeRequest)"},
        {"initialize", "[]", "invalid length 0, expected struct InitializeRequest with 3 elements"},
        {"initialize", R"(["2025-06-18", {}, {"name": "c", "version": "1"}])", ok},
        {"initialize", R"(["2025-06-18", {}, {"name": "c", "version": "1"}, null])",
         "invalid length 4, expected fewer elements in array"},
        {"initialize", R"({"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "c"}})",
         "missing field `version`"},
        {"initialize", R"({"capabilities": {}, "clientInfo": {"name": "c", "version": "1"}})",
         "missing field `protocolVersion`"},
        {"initialize", "{}", "missing field `protocolVersion`"},
        {"initialize", R"({"protocolVersion": 5, "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}})",
         "invalid type: integer `5`, expected a string"},
        {"initialize", R"({"protocolVersion": 1, "capabilities": 2})",
         "invalid type: integer `2`, expected struct ClientCapabilities"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": null, "clientInfo": {"name": "c", "version": "1"}})",
         "invalid type: null, expected struct ClientCapabilities"},
        {"initialize",
         R"({"_meta": 1, "protocolVersion": "x", "capabilities": {"experimental": {}}, "clientInfo": {"name": "c", "version": "1"}})",
         ok},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"roots": {}}, "clientInfo": ["c", "1"]})", ok},
        {"initialize",
         R"({"protocolVersion": "x", "capabilities": {"roots": {"listChanged": null}}, "clientInfo": ["c", "1"]})",
         "invalid type: null, expected a boolean"},
        {"initialize",
         R"({"protocolVersion": "x", "capabilities": {"roots": [true, false]}, "clientInfo": ["c", "1"]})",
         "invalid length 2, expected fewer elements in array"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"roots": null}, "clientInfo": ["c", "1"]})", ok},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"sampling": []}, "clientInfo": ["c", "1"]})", ok},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"sampling": {"x": 1}}, "clientInfo": ["c", "1"]})",
         ok},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"sampling": [1]}, "clientInfo": ["c", "1"]})",
         "invalid length 1, expected fewer elements in array"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {"sampling": true}, "clientInfo": ["c", "1"]})",
         "invalid type: boolean `true`, expected struct SamplingCapability"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": [null, null, null, null], "clientInfo": ["c", "1"]})",
         "invalid length 4, expected fewer elements in array"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {}, "clientInfo": ["c"]})",
         "invalid length 1, expected struct ClientInfo with 3 elements"},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {}, "clientInfo": {"name": "c", "version": "1", "title": null}})",
         ok},
        {"initialize", R"({"protocolVersion": "x", "capabilities": {}, "clientInfo": {"name": "c", "version": "1", "title": 7}})",
         "invalid type: integer `7`, expected a string"},
        {"tools/call", R"({"name": "list_albums"})", ok},
        {"tools/call", R"({"name": "list_albums", "arguments": null})", ok},
        {"tools/call", R"({"name": "x", "arguments": []})", "invalid type: sequence, expected a map"},
        {"tools/call", R"(["x"])", "invalid length 1, expected struct ToolCallRequest with 2 elements"},
        {"tools/call", R"(["list_albums", null])", ok},
        {"tools/call", R"({"arguments": {}})", "missing field `name`"},
        {"tools/call", R"({"name": 1.0})", "invalid type: floating point `1.0`, expected a string"},
    };
    for (const auto& c : cases) {
        const auto v = lib.rpc(lib.read, c.method, c.params);
        const json::Value* error = v.find("error");
        if (c.error.empty()) {
            EXPECT_FALSE(error) << c.method << " " << c.params << ": " << mcp_test::compact(v);
            continue;
        }
        ASSERT_TRUE(error) << c.params;
        EXPECT_EQ(mcp_test::compact(*error->find("code")), "-32602") << c.params;
        EXPECT_EQ(*error->find("message")->as_string(), c.error) << c.params;
        EXPECT_EQ(error->as_object()->size(), 2u) << c.params;
    }
    // A repeated key keeps the last value: the name "b" is called.
    auto a = lib.post(lib.read, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a","name":"b"}})");
    EXPECT_EQ(mcp_test::result_text(*parse(a.body).find("result")), "unknown tool: b");
}

TEST(McpEndpoint, StoreFailureDuringTheTokenLookupIsNoUnauthorized) {
    McpLibrary lib;
    auto conn = pixoraserver::repo::db::connect(lib.db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("DROP TABLE device_tokens"));
    const auto a = lib.post(lib.read, kPing);
    EXPECT_EQ(a.code, 500) << a.raw;
    EXPECT_EQ(lib.post("", kPing).code, 401);
}

}  // namespace
