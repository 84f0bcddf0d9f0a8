#pragma once
// Date arithmetic for a month calendar: proleptic Gregorian, no time zones, no
// notion of today. Pure functions; a screen lays out the weeks itself.
//
// A month outside 1..12 is a caller's error; it is read as a month offset from
// January of the given year (0 is December of the year before, 13 January of
// the year after), so every function still gives a defined, consistent result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui_components::calendar {

// Seven day slots, Monday first; empty before the first and after the last day.
struct CalendarWeek {
  std::array<std::optional<std::uint32_t>, 7> days{};
  bool operator==(const CalendarWeek&) const = default;
};

struct YearMonth {
  std::int32_t year = 0;
  std::uint32_t month = 1;
  bool operator==(const YearMonth&) const = default;
};

// 0 Monday … 6 Sunday.
std::uint8_t weekday_of_first(std::int32_t year, std::uint32_t month);

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);

// Four to six weeks in calendar order.
std::vector<CalendarWeek> month_grid(std::int32_t year, std::uint32_t month);

// Steps by whole months with floor division, so negative deltas cross years
// downwards. A year beyond the 32-bit range saturates.
YearMonth add_months(std::int32_t year, std::uint32_t month, std::int32_t delta);

// "YYYY?MM…": four digits or a sign and three digits, any byte, then two digits
// or "+" and a digit (1..12); everything from byte 7 on is ignored.
std::optional<YearMonth> parse_month(std::string_view text);

// "YYYY-MM-DD", the year zero-padded to four characters including its sign.
std::string date_key(std::int32_t year, std::uint32_t month, std::uint32_t day);

// "march 2025".
std::string month_title(std::int32_t year, std::uint32_t month);

}  // namespace ui_components::calendar
