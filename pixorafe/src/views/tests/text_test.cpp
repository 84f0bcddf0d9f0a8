#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pixorafe/views/text.hpp"

namespace {

using pixorafe::views::local_date_time;
using pixorafe::views::one_line;

TEST(OneLine, ControlCharactersBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"IMG_1.jpg", "IMG_1.jpg"},
      {"a\nb\x1b[2J", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD[2J"},
      {std::string("\0\x1f\x7f", 3), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xC2\x85y\xC2\x9F", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},          // NEL and U+009F
      {"caf\xC3\xA9 \xC2\xA0\xE2\x80\xA6", "caf\xC3\xA9 \xC2\xA0\xE2\x80\xA6"},  // é, NBSP, … kept
      {"\t", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.in), c.want) << c.in;
    // The screens skip one_line for a name it would leave alone.
    EXPECT_EQ(pixorafe::views::has_controls(c.in), c.in != c.want) << c.in;
  }
  EXPECT_TRUE(pixorafe::views::has_controls("x\xC2"  "\x80"));
  EXPECT_FALSE(pixorafe::views::has_controls("x\xC2"));  // a cut sequence is no C1 control

  // Longer texts, looked at a word at a time: each control at every place, a C1 control across
  // a word's end, and bytes that only resemble controls.
  for (std::size_t at = 0; at < 24; ++at) {
    for (const std::string& bad : {std::string(1, '\0'), std::string("\x1f"), std::string("\x7f"), std::string("\xC2\x85")}) {
      std::string text(24, 'a');
      text.replace(at, bad.size(), bad);
      EXPECT_TRUE(pixorafe::views::has_controls(text)) << at << " " << int(static_cast<unsigned char>(bad[0]));
    }
    for (const std::string& fine : {std::string("\x20"), std::string("\x80"), std::string("\xFF"), std::string("\xC2\xA0"),
                                   std::string("\xC3\x85"), std::string("\x7E")}) {
      std::string text(24, 'a');
      text.replace(at, fine.size(), fine);
      EXPECT_FALSE(pixorafe::views::has_controls(text)) << at << " " << int(static_cast<unsigned char>(fine[0]));
    }
  }
  EXPECT_FALSE(pixorafe::views::has_controls(std::string(15, 'a') + "\xC2"));
}

TEST(LocalDateTime, CivilDatesWithoutTheLocale) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
    const char* want;
  } cases[] = {
      {1709644020, 60, "5 Mar 2024 14:07"},  // 13:07 UTC at +60
      {0, 0, "1 Jan 1970 00:00"},
      {-1, 0, "31 Dec 1969 23:59"},
      {951782400, 0, "29 Feb 2000 00:00"},
      {1704324600, -90, "3 Jan 2024 22:00"},
      // Early years keep four digits, as the day headings write them: year 99 is not 1999.
      {-62135596800, 0, "1 Jan 0001 00:00"},
      {-59042995200 + 36000, 0, "1 Jan 0099 10:00"},
      {-62135596800 - 86400 * 366, 0, "1 Jan 0000 00:00"},
      {-62135596800 - 86400 * (366 + 365), 0, "1 Jan -0001 00:00"},
      {253402300799, 0, "31 Dec 9999 23:59"},
      {253402300800, 0, "1 Jan +10000 00:00"},
      {kMax, 0, ""},
      {kMax, 60, ""},
      {kMin, -60, ""},
      {kMin, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(local_date_time(c.seconds, c.offset), c.want) << c.seconds;
}

}  // namespace
