/*
 * Builds rows in memory with fixed, repeatable values and wraps them into requests for the sync
 * store. A test makes a row, may pass it through `tombstoned`, puts it with its key into a
 * `Change` and hands a list of those to `push_request`; `pull_request` builds the request for
 * reading changes back. These builders touch no database, whereas the account and member helpers
 * write straight into its tables without a push.
 */
#pragma once
// Builders of rows and pushes for the sync store tests.

#include <string>
#include <vector>

#include "pixoraserver_repo/sync.hpp"
#include "test_support.hpp"

namespace repo_test {

namespace types = pixoraserver_types;

inline types::ItemRow item(std::string id, std::string owner, std::string scope = "") {
    types::ItemRow r;
    r.id = std::move(id);
    // Must run before `owner` is moved from below. An empty scope falls back to the owner's own:
    // `item("i1", "a")` gets "user/a".
    if (scope.empty()) scope = "user/" + owner;
    r.owner = std::move(owner);
    r.scope = std::move(scope);
    r.kind = types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    // Every item gets this same 64-character hash, so a test that needs distinct originals has to
    // set the field afterwards.
    r.orig_hash = std::string(64, '1');
    r.placehash = "abcd";
    return r;
}

inline types::AlbumRow album(std::string id, std::string owner, std::string scope, std::string title = "Trip") {
    types::AlbumRow r;
    r.id = std::move(id);
    r.owner = std::move(owner);
    r.title = std::move(title);
    r.scope = std::move(scope);
    return r;
}

inline types::AlbumItemRow album_item(std::string album_id, std::string item_id, std::string scope,
                                      std::string added_by = "a") {
    types::AlbumItemRow r;
    r.album_id = std::move(album_id);
    r.item_id = std::move(item_id);
    r.added_by = std::move(added_by);
    r.added_at = 1'700'000'100;
    r.scope = std::move(scope);
    return r;
}

inline types::TagRow tag(std::string id, std::string owner, std::string name = "red") {
    types::TagRow r;
    r.id = std::move(id);
    r.owner = std::move(owner);
    r.name = std::move(name);
    return r;
}

inline types::ItemTagRow item_tag(std::string tag_id, std::string item_id) {
    types::ItemTagRow r;
    r.tag_id = std::move(tag_id);
    r.item_id = std::move(item_id);
    r.added_at = 1'700'000'200;
    return r;
}

// Takes the row by value, so the caller's live row stays as it was. The default time is later than
// the fixed times the builders set (…000, …100 and …200).
template <typename T>
T tombstoned(T row, std::int64_t at = 1'700'000'500) {
    // Item tags mark removal in `removed_at`, the other rows in `deleted_at`. The choice is made
    // at compile time because the branch not taken would name a field the row type lacks.
    if constexpr (std::is_same_v<T, types::ItemTagRow>) {
        row.removed_at = at;
    } else {
        row.deleted_at = at;
    }
    return row;
}

inline types::Change change(std::string key, types::Row row, std::vector<std::string> if_null = {}) {
    return types::Change{std::move(key), std::move(row), std::move(if_null)};
}

inline types::PushRequest push_request(std::string scope, std::vector<types::Change> changes) {
    types::PushRequest p;
    p.schema = types::kSyncSchemaVersion;
    p.scope = std::move(scope);
    p.changes = std::move(changes);
    return p;
}

inline types::ChangesRequest pull_request(std::string scope, types::SyncTable table, std::int64_t since,
                                          std::uint32_t limit) {
    types::ChangesRequest r;
    r.schema = types::kSyncSchemaVersion;
    r.scope = std::move(scope);
    r.table = table;
    r.since_rev = since;
    r.limit = limit;
    return r;
}

// Adds an account of that name directly.
inline void add_account(const pixoraserver::repo::Db& db, const std::string& user) {
    // The stored hash "x" is no PHC string, so checking a password against it cannot succeed.
    exec(db, "INSERT INTO users (username, pw_hash) VALUES ('" + user + "', 'x')");
}

// Adds a member to an album scope directly.
inline void add_member(const pixoraserver::repo::Db& db, const std::string& scope, const std::string& user,
                       const std::string& role) {
    // On a conflict the role is overwritten, so a repeated call can change a member's role.
    exec(db, "INSERT INTO scope_members (scope, username, role) VALUES ('" + scope + "', '" + user + "', '" + role +
                 "') ON CONFLICT DO UPDATE SET role = excluded.role");
}

}  // namespace repo_test
