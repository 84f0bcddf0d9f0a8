/*
 * Turns dated, optionally located items into memories: runs of items close together in time, and
 * groups taken on the same calendar day in different years. load_memories reads the undeleted rows
 * and hands them to build by way of build_memories. There the items are put in local-time order
 * once, and both the run pass and the calendar-day pass walk that order. A run becomes a trip
 * rather than an event when it lies far enough from the home that home_of derives from the same
 * items. Day numbers count from 1970-01-01 in each item's own local time, and date_of turns them
 * into dates for titles and buckets.
 */
#include "pixorafe/ingest/memories.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <tuple>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/civil_date.hpp"
#include <fmt/ranges.h>

namespace pixorafe::ingest::memories {

namespace {

using Item = const MemoryItem*;

struct Date {
    std::int32_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// The calendar's range as the standard date library has it.
constexpr std::int64_t MIN_YEAR = -32767, MAX_YEAR = 32767;

// Days since 1970-01-01 to a proleptic Gregorian date, without any time zone.
std::optional<Date> date_of(std::int64_t days) {
    // Beyond about ±12 million days the year leaves the calendar's range anyway.
    if (days < -20'000'000 || days > 20'000'000) return std::nullopt;
    const auto [y, m, d] = common::civil_from_days(days);
    if (y < MIN_YEAR || y > MAX_YEAR) return std::nullopt;
    return Date{static_cast<std::int32_t>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Indexing MONTHS relies on the month being 1..12, which date_of and the bucket arithmetic in
// build both keep.
std::string d_b(const Date& d) { return fmt::format("{} {}", d.day, MONTHS[d.month - 1]); }
std::string d_b_y(const Date& d) { return fmt::format("{} {} {}", d.day, MONTHS[d.month - 1], d.year); }

constexpr const char* DASH = "\u2013";

// Shifts the timestamp by the item's own offset: 1000 with an offset of 120 minutes gives 8200.
// The offset adds at most about 1.3e11 seconds, so an overflow needs a timestamp already near a
// limit, and its sign tells which limit to saturate to.
std::int64_t local_time(const MemoryItem& i) {
    std::int64_t t = 0;
    if (__builtin_add_overflow(i.taken_at, std::int64_t{i.tz_offset_min} * 60, &t))
        t = i.taken_at < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return t;
}

// Integer division truncates towards zero, which would put the second before 1970 on day 0.
// Stepping down when the signs differ gives floor_div(-1, 86400) == -1, so each day covers exactly
// 86400 seconds on both sides of the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::int64_t local_day(const MemoryItem& i) { return floor_div(local_time(i), 86400); }

// Converting an out-of-range double to an integer is undefined, so the limits are tested first.
// The constant is 2^63: the upper test includes it because it does not fit, while the lower one
// lets -2^63 through because it does. NaN becomes 0.
std::int64_t saturating_floor(double v) {
    if (std::isnan(v)) return 0;
    const double f = std::floor(v);
    if (f >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (f < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

bool located(const MemoryItem& i) { return i.lat && i.lon; }

// Compares the bit patterns as integers. For negative values all bits but the sign are flipped, so
// that larger magnitudes sort lower. Unlike plain <, this also gives NaN a fixed place, which
// keeps the ordering valid for std::sort.
bool total_less(double a, double b) {
    auto key = [](double d) {
        const auto i = std::bit_cast<std::int64_t>(d);
        return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
    };
    return key(a) < key(b);
}

// Sorts `v` in place.
double median(std::vector<double>& v) {
    // The vector must not be empty, since the even branch would then index before its start. {20,
    // 1, 10, 3} sorts to {1, 3, 10, 20} and gives 6.5.
    std::sort(v.begin(), v.end(), total_less);
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Haversine great-circle distance on a sphere. The factor 12742 is the Earth's mean diameter in
// kilometres, so the formula's doubling is already in it; one degree of latitude comes to about
// 111 km.
double distance_km(double lat1, double lon1, double lat2, double lon2) {
    constexpr double RAD = 0.017453292519943295;
    const double p1 = lat1 * RAD, p2 = lat2 * RAD, dl = (lon1 - lon2) * RAD;
    const double s1 = std::sin((p1 - p2) / 2), s2 = std::sin(dl / 2);
    const double a = s1 * s1 + std::cos(p2) * std::cos(p1) * s2 * s2;
    return std::asin(std::sqrt(a)) * 12742.0;
}

// Leaves out the parts both ends share: "3–5 Mar 2024", "30 Mar–2 Apr 2024", "30 Dec 2023–2 Jan
// 2024". A day outside the calendar's range falls back to raw day numbers, so a title is produced
// for every input.
std::string run_title(std::int64_t start, std::int64_t end) {
    const auto a = date_of(start);
    if (!a) return fmt::format("day {}", start);
    const auto b = date_of(end);
    if (!b) return fmt::format("day {}{}{}", start, DASH, end);
    if (a->year == b->year && a->month == b->month && a->day == b->day) return d_b_y(*a);
    if (a->year == b->year && a->month == b->month) return fmt::format("{}{}{}", a->day, DASH, d_b_y(*b));
    if (a->year == b->year) return fmt::format("{}{}{}", d_b(*a), DASH, d_b_y(*b));
    return fmt::format("{}{}{}", d_b_y(*a), DASH, d_b_y(*b));
}

}  // namespace

// Gives one year per datable item in input order, repeats included. Items outside the calendar's
// range are skipped, so positions in the result need not match positions in the input.
std::vector<std::int32_t> item_years(const std::vector<Item>& items) {
    std::vector<std::int32_t> out;
    for (Item i : items)
        if (auto d = date_of(local_day(*i))) out.push_back(d->year);
    return out;
}

std::vector<std::int32_t> item_years(const std::vector<MemoryItem>& items) {
    std::vector<Item> refs;
    for (const auto& i : items) refs.push_back(&i);
    return item_years(refs);
}

// Flooring keeps the cells on either side of zero apart: 0.05 falls in cell 0 and -0.05 in cell
// -1, where truncation would merge them.
std::int64_t grid_cell(double degrees) { return saturating_floor(degrees / 0.1); }

// Empty when no item has both coordinates; build then classes no run as a trip.
std::optional<std::pair<double, double>> home_of(const std::vector<MemoryItem>& items) {
    // The centre of the fullest 0.1° cell; ties go to the smaller latitude, then longitude cell.
    std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, std::uint64_t>> cells;
    for (const auto& i : items)
        if (located(i)) ++cells[grid_cell(*i.lat)][grid_cell(*i.lon)];
    std::optional<std::pair<double, double>> home;
    {
        std::optional<std::tuple<std::uint64_t, std::int64_t, std::int64_t>> best;
        for (const auto& [la, row] : cells)
            for (const auto& [lo, n] : row) {
                // The tie-break on the cell pair makes the result independent of the hash maps'
                // iteration order.
                if (!best || n > std::get<0>(*best) ||
                    (n == std::get<0>(*best) && std::pair(la, lo) < std::pair(std::get<1>(*best), std::get<2>(*best))))
                    best = std::tuple(n, la, lo);
            }
        // Half a cell is added to get from the cell's lower edge to its centre: cell 488 becomes
        // 48.85.
        if (best)
            home = std::pair((static_cast<double>(std::get<1>(*best)) + 0.5) * 0.1,
                             (static_cast<double>(std::get<2>(*best)) + 0.5) * 0.1);
    }
    return home;
}

namespace {

// With `owned` (the same vector as `items`, given up by the caller), each id's last use moves it
// rather than copying: every item sits in at most one calendar-day group, the last pass to read ids.
std::vector<Memory> build(const std::vector<MemoryItem>& items, std::vector<MemoryItem>* owned) {
    const auto home = home_of(items);

    // Local times are worked out once and sorted beside their items, so that the sort reads
    // neither the items nor their ids unless two times are equal.
    struct Timed {
        std::int64_t t;
        Item item;
    };
    std::vector<Timed> ordered;
    ordered.reserve(items.size());
    for (const auto& i : items) ordered.push_back({local_time(i), &i});
    std::sort(ordered.begin(), ordered.end(), [](const Timed& a, const Timed& b) {
        if (a.t != b.t) return a.t < b.t;
        return a.item->id < b.item->id;
    });

    std::vector<Memory> out;
    std::vector<double> lats, lons;
    // Takes the half-open range [from, to) of `ordered`; a single item makes no memory.
    auto close_run = [&](std::size_t from, std::size_t to) {
        if (to - from < 2) return;
        Memory m;
        m.start_day = floor_div(ordered[from].t, 86400);
        m.end_day = floor_div(ordered[to - 1].t, 86400);
        m.kind = MemoryKind::Event;
        lats.clear();
        lons.clear();
        m.item_ids.reserve(to - from);
        for (std::size_t k = from; k < to; ++k) {
            const Item i = ordered[k].item;
            // Copied even when the items are owned, because the calendar-day pass below still
            // reads the ids.
            m.item_ids.push_back(i->id);
            if (located(*i)) {
                lats.push_back(*i->lat);
                lons.push_back(*i->lon);
            }
        }
        // The range must touch at least two local days. Medians keep a few stray coordinates from
        // deciding the outcome, and the emptiness check protects median; `lons` is filled in step
        // with `lats`.
        if (m.end_day > m.start_day && !lats.empty() && home &&
            distance_km(home->first, home->second, median(lats), median(lons)) > TRIP_KM)
            m.kind = MemoryKind::Trip;
        m.title = run_title(m.start_day, m.end_day);
        out.push_back(std::move(m));
    };
    std::size_t start = 0;
    // Runs one step past the last index so that the final run is closed too. With no items the
    // body is never entered.
    for (std::size_t k = 1; k <= ordered.size(); ++k) {
        if (k == ordered.size()) {
            close_run(start, k);
            break;
        }
        // Saturated times can lie almost 2^64 apart, more than a 64-bit difference can hold.
        const __int128 gap = static_cast<__int128>(ordered[k].t) - ordered[k - 1].t;
        // A gap of exactly RUN_GAP_SECONDS stays within the run. Only neighbours are compared, so
        // a run's total length has no limit.
        if (gap > RUN_GAP_SECONDS) {
            close_run(start, k);
            start = k;
        }
    }

    // The same calendar day in other years: one bucket per (month, day), in that order.
    struct Dated {
        Item item;
        std::int64_t day;
        std::int32_t year;
    };
    // Every month gets 31 slots, so 29 February is slot 1 * 31 + 28 = 59, and slots for dates that
    // do not exist stay empty.
    std::array<std::vector<Dated>, 12 * 31> days;
    for (const auto& [t, i] : ordered) {  // already in local-time order
        const std::int64_t day = floor_div(t, 86400);
        if (auto d = date_of(day)) days[(d->month - 1) * 31 + (d->day - 1)].push_back({i, day, d->year});
    }
    std::vector<std::int32_t> years;
    for (std::size_t b = 0; b < days.size(); ++b) {
        const auto& group = days[b];
        if (group.size() < 3) continue;
        years.clear();
        for (const auto& g : group) years.push_back(g.year);
        std::sort(years.begin(), years.end());
        years.erase(std::unique(years.begin(), years.end()), years.end());
        if (years.size() < 2) continue;
        Memory m;
        // Undoes the slot arithmetic: 59 / 31 + 1 is month 2 and 59 % 31 + 1 is day 29. d_b prints
        // no year, so the 2024 never shows.
        m.title = fmt::format("{} ({})",
                              d_b(Date{2024, static_cast<unsigned>(b / 31 + 1), static_cast<unsigned>(b % 31 + 1)}),
                              fmt::join(years, ", "));
        m.start_day = m.end_day = group.front().day;
        m.item_ids.reserve(group.size());
        for (const auto& g : group) {
            m.start_day = std::min(m.start_day, g.day);
            m.end_day = std::max(m.end_day, g.day);
            // The item pointers point into `items`, so the pointer difference is the item's index
            // in `owned`. This holds only while both name the same vector.
            if (owned) m.item_ids.push_back(std::move((*owned)[static_cast<std::size_t>(g.item - items.data())].id));
            else m.item_ids.push_back(g.item->id);
        }
        m.kind = MemoryKind::OnThisDay;
        out.push_back(std::move(m));
    }

    // Ending the key with the ids gives a repeatable order even for memories with equal days, kind
    // and title.
    std::sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
        return std::tie(a.start_day, a.end_day, a.kind, a.title, a.item_ids) <
               std::tie(b.start_day, b.end_day, b.kind, b.title, b.item_ids);
    });
    return out;
}

}  // namespace

std::vector<Memory> build_memories(const std::vector<MemoryItem>& items) { return build(items, nullptr); }

// A named rvalue reference is an lvalue, so both arguments refer to the caller's vector, whose
// grouped ids are left moved-from.
std::vector<Memory> build_memories(std::vector<MemoryItem>&& items) { return build(items, &items); }

std::expected<std::vector<Memory>, sqlite_migrate::SqliteFailure> load_memories(sync::replica::Replica& replica) {
    // Prepared once per replica connection: the library reload runs this on every refresh.
    static constexpr const char SQL[] = "SELECT id, taken_at, tz_offset_min, lat, lon FROM items WHERE deleted_at IS NULL";
    auto st = replica.cached(SQL);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = (*st)->raw();
    // SQLite reads a NULL column as 0.0, a real coordinate, so NULL is told apart first.
    auto opt_double = [s](int col) -> std::optional<double> {
        if (sqlite3_column_type(s, col) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_double(s, col);
    };
    std::vector<MemoryItem> items;
    for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        MemoryItem& i = items.emplace_back();
        // The column text is valid only until the next step, hence the copy. The length is asked
        // for after the text so that it matches the UTF-8 form; a NULL id leaves the string empty.
        if (const auto* id = sqlite3_column_text(s, 0))
            i.id.assign(reinterpret_cast<const char*>(id), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
        i.taken_at = sqlite3_column_int64(s, 1);
        i.tz_offset_min = static_cast<std::int32_t>(sqlite3_column_int64(s, 2));  // NULL reads as 0
        i.lat = opt_double(3);
        i.lon = opt_double(4);
    }
    return build_memories(std::move(items));
}

}  // namespace pixorafe::ingest::memories
