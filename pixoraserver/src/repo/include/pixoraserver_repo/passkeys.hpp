#pragma once
// Registered passkeys. The passkey record is opaque JSON text to the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pixoraserver_repo/db.hpp"

namespace pixoraserver::repo {

struct StoredPasskey {
    std::string cred_id;
    std::string username;
    std::string passkey_json;
    std::optional<std::string> label;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> last_used_at;
    bool operator==(const StoredPasskey&) const = default;
};

namespace passkeys {

// Saves a passkey after registration. Saving a credential id again for the same user
// replaces its record and label and keeps its times; a credential id that belongs to
// another user is refused with RepoError::Forbidden "passkey belongs to another user".
RepoResult<void> save_passkey(const Db& db, std::string_view username, std::string_view cred_id,
                              std::string_view passkey_json, std::optional<std::string_view> label);

// The same for the account `account_id` of `username`, in one transaction that first checks
// that the name still belongs to that account: NotFound "user" when it was deleted, also
// when it has been created again since (a passkey must never sign in a later account).
RepoResult<void> save_passkey_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                          std::string_view cred_id, std::string_view passkey_json,
                                          std::optional<std::string_view> label);

// Writes back the record of a passkey after a sign-in, only while the row still holds
// `expected_json` and the name is still that account's (NotFound "user" otherwise, as above);
// its label and times stay. False when another write got there first: the caller judges its
// sign-in again against what is stored now.
RepoResult<bool> replace_passkey_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                             std::string_view cred_id, std::string_view expected_json,
                                             std::string_view passkey_json);

// The user's passkeys, oldest first, ties by credential id.
RepoResult<std::vector<StoredPasskey>> list_passkeys(const Db& db, std::string_view username);

// The owner of a credential, none when it was never saved.
RepoResult<std::optional<std::string>> passkey_owner(const Db& db, std::string_view cred_id);

// Marks a credential as used now; an unknown credential id is a success that changes nothing.
RepoResult<void> touch_passkey(const Db& db, std::string_view cred_id);

}  // namespace passkeys
}  // namespace pixoraserver::repo
