#pragma once
// A whole command-line value read as a number.

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace common {

// `text` as a decimal number of type T when it is nothing but digits and fits: no sign, no
// blanks, nothing after. strtoul and kin take "-1" as the largest value, " 3" and "+3" as 3 and
// "4x" as 4, and wrap what does not fit.
template <std::unsigned_integral T>
std::optional<T> parse_whole_unsigned(std::string_view text) {
    T v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace common
