/*
 * Measures how long a scope takes and logs it as one entry. start() notes the clock and the
 * labels, and end() reads the clock again, builds the payload and passes the entry to emit_line.
 * The enabled_ flag carries the duty to log, so a span emits at most once, however often it is
 * moved or ended.
 */
#include "loglib/perf_span.hpp"

#include "common/clock.hpp"

namespace loglib {

PerfSpan PerfSpan::start(LogLevel level, std::string_view name, std::string_view module,
                         std::string_view function, std::string_view file, std::uint32_t line) {
    PerfSpan s;
    s.enabled_ = level >= max_level();
    s.start_ = clock().steady_now();
    s.level_ = level;
    s.name_ = name;
    s.module_ = module;
    s.function_ = function;
    s.file_ = file;
    s.line_ = line;
    return s;
}

PerfSpan::PerfSpan(PerfSpan&& o) noexcept
    : enabled_(o.enabled_),
      level_(o.level_),
      name_(o.name_),
      module_(o.module_),
      function_(o.function_),
      file_(o.file_),
      line_(o.line_),
      start_(o.start_) {
    // The duty to log moves along: end() on the source now returns at once.
    o.enabled_ = false;
}

Value perf_span_payload(std::chrono::nanoseconds elapsed, std::string_view name, std::string_view file,
                        std::uint32_t line) {
    // 1234567890 ns splits into 1 s and 234567890 ns, giving elapsed_us 1234567.
    const auto secs = std::chrono::floor<std::chrono::seconds>(elapsed);
    const std::uint64_t s = static_cast<std::uint64_t>(secs.count());
    const std::uint64_t ns = static_cast<std::uint64_t>((elapsed - secs).count());
    Value p = Value::object();
    p.insert("elapsed_ms", (static_cast<double>(s) + static_cast<double>(ns) / 1000000000.0) * 1000.0);
    p.insert("elapsed_us", s * 1000000 + ns / 1000);
    p.insert("file", file);
    p.insert("line", line);
    p.insert("rss_bytes", Value());
    p.insert("rss_delta_bytes", Value());
    p.insert("span", name);
    return p;
}

void PerfSpan::end() noexcept {
    if (!enabled_) return;
    // Cleared before the work, so a failed attempt isn't repeated.
    enabled_ = false;
    try {
        auto elapsed = clock().steady_now() - start_;
        // A negative span would wrap to a huge number in the payload's unsigned casts.
        if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = {};
        Value payload =
            perf_span_payload(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed), name_, file_, line_);
        std::string label = thread_label();
        emit_line(write_entry(level_, label, module_, function_name(function_), "perf span", payload));
    } catch (...) {
        // Out of memory while ending a scope: the span is dropped rather than
        // letting the destructor throw.
    }
}

}  // namespace loglib
