#pragma once
// The server side of JSON-RPC 2.0: one request body to a request or a
// notification (or a finished error response), and the response builders.
// Pure functions; any thread may call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mcp/protocol.hpp"

namespace mcp::jsonrpc {

using protocol::JsonRpcResponse;
using protocol::Value;

inline constexpr std::int32_t PARSE_ERROR = -32700;
inline constexpr std::int32_t INVALID_REQUEST = -32600;
inline constexpr std::int32_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int32_t INVALID_PARAMS = -32602;
inline constexpr std::int32_t INTERNAL_ERROR = -32603;

// A request: the id as received (a number or a string). A "params" member
// holding null is kept as a present null.
struct IncomingRequest {
    Value id;
    std::string method;
    std::optional<Value> params;
    bool operator==(const IncomingRequest&) const = default;
};

// A message without id (or with a null id): answered without a response.
struct IncomingNotification {
    std::string method;
    std::optional<Value> params;
    bool operator==(const IncomingNotification&) const = default;
};

using IncomingMessage = std::variant<IncomingRequest, IncomingNotification>;

// One POST body (valid UTF-8) to a message, or the error response to send.
// A repeated key keeps its last value.
std::expected<IncomingMessage, JsonRpcResponse> parse_request(std::string_view body);

JsonRpcResponse success_response(Value id, Value result);
JsonRpcResponse error_response(Value id, std::int32_t code, std::string message);
// -32601 "Method not found: {method}".
JsonRpcResponse method_not_found(Value id, std::string_view method);

// "2025-06-18" when asked for exactly that, otherwise "2025-11-25".
std::string negotiate_version(std::string_view requested);
protocol::InitializeResponse initialize_response(std::string_view requested, protocol::ServerCapabilities capabilities,
                                                 protocol::ServerInfo server_info);

}  // namespace mcp::jsonrpc
