#pragma once
// The one number reader of the table's sorting and filtering: an optional "+" or "-", then a
// decimal with optional fraction and exponent ("1", "1.", ".5", "1e3", "2.5E-3") or "inf",
// "infinity" or "nan" in any letter case; nothing else (no white space, no hexadecimal, no
// "nan(...)"). Numbers order by IEEE 754 totalOrder.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ui_components::table {

// The number a whole text reads as, or none. "-nan" keeps its sign; a value too large for a
// double reads as an infinity, one too small as a zero of its sign.
std::optional<double> read_number(std::string_view text) noexcept;

// A key whose signed order is IEEE 754 totalOrder: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
std::int64_t total_order_key(double v) noexcept;

}  // namespace ui_components::table
