#pragma once
// The MCP client's list of servers, read from a TOML text that the embedding
// application hands over (the library names no file).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mcp/error.hpp"

namespace mcp {

struct ConfiguredCapabilities {
    bool resources = false;
    bool tools = false;
    bool prompts = false;
    bool sampling = false;
    bool roots = false;
    bool operator==(const ConfiguredCapabilities&) const = default;
};

struct TransportConfig {
    struct Stdio {
        std::string command;
        std::vector<std::string> args;
        std::optional<std::string> working_dir;
        bool operator==(const Stdio&) const = default;
    };
    struct Http {
        std::string url;
        std::unordered_map<std::string, std::string> headers;
        // None: the HTTP transport's 30000 ms.
        std::optional<std::uint64_t> timeout_ms;
        bool operator==(const Http&) const = default;
    };
    std::variant<Stdio, Http> kind;
    bool operator==(const TransportConfig&) const = default;
};

struct McpServerConfig {
    std::string name;
    TransportConfig transport;
    ConfiguredCapabilities capabilities;
    std::unordered_map<std::string, std::string> env;
    bool enabled = true;

    // "server name cannot be empty", "command cannot be empty for stdio
    // transport" or "invalid URL '{url}'", as configuration errors.
    std::expected<void, McpError> validate() const;
    bool operator==(const McpServerConfig&) const = default;
};

struct McpConfig {
    // By server key; the order is unspecified.
    std::unordered_map<std::string, McpServerConfig> servers;

    // The first server that fails: "Server '{key}': {inner error's whole text}".
    std::expected<void, McpError> validate() const;
    bool operator==(const McpConfig&) const = default;
};

namespace config {

// TOML text to a validated configuration; a text that is no TOML or does not
// fit the layout is a TOML parse error, a server that fails its checks a
// configuration error.
std::expected<McpConfig, McpError> parse_config(std::string_view text);

}  // namespace config
}  // namespace mcp
