/*
 * Checks the calendar arithmetic in two ways: small tables of chosen cases for the edges, then a
 * sweep over years -9999 to 9999 against std::chrono. Weekdays count from Monday as 0, months from
 * 1, and a grid slot without a day is nullopt. The tables are plain local structs walked by a
 * loop, and each failure prints the input that caused it. The tests share no state, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "ui_components/calendar/calendar.hpp"

namespace {

using namespace ui_components::calendar;
using Day = std::optional<std::uint32_t>;
// Stands for an empty slot, so the expected weeks below read like a printed calendar.
constexpr Day _ = std::nullopt;

CalendarWeek week(Day a, Day b, Day c, Day d, Day e, Day f, Day g) { return CalendarWeek{{a, b, c, d, e, f, g}}; }

TEST(Calendar, WeekdayOfFirst) {
  struct Case {
    std::int32_t year;
    std::uint32_t month;
    std::uint8_t weekday;
  };
  // The first of February 2024 was a Thursday, hence 3; February 2021 began on a Monday, hence 0.
  const Case cases[] = {
      {2024, 2, 3}, {2023, 2, 2}, {2025, 3, 5}, {2021, 2, 0},
      // Years at and below 0 need floor division in the leap-day count.
      {-1, 3, 0}, {0, 1, 5}, {-1, 2, 0}, {-400, 1, 5}, {1, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(weekday_of_first(c.year, c.month), c.weekday) << c.year << "-" << c.month;
}

TEST(Calendar, DaysInMonth) {
  struct Case {
    std::int32_t year;
    std::uint32_t month;
    std::uint32_t days;
  };
  // Century years are leap only when 400 divides them: 2000 and 0 have 29 days in February, 1900
  // and -100 have 28. The rule runs on unchanged below year 1, so -4 is leap.
  const Case cases[] = {{2024, 2, 29}, {2000, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {0, 2, 29},
                        {-4, 2, 29},   {-100, 2, 28}, {2025, 1, 31}, {2025, 4, 30}, {2025, 12, 31}};
  for (const auto& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Calendar, MonthGrids) {
  // 28 days starting on a Monday fill exactly four weeks, the smallest grid there is.
  EXPECT_EQ(month_grid(2021, 2), (std::vector<CalendarWeek>{
                                     week(1, 2, 3, 4, 5, 6, 7),
                                     week(8, 9, 10, 11, 12, 13, 14),
                                     week(15, 16, 17, 18, 19, 20, 21),
                                     week(22, 23, 24, 25, 26, 27, 28),
                                 }));
  // Three empty slots and 29 days take 32 slots, which are padded to five whole weeks.
  EXPECT_EQ(month_grid(2024, 2), (std::vector<CalendarWeek>{
                                     week(_, _, _, 1, 2, 3, 4),
                                     week(5, 6, 7, 8, 9, 10, 11),
                                     week(12, 13, 14, 15, 16, 17, 18),
                                     week(19, 20, 21, 22, 23, 24, 25),
                                     week(26, 27, 28, 29, _, _, _),
                                 }));
  const auto march = month_grid(2025, 3);
  // Five empty slots and 31 days take 36 slots, one more than five weeks hold, so the 31st gets a
  // sixth week to itself.
  ASSERT_EQ(march.size(), 6u);
  EXPECT_EQ(march.front(), week(_, _, _, _, _, 1, 2));
  EXPECT_EQ(march.back(), week(31, _, _, _, _, _, _));
  // The year before year 1 starts on a Saturday.
  EXPECT_EQ(month_grid(0, 1).front(), week(_, _, _, _, _, 1, 2));
}

TEST(Calendar, AddMonths) {
  struct Case {
    std::int32_t year;
    std::uint32_t month;
    std::int32_t delta;
    YearMonth expected;
  };
  // Counting months from 0, November plus 14 is 10 + 14 = 24, two whole years on, so January 2026.
  // January minus 25 is -25, which floors to -3 years and month 11, so December 2021. In the last
  // row a step past the largest year stays at its December instead of overflowing.
  const Case cases[] = {
      {2024, 1, -1, {2023, 12}}, {2024, 11, 14, {2026, 1}}, {0, 1, -1, {-1, 12}},  {2024, 5, 0, {2024, 5}},
      {2024, 12, 1, {2025, 1}},  {-1, 12, 1, {0, 1}},       {2024, 1, -25, {2021, 12}},
      {std::numeric_limits<std::int32_t>::max(), 12, 1, {std::numeric_limits<std::int32_t>::max(), 12}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(add_months(c.year, c.month, c.delta), c.expected) << c.year << "-" << c.month << " " << c.delta;
}

TEST(Calendar, ParseMonth) {
  struct Case {
    std::string text;
    std::optional<YearMonth> expected;
  };
  // The fields sit at fixed bytes: year in 0 to 3, one separator, month in 5 and 6, and a day
  // after that is ignored. A sign counts towards the field width, so "-001" is year -1 and "+5" is
  // month 5. The literals are split after \x80 and \xA9 because a hex escape would swallow the
  // digits that follow.
  const Case cases[] = {
      {"2024-05", YearMonth{2024, 5}},
      {"2024/05", YearMonth{2024, 5}},
      {"2024-05-17", YearMonth{2024, 5}},
      {"2024-13", std::nullopt},
      {"2024-00", std::nullopt},
      {"2024-5", std::nullopt},
      {"24-05", std::nullopt},
      {"2024-+5", YearMonth{2024, 5}},
      {"-001-02", YearMonth{-1, 2}},
      {"+024-02", YearMonth{24, 2}},
      {"", std::nullopt},
      {"2024", std::nullopt},
      {"20a4-05", std::nullopt},
      {"2024-1a", std::nullopt},
      {"2024--5", std::nullopt},
      {"2024- 5", std::nullopt},
      // A UTF-8 continuation byte where a character has to begin.
      {"2024\x80" "05", std::nullopt},
      {"2024-\x80" "5", std::nullopt},
      {"2024-05\x80", std::nullopt},
      // A whole two-byte character as the separator leaves byte 5 a continuation.
      {"2024\xC3\xA9" "05", std::nullopt},
      {"2024-05\xC3\xA9", YearMonth{2024, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_month(c.text), c.expected) << c.text;
}

TEST(Calendar, Texts) {
  EXPECT_EQ(date_key(2025, 3, 7), "2025-03-07");
  // The sign is part of the four-character year, and longer years are not cut. month_title does
  // not pad at all.
  EXPECT_EQ(date_key(-5, 1, 2), "-005-01-02");
  EXPECT_EQ(date_key(12345, 11, 30), "12345-11-30");
  EXPECT_EQ(month_title(2025, 3), "march 2025");
  EXPECT_EQ(month_title(-1, 12), "december -1");
}

// Month 0 is the December before and month 14 the February after. For the largest inputs,
// 4294967294 months past January are 357913941 years and 2 months; added to 2147483647 that gives
// March 2505397588, so the year has to be computed in more than 32 bits.
TEST(Calendar, MonthsOutsideTheYearCountOnFromJanuary) {
  EXPECT_EQ(month_title(2025, 13), "january 2026");
  EXPECT_EQ(month_title(2025, 0), "december 2024");
  EXPECT_EQ(weekday_of_first(2025, 0), weekday_of_first(2024, 12));
  EXPECT_EQ(month_grid(2024, 14), month_grid(2025, 2));
  EXPECT_EQ(days_in_month(2023, 14), 29u);  // February 2024
  // The largest inputs stay inside the twelve-entry tables.
  EXPECT_EQ(month_title(std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()),
            "march 2505397588");
}

// Every month of years -9999..9999 against the standard library's calendar.
TEST(Calendar, AgreesWithChronoOverTwentyThousandYears) {
  using namespace std::chrono;
  // ASSERT stops at the first wrong month; a systematic error could otherwise be reported for each
  // of the 239,988 months.
  for (std::int32_t y = -9999; y <= 9999; ++y) {
    for (std::uint32_t m = 1; m <= 12; ++m) {
      const year_month_day first{year{y}, month{m}, day{1}};
      // iso_encoding runs from Monday 1 to Sunday 7, so one is subtracted.
      const unsigned expected = weekday{sys_days{first}}.iso_encoding() - 1;  // Monday 0
      ASSERT_EQ(weekday_of_first(y, m), expected) << y << "-" << m;
      const unsigned length = static_cast<unsigned>((year{y} / month{m} / last).day());
      ASSERT_EQ(days_in_month(y, m), length) << y << "-" << m;

      const auto grid = month_grid(y, m);
      ASSERT_GE(grid.size(), 4u);
      ASSERT_LE(grid.size(), 6u);
      // The day number the next filled slot must hold. It moves only on filled slots, so a gap, a
      // repeat or a blank in the middle of the month fails.
      std::uint32_t next = 1;
      for (std::size_t w = 0; w < grid.size(); ++w) {
        for (std::size_t s = 0; s < 7; ++s) {
          const auto& d = grid[w].days[s];
          if (!d) {
            // Empty slots only before day 1 or after the last day.
            ASSERT_TRUE(next == 1 || next == length + 1) << y << "-" << m;
            continue;
          }
          ASSERT_EQ(*d, next) << y << "-" << m;
          if (next == 1) {
            ASSERT_EQ(s, expected) << y << "-" << m;  // Monday first
          }
          ++next;
        }
      }
      // Catches a grid that ends before the last day, which the checks inside the loop would not
      // notice.
      ASSERT_EQ(next, length + 1) << y << "-" << m;
      ASSERT_TRUE(grid.back().days[0].has_value()) << y << "-" << m;  // no empty trailing week
    }
  }
}

}  // namespace
