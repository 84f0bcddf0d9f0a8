// The relying party per request, the hand-off session table and the hand-off page.

#include <algorithm>

#include <common/uuid.hpp>
#include <encoding/utf8.hpp>
#include <md_parser/render.hpp>

#include "passkey/server.hpp"
#include "passkey_page.hpp"
#include "url.hpp"

namespace passkey::server {

// ---- relying party per request ----

namespace {

// The two layers mean different things: the outer error is a value that is not valid UTF-8, the
// empty inner optional is an absent header. Callers test both before reading the text.
std::expected<std::optional<std::string>, std::string> text_header(const httplib::Request& req, std::string_view name) {
    auto v = req.header(name);
    if (!v) return std::optional<std::string>{};
    if (auto fault = encoding::utf8::check(*v))
        return std::unexpected(httplib::RequestError::body_not_utf8(fault->message()).message());
    return std::optional<std::string>{std::string(*v)};
}

// Accepts the domain itself or a subdomain, and the dot test keeps the match on a label boundary.
// For "example.com", "login.example.com" has '.' at index 17 - 11 - 1 = 5 and passes;
// "badexample.com" has 'd' at index 2 and fails. The comparison is case-sensitive and
// match_rp_domain passes a lowercased host, so configured domains must be lowercase to match.
bool domain_matches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

// An unreadable header and an absent one both come back as nullopt.
std::optional<std::string> origin_header(const httplib::Request& req) {
    auto v = text_header(req, "origin");
    if (!v) return std::nullopt;
    return *v;
}

std::expected<std::string, std::string> origin_from_host(const httplib::Request& req) {
    auto host = text_header(req, "host");
    if (!host) return std::unexpected(host.error());
    if (!*host) return std::unexpected(std::string("missing Host header"));
    auto proto = text_header(req, "x-forwarded-proto");
    std::string scheme;
    if (proto && *proto) {
        scheme = **proto;
    } else {
        const std::string& h = **host;
        scheme = h.starts_with("127.0.0.1") || h.starts_with("localhost") || h.starts_with("[::1]") ? "http" : "https";
    }
    return scheme + "://" + **host;
}

std::optional<std::string> match_rp_domain(std::string_view origin_url, std::string_view primary,
                                           const std::vector<std::string>& extra) {
    auto u = detail::parse_url(origin_url);
    if (!u || u->scheme != "https" || !u->host) return std::nullopt;
    if (domain_matches(*u->host, primary)) return std::string(primary);
    for (const auto& d : extra)
        if (domain_matches(*u->host, d)) return d;
    return std::nullopt;
}

// An origin passed in takes precedence over config.origin. The ID then comes from one of three
// places: the origin's own host, a matched configured domain, or rp_id as configured.
std::expected<RelyingParty, std::string> relying_party_for_request(const PasskeyConfig& config,
                                                                   std::optional<std::string_view> origin) {
    std::string text;
    if (origin) {
        text = std::string(*origin);
    } else if (config.origin) {
        text = *config.origin;
    } else {
        return std::unexpected(std::string("passkeys are not configured on this server"));
    }
    auto u = detail::parse_url(text);
    if (!u) return std::unexpected("invalid passkey origin: " + u.error());
    std::string id;
    if (!config.rp_id) {
        constexpr std::string_view kBad = "passkey origin must be https, localhost, or 127.0.0.1";
        if (!u->host) return std::unexpected(std::string(kBad));
        if (u->scheme == "https") {
            id = *u->host;
        } else if (*u->host == "localhost" || *u->host == "127.0.0.1" || *u->host == "[::1]") {
            id = *u->host;
        } else {
            return std::unexpected(std::string(kBad));
        }
    } else if (origin) {
        auto m = match_rp_domain(text, *config.rp_id, config.extra_domains);
        if (!m)
            return std::unexpected("passkey origin '" + text +
                                   "' is not an https origin on a configured relying-party domain");
        id = *m;
    } else {
        // The origin is the configured one here, so rp_id is used without matching it against the
        // domains.
        id = *config.rp_id;
    }
    auto rp = configure(id, text, config.rp_name, u->scheme == "https");
    if (!rp) return std::unexpected("invalid passkey configuration: " + rp.error());
    return rp;
}

// Runs the same derivation as a request would and drops the result, so both accept the same
// origins.
std::expected<void, std::string> check_relying_party(const PasskeyConfig& config, std::string_view origin) {
    auto rp = relying_party_for_request(config, origin);
    if (!rp) return std::unexpected(rp.error());
    return {};
}

// ---- errors ----

std::uint16_t PasskeyError::status() const {
    switch (kind_) {
        case Kind::BadRequest: return 400;
        case Kind::Unauthorized: return 401;
        case Kind::NotFound: return 404;
        case Kind::Internal: return 500;
        case Kind::Unavailable: return 503;
    }
    // Reached only if kind_ holds a value outside the enumerators above.
    return 500;
}

std::string_view PasskeyError::reason() const {
    switch (kind_) {
        case Kind::BadRequest: return "Bad Request";
        case Kind::Unauthorized: return "Unauthorized";
        case Kind::NotFound: return "Not Found";
        case Kind::Internal: return "Internal Server Error";
        case Kind::Unavailable: return "Service Unavailable";
    }
    return "Internal Server Error";
}

// ---- sessions ----

std::expected<std::string, std::string> new_session_id() {
    // Two UUIDs of 32 hex digits each, hyphens dropped, give the 64 characters reserved here.
    std::string id;
    id.reserve(64);
    for (int i = 0; i < 2; ++i)
        for (char c : common::new_uuid_v4())
            if (c != '-') id += c;
    return id;
}

namespace {
// One answer for unknown, expired and already finished sessions, so a caller cannot tell them
// apart.
PasskeyError gone() { return PasskeyError::not_found(std::string(kSessionNotFound)); }
}  // namespace

PasskeySessionStore::PasskeySessionStore(std::shared_ptr<common::Clock> clock, std::size_t max_sessions)
    : clock_(clock ? std::move(clock) : common::system_clock()), max_sessions_(max_sessions) {}

// Takes the mutex and sweeps expired sessions, so the code after it never sees one past its
// lifetime. Keep the returned lock in a local for as long as an iterator or pointer into sessions_
// is in use. std::mutex is not recursive: a method holding this lock must not call another one
// that takes it.
std::unique_lock<std::mutex> PasskeySessionStore::lock() {
    std::unique_lock<std::mutex> l(mu_);
    const auto now = clock_->steady_now();
    std::erase_if(sessions_, [&](const auto& kv) {
        // The cast drops fractions, so an age of 12.9 s counts as 12 s. A session goes as soon as
        // its whole seconds equal kLifetime.
        return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.created_at) >= kLifetime;
    });
    return l;
}

// The caller must hold the lock, and the pointer is good until the entry is erased. A finished
// session yields null, but one with a stored error is still live, so another attempt can complete
// it.
PasskeySession* PasskeySessionStore::live(const std::string& id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.result) return nullptr;
    return &it->second;
}

PasskeyResult<std::string> PasskeySessionStore::create(SessionMode mode, std::string client) {
    auto id = new_session_id();
    if (!id) return std::unexpected(PasskeyError::internal(id.error()));
    auto l = lock();
    // An ID already in the map would be replaced rather than added, so it does not count against
    // the limit.
    if (sessions_.size() >= max_sessions_ && !sessions_.contains(*id))
        return std::unexpected(PasskeyError::unavailable(std::string(kTooManySessions)));
    // Sessions without a client name skip this cap. The new session is not in the count yet: the
    // one that reaches the cap is admitted, the next is refused.
    if (!client.empty()) {
        const auto held = std::count_if(sessions_.begin(), sessions_.end(),
                                        [&](const auto& kv) { return kv.second.client == client; });
        if (static_cast<std::size_t>(held) >= kMaxSessionsPerClient)
            return std::unexpected(PasskeyError::unavailable(std::string(kTooManySessions)));
    }
    // Registrations are also capped per username, whichever client opened them. Finished ones
    // count until they are collected or expire.
    if (mode.kind == SessionMode::Kind::Register) {
        const auto held = std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) {
            return kv.second.mode.kind == SessionMode::Kind::Register && kv.second.mode.username == mode.username;
        });
        if (static_cast<std::size_t>(held) >= kMaxSessionsPerClient)
            return std::unexpected(PasskeyError::unavailable(std::string(kTooManySessions)));
    }
    PasskeySession s;
    s.mode = std::move(mode);
    s.created_at = clock_->steady_now();
    s.client = std::move(client);
    sessions_.insert_or_assign(*id, std::move(s));
    return *id;
}

// Also drops finished sessions whose token was not yet collected, so a later poll cannot deliver
// it. Unfinished logins stay, as no username is tied to them yet.
void PasskeySessionStore::end_user_sessions(std::string_view username) {
    auto l = lock();
    std::erase_if(sessions_, [&](const auto& kv) {
        const PasskeySession& s = kv.second;
        return (s.mode.kind == SessionMode::Kind::Register && s.mode.username == username) ||
               (s.result && s.result->first == username);
    });
}

PasskeyResult<PollAnswer> PasskeySessionStore::poll(const std::string& id) {
    auto l = lock();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(gone());
    // The result is tested before the error, so a session that failed once and then succeeded
    // reports "done".
    if (it->second.result) {
        // The pair is moved out before erase destroys it. The token is delivered once; the next
        // poll gets not found.
        auto [user, token] = std::move(*it->second.result);
        sessions_.erase(it);
        return PollAnswer{"done", std::move(user), std::move(token), std::nullopt};
    }
    // The error stays stored, so repeated polls see it again.
    if (it->second.error) return PollAnswer{"error", std::nullopt, std::nullopt, *it->second.error};
    return PollAnswer{"pending", std::nullopt, std::nullopt, std::nullopt};
}

// Looks the session up with find rather than live, so a finished session still answers until it is
// collected.
PasskeyResult<std::optional<std::string>> PasskeySessionStore::meta(const std::string& id) {
    auto l = lock();
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(gone());
    if (it->second.mode.kind == SessionMode::Kind::Register) return std::optional<std::string>{it->second.mode.username};
    return std::optional<std::string>{};
}

PasskeyResult<std::string> PasskeySessionStore::registration_user(const std::string& id) {
    auto l = lock();
    PasskeySession* s = live(id);
    if (!s) return std::unexpected(gone());
    if (s->mode.kind != SessionMode::Kind::Register)
        return std::unexpected(PasskeyError::unauthorized(std::string(kNotRegistration)));
    return s->mode.username;
}

// A registration session gets the same not-found answer as an unknown ID, unlike the distinct
// error in registration_user.
PasskeyResult<void> PasskeySessionStore::require_login(const std::string& id) {
    auto l = lock();
    PasskeySession* s = live(id);
    if (!s || s->mode.kind != SessionMode::Kind::Login) return std::unexpected(gone());
    return {};
}

// Replaces any earlier ceremony, so just the latest one can be finished. If the session is gone or
// finished, nothing is stored and the caller is not told.
void PasskeySessionStore::store_ceremony(const std::string& id, CeremonyState state, std::string origin) {
    auto l = lock();
    if (PasskeySession* s = live(id)) {
        s->ceremony = std::move(state);
        s->origin = std::move(origin);
    }
}

PasskeyResult<PasskeySessionStore::TakenRegistration> PasskeySessionStore::take_registration(const std::string& id) {
    auto l = lock();
    PasskeySession* s = live(id);
    if (!s) return std::unexpected(gone());
    if (s->mode.kind != SessionMode::Kind::Register)
        return std::unexpected(PasskeyError::unauthorized(std::string(kNotRegistration)));
    // Swapping the state out under the lock makes it single-use: of two requests finishing the
    // same ceremony, the second finds monostate and gets kRegistrationNotStarted.
    CeremonyState taken = std::exchange(s->ceremony, std::monostate{});
    auto* reg = std::get_if<RegistrationState>(&taken);
    if (!reg) return std::unexpected(PasskeyError::bad_request(std::string(kRegistrationNotStarted)));
    return TakenRegistration{s->mode.username, s->mode.account, std::move(*reg), s->origin};
}

PasskeyResult<PasskeySessionStore::TakenAuthentication> PasskeySessionStore::take_authentication(
    const std::string& id) {
    auto l = lock();
    PasskeySession* s = live(id);
    if (!s) return std::unexpected(gone());
    CeremonyState taken = std::exchange(s->ceremony, std::monostate{});
    // The kind of state stored decides here; the session mode is not consulted.
    auto* auth = std::get_if<AuthenticationState>(&taken);
    if (!auth) return std::unexpected(PasskeyError::bad_request(std::string(kAuthenticationNotStarted)));
    return TakenAuthentication{std::move(*auth), s->origin};
}

// The first completion wins. False means the session is unknown, expired or already finished, and
// the token was not kept for any poll.
bool PasskeySessionStore::complete(const std::string& id, std::string username, std::string token) {
    auto l = lock();
    PasskeySession* s = live(id);
    if (!s) return false;
    s->result = std::pair{std::move(username), std::move(token)};
    s->ceremony = std::monostate{};
    return true;
}

// Records the message without ending the session. Once a result exists live returns null, so a
// late failure cannot hide it.
void PasskeySessionStore::fail(const std::string& id, std::string message) {
    auto l = lock();
    if (PasskeySession* s = live(id)) s->error = std::move(message);
}

void PasskeySessionStore::insert_expired(const std::string& id) {
    auto l = lock();
    PasskeySession s;
    // Back-dated by 301 s and inserted after this call's own sweep, so the entry remains until the
    // next lock(), which removes it if kLifetime is 301 s or less.
    s.created_at = clock_->steady_now() - std::chrono::seconds(301);
    sessions_.insert_or_assign(id, std::move(s));
}

std::size_t PasskeySessionStore::size() {
    auto l = lock();
    return sessions_.size();
}

// ---- page ----

std::string html_escape(std::string_view text) { return md_parser::render::escape_html(text); }

namespace {
// The search resumes after the inserted text, so a replacement that contains the marker is not
// expanded again. The marker must not be empty, or find would match at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Escapes in a single pass, so the backslashes it adds are not escaped again.
std::string script_string(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else out += c;
    }
    return out;
}
}  // namespace

std::string render_page(const PasskeyPage& page) {
    std::string out(page_sources::handoff_page);
    replace_all(out, "{{title}}", html_escape(page.title));
    replace_all(out, "{{heading}}", html_escape(page.heading));
    replace_all(out, "{{login_complete}}", script_string(page.login_complete));
    // Inserted as it stands, so the caller must supply finished markup.
    replace_all(out, "{{label_field}}", page.label_field);
    return out;
}

}  // namespace passkey::server
