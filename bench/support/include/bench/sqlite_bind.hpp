#pragma once
// Parameter binding for the benches' direct sqlite3 references: an absent value binds NULL,
// and an item row binds the 24 parameters of the items upsert in the stores' column order.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pixoraserver_types/rows.hpp"

namespace bench {

// The lifetime given to every text bound: SQLITE_STATIC where the values outlive the step,
// SQLITE_TRANSIENT where the reference copies them as the store it is measured against does.
struct SqliteBinder {
    sqlite3_destructor_type lifetime;

    void text(sqlite3_stmt* st, int i, std::string_view s) const {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), lifetime);
    }
    void text(sqlite3_stmt* st, int i, const std::string& s) const { text(st, i, std::string_view(s)); }
    void text(sqlite3_stmt* st, int i, const std::optional<std::string>& s) const {
        if (s) text(st, i, *s);
        else sqlite3_bind_null(st, i);
    }
    template <class T>
    void integer(sqlite3_stmt* st, int i, const std::optional<T>& v) const {
        if (v) sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(*v));
        else sqlite3_bind_null(st, i);
    }
    void real(sqlite3_stmt* st, int i, const std::optional<double>& v) const {
        if (v) sqlite3_bind_double(st, i, *v);
        else sqlite3_bind_null(st, i);
    }

    // The row with `rev` as its revision (a store gives pushed rows their own).
    void item(sqlite3_stmt* st, const pixoraserver_types::ItemRow& r, std::int64_t rev) const {
        text(st, 1, r.id);
        text(st, 2, r.owner);
        text(st, 3, r.scope);
        sqlite3_bind_int64(st, 4, rev);
        text(st, 5, r.kind.name());
        sqlite3_bind_int64(st, 6, r.taken_at);
        integer(st, 7, r.tz_offset_min);
        text(st, 8, r.filename);
        text(st, 9, r.orig_hash);
        text(st, 10, r.avif_hash);
        text(st, 11, r.mkv_hash);
        text(st, 12, r.thumb_hash);
        text(st, 13, r.preview_hash);
        text(st, 14, r.placehash);
        integer(st, 15, r.width);
        integer(st, 16, r.height);
        integer(st, 17, r.duration_ms);
        real(st, 18, r.lat);
        real(st, 19, r.lon);
        text(st, 20, r.camera);
        text(st, 21, r.caption);
        sqlite3_bind_int64(st, 22, r.favorite ? 1 : 0);
        sqlite3_bind_int64(st, 23, r.rotation);
        integer(st, 24, r.deleted_at);
    }
};

}  // namespace bench
