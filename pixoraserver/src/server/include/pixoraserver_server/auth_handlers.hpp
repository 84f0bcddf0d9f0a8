#pragma once
// Password sign-in, sign-out and password change.

#include <httplib/request.hpp>
#include <httplib/response.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::handlers::auth {

// POST /api/auth/login: LoginRequest -> {"token":…}
httplib::Response login(ServerState& state, const httplib::Request& req);
// POST /api/auth/revoke: RevokeRequest -> {"ok":true}
httplib::Response revoke(const ServerState& state, const httplib::Request& req);
// POST /api/auth/password: ChangePasswordRequest -> {"changed":true}
httplib::Response change_password(ServerState& state, const httplib::Request& req);

}  // namespace pixoraserver::server::handlers::auth
