#pragma once
// The MCP endpoint, POST /mcp: a bearer token, one JSON-RPC message per body, one JSON
// answer per request. No sessions: every request stands alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <httplib/router.hpp>
#include <json/value.hpp>
#include <mcp/protocol.hpp>

#include "pixoraserver_server/mcp_server/codec.hpp"
#include "pixoraserver_server/mcp_server/tools.hpp"

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::mcp_server {

inline constexpr std::size_t kMaxBodyBytes = 262144;

// The handler of "POST /mcp"; it holds its own reference to the state.
httplib::RouteHandlerPtr route_handler(std::shared_ptr<ServerState> state);

// Every outcome is an HTTP answer:
//   401 {"error":"bearer token required"}  no "Bearer " token, or no live token of either kind
//   500 (the store's error answer)         the token lookup failed
//   413 {"error":"request body too large"} above kMaxBodyBytes (checked after the token)
//   400 "request body is not valid UTF-8: …" (a JSON string)
//   400 a JSON-RPC -32700 / -32600 error   the body is not one JSON-RPC request
//   202 {}                                  a notification
//   200 a JSON-RPC response                 everything else, errors of methods included
httplib::Response handle_post(ServerState& state, const httplib::Request& req);

// Whether a comma-separated scopes text has a piece exactly "write" (no trimming).
bool has_write_scope(std::string_view scopes);

// {"error"?, "id", "jsonrpc", "result"?}; "id" is always written, null included.
EncodeResult response_to_json(mcp::protocol::JsonRpcResponse response);

// The tool result as the success result for `id`, or -32603 when it cannot be encoded.
mcp::protocol::JsonRpcResponse finish_tool_call(json::Value id, mcp::protocol::ToolCallResponse result);
mcp::protocol::JsonRpcResponse internal_error(json::Value id, std::string message);
mcp::protocol::JsonRpcResponse invalid_params(json::Value id, std::string message);

}  // namespace pixoraserver::server::mcp_server
