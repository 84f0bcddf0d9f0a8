#pragma once
// Single-use invitations to a shared album. Only the token's SHA-256 is stored.

#include <string>
#include <string_view>
#include <utility>

#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/roles.hpp"

namespace pixoraserver::repo::invites {

// Creates an invitation to the album's scope "album/<album_id>" and answers its token
// (64 lower-case hex characters), which is stored nowhere.
RepoResult<std::string> create_invite(const Db& db, std::string_view album_id, std::string_view scope,
                                      std::string_view created_by, pixoraserver_types::Role role);

// Makes `user` a member of the invitation's scope with its role, marks the invitation
// redeemed and logs "join", all in one transaction. Answers (album id, scope). A `user`
// that is not an account by then joins nothing and spends nothing (not found: "user"); given
// `account_id` (read with the redeemer's token), neither does an account made under the name since.
RepoResult<std::pair<std::string, std::string>> redeem_invite(const Db& db, std::string_view token,
                                                              std::string_view user, std::string_view account_id = {});

// Revokes a live invitation; anything else changes nothing and is still a success.
RepoResult<void> revoke_invite(const Db& db, std::string_view token);

}  // namespace pixoraserver::repo::invites
