#pragma once
// The MCP client offered to an embedding application: one session per
// configured server, the handshake on a session's first use, and the client
// side of the tool, prompt and resource methods.
//
// Every operation that talks to a server or changes the client takes it for
// exclusive use; the accessors share it.

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/error.hpp"
#include "mcp/protocol.hpp"
#include "mcp/transport.hpp"

namespace mcp::client {

inline constexpr std::string_view CLIENT_NAME = "tov-mcp-client";
inline constexpr std::string_view CLIENT_VERSION = "0.1.0";
// A server whose list answers never stop is cut off here rather than followed forever.
inline constexpr std::size_t kMaxPages = 1000;
// A list's pages together hold at most this much JSON text, however many pages there are:
// pages of the longest message each would otherwise keep gigabytes.
inline constexpr std::size_t kMaxListBytes = 4 * transport::kMaxLineBytes;

struct ServerSession {
    McpServerConfig config;
    std::unique_ptr<transport::McpTransport> transport;
    bool initialized = false;
    std::optional<protocol::ServerInfo> server_info;
    std::optional<std::string> protocol_version;
    std::optional<protocol::ServerCapabilities> capabilities;
};

class McpClient {
public:
    McpClient() = default;
    explicit McpClient(transport::TransportOptions options) : options_(options) {}
    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    // Closes every session, ignoring the outcome.
    ~McpClient();

private:
    friend struct Access;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, ServerSession> sessions_;
    transport::TransportOptions options_;
};

template <class T>
using Result = std::expected<T, McpError>;

// A client with a session for every enabled server of the configuration, keyed
// by the server's key; no handshake yet. On a failure the servers started so
// far are closed.
Result<std::unique_ptr<McpClient>> start_servers(const McpConfig& config, transport::TransportOptions options = {});

// A new session under `name` (an existing one is replaced and dropped unclosed).
Result<void> add_server(McpClient& c, const std::string& name, McpServerConfig config);
// Closes and removes the session; an unknown name succeeds.
Result<void> remove_server(McpClient& c, const std::string& name);
// Closes and removes every session; the first failure is returned.
Result<void> shutdown_all(McpClient& c);

std::vector<std::string> server_names(const McpClient& c);
std::optional<protocol::ServerInfo> server_info(const McpClient& c, const std::string& name);
std::optional<std::string> protocol_version(const McpClient& c, const std::string& name);
std::optional<protocol::ServerCapabilities> server_capabilities(const McpClient& c, const std::string& name);

Result<void> initialize(McpClient& c, const std::string& name);
Result<void> ensure_initialized(McpClient& c, const std::string& name);

Result<std::vector<protocol::Tool>> list_tools(McpClient& c, const std::string& name);
Result<std::vector<protocol::ToolContent>> call_tool(
    McpClient& c, const std::string& name, const std::string& tool,
    std::optional<std::unordered_map<std::string, json::Value>> arguments = std::nullopt);
Result<std::vector<protocol::Prompt>> list_prompts(McpClient& c, const std::string& name);
Result<protocol::PromptGetResponse> get_prompt(
    McpClient& c, const std::string& name, const std::string& prompt,
    std::optional<std::unordered_map<std::string, std::string>> arguments = std::nullopt);
Result<std::vector<protocol::Resource>> list_resources(McpClient& c, const std::string& name);
Result<std::vector<protocol::ResourceContent>> read_resource(McpClient& c, const std::string& name,
                                                             const std::string& uri);

}  // namespace mcp::client
