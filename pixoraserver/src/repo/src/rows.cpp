// Row mapping between the syncable tables and their records.

#include <sqlite3.h>

#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include "sync_internal.hpp"

namespace pixoraserver::repo::sync {

using namespace detail;

namespace {

// The place of a name in this list is the field number read_item passes to Cells: 0 is id, 13 is
// placehash, 23 is deleted_at. Inserting or moving a name shifts the numbers after it, so the
// reader has to change in the same step. The order of columns in the table itself does not matter.
constexpr std::array<std::string_view, 24> kItemCols = {
    "id",        "owner",     "scope",    "rev",          "kind",        "taken_at", "tz_offset_min", "filename",
    "orig_hash", "avif_hash", "mkv_hash", "thumb_hash",   "preview_hash", "placehash", "width",        "height",
    "duration_ms", "lat",     "lon",      "camera",       "caption",     "favorite", "rotation",      "deleted_at"};
constexpr std::array<std::string_view, 6> kAlbumCols = {"id", "owner", "title", "scope", "rev", "deleted_at"};
// Numbered by position like kItemCols, here for read_album_item. The other short lists below pair
// with their own readers in the same way.
constexpr std::array<std::string_view, 7> kAlbumItemCols = {"album_id", "item_id", "added_by", "added_at",
                                                            "scope",    "rev",     "deleted_at"};
constexpr std::array<std::string_view, 6> kTagCols = {"id", "owner", "name", "color", "rev", "deleted_at"};
constexpr std::array<std::string_view, 5> kItemTagCols = {"tag_id", "item_id", "added_at", "removed_at", "rev"};
constexpr std::array<std::string_view, 7> kActivityCols = {"scope",   "rev",    "author",    "action",
                                                           "item_id", "detail", "created_at"};

// Looks the names up once per column cache: the first row pays for N name searches, later rows
// return at the first test. The cache therefore fits only the statement it was filled from. A
// result set without one of the names, say a SELECT that omits rev, fails with "invalid column
// name: rev".
template <std::size_t N>
RepoResult<void> ensure_columns(const Statement& st, std::optional<Columns>& cols,
                                const std::array<std::string_view, N>& names) {
    if (cols) return {};
    Columns c;
    c.index.resize(N);
    for (std::size_t i = 0; i < N; ++i) {
        c.index[i] = st.column_index(names[i]);
        if (c.index[i] < 0)
            return std::unexpected(RepoError::sqlite(sqlite_migrate::SqliteFailure{
                0, fmt::format("invalid column name: {}", names[i])}));
    }
    // Stored only once every name was found, so a failed lookup leaves the cache empty and the
    // next call searches again instead of using a half-filled index.
    cols = std::move(c);
    return {};
}

// Reads columns of the current row by their looked-up positions.
class Cells {
public:
    // Keeps a reference to the index and bare pointers to the statement and the names, copying
    // none of them, so all three must outlive this object. The readers build it as a local beside
    // the statement they were handed.
    Cells(const Statement& st, const Columns& cols, const std::string_view* names)
        : s_(st.raw()), idx_(cols.index), names_(names) {}

    bool is_null(std::size_t f) const { return sqlite3_column_type(s_, idx_[f]) == SQLITE_NULL; }
    // SQLite converts on read and gives 0 for NULL, so this is for columns where NULL needs no
    // telling apart; opt_i64 and opt_f64 test for it first.
    std::int64_t i64(std::size_t f) const { return sqlite3_column_int64(s_, idx_[f]); }
    double f64(std::size_t f) const { return sqlite3_column_double(s_, idx_[f]); }

    // For required columns: a NULL becomes an error naming the column, where opt_text would give
    // an empty optional.
    RepoResult<std::string> text(std::size_t f) const {
        if (is_null(f))
            return std::unexpected(RepoError::sqlite(sqlite_migrate::SqliteFailure{
                0, fmt::format("invalid column type Null at column {}", names_[f])}));
        return raw_text(f);
    }
    std::optional<std::string> opt_text(std::size_t f) const {
        if (is_null(f)) return std::nullopt;
        return raw_text(f);
    }
    std::optional<std::int64_t> opt_i64(std::size_t f) const {
        if (is_null(f)) return std::nullopt;
        return i64(f);
    }
    std::optional<double> opt_f64(std::size_t f) const {
        if (is_null(f)) return std::nullopt;
        return f64(f);
    }

private:
    std::string raw_text(std::size_t f) const {
        // The text is fetched before its length, because sqlite3_column_text may convert the value
        // and sqlite3_column_bytes then counts the converted form. The pointer belongs to SQLite
        // and lasts only until the statement moves on or is reset, hence the copy into a string.
        const auto* p = sqlite3_column_text(s_, idx_[f]);
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(s_, idx_[f]));
        if (!p) return {};
        std::string_view text(reinterpret_cast<const char*>(p), n);
        // SQLite does not check that stored text is valid UTF-8. Bad bytes go through the lossy
        // conversion, so one damaged value does not make the whole row unreadable.
        if (encoding::utf8::is_valid(text)) return std::string(text);
        return encoding::utf8::lossy(text);
    }
    sqlite3_stmt* s_;
    const std::vector<int>& idx_;
    const std::string_view* names_;
};

// Keeps an absent value absent while changing the integer type, so a NULL width stays distinct
// from a width of 0. widen does the reverse for binding.
template <typename T>
std::optional<T> narrow(std::optional<std::int64_t> v) {
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

// Returns from the enclosing function when the column is NULL, so it fits only functions returning
// a RepoResult. The destination is assigned on success alone. The do/while wrapper makes the macro
// a single statement that takes a semicolon.
#define TRY_TEXT(dst, cells, f)                          \
    do {                                                 \
        auto t_ = (cells).text(f);                       \
        if (!t_) return std::unexpected(t_.error());     \
        (dst) = std::move(*t_);                          \
    } while (0)

}  // namespace

namespace detail {

// Hands out one shared statement per SQL text. A hit is reset first, since lookup leaves its
// statement standing on a row. Asking for the same text again therefore ends whatever the earlier
// caller was still reading from it; finish with one before fetching the next.
RepoResult<Prepared*> StmtCache::get(std::string_view sql) {
    auto it = map_.find(sql);
    if (it != map_.end()) {
        (void)it->second->st.reset();
        return it->second.get();
    }
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    // Held through a unique_ptr so the address returned stays the same when the map grows. The
    // column cache starts empty and is filled by the first row read through this statement.
    auto p = std::make_unique<Prepared>(Prepared{std::move(*st), std::nullopt});
    auto* raw = p.get();
    // The key is an own copy of the SQL, so the caller's text need not outlive the call.
    map_.emplace(std::string(sql), std::move(p));
    return raw;
}

// Needs a statement already stepped onto a row. cols must belong to that statement: pass the same
// optional for its later rows to skip the name lookup, and an empty one for another statement.
RepoResult<ItemRow> read_item(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kItemCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kItemCols.data());
    ItemRow row;
    TRY_TEXT(row.id, c, 0);
    TRY_TEXT(row.owner, c, 1);
    TRY_TEXT(row.scope, c, 2);
    row.rev = c.i64(3);
    std::string kind;
    TRY_TEXT(kind, c, 4);
    // Only the exact text "video" gives Video; any other stored kind is read as Photo, without an
    // error.
    row.kind = kind == "video" ? pixoraserver_types::ItemKind::Video : pixoraserver_types::ItemKind::Photo;
    row.taken_at = c.i64(5);
    row.tz_offset_min = narrow<std::int32_t>(c.opt_i64(6));
    row.filename = c.opt_text(7);
    TRY_TEXT(row.orig_hash, c, 8);
    row.avif_hash = c.opt_text(9);
    row.mkv_hash = c.opt_text(10);
    row.thumb_hash = c.opt_text(11);
    row.preview_hash = c.opt_text(12);
    TRY_TEXT(row.placehash, c, 13);
    row.width = narrow<std::uint32_t>(c.opt_i64(14));
    row.height = narrow<std::uint32_t>(c.opt_i64(15));
    row.duration_ms = narrow<std::uint64_t>(c.opt_i64(16));
    row.lat = c.opt_f64(17);
    row.lon = c.opt_f64(18);
    row.camera = c.opt_text(19);
    row.caption = c.opt_text(20);
    // SQLite has no boolean type: upsert_item writes 1 or 0, and any nonzero number reads back as
    // true.
    row.favorite = c.i64(21) != 0;
    row.rotation = static_cast<std::uint8_t>(c.i64(22));
    row.deleted_at = c.opt_i64(23);
    return row;
}

RepoResult<AlbumRow> read_album(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kAlbumCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kAlbumCols.data());
    AlbumRow row;
    TRY_TEXT(row.id, c, 0);
    TRY_TEXT(row.owner, c, 1);
    TRY_TEXT(row.title, c, 2);
    TRY_TEXT(row.scope, c, 3);
    row.rev = c.i64(4);
    row.deleted_at = c.opt_i64(5);
    return row;
}

// deleted_at is optional and does not stop the read: a row marked deleted is mapped like any
// other, and the caller has to look at the field.
RepoResult<AlbumItemRow> read_album_item(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kAlbumItemCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kAlbumItemCols.data());
    AlbumItemRow row;
    TRY_TEXT(row.album_id, c, 0);
    TRY_TEXT(row.item_id, c, 1);
    TRY_TEXT(row.added_by, c, 2);
    row.added_at = c.i64(3);
    TRY_TEXT(row.scope, c, 4);
    row.rev = c.i64(5);
    row.deleted_at = c.opt_i64(6);
    return row;
}

RepoResult<TagRow> read_tag(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kTagCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kTagCols.data());
    TagRow row;
    TRY_TEXT(row.id, c, 0);
    TRY_TEXT(row.owner, c, 1);
    TRY_TEXT(row.name, c, 2);
    row.color = c.opt_text(3);
    row.rev = c.i64(4);
    row.deleted_at = c.opt_i64(5);
    return row;
}

RepoResult<ItemTagRow> read_item_tag(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kItemTagCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kItemTagCols.data());
    ItemTagRow row;
    TRY_TEXT(row.tag_id, c, 0);
    TRY_TEXT(row.item_id, c, 1);
    row.added_at = c.i64(2);
    row.removed_at = c.opt_i64(3);
    row.rev = c.i64(4);
    return row;
}

RepoResult<ActivityRow> read_activity(const Statement& st, std::optional<Columns>& cols) {
    if (auto r = ensure_columns(st, cols, kActivityCols); !r) return std::unexpected(r.error());
    Cells c(st, *cols, kActivityCols.data());
    ActivityRow row;
    TRY_TEXT(row.scope, c, 0);
    row.rev = c.i64(1);
    TRY_TEXT(row.author, c, 2);
    std::string action;
    TRY_TEXT(action, c, 3);
    // Unlike the item kind, an unknown action has no fallback: it fails the whole row as invalid,
    // with the parser's message in the error.
    auto parsed = ActivityAction::from_name(action);
    if (!parsed) return std::unexpected(RepoError::invalid(fmt::format("bad activity action: {}", parsed.error().message())));
    row.action = *parsed;
    row.item_id = c.opt_text(4);
    row.detail = c.opt_text(5);
    row.created_at = c.i64(6);
    return row;
}

namespace {

// Fetches at most one row. The outcomes are an error, an empty optional when nothing matches, or
// the mapped row. Keys are bound in the order given, so they must follow the question marks in the
// SQL. The column cache sits beside the cached statement, so repeated lookups through one
// StmtCache search the column names only once.
template <typename T, typename Reader, typename... Keys>
RepoResult<std::optional<T>> lookup(StmtCache& cache, std::string_view sql, Reader reader, const Keys&... keys) {
    auto p = cache.get(sql);
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    if (auto b = st.bind_all(keys...); !b) return std::unexpected(sql_error(b.error()));
    auto row = st.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return std::optional<T>{};
    auto read = reader(st, (*p)->cols);
    if (!read) return std::unexpected(read.error());
    return std::optional<T>{std::move(*read)};
}

RepoResult<void> run_bound(Prepared& p) {
    if (auto r = p.st.run(); !r) return std::unexpected(sql_error(r.error()));
    return {};
}

// Like TRY_TEXT, leaves the enclosing function on failure, but takes SQLite's own error and turns
// it into a RepoError on the way.
#define TRY_BIND(expr)                                              \
    do {                                                            \
        if (auto b_ = (expr); !b_) return std::unexpected(sql_error(b_.error())); \
    } while (0)

template <typename T>
std::optional<std::int64_t> widen(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return static_cast<std::int64_t>(*v);
}

}  // namespace

// The query does not filter on deleted_at, so an item marked deleted is found too, with that field
// set. An empty result means no row has this id. The other find functions behave the same.
RepoResult<std::optional<ItemRow>> find_item(StmtCache& c, std::string_view id) {
    return lookup<ItemRow>(c, "SELECT * FROM items WHERE id = ?", read_item, id);
}
RepoResult<std::optional<AlbumRow>> find_album(StmtCache& c, std::string_view id) {
    return lookup<AlbumRow>(c, "SELECT * FROM albums WHERE id = ?", read_album, id);
}
RepoResult<std::optional<AlbumItemRow>> find_album_item(StmtCache& c, std::string_view album_id,
                                                        std::string_view item_id) {
    return lookup<AlbumItemRow>(c, "SELECT * FROM album_items WHERE album_id = ? AND item_id = ?", read_album_item,
                                album_id, item_id);
}
RepoResult<std::optional<TagRow>> find_tag(StmtCache& c, std::string_view id) {
    return lookup<TagRow>(c, "SELECT * FROM tags WHERE id = ?", read_tag, id);
}

// Writes the rev argument and ignores r.rev, so a row that was just read can be stored again under
// a new revision without editing it first. The 24 values are bound in the order of kItemCols;
// optional numbers are widened to 64 bits, their absence kept.
RepoResult<void> upsert_item(StmtCache& c, const ItemRow& r, std::int64_t rev) {
    auto p = c.get(kUpsertItemSql);
    if (!p) return std::unexpected(p.error());
    auto& st = (*p)->st;
    TRY_BIND(st.bind_all(r.id, r.owner, r.scope, rev, r.kind.name(), r.taken_at, widen(r.tz_offset_min), r.filename,
                         r.orig_hash, r.avif_hash, r.mkv_hash, r.thumb_hash, r.preview_hash, r.placehash,
                         widen(r.width), widen(r.height), widen(r.duration_ms), r.lat, r.lon, r.camera, r.caption,
                         static_cast<std::int64_t>(r.favorite ? 1 : 0), static_cast<std::int64_t>(r.rotation),
                         r.deleted_at));
    return run_bound(**p);
}

// On an existing id every other column is overwritten from the given row, owner and deleted_at
// included. Nothing is merged, so the caller must pass the complete row, not just the changed
// fields. As with items, the revision comes from the argument.
RepoResult<void> upsert_album(StmtCache& c, const AlbumRow& r, std::int64_t rev) {
    auto p = c.get(
        "INSERT INTO albums (id, owner, title, scope, rev, deleted_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, title = excluded.title, scope = excluded.scope, "
        "rev = excluded.rev, deleted_at = excluded.deleted_at");
    if (!p) return std::unexpected(p.error());
    TRY_BIND((*p)->st.bind_all(r.id, r.owner, r.title, r.scope, rev, r.deleted_at));
    return run_bound(**p);
}

// The key is the pair of album and item, so adding the same item again rewrites its one row, with
// a new added_by and added_at, and does not create a second.
RepoResult<void> upsert_album_item(StmtCache& c, const AlbumItemRow& r, std::int64_t rev) {
    auto p = c.get(
        "INSERT INTO album_items (album_id, item_id, added_by, added_at, scope, rev, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (album_id, item_id) DO UPDATE SET "
        "added_by = excluded.added_by, added_at = excluded.added_at, "
        "scope = excluded.scope, rev = excluded.rev, deleted_at = excluded.deleted_at");
    if (!p) return std::unexpected(p.error());
    TRY_BIND((*p)->st.bind_all(r.album_id, r.item_id, r.added_by, r.added_at, r.scope, rev, r.deleted_at));
    return run_bound(**p);
}

RepoResult<void> upsert_tag(StmtCache& c, const TagRow& r, std::int64_t rev) {
    auto p = c.get(
        "INSERT INTO tags (id, owner, name, color, rev, deleted_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, name = excluded.name, color = excluded.color, "
        "rev = excluded.rev, deleted_at = excluded.deleted_at");
    if (!p) return std::unexpected(p.error());
    TRY_BIND((*p)->st.bind_all(r.id, r.owner, r.name, r.color, rev, r.deleted_at));
    return run_bound(**p);
}

// Removing a tag from an item is also written through here, as a row with removed_at set. Note the
// bind order: rev comes last in this statement, while the other upserts place it before
// deleted_at.
RepoResult<void> upsert_item_tag(StmtCache& c, const ItemTagRow& r, std::int64_t rev) {
    auto p = c.get(
        "INSERT INTO item_tags (tag_id, item_id, added_at, removed_at, rev) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT (tag_id, item_id) DO UPDATE SET added_at = excluded.added_at, "
        "removed_at = excluded.removed_at, rev = excluded.rev");
    if (!p) return std::unexpected(p.error());
    TRY_BIND((*p)->st.bind_all(r.tag_id, r.item_id, r.added_at, r.removed_at, rev));
    return run_bound(**p);
}

}  // namespace detail

// ---- Public forms: each prepares its statement for this one call. ----

namespace {
// Moves the typed record into the common Row and passes an error through unchanged.
template <typename T>
RepoResult<Row> as_row(RepoResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return Row(std::move(*r));
}
}  // namespace

// Starts from an empty column cache, so each call looks all the names up again. That suits single
// rows; for many item rows from one statement, ItemReader does the search once.
RepoResult<Row> read_item_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_item(st, cols));
}
// cols_ lives as long as the reader and is filled by its first successful lookup. Use one reader
// per statement: with another whose columns stand elsewhere, the kept positions would pick the
// wrong values.
RepoResult<ItemRow> ItemReader::operator()(const Statement& st) { return detail::read_item(st, cols_); }

RepoResult<Row> read_album_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_album(st, cols));
}
RepoResult<Row> read_album_item_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_album_item(st, cols));
}
RepoResult<Row> read_tag_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_tag(st, cols));
}
RepoResult<Row> read_item_tag_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_item_tag(st, cols));
}
RepoResult<Row> read_activity_row(const Statement& st) {
    std::optional<Columns> cols;
    return as_row(read_activity(st, cols));
}

// The cache and its statement end with this call. The returned record owns its strings, copied out
// of SQLite, so it stays valid afterwards. Callers doing many lookups save the repeated preparing
// by using the detail form with one StmtCache.
RepoResult<std::optional<ItemRow>> find_item(Connection& conn, std::string_view id) {
    StmtCache c(conn);
    return detail::find_item(c, id);
}
RepoResult<std::optional<AlbumRow>> find_album(Connection& conn, std::string_view id) {
    StmtCache c(conn);
    return detail::find_album(c, id);
}
RepoResult<std::optional<AlbumItemRow>> find_album_item(Connection& conn, std::string_view album_id,
                                                        std::string_view item_id) {
    StmtCache c(conn);
    return detail::find_album_item(c, album_id, item_id);
}
RepoResult<std::optional<TagRow>> find_tag(Connection& conn, std::string_view id) {
    StmtCache c(conn);
    return detail::find_tag(c, id);
}

// The revision is the caller's to supply, usually fresh from next_rev for the same scope and
// table; this function neither assigns nor checks it.
RepoResult<void> upsert_item(Connection& conn, const ItemRow& row, std::int64_t rev) {
    StmtCache c(conn);
    return detail::upsert_item(c, row, rev);
}
RepoResult<void> upsert_album(Connection& conn, const AlbumRow& row, std::int64_t rev) {
    StmtCache c(conn);
    return detail::upsert_album(c, row, rev);
}
RepoResult<void> upsert_album_item(Connection& conn, const AlbumItemRow& row, std::int64_t rev) {
    StmtCache c(conn);
    return detail::upsert_album_item(c, row, rev);
}
RepoResult<void> upsert_tag(Connection& conn, const TagRow& row, std::int64_t rev) {
    StmtCache c(conn);
    return detail::upsert_tag(c, row, rev);
}
RepoResult<void> upsert_item_tag(Connection& conn, const ItemTagRow& row, std::int64_t rev) {
    StmtCache c(conn);
    return detail::upsert_item_tag(c, row, rev);
}

}  // namespace pixoraserver::repo::sync
