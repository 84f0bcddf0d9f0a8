/*
 * Stateless adapters between JSON values and the MCP protocol types: request parts are decoded
 * from a value, responses are encoded into one. Each conversion is done by the matching
 * mcp::protocol function, whose result, error included, is returned unchanged for the caller to
 * turn into a JSON-RPC answer.
 */
#include "pixoraserver_server/mcp_server/codec.hpp"

#include <utility>

namespace pixoraserver::server::mcp_server {

namespace protocol = mcp::protocol;

DecodeResult<protocol::InitializeRequest> initialize_request_from_value(json::Value params) {
    return protocol::initialize_request_from_json(params);
}

// The value is handed on as an rvalue, so the arguments can be taken out of it rather than copied.
DecodeResult<protocol::ToolCallRequest> tool_call_request_from_value(json::Value params) {
    return protocol::tool_call_request_from_json(std::move(params));
}

DecodeResult<protocol::ClientCapabilities> client_capabilities_from_value(json::Value v) {
    return protocol::client_capabilities_from_json(v);
}

DecodeResult<protocol::RootsCapability> roots_capability_from_value(json::Value v) {
    return protocol::roots_capability_from_json(v);
}

DecodeResult<protocol::ClientInfo> client_info_from_value(json::Value v) { return protocol::client_info_from_json(v); }

EncodeResult initialize_response_to_value(protocol::InitializeResponse r) {
    return protocol::initialize_response_to_json(r);
}

EncodeResult tool_list_response_to_value(protocol::ToolListResponse r) { return protocol::tool_list_response_to_json(r); }

EncodeResult tool_call_response_to_value(protocol::ToolCallResponse r) {
    return protocol::tool_call_response_to_json(std::move(r));
}

}  // namespace pixoraserver::server::mcp_server
