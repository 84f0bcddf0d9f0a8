/*
 * Answers push and pull by calling the server's repo functions directly with the transport's db
 * and user, with no HTTP request in between. Failures are mapped to SyncError, where a busy or
 * locked database is kept apart from other server errors.
 */
#include "pixorafe/sync/local_transport.hpp"

#include "pixoraserver_repo/sync.hpp"

#include <charconv>

namespace pixorafe::sync {

namespace {

// The store's SQLite failures read "{message} (code {code})"; codes 5 and 6 (with any
// extended bits) are SQLITE_BUSY and SQLITE_LOCKED.
bool busy_text(std::string_view detail) {
    constexpr std::string_view marker = "(code ";
    // Searches from the end, so the same marker earlier in the message text cannot be taken for
    // the code.
    const auto at = detail.rfind(marker);
    if (at == std::string_view::npos || !detail.ends_with(")")) return false;
    const std::string_view digits = detail.substr(at + marker.size(), detail.size() - 1 - at - marker.size());
    int code = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // Rejects an empty or partly numeric code, such as "5x".
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    // Extended codes keep the primary one in the low byte: 261 is 256 + 5, so it counts as busy.
    const int primary = code & 0xff;
    return primary == 5 || primary == 6;
}

}  // namespace

SyncError local_transport_error(pixoraserver::repo::RepoError e) {
    using Kind = pixoraserver::repo::RepoError::Kind;
    if (e.kind() == Kind::Forbidden) return SyncError::denied(e.detail());
    if (e.kind() == Kind::Sqlite && busy_text(e.detail())) return SyncError::server_busy(e.message());
    return SyncError::server(e.message());
}

std::expected<PushResponse, SyncError> LocalTransport::push(const PushRequest& request) const {
    auto r = pixoraserver::repo::sync::apply_push(db, user, request);
    if (!r) return std::unexpected(local_transport_error(std::move(r.error())));
    return std::move(*r);
}

std::expected<ChangesResponse, SyncError> LocalTransport::pull(const ChangesRequest& request) const {
    auto r = pixoraserver::repo::sync::pull_changes(db, user, request);
    if (!r) return std::unexpected(local_transport_error(std::move(r.error())));
    return std::move(*r);
}

}  // namespace pixorafe::sync
