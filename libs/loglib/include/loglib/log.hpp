#pragma once
// Structured logging: every event becomes one JSON line
//   {"timestamp":…,"level":…,"thread":…,"module":…,"function":…,"message":…,"payload":…}
// built entirely on the calling thread and handed, finished, to standard error
// or to the writer thread started by loglib::init (writer.hpp).
//
// Call sites name their module once per source file and log with the macros:
//
//   LOGLIB_MODULE("httplib::server_runtime")
//   ...
//   LOGLIB_INFO("server listening", LOGLIB_F(addr), LOGLIB_KV("port", port));
//   LOGLIB_WARN("bad request line");                       // payload null
//   LOGLIB_EVENT_PAYLOAD(loglib::LogLevel::error, "accept failed", err_text);
//
// LOGLIB_F(expr) keys the value by the expression's text run through
// loglib::field_key ("&req.path()" -> "req.path"); LOGLIB_KV(key, value) keys
// it by a quoted name or an identifier. Each call site derives its keys once.
// A pointer logs what it points to (null for a null pointer), so "&x" and "x"
// log the same. Field values are evaluated even when the event is below the
// minimum level. LOGLIB_EVENT_IN(module, level, message, fields...) names the
// module at the call site instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "loglib/value.hpp"

namespace common {
class Clock;
}

namespace loglib {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// "trace", "debug", "info", "warn", "error".
std::string_view level_name(LogLevel level);

// The level named by text after lower-casing ASCII A-Z only; nothing is trimmed.
std::optional<LogLevel> parse_level(std::string_view text);

// The minimum level from the value of LOG_LEVEL (nullptr when unset): a level
// when the value is valid UTF-8 and names one, else info.
LogLevel level_from_env_value(const char* value);

// The process-wide minimum level, read from LOG_LEVEL on the first call and
// fixed from then on.
LogLevel max_level();

inline bool level_enabled(LogLevel level) { return level >= max_level(); }

// One named field of a payload: the text of its expression as written at the
// call site (or, with is_key, the payload key already derived from it), and
// its value. The macros derive each call site's key once.
//
// A text value made by the macros is borrowed instead (borrowed, text): the
// call's own string outlives the call, so the line is formatted from it without
// a copy. Such a field is only valid within the call's full expression.
struct Field {
    struct Borrowed {
        std::string_view text;
    };
    Field(std::string_view expr_, Value value_, bool is_key_ = false)
        : expr(expr_), value(std::move(value_)), is_key(is_key_) {}
    // Keyed by key, the value made in place by make().
    template <typename Make>
    Field(std::string_view key, std::in_place_t, Make&& make) : expr(key), value(make()), is_key(true) {}
    // A text keyed by key, borrowed.
    Field(std::string_view key, Borrowed b) : expr(key), is_key(true), borrowed(true), text(b.text) {}

    std::string_view expr;
    Value value;
    bool is_key = false;
    bool borrowed = false;
    std::string_view text;
};

namespace detail {
// The field the macros pass: texts borrowed, everything else through to_value.
template <typename T>
Field make_field(std::string_view key, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (!std::same_as<U, Value> && !HasAdlToLogValue<U> && StringLike<U> && !std::is_pointer_v<U>) {
        return Field(key, Field::Borrowed{std::string_view(v)});
    } else {
        return Field(key, std::in_place, [&] { return to_value(v); });
    }
}
}  // namespace detail

// The payload key for a field expression text.
std::string field_key(std::string_view expr);

// The label is formed the first time a thread logs and kept for its life, like
// the thread's identity: name a thread at its start, before it logs.
// This thread's process-unique identity (positive, never reused; the thread
// that runs the program's static initialisation, normally main, gets 1).
std::uint64_t current_thread_id();

// "<name>#<id>" for a named thread ("main#1" for the main thread), "<id>#<id>"
// otherwise.
std::string thread_label();

// The clock that timestamps entries and times spans (and the writer's clock
// unless it is given another). Defaults to the system clock; tests replace it.
void set_clock(std::shared_ptr<common::Clock> clock);
common::Clock& clock();

// Milliseconds since the Unix epoch (UTC) of the clock's current time.
std::int64_t now_millis();

// One JSON line, without its line end, timestamped now. On a payload that
// refuses to be written the result is "error serializing log entry: " + message.
std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message, const Value& payload);
// A text payload, written as a JSON string.
std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message, std::string_view payload);
// No payload: "payload":null.
std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message);
// The same with an explicit timestamp.
std::string write_entry_at(std::int64_t timestamp_ms, LogLevel level, std::string_view thread,
                           std::string_view module, std::string_view function, std::string_view message,
                           const Value* payload);

// Hands one finished line to the writer thread, or writes it and a line feed to
// standard error when no writer was started.
void emit_line(std::string line);

// The logging operation. function may be a qualified path; its last segment is used.
void log_event(LogLevel level, std::string_view message, std::string_view module, std::string_view function,
               const Value& payload);
void log_event_text(LogLevel level, std::string_view message, std::string_view module,
                    std::string_view function, std::string_view payload);
void log_event(LogLevel level, std::string_view message, std::string_view module, std::string_view function);

// Named fields: the payload is an object of field_key(expr) -> value, in key
// order, later duplicates replacing earlier ones. No fields: payload null.
void log_fields_impl(LogLevel level, std::string_view message, std::string_view module,
                     std::string_view function, Field* fields, std::size_t count);
// The same over fields left where they are (a call's temporaries), so that
// their values are neither moved nor copied.
void log_field_refs(LogLevel level, std::string_view message, std::string_view module,
                    std::string_view function, const Field* const* fields, std::size_t count);

template <typename... Fs>
    requires(std::same_as<std::remove_cvref_t<Fs>, Field> && ...)
void log_fields(LogLevel level, std::string_view message, std::string_view module, std::string_view function,
                Fs&&... fields) {
    if constexpr (sizeof...(Fs) == 0) {
        log_event(level, message, module, function);
    } else {
        const Field* refs[] = {&fields...};
        log_field_refs(level, message, module, function, refs, sizeof...(Fs));
    }
}

// The last segment of a function path ("a::b::f" -> "f").
std::string_view function_name(std::string_view path);

}  // namespace loglib

// ---- call-site macros ----

// At namespace scope in a source file: names the module of every event logged
// from that file.
#define LOGLIB_MODULE(path)                                                     \
    namespace {                                                                 \
    [[maybe_unused]] constexpr ::std::string_view loglib_module_path = (path); \
    }

#define LOGLIB_FIELD_KEY_(text)                                  \
    ([]() -> ::std::string_view {                                \
        static const ::std::string loglib_key = ::loglib::field_key(text); \
        return loglib_key;                                       \
    }())
#define LOGLIB_F(...) (::loglib::detail::make_field(LOGLIB_FIELD_KEY_(#__VA_ARGS__), __VA_ARGS__))
#define LOGLIB_KV(key, ...) (::loglib::detail::make_field(LOGLIB_FIELD_KEY_(#key), __VA_ARGS__))

#define LOGLIB_EVENT_IN(module, level, message, ...) \
    ::loglib::log_fields((level), (message), (module), __func__ __VA_OPT__(, ) __VA_ARGS__)
#define LOGLIB_EVENT(level, message, ...) \
    LOGLIB_EVENT_IN(loglib_module_path, level, message __VA_OPT__(, ) __VA_ARGS__)

#define LOGLIB_TRACE(message, ...) LOGLIB_EVENT(::loglib::LogLevel::trace, message __VA_OPT__(, ) __VA_ARGS__)
#define LOGLIB_DEBUG(message, ...) LOGLIB_EVENT(::loglib::LogLevel::debug, message __VA_OPT__(, ) __VA_ARGS__)
#define LOGLIB_INFO(message, ...) LOGLIB_EVENT(::loglib::LogLevel::info, message __VA_OPT__(, ) __VA_ARGS__)
#define LOGLIB_WARN(message, ...) LOGLIB_EVENT(::loglib::LogLevel::warn, message __VA_OPT__(, ) __VA_ARGS__)
#define LOGLIB_ERROR(message, ...) LOGLIB_EVENT(::loglib::LogLevel::error, message __VA_OPT__(, ) __VA_ARGS__)

// One value as the whole payload: a loglib::Value, anything to_value converts,
// or a text (written as a JSON string).
#define LOGLIB_EVENT_PAYLOAD(level, message, ...) \
    ::loglib::log_event((level), (message), loglib_module_path, __func__, ::loglib::to_value(__VA_ARGS__))
#define LOGLIB_EVENT_TEXT(level, message, text) \
    ::loglib::log_event_text((level), (message), loglib_module_path, __func__, (text))
