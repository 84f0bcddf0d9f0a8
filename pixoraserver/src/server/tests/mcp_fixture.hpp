#pragma once
// The MCP endpoint's test library: a temporary migrated library seeded through the
// store's push (users alice and bob, items with captions, cameras, tags, albums, one of
// them shared, tombstoned rows), tokens of every kind, and the real pixoraserver program
// serving it on 127.0.0.1 at a free port.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <common/process.hpp>
#include <json/value.hpp>
#include <pixoraserver_repo/db.hpp>

#include "support.hpp"

namespace mcp_test {

// What the seed holds, for the expectations.
inline constexpr int kFillerItems = 520;  // old "filler" photos of alice, so that the caps show

class McpLibrary {
public:
    McpLibrary();
    ~McpLibrary();
    McpLibrary(const McpLibrary&) = delete;
    McpLibrary& operator=(const McpLibrary&) = delete;

    std::uint16_t port() const { return port_; }
    const pixoraserver::repo::Db& db() const { return db_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    // Everything the server wrote to standard error so far.
    std::string server_log();

    // Tokens: alice's device token (from POST /api/auth/login), alice's MCP tokens.
    std::string device;
    std::string read;        // "read"
    std::string read_write;  // "read,write"
    std::string read_blank;  // "read, write": no write
    std::string no_scopes;   // an MCP token without scopes
    std::string revoked;     // "read,write", revoked
    std::string bob_device;

    // One POST /mcp with that token ("" sends no authorization header).
    server_test::Answer post(std::string_view token, std::string_view body) const;
    // A JSON-RPC request with id 1 through POST /mcp; the whole answer body parsed.
    json::Value rpc(std::string_view token, std::string_view method, std::string_view params_json) const;
    // tools/call; the "result" object.
    json::Value call(std::string_view token, std::string_view tool, std::string_view args_json = "{}") const;

private:
    server_test::TempDir dir_;
    std::filesystem::path data_dir_;
    pixoraserver::repo::Db db_;
    common::process::Child child_;
    std::thread drain_;
    std::mutex log_mu_;
    std::string log_;
    std::uint16_t port_ = 0;
};

json::Value parse(std::string_view text);
// The text of a tool result's one text block, and whether the result is an error.
std::string result_text(const json::Value& result);
bool is_error(const json::Value& result);
// The "id"s of the "items" of a search result's structured content, in order.
std::vector<std::string> item_ids(const json::Value& result);
std::string compact(const json::Value& v);

}  // namespace mcp_test
