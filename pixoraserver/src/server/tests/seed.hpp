/*
 * Builds photo, album and album-entry rows with fixed field values and stores them through
 * apply_push. The builders only fill structs; nothing reaches the database until seed_push runs.
 * Both sides derive the scope as "user/" plus the owner, so rows built for one owner fit a single
 * push by that owner. Failures are thrown, so callers have no result to check.
 */
#pragma once
// Library rows put into a test server's store the way a client's push puts them there.

#include <stdexcept>
#include <string>
#include <vector>

#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_types/messages.hpp>

namespace server_test {

namespace seed_types = pixoraserver_types;

inline seed_types::ItemRow seed_item(const std::string& id, const std::string& owner) {
    seed_types::ItemRow r;
    r.id = id;
    r.owner = owner;
    r.scope = "user/" + owner;
    r.kind = seed_types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    r.orig_hash = std::string(64, '1');
    r.placehash = "abcd";
    return r;
}

inline seed_types::AlbumRow seed_album(const std::string& id, const std::string& owner) {
    seed_types::AlbumRow r;
    r.id = id;
    r.owner = owner;
    r.title = "Trip";
    r.scope = "user/" + owner;
    return r;
}

inline seed_types::AlbumItemRow seed_entry(const std::string& album_id, const std::string& item_id,
                                           const std::string& owner, bool tombstoned = false) {
    seed_types::AlbumItemRow r;
    r.album_id = album_id;
    r.item_id = item_id;
    r.added_by = owner;
    r.added_at = 1'700'000'100;
    r.scope = "user/" + owner;
    // The deletion time lies 400 after added_at, so a tombstoned entry was added first and removed
    // later.
    if (tombstoned) r.deleted_at = 1'700'000'500;
    return r;
}

// Pushes the rows into "user/<owner>" as the owner; every change must be accepted.
inline void seed_push(const pixoraserver::repo::Db& db, const std::string& owner,
                      const std::vector<seed_types::Row>& rows) {
    seed_types::PushRequest p;
    p.schema = seed_types::kSyncSchemaVersion;
    p.scope = "user/" + owner;
    int n = 0;
    // Two rows go out as seed-1 and seed-2; the count starts again at each call.
    for (const auto& row : rows) p.changes.push_back({"seed-" + std::to_string(++n), row, {}});
    auto r = pixoraserver::repo::sync::apply_push(db, owner, p);
    if (!r) throw std::runtime_error(r.error().message());
    // Comparing the counts also catches a row reported in neither list.
    if (!r->rejected.empty() || r->accepted.size() != rows.size()) throw std::runtime_error("seed push refused");
}

}  // namespace server_test
