#pragma once
// The error of the MCP client library: one of ten kinds, each shown as a fixed
// prefix and its detail. The first six carry a text of ours; the other four
// carry the failing component's own error, kept as that error's text.
#include <cstdint>
#include <string>
#include <string_view>

namespace json {
class ReadError;
}

namespace mcp {

class McpError {
public:
    enum class Kind : std::uint8_t {
        Configuration,   // "Configuration error: {}"
        Connection,      // "Connection error: {}"
        Protocol,        // "Protocol error: {}"
        Transport,       // "Transport error: {}"
        Authentication,  // "Authentication error: {}"
        Server,          // "Server error: {}"
        Http,            // "HTTP error: {}"
        Serialization,   // "Serialization error: {}"
        Io,              // "IO error: {}"
        TomlParse,       // "TOML parse error: {}"
    };

    McpError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    static McpError configuration(std::string t) { return {Kind::Configuration, std::move(t)}; }
    static McpError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
    static McpError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
    static McpError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
    static McpError authentication(std::string t) { return {Kind::Authentication, std::move(t)}; }
    static McpError server(std::string t) { return {Kind::Server, std::move(t)}; }
    static McpError http(std::string t) { return {Kind::Http, std::move(t)}; }
    // A JSON reader's failure: its full text, position included.
    static McpError serialization(const json::ReadError& e);
    static McpError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
    static McpError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static McpError toml_parse(std::string t) { return {Kind::TomlParse, std::move(t)}; }

    Kind kind() const { return kind_; }
    // The text after the prefix.
    const std::string& detail() const { return detail_; }
    // The prefix of the kind, e.g. "Configuration error: ".
    static std::string_view prefix(Kind kind);
    // Prefix and detail.
    std::string message() const;

    bool operator==(const McpError&) const = default;

private:
    Kind kind_;
    std::string detail_;
};

}  // namespace mcp
