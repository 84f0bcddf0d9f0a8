#pragma once
// The server calls of the client: sign-in, token revocation, password change, user
// administration, album sharing and invitations, the change long poll, push and pull,
// and the chunked blob upload.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_types/api.hpp"
#include "pixoraserver_types/messages.hpp"

namespace pixorafe::sync::http {

using pixoraserver_types::AdminUser;
using pixoraserver_types::OneTimePasswordResponse;
using pixoraserver_types::RedeemResponse;
using pixoraserver_types::ScopeCursor;

// One chunk upload's answer: the server holds the whole blob, or has staged so many bytes.
struct UploadChunkResult {
    enum class Kind { Done, Staged };
    Kind kind = Kind::Done;
    std::uint64_t staged = 0;
    static UploadChunkResult done() { return {Kind::Done, 0}; }
    static UploadChunkResult staged_bytes(std::uint64_t n) { return {Kind::Staged, n}; }
    friend bool operator==(const UploadChunkResult&, const UploadChunkResult&) = default;
};

// (scope, revision) pairs of the long poll, in the caller's order.
using CursorList = std::vector<std::pair<std::string, std::int64_t>>;

// POST "{url}/api/auth/login" without a bearer: the new device token.
std::expected<std::string, SyncError> password_login(std::string_view server_url, std::string_view username,
                                                     std::string_view password, std::string_view device_name,
                                                     const Agent& agent = Agent());
// Revokes `token` with its own bearer; only the SHA-256 hex of the token travels.
std::expected<void, SyncError> revoke_token(std::string_view server_url, std::string_view token,
                                            const Agent& agent = Agent());
std::expected<void, SyncError> change_password(const RemoteClient& c, std::string_view old_password,
                                               std::string_view new_password);
std::expected<std::vector<AdminUser>, SyncError> list_users(const RemoteClient& c);
std::expected<OneTimePasswordResponse, SyncError> create_user(const RemoteClient& c, std::string_view username);
std::expected<void, SyncError> delete_user(const RemoteClient& c, std::string_view username);
std::expected<OneTimePasswordResponse, SyncError> reset_user_password(const RemoteClient& c,
                                                                      std::string_view username);
std::expected<std::string, SyncError> share_album(const RemoteClient& c, std::string_view album_id);
std::expected<void, SyncError> revoke_album_share(const RemoteClient& c, std::string_view album_id,
                                                  std::string_view username);
std::expected<std::string, SyncError> create_invite(const RemoteClient& c, std::string_view album_id,
                                                    std::optional<std::string_view> role);
std::expected<RedeemResponse, SyncError> redeem_invite(const RemoteClient& c, std::string_view invite_token);
// The long poll: the scopes that moved past their revision (empty after the server's wait).
// A fired interrupt ends it early as Offline.
std::expected<std::vector<ScopeCursor>, SyncError> wait_for_changes(const RemoteClient& c, const CursorList& cursors,
                                                                    Interrupt* interrupt = nullptr);
std::expected<PushResponse, SyncError> push_changes(const RemoteClient& c, const PushRequest& request);
std::expected<ChangesResponse, SyncError> pull_changes(const RemoteClient& c, const ChangesRequest& request);
// `pull_changes` in two steps: the request is sent now, the answer read by `PendingPull::answer`.
std::unique_ptr<PendingPull> start_pull_changes(const RemoteClient& c, const ChangesRequest& request);
// `push_changes` in two steps, the same way.
std::unique_ptr<PendingPush> start_push_changes(const RemoteClient& c, const PushRequest& request);
// PUT one chunk of a blob at `offset`; `last` marks the final chunk.
std::expected<UploadChunkResult, SyncError> upload_blob_chunk(const RemoteClient& c, std::string_view blob_class,
                                                              std::string_view hash, std::uint64_t offset,
                                                              std::span<const char> chunk, bool last);
// Uploads bytes in chunks; the server's staged count says where the next chunk begins. Given up
// (Server "blob upload did not finish after {} requests") past upload_request_limit requests.
std::expected<void, SyncError> upload_bytes(const RemoteClient& c, std::string_view blob_class,
                                            std::string_view hash, std::span<const char> bytes,
                                            std::size_t chunk_size);

// The number each scope is compared by in the long poll: the sum of the replica's cursors
// over the tables a pass pulls for that kind of scope.
replica::ReplicaResult<CursorList> notify_cursors(replica::Replica& r, std::span<const std::string> scopes);

}  // namespace pixorafe::sync::http
