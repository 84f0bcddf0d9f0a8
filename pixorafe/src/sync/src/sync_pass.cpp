#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/replica/turn.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace pixorafe::sync::replica {

using detail::sql_error;
using sqlite_migrate::Transaction;

namespace {

constexpr std::array<SyncTable, 6> kAllTables{SyncTable::Items,      SyncTable::Albums, SyncTable::AlbumItems,
                                              SyncTable::Tags,       SyncTable::ItemTags, SyncTable::Activity};
constexpr std::array<SyncTable, 3> kAlbumTables{SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Activity};

constexpr std::string_view kOutboxBatch =
    "SELECT seq_local, scope, body, if_null, idem_key, attempts FROM outbox\n"
    "             WHERE scope = ? ORDER BY seq_local LIMIT ?";
constexpr std::string_view kOutboxBatchAfter =
    "SELECT seq_local, scope, body, if_null, idem_key, attempts FROM outbox\n"
    "             WHERE scope = ? AND seq_local > ? ORDER BY seq_local LIMIT ?";
constexpr std::string_view kOutboxDelete = "DELETE FROM outbox WHERE seq_local = ?";
constexpr std::string_view kBumpAttempts =
    "UPDATE outbox SET attempts = attempts + 1 WHERE seq_local = ? RETURNING attempts";
constexpr std::string_view kCursor = "SELECT last_rev FROM cursors WHERE scope = ? AND table_name = ?";
constexpr std::string_view kSetCursor =
    "INSERT INTO cursors (scope, table_name, last_rev) VALUES (?, ?, ?)\n"
    "             ON CONFLICT (scope, table_name) DO UPDATE SET last_rev = excluded.last_rev";

constexpr std::string_view kRowPending =
    "SELECT EXISTS(SELECT 1 FROM outbox WHERE scope = ? AND table_name = ? AND row_id = ?) AS pending";
constexpr std::string_view kTablePending =
    "SELECT EXISTS(SELECT 1 FROM outbox WHERE scope = ? AND table_name = ?) AS pending";

bool is_album_scope(std::string_view scope) { return scope.starts_with("album/"); }

// Runs one of the EXISTS queries above on the outbox.
template <typename... Bound>
ReplicaResult<bool> outbox_has(Replica& r, std::string_view sql, const Bound&... bound) {
    auto st = r.cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(bound...); !b) return std::unexpected(sql_error(b.error()));
    auto has = (*st)->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    auto pending = detail::req_int(**st, "pending");
    if (!pending) return std::unexpected(pending.error());
    if (auto done = (*st)->run(); !done) return std::unexpected(sql_error(done.error()));
    return *pending != 0;
}

// Whether a local change of the row still waits in the scope's outbox. The replica then shows
// that change, and what the other side holds of the row must not replace it: the next edit
// would start from the other side's state and the waiting change would be lost. Its own push
// settles it, and the pull after that brings the row's state back.
ReplicaResult<bool> row_pending(Replica& r, std::string_view scope, const Row& row) {
    return outbox_has(r, kRowPending, scope, row.table().name(), outbox_row_id(row));
}

// Whether any local change of the scope's table waits: most pages meet none, and then no row
// needs looking up.
ReplicaResult<bool> table_pending(Replica& r, std::string_view scope, SyncTable table) {
    return outbox_has(r, kTablePending, scope, table.name());
}

std::int64_t row_rev(const Row& row) {
    return std::visit([](const auto& x) { return x.rev; }, row.data);
}

// Whether a pulled row can be part of the page asked for: of its table and, where the row names
// a scope, of its scope. The replica keys rows by id alone, so a stray row (from a compromised
// server, or an answer for an album whose other members are outside parties) would otherwise
// overwrite or delete the row of that id in a scope the answer has no part in.
bool belongs_to_page(const Row& row, std::string_view scope, SyncTable table) {
    if (row.table() != table) return false;
    return std::visit(
        [&](const auto& x) {
            if constexpr (requires { x.scope; }) return x.scope == scope;
            else return true;
        },
        row.data);
}

// Whether two rows are of one table and have the same key in the replica.
struct SameKey {
    bool operator()(const ItemRow& x, const ItemRow& y) const { return x.id == y.id; }
    bool operator()(const AlbumRow& x, const AlbumRow& y) const { return x.id == y.id; }
    bool operator()(const AlbumItemRow& x, const AlbumItemRow& y) const {
        return x.album_id == y.album_id && x.item_id == y.item_id;
    }
    bool operator()(const TagRow& x, const TagRow& y) const { return x.id == y.id; }
    bool operator()(const ItemTagRow& x, const ItemTagRow& y) const {
        return x.tag_id == y.tag_id && x.item_id == y.item_id;
    }
    bool operator()(const ActivityRow& x, const ActivityRow& y) const { return x.scope == y.scope && x.rev == y.rev; }
    bool operator()(const auto&, const auto&) const { return false; }
};

bool same_key(const Row& a, const Row& b) { return std::visit(SameKey{}, a.data, b.data); }

ReplicaResult<void> exec(Replica& r, std::string_view sql, std::string_view bound) {
    auto st = r.conn().prepare(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, bound); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = st->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

ReplicaResult<void> wipe_statements(Replica& r, std::string_view scope, bool with_outbox) {
    for (std::string_view table : {"albums", "album_items", "activity"}) {
        if (auto d = exec(r, fmt::format("DELETE FROM {} WHERE scope = ?", table), scope); !d) return d;
    }
    if (auto d = exec(r, "DELETE FROM cursors WHERE scope = ?", scope); !d) return d;
    if (with_outbox) return exec(r, "DELETE FROM outbox WHERE scope = ?", scope);
    return {};
}

struct DeleteByKey {
    Replica& r;
    ReplicaResult<void> del(std::string_view sql, const auto&... keys) const {
        auto st = r.conn().prepare(sql);
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = st->bind_all(keys...); !b) return std::unexpected(sql_error(b.error()));
        if (auto s = st->run(); !s) return std::unexpected(sql_error(s.error()));
        return {};
    }
    ReplicaResult<void> operator()(const ItemRow& x) const { return del("DELETE FROM items WHERE id = ?", x.id); }
    ReplicaResult<void> operator()(const AlbumRow& x) const { return del("DELETE FROM albums WHERE id = ?", x.id); }
    ReplicaResult<void> operator()(const AlbumItemRow& x) const {
        return del("DELETE FROM album_items WHERE album_id = ? AND item_id = ?", x.album_id, x.item_id);
    }
    ReplicaResult<void> operator()(const TagRow& x) const { return del("DELETE FROM tags WHERE id = ?", x.id); }
    ReplicaResult<void> operator()(const ItemTagRow& x) const {
        return del("DELETE FROM item_tags WHERE tag_id = ? AND item_id = ?", x.tag_id, x.item_id);
    }
    ReplicaResult<void> operator()(const ActivityRow& x) const {
        return del("DELETE FROM activity WHERE scope = ? AND rev = ?", x.scope, x.rev);
    }
};

// The scope of the replica's row with the key of the given row; none when it holds none.
struct ScopeOfKey {
    Replica& r;
    ReplicaResult<std::optional<std::string>> scope_of(std::string_view sql, const auto&... keys) const {
        auto st = r.conn().prepare(sql);
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = st->bind_all(keys...); !b) return std::unexpected(sql_error(b.error()));
        auto has = st->step();
        if (!has) return std::unexpected(sql_error(has.error()));
        if (!*has) return std::optional<std::string>{};
        return detail::opt_text(*st, "scope");
    }
    ReplicaResult<std::optional<std::string>> operator()(const ItemRow& x) const {
        return scope_of("SELECT scope FROM items WHERE id = ?", x.id);
    }
    ReplicaResult<std::optional<std::string>> operator()(const AlbumRow& x) const {
        return scope_of("SELECT scope FROM albums WHERE id = ?", x.id);
    }
    ReplicaResult<std::optional<std::string>> operator()(const AlbumItemRow& x) const {
        return scope_of("SELECT scope FROM album_items WHERE album_id = ? AND item_id = ?", x.album_id, x.item_id);
    }
    ReplicaResult<std::optional<std::string>> operator()(const auto&) const {
        return std::optional<std::string>{};
    }
};

// Whether the replica's row of `row`'s key lies in another scope than `scope`: it was pulled from
// there after the change was queued (an album shared meanwhile), and so shows the other side's
// state of that scope, which a refusal of the change in this scope says nothing about. Tags and
// assignments carry no scope.
ReplicaResult<bool> held_elsewhere(Replica& r, std::string_view scope, const Row& row) {
    auto held = std::visit(ScopeOfKey{r}, row.data);
    if (!held) return std::unexpected(held.error());
    return held->has_value() && **held != scope;
}

// Takes a turned-down change out of the outbox and puts its row back to the other side's state
// (`current`), or removes it when the other side has none; the row is left alone when a later
// change of it waits in the outbox (made while this one was on its way), which its own answer
// settles, and so is a row that the replica meanwhile pulled from another scope. One
// transaction: an entry given up while its row kept the refused state would leave the row apart
// from the other side's for good.
ReplicaResult<void> put_back(Replica& r, std::string_view scope, std::int64_t seq_local, const Row& row,
                             const std::optional<Row>& current) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto d = outbox_delete(r, seq_local); !d) return d;
    auto pending = row_pending(r, scope, row);
    if (!pending) return std::unexpected(pending.error());
    // What the answer says the other side holds is taken only as the refused row's own state:
    // a row of another key or scope would replace a row this change never named. The refused
    // row then keeps its local state, as neither what the other side holds nor that it holds
    // none is known; the pulls bring its state, its table pulled again from the start.
    const bool names_row = !current || (belongs_to_page(*current, scope, row.table()) && same_key(*current, row));
    if (!*pending && current && names_row) {
        if (auto put = apply_row(r, *current); !put) return put;
    } else if (!*pending && current) {
        // While the change waited, pulls of the table passed over the row: it is pulled again
        // from the start, else they would never bring the other side's state of it.
        auto st = r.cached("DELETE FROM cursors WHERE scope = ? AND table_name = ?");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = (*st)->bind_all(scope, row.table().name()); !b) return std::unexpected(sql_error(b.error()));
        if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    } else if (!*pending && !current) {
        auto elsewhere = held_elsewhere(r, scope, row);
        if (!elsewhere) return std::unexpected(elsewhere.error());
        if (!*elsewhere) {
            if (auto del = std::visit(DeleteByKey{r}, row.data); !del) return del;
        }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

// Takes a change out of the outbox unpushed (given up after failing, or no longer readable).
// While it waited, pulls of its table passed over its row and moved the cursor beyond the other
// side's state of it (the replica showed the change); that state is asked for again with the
// table pulled from the start, in the same transaction, else the replica would keep for good a
// state that nobody else holds. The table is the entry's own column, which reads even when its
// body does not.
ReplicaResult<void> give_up(Replica& r, std::string_view scope, std::int64_t seq_local) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    {
        auto st = r.cached(
            "DELETE FROM cursors WHERE scope = ? AND table_name = (SELECT table_name FROM outbox WHERE seq_local = ?)");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = (*st)->bind_all(scope, seq_local); !b) return std::unexpected(sql_error(b.error()));
        if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    }
    if (auto d = outbox_delete(r, seq_local); !d) return d;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

std::unexpected<SyncError> replica_failure(const ReplicaError& e) {
    return std::unexpected(SyncError::from_replica(e));
}

}  // namespace

std::string_view SyncStatus::label() const {
    switch (kind) {
        case Syncing: return "syncing";
        case Synced: return "synced";
        case Offline: return "offline";
        case SchemaMismatch: return "update the app to sync";
        case Failed: return "sync failed";
    }
    return "";
}

std::span<const SyncTable> tables_of_scope(std::string_view scope) {
    if (is_album_scope(scope)) return kAlbumTables;
    return kAllTables;
}

ReplicaResult<std::vector<std::string>> outbox_scopes(Replica& r) {
    auto st = r.conn().prepare("SELECT scope FROM outbox GROUP BY scope ORDER BY MIN(seq_local)");
    if (!st) return std::unexpected(sql_error(st.error()));
    std::vector<std::string> out;
    for (;;) {
        auto has = st->step();
        if (!has) return std::unexpected(sql_error(has.error()));
        if (!*has) return out;
        auto s = detail::req_text(*st, "scope");
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
}

namespace {

// The entries a bound outbox query yields, in its order.
ReplicaResult<std::vector<PendingEntry>> read_entries(sqlite_migrate::SqlResult<CachedStatement>& st) {
    std::vector<PendingEntry> out;
    for (;;) {
        auto has = (*st)->step();
        if (!has) return std::unexpected(sql_error(has.error()));
        if (!*has) return out;
        auto seq = detail::req_int(**st, "seq_local");
        auto sc = detail::req_text(**st, "scope");
        auto body = detail::req_text(**st, "body");
        auto guard = detail::opt_text(**st, "if_null");
        auto key = detail::req_text(**st, "idem_key");
        auto attempts = detail::req_int(**st, "attempts");
        for (const ReplicaError* e : {seq ? nullptr : &seq.error(), sc ? nullptr : &sc.error(),
                                      body ? nullptr : &body.error(), guard ? nullptr : &guard.error(),
                                      key ? nullptr : &key.error(), attempts ? nullptr : &attempts.error()}) {
            if (e) return std::unexpected(*e);
        }
        PendingEntry p{*seq, *key, std::unexpected(std::string())};
        auto row = Row::from_text(*body);
        if (!row) {
            p.entry = std::unexpected(row.error().message());
        } else {
            auto list = pixoraserver_types::read_if_null_list(
                *guard ? std::optional<std::string_view>(**guard) : std::nullopt);
            if (!list) p.entry = std::unexpected(list.error().message());
            else p.entry = OutboxEntry{*seq, std::move(*sc), std::move(*row), std::move(*list), *key, *attempts};
        }
        out.push_back(std::move(p));
    }
}

// The first `limit` entries of `scope` after `seq_local`.
ReplicaResult<std::vector<PendingEntry>> outbox_entries_after(Replica& r, std::string_view scope,
                                                              std::int64_t seq_local, std::int64_t limit) {
    auto st = r.cached(kOutboxBatchAfter);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(scope, seq_local, limit); !b) return std::unexpected(sql_error(b.error()));
    return read_entries(st);
}

}  // namespace

ReplicaResult<std::vector<PendingEntry>> outbox_batch_entries(Replica& r, std::string_view scope,
                                                              std::int64_t limit) {
    auto st = r.cached(kOutboxBatch);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(scope, limit); !b) return std::unexpected(sql_error(b.error()));
    return read_entries(st);
}

ReplicaResult<std::vector<OutboxEntry>> outbox_batch(Replica& r, std::string_view scope, std::int64_t limit) {
    auto pending = outbox_batch_entries(r, scope, limit);
    if (!pending) return std::unexpected(pending.error());
    std::vector<OutboxEntry> out;
    out.reserve(pending->size());
    for (auto& p : *pending) {
        if (!p.entry) return std::unexpected(bad_row_error(p.entry.error()));
        out.push_back(std::move(*p.entry));
    }
    return out;
}

ReplicaResult<void> outbox_delete(Replica& r, std::int64_t seq_local) {
    auto st = r.cached(kOutboxDelete);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind(1, seq_local); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

ReplicaResult<std::int64_t> outbox_bump_attempts(Replica& r, std::int64_t seq_local) {
    auto st = r.cached(kBumpAttempts);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind(1, seq_local); !b) return std::unexpected(sql_error(b.error()));
    auto has = (*st)->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    if (!*has) return std::int64_t{0};
    auto n = detail::req_int(**st, "attempts");
    if (!n) return std::unexpected(n.error());
    // Step to the end so the update is complete before the statement is reset.
    if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    return *n;
}

ReplicaResult<std::int64_t> outbox_len(Replica& r) {
    auto st = r.conn().prepare("SELECT COUNT(*) FROM outbox");
    if (!st) return std::unexpected(sql_error(st.error()));
    auto has = st->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    return detail::req_int(*st, "COUNT(*)");
}

ReplicaResult<void> discard_local_row(Replica& r, const Row& row) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto d = std::visit(DeleteByKey{r}, row.data); !d) return d;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

ReplicaResult<void> wipe_scope(Replica& r, std::string_view scope) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto w = wipe_statements(r, scope, false); !w) return w;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

ReplicaResult<void> wipe_scope_and_outbox(Replica& r, std::string_view scope) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto w = wipe_statements(r, scope, true); !w) return w;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

ReplicaResult<void> reset_cursors(Replica& r) {
    if (auto d = r.conn().exec("DELETE FROM cursors"); !d) return std::unexpected(sql_error(d.error()));
    return {};
}

ReplicaResult<std::int64_t> cursor(Replica& r, std::string_view scope, SyncTable table) {
    auto st = r.cached(kCursor);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(scope, table.name()); !b) return std::unexpected(sql_error(b.error()));
    auto has = (*st)->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    if (!*has) return std::int64_t{0};
    return detail::req_int(**st, "last_rev");
}

namespace {

// The rows and the cursor of a page, inside the caller's transaction.
ReplicaResult<void> write_page(Replica& r, std::string_view scope, SyncTable table, std::span<const Row> rows,
                               std::int64_t new_cursor) {
    auto any_pending = table_pending(r, scope, table);
    if (!any_pending) return std::unexpected(any_pending.error());
    for (const Row& row : rows) {
        if (*any_pending) {
            auto pending = row_pending(r, scope, row);
            if (!pending) return std::unexpected(pending.error());
            if (*pending) continue;
        }
        if (auto a = apply_row(r, row); !a) return a;  // rolls back: neither page nor cursor
    }
    {
        auto st = r.cached(kSetCursor);
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = (*st)->bind_all(scope, table.name(), new_cursor); !b)
            return std::unexpected(sql_error(b.error()));
        if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    }
    return {};
}

// Stores a page asked for after the cursor `since`, unless the table's cursor has moved from
// there: another pass of this replica (the App's sync worker beside an `import` run) stored pages
// of the table meanwhile, maybe newer states of this page's rows, which this older read must not
// replace, nor its cursor go back beneath theirs. Nothing is stored then (false).
ReplicaResult<bool> store_page(Replica& r, std::string_view scope, SyncTable table, std::span<const Row> rows,
                               std::int64_t since, std::int64_t new_cursor) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto now = cursor(r, scope, table);
    if (!now) return std::unexpected(now.error());
    if (*now != since) return false;  // rolls back: nothing was written
    if (auto w = write_page(r, scope, table, rows, new_cursor); !w) return std::unexpected(w.error());
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return true;
}

}  // namespace

ReplicaResult<void> apply_page(Replica& r, std::string_view scope, SyncTable table, std::span<const Row> rows,
                               std::int64_t new_cursor) {
    auto tx = Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto w = write_page(r, scope, table, rows, new_cursor); !w) return w;  // rolls back: neither page nor cursor
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

namespace {

// Pushes one scope until its outbox is empty. Returns false when the pass must end with
// `failure`; true to go on with the next scope (`removed` tells whether the scope was wiped).
struct PushOutcome {
    std::optional<SyncError> failure;
    bool removed = false;
};

// A batch read ahead while the one before it is under way, when every entry reads: it is sent
// only when that answer settles the whole batch before it, else read again from the outbox.
std::optional<std::vector<OutboxEntry>> read_ahead(Replica& r, const std::string& scope, std::int64_t after,
                                                   std::int64_t limit) {
    auto pending = outbox_entries_after(r, scope, after, limit);
    if (!pending || pending->empty()) return std::nullopt;
    std::vector<OutboxEntry> batch;
    batch.reserve(pending->size());
    for (auto& p : *pending) {
        if (!p.entry) return std::nullopt;  // left to the plain read, which gives it up
        batch.push_back(std::move(*p.entry));
    }
    return batch;
}

PushRequest push_request(const std::string& scope, const std::vector<OutboxEntry>& batch) {
    return PushRequest{SYNC_SCHEMA_VERSION, scope, changes_for_batch(batch)};
}

PushOutcome push_scope(Replica& r, const SyncTransport& transport, const std::string& scope, SyncReport& report) {
    auto fail = [](const ReplicaError& e) { return PushOutcome{SyncError::from_replica(e)}; };
    std::vector<OutboxEntry> batch;
    std::unique_ptr<PendingPush> under_way;  // the push of `batch`, when already sent
    // Answers turning down many changes, each with the stored row, may outgrow what the client
    // reads of one (or what the server makes of one, which it then refuses with 413): the scope
    // is then pushed in batches of half as many, down to one.
    std::int64_t limit = PUSH_BATCH_SIZE;
    for (;;) {
        if (!under_way) {
            auto pending = outbox_batch_entries(r, scope, limit);
            if (!pending) return fail(pending.error());
            if (pending->empty()) return {};

            // An entry that no longer reads can never be sent: give it up rather than let it
            // block every later change of its scope.
            batch.clear();
            batch.reserve(pending->size());
            for (auto& p : *pending) {
                if (p.entry) {
                    batch.push_back(std::move(*p.entry));
                    continue;
                }
                if (auto d = give_up(r, scope, p.seq_local); !d) return fail(d.error());
                report.events.push_back(SyncEvent::ChangeDropped{scope, p.idem_key, p.entry.error()});
            }
            if (batch.empty()) continue;
            under_way = transport.start_push(push_request(scope, batch));
        }

        // While the other side applies this batch, the next one is read.
        std::optional<std::vector<OutboxEntry>> ahead = read_ahead(r, scope, batch.back().seq_local, limit);
        auto answer = under_way->answer();
        under_way.reset();
        if (!answer) {
            const SyncError& e = answer.error();
            if (e.answer_too_large() && batch.size() > 1) {
                // The other side may have applied the batch: sent again, as after any lost
                // answer, an applied change writes its row once more and an applied guarded one
                // is turned down with the row it filled in. Nothing after this batch has been
                // sent yet, so the order holds.
                limit = static_cast<std::int64_t>(batch.size() / 2);
                continue;
            }
            if (e.counts_as_attempt()) {
                for (const OutboxEntry& entry : batch) {
                    auto n = outbox_bump_attempts(r, entry.seq_local);
                    if (!n) return fail(n.error());
                    if (*n >= MAX_PUSH_ATTEMPTS) {
                        if (auto d = give_up(r, scope, entry.seq_local); !d) return fail(d.error());
                        report.events.push_back(SyncEvent::ChangeDropped{scope, entry.idem_key, e.text()});
                    }
                }
                return PushOutcome{e};
            }
            if (e.is_membership_loss() && is_album_scope(scope)) {
                // The album is gone for this user: its pending edits can never land.
                if (auto w = wipe_scope_and_outbox(r, scope); !w) return fail(w.error());
                report.events.push_back(SyncEvent::ScopeRemoved{scope});
                return PushOutcome{std::nullopt, true};
            }
            if (e.is_membership_loss()) {
                // A user scope belongs to its user alone and this account is refused it: changes
                // made under another account, or under this device's own account by a run that
                // could not open its saved token and so works on the local library. They wait
                // for their account to come back; ending the pass here would leave everything
                // else unsynced for as long as they wait.
                return {};
            }
            // Offline, transient server failures, other refusals, schema mismatch: the
            // entries wait, unchanged, for a later pass.
            return PushOutcome{e};
        }

        // Which entry each answer settles, before anything is written.
        std::vector<bool> settled(batch.size(), false);
        std::size_t settled_count = 0;
        auto settle = [&](std::string_view key) -> const OutboxEntry* {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (!settled[i] && batch[i].idem_key == key) {
                    settled[i] = true;
                    ++settled_count;
                    return &batch[i];
                }
            }
            return nullptr;
        };
        std::vector<const OutboxEntry*> accepted;
        accepted.reserve(answer->accepted.size());
        for (const auto& a : answer->accepted)
            if (const OutboxEntry* entry = settle(a.idem_key)) accepted.push_back(entry);
        std::vector<std::pair<const OutboxEntry*, const pixoraserver_types::Rejected*>> rejected;
        for (const auto& rej : answer->rejected)
            if (const OutboxEntry* entry = settle(rej.idem_key)) rejected.emplace_back(entry, &rej);

        // With the whole batch settled, the next one leaves now and this one is settled while
        // the other side applies it: the same requests in the same order as one after the
        // other. Should settling fail, the pass ends and both batches are pushed again later,
        // in order, under the same keys.
        std::vector<OutboxEntry> next;
        std::unique_ptr<PendingPush> next_under_way;
        if (ahead && settled_count == batch.size()) {
            next = std::move(*ahead);
            next_under_way = transport.start_push(push_request(scope, next));
        }
        {
            // The accepted entries of a batch leave the outbox together: one commit, not
            // one per entry. Should it fail, they are pushed again under the same keys.
            auto tx = Transaction::immediate(r.conn());
            if (!tx) return fail(ReplicaError::sqlite(tx.error()));
            for (const OutboxEntry* entry : accepted)
                if (auto d = outbox_delete(r, entry->seq_local); !d) return fail(d.error());
            if (auto c = tx->commit(); !c) return fail(ReplicaError::sqlite(c.error()));
            report.pushed += accepted.size();
        }
        for (const auto& [entry, rej] : rejected) {
            if (auto p = put_back(r, scope, entry->seq_local, entry->row, rej->current); !p) return fail(p.error());
            ++report.rejected;
            report.events.push_back(SyncEvent::ChangeRejected{scope, entry->idem_key, rej->reason});
        }
        // An answer that settles nothing would bring the same batch back for ever.
        if (settled_count == 0) return {};
        if (next_under_way) {
            batch = std::move(next);
            under_way = std::move(next_under_way);
        }
    }
}

}  // namespace

std::expected<SyncReport, SyncError> sync_once(Replica& r, const SyncTransport& transport,
                                               std::span<const std::string> scopes, const ProgressFn& progress) {
    if (progress) progress(SyncStatus::Syncing);
    SyncReport report;

    std::vector<std::string> removed;
    // The passes of one replica take turns: the App's sync worker and an `import` run may sync the
    // same replica at once. Their pushes take turns, else an older state of a row sent before a
    // newer one could land after it; each push holds its turn from reading the first batch to
    // settling the last. A pulled page is stored in a turn of its own: a page read while another
    // pass's push was being answered may hold a newer state of a row whose change still waits in
    // the outbox, and stored then it would pass over that row and move the cursor beyond it, while
    // settling the change (put back to the state the answer carried, or left as pushed) would never
    // see the newer state again. Stored after the settling, the row is no longer pending and the
    // page's state of it lands. An advisory lock on a file beside the replica, so threads and
    // processes alike take turns; pulls themselves still overlap.
    const TurnFile turns(r, "push");
    {
        const Turn turn(turns);
        auto pushed_scopes = outbox_scopes(r);
        if (!pushed_scopes) return replica_failure(pushed_scopes.error());
        for (const std::string& scope : *pushed_scopes) {
            PushOutcome out = push_scope(r, transport, scope, report);
            if (out.failure) return std::unexpected(std::move(*out.failure));
            if (out.removed) removed.push_back(scope);
        }
    }

    for (const std::string& scope : scopes) {
        if (std::find(removed.begin(), removed.end(), scope) != removed.end()) continue;
        bool wiped = false;
        for (SyncTable table : tables_of_scope(scope)) {
            auto c = cursor(r, scope, table);
            if (!c) return replica_failure(c.error());
            std::int64_t since = *c;
            std::uint64_t total = 0;
            // Rows each within the other side's size cap may still fill a page past what the
            // client reads of one answer: such a page is asked for again with half as many
            // rows, down to one, for the rest of the table.
            std::uint32_t limit = PULL_PAGE_SIZE;
            bool restarted = false;  // the table was pulled again from the start in this pass
            auto request_from = [&](std::int64_t rev) {
                return ChangesRequest{SYNC_SCHEMA_VERSION, scope, table, rev, limit};
            };
            std::unique_ptr<PendingPull> pending = transport.start_pull(request_from(since));
            for (;;) {
                auto page = pending->answer();
                pending.reset();
                if (!page && page.error().answer_too_large() && limit > 1) {
                    limit /= 2;
                    pending = transport.start_pull(request_from(since));
                    continue;
                }
                if (!page) {
                    // Only the other side's word that the user is no member wipes the album;
                    // an expired token or a rate limit keeps it.
                    if (page.error().is_membership_loss() && is_album_scope(scope)) {
                        auto w = [&] {
                            const Turn turn(turns);
                            return wipe_scope(r, scope);
                        }();
                        if (!w) return replica_failure(w.error());
                        report.events.push_back(SyncEvent::ScopeRemoved{scope});
                        wiped = true;
                        break;
                    }
                    return std::unexpected(page.error());
                }
                if (page->high_rev < since && since > 0 && restarted) {
                    // Back again after the restart: pulled from the start once more, the same
                    // pages would come round for ever.
                    return std::unexpected(SyncError::server(fmt::format(
                        "pull of {} {} went back beneath revision {} again", scope, table.name(), since)));
                }
                if (page->high_rev < since && since > 0) {
                    restarted = true;
                    // The other side's counter never goes down: it has lost revisions this
                    // replica saw (restored from an older copy, or replaced). It numbers new
                    // changes from its own counter, at or below this cursor, where they would
                    // never be asked for, so the table is pulled again from the start. Rows it
                    // no longer holds stay in the replica.
                    auto reset = [&] {
                        const Turn turn(turns);
                        return store_page(r, scope, table, {}, since, 0);
                    }();
                    if (!reset) return replica_failure(reset.error());
                    auto now = cursor(r, scope, table);
                    if (!now) return replica_failure(now.error());
                    since = *now;
                    pending = transport.start_pull(request_from(since));
                    continue;
                }
                const std::size_t n = page->rows.size();
                const bool full = n >= limit;
                const std::int64_t next = full ? row_rev(page->rows.back()) : std::max(since, page->high_rev);
                if (full && next <= since) {
                    // A full page that does not move the cursor would be asked for again and again.
                    return std::unexpected(SyncError::server(
                        fmt::format("pull of {} {} did not advance past revision {}", scope, table.name(), since)));
                }
                // The next page is asked for before this one is stored, so that the other side
                // reads it meanwhile; should the store fail, that answer is left unread.
                if (full) pending = transport.start_pull(request_from(next));
                // Stray rows are left out; the cursor still moves past them.
                std::erase_if(page->rows, [&](const Row& row) { return !belongs_to_page(row, scope, table); });
                auto stored = [&] {
                    const Turn turn(turns);
                    return store_page(r, scope, table, page->rows, since, next);
                }();
                if (!stored) return replica_failure(stored.error());
                if (!*stored) {
                    // Another pass moved the cursor: the table goes on from where that one left
                    // it, and the page asked for from here is left unread.
                    pending.reset();
                    auto moved = cursor(r, scope, table);
                    if (!moved) return replica_failure(moved.error());
                    since = *moved;
                    pending = transport.start_pull(request_from(since));
                    continue;
                }
                total += page->rows.size();
                if (!full) break;
                since = next;
            }
            if (wiped) break;
            if (total > 0) {
                report.pulled += total;
                report.events.push_back(SyncEvent::Pulled{scope, table, total});
            }
        }
    }
    return report;
}

}  // namespace pixorafe::sync::replica
