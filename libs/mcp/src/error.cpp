/*
 * Builds the text of a library error: the kind and the bare detail are stored apart, and message()
 * joins the kind's prefix to the detail each time it is called.
 */
#include "mcp/error.hpp"

#include "json/error.hpp"

namespace mcp {

McpError McpError::serialization(const json::ReadError& e) { return {Kind::Serialization, e.message()}; }

std::string_view McpError::prefix(Kind kind) {
    switch (kind) {
        case Kind::Configuration: return "Configuration error: ";
        case Kind::Connection: return "Connection error: ";
        case Kind::Protocol: return "Protocol error: ";
        case Kind::Transport: return "Transport error: ";
        case Kind::Authentication: return "Authentication error: ";
        case Kind::Server: return "Server error: ";
        case Kind::Http: return "HTTP error: ";
        case Kind::Serialization: return "Serialization error: ";
        case Kind::Io: return "IO error: ";
        case Kind::TomlParse: return "TOML parse error: ";
    }
    // A kind without a case above gets an empty prefix, so message() returns the detail alone.
    return {};
}

std::string McpError::message() const {
    std::string s(prefix(kind_));
    s += detail_;
    return s;
}

}  // namespace mcp
