/*
 * Screens a POST by its bearer token and then by its body size, so an unknown caller gets 401
 * before the body's size is looked at; a request that passes both is answered with
 * not_implemented_response.
 */
#include "pixoraserver_server/mcp_server.hpp"

#include <json/value.hpp>

#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server::mcp_server {

namespace {
httplib::Response error_object(std::uint16_t code, std::string_view text) {
    json::Object o;
    o.set("error", json::Value(text));
    return json_response(status(code), json::Value(std::move(o)));
}
}  // namespace

httplib::Response handle_post(const ServerState& state, const httplib::Request& req) {
    auto header = req.header("authorization");
    if (!header || !header->starts_with("Bearer ")) return error_object(401, "bearer token required");
    auto principal = auth::authenticate_token(state.db, header->substr(7));
    // The result has two levels: a failed lookup is answered as a repository error, while a lookup
    // that worked but found no principal is a 401.
    if (!principal) return repo_error_response(principal.error());
    if (!*principal) return error_object(401, "bearer token required");
    if (req.body.size() > kMaxBodyBytes) return error_object(413, "request body too large");
    return not_implemented_response();
}

}  // namespace pixoraserver::server::mcp_server
