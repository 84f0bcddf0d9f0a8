#pragma once
// The sync store: per-scope revisions, roles, the activity log, row mapping, push and pull.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/roles.hpp"
#include "pixoraserver_types/types.hpp"

namespace pixoraserver::repo::sync {

using pixoraserver_types::ActivityAction;
using pixoraserver_types::ActivityRow;
using pixoraserver_types::AlbumItemRow;
using pixoraserver_types::AlbumRow;
using pixoraserver_types::ChangesRequest;
using pixoraserver_types::ChangesResponse;
using pixoraserver_types::ItemRow;
using pixoraserver_types::ItemTagRow;
using pixoraserver_types::PushRequest;
using pixoraserver_types::PushResponse;
using pixoraserver_types::Role;
using pixoraserver_types::Row;
using pixoraserver_types::SyncTable;
using pixoraserver_types::TagRow;
using sqlite_migrate::Connection;
using sqlite_migrate::Statement;

// ---- Scopes, revisions, roles and activity ----

// Stamps the next revision of (scope, table): 1 for the first write, then 2, 3, ...
// Run it inside the write transaction whose row uses it.
RepoResult<std::int64_t> next_rev(Connection& conn, std::string_view scope, std::string_view table);

// The last revision assigned for (scope, table); 0 when none was.
RepoResult<std::int64_t> table_rev(Connection& conn, std::string_view scope, std::string_view table);

// The tables a sync pass pulls for a kind of scope: all six for a personal scope;
// albums, album_items and activity for an album scope.
std::span<const SyncTable> pulled_tables(const ScopeRef& scope);

// The change-notice number of a scope for a member: the SUM of the scope's per-table
// revisions over the tables pulled for its kind. Any write to any of those tables raises
// it, so a client whose cursors of the same tables add up to it holds everything.
// RepoError::Forbidden "not a member of this scope" for a user without a role.
RepoResult<std::int64_t> scope_high_rev(const Db& db, std::string_view user, std::string_view scope);

// The user's role in the scope, none when not a member. "bad scope: {}" for a text of neither form.
RepoResult<std::optional<Role>> member_role(Connection& conn, std::string_view user, std::string_view scope);
RepoResult<std::optional<Role>> db_member_role(const Db& db, std::string_view user, std::string_view scope);

// Appends one entry to the scope's activity log at the scope's next "activity" revision.
RepoResult<ActivityRow> append_activity(Connection& conn, std::string_view scope, std::string_view author,
                                        ActivityAction action, std::optional<std::string_view> item_id,
                                        std::optional<std::string_view> detail);

// ---- Row mapping ----

// Readers of the current result row of a "SELECT *" (columns found by name).
RepoResult<Row> read_item_row(const Statement& st);

namespace detail {
// The column positions of one statement's result, looked up by name once per statement.
struct Columns {
    std::vector<int> index;  // per field of the record, in field order; -1 when missing
};
}  // namespace detail

// Reads the items of one "SELECT *" statement row after row, as read_item_row does, with the
// columns found by name on the first row only.
class ItemReader {
public:
    RepoResult<ItemRow> operator()(const Statement& st);

private:
    std::optional<detail::Columns> cols_;
};
RepoResult<Row> read_album_row(const Statement& st);
RepoResult<Row> read_album_item_row(const Statement& st);
RepoResult<Row> read_tag_row(const Statement& st);
RepoResult<Row> read_item_tag_row(const Statement& st);
RepoResult<Row> read_activity_row(const Statement& st);

using RowReader = RepoResult<Row> (*)(const Statement&);

// Stored rows by key.
RepoResult<std::optional<ItemRow>> find_item(Connection& conn, std::string_view id);
RepoResult<std::optional<AlbumRow>> find_album(Connection& conn, std::string_view id);
RepoResult<std::optional<AlbumItemRow>> find_album_item(Connection& conn, std::string_view album_id,
                                                        std::string_view item_id);
RepoResult<std::optional<TagRow>> find_tag(Connection& conn, std::string_view id);

// The statement upsert_item runs, bound in the order of the columns it names; for tools that
// measure the same statement run directly.
inline constexpr std::string_view kUpsertItemSql =
    "INSERT INTO items (id, owner, scope, rev, kind, taken_at, tz_offset_min, filename, "
    "orig_hash, avif_hash, mkv_hash, thumb_hash, preview_hash, placehash, "
    "width, height, duration_ms, lat, lon, camera, caption, favorite, rotation, "
    "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET owner = excluded.owner, scope = excluded.scope, rev = excluded.rev, "
    "kind = excluded.kind, taken_at = excluded.taken_at, tz_offset_min = excluded.tz_offset_min, "
    "filename = excluded.filename, orig_hash = excluded.orig_hash, avif_hash = excluded.avif_hash, "
    "mkv_hash = excluded.mkv_hash, thumb_hash = excluded.thumb_hash, preview_hash = excluded.preview_hash, "
    "placehash = excluded.placehash, width = excluded.width, height = excluded.height, "
    "duration_ms = excluded.duration_ms, lat = excluded.lat, lon = excluded.lon, camera = excluded.camera, "
    "caption = excluded.caption, favorite = excluded.favorite, rotation = excluded.rotation, "
    "deleted_at = excluded.deleted_at";

// Whole-row upserts; the stored `rev` is always `rev`, never the record's.
RepoResult<void> upsert_item(Connection& conn, const ItemRow& row, std::int64_t rev);
RepoResult<void> upsert_album(Connection& conn, const AlbumRow& row, std::int64_t rev);
RepoResult<void> upsert_album_item(Connection& conn, const AlbumItemRow& row, std::int64_t rev);
RepoResult<void> upsert_tag(Connection& conn, const TagRow& row, std::int64_t rev);
RepoResult<void> upsert_item_tag(Connection& conn, const ItemTagRow& row, std::int64_t rev);

// ---- Push ----

// The largest row a push stores, counted as the compact JSON text of its Row; a larger one is
// answered invalid (with the stored row, when its user may read one). A client reads at most
// 10 MiB of one pull answer: a row that no answer can hold would fail every pull of its page,
// for every reader of the scope, on every pass.
inline constexpr std::size_t MAX_ROW_BYTES = 1024 * 1024;

// The most stored-row JSON one push answer carries in its rejections. Every rejection may carry
// a row of up to MAX_ROW_BYTES, so a push of many small changes turned down against one large
// row would otherwise make the server build an answer thousands of times the push's size. Past
// it the whole batch is rolled back and refused (too large: "push answer too large: push fewer
// changes"); a client reads at most 10 MiB of one answer, so a batch past it is sent again
// smaller in any case.
inline constexpr std::size_t MAX_PUSH_ANSWER_ROW_BYTES = 10 * 1024 * 1024;

// Applies one batch of changes of one scope as `user`, in one "BEGIN IMMEDIATE"
// transaction, trusting the user with the blobs its items name (BlobClaims::Trusted).
// Refused changes are answered in `rejected`; a store failure rolls the whole batch back
// and is returned.
RepoResult<PushResponse> apply_push(const Db& db, std::string_view user, const PushRequest& request);

// How a push treats the blob hashes its items name. An item makes a blob readable only
// when its user holds the blob (blob_uploads). Trusted: the caller vouches that the user
// holds every blob its items name (the user's own library, seeding); each is recorded.
// Checked (a server's push endpoints): a hash counts only when the user uploaded the blob
// or can read it already; any other hash is stored in the row but grants nothing until the
// user uploads the blob, so knowing a hash never hands out its bytes. A checked push also
// needs `user` to be an account when its transaction begins; otherwise nothing is written
// and it fails (not found: "user"). Given `account_id` (read with the token that let the
// caller in), it must be that account: one made under the name since is another's.
enum class BlobClaims { Trusted, Checked };
RepoResult<PushResponse> apply_push(const Db& db, std::string_view user, const PushRequest& request,
                                    BlobClaims claims, std::string_view account_id = {});

// ---- Pull ----

// The most text one pull page carries, counted as its rows' text fields (what their JSON mostly
// is, counted without writing it). Rows each within MAX_ROW_BYTES may still make a page
// of 1000 about a gigabyte, built for every reader's pull while a client reads at most 10 MiB of
// one answer. Past it a page of more than one row is refused (too large: "pull answer too large:
// ask for fewer rows"), and the client asks again with fewer rows.
inline constexpr std::size_t MAX_PULL_ANSWER_ROW_BYTES = 10 * 1024 * 1024;

// The page size used for a requested limit: 1 for 0, at most 1000.
std::uint32_t page_size(std::uint32_t limit);

// Rows of one table of one scope after `since_rev`, oldest first, and the table's high
// revision, both read in one read transaction. Given `account_id` (read with the token that let
// the caller in), `user` must still be that account when the read begins; otherwise nothing is
// read and it fails (not found: "user"): one made under the name since is another's.
RepoResult<ChangesResponse> pull_changes(const Db& db, std::string_view user, const ChangesRequest& request,
                                         std::string_view account_id = {});

RepoResult<std::vector<Row>> pull_scope_table(Connection& conn, SyncTable table, std::string_view scope,
                                              std::int64_t cursor, std::uint32_t page, RowReader reader);
RepoResult<std::vector<Row>> pull_tags_by_owner(Connection& conn, std::string_view owner, std::int64_t cursor,
                                                std::uint32_t page);
RepoResult<std::vector<Row>> pull_item_tags_by_owner(Connection& conn, std::string_view owner, std::int64_t cursor,
                                                     std::uint32_t page);

}  // namespace pixoraserver::repo::sync
