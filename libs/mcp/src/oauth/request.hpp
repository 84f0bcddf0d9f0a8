#pragma once
// One OAuth request under the shared profile: a fresh HTTP client, kRequestTimeoutMs in
// all, error statuses delivered as answers, the body kept raw (up to kMaxBodyBytes) for
// read_body to judge.
#include <expected>
#include <optional>
#include <string>

#include "http_client.hpp"
#include "mcp/oauth.hpp"

namespace mcp::oauth::detail {

// The answer, or the HTTP client's description of why none came.
std::expected<HttpResponse, std::string> request(const char* method, const std::string& url,
                                                 const mcp::detail::Headers& headers,
                                                 const std::optional<std::string>& body);

}  // namespace mcp::oauth::detail
