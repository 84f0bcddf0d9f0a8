#pragma once
// Ranged blob download and resumable upload.

#include <string>

#include <httplib/connection.hpp>
#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <httplib/router.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::handlers::blobs {

// GET /api/blobs/{hash}: the stored file with byte ranges, written on the connection.
httplib::HandlerOutcome get_blob(ServerState& state, const httplib::Request& req, httplib::Connection& conn,
                                 std::string hash);
// PUT /api/blobs/{hash}?class=&offset=&done=: appends a chunk at the staged length, and
// with done=1 checks the content against the hash and stores it.
httplib::Response put_blob(ServerState& state, const httplib::Request& req, std::string hash);

}  // namespace pixoraserver::server::handlers::blobs
