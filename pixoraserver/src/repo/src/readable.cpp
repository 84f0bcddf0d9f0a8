#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixoraserver::repo {

RepoResult<bool> blob_readable(const Db& db, std::string_view user, std::string_view hash) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "SELECT EXISTS( SELECT 1 FROM items i WHERE ? IN (i.orig_hash, IFNULL(i.avif_hash, ''), "
        "IFNULL(i.mkv_hash, ''), IFNULL(i.thumb_hash, ''), IFNULL(i.preview_hash, '')) "
        "AND (i.scope = 'user/' || ? OR EXISTS( SELECT 1 FROM album_items ai JOIN scope_members sm "
        "ON sm.scope = ai.scope WHERE ai.item_id = i.id AND ai.deleted_at IS NULL AND sm.username = ?))) AS readable");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(hash, user, user); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    if (!*row) return false;
    return st->get_int("readable") != 0;
}

}  // namespace pixoraserver::repo
