/*
 * Turns JSON input into C++ scalars, strings and variant indexes, and answers the questions a
 * record reader has about its fields: which index a name has, and whether a field left out is an
 * error. Each scalar type has two read_into overloads, one pulling from a Reader and one looking
 * at the value inside a ValueInput. Both integer paths meet in to_integer, so range rules and
 * message texts are the same for either source. The scalar readers assign their output only on
 * success and otherwise return an error made by the input, or passed on from it.
 */
#include "json/record.hpp"

#include <limits>
#include <type_traits>

namespace json {

// Linear search that returns the first match, so with duplicate names the later field is never
// found. A result equal to fields.size() means no such field; callers must test for it before
// indexing.
std::size_t RecordSpec::field_index(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name.size() == key.size() && fields[i].name == key) return i;
    }
    return fields.size();
}

namespace detail {

// Bit i of seen stands for fields[i], so the mask has room for 64 fields. With seen = 0b101 and
// three required fields, the bit for index 1 is clear and that field is reported. Only the first
// gap in declaration order is named, and fields with any other presence are passed over.
std::optional<ReadError> missing_field(const RecordSpec& spec, std::uint64_t seen, Position at) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i))) {
            return ReadError::data(msg::missing_field(spec.fields[i].name), at);
        }
    }
    return std::nullopt;
}

// Checks the fields from index from onward, those an array that ended early did not fill. If from
// is already fields.size(), nothing is left to check and the result is empty.
std::optional<ReadError> short_array(const RecordSpec& spec, std::size_t from, Position at) {
    for (std::size_t i = from; i < spec.fields.size(); ++i) {
        const Presence p = spec.fields[i].presence;
        // OptionalByName fields may be left out when looked up by name but not by position, so
        // here they count as required. The array_requires_every_field flag makes the first
        // unfilled field an error whatever its presence.
        if (spec.array_requires_every_field || p == Presence::Required || p == Presence::OptionalByName) {
            return ReadError::data(
                msg::invalid_length(i, msg::struct_with_elements(spec.expecting, spec.fields.size())), at);
        }
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

// An integer of type T from a number, or the error text.
template <class T>
std::optional<std::string> to_integer(const Number& n, std::string_view name, T& out) {
    // An empty result means success, the reverse of the usual optional, and callers treat a filled
    // one as the error.
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // The maximum of T is never negative, so widening it to 64 unsigned bits keeps its
            // value. For uint8_t, 255 passes and 256 is refused instead of wrapping to 0.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return msg::invalid_value(msg::found_integer(n.u), name);
            }
            out = static_cast<T>(n.u);
            return std::nullopt;
        case Number::Kind::Signed:
            // An unsigned T refuses every number of Signed kind without looking at its value. The
            // compile-time branch also keeps the lower-bound test out of those instantiations.
            if constexpr (std::is_unsigned_v<T>) {
                return msg::invalid_value(msg::found_integer(n.i), name);
            } else {
                // For int32_t, -2147483648 passes and -2147483649 is refused.
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    return msg::invalid_value(msg::found_integer(n.i), name);
                }
                out = static_cast<T>(n.i);
                return std::nullopt;
            }
        case Number::Kind::Float:
            // Floats are a type error even when whole, so 1.0 is not accepted for an integer.
            return msg::invalid_type(msg::found_float(n.f), name);
    }
    return std::nullopt;
}

// The first accessor that answers decides the kind, with unsigned tried before signed. An empty
// result means the value is not a number, which callers turn into a type error.
std::optional<Number> number_of(const Value& v) {
    Number n;
    if (auto* u = v.as_unsigned()) {
        n.kind = Number::Kind::Unsigned;
        n.u = *u;
    } else if (auto* i = v.as_signed()) {
        n.kind = Number::Kind::Signed;
        n.i = *i;
    } else if (auto* f = v.as_float()) {
        n.kind = Number::Kind::Float;
        n.f = *f;
    } else {
        return std::nullopt;
    }
    return n;
}

// Peeking first lets a wrong kind be reported against the expected type name before read_number is
// called. The range check comes after the number has been read, so a range error is raised with
// the reader already past that point.
template <class T>
Result<void> read_integer(Reader& r, T& out, std::string_view name) {
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Number) return std::unexpected(r.invalid_type(name));
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    if (auto err = to_integer(*n, name, out)) return std::unexpected(r.error(std::move(*err)));
    return {};
}

template <class T>
Result<void> read_integer(const ValueInput& in, T& out, std::string_view name) {
    auto n = number_of(in.value);
    if (!n) return std::unexpected(in.error(msg::invalid_type(in.value.describe(), name)));
    if (auto err = to_integer(*n, name, out)) return std::unexpected(in.error(std::move(*err)));
    return {};
}

}  // namespace

// The text is copied into out, which therefore does not depend on the reader's result afterwards.
Result<void> read_into(Reader& r, std::string& out) {
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::String) return std::unexpected(r.invalid_type("a string"));
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    out.assign(s->data(), s->size());
    return {};
}
Result<void> read_into(Reader& r, std::int64_t& out) { return read_integer(r, out, "i64"); }
Result<void> read_into(Reader& r, std::int32_t& out) { return read_integer(r, out, "i32"); }
Result<void> read_into(Reader& r, std::uint64_t& out) { return read_integer(r, out, "u64"); }
Result<void> read_into(Reader& r, std::uint32_t& out) { return read_integer(r, out, "u32"); }
Result<void> read_into(Reader& r, std::uint8_t& out) { return read_integer(r, out, "u8"); }
// Numbers of any kind are accepted, integers included, and no range test is made. Integers beyond
// 2^53 may lose precision as a double.
Result<void> read_into(Reader& r, double& out) {
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Number) return std::unexpected(r.invalid_type("f64"));
    auto n = r.read_number();
    if (!n) return std::unexpected(std::move(n.error()));
    out = n->as_double();
    return {};
}
Result<void> read_into(Reader& r, bool& out) {
    auto k = r.peek();
    if (!k) return std::unexpected(std::move(k.error()));
    if (*k != ValueKind::Bool) return std::unexpected(r.invalid_type("a boolean"));
    auto b = r.read_bool();
    if (!b) return std::unexpected(std::move(b.error()));
    out = *b;
    return {};
}

Result<void> read_into(const ValueInput& in, std::string& out) {
    const std::string* s = in.value.as_string();
    if (!s) return std::unexpected(in.error(msg::invalid_type(in.value.describe(), "a string")));
    out = *s;
    return {};
}
Result<void> read_into(const ValueInput& in, std::int64_t& out) { return read_integer(in, out, "i64"); }
Result<void> read_into(const ValueInput& in, std::int32_t& out) { return read_integer(in, out, "i32"); }
Result<void> read_into(const ValueInput& in, std::uint64_t& out) { return read_integer(in, out, "u64"); }
Result<void> read_into(const ValueInput& in, std::uint32_t& out) { return read_integer(in, out, "u32"); }
Result<void> read_into(const ValueInput& in, std::uint8_t& out) { return read_integer(in, out, "u8"); }
Result<void> read_into(const ValueInput& in, double& out) {
    auto n = number_of(in.value);
    if (!n) return std::unexpected(in.error(msg::invalid_type(in.value.describe(), "f64")));
    out = n->as_double();
    return {};
}
Result<void> read_into(const ValueInput& in, bool& out) {
    const bool* b = in.value.as_bool();
    if (!b) return std::unexpected(in.error(msg::invalid_type(in.value.describe(), "a boolean")));
    out = *b;
    return {};
}

// Accepts a variant as a bare string or as an object with one key, and returns its index in names.
// With names a and b, both "b" and {"b": null} give 1.
Result<std::size_t> read_variant(const ValueInput& in, std::span<const std::string_view> names) {
    auto match = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return i;
        }
        return std::unexpected(in.error(msg::unknown_variant(name, names)));
    };
    if (const std::string* s = in.value.as_string()) return match(*s);
    if (const Object* o = in.value.as_object()) {
        // The size test must come before the entry at index 0 is taken, since an empty object has
        // none.
        if (o->size() != 1) return std::unexpected(in.error(msg::invalid_value(msg::found_map(), "map with a single key")));
        const auto& [key, attached] = (*o)[0];
        auto idx = match(key);
        // The name is judged before the attached value, so an unknown key with a bad payload is
        // reported as an unknown variant.
        if (!idx) return idx;
        const Object* ao = attached.as_object();
        // These variants carry no data, so only null or an empty object may be attached; {"b": 3}
        // fails here even though b is known.
        if (!attached.is_null() && !(ao && ao->empty())) {
            return std::unexpected(in.error(msg::invalid_type(attached.describe(), "unit")));
        }
        return idx;
    }
    return std::unexpected(in.error(msg::invalid_type(in.value.describe(), "string or map")));
}

}  // namespace json
