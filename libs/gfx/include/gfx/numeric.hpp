#pragma once
// Numeric rules shared by the whole drawing core. Every float-to-integer
// conversion goes through sat_cast (a plain C++ cast of NaN or of an
// out-of-range float is undefined behaviour), every "max(x, 0)" whose NaN case
// matters goes through fmax_nan, and every clamp keeps NaN as NaN.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace gfx::num {

// Truncation toward zero, saturating at the integer type's range; NaN gives 0.
template <class Int>
constexpr Int sat_cast(float v) noexcept {
    static_assert(std::is_integral_v<Int>);
    if (v != v) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    const double d = static_cast<double>(v);
    if (d <= lo) return std::numeric_limits<Int>::min();
    if (d >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

template <class Int>
constexpr Int sat_cast(double v) noexcept {
    static_assert(std::is_integral_v<Int>);
    if (v != v) return 0;
    constexpr long double lo = static_cast<long double>(std::numeric_limits<Int>::min());
    constexpr long double hi = static_cast<long double>(std::numeric_limits<Int>::max());
    const long double d = static_cast<long double>(v);
    if (d <= lo) return std::numeric_limits<Int>::min();
    if (d >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
}

// Round half away from zero (0.5 -> 1, -0.5 -> -1, 2.5 -> 3).
inline float round_half_away(float v) noexcept { return std::round(v); }

// The larger / smaller of two floats; when one is NaN the other is answered.
inline float fmax_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return a < b ? b : a;
}
inline float fmin_nan(float a, float b) noexcept {
    if (a != a) return b;
    if (b != b) return a;
    return b < a ? b : a;
}

// v limited to [lo, hi]; NaN stays NaN.
inline float clampf(float v, float lo, float hi) noexcept {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The IEEE-754 total order of 32-bit floats as a signed key:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int32_t total_order_key(float v) noexcept {
    auto bits = std::bit_cast<std::int32_t>(v);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

// Stable sort of a range by a float key in total order.
template <class It, class Key>
void stable_sort_total(It first, It last, Key key) {
    auto less = [&](const auto& a, const auto& b) { return total_order_key(key(a)) < total_order_key(key(b)); };
    const auto n = last - first;
    if (n <= 20) {
        for (auto i = first + 1; i < last; ++i) {
            auto v = std::move(*i);
            auto j = i;
            while (j > first && less(v, *(j - 1))) {
                *j = std::move(*(j - 1));
                --j;
            }
            *j = std::move(v);
        }
    } else {
        std::stable_sort(first, last, less);
    }
}

}  // namespace gfx::num
