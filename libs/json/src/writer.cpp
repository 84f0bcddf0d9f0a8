#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/value.hpp"
#include "string_scan.hpp"

namespace json {

namespace {
// 0: as is; otherwise the escape letter, or 'u' for \u00xx.
constexpr auto kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

bool needs_escape(std::string_view s) {
    unsigned char high = 0;
    return detail::scan_string(s.data(), s.data() + s.size(), high) != s.data() + s.size();
}

void append_escaped(std::string& out, std::string_view s) { append_escaped_body(out, s, true); }

void append_escaped_body(std::string& out, std::string_view s, bool quoted) {
    const char* const b = s.data();
    const char* const e = b + s.size();
    unsigned char high = 0;
    // One pass counts the bytes the escapes add, so the text is written into storage sized
    // once rather than appended run by run (indented JSON held as a string escapes every
    // line break and quotation mark).
    std::size_t extra = 0;
    for (const char* p = detail::scan_string(b, e, high); p < e; p = detail::scan_string(p + 1, e, high))
        extra += kEscape[static_cast<unsigned char>(*p)] == 'u' ? 5 : 1;
    const std::size_t start = out.size();
    // The size is returned as computed, not as the callback is told: g++ 12's library passes
    // the grown capacity there when it reallocates.
    const std::size_t size = start + s.size() + extra + (quoted ? 2 : 0);
    out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
        char* d = buf + start;
        if (quoted) *d++ = '"';
        const char* p = b;
        while (p < e) {
            const char* q = detail::scan_string(p, e, high);
            std::memcpy(d, p, static_cast<std::size_t>(q - p));
            d += q - p;
            if (q == e) break;
            const auto c = static_cast<unsigned char>(*q);
            const char esc = kEscape[c];
            d[0] = '\\';
            if (esc == 'u') {
                d[1] = 'u';
                d[2] = '0';
                d[3] = '0';
                d[4] = kHex[c >> 4];
                d[5] = kHex[c & 0xF];
                d += 6;
            } else {
                d[1] = esc;
                d += 2;
            }
            p = q + 1;
        }
        if (quoted) *d = '"';
        return size;
    });
}

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string out(buf, res.ptr);
    bool looks_float = false;
    for (char c : out) {
        if (c == '.' || c == 'e' || c == 'E') {
            looks_float = true;
            break;
        }
    }
    if (!looks_float) out += ".0";
    return out;
}

void Writer::newline_indent() {
    if (in_string_) out_.append("\\n", 2);
    else out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!first_) out_.push_back(',');
    if (style_ == Style::Indented) newline_indent();
    first_ = false;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    ++depth_;
    first_ = true;
}

void Writer::end_object() {
    --depth_;
    if (!first_ && style_ == Style::Indented) newline_indent();
    out_.push_back('}');
    first_ = false;
}

void Writer::key(std::string_view k) {
    after_key_ = true;
    const bool indented = style_ == Style::Indented;
    const std::size_t indent = indented ? static_cast<std::size_t>(depth_) * 2 : 0;
    if (!needs_escape(k)) {
        // The common case, a plain key: ,"key": written in place in one step (indented: the
        // comma, the line break and the indentation before it, a blank after it).
        const bool comma = !first_;
        const std::size_t at = out_.size();
        // Inside a string the quotation marks and the line break are escaped: one byte more each.
        const std::size_t esc = in_string_;
        const std::size_t n = comma + (indented ? 1 + esc + indent + 1 : 0) + k.size() + 3 + 2 * esc;
        out_.resize_and_overwrite(at + n, [&](char* buf, std::size_t) {
            char* d = buf + at;
            if (comma) *d++ = ',';
            if (indented) {
                if (esc) *d++ = '\\';
                *d++ = esc ? 'n' : '\n';
                std::memset(d, ' ', indent);
                d += indent;
            }
            if (esc) *d++ = '\\';
            *d++ = '"';
            std::memcpy(d, k.data(), k.size());
            d += k.size();
            if (esc) *d++ = '\\';
            *d++ = '"';
            *d++ = ':';
            if (indented) *d = ' ';
            return at + n;
        });
        first_ = false;
        return;
    }
    if (!first_) out_.push_back(',');
    if (indented) newline_indent();
    first_ = false;
    put_string(k);
    out_.push_back(':');
    if (indented) out_.push_back(' ');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    ++depth_;
    first_ = true;
}

void Writer::end_array() {
    --depth_;
    if (!first_ && style_ == Style::Indented) newline_indent();
    out_.push_back(']');
    first_ = false;
}

void Writer::string(std::string_view s) {
    before_value();
    put_string(s);
}

void Writer::put_string(std::string_view s) {
    if (!in_string_) {
        append_escaped(out_, s);
    } else if (!needs_escape(s)) {
        out_.append("\\\"", 2);
        out_.append(s);
        out_.append("\\\"", 2);
    } else {
        // Escaped twice: once as a string of the document, once more as the document's text.
        std::string once;
        append_escaped(once, s);
        append_escaped_body(out_, once, false);
    }
}

void Writer::null() {
    before_value();
    out_.append("null");
}

void Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}

void Writer::int64(std::int64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::uint64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::float64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_.append("null");
        return;
    }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
    for (const char* p = buf; p < res.ptr; ++p) {
        if (*p == '.' || *p == 'e') return;
    }
    out_.append(".0");
}

void Writer::value(const Value& v) { v.serialize(*this); }

void Writer::document_string(const Value& v, Style style) {
    if (in_string_) {
        string(to_json(v, style));
        return;
    }
    before_value();
    out_.push_back('"');
    Writer inner(out_, style, InString{});
    inner.value(v);
    out_.push_back('"');
}

}  // namespace json
