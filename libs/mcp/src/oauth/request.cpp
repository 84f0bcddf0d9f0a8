/*
 * Carries the HTTP traffic of the OAuth code and turns answers into checked text or JSON. A call
 * goes through detail::request, which reports an error only when no answer came; the caller then
 * looks at the status and passes the response to read_body, which accepts or rejects the body as a
 * whole. get_json chains these steps for plain GETs and adds the parsing.
 */
#include "request.hpp"

#include <utility>

#include "encoding/utf8.hpp"
#include "json/reader.hpp"

namespace mcp::oauth {

namespace {
std::unexpected<McpError> auth(std::string text) { return std::unexpected(McpError::authentication(std::move(text))); }
}  // namespace

std::expected<HttpResponse, std::string> detail::request(const char* method, const std::string& url,
                                                         const mcp::detail::Headers& headers,
                                                         const std::optional<std::string>& body) {
    auto a = mcp::detail::http_exchange(method, url, headers, body, kRequestTimeoutMs, kMaxBodyBytes,
                                        mcp::detail::BodyCheck::Raw);
    if (!a) return std::unexpected(std::move(a.error().text));
    // The status is passed on unjudged, so a 404 is a value here and callers must test it
    // themselves. body_complete must travel along, because read_body uses it to detect a body that
    // was cut short.
    return HttpResponse{a->status, std::move(a->headers), std::move(a->body), a->body_complete};
}

// Takes the response by value so the body can be moved out instead of copied; callers that still
// need the status must save it first.
std::expected<std::string, McpError> read_body(HttpResponse response) {
    if (!response.body_complete || response.body.size() > kMaxBodyBytes)
        return auth("failed to read response body: response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
    if (!encoding::utf8::is_valid(response.body))
        return auth("failed to read response body: response body is not valid UTF-8");
    return std::move(response.body);
}

std::expected<json::Value, McpError> get_json(const std::string& url) {
    auto a = detail::request("GET", url, {{"Accept", "application/json"}}, std::nullopt);
    if (!a) return auth("GET " + url + " failed: " + a.error());
    // The status is tested before the body is read, so an error page is never parsed. Anything
    // below 400 goes on to the parser and fails there if it is not JSON.
    if (a->status >= 400) return auth("GET " + url + " returned HTTP " + std::to_string(a->status));
    auto body = read_body(std::move(*a));
    if (!body) return std::unexpected(std::move(body.error()));
    auto v = json::parse(*body, json::ObjectKeys::SortedLastWins);
    if (!v) return auth("invalid JSON from " + url + ": " + v.error().message());
    return std::move(*v);
}

}  // namespace mcp::oauth
