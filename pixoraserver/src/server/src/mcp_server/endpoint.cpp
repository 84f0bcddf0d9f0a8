#include "pixoraserver_server/mcp_server.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <encoding/utf8.hpp>
#include <json/writer.hpp>
#include <mcp/jsonrpc.hpp>

#include "pixoraserver_server/accounts.hpp"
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

httplib::Response answer(std::uint16_t code, jsonrpc::JsonRpcResponse response) {
    auto v = response_to_json(std::move(response));
    if (!v) return json_response(status(code), Value());
    return json_response(status(code), *v);
}

// "tools/call": a tool's value is written straight into the answer, its indented text
// escaped as it is written, rather than built as a text block and escaped again. The bytes
// are those of the generic path (finish_tool_call and response_to_json, members in that
// order): {"id":…,"jsonrpc":"2.0","result":{"content":[{"text":…,"type":"text"}],
// "structuredContent":…}}, the structured content only for an object.
httplib::Response answer_tool_call(ServerState& state, const McpCaller& caller, Value id, std::optional<Value> params) {
    auto call = tool_call_request_from_value(params ? std::move(*params) : Value());
    if (!call) return answer(200, invalid_params(std::move(id), std::move(call.error())));
    if (state.hooks.before_mcp_tool) state.hooks.before_mcp_tool();
    auto value = tools::run_tool(state, caller, std::move(*call));
    // The tools read the library of the token's name, which may have gone to a new account since
    // the token was checked: then the answer is that account's and is not given. An account's id
    // is never given again, so the name being the token's account now means it was during the run.
    auto same = handlers::auth::still_account(state.db, caller.username, caller.account_id);
    if (!same) return repo_error_response(same.error());
    if (!*same) return unauthorized();
    if (!value) return answer(200, finish_tool_call(std::move(id), tools::tool_error(std::move(value.error()))));
    return json_response_with(status(200), [&](std::string& out) {
        json::Writer w(out, json::Style::Compact);
        w.begin_object();
        w.key("id");
        w.value(id);
        w.key("jsonrpc");
        w.string(protocol::JSONRPC_VERSION);
        w.key("result");
        w.begin_object();
        w.key("content");
        w.begin_array();
        w.begin_object();
        w.key("text");
        w.document_string(*value, json::Style::Indented);
        w.key("type");
        w.string("text");
        w.end_object();
        w.end_array();
        // The SDK's clients accept only an object as structured content; the text block
        // still carries any other value.
        if (value->is_object()) {
            w.key("structuredContent");
            w.value(*value);
        }
        w.end_object();
        w.end_object();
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
    caller.account_id = std::move((*principal)->account_id);
    caller.can_write = (*principal)->kind != "mcp" || ((*principal)->scopes && has_write_scope(*(*principal)->scopes));

    // Bounded before anything reads the body, and only for a known caller.
    if (req.body.size() > kMaxBodyBytes) return error_object(413, "request body too large");
    auto text = httplib::body_text(req);
    if (!text) return json_response(status(400), Value(text.error().message()));

    auto message = jsonrpc::parse_request(*text);
    if (!message) return answer(400, std::move(message.error()));
    if (std::holds_alternative<jsonrpc::IncomingNotification>(*message))
        return json_response(status(202), Value(json::Object{}));
    auto& request = std::get<jsonrpc::IncomingRequest>(*message);
    if (request.method == "tools/call")
        return answer_tool_call(state, caller, std::move(request.id), std::move(request.params));
    return answer(200, dispatch(state, caller, std::move(request)));
}

httplib::RouteHandlerPtr route_handler(std::shared_ptr<ServerState> state) {
    return httplib::make_handler([state = std::move(state)](const httplib::Request& req, httplib::Connection&,
                                                            const httplib::RouteParams&) -> httplib::HandlerOutcome {
        return httplib::HandlerOutcome(handle_post(*state, req));
    });
}

}  // namespace pixoraserver::server::mcp_server
