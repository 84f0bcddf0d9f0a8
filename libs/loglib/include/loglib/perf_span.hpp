#pragma once
// A scope guard that logs "perf span" with the elapsed time when its scope ends
// (also when the scope is left by an exception):
//
//   LOGLIB_PERF_SPAN(loglib::LogLevel::trace, "top_level_node_line_ranges");
//
// Whether the span logs is decided when it starts; a disabled span costs one
// read of the minimum level and of the monotonic clock.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "loglib/log.hpp"

namespace loglib {

class PerfSpan {
public:
    // The texts must outlive the span (call-site constants).
    static PerfSpan start(LogLevel level, std::string_view name, std::string_view module,
                          std::string_view function, std::string_view file, std::uint32_t line);

    PerfSpan(PerfSpan&& o) noexcept;
    PerfSpan& operator=(PerfSpan&&) = delete;
    PerfSpan(const PerfSpan&) = delete;
    PerfSpan& operator=(const PerfSpan&) = delete;
    ~PerfSpan() { end(); }

    bool enabled() const { return enabled_; }

private:
    PerfSpan() = default;
    void end() noexcept;

    bool enabled_ = false;
    LogLevel level_ = LogLevel::trace;
    std::string_view name_, module_, function_, file_;
    std::uint32_t line_ = 0;
    std::chrono::steady_clock::time_point start_{};
};

// The payload a span of the given duration writes (members in key order).
Value perf_span_payload(std::chrono::nanoseconds elapsed, std::string_view name, std::string_view file,
                        std::uint32_t line);

}  // namespace loglib

#define LOGLIB_SPAN_CONCAT_(a, b) a##b
#define LOGLIB_SPAN_CONCAT(a, b) LOGLIB_SPAN_CONCAT_(a, b)
#define LOGLIB_PERF_SPAN(level, name)                                                                    \
    [[maybe_unused]] auto LOGLIB_SPAN_CONCAT(loglib_perf_span_, __LINE__) = ::loglib::PerfSpan::start( \
        (level), (name), loglib_module_path, __func__, __FILE__, static_cast<std::uint32_t>(__LINE__))
