/*
 * Reads a whole text as a double and gives doubles an integer key to sort by. read_number checks
 * the syntax itself and leaves the conversion to from_chars, settling results out of range as
 * infinity or zero. total_order_key places each double, NaN and negative zero included, in one
 * fixed order.
 */
#include "ui_components/table/number.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace ui_components::table {

namespace {

// lower must be in lower case already, since only text is folded.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> read_number(std::string_view text) noexcept {
  bool negative = false;
  // The sign is taken off here because from_chars accepts no leading '+'. A second sign, as in
  // "+-5", then fails the digit check.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double magnitude = 0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    // digits [. digits] [e [sign] digits], with at least one mantissa digit.
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    std::size_t leading_zeros = 0;  // zeros before the first significant digit
    bool seen_significant = false;
    while (i < text.size() && is_digit(text[i])) {
      if (text[i] != '0') seen_significant = true;
      // Counts from the first nonzero digit on, so "0012" gives 2.
      if (seen_significant) ++int_digits;
      ++i;
    }
    const bool had_int = i > 0;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const std::size_t start = i;
      while (i < text.size() && is_digit(text[i])) {
        if (!seen_significant) {
          if (text[i] == '0') {
            ++leading_zeros;
          } else {
            seen_significant = true;
          }
        }
        ++i;
      }
      frac_digits = i - start;
    }
    // Rejects the empty text, "." and "e5", while ".5" passes.
    if (!had_int && frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
      const std::size_t start = i;
      while (i < text.size() && is_digit(text[i])) {
        // Stops adding digits once the exponent is huge but still consumes them; the value stays
        // below 1000000000 and cannot overflow.
        if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
        ++i;
      }
      if (i == start) return std::nullopt;
      if (exp_negative) exponent = -exponent;
    }
    // Anything left over makes the text no number: "12px" and "1 " are both rejected.
    if (i != text.size()) return std::nullopt;
    // The syntax is checked above; from_chars only converts.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                           std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Which way it left the range: the decimal position of the first significant digit.
      const std::int64_t position =
          int_digits > 0 ? static_cast<std::int64_t>(int_digits) + exponent
                         : exponent - static_cast<std::int64_t>(leading_zeros);
      // "1e400" has position 1 + 400 = 401 and becomes infinity; "0.001e-400" has -400 - 2 = -402
      // and becomes 0. The value has to be set here because from_chars leaves it unchanged on a
      // range error.
      magnitude = seen_significant && position > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // Negating keeps the sign of zero, so "-0" yields -0.0.
  return negative ? -magnitude : magnitude;
}

// Comparing the keys as signed integers orders the doubles: 0.0 has key 0, -0.0 has key -1, and
// the positive NaN that "nan" reads as comes after infinity.
std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Negative values: flip every bit but the sign, so a larger magnitude orders lower.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace ui_components::table
