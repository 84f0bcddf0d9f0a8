// Answering a pull: one page of one table of one scope after a cursor.

#include <fmt/format.h>

#include "sync_internal.hpp"

namespace pixoraserver::repo::sync {

using namespace detail;

namespace {

constexpr std::uint32_t kMaxPage = 1000;

// The text a row carries, what its JSON mostly consists of: counted from the row as read,
// without writing it or asking SQLite for its columns again.
std::size_t text_bytes(const Row& row) {
    auto n = [](const auto&... fields) {
        std::size_t sum = 0;
        auto one = [&](const auto& f) {
            if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::string>) sum += f.size();
            else sum += f ? f->size() : 0;
        };
        (one(fields), ...);
        return sum;
    };
    return std::visit(
        [&](const auto& r) -> std::size_t {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, types::ItemRow>)
                return n(r.id, r.owner, r.scope, r.filename, r.orig_hash, r.avif_hash, r.mkv_hash, r.thumb_hash,
                         r.preview_hash, r.placehash, r.camera, r.caption);
            else if constexpr (std::is_same_v<T, types::AlbumRow>) return n(r.id, r.owner, r.title, r.scope);
            else if constexpr (std::is_same_v<T, types::AlbumItemRow>)
                return n(r.album_id, r.item_id, r.added_by, r.scope);
            else if constexpr (std::is_same_v<T, types::TagRow>) return n(r.id, r.owner, r.name, r.color);
            else if constexpr (std::is_same_v<T, types::ItemTagRow>) return n(r.tag_id, r.item_id);
            else return n(r.scope, r.author, r.item_id, r.detail);
        },
        row.data);
}

template <typename Reader>
RepoResult<std::vector<Row>> read_page(Statement& st, Reader reader, std::uint32_t page) {
    std::vector<Row> rows;
    rows.reserve(page);
    std::optional<Columns> cols;
    std::size_t bytes = 0;
    while (true) {
        auto step = st.step();
        if (!step) return std::unexpected(sql_error(step.error()));
        if (!*step) break;
        auto row = reader(st, cols);
        if (!row) return std::unexpected(row.error());
        rows.emplace_back(std::move(*row));
        // Refused as soon as it is known, before the rest of the page is read; a page of one
        // row is always answered, so a client asking for fewer rows always gets through.
        bytes += text_bytes(rows.back());
        if (bytes > MAX_PULL_ANSWER_ROW_BYTES && rows.size() > 1)
            return std::unexpected(RepoError::too_large("pull answer too large: ask for fewer rows"));
    }
    return rows;
}

template <typename Reader>
RepoResult<std::vector<Row>> query_page(Connection& conn, const std::string& sql, std::string_view key,
                                        std::int64_t cursor, std::uint32_t page, Reader reader) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(key, cursor, static_cast<std::int64_t>(page)); !b)
        return std::unexpected(sql_error(b.error()));
    return read_page(*st, reader, page);
}

RepoResult<std::vector<Row>> pull_table(Connection& conn, SyncTable table, std::string_view scope,
                                        std::int64_t cursor, std::uint32_t page) {
    switch (table) {
        case SyncTable::Items:
            return query_page(conn, "SELECT * FROM items WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?", scope,
                              cursor, page, read_item);
        case SyncTable::Albums:
            return query_page(conn, "SELECT * FROM albums WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?", scope,
                              cursor, page, read_album);
        case SyncTable::AlbumItems:
            return query_page(conn, "SELECT * FROM album_items WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?",
                              scope, cursor, page, read_album_item);
        case SyncTable::Activity:
            return query_page(conn, "SELECT * FROM activity WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?", scope,
                              cursor, page, read_activity);
        case SyncTable::Tags:
        case SyncTable::ItemTags: break;
    }
    return std::unexpected(RepoError::invalid(fmt::format("table {} has no scope column", table.name())));
}

}  // namespace

std::uint32_t page_size(std::uint32_t limit) {
    if (limit == 0) return 1;
    return limit > kMaxPage ? kMaxPage : limit;
}

RepoResult<std::vector<Row>> pull_scope_table(Connection& conn, SyncTable table, std::string_view scope,
                                              std::int64_t cursor, std::uint32_t page, RowReader reader) {
    // The table name comes from the fixed list of syncable tables, never from the request.
    auto st = conn.prepare(fmt::format("SELECT * FROM {} WHERE scope = ? AND rev > ? ORDER BY rev LIMIT ?",
                                       table.name()));
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind_all(scope, cursor, static_cast<std::int64_t>(page)); !b)
        return std::unexpected(sql_error(b.error()));
    std::vector<Row> rows;
    while (true) {
        auto step = st->step();
        if (!step) return std::unexpected(sql_error(step.error()));
        if (!*step) break;
        auto row = reader(*st);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

RepoResult<std::vector<Row>> pull_tags_by_owner(Connection& conn, std::string_view owner, std::int64_t cursor,
                                                std::uint32_t page) {
    return query_page(conn, "SELECT * FROM tags WHERE owner = ? AND rev > ? ORDER BY rev LIMIT ?", owner, cursor,
                      page, read_tag);
}

RepoResult<std::vector<Row>> pull_item_tags_by_owner(Connection& conn, std::string_view owner, std::int64_t cursor,
                                                     std::uint32_t page) {
    return query_page(conn,
                      "SELECT it.* FROM item_tags it JOIN tags t ON t.id = it.tag_id "
                      "WHERE t.owner = ? AND it.rev > ? ORDER BY it.rev LIMIT ?",
                      owner, cursor, page, read_item_tag);
}

namespace {

RepoResult<ChangesResponse> read_changes(Connection& conn, const ScopeRef& ref, const ChangesRequest& request,
                                         std::uint32_t page) {
    SyncTable table = request.table;
    bool album = ref.is_album();
    if (album && (table == SyncTable::Items || table == SyncTable::Tags || table == SyncTable::ItemTags))
        return std::unexpected(
            RepoError::invalid(fmt::format("table {} is not pullable from an album scope", table.name())));
    RepoResult<std::vector<Row>> rows;
    switch (table) {
        case SyncTable::Tags: rows = pull_tags_by_owner(conn, ref.rest(), request.since_rev, page); break;
        case SyncTable::ItemTags: rows = pull_item_tags_by_owner(conn, ref.rest(), request.since_rev, page); break;
        default: rows = pull_table(conn, table, request.scope, request.since_rev, page); break;
    }
    if (!rows) return std::unexpected(rows.error());
    auto high = table_rev(conn, request.scope, table.name());
    if (!high) return std::unexpected(high.error());
    return ChangesResponse{std::move(*rows), *high};
}

}  // namespace

RepoResult<ChangesResponse> pull_changes(const Db& db, std::string_view user, const ChangesRequest& request,
                                         std::string_view account_id) {
    auto conn = db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    std::uint32_t page = page_size(request.limit);
    auto ref = parse_scope(request.scope);
    if (!ref) return std::unexpected(ref.error());

    // One read transaction: the rows and high_rev come from the same snapshot, so a push
    // committed in between can never lift high_rev past rows this page did not see. The role
    // is read in it too: a member removed after it was read gets nothing written since.
    if (auto b = conn->exec("BEGIN"); !b) return std::unexpected(sql_error(b.error()));
    auto result = [&]() -> RepoResult<ChangesResponse> {
        // A user scope goes by its name, so the role below would not tell a new account of the
        // name from the one the caller's token opened.
        if (!account_id.empty()) {
            auto same = is_account(*conn, user, account_id);
            if (!same) return std::unexpected(same.error());
            if (!*same) return std::unexpected(RepoError::not_found("user"));
        }
        auto role = member_role(*conn, user, request.scope);
        if (!role) return std::unexpected(role.error());
        if (!*role) return std::unexpected(RepoError::forbidden("not a member of this scope"));
        return read_changes(*conn, *ref, request, page);
    }();
    (void)conn->exec(result ? "COMMIT" : "ROLLBACK");
    return result;
}

}  // namespace pixoraserver::repo::sync
