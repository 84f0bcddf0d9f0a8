/*
 * Reads typed values out of the current row of a SQLite statement by column name. Each reader
 * first resolves the name to an index through column(), passes on its error if that fails, and
 * then calls the sqlite3_column_* functions on the raw handle. The statement must be positioned on
 * a row, since SQLite leaves column reads undefined otherwise.
 */
#include "text.hpp"

#include <sqlite3.h>

#include <encoding/utf8.hpp>
#include <fmt/format.h>

namespace pixorafe::sync::replica::detail {

ReplicaResult<int> column(const sqlite_migrate::Statement& st, std::string_view name) {
    int i = st.column_index(name);
    // A negative index means the name was not found; it must stop here, before reaching SQLite as
    // a column number.
    if (i < 0) return std::unexpected(ReplicaError::sqlite_message(fmt::format("the index is out of range ({})", name)));
    return i;
}

ReplicaResult<std::string> req_text(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    // Check the type before reading the text, because SQLite leaves it undefined after a
    // conversion.
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL)
        return std::unexpected(ReplicaError::sqlite_message("cannot read a text column"));
    const auto* t = sqlite3_column_text(st.raw(), *i);
    // Ask for the length after the text call, so it counts the bytes of the converted UTF-8;
    // embedded NULs are kept.
    int len = sqlite3_column_bytes(st.raw(), *i);
    return encoding::utf8::lossy(std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len)));
}

ReplicaResult<std::optional<std::string>> opt_text(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    // NULL becomes an empty optional here, so req_text never sees it and its NULL error cannot
    // arise on this path.
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL) return std::optional<std::string>{};
    auto t = req_text(st, name);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
}

ReplicaResult<std::int64_t> req_int(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(st.raw(), *i));
}

ReplicaResult<std::optional<std::int64_t>> opt_int(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(sqlite3_column_int64(st.raw(), *i));
}

ReplicaResult<std::optional<double>> opt_real(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    // Without this check NULL would read as 0.0, indistinguishable from a stored zero.
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL) return std::optional<double>{};
    return std::optional<double>(sqlite3_column_double(st.raw(), *i));
}

}  // namespace pixorafe::sync::replica::detail
