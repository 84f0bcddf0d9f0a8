#pragma once
// The MCP endpoint, POST /mcp. It checks its bearer token and body size itself; the
// JSON-RPC side comes with the MCP server.

#include <cstddef>

#include <httplib/request.hpp>
#include <httplib/response.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::mcp_server {

inline constexpr std::size_t kMaxBodyBytes = 262144;

// 401 {"error":"bearer token required"} without a live token (of either kind),
// 413 {"error":"request body too large"} above kMaxBodyBytes.
httplib::Response handle_post(const ServerState& state, const httplib::Request& req);

}  // namespace pixoraserver::server::mcp_server
