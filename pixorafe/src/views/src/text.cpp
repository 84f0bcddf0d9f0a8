#include "pixorafe/views/text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "common/civil_date.hpp"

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

bool has_controls(std::string_view s) noexcept {
  // Plain text is passed over eight bytes at a time: a word with no byte below 0x20 and none equal
  // to 0x7F or 0xC2 starts no control. From the first other word on, byte by byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const auto below = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (below(w, 0x20) | below(w ^ (kOnes * 0x7F), 1) | below(w ^ (kOnes * 0xC2), 1)) break;
  }
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

namespace {

// Years outside this range are not dated (the day headings use the same range).
constexpr std::int64_t kMinYear = -262144, kMaxYear = 262143;

}  // namespace

std::string local_date_time(std::int64_t seconds, std::int32_t offset_min) {
  std::int64_t local = 0;
  if (__builtin_add_overflow(seconds, std::int64_t{offset_min} * 60, &local)) return {};
  std::int64_t days = local / 86400, rem = local % 86400;
  if (rem < 0) rem += 86400, --days;
  // A first cut keeps the day arithmetic far inside 64 bits.
  constexpr std::int64_t kMaxDays = kMaxYear * 366;
  if (days > kMaxDays || days < -kMaxDays) return {};
  const common::CivilDate c = common::civil_from_days(days);
  if (c.year > kMaxYear || c.year < kMinYear) return {};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The year as the day headings write it: four digits at least, so that year 99 does not read as
  // 1999; years outside 0..9999 carry their sign.
  const char* sign = c.year < 0 ? "-" : c.year > 9999 ? "+" : "";
  return fmt::format("{} {} {}{:04} {:02}:{:02}", c.day, kMonths[c.month - 1], sign, c.year < 0 ? -c.year : c.year,
                     rem / 3600, rem / 60 % 60);
}

}  // namespace pixorafe::views
