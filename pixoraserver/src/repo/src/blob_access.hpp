#pragma once
// The SQL of blob access, shared by the download check and the push.
//
// Naming a hash grants nothing: an item makes its blob readable only when the owner of the
// item's scope holds the blob, by having uploaded its bytes (checked against the hash) or
// by having been able to read it when naming it. Who holds what is kept in blob_uploads.

#include <string>

namespace pixoraserver::repo::detail {

// True when the user ?2 may read the blob ?1: the user holds the blob and some item naming
// the hash lies in the user's own scope, or some holder of the blob owns the scope of an item
// naming it that a live album entry places in a scope ?2 is a member of. The holders are
// looked at first: a hash that nobody holds is answered without reading its items, however
// many name it. Each hash column is asked on its own, by equality, and the scope is kept out of
// the index choice (the unary +): the column's index finds the few items naming the hash, where
// a test of the hash against a list of the columns, or a search by scope, would read every item
// of the library on each download.
inline const std::string& blob_readable_sql() {
    static const std::string sql = [] {
        auto any_column = [](const std::string& item_test) {
            std::string out = "(";
            const char* sep = "";
            for (const char* column : {"orig_hash", "avif_hash", "mkv_hash", "thumb_hash", "preview_hash"}) {
                out += std::string(sep) + "EXISTS( SELECT 1 FROM items i WHERE i." + column + " = ?1 AND " + item_test + ")";
                sep = " OR ";
            }
            return out + ")";
        };
        return "((EXISTS( SELECT 1 FROM blob_uploads bu WHERE bu.hash = ?1 AND bu.username = ?2) AND " +
               any_column("+i.scope = 'user/' || ?2") +
               ") OR EXISTS( SELECT 1 FROM blob_uploads bu WHERE bu.hash = ?1 AND " +
               any_column("substr(i.scope, 6) = bu.username AND EXISTS( SELECT 1 FROM album_items ai JOIN "
                          "scope_members sm ON sm.scope = ai.scope WHERE ai.item_id = i.id AND ai.deleted_at IS "
                          "NULL AND sm.username = ?2)") +
               "))";
    }();
    return sql;
}

// Records that the user ?2 holds the blob ?1.
inline constexpr const char* kRecordHolderSql = "INSERT OR IGNORE INTO blob_uploads (hash, username) VALUES (?1, ?2)";

// Records that the user ?2 holds the blob ?1 when the user can read it now.
inline const std::string& record_holder_if_readable_sql() {
    static const std::string sql =
        "INSERT OR IGNORE INTO blob_uploads (hash, username) SELECT ?1, ?2 WHERE " + blob_readable_sql();
    return sql;
}

}  // namespace pixoraserver::repo::detail
