#pragma once
// JSON answers of the server API, its error answers, the mapping of store errors, and the
// reading of JSON request bodies.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <json/value.hpp>
#include <pixoraserver_repo/error.hpp>
#include <pixoraserver_types/api.hpp>

namespace pixoraserver::server {

using pixoraserver_types::ApiError;
using pixoraserver_types::ErrorCode;

// The reason phrase of the statuses the API answers with ("OK", "Bad Request", ...);
// "Unknown" for any other.
std::string_view reason_phrase(std::uint16_t code);
httplib::Status status(std::uint16_t code);

// The value as compact JSON with "Content-Type: application/json" and its "Content-Length";
// a value that cannot be written answers 500 {"error":"failed to serialize response"}.
httplib::Response json_response(httplib::Status status, const json::Value& value);
// The same for a body that `write` (std::string& out) -> bool appends; a false answers the
// 500 fall-back.
template <class Write>
httplib::Response json_response_with(httplib::Status status, Write&& write) {
    return httplib::Response::json(std::move(status), 0, [&](int, std::string& out) { return write(out); });
}

// {"code":…,"message":…} under the given status.
httplib::Response error_response(httplib::Status status, ErrorCode code, std::string_view message);

// Store failures: internal kinds answer 500 "internal error" (their text never reaches the
// client), not found 404, forbidden 403, invalid 400, a blob mismatch 400.
httplib::Response repo_error_response(const repo::RepoError& error);

// The answer of a route whose handler has not been built yet.
httplib::Response not_implemented_response();

// The request body as one record T (its text never reaches the handler's work when it
// does not read); the error carries the reader's message.
template <class T>
std::expected<T, httplib::RequestError> read_json_body(const httplib::Request& req) {
    auto v = pixoraserver_types::read_request_body<T>(req.body);
    if (!v) return std::unexpected(httplib::RequestError::json(v.error().message()));
    return std::move(*v);
}

}  // namespace pixoraserver::server
