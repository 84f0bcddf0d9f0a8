// The one blocking HTTP exchange of the MCP library, over libcurl.
#include "http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <climits>
#include <memory>
#include <mutex>

#include "encoding/utf8.hpp"

namespace mcp::detail {

namespace {


// The length 3 is given because a plain literal would end at its NUL, and a NUL in the text would
// then pass the check.
bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// State shared with on_body during one transfer. answer is not owned and must outlive the
// transfer; too_large tells http_exchange that the cap, not the network, ended it.
struct Sink {
    HttpAnswer* answer;
    std::size_t max_body;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    const size_t len = size * n;
    // A body of exactly max_body bytes still fits. A chunk that would cross the cap is dropped
    // whole: with a cap of 10, 8 bytes held and 4 arriving, the body stays at 8.
    if (s->answer->body.size() + len > s->max_body) {
        s->too_large = true;
        return 0;  // ends the transfer
    }
    s->answer->body.append(data, len);
    return len;
}

// libcurl calls this once per header line, status line included. Returning anything but len would
// abort the transfer, so skipped lines return len too.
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
    // Strips the line end as well: "Content-Type: text/plain\r\n" is stored as "Content-Type" and
    // "text/plain".
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    a->headers.emplace_back(std::string(name), std::string(value));
    return len;
}

}  // namespace

std::expected<HttpAnswer, ExchangeError> http_exchange(const char* method, const std::string& url,
                                                       const Headers& headers, const std::optional<std::string>& body,
                                                       std::uint64_t timeout_ms, std::size_t max_body,
                                                       BodyCheck check) {
    // Global set-up must come before other libcurl use; call_once makes concurrent first callers
    // wait until it has finished.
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
    // A name with a bare colon removes a header libcurl would add itself; without Expect, a large
    // body is sent with no wait for 100 Continue.
    list = curl_slist_append(list, "Expect:");
    // Only the headers asked for: no default "Accept: */*" either.
    if (!find_header(headers, "Accept")) list = curl_slist_append(list, "Accept:");
    for (const auto& [n, v] : headers) list = curl_slist_append(list, (n + ": " + v).c_str());
    // libcurl keeps the pointer, not a copy of the list, so the list must live until the transfer
    // ends.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, curl_slist_free_all);

    HttpAnswer answer;
    Sink sink{&answer, max_body};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Clamped because long may have 32 bits: 4294967296 would otherwise become 0, which libcurl
    // takes as no limit.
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
        // libcurl does not copy POSTFIELDS, so body must outlive the transfer; the explicit size
        // lets it hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // Replaces only the verb, so a PUT with a body still uses the POST set-up above.
    if (std::string_view(method) != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    const CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because the sink's refusal also makes curl_easy_perform return an error,
    // which would hide the status and the partial body.
    if (sink.too_large) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (check == BodyCheck::Raw) {
            answer.status = status;
            answer.body_complete = false;
            return answer;
        }
        return std::unexpected(ExchangeError{"response body exceeds " + std::to_string(max_body) + " bytes", true, status});
    }
    if (rc != CURLE_OK) return std::unexpected(ExchangeError{curl_easy_strerror(rc)});
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    if (check == BodyCheck::Strict && !encoding::utf8::is_valid(answer.body)) {
        return std::unexpected(ExchangeError{"response body is not valid UTF-8", true, answer.status});
    }
    return answer;
}

// The view points into h, so it lasts only while h is unchanged.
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


}  // namespace mcp::detail
