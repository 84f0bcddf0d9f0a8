/*
 * Runs fixed SELECT statements against the replica and turns their rows into timeline items, id
 * sets, tags, albums and people, along with helpers for day headings and hex text. The queries go
 * through `each_row`, which takes the cached statement, binds its texts, steps it and passes the
 * raw statement to a callback that reads columns by position. A failure comes back as a
 * ReplicaError, or as none from the functions that give an optional, and rows gathered before it
 * are dropped. The timeline can be read straight into items, or into the compact TimelineRows,
 * which `reread` patches one row at a time and `copy_to` expands with a filter.
 */
#include "pixorafe/state/queries.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "common/civil_date.hpp"

namespace pixorafe::state {

namespace {

// The fixed statements; each is prepared once per replica connection (keyed by address).
constexpr char TIMELINE_SQL[] =
    "SELECT id, taken_at, tz_offset_min, kind, favorite, rotation, placehash,\n"
    "thumb_hash, preview_hash, filename\n"
    "FROM items WHERE deleted_at IS NULL\n"
    "ORDER BY taken_at DESC, id";
constexpr char SEARCH_FILENAME_SQL[] = "SELECT id FROM items WHERE filename LIKE ?1 ESCAPE '\\'";
// An item with two matching tags comes out twice here; the id set in `search_items` absorbs that,
// as it does an item found by several of the four searches.
constexpr char SEARCH_TAGS_SQL[] =
    "SELECT it.item_id FROM item_tags it JOIN tags t ON t.id = it.tag_id\n"
    "WHERE it.removed_at IS NULL AND t.deleted_at IS NULL AND t.name LIKE ?1 ESCAPE '\\'";
constexpr char SEARCH_LABELS_SQL[] = "SELECT item_id FROM item_labels WHERE label LIKE ?1 ESCAPE '\\'";
constexpr char SEARCH_TEXT_SQL[] = "SELECT item_id FROM item_text WHERE text LIKE ?1 ESCAPE '\\'";
// DISTINCT because one item can hold several faces of the same person. Unlike the people
// statement, this one does not look at `items`, so ids of deleted items can be among the results.
constexpr char PERSON_ITEMS_SQL[] = "SELECT DISTINCT item_id FROM item_faces WHERE person_id = ?";
constexpr char ITEM_TAGS_SQL[] =
    "SELECT it.item_id, t.id, t.name FROM item_tags it\n"
    "JOIN tags t ON t.id = it.tag_id AND t.deleted_at IS NULL\n"
    "WHERE it.removed_at IS NULL ORDER BY t.name, t.id";
// The column list must stay the same, in the same order, as in the timeline statement: `row_from`
// reads the rows of both by position.
constexpr char TIMELINE_ITEM_SQL[] =
    "SELECT id, taken_at, tz_offset_min, kind, favorite, rotation, placehash,\n"
    "thumb_hash, preview_hash, filename\n"
    "FROM items WHERE id = ?1 AND deleted_at IS NULL";
constexpr char TAGS_OF_ITEM_SQL[] =
    "SELECT t.id, t.name FROM item_tags it\n"
    "JOIN tags t ON t.id = it.tag_id AND t.deleted_at IS NULL\n"
    "WHERE it.item_id = ?1 AND it.removed_at IS NULL ORDER BY t.name, t.id";
// An entry whose item is in the trash is not counted. One whose item the replica does not hold
// still is: that item may be someone else's in an album shared with this user.
constexpr char ALBUMS_SQL[] =
    "SELECT a.id, a.title,\n"
    "(SELECT COUNT(*) FROM album_items ai\n"
    "WHERE ai.album_id = a.id AND ai.deleted_at IS NULL\n"
    "AND NOT EXISTS (SELECT 1 FROM items i WHERE i.id = ai.item_id AND i.deleted_at IS NOT NULL))\n"
    "FROM albums a WHERE a.deleted_at IS NULL ORDER BY a.title, a.id";
// Only faces of live items count: a picture in the trash, or gone from the replica, neither
// keeps its person listed nor serves as the person's cover.
constexpr char PEOPLE_SQL[] =
    "SELECT person_id, COUNT(DISTINCT item_id), MIN(item_id) FROM item_faces\n"
    "WHERE person_id IS NOT NULL\n"
    "AND EXISTS (SELECT 1 FROM items i WHERE i.id = item_faces.item_id AND i.deleted_at IS NULL)\n"
    "GROUP BY person_id\n"
    "ORDER BY COUNT(DISTINCT item_id) DESC, person_id";
constexpr char TAG_BY_NAME_SQL[] = "SELECT id FROM tags WHERE owner = ? AND name = ? AND deleted_at IS NULL";

constexpr NamedStatement STATEMENTS[] = {
    {"load_timeline", TIMELINE_SQL},
    {"search_items", SEARCH_FILENAME_SQL},
    {"search_items", SEARCH_TAGS_SQL},
    {"search_items", SEARCH_LABELS_SQL},
    {"search_items", SEARCH_TEXT_SQL},
    {"person_items", PERSON_ITEMS_SQL},
    {"item_tags", ITEM_TAGS_SQL},
    {"albums_with_counts", ALBUMS_SQL},
    {"people", PEOPLE_SQL},
    {"tag_id_by_name", TAG_BY_NAME_SQL},
    {"timeline_row", TIMELINE_ITEM_SQL},
    {"tags_of_item", TAGS_OF_ITEM_SQL},
};

ReplicaError sql_error(const sqlite_migrate::SqliteFailure& f) { return ReplicaError::sqlite(f); }

// Columns are read by position straight from the statement: the reload steps every live item.
std::string text_at(sqlite3_stmt* s, int i) {
    // The text is asked for before its byte count: the first call may convert the value to UTF-8,
    // and the count then belongs to the converted text. NULL gives an empty string, so a caller
    // that must tell the two apart has to check the column type.
    const auto* p = sqlite3_column_text(s, i);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// The view points into SQLite's own memory and ends with the next step or reset of the statement,
// so it must be used or copied within the row callback.
std::string_view view_at(sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

// Into a text that may already hold storage: assigning reuses it.
void assign_opt(std::optional<std::string>& out, sqlite3_stmt* s, int i) {
    // The type is checked because `view_at` gives an empty view both for NULL and for an empty
    // text; here NULL becomes none and an empty text stays a present, empty string.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) {
        out.reset();
        return;
    }
    if (out) out->assign(view_at(s, i));
    else out.emplace(view_at(s, i));
}

// Runs a cached statement with text parameters and hands each row to `row`.
template <typename Row>
ReplicaResult<void> each_row(Replica& r, const char* sql, std::initializer_list<std::string_view> params, Row&& row) {
    // `sql` should be one of the constant arrays rather than text built for the call, since the
    // connection's cache goes by its address.
    auto st = r.cached(sql);
    if (!st) return std::unexpected(sql_error(st.error()));
    // SQLite numbers parameters from 1, hence the increment before each bind; the list's order
    // must follow the placeholders in the statement.
    int i = 0;
    for (std::string_view p : params)
        if (auto b = (*st)->bind(++i, p); !b) return std::unexpected(sql_error(b.error()));
    sqlite3_stmt* raw = (*st)->raw();
    // An error can come after some rows were already handed over, so callers must discard what
    // their callback collected when this returns a failure.
    for (;;) {
        auto more = (*st)->step();
        if (!more) return std::unexpected(sql_error(more.error()));
        if (!*more) return {};
        row(raw);
    }
}

}  // namespace

ReplicaResult<std::size_t> load_timeline(Replica& r, std::vector<TimelineItem>& rows,
                                         const std::function<bool(std::string_view id)>& keep) {
    // `live` counts each row stepped, `kept` those accepted, and `kept` is also the next index to
    // write. With 3 old rows, 5 live items and 4 accepted, the first three are overwritten in
    // place, the fourth is appended, and the result is 5.
    std::size_t live = 0, kept = 0;
    auto done = each_row(r, TIMELINE_SQL, {}, [&](sqlite3_stmt* s) {
        ++live;
        const std::string_view id = view_at(s, 0);
        if (keep && !keep(id)) return;
        TimelineItem& t = kept < rows.size() ? rows[kept] : rows.emplace_back();
        ++kept;
        t.id.assign(id);
        t.taken_at = sqlite3_column_int64(s, 1);
        t.tz_offset_min = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
        t.is_video = view_at(s, 3) == "video";
        t.favorite = sqlite3_column_int64(s, 4) != 0;
        // Keeps the low 8 bits: a stored 257 reads as 1, and -1 as 255.
        t.rotation = static_cast<std::uint8_t>(sqlite3_column_int64(s, 5) & 0xff);
        t.placehash.assign(view_at(s, 6));
        assign_opt(t.thumb_hash, s, 7);
        assign_opt(t.preview_hash, s, 8);
        assign_opt(t.filename, s, 9);
    });
    // By now the list may mix new rows with old ones not yet overwritten, so none of it can be
    // kept.
    if (!done) {
        rows.clear();
        return std::unexpected(done.error());
    }
    // Cuts off the old rows beyond the last one written.
    rows.resize(kept);
    return live;
}

ReplicaResult<void> load_timeline_rows(Replica& r, TimelineRows& out) {
    out.clear();
    auto done = each_row(r, TIMELINE_SQL, {}, [&](sqlite3_stmt* s) { out.rows_.push_back(out.row_from(s)); });
    if (!done) {
        out.clear();
        return std::unexpected(done.error());
    }
    return {};
}

// Rows hold offsets rather than pointers, because `text_` may move whenever it grows. The caller
// must put the returned row into `rows_` or cut the appended text off again.
TimelineRows::Row TimelineRows::row_from(sqlite3_stmt* s) {
    Row row;
    row.text_at = text_.size();
    // Columns of id, placehash, thumb, preview and file name. `copy_to` walks the texts in this
    // same order, so the two must change together.
    static constexpr int TEXT_COLUMNS[5] = {0, 6, 7, 8, 9};
    for (int k = 0; k < 5; ++k) {
        const std::string_view v = view_at(s, TEXT_COLUMNS[k]);
        row.size[k] = static_cast<std::uint32_t>(v.size());
        text_.append(v);
    }
    row.taken_at = sqlite3_column_int64(s, 1);
    row.tz_offset_min = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));
    row.rotation = static_cast<std::uint8_t>(sqlite3_column_int64(s, 5) & 0xff);
    // The three HAS_ bits keep NULL apart from an empty text, as both are stored with size 0.
    row.flags = static_cast<std::uint8_t>((view_at(s, 3) == "video" ? VIDEO : 0) |
                                          (sqlite3_column_int64(s, 4) != 0 ? FAVORITE : 0) |
                                          (sqlite3_column_type(s, 7) != SQLITE_NULL ? HAS_THUMB : 0) |
                                          (sqlite3_column_type(s, 8) != SQLITE_NULL ? HAS_PREVIEW : 0) |
                                          (sqlite3_column_type(s, 9) != SQLITE_NULL ? HAS_FILENAME : 0));
    return row;
}

// `id` is still compared after `row_from` may have grown the buffer, so it must not be a view into
// `text_`, such as the ones `copy_to` passes to `keep`.
ReplicaResult<void> TimelineRows::reread(Replica& r, std::string_view id) {
    // The new row's texts go to the end of the buffer; the old ones stay unused there until the
    // next full read, which starts the buffer afresh.
    const std::size_t text_before = text_.size();
    // Stays empty when the item is deleted or absent from the replica; then its old row is removed
    // and nothing is inserted.
    std::optional<Row> fresh;
    auto done = each_row(r, TIMELINE_ITEM_SQL, {id}, [&](sqlite3_stmt* s) { fresh = row_from(s); });
    if (!done) {
        text_.resize(text_before);
        return std::unexpected(done.error());
    }
    // Takes `text_.data()` anew at each call, after the read above may have moved the buffer.
    auto id_of = [&](const Row& row) { return std::string_view(text_.data() + row.text_at, row.size[0]); };
    std::erase_if(rows_, [&](const Row& row) { return id_of(row) == id; });
    if (fresh) {
        // The timeline statement's order: newest first, ties by id (SQLite compares text bytewise,
        // as string_view does).
        const auto at = std::partition_point(rows_.begin(), rows_.end(), [&](const Row& row) {
            // True for rows that belong before the new one. For a new row at time 100 with id "b",
            // rows (200, "x") and (100, "a") stay ahead and (100, "c") follows, so it goes in at
            // index 2. The search relies on `rows_` already being in this order.
            return row.taken_at > fresh->taken_at || (row.taken_at == fresh->taken_at && id_of(row) < id);
        });
        rows_.insert(at, *fresh);
    }
    return {};
}

void TimelineRows::copy_to(std::vector<TimelineItem>& out, const std::function<bool(std::string_view id)>& keep,
                           std::vector<TimelineItem>& spare) const {
    auto set_opt = [](std::optional<std::string>& o, bool present, std::string_view v) {
        if (!present) o.reset();
        else if (o) o->assign(v);
        else o.emplace(v);
    };
    // Without a filter the final count is known; with one, reserving for the whole list could be
    // far too much.
    if (!keep) out.reserve(rows_.size());
    std::size_t kept = 0;
    for (const Row& row : rows_) {
        const char* p = text_.data() + row.text_at;
        const std::string_view id(p, row.size[0]);
        if (keep && !keep(id)) continue;
        // The rows of `out` are used up: a spare row is taken next, and a new one is made only
        // when there is none. A spare still carries its old values, so each field must be assigned
        // below.
        if (kept == out.size()) {
            if (spare.empty()) {
                out.emplace_back();
            } else {
                out.push_back(std::move(spare.back()));
                spare.pop_back();
            }
        }
        TimelineItem& t = out[kept++];
        t.id.assign(id);
        // The pointer moves on by each text's size, even for an absent one, whose size is 0;
        // skipping a step would shift the texts after it.
        p += row.size[0];
        t.placehash.assign(p, row.size[1]);
        p += row.size[1];
        set_opt(t.thumb_hash, row.flags & HAS_THUMB, {p, row.size[2]});
        p += row.size[2];
        set_opt(t.preview_hash, row.flags & HAS_PREVIEW, {p, row.size[3]});
        p += row.size[3];
        set_opt(t.filename, row.flags & HAS_FILENAME, {p, row.size[4]});
        t.taken_at = row.taken_at;
        t.tz_offset_min = row.tz_offset_min;
        t.is_video = row.flags & VIDEO;
        t.favorite = row.flags & FAVORITE;
        t.rotation = row.rotation;
    }
    // With 5 rows in `out` and 2 kept, the last three move to `spare` with their string storage,
    // and `out` ends at 2.
    while (out.size() > kept) {
        spare.push_back(std::move(out.back()));
        out.pop_back();
    }
}

std::optional<unsigned> data_version(Replica& r) {
    // The pragma starts the read of the surrounding transaction, so that the number read next
    // belongs to the state that transaction sees.
    static constexpr char PRAGMA[] = "PRAGMA data_version";
    if (!each_row(r, PRAGMA, {}, [](sqlite3_stmt*) {})) return std::nullopt;
    unsigned version = 0;
    if (sqlite3_file_control(r.conn().raw(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK)
        return std::nullopt;
    return version;
}

ReplicaResult<std::vector<TimelineItem>> load_timeline(Replica& r) {
    std::vector<TimelineItem> out;
    // An empty filter accepts each row, and the count of live items is not needed, as it equals
    // the size of the list.
    auto done = load_timeline(r, out, {});
    if (!done) return std::unexpected(done.error());
    return out;
}

// For example, `50%_a` becomes `50\%\_a`. The backslash itself must be escaped too, or it would
// act on the character after it.
std::string escape_like(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

ReplicaResult<IdSet> search_items(Replica& r, std::string_view text) {
    // The outer percent signs are added after escaping, so they alone act as wildcards: `a_b`
    // gives `%a\_b%`. An empty text gives `%%`, which matches any value that is not NULL.
    const std::string pattern = fmt::format("%{}%", escape_like(text));
    IdSet ids;
    // None of the four statements looks at `items.deleted_at`, so ids of deleted items can be in
    // the set.
    for (const char* sql : {SEARCH_FILENAME_SQL, SEARCH_TAGS_SQL, SEARCH_LABELS_SQL, SEARCH_TEXT_SQL}) {
        auto done = each_row(r, sql, {pattern}, [&](sqlite3_stmt* s) { ids.insert(text_at(s, 0)); });
        if (!done) return std::unexpected(done.error());
    }
    return ids;
}

ReplicaResult<IdSet> person_items(Replica& r, std::string_view person_id) {
    IdSet ids;
    auto done = each_row(r, PERSON_ITEMS_SQL, {person_id}, [&](sqlite3_stmt* s) { ids.insert(text_at(s, 0)); });
    if (!done) return std::unexpected(done.error());
    return ids;
}

std::optional<std::int64_t> others_data_version(Replica& r) {
    std::optional<std::int64_t> version;
    if (!each_row(r, "PRAGMA data_version", {}, [&](sqlite3_stmt* s) { version = sqlite3_column_int64(s, 0); }))
        return std::nullopt;
    return version;
}

ReplicaResult<std::vector<std::pair<std::string, std::string>>> tags_of_item(Replica& r, std::string_view item_id) {
    std::vector<std::pair<std::string, std::string>> tags;
    auto done = each_row(r, TAGS_OF_ITEM_SQL, {item_id},
                         [&](sqlite3_stmt* s) { tags.emplace_back(text_at(s, 0), text_at(s, 1)); });
    if (!done) return std::unexpected(done.error());
    return tags;
}

ReplicaResult<ItemTags> item_tags(Replica& r) {
    ItemTags tags;
    // Rows arrive by tag name across all items, so appending leaves each item's list in that order
    // too. An item without live tags gets no entry in the map.
    auto done = each_row(r, ITEM_TAGS_SQL, {}, [&](sqlite3_stmt* s) {
        tags[text_at(s, 0)].emplace_back(text_at(s, 1), text_at(s, 2));
    });
    if (!done) return std::unexpected(done.error());
    return tags;
}

ReplicaResult<std::vector<AlbumSummary>> albums_with_counts(Replica& r) {
    std::vector<AlbumSummary> out;
    auto done = each_row(r, ALBUMS_SQL, {}, [&](sqlite3_stmt* s) {
        out.push_back({text_at(s, 0), text_at(s, 1), sqlite3_column_int64(s, 2)});
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

ReplicaResult<std::vector<PersonSummary>> people(Replica& r) {
    std::vector<PersonSummary> out;
    auto done = each_row(r, PEOPLE_SQL, {}, [&](sqlite3_stmt* s) {
        out.push_back({text_at(s, 0), sqlite3_column_int64(s, 1), text_at(s, 2)});
    });
    if (!done) return std::unexpected(done.error());
    return out;
}

std::optional<std::string> tag_id_by_name(Replica& r, std::string_view owner, std::string_view name) {
    std::optional<std::string> id;
    auto done = each_row(r, TAG_BY_NAME_SQL, {owner, name}, [&](sqlite3_stmt* s) {
        // Keeps the first row. The statement has no ORDER BY, so if several tags matched, which
        // one comes first would be up to SQLite.
        if (!id) id = text_at(s, 0);
    });
    if (!done) return std::nullopt;
    return id;
}

std::span<const NamedStatement> library_statements() { return STATEMENTS; }

std::int64_t local_day(std::int64_t taken_at, std::int32_t tz_offset_min) {
    // 64 bits for every real time; 128 (a slow division) only where the sum leaves that range.
    std::int64_t local64 = 0;
    // The builtin returns true on overflow. C++ division rounds toward zero, so a negative
    // remainder takes one day off: -1 second gives 0 - 1 = day -1, not day 0. With 82800 (23:00)
    // and an offset of 120 minutes the sum is 90000, which is day 1.
    if (!__builtin_add_overflow(taken_at, std::int64_t{tz_offset_min} * 60, &local64))
        return local64 / 86400 - (local64 % 86400 < 0 ? 1 : 0);
    const __int128 local = static_cast<__int128>(taken_at) + static_cast<__int128>(tz_offset_min) * 60;
    __int128 day = local / 86400;
    if (local % 86400 < 0) --day;
    // The day fits 64 bits again, since dividing by 86400 brings the sum far below their limit.
    return static_cast<std::int64_t>(day);
}

std::string day_heading(std::int64_t day) {
    // The calendar's range: 262144 BCE-ish to 262143 CE, as days from 1970-01-01.
    constexpr std::int64_t MIN_DAY = -96465658;  // -262144-01-01
    constexpr std::int64_t MAX_DAY = 95026601;   // 262143-12-31
    // Checked before the conversion, so that `civil_from_days` gets only days inside the range.
    if (day < MIN_DAY || day > MAX_DAY) return fmt::format("day {}", day);
    const auto [y, m, d] = common::civil_from_days(day);
    static constexpr const char* WEEKDAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // from 1970-01-01
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The second modulo keeps the index in 0..6 for days before 1970: day -1 gives -1, then 6,
    // "Wed". Day 19725 also gives 6, for "Wed, 3 Jan 2024".
    const std::int64_t wd = ((day % 7) + 7) % 7;
    // Four digits, zero-padded; years outside 0..9999 carry their sign.
    const char* sign = y < 0 ? "-" : y > 9999 ? "+" : "";
    // The year is printed without its own sign so that the padding counts digits alone: -44 gives
    // "-0044", 10000 gives "+10000".
    return fmt::format("{}, {} {} {}{:04}", WEEKDAYS[wd], d, MONTHS[m - 1], sign, y < 0 ? -y : y);
}

// Only neighbouring rows are merged. Rows are ordered by UTC time while days are local, so
// differing offsets can bring a day back: days 5, 5, 4, 5 give three groups, starting at rows 0, 2
// and 3.
std::vector<DayGroup> day_groups(std::span<const TimelineItem> timeline) {
    std::vector<DayGroup> groups;
    std::int64_t group_day = 0;
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const std::int64_t day = local_day(timeline[i].taken_at, timeline[i].tz_offset_min);
        // The check for an empty list is needed because `group_day` starts at 0, which is a real
        // day, 1970-01-01.
        if (!groups.empty() && day == group_day) {
            ++groups.back().count;
            continue;
        }
        groups.push_back({day_heading(day), i, 1});
        group_day = day;
    }
    return groups;
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    // The even length also keeps `text[i + 1]` in range below. An empty text passes and gives an
    // empty vector, not none.
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace pixorafe::state
