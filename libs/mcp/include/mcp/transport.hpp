#pragma once
// How the MCP client reaches one server: a child process spoken to over its
// standard input and output, one JSON-RPC message per line.
//
// Every operation takes the transport for exclusive use (the client sessions
// hold it under their lock).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mcp/config.hpp"
#include "mcp/error.hpp"
#include "mcp/protocol.hpp"

namespace mcp::transport {

class McpTransport {
public:
    virtual ~McpTransport() = default;

    // Sends a request and waits for its answer.
    virtual std::expected<protocol::JsonRpcResponse, McpError> request(const protocol::JsonRpcRequest& req) = 0;
    // Queues a notification; does not wait for it to be written.
    virtual std::expected<void, McpError> notify(const protocol::JsonRpcNotification& n) = 0;
    // A notification the server sent, if one is waiting; never waits.
    virtual std::expected<std::optional<protocol::JsonRpcNotification>, McpError> try_recv_notification() = 0;
    // Ends the connection (for a child: kills it and waits for it).
    virtual std::expected<void, McpError> close() = 0;
    // The negotiated protocol version, for transports that send it along.
    virtual void set_protocol_version(std::string version) = 0;
};

// The longest line taken from a child; a longer one is dropped unread into memory.
inline constexpr std::size_t kMaxLineBytes = 10485760;
// Answers and notifications kept waiting at most; beyond, the oldest go.
inline constexpr std::size_t kMaxQueued = 1024;

struct TransportOptions {
    // How long a request waits for its answer from a child.
    std::chrono::milliseconds stdio_request_timeout{30000};
};

// A transport for one configured server. A child process is started here; an
// HTTP server is reached only when a request is made.
std::expected<std::unique_ptr<McpTransport>, McpError> make_transport(
    const TransportConfig& config, const std::unordered_map<std::string, std::string>& env,
    const TransportOptions& options = {});

// A child process from its command line; the environment is ours with `env` laid over it.
std::expected<std::unique_ptr<McpTransport>, McpError> make_stdio_transport(
    const TransportConfig::Stdio& config, const std::unordered_map<std::string, std::string>& env,
    const TransportOptions& options = {});

// A streamable-HTTP endpoint; never fails and connects to nothing yet. The
// time-out bounds each whole exchange (30000 ms when not configured).
std::unique_ptr<McpTransport> make_http_transport(const TransportConfig::Http& config);

}  // namespace mcp::transport
