/*
 * Builds sync errors from replica ones, puts them into words, and tells which are passing failures
 * and which mean the user is no longer a member.
 */
#include "pixorafe/sync/sync_error.hpp"

namespace pixorafe::sync {

SyncError SyncError::from_replica(const replica::ReplicaError& e) {
    return SyncError(Kind::Server, fmt::format("replica: {}", e.message()));
}

std::string SyncError::message() const {
    switch (kind_) {
        case Kind::Offline: return fmt::format("offline: {}", text_);
        case Kind::Denied: return fmt::format("denied: {}", text_);
        case Kind::SchemaMismatch: return "schema mismatch: update the app to sync";
        case Kind::Server: return fmt::format("server: {}", text_);
    }
    return text_;
}

bool SyncError::is_transient() const {
    if (kind_ != Kind::Server) return false;
    if (busy_) return true;
    // A 503 is transient; a 500 or a missing status is not.
    return http_status_ && (*http_status_ == 502 || *http_status_ == 503 || *http_status_ == 504);
}

bool SyncError::is_membership_loss() const {
    if (kind_ != Kind::Denied) return false;
    if (not_member_) return true;
    // The text is compared only when no HTTP status came with the refusal.
    if (http_status_) return false;
    return text_ == NOT_A_MEMBER_TEXT;
}

}  // namespace pixorafe::sync
