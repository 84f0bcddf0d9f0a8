#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/value.hpp"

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
    for (char c : s) {
        if (kEscape[static_cast<unsigned char>(c)]) return true;
    }
    return false;
}

void append_escaped(std::string& out, std::string_view s) {
    if (!needs_escape(s)) {
        out.reserve(out.size() + s.size() + 2);
        out.push_back('"');
        out.append(s);
        out.push_back('"');
        return;
    }
    out.push_back('"');
    const char* p = s.data();
    const char* e = p + s.size();
    const char* run = p;
    while (p < e) {
        const char esc = kEscape[static_cast<unsigned char>(*p)];
        if (!esc) {
            ++p;
            continue;
        }
        out.append(run, p);
        if (esc == 'u') {
            const auto c = static_cast<unsigned char>(*p);
            const char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(buf, 6);
        } else {
            const char buf[2] = {'\\', esc};
            out.append(buf, 2);
        }
        ++p;
        run = p;
    }
    out.append(run, e);
    out.push_back('"');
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
    out_.push_back('\n');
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
    if (k.size() <= 48 && indent <= 64 && !needs_escape(k)) {
        // The common case, a short plain key: one append of ,"key": (indented: the comma,
        // the line break and the indentation before it, a blank after it).
        char buf[120];
        std::size_t n = 0;
        if (!first_) buf[n++] = ',';
        if (indented) {
            buf[n++] = '\n';
            std::memset(buf + n, ' ', indent);
            n += indent;
        }
        buf[n++] = '"';
        std::memcpy(buf + n, k.data(), k.size());
        n += k.size();
        buf[n++] = '"';
        buf[n++] = ':';
        if (indented) buf[n++] = ' ';
        out_.append(buf, n);
        first_ = false;
        return;
    }
    if (!first_) out_.push_back(',');
    if (indented) newline_indent();
    first_ = false;
    append_escaped(out_, k);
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
    append_escaped(out_, s);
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

}  // namespace json
