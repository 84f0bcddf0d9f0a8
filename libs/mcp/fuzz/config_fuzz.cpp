// libFuzzer target for parse_config: any text gives a configuration that
// validates, or an error of one of the two kinds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto c = mcp::config::parse_config(std::string_view(reinterpret_cast<const char*>(data), size));
    if (c) {
        if (!c->validate()) std::abort();
    } else if (c.error().kind() != mcp::McpError::Kind::TomlParse &&
               c.error().kind() != mcp::McpError::Kind::Configuration) {
        std::abort();
    }
    return 0;
}
