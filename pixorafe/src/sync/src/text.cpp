#include "text.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace pixorafe::sync::replica::detail {

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) { need = 2; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) { need = 2; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) { need = 3; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) { need = 3; hi = 0x8F; }
        else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the longest valid prefix; a broken sequence becomes one replacement character.
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            unsigned char b = j < n ? p[j] : 0;
            unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
            if (j >= n || b < l || b > h) {
                ok = false;
                break;
            }
        }
        if (ok) out.append(s.substr(i, need + 1));
        else out += kReplacement;
        i = j;
    }
    return out;
}

ReplicaResult<int> column(const sqlite_migrate::Statement& st, std::string_view name) {
    int i = st.column_index(name);
    if (i < 0) return std::unexpected(ReplicaError::sqlite_message(fmt::format("the index is out of range ({})", name)));
    return i;
}

ReplicaResult<std::string> req_text(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL)
        return std::unexpected(ReplicaError::sqlite_message("cannot read a text column"));
    const auto* t = sqlite3_column_text(st.raw(), *i);
    int len = sqlite3_column_bytes(st.raw(), *i);
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(t), static_cast<std::size_t>(len)));
}

ReplicaResult<std::optional<std::string>> opt_text(const sqlite_migrate::Statement& st, std::string_view name) {
    auto i = column(st, name);
    if (!i) return std::unexpected(i.error());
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
    if (sqlite3_column_type(st.raw(), *i) == SQLITE_NULL) return std::optional<double>{};
    return std::optional<double>(sqlite3_column_double(st.raw(), *i));
}

}  // namespace pixorafe::sync::replica::detail
