/*
 * Builds the server's route table and adapts handlers of several shapes to the one callable the
 * router takes. The small templates each bind the shared state, where a handler needs it, and pass
 * on the connection or a path parameter as its signature asks. build_routes then walks the table
 * once, registering each row and giving bearer rows a check that runs on the request head. At
 * request time that check comes first, and the handler runs only if it lets the request through.
 */
#include "pixoraserver_server/routes.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pixoraserver_server/auth_handlers.hpp"
#include "pixoraserver_server/handlers/admin.hpp"
#include "pixoraserver_server/handlers/albums.hpp"
#include "pixoraserver_server/blob_handlers.hpp"
#include "pixoraserver_server/mcp_server.hpp"
#include "pixoraserver_server/passkey_handlers.hpp"
#include "pixoraserver_server/responses.hpp"
#include "pixoraserver_server/state.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace pixoraserver::server {

namespace {

using httplib::Connection;
using httplib::HandlerOutcome;
using httplib::Request;
using httplib::RouteParams;
using StatePtr = std::shared_ptr<ServerState>;

// handler(ServerState&, const Request&) -> Response
template <class F>
httplib::RouteHandlerPtr plain(StatePtr state, F handler) {
    // The closure holds its own share of the state, so the ServerState lives at least as long as
    // any route that refers to it. The pointer is dereferenced on each request and must not be
    // null.
    return httplib::make_handler([state = std::move(state), handler](const Request& req, Connection&,
                                                                     const RouteParams&) -> HandlerOutcome {
        return HandlerOutcome(handler(*state, req));
    });
}

// handler(ServerState&, const Request&, Connection*) -> Response; for a handler that
// watches its client while it waits.
template <class F>
httplib::RouteHandlerPtr plain_conn(StatePtr state, F handler) {
    return httplib::make_handler([state = std::move(state), handler](const Request& req, Connection& conn,
                                                                     const RouteParams&) -> HandlerOutcome {
        // The connection goes on as a pointer because handlers such as sync::notify also accept
        // null, meaning there is no client to watch; from here it is never null.
        return HandlerOutcome(handler(*state, req, &conn));
    });
}

// handler(ServerState&, const Request&, std::string param) -> Response
template <class F>
httplib::RouteHandlerPtr with_param(StatePtr state, const char* name, F handler) {
    // The name is kept as a bare pointer, not copied, so it must outlive the route; the table
    // below passes string literals.
    return httplib::make_handler([state = std::move(state), name, handler](
                                     const Request& req, Connection&, const RouteParams& params) -> HandlerOutcome {
        auto v = params.get(name);
        // Reached when the name given here is not among the route's parameters, for example "id"
        // on a pattern that says {hash}. The handler is then not called.
        if (!v) return HandlerOutcome(httplib::missing_param_response(std::move(v.error())));
        return HandlerOutcome(handler(*state, req, std::string(*v)));
    });
}

// handler(ServerState&, const Request&, Connection&, std::string param) -> HandlerOutcome;
// for a handler that may write its whole answer itself.
template <class F>
httplib::RouteHandlerPtr with_param_conn(StatePtr state, const char* name, F handler) {
    return httplib::make_handler([state = std::move(state), name, handler](
                                     const Request& req, Connection& conn, const RouteParams& params) -> HandlerOutcome {
        auto v = params.get(name);
        if (!v) return HandlerOutcome(httplib::missing_param_response(std::move(v.error())));
        // Unlike in with_param, the handler receives the connection and its result may be an
        // outcome other than a plain Response.
        return HandlerOutcome(handler(*state, req, conn, std::string(*v)));
    });
}

// A handler that holds nothing: handler() -> Response.
template <class F>
httplib::RouteHandlerPtr stateless(F handler) {
    return httplib::make_handler(
        [handler](const Request&, Connection&, const RouteParams&) -> HandlerOutcome { return HandlerOutcome(handler()); });
}

// The token check of a bearer route, made from the head alone: a client without a live
// token is answered before the server reads its body.
std::function<std::optional<httplib::Response>(const Request&)> bearer_from_head(StatePtr state) {
    return [state = std::move(state)](const Request& head) -> std::optional<httplib::Response> {
        // Here auth is server::auth; inside build_routes the same name is an alias for
        // handlers::auth. The user found is dropped, so a handler that needs to know who is
        // calling resolves the token again, as the sync handlers do. That second look also catches
        // a token revoked while the body was arriving.
        auto user = auth::require_bearer(*state, head);
        // An empty result lets the request go on; a Response ends it.
        if (user) return std::nullopt;
        return std::move(user.error());
    };
}

}  // namespace

// Takes a non-null state by value, so the caller's pointer is untouched. The notify row needs its
// cast because sync::notify is overloaded: the form chosen takes the connection and can stop
// waiting once the client has gone.
std::expected<httplib::Router, httplib::RouterError> build_routes(StatePtr state) {
    struct Row {
        const char* method;
        const char* pattern;
        httplib::RouteHandlerPtr handler;
        // Setting this only adds the early check; it does not replace the one in the handler. A
        // row that leaves it out gets no head check.
        bool bearer = false;  // the handler demands a live bearer token first
    };
    namespace auth = handlers::auth;
    namespace sync = handlers::sync;
    namespace blobs = handlers::blobs;
    namespace pk = server::passkey;
    // A reference, not a second owner: each row copies the pointer through it.
    const StatePtr& s = state;
    constexpr bool kBearer = true;
    // Registration order is fixed; the router picks the most specific match whatever it is.
    Row rows[] = {
        // password sign-in
        {"POST", "/api/auth/login", plain(s, auth::login)},
        {"POST", "/api/auth/revoke", plain(s, auth::revoke), kBearer},
        {"POST", "/api/auth/password", plain(s, auth::change_password), kBearer},
        // user administration
        {"GET", "/api/admin/users", plain(s, handlers::admin::list_users), kBearer},
        {"POST", "/api/admin/users", plain(s, handlers::admin::create_user), kBearer},
        {"DELETE", "/api/admin/users/{name}", with_param(s, "name", handlers::admin::delete_user), kBearer},
        {"POST", "/api/admin/users/{name}/reset", with_param(s, "name", handlers::admin::reset_password), kBearer},
        // passkeys and their hand-off page
        {"POST", "/api/passkey/session", plain_conn(s, pk::create_session)},
        {"POST", "/api/passkey/register/session", plain(s, pk::create_register_session), kBearer},
        {"POST", "/api/passkey/register/begin", plain(s, pk::register_begin)},
        {"POST", "/api/passkey/register/finish", plain(s, pk::register_finish)},
        {"POST", "/api/passkey/login/begin", plain(s, pk::login_begin)},
        {"POST", "/api/passkey/login/finish", plain(s, pk::login_finish)},
        {"GET", "/api/passkey/session/{id}", with_param(s, "id", pk::session_status)},
        {"GET", "/api/passkey/session/{id}/meta", with_param(s, "id", pk::session_meta)},
        {"GET", "/passkey/", stateless(pk::passkey_page)},
        {"GET", "/passkey", stateless(pk::passkey_page)},
        // sync and blobs
        {"POST", "/api/sync/push", plain(s, sync::push), kBearer},
        {"POST", "/api/sync/changes", plain(s, sync::changes), kBearer},
        {"GET", "/api/sync/notify",
         plain_conn(s, static_cast<httplib::Response (*)(ServerState&, const Request&, Connection*)>(sync::notify)),
         kBearer},
        {"GET", "/api/blobs/{hash}", with_param_conn(s, "hash", blobs::get_blob), kBearer},
        {"PUT", "/api/blobs/{hash}", with_param(s, "hash", blobs::put_blob), kBearer},
        // album sharing
        {"POST", "/api/albums/{id}/share", with_param(s, "id", handlers::albums::share), kBearer},
        {"POST", "/api/albums/{id}/invite", with_param(s, "id", handlers::albums::invite), kBearer},
        {"POST", "/api/invites/{token}/redeem", with_param(s, "token", handlers::albums::redeem_invite), kBearer},
        {"POST", "/api/albums/{id}/revoke", with_param(s, "id", handlers::albums::revoke_member), kBearer},
        // MCP
        {"POST", "/mcp", mcp_server::route_handler(s)},
    };
    httplib::Router router;
    for (auto& row : rows) {
        httplib::RouteOptions options;
        if (row.bearer) options.head_check = bearer_from_head(s);
        // The handler is moved out, leaving the row spent. The first route the router refuses
        // abandons the whole table, and run_server then returns the error without binding a port.
        if (auto r = router.add_route(row.method, row.pattern, std::move(row.handler), std::move(options)); !r)
            return std::unexpected(r.error());
    }
    // Gives up this function's share, leaving the routes with theirs. It empties s too, so nothing
    // after this line may use either name.
    state.reset();
    return router;
}

}  // namespace pixoraserver::server
