#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixoraserver::repo {

RepoResult<bool> blob_readable(const Db& db, std::string_view user, std::string_view hash) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // One equality per hash column, so that each column's index finds the items (a test
    // of the hash against a list of the columns reads every item).
    auto st = conn->prepare_cached(
        "SELECT EXISTS( SELECT 1 FROM items i WHERE (i.orig_hash = ?1 OR i.avif_hash = ?1 OR i.mkv_hash = ?1 "
        "OR i.thumb_hash = ?1 OR i.preview_hash = ?1) "
        "AND (i.scope = 'user/' || ?2 OR EXISTS( SELECT 1 FROM album_items ai JOIN scope_members sm "
        "ON sm.scope = ai.scope WHERE ai.item_id = i.id AND ai.deleted_at IS NULL AND sm.username = ?2))) AS readable");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(hash, user); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    if (!*row) return false;
    return st->get_int("readable") != 0;
}

}  // namespace pixoraserver::repo
