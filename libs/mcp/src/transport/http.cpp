// The streamable-HTTP transport: one POST per message over libcurl, the
// answer as a JSON body or as a server-sent event stream.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "json/reader.hpp"
#include "loglib/log.hpp"
#include "mcp/transport.hpp"
#include "http_client.hpp"

// Sends each JSON-RPC message as its own HTTP POST and turns whatever comes back into a response
// or an McpError. A request builds its headers from the configured ones plus the session id and
// protocol version held by the transport, runs one blocking exchange, then judges the status
// before it reads the body as plain JSON or, failing that, as events. The session id is learned
// from the answer to "initialize", sent on every later message, and dropped on a 404 or on close.
// Log lines carry a masked copy of the URL, made once at construction, while the real URL goes
// only to the exchange.
LOGLIB_MODULE("mcp::transport")

namespace mcp::transport {

namespace {

using protocol::JsonRpcNotification;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;

using detail::ExchangeError;
using detail::Headers;
using detail::HttpAnswer;
using detail::find_header;

std::expected<HttpAnswer, ExchangeError> exchange(const char* method, const std::string& url, const Headers& headers,
                                                  const std::optional<std::string>& body, std::uint64_t timeout_ms) {
    // kMaxLineBytes bounds the answer here. This wrapper passes no body check, so requests and the
    // closing DELETE use the default one, unlike notify(), which asks for Raw.
    return detail::http_exchange(method, url, headers, body, timeout_ms, kMaxLineBytes);
}

// The URL as log lines show it. A server may be reached with a credential in the URL itself,
// so the password of the user information and every query value read "***" and a fragment is
// left out; the scheme, host, port, path and parameter names still say which server it was.
std::string loggable_url(std::string_view url) {
    constexpr auto npos = std::string_view::npos;
    const std::size_t scheme_end = url.find("://");
    const std::size_t host_start = scheme_end == npos ? 0 : scheme_end + 3;
    const std::size_t host_end = std::min(url.find_first_of("/?#", host_start), url.size());
    std::string out(url.substr(0, host_start));
    std::string_view authority = url.substr(host_start, host_end - host_start);
    // The last '@' ends the user information, so an '@' inside a password stays in the masked part
    // instead of showing up as host text.
    if (const std::size_t at = authority.rfind('@'); at != npos) {
        const std::string_view user_info = authority.substr(0, at);
        const std::size_t colon = user_info.find(':');
        out.append(user_info.substr(0, colon));
        if (colon != npos) out.append(":***");
        out.push_back('@');
        authority.remove_prefix(at + 1);
    }
    out.append(authority);
    std::string_view rest = url.substr(host_end);
    // The fragment is cut before the '?' is looked for, so a '?' inside a fragment is not taken
    // for the start of a query.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t q = rest.find('?');
    out.append(rest.substr(0, q));
    if (q == npos) return out;
    out.push_back('?');
    std::string_view query = rest.substr(q + 1);
    // Goes through the pieces between '&' signs, empty ones included: "a=1&b&c=2" becomes
    // "a=***&b&c=***". The first '=' splits a piece, so "k=a=b" reads "k=***".
    for (bool first = true;; first = false) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!first) out.push_back('&');
        const std::size_t eq = piece.find('=');
        out.append(piece.substr(0, eq));
        if (eq != npos) out.append("=***");
        if (amp == npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// The first event of a server-sent event stream whose data is a JSON-RPC response.
std::optional<JsonRpcResponse> response_from_events(std::string_view text) {
    std::string data;
    // Ends the current event: tries its collected data as a response and empties the buffer
    // whatever the outcome, so a rejected event cannot leak into the next one. Blank lines in a
    // row find no data and do nothing.
    auto flush = [&]() -> std::optional<JsonRpcResponse> {
        if (data.empty()) return std::nullopt;
        auto r = JsonRpcResponse::from_json(data);
        // A request of the server's (it names a method) is never the answer to ours.
        const bool server_request = r && [&] {
            auto v = json::parse(data);
            const json::Value* m = v ? v->find("method") : nullptr;
            return m && m->is_string();
        }();
        data.clear();
        if (r && !server_request) return std::move(*r);
        return std::nullopt;
    };
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // White space at the end of a line is no part of it.
        {
            const std::string_view t = encoding::trim_white_space(line);
            // Cuts only the end: the offset of the trimmed text plus its length is where the line
            // stops. Leading white space stays, so an indented "data:" does not count as a data
            // field.
            line = t.empty() ? std::string_view() : line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
        }
        // A blank line closes an event. Lines that are neither blank nor start with "data:" are
        // skipped without ending it.
        if (line.empty()) {
            if (auto r = flush()) return r;
        } else if (line.starts_with("data:")) {
            std::string_view value = line.substr(5);
            const std::string_view t = encoding::trim_white_space(value);
            value = t.empty() ? std::string_view() : value.substr(static_cast<std::size_t>(t.data() - value.data()));
            if (value != "[DONE]") {
                // Several data lines of one event are joined with a newline, which JSON accepts
                // between tokens, so a response split there still parses.
                if (!data.empty()) data.push_back('\n');
                data.append(value);
            }
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // A stream that ends without a closing blank line still has its last event considered.
    return flush();
}

class HttpTransport final : public McpTransport {
public:
    HttpTransport(std::string url, std::unordered_map<std::string, std::string> headers, std::uint64_t timeout_ms)
        : url_(std::move(url)),
          log_url_(loggable_url(url_)),
          headers_(std::move(headers)),
          timeout_ms_(timeout_ms) {}

    Headers message_headers() const {
        Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
        if (session_) h.emplace_back("Mcp-Session-Id", *session_);
        if (version_) h.emplace_back("MCP-Protocol-Version", *version_);
        // Configured headers are appended last and replace nothing, so a name already in the list
        // would be there twice.
        for (const auto& [n, v] : headers_) h.emplace_back(n, v);
        return h;
    }

    std::expected<JsonRpcResponse, McpError> request(const JsonRpcRequest& req) override {
        LOGLIB_DEBUG("mcp http request", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id),
                     LOGLIB_KV("url", log_url_));
        auto a = exchange("POST", url_, message_headers(), json::to_json(req, json::Style::Indented), timeout_ms_);
        if (!a) {
            LOGLIB_WARN("mcp http request failed", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id),
                        LOGLIB_KV("url", log_url_), LOGLIB_KV("error", a.error().text));
            return std::unexpected(McpError::http(a.error().text));
        }
        // This runs before the status is judged. An id with any byte outside 32 to 126 other than
        // a tab is ignored, and session_ keeps its former value.
        if (req.method == "initialize") {
            if (auto sid = find_header(a->headers, "mcp-session-id")) {
                bool visible = true;
                for (unsigned char ch : *sid) visible = visible && ((ch >= 32 && ch <= 126) || ch == '\t');
                if (visible) session_ = std::string(*sid);
            }
        }
        // A 404 means an expired session only while an id is held; otherwise it is handled as an
        // ordinary error status below. After the reset, later messages carry no session header and
        // close() sends no DELETE.
        if (a->status == 404 && session_) {
            session_.reset();
            return std::unexpected(McpError::server("MCP session expired (HTTP 404); re-initialize the server"));
        }
        if (a->status >= 400) {
            // A body that parses as a response without an error is still handed to the caller
            // despite the status. A JSON-RPC error body is not: it becomes a server error with the
            // status and raw body in its text.
            auto r = JsonRpcResponse::from_json(a->body);
            if (r && !r->error) {
                LOGLIB_WARN("mcp http request answered with a result body on an error status",
                            LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id), LOGLIB_KV("url", log_url_),
                            LOGLIB_KV("status", static_cast<std::int64_t>(a->status)));
                return std::move(*r);
            }
            LOGLIB_WARN("mcp http request failed", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id),
                        LOGLIB_KV("url", log_url_), LOGLIB_KV("status", static_cast<std::int64_t>(a->status)),
                        LOGLIB_KV("body", a->body));
            return std::unexpected(McpError::server("HTTP " + std::to_string(a->status) + ": " + a->body));
        }
        // The content type is not consulted: the whole body is tried as one JSON response first,
        // and only if that fails is it scanned for events. A JSON-RPC error that comes with a
        // status below 400 is returned as a normal response.
        if (auto r = JsonRpcResponse::from_json(a->body)) return std::move(*r);
        if (auto r = response_from_events(a->body)) return std::move(*r);
        return std::unexpected(McpError::protocol("Failed to parse JSON-RPC response (non-JSON body)"));
    }

    std::expected<void, McpError> notify(const JsonRpcNotification& n) override {
        LOGLIB_DEBUG("mcp http notification", LOGLIB_KV("method", n.method), LOGLIB_KV("url", log_url_));
        // The body of a notification's answer is never needed, so it is taken as it comes: its
        // size or encoding fails nothing, and an error status with a body that cannot be read as
        // text is reported with an empty one.
        auto a = detail::http_exchange("POST", url_, message_headers(), json::to_json(n, json::Style::Indented),
                                       timeout_ms_, kMaxLineBytes, detail::BodyCheck::Raw);
        if (!a) {
            LOGLIB_WARN("mcp http notification failed", LOGLIB_KV("method", n.method), LOGLIB_KV("url", log_url_),
                        LOGLIB_KV("error", a.error().text));
            return std::unexpected(McpError::http(a.error().text));
        }
        if (a->status < 400) return {};
        const std::string body =
            a->body_complete && encoding::utf8::is_valid(a->body) ? std::move(a->body) : std::string();
        LOGLIB_WARN("mcp http notification failed", LOGLIB_KV("method", n.method), LOGLIB_KV("url", log_url_),
                    LOGLIB_KV("status", static_cast<std::int64_t>(a->status)), LOGLIB_KV("body", body));
        return std::unexpected(McpError::server("HTTP " + std::to_string(a->status) + ": " + body));
    }

    std::expected<std::optional<JsonRpcNotification>, McpError> try_recv_notification() override {
        // An empty optional means "nothing waiting", not a failure; this class keeps no queue of
        // notifications.
        return std::optional<JsonRpcNotification>{};
    }

    std::expected<void, McpError> close() override {
        // Taking the id out first makes a second close() a no-op, and without a session nothing is
        // sent at all. The result of the DELETE is discarded, so close() reports success even if
        // the server cannot be reached.
        auto sid = std::exchange(session_, std::nullopt);
        if (!sid) return {};
        Headers h{{"Mcp-Session-Id", *sid}};
        if (version_) h.emplace_back("MCP-Protocol-Version", *version_);
        for (const auto& [n, v] : headers_) h.emplace_back(n, v);
        (void)exchange("DELETE", url_, h, std::nullopt, timeout_ms_);
        return {};
    }

    // Takes effect from the next message on; until it is called, no version header is sent.
    void set_protocol_version(std::string version) override { version_ = std::move(version); }

private:
    std::string url_;
    std::string log_url_;
    std::unordered_map<std::string, std::string> headers_;
    // Applies to each exchange separately, the DELETE in close() included, so closing may block
    // for up to this long.
    std::uint64_t timeout_ms_;
    std::optional<std::string> session_;
    std::optional<std::string> version_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(const TransportConfig::Http& config) {
    // Without a configured timeout each exchange gets 30000 ms. Construction contacts no server,
    // so a wrong URL shows up only with the first message.
    return std::make_unique<HttpTransport>(config.url, config.headers, config.timeout_ms.value_or(30000));
}

}  // namespace mcp::transport
