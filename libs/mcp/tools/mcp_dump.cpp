// Prints, one per line, the messages that a peer must accept from us:
//   1. the initialize params that the client sends,
//   2. a tools/call request,
//   3. the "notifications/initialized" notification,
//   4. the initialize result that the server sends,
//   5. a tool result made by tool_result_from_json.
#include <cstdio>

#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

using namespace mcp::protocol;

int main() {
    InitializeRequest init{std::string(SUPPORTED_PROTOCOL_VERSIONS[0]),
                           ClientCapabilities{SamplingCapability{}, RootsCapability{false}, std::nullopt},
                           ClientInfo{"tov-mcp-client", "0.1.0", std::nullopt}};
    std::puts(json::to_json(initialize_request_to_json(init)).c_str());

    ToolCallRequest call{"search_photos", std::unordered_map<std::string, Value>{{"query", Value("beach")},
                                                                                  {"limit", Value(10)}}};
    std::puts(JsonRpcRequest::create("tools/call", tool_call_request_to_json(call)).to_json().c_str());

    std::puts(JsonRpcNotification::create("notifications/initialized", std::nullopt).to_json().c_str());

    ServerCapabilities caps;
    caps.tools = ToolsCapability{false};
    auto result = mcp::jsonrpc::initialize_response("2025-06-18", caps, ServerInfo{"pixoraserver", "0.1.0", std::nullopt});
    std::puts(json::to_json(initialize_response_to_json(result)).c_str());

    json::Object item;
    item.set("id", Value("a1"));
    item.set("caption", Value("Beach \"day\"\n"));
    item.set("width", Value(4032));
    json::Object tool_value;
    tool_value.set("items", Value(Value::Array{Value(std::move(item))}));
    tool_value.set("total", Value(1));
    std::puts(json::to_json(tool_call_response_to_json(tool_result_from_json(Value(std::move(tool_value))))).c_str());
    return 0;
}
