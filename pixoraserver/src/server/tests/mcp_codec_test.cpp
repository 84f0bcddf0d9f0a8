// The endpoint's pure pieces: result encoding, the write-scope rule, the full-text query
// and the item object.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/writer.hpp>

#include "pixoraserver_server/mcp_server.hpp"

namespace {

namespace ms = pixoraserver::server::mcp_server;
namespace protocol = mcp::protocol;
using json::Value;

std::string encoded(const ms::EncodeResult& r) { return r ? json::to_json(*r) : "error: " + r.error(); }

TEST(McpCodec, EncodingLeavesAbsentMembersOut) {
    protocol::ToolCallResponse r;
    EXPECT_EQ(encoded(ms::tool_call_response_to_value(r)), R"({"content":[]})");
    r.content.push_back(protocol::ToolContent{protocol::ToolContent::Text{"t"}});
    EXPECT_EQ(encoded(ms::tool_call_response_to_value(r)), R"({"content":[{"text":"t","type":"text"}]})");
    r.is_error = false;
    r.structured_content = Value();
    EXPECT_EQ(encoded(ms::tool_call_response_to_value(r)),
              R"({"content":[{"text":"t","type":"text"}],"isError":false,"structuredContent":null})");

    protocol::Tool bare;
    bare.name = "n";
    bare.input_schema = Value(json::Object{});
    protocol::ToolListResponse list;
    EXPECT_EQ(encoded(ms::tool_list_response_to_value(list)), R"({"tools":[]})");
    list.tools.push_back(bare);
    EXPECT_EQ(encoded(ms::tool_list_response_to_value(list)), R"({"tools":[{"inputSchema":{},"name":"n"}]})");

    protocol::InitializeResponse init{"2025-11-25", {}, protocol::ServerInfo{"s", "1", std::nullopt}};
    EXPECT_EQ(encoded(ms::initialize_response_to_value(init)),
              R"({"capabilities":{},"protocolVersion":"2025-11-25","serverInfo":{"name":"s","version":"1"}})");

    auto error = ms::response_to_json(ms::invalid_params(Value(std::uint64_t{3}), "bad"));
    EXPECT_EQ(encoded(error), R"({"error":{"code":-32602,"message":"bad"},"id":3,"jsonrpc":"2.0"})");
    EXPECT_EQ(encoded(ms::response_to_json(ms::internal_error(Value(), "x"))),
              R"({"error":{"code":-32603,"message":"x"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(encoded(ms::response_to_json(ms::finish_tool_call(Value("a"), protocol::ToolCallResponse{}))),
              R"({"id":"a","jsonrpc":"2.0","result":{"content":[]}})");
}

TEST(McpCodec, WriteScope) {
    struct Case {
        const char* scopes;
        bool write;
    };
    for (const auto& c : {Case{"read,write", true}, Case{"write", true}, Case{"write,read", true},
                          Case{",write,", true}, Case{"read, write", false}, Case{"Write", false},
                          Case{"", false}, Case{"read", false}, Case{"writes", false}, Case{"read;write", false}}) {
        EXPECT_EQ(ms::has_write_scope(c.scopes), c.write) << c.scopes;
    }
}

TEST(McpCodec, FullTextQuery) {
    struct Case {
        const char* text;
        const char* query;
    };
    for (const auto& c : {Case{"red car", R"("red"* "car"*)"}, Case{"  red \t\n car  ", R"("red"* "car"*)"},
                          Case{"\"hi\"", R"("hi"*)"}, Case{"a\"b", R"("ab"*)"}, Case{"", ""}, Case{"   ", ""},
                          Case{"x\u00a0y\u3000z", R"("x"* "y"* "z"*)"}, Case{"NEAR(", R"("NEAR("*)"},
                          Case{"\"", R"(""*)"}, Case{"caf\u00e9", "\"caf\u00e9\"*"}}) {
        EXPECT_EQ(ms::tools::fts_query(c.text), c.query) << c.text;
    }
}

TEST(McpCodec, ItemObject) {
    pixoraserver_types::ItemRow row;
    row.id = "i";
    row.kind = pixoraserver_types::ItemKind::Video;
    row.taken_at = -5;
    row.lat = std::numeric_limits<double>::quiet_NaN();
    row.lon = std::numeric_limits<double>::infinity();
    row.caption = "";
    row.duration_ms = 7;
    row.owner = "not shown";
    row.orig_hash = "not shown";
    EXPECT_EQ(json::to_json(ms::tools::item_json(row)),
              R"({"camera":null,"caption":"","duration_ms":7,"favorite":false,"filename":null,"height":null,)"
              R"("id":"i","kind":"video","lat":null,"lon":null,"taken_at":-5,"width":null})");
    row.deleted_at = 1;
    EXPECT_EQ(ms::tools::photo_info_json(row).error(), "no such item");
    EXPECT_EQ(ms::tools::photo_info_json(std::nullopt).error(), "no such item");
}

}  // namespace
