#pragma once
// The sync pass: pushes the outbox scope by scope, settles each change by the answer, then
// pulls every table of every named scope after its cursor, storing each page together with
// its cursor. Everything is committed step by step; nothing of an earlier step is undone.

#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/rows.hpp"
#include "pixorafe/sync/sync_error.hpp"
#include "pixorafe/sync/transport.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace pixorafe::sync::replica {

using pixoraserver_types::Change;
using pixoraserver_types::RejectReason;

inline constexpr std::int64_t SYNC_SCHEMA_VERSION = 1;
inline constexpr std::int64_t PUSH_BATCH_SIZE = 100;
inline constexpr std::uint32_t PULL_PAGE_SIZE = 500;
inline constexpr std::int64_t MAX_PUSH_ATTEMPTS = 5;

// One pending change as the pass reads it.
struct OutboxEntry {
    std::int64_t seq_local = 0;
    std::string scope;
    Row row;
    std::vector<std::string> if_null;
    std::string idem_key;
    std::int64_t attempts = 0;

    friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// One outbox entry whose stored body or guard list may no longer read: `entry` holds the
// reader's text then.
struct PendingEntry {
    std::int64_t seq_local = 0;
    std::string idem_key;
    std::expected<OutboxEntry, std::string> entry;
};

struct SyncEvent {
    // One table of one scope finished with at least one row pulled.
    struct Pulled {
        std::string scope;
        SyncTable table;
        std::uint64_t count = 0;
        friend bool operator==(const Pulled&, const Pulled&) = default;
    };
    // A scope the other side no longer lets the user see was wiped from the replica.
    struct ScopeRemoved {
        std::string scope;
        friend bool operator==(const ScopeRemoved&, const ScopeRemoved&) = default;
    };
    // A rejected change left the outbox and its local row was put back.
    struct ChangeRejected {
        std::string scope;
        std::string idem_key;
        RejectReason reason;
        friend bool operator==(const ChangeRejected&, const ChangeRejected&) = default;
    };
    // An entry was given up: after its fifth failed push, or because it no longer reads.
    struct ChangeDropped {
        std::string scope;
        std::string idem_key;
        std::string error;
        friend bool operator==(const ChangeDropped&, const ChangeDropped&) = default;
    };

    std::variant<Pulled, ScopeRemoved, ChangeRejected, ChangeDropped> value;

    SyncEvent(Pulled e) : value(std::move(e)) {}
    SyncEvent(ScopeRemoved e) : value(std::move(e)) {}
    SyncEvent(ChangeRejected e) : value(std::move(e)) {}
    SyncEvent(ChangeDropped e) : value(std::move(e)) {}
    friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

struct SyncReport {
    std::vector<SyncEvent> events;
    std::uint64_t pushed = 0;    // entries the other side accepted
    std::uint64_t pulled = 0;    // rows pulled and stored
    std::uint64_t rejected = 0;  // rejected changes whose local row was put back
};

// The status of synchronisation for the status line.
struct SyncStatus {
    enum Kind : std::uint8_t { Syncing, Synced, Offline, SchemaMismatch, Failed };
    Kind kind = Syncing;
    std::string text;  // the failure's text, for Failed

    SyncStatus(Kind k = Syncing) : kind(k) {}
    static SyncStatus failed(std::string text) {
        SyncStatus s(Failed);
        s.text = std::move(text);
        return s;
    }
    // "syncing", "synced", "offline", "update the app to sync", "sync failed".
    std::string_view label() const;
    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

using ProgressFn = std::function<void(SyncStatus)>;

// One pass: push the outbox, then pull `scopes` in order. The progress callback receives
// SyncStatus::Syncing once, first. The transport is borrowed.
std::expected<SyncReport, SyncError> sync_once(Replica& r, const SyncTransport& transport,
                                               std::span<const std::string> scopes, const ProgressFn& progress);

// ---- the replica operations of a pass ----

// Every scope with a pending change, the scope of the oldest change first.
ReplicaResult<std::vector<std::string>> outbox_scopes(Replica& r);
// Up to `limit` entries of the scope in queue order; a body or guard list that does not
// read fails the whole read (BadRow with the reader's text).
ReplicaResult<std::vector<OutboxEntry>> outbox_batch(Replica& r, std::string_view scope, std::int64_t limit);
// The same entries, each read on its own, so that one unreadable entry can be given up.
ReplicaResult<std::vector<PendingEntry>> outbox_batch_entries(Replica& r, std::string_view scope,
                                                              std::int64_t limit);
ReplicaResult<void> outbox_delete(Replica& r, std::int64_t seq_local);
// The entry's new attempt count, or 0 when it is gone.
ReplicaResult<std::int64_t> outbox_bump_attempts(Replica& r, std::int64_t seq_local);
ReplicaResult<std::int64_t> outbox_len(Replica& r);
// Deletes the replica's row with the key of `row` from its table.
ReplicaResult<void> discard_local_row(Replica& r, const Row& row);
// Deletes the scope's albums, album_items and activity rows and its cursors.
ReplicaResult<void> wipe_scope(Replica& r, std::string_view scope);
// wipe_scope and the scope's pending outbox entries, in one transaction.
ReplicaResult<void> wipe_scope_and_outbox(Replica& r, std::string_view scope);
// Forgets every pull position: the next pass pulls each table of each scope from the start.
ReplicaResult<void> reset_cursors(Replica& r);
// The last revision pulled for (scope, table); 0 when none is stored.
ReplicaResult<std::int64_t> cursor(Replica& r, std::string_view scope, SyncTable table);
// Stores a pulled page and its cursor in one transaction.
ReplicaResult<void> apply_page(Replica& r, std::string_view scope, SyncTable table, std::span<const Row> rows,
                               std::int64_t new_cursor);

// The tables a pass pulls for a scope: albums, album_items, activity for "album/..."
// scopes, all six otherwise.
std::span<const SyncTable> tables_of_scope(std::string_view scope);

// One Change per entry, in order, with copies of the entry's row, key and guard list.
using pixoraserver_types::changes_for_batch;

}  // namespace pixorafe::sync::replica
