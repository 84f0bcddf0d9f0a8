#pragma once
// What the library server needs of passkeys beyond the ceremonies: the request's origin and
// the relying party built for it, the hand-off session table, the handlers' error kinds and
// the hand-off page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <common/clock.hpp>
#include <httplib/request.hpp>

#include "passkey/webauthn.hpp"

namespace passkey::server {

// ---- relying party per request ----

struct PasskeyConfig {
    std::string rp_name;
    std::optional<std::string> origin;
    std::optional<std::string> rp_id;
    std::vector<std::string> extra_domains;
};

// The "origin" header's value; a header that is not UTF-8 counts as none.
std::optional<std::string> origin_header(const httplib::Request& req);
// The scheme ("x-forwarded-proto", else http for loopback hosts, else https), "://" and "host".
std::expected<std::string, std::string> origin_from_host(const httplib::Request& req);
std::expected<RelyingParty, std::string> relying_party_for_request(const PasskeyConfig& config,
                                                                   std::optional<std::string_view> origin);
std::expected<void, std::string> check_relying_party(const PasskeyConfig& config, std::string_view origin);
std::optional<std::string> match_rp_domain(std::string_view origin_url, std::string_view primary,
                                           const std::vector<std::string>& extra);

// ---- errors ----

class PasskeyError {
public:
    enum class Kind { BadRequest, Unauthorized, NotFound, Internal, Unavailable };
    PasskeyError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}
    static PasskeyError bad_request(std::string m) { return {Kind::BadRequest, std::move(m)}; }
    static PasskeyError unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
    static PasskeyError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
    static PasskeyError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
    static PasskeyError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // 400, 401, 404, 500, 503.
    std::uint16_t status() const;
    // "Bad Request", "Unauthorized", "Not Found", "Internal Server Error", "Service Unavailable".
    std::string_view reason() const;
    bool operator==(const PasskeyError&) const = default;

private:
    Kind kind_;
    std::string message_;
};

inline constexpr std::string_view kSessionNotFound = "session not found or expired";
inline constexpr std::string_view kNotRegistration = "session is not a registration session";
inline constexpr std::string_view kRegistrationNotStarted = "registration was not started";
inline constexpr std::string_view kAuthenticationNotStarted = "authentication was not started";
inline constexpr std::string_view kTooManySessions = "too many pending passkey sessions";

// ---- sessions ----

struct SessionMode {
    enum class Kind { Login, Register };
    Kind kind = Kind::Login;
    std::string username;  // Register only
    // Register only: the identity of the account that opened the session, so that a passkey
    // is never saved for another account that took the name meanwhile.
    std::string account;
    static SessionMode login() { return {}; }
    static SessionMode registration(std::string user, std::string account = {}) {
        return {Kind::Register, std::move(user), std::move(account)};
    }
    bool operator==(const SessionMode&) const = default;
};

using CeremonyState = std::variant<std::monostate, RegistrationState, AuthenticationState>;

struct PasskeySession {
    SessionMode mode;
    std::optional<std::string> origin;
    std::optional<std::pair<std::string, std::string>> result;  // user name, device token
    std::optional<std::string> error;
    CeremonyState ceremony;
    std::chrono::steady_clock::time_point created_at;
    std::string client;  // the address that opened it; empty when not known
};

struct PollAnswer {
    std::string status;  // "pending", "done" or "error"
    std::optional<std::string> username;
    std::optional<std::string> token;
    std::optional<std::string> message;
    bool operator==(const PollAnswer&) const = default;
};

template <class T>
using PasskeyResult = std::expected<T, PasskeyError>;

// Sessions live 300 s from creation. A session whose sign-in has finished is final: only the
// poll that hands out its result still sees it; ceremony steps find it gone.
class PasskeySessionStore {
public:
    static constexpr std::chrono::seconds kLifetime{300};
    static constexpr std::size_t kDefaultMaxSessions = 10'000;
    // Opening a session needs no sign-in: one address may hold only this many at a time, so
    // that no client can fill the table and turn every other sign-in away. Registration
    // sessions are counted by their user instead, with the same bound.
    static constexpr std::size_t kMaxSessionsPerClient = 16;

    explicit PasskeySessionStore(std::shared_ptr<common::Clock> clock = common::system_clock(),
                                 std::size_t max_sessions = kDefaultMaxSessions);

    // Unavailable "too many pending passkey sessions" when the table is full, `client` (the
    // peer's address; empty when not known) holds kMaxSessionsPerClient already, or the user
    // of a registration holds that many registration sessions; Internal when the random
    // source fails.
    PasskeyResult<std::string> create(SessionMode mode, std::string client = {});
    // Ends every session of the user (registration sessions, and sign-ins that finished for
    // the user and wait for their poll): the account is gone.
    void end_user_sessions(std::string_view username);
    PasskeyResult<PollAnswer> poll(const std::string& id);
    // The user name of a registration session, none for a sign-in session.
    PasskeyResult<std::optional<std::string>> meta(const std::string& id);
    PasskeyResult<std::string> registration_user(const std::string& id);
    PasskeyResult<void> require_login(const std::string& id);
    void store_ceremony(const std::string& id, CeremonyState state, std::string origin);
    struct TakenRegistration {
        std::string username;
        std::string account;
        RegistrationState state;
        std::optional<std::string> origin;
    };
    PasskeyResult<TakenRegistration> take_registration(const std::string& id);
    struct TakenAuthentication {
        AuthenticationState state;
        std::optional<std::string> origin;
    };
    PasskeyResult<TakenAuthentication> take_authentication(const std::string& id);
    // False when the session is gone or already holds a result: the caller's token must
    // then not be handed to anyone.
    bool complete(const std::string& id, std::string username, std::string token);
    void fail(const std::string& id, std::string message);
    void insert_expired(const std::string& id);

    std::size_t size();

private:
    // Takes the mutex and drops every session 300 s or older.
    std::unique_lock<std::mutex> lock();
    // The live session for a ceremony step: none when absent or already finished.
    PasskeySession* live(const std::string& id);

    std::shared_ptr<common::Clock> clock_;
    std::size_t max_sessions_;
    std::mutex mu_;
    std::unordered_map<std::string, PasskeySession> sessions_;
};

// Two random version-4 UUIDs as 32 lower-case hex digits each.
std::expected<std::string, std::string> new_session_id();

// ---- hand-off page ----

struct PasskeyPage {
    std::string title;
    std::string heading;
    std::string login_complete;
    std::string label_field;
};

std::string render_page(const PasskeyPage& page);
// &, <, > and the double quote become references (through the project's one HTML escaper).
std::string html_escape(std::string_view text);

}  // namespace passkey::server
