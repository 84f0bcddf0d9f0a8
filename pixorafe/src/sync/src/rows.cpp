/*
 * Moves rows between their C++ structs and the replica's SQLite tables. Writing starts at
 * apply_row, which visits the variant in a Row and reaches the upsert overload of that struct; the
 * overload passes its SQL and values to run_upsert, which binds them by position to a cached
 * statement. Reading starts at row_from_sql, which picks a reader by table and fills a struct from
 * the statement by column name. A new column therefore has to go into the SQL, the bound values
 * and the reader together.
 */
#include "pixorafe/sync/replica/rows.hpp"

#include "text.hpp"

#include <fmt/format.h>

namespace pixorafe::sync::replica {

using detail::opt_int;
using detail::opt_real;
using detail::opt_text;
using detail::req_int;
using detail::req_text;
using detail::sql_error;
using sqlite_migrate::SqlResult;
using sqlite_migrate::Statement;

namespace {

// The conflict key is id alone, so an item that arrives with another owner or scope changes the
// existing row instead of adding a second one. All other columns are overwritten, nulls included:
// an incoming null deleted_at clears a stored one.
constexpr std::string_view kUpsertItem =
    "INSERT INTO items (id, owner, scope, rev, kind, taken_at, tz_offset_min, filename,\n"
    "             orig_hash, avif_hash, mkv_hash, thumb_hash, preview_hash, placehash, width, height,\n"
    "             duration_ms, lat, lon, camera, caption, favorite, rotation, deleted_at)\n"
    "             VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, scope = excluded.scope,\n"
    "             rev = excluded.rev, kind = excluded.kind, taken_at = excluded.taken_at,\n"
    "             tz_offset_min = excluded.tz_offset_min, filename = excluded.filename,\n"
    "             orig_hash = excluded.orig_hash, avif_hash = excluded.avif_hash,\n"
    "             mkv_hash = excluded.mkv_hash, thumb_hash = excluded.thumb_hash,\n"
    "             preview_hash = excluded.preview_hash, placehash = excluded.placehash,\n"
    "             width = excluded.width, height = excluded.height, duration_ms = excluded.duration_ms,\n"
    "             lat = excluded.lat, lon = excluded.lon, camera = excluded.camera,\n"
    "             caption = excluded.caption, favorite = excluded.favorite,\n"
    "             rotation = excluded.rotation, deleted_at = excluded.deleted_at";

// A pulled item that the replica already holds as it is, bar its revision: what a client reads
// back after pushing it. Moving the revision alone leaves the item's other indexes untouched,
// where the upsert would rewrite every one of them. Parameters as in kUpsertItem.
constexpr std::string_view kItemRevisionOnly =
    "UPDATE items SET rev = ?4 WHERE id = ?1 AND owner IS ?2 AND scope IS ?3 AND kind IS ?5\n"
    "             AND taken_at IS ?6 AND tz_offset_min IS ?7 AND filename IS ?8 AND orig_hash IS ?9\n"
    "             AND avif_hash IS ?10 AND mkv_hash IS ?11 AND thumb_hash IS ?12\n"
    "             AND preview_hash IS ?13 AND placehash IS ?14 AND width IS ?15 AND height IS ?16\n"
    "             AND duration_ms IS ?17 AND lat IS ?18 AND lon IS ?19 AND camera IS ?20\n"
    "             AND caption IS ?21 AND favorite IS ?22 AND rotation IS ?23 AND deleted_at IS ?24";

constexpr std::string_view kUpsertAlbum =
    "INSERT INTO albums (id, owner, title, scope, rev, deleted_at)\n"
    "             VALUES (?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, title = excluded.title,\n"
    "             scope = excluded.scope, rev = excluded.rev, deleted_at = excluded.deleted_at";

constexpr std::string_view kUpsertAlbumItem =
    "INSERT INTO album_items (album_id, item_id, added_by, added_at, scope, rev,\n"
    "             deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (album_id, item_id) DO UPDATE SET added_by = excluded.added_by,\n"
    "             added_at = excluded.added_at, scope = excluded.scope, rev = excluded.rev,\n"
    "             deleted_at = excluded.deleted_at";

constexpr std::string_view kUpsertTag =
    "INSERT INTO tags (id, owner, name, color, rev, deleted_at)\n"
    "             VALUES (?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, name = excluded.name,\n"
    "             color = excluded.color, rev = excluded.rev, deleted_at = excluded.deleted_at";

constexpr std::string_view kUpsertItemTag =
    "INSERT INTO item_tags (tag_id, item_id, added_at, removed_at, rev)\n"
    "             VALUES (?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (tag_id, item_id) DO UPDATE SET added_at = excluded.added_at,\n"
    "             removed_at = excluded.removed_at, rev = excluded.rev";

// An entry is written once. A second one with the same scope and rev is dropped and run_upsert
// still succeeds, so pulling a page again neither fails nor alters what is stored.
constexpr std::string_view kUpsertActivity =
    "INSERT INTO activity (scope, rev, author, action, item_id, detail, created_at)\n"
    "             VALUES (?, ?, ?, ?, ?, ?, ?)\n"
    "             ON CONFLICT (scope, rev) DO NOTHING";

// Optional integers of other widths, bound as SQLite integers.
template <class T>
std::optional<std::int64_t> widen(const std::optional<T>& v) {
    // Stays empty rather than becoming 0, which keeps an unknown width apart from a width of 0.
    if (!v) return std::nullopt;
    // A duration_ms above the signed maximum wraps to a negative number here; the cast back to
    // unsigned in read_item restores it.
    return static_cast<std::int64_t>(*v);
}

// Values fill the placeholders strictly by position, so their order must follow the column list of
// the SQL; the compiler cannot notice two text fields swapped. The first step to fail ends the
// call with its error.
template <class... Args>
ReplicaResult<void> run_upsert(Replica& r, std::string_view sql, const Args&... args) {
    auto st = r.cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

// Say the replica holds an item at rev 7 and the same item comes back at rev 9: the UPDATE matches
// one row, changes() is 1 and the upsert is skipped. If its caption differs, or its id is unknown,
// the UPDATE matches nothing and the upsert writes the whole row.
ReplicaResult<void> upsert(Replica& r, const ItemRow& x) {
    // Both statements number their 24 parameters alike, which lets one list of values serve them.
    // A change of order in one needs the same change in the other.
    auto write = [&](std::string_view sql) {
        return run_upsert(r, sql, x.id, x.owner, x.scope, x.rev, x.kind.name(), x.taken_at, widen(x.tz_offset_min),
                          x.filename, x.orig_hash, x.avif_hash, x.mkv_hash, x.thumb_hash, x.preview_hash,
                          x.placehash, widen(x.width), widen(x.height), widen(x.duration_ms), x.lat, x.lon,
                          x.camera, x.caption, std::int64_t{x.favorite ? 1 : 0},
                          static_cast<std::int64_t>(x.rotation), x.deleted_at);
    };
    if (auto same = write(kItemRevisionOnly); !same) return same;
    // changes() reports on the connection's latest write, so no other write may come between the
    // UPDATE and this test. SQLite counts matched rows, so an item whose rev is equal too also
    // ends here.
    if (r.conn().changes() > 0) return {};
    return write(kUpsertItem);
}
ReplicaResult<void> upsert(Replica& r, const AlbumRow& x) {
    return run_upsert(r, kUpsertAlbum, x.id, x.owner, x.title, x.scope, x.rev, x.deleted_at);
}
ReplicaResult<void> upsert(Replica& r, const AlbumItemRow& x) {
    return run_upsert(r, kUpsertAlbumItem, x.album_id, x.item_id, x.added_by, x.added_at, x.scope, x.rev,
                      x.deleted_at);
}
ReplicaResult<void> upsert(Replica& r, const TagRow& x) {
    return run_upsert(r, kUpsertTag, x.id, x.owner, x.name, x.color, x.rev, x.deleted_at);
}
ReplicaResult<void> upsert(Replica& r, const ItemTagRow& x) {
    return run_upsert(r, kUpsertItemTag, x.tag_id, x.item_id, x.added_at, x.removed_at, x.rev);
}
ReplicaResult<void> upsert(Replica& r, const ActivityRow& x) {
    return run_upsert(r, kUpsertActivity, x.scope, x.rev, x.author, x.action.name(), x.item_id, x.detail,
                      x.created_at);
}

// Reads one field into `out`, returning the first failure.
#define READ_INTO(out, expr)                                  \
    do {                                                      \
        auto v_ = (expr);                                     \
        if (!v_) return std::unexpected(std::move(v_.error())); \
        out = std::move(*v_);                                 \
    } while (0)

ReplicaResult<Row> read_item(const Statement& st) {
    ItemRow x;
    READ_INTO(x.id, req_text(st, "id"));
    READ_INTO(x.owner, req_text(st, "owner"));
    READ_INTO(x.scope, req_text(st, "scope"));
    READ_INTO(x.rev, req_int(st, "rev"));
    std::string kind;
    READ_INTO(kind, req_text(st, "kind"));
    // Anything but "video" reads as a photo, so an unfamiliar kind does not fail the row, whereas
    // read_activity turns down an unfamiliar action.
    x.kind = kind == "video" ? ItemKind::Video : ItemKind::Photo;
    READ_INTO(x.taken_at, req_int(st, "taken_at"));
    // Shared by the optional numbers below. Each READ_INTO assigns it afresh, an absent value
    // included, so a width cannot leak into a missing height.
    std::optional<std::int64_t> n;
    READ_INTO(n, opt_int(st, "tz_offset_min"));
    // Keeps the low 32 bits and reads them as signed: an offset of -60 becomes 4294967236 as
    // unsigned and -60 again as std::int32_t.
    if (n) x.tz_offset_min = static_cast<std::int32_t>(static_cast<std::uint32_t>(*n));
    READ_INTO(x.filename, opt_text(st, "filename"));
    READ_INTO(x.orig_hash, req_text(st, "orig_hash"));
    READ_INTO(x.avif_hash, opt_text(st, "avif_hash"));
    READ_INTO(x.mkv_hash, opt_text(st, "mkv_hash"));
    READ_INTO(x.thumb_hash, opt_text(st, "thumb_hash"));
    READ_INTO(x.preview_hash, opt_text(st, "preview_hash"));
    READ_INTO(x.placehash, req_text(st, "placehash"));
    READ_INTO(n, opt_int(st, "width"));
    if (n) x.width = static_cast<std::uint32_t>(*n);
    READ_INTO(n, opt_int(st, "height"));
    if (n) x.height = static_cast<std::uint32_t>(*n);
    READ_INTO(n, opt_int(st, "duration_ms"));
    if (n) x.duration_ms = static_cast<std::uint64_t>(*n);
    READ_INTO(x.lat, opt_real(st, "lat"));
    READ_INTO(x.lon, opt_real(st, "lon"));
    READ_INTO(x.camera, opt_text(st, "camera"));
    READ_INTO(x.caption, opt_text(st, "caption"));
    std::int64_t i = 0;
    READ_INTO(i, req_int(st, "favorite"));
    x.favorite = i != 0;
    READ_INTO(i, req_int(st, "rotation"));
    x.rotation = static_cast<std::uint8_t>(i);
    READ_INTO(x.deleted_at, opt_int(st, "deleted_at"));
    return Row(std::move(x));
}

ReplicaResult<Row> read_album(const Statement& st) {
    AlbumRow x;
    READ_INTO(x.id, req_text(st, "id"));
    READ_INTO(x.owner, req_text(st, "owner"));
    READ_INTO(x.title, req_text(st, "title"));
    READ_INTO(x.scope, req_text(st, "scope"));
    READ_INTO(x.rev, req_int(st, "rev"));
    READ_INTO(x.deleted_at, opt_int(st, "deleted_at"));
    return Row(std::move(x));
}

ReplicaResult<Row> read_album_item(const Statement& st) {
    AlbumItemRow x;
    READ_INTO(x.album_id, req_text(st, "album_id"));
    READ_INTO(x.item_id, req_text(st, "item_id"));
    READ_INTO(x.added_by, req_text(st, "added_by"));
    READ_INTO(x.added_at, req_int(st, "added_at"));
    READ_INTO(x.scope, req_text(st, "scope"));
    READ_INTO(x.rev, req_int(st, "rev"));
    READ_INTO(x.deleted_at, opt_int(st, "deleted_at"));
    return Row(std::move(x));
}

ReplicaResult<Row> read_tag(const Statement& st) {
    TagRow x;
    READ_INTO(x.id, req_text(st, "id"));
    READ_INTO(x.owner, req_text(st, "owner"));
    READ_INTO(x.name, req_text(st, "name"));
    READ_INTO(x.color, opt_text(st, "color"));
    READ_INTO(x.rev, req_int(st, "rev"));
    READ_INTO(x.deleted_at, opt_int(st, "deleted_at"));
    return Row(std::move(x));
}

ReplicaResult<Row> read_item_tag(const Statement& st) {
    ItemTagRow x;
    READ_INTO(x.tag_id, req_text(st, "tag_id"));
    READ_INTO(x.item_id, req_text(st, "item_id"));
    READ_INTO(x.added_at, req_int(st, "added_at"));
    READ_INTO(x.removed_at, opt_int(st, "removed_at"));
    READ_INTO(x.rev, req_int(st, "rev"));
    return Row(std::move(x));
}

ReplicaResult<Row> read_activity(const Statement& st) {
    ActivityRow x;
    std::string action;
    READ_INTO(action, req_text(st, "action"));
    // The field holds an ActivityAction and not raw text, so the stored name has to be one that
    // from_name accepts; otherwise the row fails with a bad-row error carrying that message.
    auto a = ActivityAction::from_name(action);
    if (!a) return std::unexpected(bad_row_error(a.error().message()));
    x.action = *a;
    READ_INTO(x.scope, req_text(st, "scope"));
    READ_INTO(x.rev, req_int(st, "rev"));
    READ_INTO(x.author, req_text(st, "author"));
    READ_INTO(x.item_id, opt_text(st, "item_id"));
    READ_INTO(x.detail, opt_text(st, "detail"));
    READ_INTO(x.created_at, req_int(st, "created_at"));
    return Row(std::move(x));
}

#undef READ_INTO

}  // namespace

// Begins no transaction itself. An item may take two statements, so callers such as write_page and
// put_back run it inside their own, which also ties the row to the cursor or outbox change made
// beside it.
ReplicaResult<void> apply_row(Replica& r, const Row& row) {
    return std::visit([&](const auto& x) { return upsert(r, x); }, row.data);
}

// Meant for callers with no transaction open, as SQLite does not nest them. Taking the write lock
// at the start keeps another connection from writing between the two statements an item may need.
ReplicaResult<void> apply_row_in_transaction(Replica& r, const Row& row) {
    auto tx = sqlite_migrate::Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto a = apply_row(r, row); !a) return a;  // the transaction rolls back
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

// The statement must already stand on a row, since nothing here steps it. The query may list its
// columns in any order but must include those the reader asks for.
ReplicaResult<Row> row_from_sql(SyncTable table, const Statement& st) {
    switch (table) {
        case SyncTable::Items: return read_item(st);
        case SyncTable::Albums: return read_album(st);
        case SyncTable::AlbumItems: return read_album_item(st);
        case SyncTable::Tags: return read_tag(st);
        case SyncTable::ItemTags: return read_item_tag(st);
        case SyncTable::Activity: return read_activity(st);
    }
    // Reached only by a table outside the six cases, which is reported by its index.
    return std::unexpected(ReplicaError::bad_row(fmt::format("unknown table {}", table.index())));
}

}  // namespace pixorafe::sync::replica
