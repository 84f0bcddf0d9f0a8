/*
 * Reads and writes the six kinds of sync record, and the tagged Row that holds one of them in a
 * variant. Each record has a field table whose positions drive one switch, a template that serves
 * both a live json::Reader and an already parsed json::ValueInput. Row picks its alternative from
 * the table name and accepts an object or a two-element array. If an object gives the record
 * before the name, the record is held as a generic value and decoded later. The writers go the
 * other way and put the name first.
 */
#include "pixoraserver_types/rows.hpp"

#include <json/reader.hpp>
#include <json/record.hpp>
#include <json/writer.hpp>

#include "value_forms.hpp"

namespace pixoraserver_types {

using json::Presence;
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Defaulted;

// ---- field tables, in field order ----

namespace {
// The 24 entries have positions 0 to 23, matching the cases in item_field. A field inserted in the
// middle moves every later position, so the switch must be renumbered with it. favorite and
// rotation are the only Defaulted entries.
constexpr json::Field kItemFields[] = {
    {"id", R},           {"owner", R},       {"scope", R},       {"rev", R},          {"kind", R},
    {"taken_at", R},     {"tz_offset_min", O}, {"filename", O},  {"orig_hash", R},    {"avif_hash", O},
    {"mkv_hash", O},     {"thumb_hash", O},  {"preview_hash", O}, {"placehash", R},   {"width", O},
    {"height", O},       {"duration_ms", O}, {"lat", O},         {"lon", O},          {"camera", O},
    {"caption", O},      {"favorite", D},    {"rotation", D},    {"deleted_at", O},
};
constexpr json::Field kAlbumFields[] = {
    {"id", R}, {"owner", R}, {"title", R}, {"scope", R}, {"rev", R}, {"deleted_at", O},
};
// The record has no id of its own; it carries album_id and item_id instead, both Required.
constexpr json::Field kAlbumItemFields[] = {
    {"album_id", R}, {"item_id", R}, {"added_by", R}, {"added_at", R}, {"scope", R}, {"rev", R}, {"deleted_at", O},
};
// Unlike items and albums, a tag has no scope field.
constexpr json::Field kTagFields[] = {
    {"id", R}, {"owner", R}, {"name", R}, {"color", O}, {"rev", R}, {"deleted_at", O},
};
// removed_at stands where the four tables above have deleted_at, and there is neither an owner nor
// a scope.
constexpr json::Field kItemTagFields[] = {
    {"tag_id", R}, {"item_id", R}, {"added_at", R}, {"removed_at", O}, {"rev", R},
};
// item_id and detail are Optional, so an activity need not refer to an item.
constexpr json::Field kActivityFields[] = {
    {"scope", R}, {"rev", R}, {"author", R}, {"action", R}, {"item_id", O}, {"detail", O}, {"created_at", R},
};
}  // namespace

// These specs serve both the record readers and the key lookups below, so the two can't disagree
// about a field's position.
const json::RecordSpec ItemRow::kSpec{"struct ItemRow", kItemFields};
const json::RecordSpec AlbumRow::kSpec{"struct AlbumRow", kAlbumFields};
const json::RecordSpec AlbumItemRow::kSpec{"struct AlbumItemRow", kAlbumItemFields};
const json::RecordSpec TagRow::kSpec{"struct TagRow", kTagFields};
const json::RecordSpec ItemTagRow::kSpec{"struct ItemTagRow", kItemTagFields};
const json::RecordSpec ActivityRow::kSpec{"struct ActivityRow", kActivityFields};

// For a known key, the result is the case number in the matching field function. "rev", for
// example, is 3 for an item but 4 for an album, so an index is meaningful only together with its
// record type.
std::size_t item_row_field(std::string_view key) { return ItemRow::kSpec.field_index(key); }
std::size_t album_row_field(std::string_view key) { return AlbumRow::kSpec.field_index(key); }
std::size_t album_item_row_field(std::string_view key) { return AlbumItemRow::kSpec.field_index(key); }
std::size_t tag_row_field(std::string_view key) { return TagRow::kSpec.field_index(key); }
std::size_t item_tag_row_field(std::string_view key) { return ItemTagRow::kSpec.field_index(key); }
// Takes the key as an rvalue and moves it into a local, so the caller gives its string up. The
// result is a plain number and doesn't depend on the local once that is destroyed.
std::size_t activity_row_field(std::string&& key) {
    const std::string owned = std::move(key);
    return ActivityRow::kSpec.field_index(owned);
}

// ---- field readers, shared by in-place and buffered reading ----

namespace {

// In is deduced as json::Reader or const json::ValueInput, and the overload of read_into is chosen
// by that and by the member's type. One switch for both inputs means a field can't be handled in
// one path and forgotten in the other.
template <class In>
json::Result<void> item_field(ItemRow& r, std::size_t i, In& in) {
    using json::read_into;
    switch (i) {
        case 0: return read_into(in, r.id);
        case 1: return read_into(in, r.owner);
        case 2: return read_into(in, r.scope);
        case 3: return read_into(in, r.rev);
        // kind needs an ItemKind overload for each input type, and enums.cpp defines both. An enum
        // field with only one of them would fail to compile here.
        case 4: return read_into(in, r.kind);
        case 5: return read_into(in, r.taken_at);
        case 6: return read_into(in, r.tz_offset_min);
        case 7: return read_into(in, r.filename);
        case 8: return read_into(in, r.orig_hash);
        case 9: return read_into(in, r.avif_hash);
        case 10: return read_into(in, r.mkv_hash);
        case 11: return read_into(in, r.thumb_hash);
        case 12: return read_into(in, r.preview_hash);
        case 13: return read_into(in, r.placehash);
        case 14: return read_into(in, r.width);
        case 15: return read_into(in, r.height);
        case 16: return read_into(in, r.duration_ms);
        case 17: return read_into(in, r.lat);
        case 18: return read_into(in, r.lon);
        case 19: return read_into(in, r.camera);
        case 20: return read_into(in, r.caption);
        case 21: return read_into(in, r.favorite);
        case 22: return read_into(in, r.rotation);
        case 23: return read_into(in, r.deleted_at);
    }
    // A position without a case counts as success with nothing read. Cases 0 to 23 cover the whole
    // table, but a new entry without a case would go unread and raise no error here.
    return {};
}

template <class In>
json::Result<void> album_field(AlbumRow& r, std::size_t i, In& in) {
    using json::read_into;
    // title at position 2 pushes scope and rev one place further than in item_field, so case
    // numbers can't be carried over from one record to another.
    switch (i) {
        case 0: return read_into(in, r.id);
        case 1: return read_into(in, r.owner);
        case 2: return read_into(in, r.title);
        case 3: return read_into(in, r.scope);
        case 4: return read_into(in, r.rev);
        case 5: return read_into(in, r.deleted_at);
    }
    return {};
}

template <class In>
json::Result<void> album_item_field(AlbumItemRow& r, std::size_t i, In& in) {
    using json::read_into;
    switch (i) {
        case 0: return read_into(in, r.album_id);
        case 1: return read_into(in, r.item_id);
        case 2: return read_into(in, r.added_by);
        case 3: return read_into(in, r.added_at);
        case 4: return read_into(in, r.scope);
        case 5: return read_into(in, r.rev);
        case 6: return read_into(in, r.deleted_at);
    }
    return {};
}

template <class In>
json::Result<void> tag_field(TagRow& r, std::size_t i, In& in) {
    using json::read_into;
    switch (i) {
        case 0: return read_into(in, r.id);
        case 1: return read_into(in, r.owner);
        case 2: return read_into(in, r.name);
        case 3: return read_into(in, r.color);
        case 4: return read_into(in, r.rev);
        case 5: return read_into(in, r.deleted_at);
    }
    return {};
}

template <class In>
json::Result<void> item_tag_field(ItemTagRow& r, std::size_t i, In& in) {
    using json::read_into;
    switch (i) {
        case 0: return read_into(in, r.tag_id);
        case 1: return read_into(in, r.item_id);
        case 2: return read_into(in, r.added_at);
        case 3: return read_into(in, r.removed_at);
        case 4: return read_into(in, r.rev);
    }
    return {};
}

template <class In>
json::Result<void> activity_field(ActivityRow& r, std::size_t i, In& in) {
    using json::read_into;
    switch (i) {
        case 0: return read_into(in, r.scope);
        case 1: return read_into(in, r.rev);
        case 2: return read_into(in, r.author);
        // action is read by its name through the ActivityAction overloads, and an unknown name
        // fails the record.
        case 3: return read_into(in, r.action);
        case 4: return read_into(in, r.item_id);
        case 5: return read_into(in, r.detail);
        case 6: return read_into(in, r.created_at);
    }
    return {};
}

template <class T, class In, class FieldFn>
json::Result<void> read_row_record_into(In& in, T& rec, FieldFn field) {
    // auto&& lets src bind to either kind of input. The fields go straight into rec, so after an
    // error it may hold those that were read before the failure.
    return json::read_record(in, T::kSpec, [&](std::size_t i, auto&& src) { return field(rec, i, src); });
}

template <class T, class In, class FieldFn>
json::Result<T> read_row_record(In& in, FieldFn field) {
    // A local record means that an error returns no half-filled result, unlike
    // read_row_record_into, which works on the caller's object.
    T rec;
    auto st = read_row_record_into(in, rec, field);
    if (!st) return std::unexpected(std::move(st.error()));
    return rec;
}

}  // namespace

// Defines two deserialize overloads for a record, one for each input. The lambdas are needed
// because a function template such as item_field can't be passed by its bare name to the deduced
// FieldFn parameter; naming the input type in the lambda settles which version is used.
#define PIXORA_RECORD_READERS(Type, field_fn)                                                              \
    json::Result<Type> Type::deserialize(json::Reader& r) {                                                \
        return read_row_record<Type>(r, [](Type& rec, std::size_t i, json::Reader& in) {                   \
            return field_fn(rec, i, in);                                                                   \
        });                                                                                                \
    }                                                                                                      \
    json::Result<Type> Type::deserialize(const json::ValueInput& in) {                                    \
        return read_row_record<Type>(in, [](Type& rec, std::size_t i, const json::ValueInput& src) {      \
            return field_fn(rec, i, src);                                                                  \
        });                                                                                                \
    }

// The field function takes its own record type by reference, so pairing a type with the wrong
// function doesn't compile.
PIXORA_RECORD_READERS(ItemRow, item_field)
PIXORA_RECORD_READERS(AlbumRow, album_field)
PIXORA_RECORD_READERS(AlbumItemRow, album_item_field)
PIXORA_RECORD_READERS(TagRow, tag_field)
PIXORA_RECORD_READERS(ItemTagRow, item_tag_field)
PIXORA_RECORD_READERS(ActivityRow, activity_field)

#undef PIXORA_RECORD_READERS

// ---- writers ----

void ItemRow::serialize(json::Writer& w) const {
    // Members go out in kItemFields order and none is skipped, the optional ones included. A new
    // field needs a line here, a table entry, a case in item_field and a line in to_value.
    w.begin_object();
    json::write_member(w, "id", id);
    json::write_member(w, "owner", owner);
    json::write_member(w, "scope", scope);
    json::write_member(w, "rev", rev);
    // Written through ItemKind::serialize, so the text holds the kind's name.
    json::write_member(w, "kind", kind);
    json::write_member(w, "taken_at", taken_at);
    json::write_member(w, "tz_offset_min", tz_offset_min);
    json::write_member(w, "filename", filename);
    json::write_member(w, "orig_hash", orig_hash);
    json::write_member(w, "avif_hash", avif_hash);
    json::write_member(w, "mkv_hash", mkv_hash);
    json::write_member(w, "thumb_hash", thumb_hash);
    json::write_member(w, "preview_hash", preview_hash);
    json::write_member(w, "placehash", placehash);
    json::write_member(w, "width", width);
    json::write_member(w, "height", height);
    json::write_member(w, "duration_ms", duration_ms);
    json::write_member(w, "lat", lat);
    json::write_member(w, "lon", lon);
    json::write_member(w, "camera", camera);
    json::write_member(w, "caption", caption);
    json::write_member(w, "favorite", favorite);
    json::write_member(w, "rotation", rotation);
    json::write_member(w, "deleted_at", deleted_at);
    w.end_object();
}

void AlbumRow::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "id", id);
    json::write_member(w, "owner", owner);
    json::write_member(w, "title", title);
    json::write_member(w, "scope", scope);
    json::write_member(w, "rev", rev);
    json::write_member(w, "deleted_at", deleted_at);
    w.end_object();
}

void AlbumItemRow::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "album_id", album_id);
    json::write_member(w, "item_id", item_id);
    json::write_member(w, "added_by", added_by);
    json::write_member(w, "added_at", added_at);
    json::write_member(w, "scope", scope);
    json::write_member(w, "rev", rev);
    json::write_member(w, "deleted_at", deleted_at);
    w.end_object();
}

void TagRow::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "id", id);
    json::write_member(w, "owner", owner);
    json::write_member(w, "name", name);
    json::write_member(w, "color", color);
    json::write_member(w, "rev", rev);
    json::write_member(w, "deleted_at", deleted_at);
    w.end_object();
}

void ItemTagRow::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "tag_id", tag_id);
    json::write_member(w, "item_id", item_id);
    json::write_member(w, "added_at", added_at);
    // Passed to write_member whether or not it has a value, like deleted_at in the other records.
    json::write_member(w, "removed_at", removed_at);
    json::write_member(w, "rev", rev);
    w.end_object();
}

void ActivityRow::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "scope", scope);
    json::write_member(w, "rev", rev);
    json::write_member(w, "author", author);
    // Goes out as the name of the action, the form that activity_field reads back.
    json::write_member(w, "action", action);
    json::write_member(w, "item_id", item_id);
    json::write_member(w, "detail", detail);
    json::write_member(w, "created_at", created_at);
    w.end_object();
}

// ---- generic values (keys in byte order) ----

json::Value ItemRow::to_value() const {
    // The calls below follow field order, so the byte order named in the heading is not something
    // their sequence produces.
    json::Object o;
    put(o, "id", id);
    put(o, "owner", owner);
    put(o, "scope", scope);
    put(o, "rev", rev);
    // put gets the name rather than the enum, so kind is the same string here as in the text
    // written by serialize.
    put(o, "kind", kind.name());
    put(o, "taken_at", taken_at);
    put(o, "tz_offset_min", tz_offset_min);
    put(o, "filename", filename);
    put(o, "orig_hash", orig_hash);
    put(o, "avif_hash", avif_hash);
    put(o, "mkv_hash", mkv_hash);
    put(o, "thumb_hash", thumb_hash);
    put(o, "preview_hash", preview_hash);
    put(o, "placehash", placehash);
    put(o, "width", width);
    put(o, "height", height);
    put(o, "duration_ms", duration_ms);
    put(o, "lat", lat);
    put(o, "lon", lon);
    put(o, "camera", camera);
    put(o, "caption", caption);
    put(o, "favorite", favorite);
    put(o, "rotation", rotation);
    put(o, "deleted_at", deleted_at);
    return json::Value(std::move(o));
}

json::Value AlbumRow::to_value() const {
    json::Object o;
    put(o, "id", id);
    put(o, "owner", owner);
    put(o, "title", title);
    put(o, "scope", scope);
    put(o, "rev", rev);
    put(o, "deleted_at", deleted_at);
    return json::Value(std::move(o));
}

json::Value AlbumItemRow::to_value() const {
    json::Object o;
    put(o, "album_id", album_id);
    put(o, "item_id", item_id);
    put(o, "added_by", added_by);
    put(o, "added_at", added_at);
    put(o, "scope", scope);
    put(o, "rev", rev);
    put(o, "deleted_at", deleted_at);
    return json::Value(std::move(o));
}

json::Value TagRow::to_value() const {
    json::Object o;
    put(o, "id", id);
    put(o, "owner", owner);
    put(o, "name", name);
    put(o, "color", color);
    put(o, "rev", rev);
    put(o, "deleted_at", deleted_at);
    return json::Value(std::move(o));
}

json::Value ItemTagRow::to_value() const {
    json::Object o;
    put(o, "tag_id", tag_id);
    put(o, "item_id", item_id);
    put(o, "added_at", added_at);
    put(o, "removed_at", removed_at);
    put(o, "rev", rev);
    return json::Value(std::move(o));
}

json::Value ActivityRow::to_value() const {
    json::Object o;
    put(o, "scope", scope);
    put(o, "rev", rev);
    put(o, "author", author);
    // The name is used here as well, in step with ActivityAction::serialize.
    put(o, "action", action.name());
    put(o, "item_id", item_id);
    put(o, "detail", detail);
    put(o, "created_at", created_at);
    return json::Value(std::move(o));
}

// ---- Row ----

json::Result<SyncTable> Row::read_table_tag(json::Reader& r) { return SyncTable::deserialize(r); }

json::Result<SyncTable> Row::read_table_tag(std::string_view text) {
    json::Reader r(text);
    // Goes through the Reader overload, so a tag on its own and a tag inside a Row follow the same
    // rule for names.
    auto t = read_table_tag(r);
    if (!t) return t;
    // A valid name is returned only if finish() also succeeds on the rest of the text.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return t;
}

namespace {
// Reads the record of `table` straight into the matching alternative of `out`.
template <class In>
json::Result<void> content_into(SyncTable table, In& in, Row& out) {
    // emplace discards what out held and creates a fresh record before any field is read, then
    // returns a reference to read into. This saves building the record apart and moving it in, but
    // it means out has already changed if a field fails.
    switch (table) {
        // item_field<In> names the same In as the input, so the function pointer fits whether the
        // record comes from a Reader or from a buffered value.
        case SyncTable::Items: return read_row_record_into(in, out.data.emplace<ItemRow>(), item_field<In>);
        case SyncTable::Albums: return read_row_record_into(in, out.data.emplace<AlbumRow>(), album_field<In>);
        case SyncTable::AlbumItems:
            return read_row_record_into(in, out.data.emplace<AlbumItemRow>(), album_item_field<In>);
        case SyncTable::Tags: return read_row_record_into(in, out.data.emplace<TagRow>(), tag_field<In>);
        case SyncTable::ItemTags: return read_row_record_into(in, out.data.emplace<ItemTagRow>(), item_tag_field<In>);
        case SyncTable::Activity: return read_row_record_into(in, out.data.emplace<ActivityRow>(), activity_field<In>);
    }
    // Only a table value outside the six cases gets here, and out then keeps the alternative it
    // had.
    return {};
}

template <class In>
json::Result<Row> content(SyncTable table, In& in) {
    // Starts as a default Row, whose alternative content_into replaces. Because it is local, a
    // failed read returns just the error.
    Row row;
    if (auto st = content_into(table, in, row); !st) return std::unexpected(std::move(st.error()));
    return row;
}

// Shared by the length errors of the array form and the type error of row_into, so both forms
// describe the expected input in the same words.
constexpr std::string_view kRowExpecting = "adjacently tagged enum Row";

// Reads the form [table name, record]. The name must come first here, so this form has no need of
// the buffering that row_into does for objects.
json::Result<void> row_array_form(json::Reader& r, Row& out) {
    if (auto st = r.begin_array(); !st) return std::unexpected(std::move(st.error()));
    auto more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    // The number passed is how many elements were found: [] fails here with 0, and an array
    // holding just the name fails at the second check with 1.
    if (!*more) return std::unexpected(r.error(json::msg::invalid_length(0, kRowExpecting)));
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Peeking first lets a number or an object in the first place be reported as a wrong type for
    // a variant identifier, before read_string is tried.
    if (*kind != json::ValueKind::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto table = SyncTable::from_name(*name);
    // from_name knows nothing of the input, so its message is passed through r.error to become a
    // JSON error of the reader.
    if (!table) return std::unexpected(r.error(table.error().message()));
    more = r.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::unexpected(r.error(json::msg::invalid_length(1, kRowExpecting)));
    // The table is known by now, so the record is decoded directly from the reader into out.
    if (auto st = content_into(*table, r, out); !st) return st;
    // The result of closing is the result of the whole read, so a pair that doesn't close properly
    // still fails although both elements were good.
    return r.close_array();
}
}  // namespace

// For callers that already know the table: the input is the bare record, with no name around it.
json::Result<Row> Row::deserialize_content(SyncTable table, json::Reader& r) { return content(table, r); }
json::Result<Row> Row::deserialize_content(SyncTable table, const json::ValueInput& in) { return content(table, in); }

namespace {
json::Result<void> row_into(json::Reader& r, Row& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    // Both shapes are accepted when reading, although Row::serialize writes only the object.
    // Anything else is refused before any input is consumed as a row.
    if (*kind == json::ValueKind::Array) return row_array_form(r, out);
    if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type(kRowExpecting));
    if (auto st = r.begin_object(); !st) return std::unexpected(std::move(st.error()));

    // table also serves as the mark that its key was seen. For "row" that takes two marks:
    // have_row for a record already decoded and buffered for one still waiting.
    std::optional<SyncTable> table;
    bool have_row = false;
    // A "row" that came before "table", held until the table is known.
    std::optional<json::Value> buffered;
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(std::move(key.error()));
        // An empty key means the object has ended; whether both members were present is checked
        // after the loop.
        if (!*key) break;
        // k is compared before the member's value is read and isn't used afterwards, so it need
        // not outlive this turn of the loop.
        const std::string_view k = **key;
        if (k == "table") {
            // Tested before the value is read, so a second "table" can't switch the type of a
            // record that was already decoded.
            if (table) return std::unexpected(r.error(json::msg::duplicate_field("table")));
            auto t = Row::read_table_tag(r);
            if (!t) return std::unexpected(std::move(t.error()));
            table = *t;
            // With {"row": A, "table": T}, the first turn stored A in buffered. This turn learns
            // T, decodes A as that record and sets have_row, so the checks after the loop find
            // both members.
            if (buffered) {
                // Errors in the buffered value stand just after the "table" value.
                const json::ValueInput in{*buffered, r.position()};
                if (auto st = content_into(*table, in, out); !st) return st;
                have_row = true;
                // The generic copy is no longer needed once decoded, and have_row takes over as
                // the mark that "row" was seen.
                buffered.reset();
            }
        } else if (k == "row") {
            // Both marks are needed. have_row alone would miss a second "row" that turns up while
            // the first is still waiting for its table, and the later value would silently replace
            // the earlier one.
            if (have_row || buffered) return std::unexpected(r.error(json::msg::duplicate_field("row")));
            if (table) {
                // With the table first, the record is decoded from the reader without a generic
                // value in between. This is the path that text written by Row::serialize takes.
                if (auto st = content_into(*table, r, out); !st) return st;
                have_row = true;
            } else {
                // Besides keeping the value, this moves the reader past it, so that the loop can
                // go on to the next key.
                auto v = r.read_value();
                if (!v) return std::unexpected(std::move(v.error()));
                buffered = std::move(*v);
            }
        } else if (auto st = r.skip_value(); !st) {
            // Other keys aren't an error in themselves: their values are skipped, and only a
            // failure to skip one ends the read.
            return std::unexpected(std::move(st.error()));
        }
    }
    // table is checked first, so {} reports "table" as missing. So does an object with only "row",
    // whose buffered value is dropped without being decoded.
    if (!table) return std::unexpected(r.error(json::msg::missing_field("table")));
    if (!have_row) return std::unexpected(r.error(json::msg::missing_field("row")));
    return {};
}
}  // namespace

json::Result<Row> Row::deserialize(json::Reader& r) {
    Row row;
    // Works on a local Row, so a failure hands the caller no partly read record.
    if (auto st = row_into(r, row); !st) return std::unexpected(std::move(st.error()));
    return row;
}

json::Result<Row> Row::from_text(std::string_view text) { return json::from_json<Row>(text); }

void Row::serialize(json::Writer& w) const {
    w.begin_object();
    // The table name goes out before the record, which lets row_into decode the record without
    // buffering it.
    json::write_member(w, "table", table());
    // Writes just the key; the record's own serialize then supplies the value, so nothing may be
    // written between these two steps.
    w.key("row");
    std::visit([&](const auto& rec) { rec.serialize(w); }, data);
    w.end_object();
}

json::Value Row::to_value() const {
    json::Object o;
    o.set("table", json::Value(table().name()));
    // Each alternative has its own to_value, and the generic lambda lets one visit cover all of
    // them. A new alternative must provide it, and serialize too, or the visits won't compile.
    o.set("row", std::visit([](const auto& rec) { return rec.to_value(); }, data));
    return json::Value(std::move(o));
}

// Reads into the caller's Row directly, so after an error out may already hold a new alternative
// with some fields set. Change::deserialize isn't affected, because read_message discards the
// whole message on failure.
json::Result<void> read_into(json::Reader& r, Row& out) { return row_into(r, out); }

}  // namespace pixoraserver_types
