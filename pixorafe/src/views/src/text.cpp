#include "pixorafe/views/text.hpp"

#include <fmt/format.h>

namespace pixorafe::views {

std::string one_line(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) {
      out += kReplacement;
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += kReplacement;  // a C1 control, two bytes in UTF-8
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Years outside this range are not dated (the day headings use the same range).
constexpr std::int64_t kMinYear = -262144, kMaxYear = 262143;

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Days since 1970-01-01 to the proleptic Gregorian date.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

}  // namespace

std::string local_date_time(std::int64_t seconds, std::int32_t offset_min) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, std::int64_t{offset_min} * 60, &local)) return {};
  std::int64_t days = local / 86400, rem = local % 86400;
  if (rem < 0) rem += 86400, --days;
  // A first cut keeps the day arithmetic far inside 64 bits.
  constexpr std::int64_t kMaxDays = kMaxYear * 366;
  if (days > kMaxDays || days < -kMaxDays) return {};
  const Civil c = civil_from_days(days);
  if (c.year > kMaxYear || c.year < kMinYear) return {};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {} {:02}:{:02}", c.day, kMonths[c.month - 1], c.year, rem / 3600, rem / 60 % 60);
}

}  // namespace pixorafe::views
