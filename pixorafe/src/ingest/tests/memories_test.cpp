// Memories from the items' own local times, the same in every time zone and locale.

#include <clocale>
#include <cstdlib>
#include <ctime>

#include "detect_support.hpp"
#include "pixorafe/ingest/memories.hpp"

namespace {

using namespace pixorafe::ingest::memories;

// Seconds since the epoch of a UTC date and time.
std::int64_t at(int y, int mo, int d, int h = 12, int mi = 0) {
    // Seconds and the daylight flag stay zero, and timegm reads the fields as UTC, where mktime
    // would apply the machine's zone and shift each expected day.
    std::tm t{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

// tz is the item's offset from UTC in minutes: an item at 22:00 UTC with 60 has the local time
// 23:00. Leaving out both coordinates makes an item without a place.
MemoryItem item(std::string id, std::int64_t t, std::optional<double> lat = {}, std::optional<double> lon = {},
                std::int32_t tz = 0) {
    return MemoryItem{std::move(id), t, tz, lat, lon};
}

using Ids = std::vector<std::string>;

// One table row. The order of want matters, since the result is compared as a vector: earlier
// first days come first.
struct Case {
    const char* name;
    std::vector<MemoryItem> items;
    std::vector<Memory> want;  // checked by title, kind and ids
};

// The rows pin the rules for runs: a gap of up to 129600 s (36 hours) keeps two items together, a
// lone item makes no memory, and items with equal times are ordered by id, so "b" and "a" at 09:00
// come out as a, b.
std::vector<Case> cases() {
    // Taken at 10:00 so that 36 hours later is 22:00 on 6 March, still the next day: the run that
    // just holds together spans d5 to d5 + 1.
    const auto t = at(2024, 3, 5, 10);
    // Days are counted from the epoch, and the division drops the 10 hours: 5 March 2024 is day
    // 19787. It also holds only for times from 1970 on; 23:00 on 31 December 1969 is -3600 s and
    // belongs to day -1, which is why that row writes its days out.
    const std::int64_t d5 = t / 86400;
    // The rows with places separate trips from events. Going from 47.05 to 48.4 degrees north is
    // 1.35 degrees, about 150 km, and t2 joins that trip without a place of its own, while a
    // single day stays an event even 500 km away. A same-day group needs at least three items and
    // more than one year: two items give nothing, and three of one year give just their event.
    // Days beyond the calendar are titled by their bare number.
    return {
        {"nothing", {}, {}},
        {"129600 s keeps a run", {item("a", t), item("b", t + 129600)}, {{"5\u20136 Mar 2024", {"a", "b"}, d5, d5 + 1, MemoryKind::Event}}},
        {"129601 s splits it", {item("a", t), item("b", t + 129601)}, {}},
        {"one day", {item("b", at(2024, 3, 5, 9)), item("a", at(2024, 3, 5, 9))},
         {{"5 Mar 2024", {"a", "b"}, d5, d5, MemoryKind::Event}}},
        {"23:00 and 01:00 local, across midnight in UTC+1",
         {item("a", at(2024, 3, 4, 22), {}, {}, 60), item("b", at(2024, 3, 5, 0), {}, {}, 60)},
         {{"4\u20135 Mar 2024", {"a", "b"}, d5 - 1, d5, MemoryKind::Event}}},
        {"other month", {item("a", at(2024, 3, 30)), item("b", at(2024, 3, 31)), item("c", at(2024, 4, 1)), item("d", at(2024, 4, 2))},
         {{"30 Mar\u20132 Apr 2024", {"a", "b", "c", "d"}, at(2024, 3, 30) / 86400, at(2024, 4, 2) / 86400, MemoryKind::Event}}},
        {"other year", {item("a", at(2023, 12, 30)), item("b", at(2023, 12, 31)), item("c", at(2024, 1, 1)), item("d", at(2024, 1, 2))},
         {{"30 Dec 2023\u20132 Jan 2024", {"a", "b", "c", "d"}, at(2023, 12, 30) / 86400, at(2024, 1, 2) / 86400, MemoryKind::Event}}},
        // Home is the pair of items at 47.0 N; the run three days later is about 150 km north.
        {"trip 150 km away",
         {item("h1", at(2020, 1, 1), 47.05, 8.05), item("h2", at(2020, 6, 1), 47.05, 8.05), item("h3", at(2021, 1, 1), 47.05, 8.05),
          item("t1", at(2024, 3, 5), 48.4, 8.05), item("t2", at(2024, 3, 6)), item("t3", at(2024, 3, 7), 48.4, 8.05)},
         {{"5\u20137 Mar 2024", {"t1", "t2", "t3"}, d5, d5 + 2, MemoryKind::Trip}}},
        {"no located item in the run",
         {item("h1", at(2020, 1, 1), 47.05, 8.05), item("t1", at(2024, 3, 5)), item("t2", at(2024, 3, 6))},
         {{"5\u20136 Mar 2024", {"t1", "t2"}, d5, d5 + 1, MemoryKind::Event}}},
        {"nothing located at all", {item("t1", at(2024, 3, 5)), item("t2", at(2024, 3, 6))},
         {{"5\u20136 Mar 2024", {"t1", "t2"}, d5, d5 + 1, MemoryKind::Event}}},
        {"single day 500 km away",
         {item("h1", at(2020, 1, 1), 47.05, 8.05), item("h2", at(2020, 6, 1), 47.05, 8.05),
          item("t1", at(2024, 3, 5, 9), 51.55, 8.05), item("t2", at(2024, 3, 5, 18), 51.55, 8.05)},
         {{"5 Mar 2024", {"t1", "t2"}, d5, d5, MemoryKind::Event}}},
        {"same day in other years",
         {item("x", at(2019, 3, 5, 8)), item("w", at(2019, 3, 5, 8)), item("y", at(2024, 3, 5, 8)), item("z", at(2024, 6, 1))},
         {{"5 Mar 2019", {"w", "x"}, at(2019, 3, 5) / 86400, at(2019, 3, 5) / 86400, MemoryKind::Event},
          {"5 Mar (2019, 2024)", {"w", "x", "y"}, at(2019, 3, 5) / 86400, d5, MemoryKind::OnThisDay}}},
        {"only two items", {item("x", at(2019, 3, 5)), item("y", at(2024, 3, 5))}, {}},
        {"three items of one year", {item("x", at(2019, 3, 5)), item("y", at(2019, 3, 5, 13)), item("z", at(2019, 3, 5, 14))},
         {{"5 Mar 2019", {"x", "y", "z"}, at(2019, 3, 5) / 86400, at(2019, 3, 5) / 86400, MemoryKind::Event}}},
        {"29 February", {item("a", at(2016, 2, 29)), item("b", at(2020, 2, 29)), item("c", at(2024, 2, 29))},
         {{"29 Feb (2016, 2020, 2024)", {"a", "b", "c"}, at(2016, 2, 29) / 86400, at(2024, 2, 29) / 86400, MemoryKind::OnThisDay}}},
        // An event and a same-day group starting on the same day: the event comes first.
        {"event and on-this-day with equal days",
         {item("a", at(2023, 3, 5)), item("b", at(2023, 3, 5, 13)), item("c", at(2024, 3, 5))},
         {{"5 Mar 2023", {"a", "b"}, at(2023, 3, 5) / 86400, at(2023, 3, 5) / 86400, MemoryKind::Event},
          {"5 Mar (2023, 2024)", {"a", "b", "c"}, at(2023, 3, 5) / 86400, d5, MemoryKind::OnThisDay}}},
        {"before 1970", {item("a", at(1969, 12, 31, 23)), item("b", at(1970, 1, 1, 1))},
         {{"31 Dec 1969\u20131 Jan 1970", {"a", "b"}, -1, 0, MemoryKind::Event}}},
        {"outside the calendar", {item("a", std::int64_t{1} << 60), item("b", (std::int64_t{1} << 60) + 5)},
         {{fmt::format("day {}", (std::int64_t{1} << 60) / 86400), {"a", "b"}, (std::int64_t{1} << 60) / 86400,
           (std::int64_t{1} << 60) / 86400, MemoryKind::Event}}},
    };
}

void run_table() {
    for (const auto& c : cases()) {
        // The first call passes the row's own vector and the second a temporary copy, whose ids
        // may be moved out. Both must give the same memories, and the row stays whole for the
        // comparison.
        EXPECT_EQ(build_memories(c.items), c.want) << c.name;
        EXPECT_EQ(build_memories(std::vector(c.items)), c.want) << c.name << " (ids moved)";
    }
}

TEST(Memories, Table) { run_table(); }

TEST(Memories, SameInAnotherTimeZoneAndLocale) {
    const char* old_tz = std::getenv("TZ");
    // Copied before setenv, which may overwrite or free the text that getenv pointed to.
    // Afterwards old_tz serves just to tell whether TZ was set at all.
    std::string saved = old_tz ? old_tz : "";
    // Auckland is 13 hours ahead of UTC in early March, so noon UTC on the 5th is already 01:00 on
    // the 6th there. Any use of the machine's local time would move days and titles.
    setenv("TZ", "Pacific/Auckland", 1);
    // Makes the C library take up the changed TZ; it is needed again after the restore below, or
    // later tests would run with the Auckland rules.
    tzset();
    std::setlocale(LC_ALL, "C.UTF-8");
    run_table();
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    std::setlocale(LC_ALL, "C");
}

TEST(Memories, HomeCells) {
    // Cells are a tenth of a degree and round down, not towards zero: -338.7 becomes -339. NaN
    // falls into cell 0, and a value too large for the integer is held at its maximum instead of
    // overflowing.
    EXPECT_EQ(grid_cell(-33.87), -339);
    EXPECT_EQ(grid_cell(std::nan("")), 0);
    EXPECT_EQ(grid_cell(1e300), std::numeric_limits<std::int64_t>::max());
    std::vector<MemoryItem> items;
    // Five items each in two neighbouring cells, longitudes 0.85 and 0.75, make a tie. The lower
    // cell has to win although an item of the other one is added first each time.
    for (int k = 0; k < 5; ++k) {
        items.push_back(item(fmt::format("e{}", k), k, 4.75, 0.85));
        items.push_back(item(fmt::format("w{}", k), k, 4.75, 0.75));
    }
    auto home = home_of(items);
    ASSERT_TRUE(home);
    EXPECT_NEAR(home->first, 4.75, 1e-12);
    EXPECT_NEAR(home->second, 0.75, 1e-12);
    // A latitude without a longitude is no place, so there is nothing to make a home from.
    EXPECT_FALSE(home_of({item("a", 0, 1.0, std::nullopt)}));
    // The time outside the calendar yields no year and is passed over. The last item is at 23:00
    // UTC on 31 December 1969, but its 120 minutes make that 01:00 on 1 January, so it counts for
    // 1970.
    EXPECT_EQ(item_years(std::vector<MemoryItem>{item("a", at(2019, 1, 1)), item("b", std::int64_t{1} << 60),
                                                 item("c", at(1969, 12, 31, 23, 0), {}, {}, 120)}),
              (std::vector<std::int32_t>{2019, 1970}));
}

TEST(Memories, LoadFromReplica) {
    detect_test::ReplicaDir db;
    // With its offset of 60 minutes this item is at 10:00 local time, the same day as b; the third
    // row is marked deleted and must not appear in the event.
    db.add({.id = "a", .taken_at = at(2024, 3, 5, 9), .tz = 60});
    db.add({.id = "b", .taken_at = at(2024, 3, 5, 10)});
    db.add({.id = "gone", .taken_at = at(2024, 3, 5, 11), .deleted_at = 1});
    auto m = load_memories(db.r());
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::vector<Memory>{{"5 Mar 2024", {"a", "b"}, at(2024, 3, 5) / 86400, at(2024, 3, 5) / 86400,
                                         MemoryKind::Event}}));
    // Without the table the query fails, and that has to come back as an error, not as an empty
    // list of memories.
    db.exec("DROP TABLE items");
    EXPECT_FALSE(load_memories(db.r()));
}

}  // namespace
