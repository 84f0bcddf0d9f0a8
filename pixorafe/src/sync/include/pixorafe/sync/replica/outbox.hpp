#pragma once
// Local writes: every edit of a syncable row is written into the replica and queued in the
// outbox in one transaction; the sync pass pushes the queue.

#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/rows.hpp"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pixorafe::sync::replica {

// The row's key as the outbox keeps it: `id` for items, albums and tags; "album_id/item_id";
// "tag_id/item_id"; "scope/rev" for activity.
std::string outbox_row_id(const Row& row);

// Writes the row into its table and queues it for `scope`, replacing a pending entry of
// the same scope, table, row id and guard list (`if_null`, the item columns that must
// still be empty where the change lands). A guarded item change fills only its guarded
// columns into the item as the replica holds it when queued. All or nothing.
ReplicaResult<void> outbox_enqueue(Replica& r, std::string_view scope, const Row& row,
                                   std::span<const std::string> if_null = {});

// Writes and queues a newly imported item as `outbox_enqueue` does, unless the replica already
// holds an item of the same content (its `orig_hash`, in any scope, tombstones included): false,
// and nothing written, then. One transaction with the write, so that two imports of the same
// pictures into one library at the same time keep one item of each.
ReplicaResult<bool> outbox_enqueue_new_item(Replica& r, std::string_view scope, const ItemRow& item);

// Reads the item, hands it to `change` and writes and queues the changed row under its own scope
// as `outbox_enqueue` does, all inside one write transaction: a pull stored by another connection
// meanwhile cannot land between the read and the write and be overwritten by the older read.
// False, and nothing written, when the replica holds no such item.
ReplicaResult<bool> outbox_edit_item(Replica& r, std::string_view id, const std::function<void(ItemRow&)>& change);

// "SELECT * FROM items WHERE id = ?"; none when there is no such item.
ReplicaResult<std::optional<ItemRow>> get_item(Replica& r, std::string_view id);

// Every row of the table in key order, tombstones included.
ReplicaResult<std::vector<Row>> load_table_rows(Replica& r, SyncTable table);

// Takes the whole local library into the account of `user`: empties the outbox and the
// cursors, puts every uploaded blob back in the upload queue, then rewrites every row of items, albums, album_items, tags and item_tags to
// the user (owner/added_by, scope "user/<user>", rev 0) and queues it to that scope.
// Activity rows stay as they are and are not queued. One transaction: a failure changes nothing.
ReplicaResult<void> adopt_library(Replica& r, std::string_view user);

}  // namespace pixorafe::sync::replica
