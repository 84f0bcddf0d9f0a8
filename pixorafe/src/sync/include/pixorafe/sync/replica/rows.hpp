#pragma once
// The six syncable tables of the replica and the `Row` values they hold: upsert of one
// row and reading one result row back by column name.

#include "pixorafe/sync/replica/replica.hpp"

#include "pixoraserver_types/types.hpp"

namespace pixorafe::sync::replica {

using pixoraserver_types::ActivityAction;
using pixoraserver_types::ActivityRow;
using pixoraserver_types::AlbumItemRow;
using pixoraserver_types::AlbumRow;
using pixoraserver_types::ItemKind;
using pixoraserver_types::ItemRow;
using pixoraserver_types::ItemTagRow;
using pixoraserver_types::Row;
using pixoraserver_types::SyncTable;
using pixoraserver_types::TagRow;

// Upserts the row into its table, without comparing revisions: the row written last wins,
// except in `activity`, where an existing (scope, rev) entry is kept. Opens no
// transaction: callers run it inside theirs.
ReplicaResult<void> apply_row(Replica& r, const Row& row);

// "BEGIN IMMEDIATE", apply_row, "COMMIT"; rolled back when anything fails.
ReplicaResult<void> apply_row_in_transaction(Replica& r, const Row& row);

// Reads the current result row of a query on the table (e.g. "SELECT *"), columns by name.
ReplicaResult<Row> row_from_sql(SyncTable table, const sqlite_migrate::Statement& st);

}  // namespace pixorafe::sync::replica
