#pragma once
// A span of time as whole seconds and nanoseconds, used for presentation times and delays.

#include <compare>
#include <cstdint>
#include <optional>

namespace media {

struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1'000'000'000

    static Duration from_nanos(std::uint64_t ns) { return {ns / 1'000'000'000u, std::uint32_t(ns % 1'000'000'000u)}; }
    static constexpr Duration from_millis(std::uint64_t ms) { return {ms / 1000u, std::uint32_t(ms % 1000u) * 1'000'000u}; }
    // Nothing for negative, non-finite or too large values.
    static std::optional<Duration> from_secs_f64(double secs);
    double as_secs_f64() const { return double(secs) + double(nanos) / 1e9; }

    friend auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace media
