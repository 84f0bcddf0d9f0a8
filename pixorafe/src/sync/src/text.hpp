#pragma once
// Small helpers for reading SQLite results by column name.

#include "pixorafe/sync/replica/replica.hpp"

#include <string>
#include <string_view>

namespace pixorafe::sync::replica::detail {

// Column readers by name. A column the result lacks fails with
// "the index is out of range ({name})"; a required text that is NULL fails with
// "cannot read a text column". Integers read with SQLite's conversion (NULL is 0).
ReplicaResult<int> column(const sqlite_migrate::Statement& st, std::string_view name);
ReplicaResult<std::string> req_text(const sqlite_migrate::Statement& st, std::string_view name);
ReplicaResult<std::optional<std::string>> opt_text(const sqlite_migrate::Statement& st, std::string_view name);
ReplicaResult<std::int64_t> req_int(const sqlite_migrate::Statement& st, std::string_view name);
ReplicaResult<std::optional<std::int64_t>> opt_int(const sqlite_migrate::Statement& st, std::string_view name);
ReplicaResult<std::optional<double>> opt_real(const sqlite_migrate::Statement& st, std::string_view name);

inline ReplicaError sql_error(const sqlite_migrate::SqliteFailure& f) { return ReplicaError::sqlite(f); }

}  // namespace pixorafe::sync::replica::detail
