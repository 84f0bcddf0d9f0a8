/*
 * Turns statuses, JSON values and store errors into HTTP answers. A store error passes down a
 * chain: repo_error_response picks the status and code from its kind, error_response wraps them
 * with a message in an ApiError, and json_response writes that out as compact JSON.
 */
#include "pixoraserver_server/responses.hpp"

#include <string>

#include <json/writer.hpp>
#include <loglib/log.hpp>

LOGLIB_MODULE("pixoraserver::server")

namespace pixoraserver::server {

std::string_view reason_phrase(std::uint16_t code) {
    switch (code) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 413: return "Payload Too Large";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        // A code without a case still goes out, for example 418 as "418 Unknown".
        default: return "Unknown";
    }
}

httplib::Status status(std::uint16_t code) { return httplib::Status{code, std::string(reason_phrase(code))}; }

httplib::Response json_response(httplib::Status st, const json::Value& value) {
    return json_response_with(std::move(st), [&](std::string& out) {
        json::Writer w(out, json::Style::Compact);
        w.value(value);
        return true;
    });
}

httplib::Response error_response(httplib::Status st, ErrorCode code, std::string_view message) {
    ApiError e{code, std::string(message)};
    return json_response(std::move(st), e.to_value());
}

httplib::Response repo_error_response(const repo::RepoError& error) {
    using K = repo::RepoError::Kind;
    switch (error.kind()) {
        case K::NotFound: return error_response(status(404), ErrorCode::NotFound, error.detail());
        case K::Forbidden: return error_response(status(403), ErrorCode::Forbidden, error.detail());
        case K::Invalid: return error_response(status(400), ErrorCode::InvalidRequest, error.detail());
        case K::BlobMismatch:
            return error_response(status(400), ErrorCode::InvalidRequest, "content does not match hash");
        // Shares its ErrorCode with the 400 answers, so only the status tells a client that size
        // was the problem.
        case K::TooLarge: return error_response(status(413), ErrorCode::InvalidRequest, error.detail());
        // These kinds leave the switch for the shared ending: the store's message goes to the log
        // alone, while the client gets a 500 with a fixed text.
        case K::Sqlite:
        case K::Migration:
        case K::Io: break;
    }
    LOGLIB_WARN("store failure answered as internal error", LOGLIB_KV("error", error.message()));
    return error_response(status(500), ErrorCode::Internal, "internal error");
}

httplib::Response not_implemented_response() {
    return httplib::Response::text(status(501), "not implemented yet");
}

}  // namespace pixoraserver::server
