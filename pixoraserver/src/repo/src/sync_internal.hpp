#pragma once
// Internal pieces of the sync store shared by the push, the pull and the row mapping:
// a per-operation cache of prepared statements and the typed row readers.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pixoraserver_repo/sync.hpp"

namespace pixoraserver::repo::sync::detail {

inline RepoError sql_error(const sqlite_migrate::SqliteFailure& f) { return RepoError::sqlite(f); }

// The length of the row's compact JSON text: what it adds to an answer, and what the row cap counts.
std::size_t row_json_bytes(const Row& row);

// A prepared statement kept for the length of one operation, with its result columns.
struct Prepared {
    Statement st;
    std::optional<Columns> cols;
};

// Statements prepared once per operation and reused for every change or row.
class StmtCache {
public:
    explicit StmtCache(Connection& conn) : conn_(conn) {}
    // The statement for `sql`, reset and with its bindings cleared.
    RepoResult<Prepared*> get(std::string_view sql);
    Connection& conn() { return conn_; }

private:
    // Looked up by the text itself: a push asks for its statements several times per row.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    Connection& conn_;
    std::unordered_map<std::string, std::unique_ptr<Prepared>, Hash, std::equal_to<>> map_;
};

// Typed readers of the current result row; `cols` is filled on first use.
RepoResult<ItemRow> read_item(const Statement& st, std::optional<Columns>& cols);
RepoResult<AlbumRow> read_album(const Statement& st, std::optional<Columns>& cols);
RepoResult<AlbumItemRow> read_album_item(const Statement& st, std::optional<Columns>& cols);
RepoResult<TagRow> read_tag(const Statement& st, std::optional<Columns>& cols);
RepoResult<ItemTagRow> read_item_tag(const Statement& st, std::optional<Columns>& cols);
RepoResult<ActivityRow> read_activity(const Statement& st, std::optional<Columns>& cols);

// Lookups and upserts through a cache.
RepoResult<std::optional<ItemRow>> find_item(StmtCache& c, std::string_view id);
RepoResult<std::optional<AlbumRow>> find_album(StmtCache& c, std::string_view id);
RepoResult<std::optional<AlbumItemRow>> find_album_item(StmtCache& c, std::string_view album_id,
                                                        std::string_view item_id);
RepoResult<std::optional<TagRow>> find_tag(StmtCache& c, std::string_view id);
RepoResult<void> upsert_item(StmtCache& c, const ItemRow& row, std::int64_t rev);
RepoResult<void> upsert_album(StmtCache& c, const AlbumRow& row, std::int64_t rev);
RepoResult<void> upsert_album_item(StmtCache& c, const AlbumItemRow& row, std::int64_t rev);
RepoResult<void> upsert_tag(StmtCache& c, const TagRow& row, std::int64_t rev);
RepoResult<void> upsert_item_tag(StmtCache& c, const ItemTagRow& row, std::int64_t rev);
RepoResult<std::int64_t> next_rev(StmtCache& c, std::string_view scope, std::string_view table);
RepoResult<ActivityRow> append_activity(StmtCache& c, std::string_view scope, std::string_view author,
                                        ActivityAction action, std::optional<std::string_view> item_id,
                                        std::optional<std::string_view> detail);

}  // namespace pixoraserver::repo::sync::detail
