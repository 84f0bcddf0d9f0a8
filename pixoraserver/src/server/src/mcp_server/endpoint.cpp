#include "pixoraserver_server/mcp_server.hpp"

#include <utility>
#include <variant>

#include <encoding/utf8.hpp>
#include <json/writer.hpp>
#include <mcp/jsonrpc.hpp>

#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::mcp_server {

namespace protocol = mcp::protocol;
namespace jsonrpc = mcp::jsonrpc;
using json::Value;

namespace {

httplib::Response error_object(std::uint16_t code, std::string_view text) {
    json::Object o;
    o.set("error", Value(text));
    return json_response(status(code), Value(std::move(o)));
}

httplib::Response unauthorized() { return error_object(401, "bearer token required"); }

protocol::ServerInfo server_info() { return protocol::ServerInfo{"pixoraserver", "0.2.0", "pixora"}; }

protocol::ServerCapabilities server_capabilities() {
    protocol::ServerCapabilities c;
    c.tools = protocol::ToolsCapability{false};
    return c;
}

// A response for `id` whose result is the encoded record, or -32603 with the encoder's text.
jsonrpc::JsonRpcResponse encoded(Value id, EncodeResult value) {
    if (!value) return internal_error(std::move(id), std::move(value.error()));
    return jsonrpc::success_response(std::move(id), std::move(*value));
}

jsonrpc::JsonRpcResponse dispatch(ServerState& state, const McpCaller& caller, jsonrpc::IncomingRequest request) {
    Value id = std::move(request.id);
    const std::string& method = request.method;
    if (method == "ping") return jsonrpc::success_response(std::move(id), Value(json::Object{}));
    if (method == "initialize") {
        auto init = initialize_request_from_value(request.params ? std::move(*request.params) : Value());
        if (!init) return invalid_params(std::move(id), std::move(init.error()));
        return encoded(std::move(id), initialize_response_to_value(jsonrpc::initialize_response(
                                          init->protocol_version, server_capabilities(), server_info())));
    }
    if (method == "tools/list") {
        protocol::ToolListResponse list;
        list.tools = tools::list_tools(caller);
        return encoded(std::move(id), tool_list_response_to_value(std::move(list)));
    }
    if (method == "tools/call") {
        auto call = tool_call_request_from_value(request.params ? std::move(*request.params) : Value());
        if (!call) return invalid_params(std::move(id), std::move(call.error()));
        return finish_tool_call(std::move(id), tools::call_tool(state, caller, std::move(*call)));
    }
    return jsonrpc::method_not_found(std::move(id), method);
}

// Room for the answer written compactly: a tool result's text blocks appear escaped, and its
// structured content is the same value without the indentation, so twice their size holds
// both; reserving it up front spares the buffer's regrowth on large results.
std::size_t answer_size_hint(const Value& message) {
    std::size_t n = 256;
    const Value* content = message.find("result");
    content = content ? content->find("content") : nullptr;
    if (const Value::Array* blocks = content ? content->as_array() : nullptr) {
        for (const Value& b : *blocks) {
            const Value* text = b.find("text");
            if (const std::string* s = text ? text->as_string() : nullptr) n += 2 * s->size();
        }
    }
    return n;
}

httplib::Response answer(std::uint16_t code, jsonrpc::JsonRpcResponse response) {
    auto v = response_to_json(std::move(response));
    if (!v) return json_response(status(code), Value());
    return json_response_with(status(code), [&](std::string& out) {
        out.reserve(answer_size_hint(*v));
        json::Writer w(out, json::Style::Compact);
        w.value(*v);
        return true;
    });
}

}  // namespace

bool has_write_scope(std::string_view scopes) {
    for (;;) {
        const auto comma = scopes.find(',');
        if (scopes.substr(0, comma) == "write") return true;
        if (comma == std::string_view::npos) return false;
        scopes.remove_prefix(comma + 1);
    }
}

EncodeResult response_to_json(protocol::JsonRpcResponse response) {
    json::Object o;
    if (response.error) {
        json::Object e;
        e.set("code", Value(static_cast<std::int64_t>(response.error->code)));
        e.set("message", Value(std::move(response.error->message)));
        o.set("error", Value(std::move(e)));
    }
    o.set("id", std::move(response.id));
    o.set("jsonrpc", Value(std::move(response.jsonrpc)));
    if (response.result) o.set("result", std::move(*response.result));
    return Value(std::move(o));
}

protocol::JsonRpcResponse finish_tool_call(Value id, protocol::ToolCallResponse result) {
    return encoded(std::move(id), tool_call_response_to_value(std::move(result)));
}

protocol::JsonRpcResponse internal_error(Value id, std::string message) {
    return jsonrpc::error_response(std::move(id), jsonrpc::INTERNAL_ERROR, std::move(message));
}

protocol::JsonRpcResponse invalid_params(Value id, std::string message) {
    return jsonrpc::error_response(std::move(id), jsonrpc::INVALID_PARAMS, std::move(message));
}

httplib::Response handle_post(ServerState& state, const httplib::Request& req) {
    // The token: exactly "Bearer " and the rest of the value, untrimmed.
    auto header = req.header("authorization");
    if (!header || !encoding::utf8::is_valid(*header) || !header->starts_with("Bearer ")) return unauthorized();
    auto principal = auth::authenticate_token(state.db, header->substr(7));
    // A failing store is the server's fault, not the token's: answering 401 would make
    // clients throw a valid token away.
    if (!principal) return repo_error_response(principal.error());
    if (!*principal) return unauthorized();
    McpCaller caller;
    caller.username = std::move((*principal)->username);
    caller.can_write = (*principal)->kind != "mcp" || ((*principal)->scopes && has_write_scope(*(*principal)->scopes));

    // Bounded before anything reads the body, and only for a known caller.
    if (req.body.size() > kMaxBodyBytes) return error_object(413, "request body too large");
    auto text = httplib::body_text(req);
    if (!text) return json_response(status(400), Value(text.error().message()));

    auto message = jsonrpc::parse_request(*text);
    if (!message) return answer(400, std::move(message.error()));
    if (std::holds_alternative<jsonrpc::IncomingNotification>(*message))
        return json_response(status(202), Value(json::Object{}));
    return answer(200, dispatch(state, caller, std::get<jsonrpc::IncomingRequest>(std::move(*message))));
}

httplib::RouteHandlerPtr route_handler(std::shared_ptr<ServerState> state) {
    return httplib::make_handler([state = std::move(state)](const httplib::Request& req, httplib::Connection&,
                                                            const httplib::RouteParams&) -> httplib::HandlerOutcome {
        return httplib::HandlerOutcome(handle_post(*state, req));
    });
}

}  // namespace pixoraserver::server::mcp_server
