#pragma once
// One blocking HTTP exchange: a single total time-out (0 fails at once, never
// "no limit"), statuses of 400 and above delivered as answers, a byte cap on
// the body, which must be UTF-8. Header names or values holding CR, LF or NUL
// are refused unsent.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcp::detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    long status = 0;
    Headers headers;  // of the final answer, in order
    std::string body;
    bool body_complete = true;  // false: the body ran past the cap and was cut there (raw mode)
};

// Strict: a body over the cap or not UTF-8 is an error. Raw: the answer comes back with the
// body as received, cut at the cap, for the caller to judge.
enum class BodyCheck { Strict, Raw };

struct ExchangeError {
    std::string text;          // the client's description
    bool body_error = false;   // the answer came, but its body was too long or not UTF-8
    long status = 0;           // that answer's status, when body_error
};

std::expected<HttpAnswer, ExchangeError> http_exchange(const char* method, const std::string& url,
                                                       const Headers& headers, const std::optional<std::string>& body,
                                                       std::uint64_t timeout_ms, std::size_t max_body,
                                                       BodyCheck check = BodyCheck::Strict);

// The first header of that name, without regard to ASCII case.
std::optional<std::string_view> find_header(const Headers& h, std::string_view name);

}  // namespace mcp::detail
