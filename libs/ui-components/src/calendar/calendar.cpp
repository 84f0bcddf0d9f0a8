/*
 * Does month arithmetic on the Gregorian calendar, carried on to years at and below 0, and turns
 * months into text and back. The weekday, length, grid and title calls first pass through
 * normalise, which numbers months in one run from January of year 0, so a month of 0 or 13 lands
 * in the neighbouring year. month_grid then lays the days out in Monday-first weeks. No state is
 * kept between calls.
 */
#include "ui_components/calendar/calendar.hpp"

#include <fmt/format.h>

#include <limits>

namespace ui_components::calendar {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

constexpr std::array<std::int64_t, 12> kMonthOffset = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

// Rounds down where plain division rounds towards zero: floor_div(-1, 12) is -1 and floor_mod(-1,
// 12) is 11, so the month before January of year 0 is December of year -1.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - b * floor_div(a, b); }

// A year with a month in 1..12; months outside that range count on from January.
struct Normal {
  std::int64_t year;
  std::uint32_t month;
};

// The index is 64-bit, so no 32-bit year and month can overflow it. Month 0 of 2024 gives 24287,
// which is December 2023.
constexpr Normal normalise(std::int32_t year, std::uint32_t month) {
  const std::int64_t t = std::int64_t{year} * 12 + (std::int64_t{month} - 1);
  return {floor_div(t, 12), static_cast<std::uint32_t>(floor_mod(t, 12) + 1)};
}

constexpr bool is_leap(std::int64_t year) {
  return floor_mod(year, 4) == 0 && (floor_mod(year, 100) != 0 || floor_mod(year, 400) == 0);
}

// January and February count with the previous year, so a leap day shifts only the months after
// it. March 2024 sums to 2024 + 506 - 20 + 5 + 2 + 1 = 2518, which is 5 modulo 7: Friday counted
// from Sunday, returned as 4.
std::uint8_t weekday(Normal n) {
  // Floor division keeps the leap-day count right for years at and below 0.
  const std::int64_t a = n.month <= 2 ? n.year - 1 : n.year;
  const std::int64_t x = floor_mod(
      a + floor_div(a, 4) - floor_div(a, 100) + floor_div(a, 400) + kMonthOffset[n.month - 1] + 1, 7);
  return static_cast<std::uint8_t>((x + 6) % 7);  // Sunday-first to Monday-first
}

std::uint32_t length(Normal n) {
  switch (n.month) {
    case 2:
      return is_leap(n.year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    default:
      return 31;
  }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint8_t weekday_of_first(std::int32_t year, std::uint32_t month) {
  return weekday(normalise(year, month));
}

std::uint32_t days_in_month(std::int32_t year, std::uint32_t month) {
  return length(normalise(year, month));
}

std::vector<CalendarWeek> month_grid(std::int32_t year, std::uint32_t month) {
  const Normal n = normalise(year, month);
  std::vector<CalendarWeek> grid;
  // Six weeks is the most a month can touch: 31 days starting on a Sunday.
  grid.reserve(6);
  CalendarWeek week;
  std::uint32_t s = weekday(n);
  bool any = false;
  const std::uint32_t days = length(n);
  for (std::uint32_t d = 1; d <= days; ++d) {
    week.days[s] = d;
    any = true;
    if (s == 6) {
      grid.push_back(week);
      week = CalendarWeek{};
      any = false;
      s = 0;
    } else {
      ++s;
    }
  }
  // A month that ends on a Sunday has already stored its last week; without the flag an empty one
  // would follow.
  if (any) grid.push_back(week);
  return grid;
}

YearMonth add_months(std::int32_t year, std::uint32_t month, std::int32_t delta) {
  constexpr std::int64_t lo = std::int64_t{std::numeric_limits<std::int32_t>::min()} * 12;
  constexpr std::int64_t hi = std::int64_t{std::numeric_limits<std::int32_t>::max()} * 12 + 11;
  std::int64_t t = std::int64_t{year} * 12 + (std::int64_t{month} - 1) + delta;
  // Clamping to January of the lowest year and December of the highest keeps the cast to 32 bits
  // in range.
  if (t < lo) t = lo;
  if (t > hi) t = hi;
  return {static_cast<std::int32_t>(floor_div(t, 12)), static_cast<std::uint32_t>(floor_mod(t, 12) + 1)};
}

std::optional<YearMonth> parse_month(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  // The text is cut by bytes, so a cut inside a multi-byte UTF-8 character is refused. Text after
  // the seventh byte is ignored: "2024-03-15" reads as March 2024.
  if (text.size() > 4 && is_continuation(text[4])) return std::nullopt;

  std::int32_t year = 0;
  std::size_t first = 0;
  std::int32_t sign = 1;
  // A sign takes one of the four year places, so "-044-03" is March of year -44.
  if (text[0] == '+' || text[0] == '-') {
    sign = text[0] == '-' ? -1 : 1;
    first = 1;
  }
  for (std::size_t i = first; i < 4; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  year *= sign;

  if (text.size() < 7 || is_continuation(text[5])) return std::nullopt;
  if (text.size() > 7 && is_continuation(text[7])) return std::nullopt;

  std::uint32_t month = 0;
  if (text[5] == '+' && is_digit(text[6])) {
    month = static_cast<std::uint32_t>(text[6] - '0');
  } else if (is_digit(text[5]) && is_digit(text[6])) {
    month = static_cast<std::uint32_t>((text[5] - '0') * 10 + (text[6] - '0'));
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12) return std::nullopt;
  return YearMonth{year, month};
}

std::string date_key(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string month_title(std::int32_t year, std::uint32_t month) {
  const Normal n = normalise(year, month);
  return fmt::format("{} {}", kMonthNames[n.month - 1], n.year);
}

}  // namespace ui_components::calendar
