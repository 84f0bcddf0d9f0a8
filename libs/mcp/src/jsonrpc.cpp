/*
 * Sorts an incoming JSON-RPC body into a request or a notification and builds the replies.
 * parse_request gives back either the message or a finished error response, so a caller can send
 * the failure as it stands. The reply builders fill one envelope with either result or error set,
 * and initialize_response puts in the version that negotiate_version picks.
 */
#include "mcp/jsonrpc.hpp"

#include "json/reader.hpp"

namespace mcp::jsonrpc {

std::expected<IncomingMessage, JsonRpcResponse> parse_request(std::string_view body) {
    auto parsed = json::parse(body, json::ObjectKeys::SortedLastWins);
    if (!parsed) return std::unexpected(error_response(Value(), PARSE_ERROR, "Parse error: " + parsed.error().message()));
    json::Object* obj = parsed->as_object();
    if (!obj) {
        return std::unexpected(error_response(
            Value(), INVALID_REQUEST, "Invalid request: expected a JSON-RPC object (batching is not supported)"));
    }

    // One member per key, the last one given: take the four members apart.
    std::optional<Value> id;
    // jsonrpc and method only point into parsed, which must stay alive until the name is copied;
    // id and params are moved out of it. A null params stays a value and does not become nullopt.
    const Value* jsonrpc = nullptr;
    Value* method = nullptr;
    std::optional<Value> params;
    for (auto& [key, value] : *obj) {
        if (key == "id") id = std::move(value);
        else if (key == "jsonrpc") jsonrpc = &value;
        else if (key == "method") method = &value;
        else if (key == "params") params = std::move(value);
    }
    // The id's type is judged last; until then its raw value is echoed.
    auto echo = [&] { return id ? *id : Value(); };

    const std::string* version = jsonrpc ? jsonrpc->as_string() : nullptr;
    if (!version || *version != "2.0") {
        return std::unexpected(error_response(echo(), INVALID_REQUEST, "Invalid request: jsonrpc must be \"2.0\""));
    }
    const std::string* name = method ? method->as_string() : nullptr;
    if (!name) return std::unexpected(error_response(echo(), INVALID_REQUEST, "Invalid request: missing method"));

    // A null id counts as no id, so the message becomes a notification.
    if (!id || id->is_null()) return IncomingNotification{std::string(*name), std::move(params)};
    if (id->is_number() || id->is_string()) {
        return IncomingRequest{std::move(*id), std::string(*name), std::move(params)};
    }
    // The id is not echoed here: an id of [1] is answered with a default Value(), though with a
    // wrong jsonrpc the same [1] is echoed above.
    return std::unexpected(error_response(Value(), INVALID_REQUEST, "Invalid request: id must be a string or number"));
}

JsonRpcResponse success_response(Value id, Value result) {
    return JsonRpcResponse{std::string(protocol::JSONRPC_VERSION), std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse error_response(Value id, std::int32_t code, std::string message) {
    return JsonRpcResponse{std::string(protocol::JSONRPC_VERSION), std::move(id), std::nullopt,
                           protocol::JsonRpcError{code, std::move(message), std::nullopt}};
}

JsonRpcResponse method_not_found(Value id, std::string_view method) {
    return error_response(std::move(id), METHOD_NOT_FOUND, "Method not found: " + std::string(method));
}

std::string negotiate_version(std::string_view requested) {
    for (std::string_view v : protocol::SUPPORTED_PROTOCOL_VERSIONS) {
        if (v == requested) return std::string(v);
    }
    // An unsupported version gets the first list entry as the counter-offer, so the list must not
    // be empty and its order matters.
    return std::string(protocol::SUPPORTED_PROTOCOL_VERSIONS[0]);
}

protocol::InitializeResponse initialize_response(std::string_view requested, protocol::ServerCapabilities capabilities,
                                                 protocol::ServerInfo server_info) {
    return protocol::InitializeResponse{negotiate_version(requested), std::move(capabilities), std::move(server_info)};
}

}  // namespace mcp::jsonrpc
