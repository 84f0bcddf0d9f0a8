// The streamable-HTTP transport: one POST per message over libcurl, the
// answer as a JSON body or as a server-sent event stream.
#include <curl/curl.h>

#include <mutex>

#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "loglib/log.hpp"
#include "mcp/transport.hpp"

LOGLIB_MODULE("mcp::transport")

namespace mcp::transport {

namespace {

using protocol::JsonRpcNotification;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    long status = 0;
    Headers headers;
    std::string body;
};

// Why an exchange failed before a whole answer was there; the text follows "HTTP error: ".
struct ExchangeError {
    std::string text;
};

bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

struct Sink {
    HttpAnswer* answer;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    if (s->answer->body.size() + len > kMaxLineBytes) {
        s->too_large = true;
        return 0;  // ends the transfer
    }
    s->answer->body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<HttpAnswer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        a->headers.clear();  // a new answer (after 100 Continue or a redirect)
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    a->headers.emplace_back(std::string(name), std::string(value));
    return len;
}

// One blocking exchange. Statuses of 400 and above are answers like any other.
std::expected<HttpAnswer, ExchangeError> exchange(const char* method, const std::string& url, const Headers& headers,
                                                  const std::optional<std::string>& body, std::uint64_t timeout_ms) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    for (const auto& [n, v] : headers) {
        if (!header_safe(n) || !header_safe(v) || n.empty()) {
            return std::unexpected(ExchangeError{"header \"" + n + "\" holds a line break or NUL; not sent"});
        }
    }
    // A time-out of 0 means at once, never "no limit".
    if (timeout_ms == 0) return std::unexpected(ExchangeError{"Timeout was reached (0 milliseconds)"});

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(ExchangeError{"cannot make an HTTP client"});
    curl_slist* list = nullptr;
    list = curl_slist_append(list, "Expect:");
    for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, curl_slist_free_all);

    HttpAnswer answer;
    Sink sink{&answer};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(timeout_ms, LONG_MAX)));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (std::string_view(method) != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    const CURLcode rc = curl_easy_perform(c);
    if (sink.too_large) return std::unexpected(ExchangeError{"response body exceeds 10485760 bytes"});
    if (rc != CURLE_OK) return std::unexpected(ExchangeError{curl_easy_strerror(rc)});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    if (!encoding::utf8::is_valid(answer.body)) {
        return std::unexpected(ExchangeError{"response body is not valid UTF-8"});
    }
    return answer;
}

std::optional<std::string_view> find_header(const Headers& h, std::string_view name) {
    for (const auto& [n, v] : h) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(n[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return v;
    }
    return std::nullopt;
}

// The first event of a server-sent event stream whose data is a JSON-RPC response.
std::optional<JsonRpcResponse> response_from_events(std::string_view text) {
    std::string data;
    auto flush = [&]() -> std::optional<JsonRpcResponse> {
        if (data.empty()) return std::nullopt;
        auto r = JsonRpcResponse::from_json(data);
        data.clear();
        if (r) return std::move(*r);
        return std::nullopt;
    };
    while (true) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // White space at the end of a line is no part of it.
        {
            const std::string_view t = encoding::trim_white_space(line);
            line = t.empty() ? std::string_view() : line.substr(0, static_cast<std::size_t>(t.data() - line.data()) + t.size());
        }
        if (line.empty()) {
            if (auto r = flush()) return r;
        } else if (line.starts_with("data:")) {
            std::string_view value = line.substr(5);
            const std::string_view t = encoding::trim_white_space(value);
            value = t.empty() ? std::string_view() : value.substr(static_cast<std::size_t>(t.data() - value.data()));
            if (value != "[DONE]") {
                if (!data.empty()) data.push_back('\n');
                data.append(value);
            }
        }
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return flush();
}

class HttpTransport final : public McpTransport {
public:
    HttpTransport(std::string url, std::unordered_map<std::string, std::string> headers, std::uint64_t timeout_ms)
        : url_(std::move(url)), headers_(std::move(headers)), timeout_ms_(timeout_ms) {}

    Headers message_headers() const {
        Headers h{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
        if (session_) h.emplace_back("Mcp-Session-Id", *session_);
        if (version_) h.emplace_back("MCP-Protocol-Version", *version_);
        for (const auto& [n, v] : headers_) h.emplace_back(n, v);
        return h;
    }

    std::expected<JsonRpcResponse, McpError> request(const JsonRpcRequest& req) override {
        LOGLIB_DEBUG("mcp http request", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id), LOGLIB_KV("url", url_));
        auto a = exchange("POST", url_, message_headers(), json::to_json(req, json::Style::Indented), timeout_ms_);
        if (!a) {
            LOGLIB_WARN("mcp http request failed", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id),
                        LOGLIB_KV("url", url_), LOGLIB_KV("error", a.error().text));
            return std::unexpected(McpError::http(a.error().text));
        }
        if (req.method == "initialize") {
            if (auto sid = find_header(a->headers, "mcp-session-id")) {
                bool visible = true;
                for (unsigned char ch : *sid) visible = visible && ((ch >= 32 && ch <= 126) || ch == '\t');
                if (visible) session_ = std::string(*sid);
            }
        }
        if (a->status == 404 && session_) {
            session_.reset();
            return std::unexpected(McpError::server("MCP session expired (HTTP 404); re-initialize the server"));
        }
        if (a->status >= 400) {
            auto r = JsonRpcResponse::from_json(a->body);
            if (r && !r->error) {
                LOGLIB_WARN("mcp http request answered with a result body on an error status",
                            LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id), LOGLIB_KV("url", url_),
                            LOGLIB_KV("status", static_cast<std::int64_t>(a->status)));
                return std::move(*r);
            }
            LOGLIB_WARN("mcp http request failed", LOGLIB_KV("method", req.method), LOGLIB_KV("id", req.id),
                        LOGLIB_KV("url", url_), LOGLIB_KV("status", static_cast<std::int64_t>(a->status)),
                        LOGLIB_KV("body", a->body));
            return std::unexpected(McpError::server("HTTP " + std::to_string(a->status) + ": " + a->body));
        }
        if (auto r = JsonRpcResponse::from_json(a->body)) return std::move(*r);
        if (auto r = response_from_events(a->body)) return std::move(*r);
        return std::unexpected(McpError::protocol("Failed to parse JSON-RPC response (non-JSON body)"));
    }

    std::expected<void, McpError> notify(const JsonRpcNotification& n) override {
        LOGLIB_DEBUG("mcp http notification", LOGLIB_KV("method", n.method), LOGLIB_KV("url", url_));
        auto a = exchange("POST", url_, message_headers(), json::to_json(n, json::Style::Indented), timeout_ms_);
        if (!a) {
            LOGLIB_WARN("mcp http notification failed", LOGLIB_KV("method", n.method), LOGLIB_KV("url", url_),
                        LOGLIB_KV("error", a.error().text));
            return std::unexpected(McpError::http(a.error().text));
        }
        if (a->status < 400) return {};
        LOGLIB_WARN("mcp http notification failed", LOGLIB_KV("method", n.method), LOGLIB_KV("url", url_),
                    LOGLIB_KV("status", static_cast<std::int64_t>(a->status)), LOGLIB_KV("body", a->body));
        return std::unexpected(McpError::server("HTTP " + std::to_string(a->status) + ": " + a->body));
    }

    std::expected<std::optional<JsonRpcNotification>, McpError> try_recv_notification() override {
        return std::optional<JsonRpcNotification>{};
    }

    std::expected<void, McpError> close() override {
        auto sid = std::exchange(session_, std::nullopt);
        if (!sid) return {};
        Headers h{{"Mcp-Session-Id", *sid}};
        if (version_) h.emplace_back("MCP-Protocol-Version", *version_);
        for (const auto& [n, v] : headers_) h.emplace_back(n, v);
        (void)exchange("DELETE", url_, h, std::nullopt, timeout_ms_);
        return {};
    }

    void set_protocol_version(std::string version) override { version_ = std::move(version); }

private:
    std::string url_;
    std::unordered_map<std::string, std::string> headers_;
    std::uint64_t timeout_ms_;
    std::optional<std::string> session_;
    std::optional<std::string> version_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(const TransportConfig::Http& config) {
    return std::make_unique<HttpTransport>(config.url, config.headers, config.timeout_ms.value_or(30000));
}

}  // namespace mcp::transport
