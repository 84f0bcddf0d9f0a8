#pragma once
// Passkey sign-in through the server's hand-off session: start a session, ask about it, wait
// for the browser to finish, and the error with its texts and its SyncError form.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <common/clock.hpp>
#include <fmt/format.h>

#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/sync_error.hpp"

namespace pixorafe::sync::http {

struct PasskeyLogin {
    std::string username;
    std::string token;
    bool operator==(const PasskeyLogin&) const = default;
};

class PasskeyLoginError {
public:
    enum class Kind { Request, Read, Server, Protocol, Ceremony, Timeout };

    static PasskeyLoginError request(std::string d) { return {Kind::Request, std::move(d), 0}; }
    static PasskeyLoginError read(std::string d) { return {Kind::Read, std::move(d), 0}; }
    static PasskeyLoginError server(std::string m, std::uint16_t status) { return {Kind::Server, std::move(m), status}; }
    static PasskeyLoginError protocol(std::string m) { return {Kind::Protocol, std::move(m), 0}; }
    static PasskeyLoginError ceremony(std::string m) { return {Kind::Ceremony, std::move(m), 0}; }
    static PasskeyLoginError timeout() { return {Kind::Timeout, {}, 0}; }

    Kind kind() const { return kind_; }
    // The description or message the variant carries (empty for Timeout).
    const std::string& text() const { return text_; }
    // The HTTP status of a Server error, 0 otherwise.
    std::uint16_t status() const { return status_; }
    // "request failed: {}", "failed to read response: {}", the message alone, or
    // "passkey ceremony timed out".
    std::string fmt() const;
    // A 4xx answer and a failed ceremony are refusals (Denied); everything else is Server.
    SyncError to_sync_error() const;
    bool operator==(const PasskeyLoginError&) const = default;

private:
    PasskeyLoginError(Kind k, std::string t, std::uint16_t s) : kind_(k), text_(std::move(t)), status_(s) {}
    Kind kind_;
    std::string text_;
    std::uint16_t status_;
};

// POST to the session URL with an empty body; "authorization" is sent unchanged when given.
std::expected<std::string, PasskeyLoginError> passkey_session_start(std::string_view session_url,
                                                                   std::optional<std::string_view> authorization,
                                                                   const Agent& agent = Agent());

// GET "{url}/api/passkey/session/{id}": none while pending, the sign-in when done.
std::expected<std::optional<PasskeyLogin>, PasskeyLoginError> passkey_session_poll(std::string_view server_url,
                                                                                  std::string_view session,
                                                                                  const Agent& agent = Agent());

// Asks at once, then once a second until done, failed or the deadline (monotonic) is reached.
std::expected<PasskeyLogin, PasskeyLoginError> wait_for_passkey_login(std::string_view server_url,
                                                                     std::string_view session,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     common::Clock& clock = *common::system_clock(),
                                                                     const Agent& agent = Agent());

// The "message" text of a JSON object body, else the whole body as text (U+FFFD for bytes
// that are not UTF-8).
std::string passkey_error_message(std::string_view body);

}  // namespace pixorafe::sync::http

template <>
struct fmt::formatter<pixorafe::sync::http::PasskeyLoginError> : fmt::formatter<std::string_view> {
    auto format(const pixorafe::sync::http::PasskeyLoginError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.fmt(), ctx);
    }
};
