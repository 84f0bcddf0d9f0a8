#pragma once
// One parsed HTTP request, and the errors of reading one.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {

enum class Version { Http10, Http11 };

std::string_view version_text(Version v);  // "HTTP/1.0" or "HTTP/1.1"

using Header = std::pair<std::string, std::string>;

struct Request {
    // Exactly as received; the router compares it byte for byte.
    std::string method;
    // The target up to its first "?", undecoded.
    std::string path;
    // Names lower-cased, values raw bytes, in the order received (duplicates kept).
    std::vector<Header> headers;
    std::string body;
    // URL-decoded query parameters; a later duplicate key wins.
    std::map<std::string, std::string> query;
    Version version = Version::Http11;
    // The request target as received (path and query), for the request's text form.
    std::string target;

    // Value of the first header with this name, ignoring ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of headers with this name, in request order.
    std::vector<std::string_view> header_values(std::string_view name) const;
    // Exact-key lookup in `query`.
    std::optional<std::string_view> query_param(std::string_view key) const;
    // Request line, headers, blank line, body.
    std::string to_text() const;
};

// The parser's failure; the runtime logs it and closes the connection.
class ParseError {
public:
    enum class Kind {
        HeadersTooLarge,
        ConnectionClosed,
        Timeout,
        Io,
        InvalidChunked,
        PayloadTooLarge,
        InvalidContentLength,
        ConflictingContentLength,
        BadRequest,
    };

    static ParseError headers_too_large() { return ParseError(Kind::HeadersTooLarge); }
    static ParseError connection_closed() { return ParseError(Kind::ConnectionClosed); }
    static ParseError timeout(std::string what, std::string system_error);
    static ParseError io(std::string what, std::string system_error);
    static ParseError invalid_chunked(std::string message);
    static ParseError payload_too_large(std::uint64_t size, std::uint64_t limit);
    static ParseError invalid_content_length() { return ParseError(Kind::InvalidContentLength); }
    static ParseError conflicting_content_length() { return ParseError(Kind::ConflictingContentLength); }
    static ParseError bad_request(std::string message);

    Kind kind() const { return kind_; }
    // The display text.
    std::string message() const;
    // The name logged as "kind".
    std::string_view kind_name() const;
    // Status line and body of the canned answer, or nothing (closed / broken socket).
    std::optional<std::pair<std::string_view, std::string_view>> canned_answer() const;

    const std::string& what() const { return what_; }
    const std::string& detail() const { return detail_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t limit() const { return limit_; }

private:
    explicit ParseError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string what_;    // Timeout / Io: which read
    std::string detail_;  // system error text, or the message of InvalidChunked / BadRequest
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = 0;
};

// Reading a request's body or query as a typed value failed.
class RequestError {
public:
    enum class Kind { BodyNotUtf8, Json, MissingQuery, BadQuery };

    static RequestError body_not_utf8(std::string utf8_error);
    static RequestError json(std::string json_error);
    static RequestError missing_query(std::string name);
    static RequestError bad_query(std::string name, std::string error);

    Kind kind() const { return kind_; }
    std::string message() const;
    // The underlying UTF-8 or JSON error text, when there is one.
    const std::string& source() const { return detail_; }

private:
    RequestError(Kind k, std::string name, std::string detail)
        : kind_(k), name_(std::move(name)), detail_(std::move(detail)) {}
    Kind kind_;
    std::string name_;
    std::string detail_;
};

// The body as text; BodyNotUtf8 when it is not UTF-8.
std::expected<std::string_view, RequestError> body_text(const Request& req);

// A required query parameter read through `parse` (returning the value or an error text).
template <typename T, typename Parse>
std::expected<T, RequestError> required_query(const Request& req, std::string_view name, Parse&& parse) {
    auto v = req.query_param(name);
    if (!v) return std::unexpected(RequestError::missing_query(std::string(name)));
    auto r = parse(*v);
    if (!r) return std::unexpected(RequestError::bad_query(std::string(name), std::string(r.error())));
    return std::move(*r);
}

// ASCII helpers shared by the library.
bool iequals(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);
std::string_view trim_ows(std::string_view s);  // spaces and tabs
std::string_view trim_ws(std::string_view s);   // any ASCII white space
// Validates UTF-8; on failure returns the error text.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace httplib
