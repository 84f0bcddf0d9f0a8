/*
 * Signs a user in by passkey over HTTP. One POST opens a session on the server and yields its
 * session string; GET requests carrying that string then poll until the server reports a login or
 * an error, or the deadline passes. Both requests go through the same two steps: one turns
 * transport failures, oversized answers and statuses outside 200 to 299 into a PasskeyLoginError,
 * the other reads the JSON body into a typed response.
 */
#include "pixorafe/sync/http/passkey.hpp"

#include <encoding/utf8.hpp>
#include <json/reader.hpp>
#include <pixoraserver_types/api.hpp>

namespace pixorafe::sync::http {

namespace {

struct Answer {
    long status = 0;
    std::string body;
};

// One request on a fresh agent, its whole answer read under the answer cap.
std::expected<Answer, PasskeyLoginError> exchange(const Agent& agent, const Request& request) {
    auto t = start(agent, request);
    if (!t) return std::unexpected(PasskeyLoginError::request(t.error().text()));
    Answer a;
    a.status = (*t)->status();
    char buf[16384];
    while (true) {
        auto n = (*t)->read(std::span<char>(buf, sizeof buf));
        if (!n) return std::unexpected(PasskeyLoginError::read(n.error()));
        if (*n == 0) break;
        // Tested before the append, so the body never grows past the cap; an answer of exactly
        // MAX_ANSWER_BYTES still passes.
        if (a.body.size() + *n > MAX_ANSWER_BYTES)
            return std::unexpected(PasskeyLoginError::read(fmt::format("answer larger than {} bytes", MAX_ANSWER_BYTES)));
        a.body.append(buf, *n);
    }
    // Judged only once the body is read, because the error text comes from it. A redirect status
    // that reaches this point counts as a failure too.
    if (a.status < 200 || a.status > 299)
        return std::unexpected(PasskeyLoginError::server(passkey_error_message(a.body), static_cast<std::uint16_t>(a.status)));
    return a;
}

template <class T>
std::expected<T, PasskeyLoginError> read_one(const std::string& body) {
    json::Reader r(body);
    auto v = T::deserialize(r);
    if (!v) return std::unexpected(PasskeyLoginError::protocol(fmt::format("unexpected response: {}", v.error().message())));
    if (auto f = r.finish(); !f)
        return std::unexpected(PasskeyLoginError::protocol(fmt::format("unexpected response: {}", f.error().message())));
    return std::move(*v);
}

// Lets the caller append a path that starts with a slash: "host//" becomes "host". The result is a
// view into the caller's string and must not outlive it.
std::string_view trim_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

}  // namespace

std::string PasskeyLoginError::fmt() const {
    switch (kind_) {
        case Kind::Request: return fmt::format("request failed: {}", text_);
        case Kind::Read: return fmt::format("failed to read response: {}", text_);
        case Kind::Server:
        case Kind::Protocol:
        case Kind::Ceremony: return text_;
        case Kind::Timeout: return "passkey ceremony timed out";
    }
    return text_;
}

SyncError PasskeyLoginError::to_sync_error() const {
    // A 404 becomes denied with status 404, a 503 becomes a server error with status 503, and a
    // failed ceremony is denied with no status. Request, read, protocol and timeout errors fall
    // through to the server error, also without one.
    if ((kind_ == Kind::Server && status_ >= 400 && status_ <= 499) || kind_ == Kind::Ceremony)
        return SyncError::denied(text_, kind_ == Kind::Server ? std::optional<std::uint16_t>(status_) : std::nullopt);
    return SyncError::server(fmt(), kind_ == Kind::Server ? std::optional<std::uint16_t>(status_) : std::nullopt);
}

std::expected<std::string, PasskeyLoginError> passkey_session_start(std::string_view session_url,
                                                                   std::optional<std::string_view> authorization,
                                                                   const Agent& agent) {
    // The request takes a pointer to this string, so it must stay alive until exchange returns.
    const std::string auth = authorization ? std::string(*authorization) : std::string();
    auto a = exchange(agent, Request{"POST", std::string(session_url), authorization ? &auth : nullptr,
                                     std::string_view(), {}});
    if (!a) return std::unexpected(a.error());
    auto s = read_one<pixoraserver_types::SessionResponse>(a->body);
    if (!s) return std::unexpected(s.error());
    if (s->session.empty()) return std::unexpected(PasskeyLoginError::protocol("server returned no session"));
    return std::move(s->session);
}

std::expected<std::optional<PasskeyLogin>, PasskeyLoginError> passkey_session_poll(std::string_view server_url,
                                                                                  std::string_view session,
                                                                                  const Agent& agent) {
    const std::string url =
        fmt::format("{}/api/passkey/session/{}", trim_slashes(server_url), percent_encode(session));
    auto a = exchange(agent, Request{"GET", url, nullptr, std::nullopt, {}});
    if (!a) return std::unexpected(a.error());
    auto p = read_one<pixoraserver_types::PollResponse>(a->body);
    if (!p) return std::unexpected(p.error());
    // An empty optional means the login is not finished yet; it is a success, so the waiting loop
    // goes on.
    if (p->status == "pending") return std::optional<PasskeyLogin>{};
    if (p->status == "done") {
        if (!p->username) return std::unexpected(PasskeyLoginError::protocol("passkey response has no username"));
        if (!p->token) return std::unexpected(PasskeyLoginError::protocol("passkey response has no token"));
        if (!is_sendable_token(*p->token))
            return std::unexpected(PasskeyLoginError::protocol("passkey response has a token with control characters"));
        return std::optional<PasskeyLogin>{PasskeyLogin{std::move(*p->username), std::move(*p->token)}};
    }
    if (p->status == "error")
        return std::unexpected(PasskeyLoginError::ceremony(p->message ? *p->message : "passkey ceremony failed"));
    // Every status other than the three above ends here as an error, which stops the wait instead
    // of polling on.
    return std::unexpected(PasskeyLoginError::protocol("session not found or expired"));
}

// Polls before looking at the clock, so a deadline already past still gets one try. With instant
// answers and a deadline 2.5 seconds away, it polls at 0, 1, 2 and 3 seconds, then times out. A
// failed poll ends the wait at once, without a retry.
std::expected<PasskeyLogin, PasskeyLoginError> wait_for_passkey_login(std::string_view server_url,
                                                                     std::string_view session,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     common::Clock& clock, const Agent& agent) {
    while (true) {
        auto r = passkey_session_poll(server_url, session, agent);
        if (!r) return std::unexpected(r.error());
        if (*r) return std::move(**r);
        if (clock.steady_now() >= deadline) return std::unexpected(PasskeyLoginError::timeout());
        clock.sleep_for(std::chrono::seconds(1));
    }
}

// Falls back to the whole body as text when it is not a JSON object or its message is missing or
// not a string, so a plain-text error still reaches the user.
std::string passkey_error_message(std::string_view body) {
    if (auto v = json::parse(body); v && v->is_object())
        if (const json::Value* m = v->find("message"); m && m->as_string()) return *m->as_string();
    return encoding::utf8::lossy(body);
}

}  // namespace pixorafe::sync::http
