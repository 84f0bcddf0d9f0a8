#pragma once
// The JSON writer: appends to a byte buffer that the caller owns, in one of two
// styles that differ only in whitespace:
//   - compact: no whitespace at all;
//   - indented: two spaces per level; each member or element on its own line,
//     a key followed by ": "; an empty object or array is "{}" or "[]".
// Strings escape the quotation mark, the backslash, \b \t \n \f \r and every
// other byte below 0x20 as \u00xx (lower-case hex); everything else, the
// solidus, DEL and non-ASCII bytes included, is written as it stands.
// Floats are the shortest text that reads back as the same double and always
// look like floats ("1.0", "0.0", "-0.0", "1e+300"); a float that is not finite
// is written as null. Writing cannot fail.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Value;

enum class Style : std::uint8_t { Compact, Indented };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
    // Writes the document as the inside of a JSON string: exactly what append_escaped makes
    // of the document's text, without the enclosing quotation marks, in one pass.
    struct InString {};
    Writer(std::string& out, Style style, InString) : out_(out), style_(style), in_string_(true) {}

    Style style() const { return style_; }
    std::string& buffer() { return out_; }

    void begin_object();
    void end_object();
    // The key of the next member; its value follows with any value call.
    void key(std::string_view k);
    void begin_array();
    void end_array();

    void string(std::string_view s);
    void null();
    void boolean(bool v);
    void int64(std::int64_t v);
    void uint64(std::uint64_t v);
    void float64(double v);
    void value(const Value& v);
    // A string whose text is the document `v` written in `style`: the same bytes as
    // string(to_json(v, style)), without the text in between.
    void document_string(const Value& v, Style style);

private:
    void before_value();
    void newline_indent();
    void put_string(std::string_view s);

    std::string& out_;
    Style style_;
    int depth_ = 0;
    bool first_ = true;       // no member or element yet in the open container
    bool after_key_ = false;  // the next value belongs to a key just written
    bool in_string_ = false;  // the output is the body of a JSON string
};

// The text of a double as the writer puts it ("1.0", "0.5", "1e+300"); "null"
// when not finite.
std::string format_double(double v);

// Appends a JSON string with the writer's escapes.
void append_escaped(std::string& out, std::string_view s);
// The same escapes, with or without the enclosing quotation marks.
void append_escaped_body(std::string& out, std::string_view s, bool quoted);
// Whether the text holds a byte that the writer escapes.
bool needs_escape(std::string_view s);

// ---- values by C++ type, for record writers ----
inline void write(Writer& w, std::string_view v) { w.string(v); }
inline void write(Writer& w, const char* v) { w.string(v); }
inline void write(Writer& w, const std::string& v) { w.string(v); }
inline void write(Writer& w, bool v) { w.boolean(v); }
inline void write(Writer& w, std::int64_t v) { w.int64(v); }
inline void write(Writer& w, std::int32_t v) { w.int64(v); }
inline void write(Writer& w, std::uint64_t v) { w.uint64(v); }
inline void write(Writer& w, std::uint32_t v) { w.uint64(v); }
inline void write(Writer& w, std::uint8_t v) { w.uint64(v); }
inline void write(Writer& w, double v) { w.float64(v); }

template <class T>
    requires requires(const T& t, Writer& w) { t.serialize(w); }
void write(Writer& w, const T& v) {
    v.serialize(w);
}

template <class T>
void write(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const auto& e : list) write(w, e);
    w.end_array();
}

// A member: key and value; an absent optional writes nothing at all.
template <class T>
void write_member(Writer& w, std::string_view key, const T& v) {
    w.key(key);
    write(w, v);
}
template <class T>
void write_member(Writer& w, std::string_view key, const std::optional<T>& v) {
    if (v) {
        w.key(key);
        write(w, *v);
    }
}

// The text of anything that write() takes.
template <class T>
std::string to_json(const T& v, Style style = Style::Compact) {
    std::string out;
    Writer w(out, style);
    write(w, v);
    return out;
}

}  // namespace json
