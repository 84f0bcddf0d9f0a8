#pragma once
// Texts the screens make from data: one-line display of names that come from other users, and
// the viewer's local date.

#include <cstdint>
#include <string>
#include <string_view>

namespace pixorafe::views {

// A name from data for a one-line place (status line, title, tile): control characters
// (U+0000–001F, U+007F–009F, line breaks included) become U+FFFD, so a file name cannot break
// the line or reach a terminal as a control sequence. Everything else is kept byte for byte.
std::string one_line(std::string_view s);
// Whether `one_line` would change s: screens pass a clean name (nearly every one) on as it is,
// with no string made for it.
bool has_controls(std::string_view s) noexcept;

// "%-d %b %Y %H:%M" of the calendar date-time at `seconds` since the epoch plus `offset_min`
// minutes, English month names, no locale. Empty when the sum overflows or lies beyond the
// years the screens show.
std::string local_date_time(std::int64_t seconds, std::int32_t offset_min);

}  // namespace pixorafe::views
