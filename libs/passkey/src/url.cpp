/*
 * Splits a URL into its components with libcurl's URL API. parse_url sets the whole text on one
 * handle, then reads each component through part, which reports a missing one as nullopt. Scheme
 * and host come back in lowercase, so callers can compare them directly.
 */
#include "url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace passkey::detail {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* p = nullptr;
    if (curl_url_get(u, which, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string out(p);
    // libcurl allocated the string, so it is copied first and then released with curl_free.
    curl_free(p);
    return out;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return s;
}

}  // namespace

std::expected<UrlParts, std::string> parse_url(std::string_view text) {
    // c_str() ends at the first NUL for libcurl, which would then parse just the text before it.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("Malformed input to a URL function"));
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::unexpected(std::string("out of memory"));
    const std::string owned(text);
    const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
    UrlParts out;
    out.scheme = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
    if (auto h = part(u.get(), CURLUPART_HOST); h && !h->empty()) out.host = lower(*h);
    if (auto p = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
        try {
            out.port = static_cast<std::uint32_t>(std::stoul(*p));
        } catch (...) {
            out.port = 0;
        }
    }
    out.path = part(u.get(), CURLUPART_PATH).value_or("/");
    if (out.path.empty()) out.path = "/";
    out.has_query = part(u.get(), CURLUPART_QUERY).has_value();
    out.has_fragment = part(u.get(), CURLUPART_FRAGMENT).has_value();
    out.has_user = part(u.get(), CURLUPART_USER).has_value();
    return out;
}

}  // namespace passkey::detail
