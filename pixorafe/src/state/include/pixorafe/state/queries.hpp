#pragma once
// The library queries behind the screens: what the App's reload reads from its replica. Every
// statement is fixed text prepared once per connection; values are always bound.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pixorafe/sync/replica/replica.hpp"

struct sqlite3_stmt;

namespace pixorafe::state {

using sync::replica::Replica;
using sync::replica::ReplicaError;
using sync::replica::ReplicaResult;

// One row of the timeline.
struct TimelineItem {
    std::string id;
    std::int64_t taken_at = 0;       // seconds since the Unix epoch, UTC
    std::int32_t tz_offset_min = 0;  // minutes east of UTC; NULL reads as 0
    bool is_video = false;           // kind is "video"
    bool favorite = false;
    std::uint8_t rotation = 0;  // quarter turns (the stored integer's low 8 bits)
    std::string placehash;
    std::optional<std::string> thumb_hash;
    std::optional<std::string> preview_hash;
    std::optional<std::string> filename;

    friend bool operator==(const TimelineItem&, const TimelineItem&) = default;
};

// A run of consecutive timeline rows of one local day.
struct DayGroup {
    std::string heading;    // "Wed, 3 Jan 2024", or "day {}" past the calendar
    std::size_t first = 0;  // index of the group's first row
    std::size_t count = 0;

    friend bool operator==(const DayGroup&, const DayGroup&) = default;
};

struct AlbumSummary {
    std::string id;
    std::string title;
    std::int64_t item_count = 0;  // live album items

    friend bool operator==(const AlbumSummary&, const AlbumSummary&) = default;
};

struct PersonSummary {
    std::string person_id;
    std::int64_t item_count = 0;  // distinct items showing the person
    std::string first_item;       // the smallest of those item ids

    friend bool operator==(const PersonSummary&, const PersonSummary&) = default;
};

// Hashes ids held as text or looked up as a view, so that a row's id is checked without a copy.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;
// Item id → its live tags as (tag id, tag name), by tag name then tag id.
using ItemTags = std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Live items, newest first (ties by id).
ReplicaResult<std::vector<TimelineItem>> load_timeline(Replica& r);
// The same rows into `rows`, keeping only those whose id `keep` accepts (all without one); the
// rows already there lend their storage, so a reload over a like list allocates next to nothing.
// Gives the number of live items before `keep`; on failure `rows` is left empty.
ReplicaResult<std::size_t> load_timeline(Replica& r, std::vector<TimelineItem>& rows,
                                         const std::function<bool(std::string_view id)>& keep);
// The live items as the timeline statement gives them, kept compactly between reloads (every
// text side by side in one buffer), so that a reload over an unchanged replica filters them again
// instead of stepping the statement.
class TimelineRows {
public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void clear() {
        rows_.clear();
        text_.clear();
    }
    // The rows whose id `keep` accepts (all without one), in order, into `out`. The rows already
    // in `out`, then those of `spare`, lend their storage; rows left over go to `spare`, so that a
    // short list after a long one keeps the long one's storage for the next.
    void copy_to(std::vector<TimelineItem>& out, const std::function<bool(std::string_view id)>& keep,
                 std::vector<TimelineItem>& spare) const;

    // Reads one item's row again: it leaves the list, and comes back at its place when live.
    // On failure the list is left as it was.
    ReplicaResult<void> reread(Replica& r, std::string_view id);

private:
    friend ReplicaResult<void> load_timeline_rows(Replica& r, TimelineRows& out);
    // A row's texts follow each other from `text_at`: id, placehash, thumb, preview, file name.
    struct Row {
        std::size_t text_at = 0;
        std::uint32_t size[5] = {};
        std::int64_t taken_at = 0;
        std::int32_t tz_offset_min = 0;
        std::uint8_t rotation = 0;
        std::uint8_t flags = 0;  // the bits below
    };
    // The current row of a timeline statement, its texts appended to `text_`.
    Row row_from(sqlite3_stmt* s);
    static constexpr std::uint8_t VIDEO = 1, FAVORITE = 2, HAS_THUMB = 4, HAS_PREVIEW = 8, HAS_FILENAME = 16;
    std::vector<Row> rows_;
    std::string text_;
};

// Steps the timeline statement into `out` (emptied first); on failure `out` is left empty.
ReplicaResult<void> load_timeline_rows(Replica& r, TimelineRows& out);

// A number that changes whenever the replica's file changes, through this connection or any
// other; read inside a transaction, it names the state that transaction sees. None when SQLite
// cannot tell.
std::optional<unsigned> data_version(Replica& r);
// SQLite's "PRAGMA data_version": it changes only when another connection commits, never for
// this connection's own writes. None when the pragma fails.
std::optional<std::int64_t> others_data_version(Replica& r);

// Ids of items whose file name, live tag name, label or recognised text contains `text`
// (SQLite LIKE: ASCII letters in either case; %, _ and \ literally).
ReplicaResult<IdSet> search_items(Replica& r, std::string_view text);
// Ids of items showing the person.
ReplicaResult<IdSet> person_items(Replica& r, std::string_view person_id);
ReplicaResult<ItemTags> item_tags(Replica& r);
// One item's live tags, in the order `item_tags` gives them.
ReplicaResult<std::vector<std::pair<std::string, std::string>>> tags_of_item(Replica& r, std::string_view item_id);
// Live albums by title then id, with their live item counts.
ReplicaResult<std::vector<AlbumSummary>> albums_with_counts(Replica& r);
// People by item count (most first), then id.
ReplicaResult<std::vector<PersonSummary>> people(Replica& r);
// The id of the owner's live tag with exactly this name; none also when the query fails.
std::optional<std::string> tag_id_by_name(Replica& r, std::string_view owner, std::string_view name);

// Groups consecutive rows of one local day (taken_at plus the offset, floored to days).
std::vector<DayGroup> day_groups(std::span<const TimelineItem> timeline);
// The heading of a day counted from 1970-01-01: "%a, %-d %b %Y" in English, or "day {}" when
// the day lies outside the calendar's range (years -262144 to 262143).
std::string day_heading(std::int64_t day);
// The local day of a row, floored; exact for every stored time and offset.
std::int64_t local_day(std::int64_t taken_at, std::int32_t tz_offset_min);

// Bytes of a text of hex digit pairs (either case); none for an odd length or a bad pair.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A backslash before every %, _ and \ (the search's LIKE ... ESCAPE '\').
std::string escape_like(std::string_view text);

// The fixed statements above, by the operation that runs them (the search has four): what a
// query plan check or a benchmark reference runs, word for word.
struct NamedStatement {
    std::string_view operation;
    const char* sql;
};
std::span<const NamedStatement> library_statements();

}  // namespace pixorafe::state
