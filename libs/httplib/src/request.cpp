/*
 * Provides the text helpers, lookups and error values shared by the code that handles requests.
 * Lookups on a Request return views into its own strings, so they hold while the request lives and
 * is not changed. ParseError covers failures while a request is being read and maps to a log name
 * and, where an answer makes sense, a ready status line. RequestError covers failures in using a
 * request that was already read, such as a bad query parameter.
 */
#include "httplib/request.hpp"

#include <encoding/utf8.hpp>

#include <fmt/format.h>

namespace httplib {

std::string_view version_text(Version v) { return v == Version::Http10 ? "HTTP/1.0" : "HTTP/1.1"; }

// Handles ASCII alone and ignores the locale; bytes outside A to Z pass through unchanged. 'A' is
// 65 and becomes 97, 'a'.
static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// Strips spaces and tabs, the whitespace HTTP allows around field values; trim_ws below also
// strips line breaks, form feeds and vertical tabs.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ws(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// A returned value means the text is bad and holds the reason; nullopt means it is valid UTF-8.
std::optional<std::string> utf8_error(std::string_view s) {
    if (auto fault = encoding::utf8::check(s)) return fault->message();
    return std::nullopt;
}

// Returns the first field whose name matches without regard to case. Use header_values where a
// repeated field matters.
std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

// Keys are compared exactly, unlike header names. A parameter present with an empty value gives an
// empty view, not nullopt.
std::optional<std::string_view> Request::query_param(std::string_view key) const {
    auto it = query.find(std::string(key));
    if (it == query.end()) return std::nullopt;
    return std::string_view(it->second);
}

// Writes the request back in HTTP/1.x wire form, with the headers as stored and in their order. No
// Content-Length is added or corrected, so it matches the body only if the stored headers do.
std::string Request::to_text() const {
    std::string out;
    // Headers are not counted in the estimate; the string simply grows if they need more room.
    out.reserve(64 + target.size() + body.size());
    out += method;
    out += ' ';
    // Falls back to the path when no target is set, so a request put together without one still
    // gets a request line.
    out += target.empty() ? path : target;
    out += ' ';
    out += version_text(version);
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

// ---- ParseError

ParseError ParseError::timeout(std::string what, std::string system_error) {
    // `what` names the operation and `system_error` gives the cause; message() joins them as
    // "<what> timed out: <cause>".
    ParseError e(Kind::Timeout);
    e.what_ = std::move(what);
    e.detail_ = std::move(system_error);
    return e;
}

ParseError ParseError::io(std::string what, std::string system_error) {
    ParseError e(Kind::Io);
    e.what_ = std::move(what);
    e.detail_ = std::move(system_error);
    return e;
}

ParseError ParseError::invalid_chunked(std::string message) {
    ParseError e(Kind::InvalidChunked);
    e.detail_ = std::move(message);
    return e;
}

// Both numbers are kept for message(): size 2000 with limit 1000 reads "request body size 2000
// bytes exceeds maximum limit 1000 bytes".
ParseError ParseError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
    ParseError e(Kind::PayloadTooLarge);
    e.size_ = size;
    e.limit_ = limit;
    return e;
}

ParseError ParseError::bad_request(std::string message) {
    ParseError e(Kind::BadRequest);
    e.detail_ = std::move(message);
    return e;
}

std::string ParseError::message() const {
    switch (kind_) {
        case Kind::HeadersTooLarge: return "request headers exceeded size limit";
        case Kind::ConnectionClosed: return "connection closed prematurely";
        case Kind::Timeout: return fmt::format("{} timed out: {}", what_, detail_);
        case Kind::Io: return fmt::format("{} I/O error: {}", what_, detail_);
        case Kind::InvalidChunked: return fmt::format("invalid chunked transfer encoding: {}", detail_);
        case Kind::PayloadTooLarge:
            return fmt::format("request body size {} bytes exceeds maximum limit {} bytes", size_, limit_);
        case Kind::InvalidContentLength: return "invalid Content-Length header";
        case Kind::ConflictingContentLength: return "conflicting Content-Length headers";
        case Kind::BadRequest: return fmt::format("failed to parse HTTP request: {}", detail_);
    }
    // Reached if kind_ matches no case, so a new Kind without its own text would give an empty
    // message.
    return {};
}

std::string_view ParseError::kind_name() const {
    switch (kind_) {
        case Kind::HeadersTooLarge: return "headers_too_large";
        case Kind::ConnectionClosed: return "connection_closed";
        case Kind::Timeout: return "timeout";
        case Kind::Io: return "io_error";
        case Kind::InvalidChunked: return "invalid_chunked_body";
        case Kind::PayloadTooLarge: return "payload_too_large";
        // BadRequest and both Content-Length kinds share this name; message() still tells them
        // apart.
        default: return "bad_request";
    }
}

// Gives the status line and a short text to send, or nullopt when no answer should be attempted,
// as after a closed or failing connection.
std::optional<std::pair<std::string_view, std::string_view>> ParseError::canned_answer() const {
    using P = std::pair<std::string_view, std::string_view>;
    static constexpr P k400{"HTTP/1.1 400 Bad Request", "Bad Request"};
    switch (kind_) {
        case Kind::HeadersTooLarge:
            return P{"HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large"};
        case Kind::ConnectionClosed:
        case Kind::Io: return std::nullopt;
        case Kind::Timeout: return P{"HTTP/1.1 408 Request Timeout", "Request Timeout"};
        case Kind::PayloadTooLarge: return P{"HTTP/1.1 413 Payload Too Large", "Payload Too Large"};
        case Kind::BadRequest:
            // The choice between 501 and 400 hangs on this exact prefix, so code that passes such
            // a message to bad_request() must keep the wording.
            if (detail_.starts_with("unsupported transfer encoding:"))
                return P{"HTTP/1.1 501 Not Implemented", "Not Implemented"};
            return k400;
        // Broken chunking and bad or conflicting Content-Length headers end here with a plain 400.
        default: return k400;
    }
}

// ---- RequestError

RequestError RequestError::body_not_utf8(std::string e) { return {Kind::BodyNotUtf8, {}, std::move(e)}; }
RequestError RequestError::json(std::string e) { return {Kind::Json, {}, std::move(e)}; }
// The second member holds the parameter's name and the third the reason; a missing parameter has
// no reason to give, and body errors have no name.
RequestError RequestError::missing_query(std::string name) { return {Kind::MissingQuery, std::move(name), {}}; }
RequestError RequestError::bad_query(std::string name, std::string e) {
    return {Kind::BadQuery, std::move(name), std::move(e)};
}

std::string RequestError::message() const {
    switch (kind_) {
        case Kind::BodyNotUtf8: return fmt::format("request body is not valid UTF-8: {}", detail_);
        case Kind::Json: return fmt::format("failed to deserialize request body JSON: {}", detail_);
        case Kind::MissingQuery: return fmt::format("missing required query parameter: {}", name_);
        case Kind::BadQuery: return fmt::format("failed to parse query parameter '{}': {}", name_, detail_);
    }
    return {};
}

// Checks the body and returns a view of it without copying, so `req` must outlive the result.
std::expected<std::string_view, RequestError> body_text(const Request& req) {
    if (auto e = utf8_error(req.body)) return std::unexpected(RequestError::body_not_utf8(*e));
    return std::string_view(req.body);
}

}  // namespace httplib
