#pragma once
// Maps a request's method and path to one handler; the most specific matching route
// wins, whatever the registration order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"
#include "httplib/response.hpp"

namespace httplib {

namespace router {
inline constexpr std::size_t kMaxPathBytes = 8192;
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxParams = 16;

// The log label of one path piece: "*id", "*token", "*uuid", "*slug" or the piece itself.
std::string_view classify_path_piece(std::string_view piece);
}  // namespace router

class RouteParams {
public:
    class MissingParam {
    public:
        explicit MissingParam(std::string name) : name_(std::move(name)) {}
        const std::string& name() const { return name_; }
        std::string message() const { return "missing route parameter '" + name_ + "'"; }

    private:
        std::string name_;
    };

    std::vector<std::pair<std::string, std::string>> items;

    std::expected<std::string_view, MissingParam> get(std::string_view name) const;
    std::optional<std::string_view> find(std::string_view name) const;
    bool empty() const { return items.empty(); }
};

// 400 plain text whose body is the error's message.
Response missing_param_response(RouteParams::MissingParam error);

// The handler has already written its whole answer on the connection.
struct Handled {};

struct HandlerOutcome {
    std::variant<Response, Handled, std::string> value;

    HandlerOutcome(Response r) : value(std::move(r)) {}
    HandlerOutcome(Handled h) : value(h) {}
    // An error text; the runtime answers 500.
    static HandlerOutcome error(std::string text) {
        HandlerOutcome o{Handled{}};
        o.value = std::move(text);
        return o;
    }
    HandlerOutcome(std::expected<Response, std::string> r)
        : value(r ? std::variant<Response, Handled, std::string>(std::move(*r))
                  : std::variant<Response, Handled, std::string>(std::move(r.error()))) {}

    bool is_response() const { return value.index() == 0; }
    bool is_handled() const { return value.index() == 1; }
    bool is_error() const { return value.index() == 2; }
    Response& response() { return std::get<0>(value); }
    const std::string& error_text() const { return std::get<2>(value); }
};

// A shared handler; called from several worker threads at once.
class RouteHandler {
public:
    virtual ~RouteHandler() = default;
    virtual HandlerOutcome handle(const Request& req, Connection& conn, const RouteParams& params) const = 0;
};

using RouteHandlerPtr = std::shared_ptr<const RouteHandler>;

template <typename F>
class FnHandler final : public RouteHandler {
public:
    explicit FnHandler(F f) : f_(std::move(f)) {}
    HandlerOutcome handle(const Request& req, Connection& conn, const RouteParams& params) const override {
        return HandlerOutcome(f_(req, conn, params));
    }

private:
    F f_;
};

// Wraps a closure (Request, Connection&, RouteParams) -> Response | HandlerOutcome |
// expected<Response, std::string>.
template <typename F>
RouteHandlerPtr make_handler(F f) {
    return std::make_shared<FnHandler<std::decay_t<F>>>(std::move(f));
}

// What a route declares to the runtime beyond its handler; read before the body is.
struct RouteOptions {
    // Decides from the head alone whether the request may go on; a refusal is the answer,
    // and the connection is closed without its body being read. It runs on a worker for
    // a request whose body has not fully arrived with its head, so that a client the
    // route would refuse cannot make the server gather a body for it; the handler still
    // authorises every request itself.
    std::function<std::optional<Response>(const Request& head)> head_check;
    // The largest body the route takes; the server's limit when unset.
    std::optional<std::uint64_t> max_body_bytes;
};

class RouterError {
public:
    enum class Kind { InvalidMethod, InvalidPattern, Conflict, MultipleFallbacks };
    static RouterError invalid_method(std::string method) { return {Kind::InvalidMethod, std::move(method), {}, {}}; }
    static RouterError invalid_pattern(std::string pattern, std::string reason) {
        return {Kind::InvalidPattern, std::move(pattern), std::move(reason), {}};
    }
    static RouterError conflict(std::string method, std::string existing, std::string added) {
        return {Kind::Conflict, std::move(method), std::move(existing), std::move(added)};
    }
    static RouterError multiple_fallbacks() { return {Kind::MultipleFallbacks, {}, {}, {}}; }

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    RouterError(Kind k, std::string a, std::string b, std::string c)
        : kind_(k), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)) {}
    Kind kind_;
    std::string a_, b_, c_;
};

class Router {
public:
    struct Segment {
        enum class Kind { CatchAll = 0, Param = 1, Literal = 2 };  // value = specificity score
        Kind kind;
        std::string text;  // literal text or parameter name
    };
    struct Route {
        std::string method;   // upper-cased
        std::string pattern;  // as passed in
        std::vector<Segment> segments;
        RouteHandlerPtr handler;
        RouteOptions options;
    };

    Router() = default;

    // Builder step: the router with the route added, or the error.
    template <typename F>
    std::expected<Router, RouterError> route(std::string_view method, std::string_view pattern, F handler) && {
        RouteHandlerPtr h;
        if constexpr (std::is_convertible_v<F, RouteHandlerPtr>)
            h = std::move(handler);
        else
            h = make_handler(std::move(handler));
        if (auto r = add_route(method, pattern, std::move(h)); !r) return std::unexpected(r.error());
        return std::move(*this);
    }

    std::expected<void, RouterError> add_route(std::string_view method, std::string_view pattern,
                                               RouteHandlerPtr handler, RouteOptions options = {});
    // Adds every route of `other` (validated again), then takes its fallback.
    std::expected<Router, RouterError> merge(Router other) &&;
    // Installs the handler called when no route matches the path; at most one.
    std::expected<void, RouterError> set_fallback(RouteHandlerPtr handler);

    HandlerOutcome dispatch_route(const Request& req, Connection& conn) const;
    // The options of the route that would serve this method and path; none when no route
    // would (the fallback, a 404, 405 or 400 answer).
    const RouteOptions* options_for(std::string_view method, std::string_view path) const;

    const std::vector<Route>& routes() const { return routes_; }

private:
    // The most specific route for the path's segments and the method, with its
    // parameters; `allowed` collects the methods of routes that match only the path.
    const Route* match(const std::vector<std::string>& segs, std::string_view method, RouteParams* params,
                       std::set<std::string_view>* allowed) const;

    std::vector<Route> routes_;
    RouteHandlerPtr fallback_;
};

// A short log label for a request path with identifiers blanked out.
std::string route_label(std::string_view path);

// Percent-decoding of one request path segment; the error is the 400 answer's text.
std::expected<std::string, std::string> decode_path_segment(std::string_view segment);

}  // namespace httplib
