#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pixorafe/state/queries.hpp"

namespace {

using namespace pixorafe::state;

TimelineItem at(std::string id, std::int64_t taken_at, std::int32_t offset = 0) {
    TimelineItem t;
    t.id = std::move(id);
    t.taken_at = taken_at;
    t.tz_offset_min = offset;
    return t;
}

constexpr std::int64_t JAN_2_2024_2330 = 1704238200;  // 2024-01-02 23:30 UTC

TEST(DayGroups, HeadingsAndRuns) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::vector<TimelineItem> rows;
        std::vector<DayGroup> groups;
    } cases[] = {
        {"an hour east moves 23:30 UTC into the next day",
         {at("a", JAN_2_2024_2330, 60)},
         {{"Wed, 3 Jan 2024", 0, 1}}},
        {"no offset groups by the UTC day",
         {at("a", JAN_2_2024_2330), at("b", JAN_2_2024_2330 - 23 * 3600)},
         {{"Tue, 2 Jan 2024", 0, 2}}},
        {"a day split by another gives two equal headings",
         {at("a", JAN_2_2024_2330, 60), at("b", JAN_2_2024_2330 - 3600), at("c", JAN_2_2024_2330 - 7200, 180)},
         {{"Wed, 3 Jan 2024", 0, 1}, {"Tue, 2 Jan 2024", 1, 1}, {"Wed, 3 Jan 2024", 2, 1}}},
        {"before 1970 floors towards the past", {at("a", -1)}, {{"Wed, 31 Dec 1969", 0, 1}}},
        {"the epoch", {at("a", 0)}, {{"Thu, 1 Jan 1970", 0, 1}}},
        {"the largest time is past the calendar", {at("a", MAX, 1439)}, {{"day 106751991167301", 0, 1}}},
        {"the smallest time is past the calendar", {at("a", MIN, -1440)}, {{"day -106751991167302", 0, 1}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(day_groups(c.rows), c.groups);
    }
}

TEST(DayGroups, CalendarEdges) {
    EXPECT_EQ(day_heading(19725), "Wed, 3 Jan 2024");
    EXPECT_EQ(day_heading(-719528), "Sat, 1 Jan 0000");
    EXPECT_EQ(day_heading(-719529), "Fri, 31 Dec -0001");
    EXPECT_EQ(day_heading(2932897), "Sat, 1 Jan +10000");
    EXPECT_EQ(day_heading(95026601), "Tue, 31 Dec +262143");
    EXPECT_EQ(day_heading(95026602), "day 95026602");
    EXPECT_EQ(day_heading(-96465658), "Tue, 1 Jan -262144");
    EXPECT_EQ(day_heading(-96465659), "day -96465659");
    EXPECT_EQ(day_heading(11016), "Tue, 29 Feb 2000");
}

TEST(DecodeHex, PairsOfDigits) {
    EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_hex("00ffAb"), (std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
    EXPECT_FALSE(decode_hex("abc"));
    EXPECT_FALSE(decode_hex("0g"));
    EXPECT_FALSE(decode_hex(" 1"));
}

TEST(EscapeLike, OnlyTheThreeSpecials) {
    EXPECT_EQ(escape_like("50%_a\\b'"), "50\\%\\_a\\\\b'");
}

}  // namespace
