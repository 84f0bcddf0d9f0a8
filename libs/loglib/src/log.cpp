/*
 * Turns log events into one-line JSON entries and passes them to the writer's channel, or to
 * standard error while there is no sink. The log_ functions first compare the event with the
 * minimum level from LOG_LEVEL; write_entry and emit_line do no such check. The head (timestamp,
 * level, thread, module, function, message) is then formatted into the thread's reusable buffer,
 * followed by the payload, and the finished line goes through emit_line_to. The escaped part of
 * the head is cached per thread, while the level and the clock are process-wide atomics.
 */
#include "loglib/log.hpp"

#include <encoding/utf8.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/clock.hpp"
#include "loglib/writer.hpp"
#include "json_out.hpp"
#include "log_internal.hpp"

namespace loglib {

// ---- levels ----

namespace {
// Indexed by the numeric value of LogLevel: level_name looks names up by it and parse_level casts
// an index back, so the order here must match the enum's.
constexpr std::array<std::string_view, 5> kLevelNames = {"trace", "debug", "info", "warn", "error"};
}

std::string_view level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// Ignores ASCII case but trims nothing: "WARN" becomes "warn" and gives index 3, while "warn " and
// the empty text give nullopt.
std::optional<LogLevel> parse_level(std::string_view text) {
    // Longer than any level name: cannot match.
    if (text.size() > 5) return std::nullopt;
    // Just large enough for the longest names, "trace" and "debug"; the size check above keeps the
    // loop within it.
    char lower[5];
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view l(lower, text.size());
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        if (l == kLevelNames[i]) return static_cast<LogLevel>(i);
    }
    return std::nullopt;
}


// An unset, non-UTF-8 or unknown value falls back to info, so a bad setting does not stop logging.
LogLevel level_from_env_value(const char* value) {
    if (value == nullptr) return LogLevel::info;
    std::string_view v(value);
    if (!encoding::utf8::is_valid(v)) return LogLevel::info;
    return parse_level(v).value_or(LogLevel::info);
}

namespace {
// -1 until computed; then the level's order number. After the first call the
// read is a single atomic load.
std::atomic<int> g_max_level{-1};
std::once_flag g_max_level_once;
}  // namespace

// The environment is read once, on first use; later changes to LOG_LEVEL have no effect on the
// running process.
LogLevel max_level() {
    int v = g_max_level.load(std::memory_order_acquire);
    if (v < 0) {
        // Threads racing on the first call wait here until the value is stored, so the reload
        // below cannot see -1.
        std::call_once(g_max_level_once, [] {
            g_max_level.store(static_cast<int>(level_from_env_value(std::getenv("LOG_LEVEL"))),
                              std::memory_order_release);
        });
        v = g_max_level.load(std::memory_order_acquire);
    }
    return static_cast<LogLevel>(v);
}

// ---- field keys ----

namespace detail {
bool is_unicode_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Strips white space by code point from both ends and returns a view into s. Malformed UTF-8
// decodes to a negative c and ends the trimming on that side, so broken bytes are kept.
std::string_view trim_unicode_space(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int32_t n = static_cast<int32_t>(s.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0 || !is_unicode_space(c)) break;
        start = i;
    }
    int32_t end = n;
    // The backward scan is bounded by start, so a text of white space only, already used up by the
    // first loop, yields an empty view.
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, start, i, c);
        if (c < 0 || !is_unicode_space(c)) break;
        end = i;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}
}  // namespace detail

namespace {
// Alphabetic characters plus the decimal, letter and other number categories, so digits outside
// ASCII count too.
bool is_alphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER: return true;
        default: return false;
    }
}
}  // namespace

// Makes a key from the source text of an argument: one leading '&' and one pair of enclosing
// quotes go, other characters become underscores, and underscores at the ends are cut.
// "&req.user_id" gives "req.user_id", "a->b" gives "a_b" and "items.size()" gives "items.size". A
// text with nothing to keep gives an empty key.
std::string field_key(std::string_view expr) {
    std::string_view t = detail::trim_unicode_space(expr);
    if (!t.empty() && t.front() == '&') t = detail::trim_unicode_space(t.substr(1));
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);

    std::string key;
    key.reserve(t.size());
    const auto* p = reinterpret_cast<const uint8_t*>(t.data());
    const auto n = static_cast<int32_t>(t.size());
    int32_t i = 0;
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        bool keep = c == '.' || c == '_' || (c >= 0 && is_alphanumeric(c));
        if (keep) {
            key.append(t.data() + start, static_cast<std::size_t>(i - start));
        } else if (key.empty() || key.back() != '_') {
            // A run of dropped characters adds a single underscore, and none after one that is
            // already there. Underscores from the source are copied above, so "a__b" keeps both.
            // Malformed bytes have a negative c and land here as well.
            key.push_back('_');
        }
    }
    std::size_t a = key.find_first_not_of('_');
    if (a == std::string::npos) return {};
    std::size_t b = key.find_last_not_of('_');
    return key.substr(a, b - a + 1);
}

// Keeps what follows the last "::": "a::b::run" gives "run"; a path without "::" is returned
// whole. The result is a view into path.
std::string_view function_name(std::string_view path) {
    auto pos = path.rfind("::");
    return pos == std::string_view::npos ? path : path.substr(pos + 2);
}

// ---- clock seam ----

namespace {
// Null until set_clock is called; clock() then falls back to the system clock. Readers load this
// pointer without taking the mutex, which guards the list of kept clocks.
std::atomic<common::Clock*> g_clock{nullptr};
std::mutex g_clock_keep_mu;
}  // namespace

// A null argument selects the system clock. The clock joins the kept list before its pointer is
// published, so a reader cannot get a pointer that nothing owns.
void set_clock(std::shared_ptr<common::Clock> c) {
    if (!c) c = common::system_clock();
    // Clocks are kept alive for the process: a thread may still be reading the old one.
    static std::vector<std::shared_ptr<common::Clock>> keep;
    std::lock_guard lock(g_clock_keep_mu);
    keep.push_back(c);
    g_clock.store(c.get(), std::memory_order_release);
}

common::Clock& clock() {
    common::Clock* c = g_clock.load(std::memory_order_acquire);
    if (c) return *c;
    static const std::shared_ptr<common::Clock> sys = common::system_clock();
    return *sys;
}

// Floor rounds toward the past on both sides of the epoch: 1.5 ms gives 1 and -0.5 ms gives -1.
std::int64_t now_millis() {
    return std::chrono::floor<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
}

// ---- entries ----

namespace {

// Everything after the timestamp, escaped once and kept per thread while the
// same call site logs again: a call site's texts rarely change between events.
struct HeadCache {
    // Needed because a fresh cache would otherwise match an info event whose texts are all empty,
    // and its empty text would be written as the head.
    bool valid = false;
    LogLevel level = LogLevel::info;
    std::string thread, module, function, message;
    std::string text;
};
// Marked when the cache is destroyed at thread exit; later events escape afresh.
thread_local bool t_head_gone = false;
// The flag is a plain bool with no destructor, so code that logs from later thread-exit
// destructors can still read it and stay away from the destroyed cache.
struct HeadCacheHolder {
    HeadCache cache;
    ~HeadCacheHolder() { t_head_gone = true; }
};
thread_local HeadCacheHolder t_head;

// Stops right after the payload key: the caller must add exactly one JSON value and the closing
// brace. The level goes out unescaped because its names need no escaping.
void put_head_rest(detail::JsonOut& out, LogLevel level, std::string_view thread, std::string_view module,
                   std::string_view function, std::string_view message) {
    out.put(",\"level\":\"");
    out.put(level_name(level));
    out.put("\",\"thread\":");
    detail::put_json_string(out, thread);
    out.put(",\"module\":");
    detail::put_json_string(out, module);
    out.put(",\"function\":");
    detail::put_json_string(out, function);
    out.put(",\"message\":");
    detail::put_json_string(out, message);
    out.put(",\"payload\":");
}

// The timestamp changes with each event and is written afresh; the rest comes from the cache when
// the level and all four texts equal those of the thread's previous event.
void append_head(detail::JsonOut& out, std::int64_t ts, LogLevel level, std::string_view thread,
                 std::string_view module, std::string_view function, std::string_view message) {
    out.put("{\"timestamp\":");
    detail::put_json_int(out, ts);
    if (t_head_gone) {
        put_head_rest(out, level, thread, module, function, message);
        return;
    }
    HeadCache& c = t_head.cache;
    if (!c.valid || c.level != level || c.message != message || c.function != function || c.module != module ||
        c.thread != thread) {
        // An offset, not a pointer, since writing the head may grow the buffer and move its
        // storage.
        const std::size_t start = out.size();
        put_head_rest(out, level, thread, module, function, message);
        c.valid = true;
        c.level = level;
        c.thread.assign(thread);
        c.module.assign(module);
        c.function.assign(function);
        c.message.assign(message);
        c.text.assign(out.data() + start, out.size() - start);
        return;
    }
    out.put(c.text);
}

// The result is plain text, not JSON, and message is appended unescaped.
std::string serializing_error(std::string_view message) {
    return std::string("error serializing log entry: ").append(message);
}

}  // namespace

// A null payload pointer writes JSON null. When a custom value refuses to be written, the partial
// line in the buffer is abandoned and the error text is returned in its place.
std::string write_entry_at(std::int64_t timestamp_ms, LogLevel level, std::string_view thread,
                           std::string_view module, std::string_view function, std::string_view message,
                           const Value* payload) {
    detail::LineBuffer buffer;
    detail::JsonOut& out = buffer.out();
    append_head(out, timestamp_ms, level, thread, module, function, message);
    if (payload == nullptr) {
        out.put("null");
    } else if (!detail::put_json_value(out, *payload)) {
        return serializing_error(message);
    }
    out.put('}');
    return out.str();
}

std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message, const Value& payload) {
    return write_entry_at(now_millis(), level, thread, module, function, message, &payload);
}

// The payload becomes a JSON string even if it holds JSON itself: {"a":1} is written as
// "{\"a\":1}".
std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message, std::string_view payload) {
    detail::LineBuffer buffer;
    detail::JsonOut& out = buffer.out();
    append_head(out, now_millis(), level, thread, module, function, message);
    detail::put_json_string(out, payload);
    out.put('}');
    return out.str();
}

std::string write_entry(LogLevel level, std::string_view thread, std::string_view module,
                        std::string_view function, std::string_view message) {
    return write_entry_at(now_millis(), level, thread, module, function, message, nullptr);
}

// ---- emitting ----

namespace detail {

// Continues after short writes and retries when a signal interrupts. Any other error drops the
// remaining data silently, since this is already the last resort for output.
void write_all_fd(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace detail

void emit_line(std::string line) { detail::emit_line_to(global_sink(), line, 2); }

namespace detail {

namespace {

// Adds the line to the batch at the back of the channel, or sends a new batch
// in this thread's spare buffer. The spare is made ready before the channel's
// lock is taken, so nothing is allocated under it.
common::SendResult send_line(LineChannel& channel, std::string_view line) {
    // The batch frame stores the length in 4 bytes, so a longer line is sent as a string message
    // of its own.
    if (line.size() > LineBatch::kMaxLine) return channel.send(WriterMessage(std::string(line)));
    std::string scratch;
    std::string* spare = batch_spare();
    if (spare == nullptr) spare = &scratch;
    const std::size_t need = LineBatch::framed_size(line.size());
    // The spare must hold the line plus its 4-byte length: a 100-byte line needs 104. It is moved
    // away when a new batch is made, so a later call may have to fetch another buffer here.
    if (spare->capacity() < need) *spare = take_batch_buffer(need);
    return channel.send_or_take_in(
        [&](WriterMessage& back) {
            // Only a batch at the very back may take the line. If a flush request or a single line
            // is there, get_if gives null and a new batch follows it, which keeps the send order
            // and what a flush covers.
            auto* batch = std::get_if<LineBatch>(&back);
            return batch != nullptr && batch->try_append(line);
        },
        [&] {
            LineBatch batch(std::move(*spare));
            // The result can be ignored: the spare was given room for this line above.
            batch.try_append(line);
            return WriterMessage(std::move(batch));
        });
}

}  // namespace

// Without a sink the line goes to err_fd with a line end. With one it travels without a line end,
// and only if the channel no longer accepts it is it printed to err_fd behind an explanation, so
// the text is not lost.
void emit_line_to(LineSink* sink, std::string_view line, int err_fd) {
    if (sink == nullptr) {
        std::string out;
        out.reserve(line.size() + 1);
        out.append(line);
        out.push_back('\n');
        write_all_fd(err_fd, out);
        return;
    }
    // The flag spares an attempt on a sink already known to be closed; the send result still
    // counts, as the channel may close in between.
    if (!sink->closed.load(std::memory_order_acquire) &&
        send_line(*sink->channel, line) == common::SendResult::Sent)
        return;
    std::string msg = "failed to send log message: sending on a closed channel, Original log: ";
    msg.append(line);
    msg.push_back('\n');
    write_all_fd(err_fd, msg);
}

}  // namespace detail

// The level test comes first, so a disabled event costs neither the thread label nor any
// formatting.
void log_event(LogLevel level, std::string_view message, std::string_view module, std::string_view function,
               const Value& payload) {
    if (level < max_level()) return;
    std::string label = thread_label();
    emit_line(write_entry(level, label, module, function_name(function), message, payload));
}

void log_event_text(LogLevel level, std::string_view message, std::string_view module,
                    std::string_view function, std::string_view payload) {
    if (level < max_level()) return;
    std::string label = thread_label();
    emit_line(write_entry(level, label, module, function_name(function), message, payload));
}

void log_event(LogLevel level, std::string_view message, std::string_view module, std::string_view function) {
    if (level < max_level()) return;
    std::string label = thread_label();
    emit_line(write_entry(level, label, module, function_name(function), message));
}

// Moves owned values out of fields, so the caller must not use them afterwards. With equal keys
// the last field wins, as in write_fields.
Value build_payload(Field* fields, std::size_t count) {
    Value payload = Value::object();
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = fields[i].is_key ? std::string(fields[i].expr) : field_key(fields[i].expr);
        payload.insert(std::move(key), fields[i].borrowed ? Value(fields[i].text) : std::move(fields[i].value));
    }
    return payload;
}

namespace {

// Writes the fields as one object straight into the line: keys in byte order,
// the last of equal keys winning, without building an intermediate object.
bool write_fields(detail::JsonOut& out, const Field* const* fields, std::size_t count) {
    // Up to 16 fields are sorted in arrays on the stack; more move to the vectors below.
    constexpr std::size_t kInline = 16;
    std::string_view keys_inline[kInline];
    std::size_t order_inline[kInline];
    std::vector<std::string_view> keys_heap;
    std::vector<std::size_t> order_heap;
    std::string_view* keys = keys_inline;
    std::size_t* order = order_inline;
    if (count > kInline) {
        keys_heap.resize(count);
        order_heap.resize(count);
        keys = keys_heap.data();
        order = order_heap.data();
    }
    // Keys still to be derived from their expression's text (rare: the macros
    // derive theirs once per call site).
    std::vector<std::string> derived;
    for (std::size_t i = 0; i < count; ++i) {
        // Reserving for all fields before the first push is essential: keys holds views into these
        // strings, and a reallocation would leave them dangling.
        if (!fields[i]->is_key && derived.capacity() == 0) derived.reserve(count);
        if (fields[i]->is_key) {
            keys[i] = fields[i]->expr;
        } else {
            derived.push_back(field_key(fields[i]->expr));
            keys[i] = derived.back();
        }
        order[i] = i;
    }
    // Few fields: a stable insertion sort keeps equal keys in call order.
    for (std::size_t i = 1; i < count; ++i) {
        std::size_t v = order[i];
        std::size_t j = i;
        // The strict comparison stops at equal keys. Keys b, a, b start as order 0, 1, 2 and end
        // as 1, 0, 2, so the later b stays behind the earlier one.
        while (j > 0 && keys[v] < keys[order[j - 1]]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = v;
    }
    out.put('{');
    bool first = true;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = order[k];
        // Equal keys are neighbours after the sort, so looking one ahead is enough. For order 1,
        // 0, 2 above, field 0 is skipped and fields 1 and 2 are written.
        if (k + 1 < count && keys[order[k + 1]] == keys[i]) continue;  // a later one replaces it
        if (!first) out.put(',');
        first = false;
        detail::put_json_string(out, keys[i]);
        out.put(':');
        if (fields[i]->borrowed) {
            detail::put_json_string(out, fields[i]->text);
        } else if (!detail::put_json_value(out, fields[i]->value)) {
            // Leaves an unfinished object in out, which the caller must discard.
            return false;
        }
    }
    out.put('}');
    return true;
}

}  // namespace

// Reads the fields without changing them and writes their values straight into the line, with no
// Value object in between.
void log_field_refs(LogLevel level, std::string_view message, std::string_view module,
                    std::string_view function, const Field* const* fields, std::size_t count) {
    if (level < max_level()) return;
    const std::string label = thread_label();
    // The line goes from the thread's buffer straight into the channel.
    detail::LineBuffer buffer;
    detail::JsonOut& out = buffer.out();
    append_head(out, now_millis(), level, label, module, function_name(function), message);
    if (write_fields(out, fields, count)) {
        out.put('}');
        // The view points into the thread's buffer and holds only while the guard above lives; the
        // line is copied into a batch or message before this call returns.
        detail::emit_line_to(global_sink(), out.view(), 2);
    } else {
        detail::emit_line_to(global_sink(), serializing_error(message), 2);
    }
}

// Adapts a contiguous array to the pointer form; the level test happens in log_field_refs, and the
// fields keep their values.
void log_fields_impl(LogLevel level, std::string_view message, std::string_view module,
                     std::string_view function, Field* fields, std::size_t count) {
    std::vector<const Field*> refs(count);
    for (std::size_t i = 0; i < count; ++i) refs[i] = &fields[i];
    log_field_refs(level, message, module, function, refs.data(), count);
}

}  // namespace loglib
