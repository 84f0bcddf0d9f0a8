/*
 * Holds JSON-like values, renders them as JSON text and recycles the memory that log lines and
 * batches are built in. Object members stay sorted by key, which gives both binary search and a
 * fixed output order. Rendering goes through put_json_value, which recurses over nested values and
 * appends to a JsonOut. Each thread keeps one such buffer and a few spare strings, and falls back
 * to fresh allocations once its state is destroyed. Spent strings return through pools shared by
 * all threads under a mutex.
 */
#include "loglib/value.hpp"

#include "json_out.hpp"
#include "loglib/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

namespace loglib {

// Keeps the members sorted by key and free of duplicates, which find relies on: a key already
// there has its value replaced in place. A Null value turns into an object first. The returned
// reference points into a vector, so a later insert can invalidate it.
Value& Value::insert(std::string key, Value value) {
    if (kind_ == Kind::Null) kind_ = Kind::Object;
    std::vector<Member>& members_ = parts().members;
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    return members_.emplace(it, std::move(key), std::move(value))->second;
}

// Binary search with the same byte order as insert. The result is nullptr for an absent key, and
// otherwise points into the member vector, valid until that vector changes.
const Value* Value::find(std::string_view key) const {
    const std::vector<Member>& members_ = members();
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

Value& Value::push_back(Value value) {
    if (kind_ == Kind::Null) kind_ = Kind::Array;
    Array& items = parts().items;
    items.push_back(std::move(value));
    return items.back();
}

namespace detail {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any of 8 bytes is below 0x20, a quotation mark or a reverse solidus.
inline bool block_needs_escape(std::uint64_t w) {
    // Subtracting 0x20 sets the top bit of a byte below it: 0x0a becomes 0xea. Masking with ~w
    // drops bytes that had the top bit already, such as UTF-8 bytes. A borrow can mark a neighbour
    // too, but only above a real hit, so the yes or no answer stays exact.
    const std::uint64_t low = (w - kOnes * 0x20) & ~w & kHighs;
    // XOR turns a matching byte into zero, and the subtraction below then raises the top bit of
    // zero bytes.
    const std::uint64_t q = w ^ (kOnes * '"');
    const std::uint64_t b = w ^ (kOnes * '\\');
    return (low | ((q - kOnes) & ~q & kHighs) | ((b - kOnes) & ~b & kHighs)) != 0;
}

}  // namespace

// Copies unescaped stretches in one go and breaks them only at bytes that need an escape. For a,
// newline, b it puts the a, then \n, then the b as the final run. Bytes from 0x80 up pass through
// unchanged, so the text is not checked for valid UTF-8.
void put_json_string(JsonOut& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the pending unescaped run
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w;
            // memcpy allows a load from an unaligned address.
            std::memcpy(&w, p + i, 8);
            if (!block_needs_escape(w)) {
                // A clean block only moves i; run stays behind, so the pending stretch grows
                // across blocks.
                i += 8;
                continue;
            }
        }
        // Only this block, or the shorter rest of the string, is walked byte by byte; after it the
        // fast test resumes.
        const std::size_t lim = i + 8 < n ? i + 8 : n;
        for (; i < lim; ++i) {
            const auto c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.put(std::string_view(p + run, i - run));
            run = i + 1;
            char* e = out.reserve(6);
            e[0] = '\\';
            std::size_t len = 2;
            switch (c) {
                case '"': e[1] = '"'; break;
                case '\\': e[1] = '\\'; break;
                case '\b': e[1] = 'b'; break;
                case '\f': e[1] = 'f'; break;
                case '\n': e[1] = 'n'; break;
                case '\r': e[1] = 'r'; break;
                case '\t': e[1] = 't'; break;
                default:
                    e[1] = 'u';
                    e[2] = '0';
                    e[3] = '0';
                    e[4] = hex[c >> 4];
                    e[5] = hex[c & 0xf];
                    len = 6;
            }
            out.advance(len);
        }
    }
    out.put(std::string_view(p + run, n - run));
    out.put('"');
}

void put_json_int(JsonOut& out, std::int64_t v) {
    // The longest 64-bit integer takes 20 characters with its sign, so to_chars can't run out of
    // room here or in put_json_uint.
    char* p = out.reserve(24);
    out.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

void put_json_uint(JsonOut& out, std::uint64_t v) {
    char* p = out.reserve(24);
    out.advance(static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - p));
}

namespace {

// Lays out the shortest round-trip digits: plain decimal while the number has
// at most max_int_digits integer digits (16 for 64-bit, 13 for 32-bit values)
// or fewer than -min_kk zeros after the point, otherwise scientific; an
// integral value always gets ".0".
template <typename F>
void put_shortest(JsonOut& out, F v, int max_int_digits, int min_kk) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) {
        out.put("null");
        return;
    }
    char sci[48];
    const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    const char* end = res.ptr;
    const bool negative = *p == '-';
    if (negative) ++p;
    // p..end: d[.ddd]e(+|-)xx
    char digits[24];
    int length = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[length++] = *p;
        ++p;
    }
    ++p;  // 'e'
    // from_chars rejects a leading plus sign, which would leave exp10 at 0.
    if (p < end && *p == '+') ++p;
    int exp10 = 0;
    std::from_chars(p, end, exp10);
    // kk is the number of digits before the point: 1234.5 arrives as 1.2345e+03, so the digits are
    // 12345 and kk is 4. Zero has the single digit 0 and kk 1, and comes out as 0.0.
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    char* o = out.reserve(48);
    char* const o0 = o;
    if (negative) *o++ = '-';
    // Integral value: 100 has the digit 1 and kk 3, so two zeros are filled in, giving 100.0.
    if (length <= kk && kk <= max_int_digits) {
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
        for (int k = length; k < kk; ++k) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else if (0 < kk && kk <= max_int_digits) {
        // The point falls inside the digits: 12345 with kk 4 becomes 1234.5.
        std::memcpy(o, digits, static_cast<std::size_t>(kk));
        o += kk;
        *o++ = '.';
        std::memcpy(o, digits + kk, static_cast<std::size_t>(length - kk));
        o += length - kk;
    } else if (min_kk < kk && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        // For 0.001 kk is -2, so two zeros go between the point and the digit 1.
        for (int k = 0; k < -kk; ++k) *o++ = '0';
        std::memcpy(o, digits, static_cast<std::size_t>(length));
        o += length;
    } else {
        *o++ = digits[0];
        if (length > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(length - 1));
            o += length - 1;
        }
        *o++ = 'e';
        // The exponent is written anew, without plus sign or padding: as a double, 1e16 has kk 17
        // and prints as 1e16, and 0.000001 has kk -5 and prints as 1e-6.
        o = std::to_chars(o, o + 8, kk - 1).ptr;
    }
    out.advance(static_cast<std::size_t>(o - o0));
}

}  // namespace

void put_json_double(JsonOut& out, double d) { put_shortest(out, d, 16, -5); }
void put_json_float(JsonOut& out, float f) { put_shortest(out, f, 13, -6); }

// Returns false when a custom value is null or fails to write itself, at any depth. The text put
// before the failure stays in out, so the caller must discard it.
bool put_json_value(JsonOut& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out.put("null"); return true;
        case Value::Kind::Bool: out.put(v.as_bool() ? std::string_view("true") : std::string_view("false")); return true;
        case Value::Kind::Int: put_json_int(out, v.as_int()); return true;
        case Value::Kind::UInt: put_json_uint(out, v.as_uint()); return true;
        // Narrowing picks the shortest digits for a float: 0.1f prints as 0.1, where the widened
        // double would need 0.10000000149011612.
        case Value::Kind::Float: put_json_float(out, static_cast<float>(v.as_double())); return true;
        case Value::Kind::Double: put_json_double(out, v.as_double()); return true;
        case Value::Kind::String: put_json_string(out, v.as_string()); return true;
        case Value::Kind::Array: {
            out.put('[');
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out.put(',');
                first = false;
                if (!put_json_value(out, item)) return false;
            }
            out.put(']');
            return true;
        }
        case Value::Kind::Object: {
            out.put('{');
            bool first = true;
            for (const auto& [key, item] : v.members()) {
                if (!first) out.put(',');
                first = false;
                put_json_string(out, key);
                out.put(':');
                if (!put_json_value(out, item)) return false;
            }
            out.put('}');
            return true;
        }
        case Value::Kind::Custom: {
            if (v.custom() == nullptr) return false;
            std::string text;
            if (!v.custom()->write_json(text)) return false;
            // The custom text goes in as it is, neither quoted nor checked.
            out.put(text);
            return true;
        }
    }
    return false;
}

namespace {

// Strings kept for reuse across threads. Never destroyed: threads may log
// during static destruction.
struct StringPool {
    std::mutex mu;
    std::vector<std::string> free;
};

StringPool& line_pool() {
    static StringPool* pool = new StringPool;
    return *pool;
}

// Spent batch buffers, given back by the writer.
StringPool& batch_pool() {
    static StringPool* pool = new StringPool;
    return *pool;
}

// Keeps at most keep strings in the pool, only those whose capacity lies in
// [min_capacity, max_capacity], emptied; the rest are freed. strings is left empty.
void give_back_to(StringPool& pool, std::vector<std::string>& strings, std::size_t keep, std::size_t min_capacity,
                  std::size_t max_capacity) {
    if (strings.empty()) return;
    {
        std::lock_guard lock(pool.mu);
        for (auto& s : strings) {
            if (pool.free.size() >= keep) break;
            if (s.capacity() < min_capacity || s.capacity() > max_capacity) continue;
            s.clear();
            pool.free.push_back(std::move(s));
        }
    }
    // Runs after the lock is released, so freeing the strings that were not kept doesn't hold up
    // other threads.
    strings.clear();
}

constexpr std::size_t kPoolMax = 1024;      // strings kept for reuse
constexpr std::size_t kTakeAtOnce = 16;     // strings a thread takes per visit
constexpr std::size_t kReusableCapacity = 2048;

// A thread's formatting state. Its destructor marks it gone, so that an event
// logged later in the thread's exit (from another thread-local's destructor)
// falls back to plain allocations instead of touching a destroyed object.
thread_local bool t_state_gone = false;

// Used by its own thread alone, hence no lock. The flag t_state_gone lives outside it because it
// must still be readable after this object is destroyed.
struct ThreadState {
    JsonOut line;
    // Set while a LineBuffer holds line; a second one created meanwhile gets its own buffer
    // instead of overwriting the first.
    bool line_busy = false;
    std::vector<std::string> spare;
    std::string batch_spare;
    ~ThreadState() { t_state_gone = true; }
};
thread_local ThreadState t_state;

constexpr std::size_t kBatchPoolMax = 64;                      // buffers kept for reuse
constexpr std::size_t kReusableBatchCapacity = 4 * LineBatch::kBytes;

}  // namespace

// The slot belongs to the calling thread. Callers must expect nullptr late in a thread's exit.
std::string* batch_spare() { return t_state_gone ? nullptr : &t_state.batch_spare; }

std::string take_batch_buffer(std::size_t need) {
    std::string buffer;
    // Pooled buffers hold at least LineBatch::kBytes, so whichever is on top fits such a need.
    // Larger needs leave the pool alone.
    if (need <= LineBatch::kBytes) {
        StringPool& pool = batch_pool();
        std::lock_guard lock(pool.mu);
        if (!pool.free.empty()) {
            buffer = std::move(pool.free.back());
            pool.free.pop_back();
        }
    }
    // Reserving no less than kBytes lets the buffer meet the pool's lower bound when it is given
    // back.
    if (buffer.capacity() < need) buffer.reserve(std::max(need, LineBatch::kBytes));
    return buffer;
}

void give_back_batch_buffers(std::vector<std::string>& buffers) {
    give_back_to(batch_pool(), buffers, kBatchPoolMax, LineBatch::kBytes, kReusableBatchCapacity);
}

// Returns an empty string, with leftover capacity if one could be reused. The thread's own list is
// served first; the shared pool is locked only when that list has run out, and then up to
// kTakeAtOnce strings move over, so one lock can cover 16 lines. With 5 in the pool, all 5 are
// taken.
std::string take_line_string() {
    if (t_state_gone) return {};
    std::vector<std::string>& t_spare = t_state.spare;
    if (t_spare.empty()) {
        StringPool& pool = line_pool();
        std::lock_guard lock(pool.mu);
        const std::size_t n = std::min(kTakeAtOnce, pool.free.size());
        for (std::size_t i = 0; i < n; ++i) {
            t_spare.push_back(std::move(pool.free.back()));
            pool.free.pop_back();
        }
    }
    if (t_spare.empty()) return {};
    std::string s = std::move(t_spare.back());
    t_spare.pop_back();
    return s;
}

// Strings go to the shared pool, not to the caller's own spare list, so that any thread can take
// them up again.
void give_back_line_strings(std::vector<std::string>& strings) {
    give_back_to(line_pool(), strings, kPoolMax, 0, kReusableCapacity);
}

std::string JsonOut::str() const {
    std::string s = take_line_string();
    // Rounded up, so that a string can serve again for a slightly longer line.
    if (s.capacity() < len_) s.reserve((len_ | 255) + 1);
    s.assign(buf_.data(), len_);
    return s;
}

// Borrows the thread's buffer when it is free, which saves an allocation per line, and otherwise
// allocates one.
LineBuffer::LineBuffer() {
    if (t_state_gone || t_state.line_busy) {
        own_ = new JsonOut();
        out_ = own_;
    } else {
        t_state.line_busy = true;
        out_ = &t_state.line;
        // The previous line's text is still in the buffer.
        out_->clear();
    }
}

// own_ tells which way the constructor went. A borrowed buffer must be released on the thread that
// took it, since t_state names the current thread's state.
LineBuffer::~LineBuffer() {
    if (own_) {
        delete own_;
    } else {
        t_state.line_busy = false;
    }
}

}  // namespace detail

void write_json_string(std::string& out, std::string_view s) {
    detail::JsonOut o;
    detail::put_json_string(o, s);
    out.append(o.view());
}

void write_json_double(std::string& out, double d) {
    detail::JsonOut o;
    detail::put_json_double(o, d);
    out.append(o.view());
}

void write_json_float(std::string& out, float f) {
    detail::JsonOut o;
    detail::put_json_float(o, f);
    out.append(o.view());
}

// Renders into a separate buffer first, so out is left untouched when a value can't be written.
bool write_json(std::string& out, const Value& v) {
    detail::JsonOut o;
    if (!detail::put_json_value(o, v)) return false;
    out.append(o.view());
    return true;
}

}  // namespace loglib
