#pragma once
// The error of a sync pass, of its transports and of the client's other server calls.

#include "pixorafe/sync/replica/replica.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace pixorafe::sync {

class SyncError {
public:
    enum class Kind {
        Offline,         // "offline: {}": the other side could not be reached
        Denied,          // "denied: {}": the other side refused this user
        SchemaMismatch,  // "schema mismatch: update the app to sync"
        Server,          // "server: {}": any other failure
    };

    // `http_status` is the answer's HTTP status when the failure came with one (the HTTP
    // client's mapping sets it); `busy` marks a store that was busy or locked. Both only
    // steer how a pass treats the failure; the display text does not change.
    static SyncError offline(std::string text) { return SyncError(Kind::Offline, std::move(text)); }
    static SyncError denied(std::string text, std::optional<std::uint16_t> http_status = {}) {
        return SyncError(Kind::Denied, std::move(text), http_status);
    }
    // A 403 whose body said the user is no member of the scope: the scope is lost to them.
    // Shown like any other refusal ("denied: http 403").
    static SyncError denied_not_member(std::string text, std::uint16_t http_status) {
        SyncError e(Kind::Denied, std::move(text), http_status);
        e.not_member_ = true;
        return e;
    }
    static SyncError schema_mismatch() { return SyncError(Kind::SchemaMismatch, {}); }
    static SyncError server(std::string text, std::optional<std::uint16_t> http_status = {}) {
        return SyncError(Kind::Server, std::move(text), http_status);
    }
    // A Server failure of a store that was busy or locked: it passes by itself.
    static SyncError server_busy(std::string text) {
        SyncError e(Kind::Server, std::move(text));
        e.busy_ = true;
        return e;
    }
    // A Server failure of an answer longer than the client reads of one, or one the server
    // would not make (413 to a push or pull): asking for less (a shorter pull page, a smaller
    // push batch) may get through.
    static SyncError server_too_large(std::string text, std::optional<std::uint16_t> http_status = {}) {
        SyncError e(Kind::Server, std::move(text), http_status);
        e.too_large_ = true;
        return e;
    }
    // A replica failure inside a pass: Server with "replica: " before the replica's text.
    static SyncError from_replica(const replica::ReplicaError& e);

    Kind kind() const { return kind_; }
    // The payload (empty for SchemaMismatch).
    const std::string& text() const { return text_; }
    std::optional<std::uint16_t> http_status() const { return http_status_; }
    bool busy() const { return busy_; }
    bool answer_too_large() const { return too_large_; }
    // The display text.
    std::string message() const;

    // A Server failure that will pass by itself: HTTP 502, 503 or 504, or a busy store.
    bool is_transient() const;
    // Whether a failed push counts against its entries: only lasting server failures do.
    bool counts_as_attempt() const { return kind_ == Kind::Server && !is_transient(); }
    // A refusal because the user is no longer a member of the scope: the store's
    // "not a member of this scope", or a server's 403 whose body said so. Any other 403
    // is a plain refusal.
    bool is_membership_loss() const;

    friend bool operator==(const SyncError&, const SyncError&) = default;

private:
    SyncError(Kind k, std::string t, std::optional<std::uint16_t> s = {})
        : kind_(k), text_(std::move(t)), http_status_(s) {}
    Kind kind_;
    std::string text_;
    std::optional<std::uint16_t> http_status_;
    bool busy_ = false;
    bool not_member_ = false;
    bool too_large_ = false;
};

// The store's refusal of a user who holds no role in a scope.
inline constexpr std::string_view NOT_A_MEMBER_TEXT = "not a member of this scope";

}  // namespace pixorafe::sync

template <>
struct fmt::formatter<pixorafe::sync::SyncError> : fmt::formatter<std::string_view> {
    auto format(const pixorafe::sync::SyncError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
