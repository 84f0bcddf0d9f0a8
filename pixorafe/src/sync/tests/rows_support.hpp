/*
 * Builds sync rows with fixed, repeatable field values and reads a replica back through plain SQL,
 * so a test can check stored text without going through the row decoder. The builders touch no
 * database; a test adjusts the fields it cares about and writes the row itself. The readers run on
 * the replica's own connection.
 */
#pragma once
// Row builders and replica helpers for the sync tests.

#include "pixorafe/sync/replica/replica.hpp"
#include "pixorafe/sync/replica/rows.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <string_view>

namespace pixorafe::sync::testing {

using namespace pixoraserver_types;

inline ItemRow item(std::string id, std::string scope = "user/ann", std::int64_t rev = 1) {
    ItemRow x;
    x.id = std::move(id);
    x.owner = "ann";
    x.scope = std::move(scope);
    x.rev = rev;
    x.kind = ItemKind::Photo;
    x.taken_at = 1700000000;
    x.orig_hash = std::string(64, 'a');
    x.placehash = "ph";
    return x;
}

// An item with every optional field present.
inline ItemRow full_item(std::string id) {
    ItemRow x = item(std::move(id));
    x.kind = ItemKind::Video;
    x.tz_offset_min = -330;
    x.filename = "IMG_0001.MOV";
    x.avif_hash = std::string(64, 'b');
    x.mkv_hash = std::string(64, 'c');
    x.thumb_hash = std::string(64, 'd');
    x.preview_hash = std::string(64, 'e');
    x.width = 4032;
    x.height = 3024;
    x.duration_ms = 12345;
    // Both 52.5 and -13.25 are exact in binary floating point, so a round trip can be compared
    // with ==.
    x.lat = 52.5;
    x.lon = -13.25;
    x.camera = "Pixel";
    x.caption = "caf\xC3\xA9";
    x.favorite = true;
    x.rotation = 3;
    x.deleted_at = 1700000100;
    return x;
}

inline AlbumRow album(std::string id, std::string scope, std::int64_t rev = 1) {
    // Filled by position: the trailing nullopt is deleted_at, so the album starts out live.
    return AlbumRow{std::move(id), "ann", "Trip", std::move(scope), rev, std::nullopt};
}

inline AlbumItemRow album_item(std::string album_id, std::string item_id, std::string scope, std::int64_t rev = 1) {
    return AlbumItemRow{std::move(album_id), std::move(item_id), "ann", 1700000000, std::move(scope), rev,
                        std::nullopt};
}

inline TagRow tag(std::string id, std::int64_t rev = 1) {
    return TagRow{std::move(id), "ann", "beach", std::string("#ff0000"), rev, std::nullopt};
}

inline ItemTagRow item_tag(std::string tag_id, std::string item_id, std::int64_t rev = 1) {
    // rev comes last here, after the unset removed_at; in the album and tag rows it stands before
    // the final optional.
    return ItemTagRow{std::move(tag_id), std::move(item_id), 1700000000, std::nullopt, rev};
}

inline ActivityRow activity(std::string scope, std::int64_t rev, std::string author = "ann") {
    return ActivityRow{std::move(scope), rev, std::move(author), ActivityAction::Add, std::string("i1"),
                       std::nullopt, 1700000000};
}

// Runs a query and returns the first column of each row as text ("NULL" for NULL).
inline std::vector<std::string> column_texts(replica::Replica& r, const std::string& sql) {
    std::vector<std::string> out;
    auto st = r.conn().prepare(sql);
    // EXPECT rather than ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st) return out;
    // The getters take a column name, so the first column's name is copied out of SQLite's buffer
    // once, before stepping.
    const std::string name = (st->column_count() > 0) ? std::string(sqlite3_column_name(st->raw(), 0)) : "";
    while (true) {
        auto has = st->step();
        EXPECT_TRUE(has.has_value());
        // A failed step ends the loop just as the last row does; the rows read so far are still
        // returned.
        if (!has || !*has) break;
        out.push_back(st->is_null(name) ? "NULL" : st->get_text(name));
    }
    return out;
}

inline std::int64_t count(replica::Replica& r, const std::string& table) {
    auto v = column_texts(r, "SELECT COUNT(*) AS n FROM " + table);
    // -1 marks a query that gave no row, so a failure cannot pass for an empty table.
    return v.empty() ? -1 : std::stoll(v[0]);
}

// The steps of SQLite's plan for a statement, one line each.
inline std::string plan_of(replica::Replica& r, std::string_view sql) {
    auto st = r.conn().prepare("EXPLAIN QUERY PLAN " + std::string(sql));
    EXPECT_TRUE(st) << sql;
    std::string plan;
    while (st && st->step().value_or(false)) plan += st->get_text("detail") + "\n";
    return plan;
}

}  // namespace pixorafe::sync::testing
