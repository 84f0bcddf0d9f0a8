/*
 * Turns scalars, strings, vectors and types with a to_value() member into json::Value through one
 * overload set, to_generic. Each put() passes a member through that set and stores the result
 * under its key, so a message's generic form can be built field by field.
 */
#pragma once
// Members of the generic value forms, keys kept in byte order by Object::set;
// an absent optional adds nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.hpp>

namespace pixoraserver_types {

inline json::Value to_generic(const std::string& v) { return json::Value(v); }
inline json::Value to_generic(std::string_view v) { return json::Value(v); }
inline json::Value to_generic(std::int64_t v) { return json::Value(v); }
// Narrower integers widen to 64 bits with their signedness kept, so they share the 64-bit
// constructors.
inline json::Value to_generic(std::int32_t v) { return json::Value(static_cast<std::int64_t>(v)); }
inline json::Value to_generic(std::uint64_t v) { return json::Value(v); }
inline json::Value to_generic(std::uint32_t v) { return json::Value(static_cast<std::uint64_t>(v)); }
inline json::Value to_generic(std::uint8_t v) { return json::Value(static_cast<std::uint64_t>(v)); }
inline json::Value to_generic(double v) { return json::Value(v); }
inline json::Value to_generic(bool v) { return json::Value(v); }
template <class T>
    requires requires(const T& t) { t.to_value(); }
json::Value to_generic(const T& v) {
    return v.to_value();
}
template <class T>
json::Value to_generic(const std::vector<T>& list) {
    json::Value::Array arr;
    arr.reserve(list.size());
    for (const auto& e : list) arr.push_back(to_generic(e));
    return json::Value(std::move(arr));
}

template <class T>
void put(json::Object& o, std::string_view key, const T& v) {
    o.set(std::string(key), to_generic(v));
}
// More specialised than the overload above, so an optional member lands here and to_generic needs
// no optional form.
template <class T>
void put(json::Object& o, std::string_view key, const std::optional<T>& v) {
    if (v) o.set(std::string(key), to_generic(*v));
}

}  // namespace pixoraserver_types
