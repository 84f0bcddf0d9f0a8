#include "loglib/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace loglib {

Value& Value::insert(std::string key, Value value) {
    if (kind_ == Kind::Null) kind_ = Kind::Object;
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    return members_.emplace(it, std::move(key), std::move(value))->second;
}

const Value* Value::find(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, std::string_view k) { return std::string_view(m.first) < k; });
    if (it != members_.end() && it->first == key) return &it->second;
    return nullptr;
}

Value& Value::push_back(Value value) {
    if (kind_ == Kind::Null) kind_ = Kind::Array;
    items_.push_back(std::move(value));
    return items_.back();
}

void write_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the pending unescaped run
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

// Lays out the shortest round-trip digits: plain decimal while the number has
// at most max_int_digits integer digits (16 for 64-bit, 13 for 32-bit values)
// or fewer than min_kk leading zeros after the point, otherwise scientific; an
// integral value always gets ".0".
template <typename F>
void write_shortest(std::string& out, F v, int max_int_digits, int min_kk) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // text: d[.ddd]e[+-]xx
    auto e = text.find('e');
    std::string_view mant = text.substr(0, e);
    int exp10 = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
    std::string digits;
    digits.reserve(mant.size());
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    // Zero comes out as "0e+00": one digit.
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    if (negative) out.push_back('-');
    if (length <= kk && kk <= max_int_digits) {
        out.append(digits);
        out.append(static_cast<std::size_t>(kk - length), '0');
        out.append(".0");
    } else if (0 < kk && kk <= max_int_digits) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (min_kk < kk && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, kk - 1);
        out.append(buf, r.ptr);
    }
}

}  // namespace

void write_json_double(std::string& out, double d) { write_shortest(out, d, 16, -5); }
void write_json_float(std::string& out, float f) { write_shortest(out, f, 13, -6); }

bool write_json(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out.append("null"); return true;
        case Value::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return true;
        case Value::Kind::Int: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            out.append(buf, r.ptr);
            return true;
        }
        case Value::Kind::UInt: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_uint());
            out.append(buf, r.ptr);
            return true;
        }
        case Value::Kind::Float: write_json_float(out, static_cast<float>(v.as_double())); return true;
        case Value::Kind::Double: write_json_double(out, v.as_double()); return true;
        case Value::Kind::String: write_json_string(out, v.as_string()); return true;
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                if (!write_json(out, item)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.members()) {
                if (!first) out.push_back(',');
                first = false;
                write_json_string(out, key);
                out.push_back(':');
                if (!write_json(out, item)) return false;
            }
            out.push_back('}');
            return true;
        }
        case Value::Kind::Custom: return v.custom() != nullptr && v.custom()->write_json(out);
    }
    return false;
}

}  // namespace loglib
