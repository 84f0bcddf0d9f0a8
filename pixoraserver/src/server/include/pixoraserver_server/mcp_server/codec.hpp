#pragma once
// Params of the MCP requests into records, results into JSON values, on the server side.
// Decoders take the params value and consume it (strings and argument values are moved);
// their error is the exact text the client gets in a -32602 answer. Encoders write
// objects with sorted keys and absent optional members left out.

#include <expected>
#include <string>

#include <json/value.hpp>
#include <mcp/protocol.hpp>

namespace pixoraserver::server::mcp_server {

template <class T>
using DecodeResult = std::expected<T, std::string>;
using EncodeResult = std::expected<json::Value, std::string>;

// Objects by member name (unknown members skipped), arrays by position; the texts are
// "invalid type: {found}, expected {what}", "invalid length {n}, expected {what}" and
// "missing field `{name}`".
DecodeResult<mcp::protocol::InitializeRequest> initialize_request_from_value(json::Value params);
DecodeResult<mcp::protocol::ToolCallRequest> tool_call_request_from_value(json::Value params);
DecodeResult<mcp::protocol::ClientCapabilities> client_capabilities_from_value(json::Value v);
DecodeResult<mcp::protocol::RootsCapability> roots_capability_from_value(json::Value v);
DecodeResult<mcp::protocol::ClientInfo> client_info_from_value(json::Value v);

// Capabilities are written without null members ({"tools":{"listChanged":false}}): the
// SDK's clients refuse a null capability.
EncodeResult initialize_response_to_value(mcp::protocol::InitializeResponse r);
EncodeResult tool_list_response_to_value(mcp::protocol::ToolListResponse r);
EncodeResult tool_call_response_to_value(mcp::protocol::ToolCallResponse r);

}  // namespace pixoraserver::server::mcp_server
