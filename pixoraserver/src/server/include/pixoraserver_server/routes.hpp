#pragma once
// The route table: the server API's one entry into the HTTP library.

#include <expected>
#include <memory>

#include <httplib/router.hpp>

namespace pixoraserver::server {

struct ServerState;

// The 27 routes in their fixed order, each closure holding the shared state (the two page
// routes hold nothing); no fallback. The first registration error ends the build.
std::expected<httplib::Router, httplib::RouterError> build_routes(std::shared_ptr<ServerState> state);

}  // namespace pixoraserver::server
