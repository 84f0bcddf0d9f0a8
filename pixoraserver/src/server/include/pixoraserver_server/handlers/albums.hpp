#pragma once
// Shared albums: moving an album into a scope of its own, its members, and invitations.
//
// Every change runs in one "BEGIN IMMEDIATE" transaction on its own connection; the
// handlers signal the notifier only after that transaction has committed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_types/types.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::handlers::albums {

using pixoraserver_types::Role;
using repo::Db;
using repo::RepoResult;

// POST /api/albums/{id}/share -> {"scope":"album/<id>"}
httplib::Response share(ServerState& state, const httplib::Request& req, const std::string& id);
// POST /api/albums/{id}/revoke with {"username":…} -> {"ok":true}
httplib::Response revoke_member(ServerState& state, const httplib::Request& req, const std::string& id);
// POST /api/albums/{id}/invite with an optional {"role":…} -> {"token":…}
httplib::Response invite(ServerState& state, const httplib::Request& req, const std::string& id);
// POST /api/invites/{token}/redeem -> {"album_id":…,"scope":…}
httplib::Response redeem_invite(ServerState& state, const httplib::Request& req, const std::string& token);

// Moves the user's album and all its entries (tombstoned ones too) into "album/<id>", each
// row with a fresh revision of the new scope, makes the user its owner member and logs
// "join". Sharing an album already in its own scope again moves nothing more. A name that is
// no longer an account shares nothing (not found: "user"); given `account_id` (read with the
// caller's token), neither does an account made under the name since.
RepoResult<std::string> share_album(const Db& db, std::string_view user, std::string_view album_id,
                                    std::string_view account_id = {});

// Adds the user to an album scope, or changes their role, and logs "join".
RepoResult<void> set_member(const Db& db, std::string_view scope, std::string_view user, Role role);

// Removes the user from an album scope (a non-member is no error) and logs "scope_closed"
// with the user as author and detail.
RepoResult<void> remove_member(const Db& db, std::string_view scope, std::string_view user);

// The members of a scope by user name; rows with an unknown role text are left out.
RepoResult<std::vector<std::pair<std::string, Role>>> list_members(const Db& db, std::string_view scope);

// The scope of the owner's live album, none for a deleted album or another owner's.
RepoResult<std::optional<std::string>> album_scope_for_owner(const Db& db, std::string_view album_id,
                                                             std::string_view owner);

}  // namespace pixoraserver::server::handlers::albums
