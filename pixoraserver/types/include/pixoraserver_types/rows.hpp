#pragma once
// The six syncable row records and `Row`, one row with its table. Fields are in
// declaration order, which is also the order of their JSON keys and of the
// array form; every JSON key is the field's name. An optional field is absent
// (std::nullopt) when its key is missing or null and is left out when written;
// `favorite` and `rotation` take their defaults only when the key is missing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <json/error.hpp>
#include <json/record.hpp>
#include <json/value.hpp>

#include "pixoraserver_types/enums.hpp"

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace pixoraserver_types {

// The reader's error ("{} at line {} column {}") and the buffered value tree.
using JsonReadError = json::ReadError;
using BufferedJsonValue = json::Value;

#define PIXORA_RECORD_COMMON(Type)                                                    \
    static const json::RecordSpec kSpec;                                              \
    /* Object or array form, in place. */                                             \
    static json::Result<Type> deserialize(json::Reader& r);                           \
    /* From a buffered value; errors carry the value's position. */                   \
    static json::Result<Type> deserialize(const json::ValueInput& in);                \
    /* Keys in field order; absent optional fields left out. */                       \
    void serialize(json::Writer& w) const;                                            \
    /* A generic value whose object keys are in ascending byte order. */              \
    json::Value to_value() const;                                                     \
    bool operator==(const Type&) const = default;

// One row of `items`.
struct ItemRow {
    std::string id;
    std::string owner;
    std::string scope;
    std::int64_t rev = 0;
    ItemKind kind;
    std::int64_t taken_at = 0;
    std::optional<std::int32_t> tz_offset_min;
    std::optional<std::string> filename;
    std::string orig_hash;
    std::optional<std::string> avif_hash;
    std::optional<std::string> mkv_hash;
    std::optional<std::string> thumb_hash;
    std::optional<std::string> preview_hash;
    std::string placehash;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint64_t> duration_ms;
    std::optional<double> lat;
    std::optional<double> lon;
    std::optional<std::string> camera;
    std::optional<std::string> caption;
    bool favorite = false;
    std::uint8_t rotation = 0;
    std::optional<std::int64_t> deleted_at;

    PIXORA_RECORD_COMMON(ItemRow)
};

// One row of `albums`.
struct AlbumRow {
    std::string id;
    std::string owner;
    std::string title;
    std::string scope;
    std::int64_t rev = 0;
    std::optional<std::int64_t> deleted_at;

    PIXORA_RECORD_COMMON(AlbumRow)
};

// One row of `album_items` (key: album_id, item_id).
struct AlbumItemRow {
    std::string album_id;
    std::string item_id;
    std::string added_by;
    std::int64_t added_at = 0;
    std::string scope;
    std::int64_t rev = 0;
    std::optional<std::int64_t> deleted_at;

    PIXORA_RECORD_COMMON(AlbumItemRow)
};

// One row of `tags`; a tag has no scope, it belongs to its owner.
struct TagRow {
    std::string id;
    std::string owner;
    std::string name;
    std::optional<std::string> color;
    std::int64_t rev = 0;
    std::optional<std::int64_t> deleted_at;

    PIXORA_RECORD_COMMON(TagRow)
};

// One row of `item_tags` (key: tag_id, item_id); neither scope nor owner.
struct ItemTagRow {
    std::string tag_id;
    std::string item_id;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> removed_at;
    std::int64_t rev = 0;

    PIXORA_RECORD_COMMON(ItemTagRow)
};

// One row of the append-only `activity` log (key: scope, rev).
struct ActivityRow {
    std::string scope;
    std::int64_t rev = 0;
    std::string author;
    ActivityAction action;
    std::optional<std::string> item_id;
    std::optional<std::string> detail;
    std::int64_t created_at = 0;

    PIXORA_RECORD_COMMON(ActivityRow)
};

#undef PIXORA_RECORD_COMMON

// Key matchers: the field index of a key, or the field count for any other key.
std::size_t item_row_field(std::string_view key);
std::size_t album_row_field(std::string_view key);
std::size_t album_item_row_field(std::string_view key);
std::size_t tag_row_field(std::string_view key);
std::size_t item_tag_row_field(std::string_view key);
std::size_t activity_row_field(std::string&& key);

// One syncable row with its table. The variant's index is the SyncTable index.
struct Row {
    using Variant = std::variant<ItemRow, AlbumRow, AlbumItemRow, TagRow, ItemTagRow, ActivityRow>;
    Variant data;

    Row() = default;
    Row(ItemRow r) : data(std::move(r)) {}
    Row(AlbumRow r) : data(std::move(r)) {}
    Row(AlbumItemRow r) : data(std::move(r)) {}
    Row(TagRow r) : data(std::move(r)) {}
    Row(ItemTagRow r) : data(std::move(r)) {}
    Row(ActivityRow r) : data(std::move(r)) {}

    SyncTable table() const { return static_cast<SyncTable::Value>(data.index()); }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&data);
    }

    // Reads one Row positioned before the value: the object form with "table"
    // and "row" in either order (a "row" before "table" is buffered), or the
    // array form [table, row]. The reader is left just after the row.
    static json::Result<Row> deserialize(json::Reader& r);
    // One whole document (an outbox text): only whitespace may follow.
    static json::Result<Row> from_text(std::string_view text);
    // The value of "table": a string with a table name or a one-key object of
    // the name with null.
    static json::Result<SyncTable> read_table_tag(json::Reader& r);
    static json::Result<SyncTable> read_table_tag(std::string_view text);
    // The record of that table, in place or from a buffered value.
    static json::Result<Row> deserialize_content(SyncTable table, json::Reader& r);
    static json::Result<Row> deserialize_content(SyncTable table, const json::ValueInput& in);

    // {"table": name, "row": record}, "table" first.
    void serialize(json::Writer& w) const;
    // The generic value (keys in byte order: "row" before "table").
    json::Value to_value() const;

    bool operator==(const Row&) const = default;
};

json::Result<void> read_into(json::Reader& r, Row& out);

}  // namespace pixoraserver_types

namespace pixoraserver {
namespace types = ::pixoraserver_types;
}
