#include "pixorafe/sync/replica/outbox.hpp"

#include "text.hpp"

#include <json/writer.hpp>

#include <fmt/format.h>

namespace pixorafe::sync::replica {

using detail::sql_error;

namespace {

constexpr std::string_view kDeletePending =
    "DELETE FROM outbox WHERE scope = ? AND table_name = ? AND row_id = ?\n"
    "             AND IFNULL(if_null, '') = ?";
constexpr std::string_view kInsertEntry =
    "INSERT INTO outbox (scope, table_name, row_id, body, if_null, idem_key)\n"
    "             VALUES (?, ?, ?, ?, ?, '')";
constexpr std::string_view kSetIdemKey =
    "UPDATE outbox SET idem_key = ? || '-' || seq_local\n"
    "             WHERE seq_local = last_insert_rowid()";

template <class... Args>
ReplicaResult<void> run_cached(Replica& r, std::string_view sql, const Args&... args) {
    auto st = r.cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = (*st)->bind_all(args...); !b) return std::unexpected(sql_error(b.error()));
    if (auto s = (*st)->run(); !s) return std::unexpected(sql_error(s.error()));
    return {};
}

std::string_view select_all(SyncTable table) {
    switch (table) {
        case SyncTable::Items: return "SELECT * FROM items ORDER BY id";
        case SyncTable::Albums: return "SELECT * FROM albums ORDER BY id";
        case SyncTable::AlbumItems: return "SELECT * FROM album_items ORDER BY album_id, item_id";
        case SyncTable::Tags: return "SELECT * FROM tags ORDER BY id";
        case SyncTable::ItemTags: return "SELECT * FROM item_tags ORDER BY tag_id, item_id";
        case SyncTable::Activity: return "SELECT * FROM activity ORDER BY scope, rev";
    }
    return {};
}

}  // namespace

std::string outbox_row_id(const Row& row) {
    struct V {
        std::string operator()(const ItemRow& x) const { return x.id; }
        std::string operator()(const AlbumRow& x) const { return x.id; }
        std::string operator()(const AlbumItemRow& x) const { return x.album_id + "/" + x.item_id; }
        std::string operator()(const TagRow& x) const { return x.id; }
        std::string operator()(const ItemTagRow& x) const { return x.tag_id + "/" + x.item_id; }
        std::string operator()(const ActivityRow& x) const { return fmt::format("{}/{}", x.scope, x.rev); }
    };
    return std::visit(V{}, row.data);
}

namespace {

template <class Item>  // ItemRow or const ItemRow
auto* guarded_column(Item& item, std::string_view name) {
    using Column = decltype(&item.thumb_hash);
    if (name == "avif_hash") return &item.avif_hash;
    if (name == "mkv_hash") return &item.mkv_hash;
    if (name == "thumb_hash") return &item.thumb_hash;
    if (name == "preview_hash") return &item.preview_hash;
    return Column{nullptr};
}

// A guarded change fills its columns into the item as the replica holds it now. Its writer (the
// back-fill) read the row long before, while making the blobs; the other fields of that read
// would undo whatever was edited since (a favourite, a trash), here and where it lands. Unknown
// columns, or an item that moved to another scope or owner since, keep the row as given.
ReplicaResult<Row> as_it_stands(Replica& r, const Row& row, std::span<const std::string> if_null) {
    const auto* given = row.get_if<ItemRow>();
    if (!given) return row;
    auto stored = get_item(r, given->id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || (*stored)->scope != given->scope || (*stored)->owner != given->owner) return row;
    ItemRow filled = std::move(**stored);
    for (const std::string& name : if_null) {
        auto* to = guarded_column(filled, name);
        const auto* from = guarded_column(*given, name);
        if (!to || !from) return row;
        *to = *from;
    }
    return Row(std::move(filled));
}

// The write and the entry of `outbox_enqueue`, inside the caller's transaction.
ReplicaResult<void> enqueue_in_transaction(Replica& r, std::string_view scope, const Row& given,
                                           std::span<const std::string> if_null) {
    std::optional<Row> filled;
    if (!if_null.empty()) {
        auto current = as_it_stands(r, given, if_null);
        if (!current) return std::unexpected(current.error());
        filled = std::move(*current);
    }
    const Row& row = filled ? *filled : given;
    if (auto a = apply_row(r, row); !a) return a;
    const std::string_view table = row.table().name();
    const std::string row_id = outbox_row_id(row);
    const std::string body = json::to_json(row, json::Style::Compact);
    std::optional<std::string> guard;
    if (!if_null.empty()) {
        guard = pixoraserver_types::if_null_text(std::vector<std::string>(if_null.begin(), if_null.end()));
    }
    // An absent guard matches as the empty text (bound as text, never as NULL).
    const std::string_view guard_key = guard ? std::string_view(*guard) : std::string_view("");
    if (auto d = run_cached(r, kDeletePending, scope, table, row_id, guard_key); !d) return d;
    if (auto i = run_cached(r, kInsertEntry, scope, table, row_id, body, guard); !i) return i;
    auto dev = device_id(r);
    if (!dev) return std::unexpected(dev.error());
    return run_cached(r, kSetIdemKey, *dev);
}

}  // namespace

ReplicaResult<void> outbox_enqueue(Replica& r, std::string_view scope, const Row& row,
                                   std::span<const std::string> if_null) {
    auto tx = sqlite_migrate::Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    // Any early return below leaves `tx` to roll back: neither row nor entry is stored.
    if (auto e = enqueue_in_transaction(r, scope, row, if_null); !e) return e;
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

ReplicaResult<bool> outbox_enqueue_new_item(Replica& r, std::string_view scope, const ItemRow& item) {
    auto tx = sqlite_migrate::Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    {
        auto st = r.cached("SELECT EXISTS(SELECT 1 FROM items WHERE orig_hash = ?) AS held");
        if (!st) return std::unexpected(sql_error(st.error()));
        if (auto b = (*st)->bind(1, item.orig_hash); !b) return std::unexpected(sql_error(b.error()));
        auto row = (*st)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        auto held = detail::req_int(**st, "held");
        if (!held) return std::unexpected(held.error());
        if (auto done = (*st)->run(); !done) return std::unexpected(sql_error(done.error()));
        if (*held != 0) return false;
    }
    if (auto e = enqueue_in_transaction(r, scope, Row(item), {}); !e) return std::unexpected(e.error());
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return true;
}

ReplicaResult<bool> outbox_edit_item(Replica& r, std::string_view id, const std::function<void(ItemRow&)>& change) {
    auto tx = sqlite_migrate::Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto stored = get_item(r, id);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return false;
    ItemRow changed = std::move(**stored);
    change(changed);
    const std::string scope = changed.scope;
    if (auto e = enqueue_in_transaction(r, scope, Row(std::move(changed)), {}); !e) return std::unexpected(e.error());
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return true;
}

ReplicaResult<std::optional<ItemRow>> get_item(Replica& r, std::string_view id) {
    auto st = r.conn().prepare("SELECT * FROM items WHERE id = ?");
    if (!st) return std::unexpected(sql_error(st.error()));
    if (auto b = st->bind(1, id); !b) return std::unexpected(sql_error(b.error()));
    auto has = st->step();
    if (!has) return std::unexpected(sql_error(has.error()));
    if (!*has) return std::optional<ItemRow>{};
    auto row = row_from_sql(SyncTable::Items, *st);
    if (!row) return std::unexpected(row.error());
    return std::optional<ItemRow>(std::move(std::get<ItemRow>(row->data)));
}

ReplicaResult<std::vector<Row>> load_table_rows(Replica& r, SyncTable table) {
    auto st = r.conn().prepare(select_all(table));
    if (!st) return std::unexpected(sql_error(st.error()));
    std::vector<Row> out;
    for (;;) {
        auto has = st->step();
        if (!has) return std::unexpected(sql_error(has.error()));
        if (!*has) break;
        auto row = row_from_sql(table, *st);
        if (!row) return std::unexpected(row.error());
        out.push_back(std::move(*row));
    }
    return out;
}

ReplicaResult<void> adopt_library(Replica& r, std::string_view user) {
    // All or nothing: stopped part-way (a failure, or the process killed), the library would be
    // left with some rows moved to the account and queued for a scope that the local library
    // refuses, its own pending changes and pull positions gone; every local pass would then end
    // in the push phase for good.
    auto tx = sqlite_migrate::Transaction::immediate(r.conn());
    if (!tx) return std::unexpected(sql_error(tx.error()));
    if (auto d = r.conn().exec("DELETE FROM outbox"); !d) return std::unexpected(sql_error(d.error()));
    if (auto d = r.conn().exec("DELETE FROM cursors"); !d) return std::unexpected(sql_error(d.error()));
    // A blob uploaded before went to another account or server: this one has still to receive
    // it, or the items queued below name photos it cannot read.
    if (auto u = r.conn().exec("UPDATE upload_queue SET state = 'pending', attempts = 0 WHERE state = 'done'"); !u)
        return std::unexpected(sql_error(u.error()));
    const std::string scope = fmt::format("user/{}", user);
    struct Rewrite {
        std::string_view user;
        const std::string& scope;
        void operator()(ItemRow& x) const {
            x.owner = user;
            x.scope = scope;
            x.rev = 0;
        }
        void operator()(AlbumRow& x) const {
            x.owner = user;
            x.scope = scope;
            x.rev = 0;
        }
        void operator()(AlbumItemRow& x) const {
            x.added_by = user;
            x.scope = scope;
            x.rev = 0;
        }
        void operator()(TagRow& x) const {
            x.owner = user;
            x.rev = 0;
        }
        void operator()(ItemTagRow& x) const { x.rev = 0; }
        void operator()(ActivityRow&) const {}
    };
    for (SyncTable table : {SyncTable::Items, SyncTable::Albums, SyncTable::AlbumItems, SyncTable::Tags,
                            SyncTable::ItemTags}) {
        auto rows = load_table_rows(r, table);
        if (!rows) return std::unexpected(rows.error());
        for (Row& row : *rows) {
            std::visit(Rewrite{user, scope}, row.data);
            if (auto e = enqueue_in_transaction(r, scope, row, {}); !e) return e;
        }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(sql_error(c.error()));
    return {};
}

}  // namespace pixorafe::sync::replica
