#pragma once
// Reading records (structs) and their field values, in place from a Reader or
// from a buffered Value, with one set of rules and texts:
//
// - object form: keys are matched byte for byte (after escapes) with the field
//   names; another key is skipped with its value; a field named twice fails
//   with "duplicate field `{}`" as soon as the repeated key is read; at the
//   closing brace the first required field (in field order) not seen fails
//   with "missing field `{}`".
// - array form: the elements are the field values in field order. When the
//   array ends early, each remaining optional or defaulted field is left as it
//   is and the first required one fails with "invalid length {its index},
//   expected struct X with N elements". An element beyond the last field fails
//   with "trailing characters" in place, and with "invalid length {count},
//   expected {N} elements in sequence" from a buffered value.
// - any other value: "invalid type: {found}, expected struct X".
//
// Field values (read_into): text "a string"; integers "i64", "i32", "u64",
// "u32", "u8" (a float literal, -0 and integers beyond 64 bits are floats);
// double "f64" (any number); bool "a boolean"; std::optional<T> takes null as
// absent; std::vector<T> is a JSON array ("a sequence").
//
// Errors from a buffered value carry the position given with it.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace json {

enum class Presence : std::uint8_t {
    Required,   // must be given; null is refused
    Optional,   // may be missing or null: absent
    Defaulted,  // may be missing: the record's default; null is refused
    // Optional by name only: may be missing or null in the object form, but
    // its position must be given (null allowed) in the array form.
    OptionalByName,
};

struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
};

struct RecordSpec {
    std::string_view expecting;     // "struct ItemRow"
    std::span<const Field> fields;  // at most 64, in field order
    // Array form: when set, every field must be given (a short array fails at
    // the first missing one, optional or not); otherwise trailing optional and
    // defaulted fields may be left out.
    bool array_requires_every_field = false;
    // Array form from a buffered value: an element beyond the last field
    // fails with "invalid length {count}, expected fewer elements in array"
    // instead of "... {N} elements in sequence".
    bool surplus_fewer_in_array = false;

    // The index of the field of that name, or fields.size() for any other key.
    std::size_t field_index(std::string_view key) const;
};

// A buffered value together with the position its errors carry.
struct ValueInput {
    const Value& value;
    Position at;
    ReadError error(std::string text) const { return ReadError::data(std::move(text), at); }
};

namespace detail {
// Object form: the first required field not in `seen` ("missing field").
std::optional<ReadError> missing_field(const RecordSpec& spec, std::uint64_t seen, Position at);
// Array form that ended before field `from`: the first required field from
// there on ("invalid length").
std::optional<ReadError> short_array(const RecordSpec& spec, std::size_t from, Position at);
}

// read_field(index, Reader&) -> Result<void> reads the value of that field.
template <class F>
Result<void> read_record(Reader& r, const RecordSpec& spec, F&& read_field) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    const std::size_t n = spec.fields.size();
    if (*kind == ValueKind::Object) {
        if (auto st = r.begin_object(); !st) return st;
        std::uint64_t seen = 0;
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            const std::size_t i = spec.field_index(**key);
            if (i >= n) {
                if (auto st = r.skip_value(); !st) return st;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) return std::unexpected(r.error(msg::duplicate_field(spec.fields[i].name)));
            seen |= bit;
            if (auto st = read_field(i, r); !st) return st;
        }
        if (auto err = detail::missing_field(spec, seen, r.position())) return std::unexpected(std::move(*err));
        return {};
    }
    if (*kind == ValueKind::Array) {
        if (auto st = r.begin_array(); !st) return st;
        for (std::size_t i = 0; i < n; ++i) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                if (auto err = detail::short_array(spec, i, r.position())) return std::unexpected(std::move(*err));
                return {};
            }
            if (auto st = read_field(i, r); !st) return st;
        }
        return r.close_array();
    }
    return std::unexpected(r.invalid_type(spec.expecting));
}

// read_field(index, const ValueInput&) -> Result<void>.
template <class F>
Result<void> read_record(const ValueInput& in, const RecordSpec& spec, F&& read_field) {
    const std::size_t n = spec.fields.size();
    if (const Object* obj = in.value.as_object()) {
        std::uint64_t seen = 0;
        for (const auto& [key, v] : *obj) {
            const std::size_t i = spec.field_index(key);
            if (i >= n) continue;
            const std::uint64_t bit = std::uint64_t{1} << i;
            if (seen & bit) return std::unexpected(in.error(msg::duplicate_field(spec.fields[i].name)));
            seen |= bit;
            if (auto st = read_field(i, ValueInput{v, in.at}); !st) return st;
        }
        if (auto err = detail::missing_field(spec, seen, in.at)) return std::unexpected(std::move(*err));
        return {};
    }
    if (const Value::Array* arr = in.value.as_array()) {
        const std::size_t given = arr->size() < n ? arr->size() : n;
        for (std::size_t i = 0; i < given; ++i) {
            if (auto st = read_field(i, ValueInput{(*arr)[i], in.at}); !st) return st;
        }
        if (arr->size() > n) {
            return std::unexpected(in.error(msg::invalid_length(
                arr->size(), spec.surplus_fewer_in_array
                                 ? std::string("fewer elements in array")
                                 : std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence"))));
        }
        if (auto err = detail::short_array(spec, given, in.at)) return std::unexpected(std::move(*err));
        return {};
    }
    return std::unexpected(in.error(msg::invalid_type(in.value.describe(), spec.expecting)));
}

// ---- field values ----
Result<void> read_into(Reader& r, std::string& out);
Result<void> read_into(Reader& r, std::int64_t& out);
Result<void> read_into(Reader& r, std::int32_t& out);
Result<void> read_into(Reader& r, std::uint64_t& out);
Result<void> read_into(Reader& r, std::uint32_t& out);
Result<void> read_into(Reader& r, std::uint8_t& out);
Result<void> read_into(Reader& r, double& out);
Result<void> read_into(Reader& r, bool& out);

Result<void> read_into(const ValueInput& in, std::string& out);
Result<void> read_into(const ValueInput& in, std::int64_t& out);
Result<void> read_into(const ValueInput& in, std::int32_t& out);
Result<void> read_into(const ValueInput& in, std::uint64_t& out);
Result<void> read_into(const ValueInput& in, std::uint32_t& out);
Result<void> read_into(const ValueInput& in, std::uint8_t& out);
Result<void> read_into(const ValueInput& in, double& out);
Result<void> read_into(const ValueInput& in, bool& out);

template <class T>
Result<void> read_into(Reader& r, std::optional<T>& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind == ValueKind::Null) {
        out.reset();
        return r.read_null();
    }
    T v{};
    if (auto st = read_into(r, v); !st) return st;
    out = std::move(v);
    return {};
}

template <class T>
Result<void> read_into(const ValueInput& in, std::optional<T>& out) {
    if (in.value.is_null()) {
        out.reset();
        return {};
    }
    T v{};
    if (auto st = read_into(in, v); !st) return st;
    out = std::move(v);
    return {};
}

// Lists grow one element at a time; nothing is sized from the input.
template <class T>
Result<void> read_into(Reader& r, std::vector<T>& out) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ValueKind::Array) return std::unexpected(r.invalid_type("a sequence"));
    if (auto st = r.begin_array(); !st) return st;
    out.clear();
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        if (auto st = read_into(r, out.emplace_back()); !st) {
            out.pop_back();
            return st;
        }
    }
}

template <class T>
Result<void> read_into(const ValueInput& in, std::vector<T>& out) {
    const Value::Array* arr = in.value.as_array();
    if (!arr) return std::unexpected(in.error(msg::invalid_type(in.value.describe(), "a sequence")));
    out.clear();
    for (const auto& e : *arr) {
        T v{};
        if (auto st = read_into(ValueInput{e, in.at}, v); !st) return st;
        out.push_back(std::move(v));
    }
    return {};
}

// An enumeration name from a buffered value: a string naming one of `names`,
// or an object with one member whose key is the name and whose value is null
// or an empty object. Another kind: "invalid type: {found}, expected string or
// map"; another number of members: "invalid value: map, expected map with a
// single key"; another attached value: "invalid type: {found}, expected unit".
Result<std::size_t> read_variant(const ValueInput& in, std::span<const std::string_view> names);

// Reads a whole document of type T (T::deserialize(Reader&)): only whitespace
// may follow the value.
template <class T>
Result<T> from_json(std::string_view text) {
    Reader r(text);
    auto v = T::deserialize(r);
    if (!v) return v;
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}
template <class T>
Result<T> from_json(ByteSource& source) {
    Reader r(source);
    auto v = T::deserialize(r);
    if (!v) return v;
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}

}  // namespace json
