#include "pixorafe/sync/http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "loglib/log.hpp"

namespace pixorafe::sync::http {

namespace {

// ---- the process-wide share: connections, DNS answers and TLS sessions ----

struct Share {
    CURLSH* sh = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

Share& share() {
    // Never destroyed: handles still in use at exit must not outlive it.
    static Share* s = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        auto* sh = new Share;
        sh->sh = curl_share_init();
        curl_share_setopt(sh->sh, CURLSHOPT_LOCKFUNC,
                          +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
                              static_cast<Share*>(p)->locks[d].lock();
                          });
        curl_share_setopt(sh->sh, CURLSHOPT_UNLOCKFUNC,
                          +[](CURL*, curl_lock_data d, void* p) { static_cast<Share*>(p)->locks[d].unlock(); });
        curl_share_setopt(sh->sh, CURLSHOPT_USERDATA, sh);
        curl_share_setopt(sh->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(sh->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(sh->sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        return sh;
    }();
    return *s;
}

// Easy and multi handles are kept for reuse; a call borrows one pair.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

struct HandlePool {
    std::mutex mu;
    std::vector<Handles> free;
};

HandlePool& pool() {
    static HandlePool* p = new HandlePool;
    return *p;
}

Handles borrow_handles() {
    share();
    {
        std::lock_guard lock(pool().mu);
        if (!pool().free.empty()) {
            Handles h = pool().free.back();
            pool().free.pop_back();
            return h;
        }
    }
    Handles h{curl_easy_init(), curl_multi_init()};
    // The idle connections the shared pool keeps; a multi of one transfer would allow 4,
    // and several threads at once would then close each other's connections.
    curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 32L);
    return h;
}

void return_handles(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lock(pool().mu);
    if (pool().free.size() < 32) {
        pool().free.push_back(h);
        return;
    }
    curl_multi_cleanup(h.multi);
    curl_easy_cleanup(h.easy);
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '(' ||
           c == ')' || c == '*' || c == '-' || c == '.' || c == '_' || c == '~';
}

// Removes every occurrence of `secret` from `text`.
void scrub(std::string& text, std::string_view secret) {
    if (secret.size() < 4) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[hidden]");
}

// Path segments that are secrets in themselves: a passkey session id is enough to collect the
// token until the sign-in completes, an invitation token to join the album.
constexpr std::string_view kSecretSegmentsAfter[] = {"/api/passkey/session/", "/api/invites/"};

// Replaces every such segment in `text` (a request line, a transport message) with "…".
void hide_secret_segments(std::string& text) {
    for (std::string_view prefix : kSecretSegmentsAfter) {
        for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
            at += prefix.size();
            const std::size_t end = std::min(text.find_first_of("/?# \t\r\n\"'", at), text.size());
            if (end > at) text.replace(at, end - at, "…");
        }
    }
}

// Drops the " after 12 ms" that curl puts in its messages: two failures alike read alike, so
// a status line says a failure once however long each attempt took.
void drop_elapsed_time(std::string& text) {
    constexpr std::string_view kAfter = " after ";
    for (std::size_t at = 0; (at = text.find(kAfter, at)) != std::string::npos;) {
        std::size_t end = at + kAfter.size();
        const std::size_t digits = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::string_view unit;
        for (std::string_view u : {" milliseconds", " ms"})
            if (end > digits && std::string_view(text).substr(end).starts_with(u)) {
                unit = u;
                break;
            }
        if (unit.empty()) {
            at = digits;
            continue;
        }
        text.erase(at, end + unit.size() - at);
    }
}

std::atomic<std::uint64_t> g_connections{0};

// "scheme://host:port" of `url`, resolved against `base` when relative (none: `url` is whole);
// empty when it does not parse.
std::string origin_of(const char* base, const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    // A whole address without a scheme is taken as curl takes it.
    if ((!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
        curl_url_set(u, CURLUPART_URL, url.c_str(), base ? 0 : CURLU_GUESS_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            out = fmt::format("{}://{}:{}", scheme, host, port);
            std::transform(out.begin(), out.end(), out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

constexpr std::string_view kRedirectRefused = "redirect to another server refused";

}  // namespace

std::uint64_t connections_opened() { return g_connections.load(); }

void Interrupt::fire() {
    std::lock_guard lock(mu_);
    fired_ = true;
    for (void* m : multis_) curl_multi_wakeup(static_cast<CURLM*>(m));
}

void Interrupt::reset() {
    std::lock_guard lock(mu_);
    fired_ = false;
}

bool Interrupt::fired() const {
    {
        std::lock_guard lock(mu_);
        if (fired_) return true;
    }
    return parent_ && parent_->fired();
}

bool Interrupt::attach(void* multi) {
    // The parent first: once attached there, its fire wakes this transfer too.
    if (parent_ && !parent_->attach(multi)) return false;
    std::lock_guard lock(mu_);
    if (fired_) {
        if (parent_) parent_->detach(multi);
        return false;
    }
    multis_.push_back(multi);
    return true;
}

void Interrupt::detach(void* multi) {
    {
        std::lock_guard lock(mu_);
        std::erase(multis_, multi);
    }
    if (parent_) parent_->detach(multi);
}

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string query_string(const QueryParams& params) {
    std::string out;
    for (const auto& [k, v] : params) {
        out += out.empty() ? '?' : '&';
        out += percent_encode(k);
        out += '=';
        out += percent_encode(v);
    }
    return out;
}

bool is_sendable_token(std::string_view token) {
    return std::none_of(token.begin(), token.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

RemoteClient bearer_client(std::string_view url, std::string_view token, Agent agent, Interrupt* interrupt) {
    return RemoteClient(std::string(url), fmt::format("Bearer {}", token), std::move(agent), interrupt);
}

// ---- one transfer ----

struct Transfer::State {
    Handles h;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string authorization;  // header line; wiped at the end
    std::string extra_header;   // header line
    std::string url_query;      // scrubbed from error texts
    bool added = false;
    bool done = false;
    Interrupt* interrupt = nullptr;  // attached while the transfer runs
    CURLcode result = CURLE_OK;
    bool got_body = false;
    bool head_complete = false;  // the blank line after the last answer head came
    // A body goes only where the bearer would (curl's rule for it: the same scheme, host and
    // port): a redirect elsewhere ends the request, a password in it never reaching that server.
    std::string body_origin;     // the request's origin when it carries a body, else empty
    bool redirecting = false;    // the answer head being read is a 3xx
    bool redirect_refused = false;
    bool paused = false;
    // Where the write callback puts bytes while a read waits for them.
    char* target = nullptr;
    std::size_t target_len = 0;
    std::size_t target_used = 0;
    // What did not fit into the reader's buffer: at most one piece that curl handed over.
    std::string stash;
    std::size_t stash_pos = 0;

    ~State() {
        long opened = 0;
        if (h.easy && curl_easy_getinfo(h.easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
            g_connections += static_cast<std::uint64_t>(opened);
        if (interrupt) interrupt->detach(h.multi);
        if (added) curl_multi_remove_handle(h.multi, h.easy);
        if (headers) {
            for (curl_slist* l = headers; l; l = l->next) {
                volatile char* p = l->data;
                for (std::size_t i = 0; l->data[i]; ++i) p[i] = 'x';
            }
            curl_slist_free_all(headers);
        }
        if (!authorization.empty()) {
            volatile char* p = authorization.data();
            for (std::size_t i = 0; i < authorization.size(); ++i) p[i] = 0;
        }
        if (h.easy) return_handles(h);
    }

    static size_t on_write(char* data, size_t, size_t n, void* user) {
        auto* s = static_cast<State*>(user);
        s->got_body = true;
        if (s->stash_pos < s->stash.size()) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        const std::size_t room = s->target ? s->target_len - s->target_used : 0;
        const std::size_t k = std::min(room, n);
        if (k) std::memcpy(s->target + s->target_used, data, k);
        s->target_used += k;
        if (k < n) {
            s->stash.assign(data + k, n - k);
            s->stash_pos = 0;
        }
        return n;
    }

    static size_t on_header(char* data, size_t, size_t n, void* user) {
        auto* s = static_cast<State*>(user);
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            s->head_complete = false;
            const std::size_t sp = line.find(' ');
            s->redirecting = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '3';
        } else if (line == "\r\n" || line == "\n") {
            s->head_complete = true;
        } else if (!s->body_origin.empty() && s->redirecting && line.size() > 9 &&
                   strncasecmp(line.data(), "location:", 9) == 0) {
            std::string_view to = line.substr(9);
            while (!to.empty() && (to.front() == ' ' || to.front() == '\t')) to.remove_prefix(1);
            while (!to.empty() && (to.back() == '\r' || to.back() == '\n' || to.back() == ' ' || to.back() == '\t'))
                to.remove_suffix(1);
            char* current = nullptr;
            curl_easy_getinfo(s->h.easy, CURLINFO_EFFECTIVE_URL, &current);
            if (origin_of(current, std::string(to)) != s->body_origin) {
                s->redirect_refused = true;
                return 0;  // ends the transfer before curl follows
            }
        }
        return n;
    }

    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
        // Trace only: what the transport says and the heads, with the Authorization value,
        // the query and secret path segments left out. Bodies are never logged.
        auto* s = static_cast<State*>(user);
        if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
        std::string text(data, size);
        std::string out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t eol = text.find('\n', pos);
            if (eol == std::string::npos) eol = text.size();
            std::string line = text.substr(pos, eol - pos);
            pos = eol + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            if (line.size() >= 14 && strncasecmp(line.c_str(), "authorization:", 14) == 0)
                line = "Authorization: [hidden]";
            else if (type == CURLINFO_HEADER_OUT && line.find(" HTTP/") != std::string::npos) {
                const auto q = line.find('?');
                const auto sp = line.rfind(' ');
                if (q != std::string::npos && q < sp) line.replace(q, sp - q, "?[query hidden]");
            }
            scrub(line, s->url_query);
            hide_secret_segments(line);
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (!out.empty())
            loglib::log_event_text(loglib::LogLevel::trace, type == CURLINFO_TEXT ? "http" : "http head",
                                   "pixorafe::sync::http", "transfer", out);
        return 0;
    }

    // Moves the transfer as far as it goes without waiting.
    void turn() {
        int running = 0;
        curl_multi_perform(h.multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(h.multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) {
                done = true;
                result = m->data.result;
            }
        }
    }

    // Drives the transfer until the callback delivered bytes or the transfer ended.
    void pump() {
        while (!done) {
            turn();
            if (target_used > 0 || done || (got_body && !target)) return;
            if (interrupt && interrupt->fired()) {
                done = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                return;
            }
            curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
        }
    }

    std::string failure_text() const {
        if (redirect_refused) return std::string(kRedirectRefused);
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        std::string out = text;
        drop_elapsed_time(out);
        scrub(out, url_query);
        hide_secret_segments(out);
        if (authorization.size() > 22) scrub(out, std::string_view(authorization).substr(22));
        return out;
    }
};

Transfer::Transfer(std::unique_ptr<State> s) : state_(std::move(s)) {}
Transfer::~Transfer() = default;

std::optional<std::uint64_t> Transfer::content_length() const {
    curl_off_t n = -1;
    if (curl_easy_getinfo(state_->h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &n) != CURLE_OK || n < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

std::expected<std::size_t, std::string> Transfer::read(std::span<char> buf) {
    State& s = *state_;
    if (buf.empty()) return 0;
    if (s.stash_pos < s.stash.size()) {
        const std::size_t k = std::min(buf.size(), s.stash.size() - s.stash_pos);
        std::memcpy(buf.data(), s.stash.data() + s.stash_pos, k);
        s.stash_pos += k;
        if (s.stash_pos == s.stash.size()) {
            s.stash.clear();
            s.stash_pos = 0;
        }
        return k;
    }
    if (s.done && !s.paused) {
        if (s.result != CURLE_OK) return std::unexpected(s.failure_text());
        return 0;
    }
    s.target = buf.data();
    s.target_len = buf.size();
    s.target_used = 0;
    if (s.paused) {
        s.paused = false;
        curl_easy_pause(s.h.easy, CURLPAUSE_CONT);
    }
    if (s.target_used == 0) s.pump();
    s.target = nullptr;
    const std::size_t got = s.target_used;
    s.target_used = 0;
    if (got > 0) return got;
    // The callback may have paused again with nothing copied (the stash refilled).
    if (s.stash_pos < s.stash.size()) return read(buf);
    if (s.result != CURLE_OK) return std::unexpected(s.failure_text());
    return 0;
}

std::expected<std::unique_ptr<Transfer>, SyncError> start(const Agent& agent, const Request& req) {
    return start(agent, req, {});
}

std::expected<std::unique_ptr<Transfer>, SyncError> start(const Agent& agent, const Request& req,
                                                          std::string_view extra_header) {
    auto t = launch(agent, req, extra_header);
    if (!t) return t;
    if (auto h = await_head(**t); !h) return std::unexpected(h.error());
    return t;
}

std::expected<std::unique_ptr<Transfer>, SyncError> launch(const Agent& agent, const Request& req,
                                                           std::string_view extra_header) {
    // The value is not named: it is a secret.
    if (req.authorization && !is_sendable_token(*req.authorization))
        return std::unexpected(SyncError::denied("the token holds control characters and is not sent"));
    auto s = std::make_unique<Transfer::State>();
    s->h = borrow_handles();
    CURL* e = s->h.easy;
    const AgentOptions& o = agent.options();

    if (const auto q = req.url.find('?'); q != std::string::npos) s->url_query = req.url.substr(q + 1);

    curl_easy_setopt(e, CURLOPT_SHARE, share().sh);
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects: a few, and never from https down to http. libcurl sends the custom
    // Authorization header only to the host and port it was set for; a body is held to the
    // same (on_header).
    const bool https = req.url.size() >= 8 && strncasecmp(req.url.c_str(), "https://", 8) == 0;
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (o.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.limits.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, o.limits.low_speed_bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.limits.low_speed_time.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "pixorafe");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::State::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
    if (loglib::level_enabled(loglib::LogLevel::trace)) {
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::State::on_debug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, s.get());
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    }

    if (req.authorization) {
        s->authorization = "Authorization: " + *req.authorization;
        s->headers = curl_slist_append(s->headers, s->authorization.c_str());
    }
    if (!extra_header.empty()) {
        s->extra_header = std::string(extra_header);
        s->headers = curl_slist_append(s->headers, s->extra_header.c_str());
    }
    // httplib never answers "100 Continue": waiting for one only delays a body.
    s->headers = curl_slist_append(s->headers, "Expect:");
    if (req.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "DELETE") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        const std::string_view body = req.body.value_or(std::string_view{""});
        if (!body.empty()) {
            s->body_origin = origin_of(nullptr, req.url);
            // An address this parser cannot read is curl's to refuse; no redirect of it is followed.
            if (s->body_origin.empty()) s->body_origin = "-";
        }
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
        // A large body (a blob chunk) leaves in large writes rather than 64 KiB ones.
        if (body.size() > 65536)
            curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(std::min<std::size_t>(body.size(), 1 << 20)));
        if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
        if (req.content_type.empty()) {
            s->headers = curl_slist_append(s->headers, "Content-Type:");
        } else {
            const std::string ct = fmt::format("Content-Type: {}", req.content_type);
            s->headers = curl_slist_append(s->headers, ct.c_str());
        }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->headers);

    if (req.interrupt) {
        if (!req.interrupt->attach(s->h.multi)) return std::unexpected(SyncError::offline("interrupted"));
        s->interrupt = req.interrupt;
    }
    if (curl_multi_add_handle(s->h.multi, e) != CURLM_OK)
        return std::unexpected(SyncError::offline("could not start the request"));
    s->added = true;
    s->turn();
    return std::unique_ptr<Transfer>(new Transfer(std::move(s)));
}

std::expected<void, SyncError> await_head(Transfer& t) {
    if (t.status_ != 0) return {};
    Transfer::State& s = *t.state_;
    s.pump();
    long status = 0;
    curl_easy_getinfo(s.h.easy, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that failed before a whole answer head arrived has no answer at all.
    if (s.done && s.result != CURLE_OK && (status == 0 || !s.head_complete || (status >= 300 && status < 400)))
        return std::unexpected(SyncError::offline(s.failure_text()));
    if (status == 0) return std::unexpected(SyncError::offline("no answer"));
    t.status_ = status;
    return {};
}

SyncError map_http_error(long status, json::ByteSource* body) {
    const std::string text = fmt::format("http {}", status);
    const auto code = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    if (status == 426) return SyncError::schema_mismatch();
    if (status >= 400 && status <= 499) {
        if (status == 403 && body) {
            // Only the server's own word makes a refusal a lost membership; the message is
            // never shown.
            json::LimitedSource small(*body, 64 * 1024, "error body too large");
            json::Reader r(small);
            if (auto v = r.read_value(); v && r.finish()) {
                if (const json::Value* m = v->find("message"); m && m->as_string() && *m->as_string() == NOT_A_MEMBER_TEXT)
                    return SyncError::denied_not_member(text, code);
            }
        }
        return SyncError::denied(text, code);
    }
    return SyncError::server(text, code);
}

std::expected<std::unique_ptr<Transfer>, SyncError> send(const Agent& agent, const Request& request) {
    return send(agent, request, {});
}

std::expected<std::unique_ptr<Transfer>, SyncError> send(const Agent& agent, const Request& request,
                                                         std::string_view extra_header) {
    auto t = launch(agent, request, extra_header);
    if (!t) return t;
    if (auto a = await_answer(**t); !a) return std::unexpected(a.error());
    return t;
}

std::expected<void, SyncError> await_answer(Transfer& t) {
    if (auto h = await_head(t); !h) return h;
    const long status = t.status();
    // A redirection left standing (one without a place to go) is not the server's answer either.
    if (status >= 300 || status < 200) return std::unexpected(map_http_error(status, &t));
    return {};
}

namespace detail {

SyncError bad_body(const json::ReadError& e) { return SyncError::server(fmt::format("bad response body: {}", e.message())); }

SyncError bad_body(const json::ReadError& e, const json::LimitedSource& src) {
    if (src.exceeded()) return SyncError::server_too_large(fmt::format("bad response body: {}", e.message()));
    return bad_body(e);
}

json::LimitedSource limited(Transfer& t) {
    return json::LimitedSource(t, MAX_ANSWER_BYTES,
                               fmt::format("answer larger than {} bytes", MAX_ANSWER_BYTES));
}

}  // namespace detail

std::expected<json::Value, SyncError> read_json_answer(Transfer& t) {
    json::LimitedSource src = detail::limited(t);
    json::Reader r(src);
    auto v = r.read_value();
    if (!v) return std::unexpected(detail::bad_body(v.error()));
    if (auto f = r.finish(); !f) return std::unexpected(detail::bad_body(f.error()));
    return std::move(*v);
}

void discard_answer(Transfer& t) {
    char buf[16 * 1024];
    std::size_t total = 0;
    while (total <= MAX_ANSWER_BYTES) {
        auto n = t.read(buf);
        if (!n || *n == 0) return;
        total += *n;
    }
}

std::expected<json::Value, SyncError> post_json(const RemoteClient& client, std::string_view path,
                                                const json::Value& body) {
    const std::string text = json_body(body);
    Request req{"POST", client.url() + std::string(path), &client.bearer(), text,
                "application/json; charset=utf-8"};
    auto t = send(client.agent(), req);
    if (!t) return std::unexpected(t.error());
    return read_json_answer(**t);
}

}  // namespace pixorafe::sync::http
