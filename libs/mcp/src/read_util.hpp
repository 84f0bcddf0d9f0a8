#pragma once
// Shared pieces of the record readers over JSON values.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "mcp/protocol.hpp"

namespace mcp::protocol::detail {

using json::Field;
using json::Presence;
using json::RecordSpec;
using json::Result;
using json::ValueInput;

// How the readers' record tables spell a field's presence.
inline constexpr auto R = Presence::Required;
inline constexpr auto O = Presence::Optional;
inline constexpr auto D = Presence::Defaulted;
inline constexpr auto P = Presence::OptionalByName;

// Errors from parsed values carry no position: only their text is used.
inline json::ReadError data_error(std::string text) { return json::ReadError::data(std::move(text), json::Position{}); }

inline std::unexpected<json::ReadError> type_error(const Value& v, std::string_view expected) {
    return std::unexpected(data_error(json::msg::invalid_type(v.describe(), expected)));
}

inline ValueInput in(const Value& v) { return ValueInput{v, json::Position{}}; }

inline Result<void> read_str(const Value& v, std::string& out) {
    const std::string* s = v.as_string();
    if (!s) return type_error(v, "a string");
    out = *s;
    return {};
}

inline Result<void> read_opt_str(const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::string s;
    if (auto st = read_str(v, s); !st) return st;
    out = std::move(s);
    return {};
}

inline Result<void> read_bool(const Value& v, bool& out) {
    const bool* b = v.as_bool();
    if (!b) return type_error(v, "a boolean");
    out = *b;
    return {};
}

inline Result<void> read_opt_bool(const Value& v, std::optional<bool>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    bool b = false;
    if (auto st = read_bool(v, b); !st) return st;
    out = b;
    return {};
}

inline void read_opt_value(const Value& v, std::optional<Value>& out) {
    if (v.is_null()) out.reset();
    else out = v;
}

// A list whose elements are read by `elem(const Value&) -> Decoded<T>`;
// the first failing element fails the list.
template <class T, class F>
Result<void> read_list(const Value& v, std::vector<T>& out, F&& elem) {
    const Value::Array* arr = v.as_array();
    if (!arr) return type_error(v, "a sequence");
    out.clear();
    out.reserve(arr->size());
    for (const Value& e : *arr) {
        auto got = elem(e);
        if (!got) return std::unexpected(data_error(std::move(got.error())));
        out.push_back(std::move(*got));
    }
    return {};
}

// A nested record read by a public reader, as a field.
template <class T, class F>
Result<void> read_nested(const Value& v, T& out, F&& reader) {
    auto got = reader(v);
    if (!got) return std::unexpected(data_error(std::move(got.error())));
    out = std::move(*got);
    return {};
}

template <class T>
Decoded<T> decoded(Result<void> st, T&& value) {
    if (!st) return std::unexpected(st.error().text());
    return std::move(value);
}

// A fresh T filled by `read(v, out)`.
template <class T, class F>
Decoded<T> decode(const Value& v, F&& read) {
    T out;
    auto st = read(v, out);
    return decoded(std::move(st), std::move(out));
}

// Builds an object whose members are known to come in ascending key order.
inline void put(json::Object& o, std::string_view key, Value v) { o.set(std::string(key), std::move(v)); }
inline void put_opt(json::Object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.set(std::string(key), Value(*v));
}
inline void put_opt(json::Object& o, std::string_view key, const std::optional<Value>& v) {
    if (v) o.set(std::string(key), *v);
}

// A map written as an object with its keys in ascending byte order.
template <class Map, class F>
Value map_to_object(const Map& m, F&& to_value) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    json::Object o;
    for (auto* e : entries) o.push_back(e->first, to_value(e->second));
    return Value(std::move(o));
}

}  // namespace mcp::protocol::detail
