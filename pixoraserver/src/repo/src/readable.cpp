#include "blob_access.hpp"
#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixoraserver::repo {

RepoResult<bool> blob_readable(const Db& db, std::string_view user, std::string_view hash) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // As a condition, not a value: SQLite stops at the first branch that holds, where a value
    // of "a OR b" computes both (the album branch reads every item naming the hash).
    static const std::string sql = "SELECT EXISTS( SELECT 1 WHERE " + detail::blob_readable_sql() + ") AS readable";
    auto st = conn->prepare_cached(sql);
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(hash, user); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    if (!*row) return false;
    return st->get_int("readable") != 0;
}

RepoResult<void> record_blob_upload(const Db& db, std::string_view user, std::string_view hash) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare_cached(detail::kRecordHolderSql);
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(hash, user); !b) return std::unexpected(RepoError::sqlite(b.error()));
    if (auto r = st->run(); !r) return std::unexpected(RepoError::sqlite(r.error()));
    return {};
}

}  // namespace pixoraserver::repo
