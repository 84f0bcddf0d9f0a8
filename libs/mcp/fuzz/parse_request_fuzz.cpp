// libFuzzer target for parse_request: every body gets a message or an error
// response with one of the two codes; a message's params write and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto got = mcp::jsonrpc::parse_request(body);
    if (!got) {
        const auto& r = got.error();
        if (!r.error || r.result) std::abort();
        if (r.error->code != -32700 && r.error->code != -32600) std::abort();
        // The written response reads back through the client's reader whenever its id is a text.
        if (r.id.is_string()) {
            auto back = mcp::protocol::JsonRpcResponse::from_json(r.to_json());
            if (!back || !(*back == r)) std::abort();
        }
        return 0;
    }
    const std::optional<json::Value>* params = nullptr;
    if (auto* req = std::get_if<mcp::jsonrpc::IncomingRequest>(&*got)) {
        if (!req->id.is_number() && !req->id.is_string()) std::abort();
        params = &req->params;
    } else {
        params = &std::get<mcp::jsonrpc::IncomingNotification>(*got).params;
    }
    if (*params) {
        auto again = json::parse(json::to_json(**params), json::ObjectKeys::SortedLastWins);
        if (!again || !(*again == **params)) std::abort();
    }
    return 0;
}
