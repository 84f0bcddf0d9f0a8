/*
 * Turns names, indices, raw bytes and JSON strings into the enum wrapper types, and writes them
 * back out by name. Each wrapper has a kNames table in which the position of a name is its numeric
 * Value, so each route in ends in a cast from a position. Function templates hold the shared logic
 * and a macro stamps the member functions out for each type. The read_into overloads at the end
 * let record readers fill enum fields. Bad input comes back as the error side of std::expected.
 */
#include "pixoraserver_types/enums.hpp"

#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include <json/reader.hpp>
#include <json/record.hpp>
#include <json/writer.hpp>

namespace pixoraserver_types {

namespace {

template <class E>
std::expected<E, NameError> enum_from_name(std::string_view name) {
    // The comparison is exact, so case and stray spaces count. The cast holds only while Value
    // runs 0, 1, 2 and so on in kNames order; reordering the table alone would change what a name
    // means.
    for (std::size_t i = 0; i < E::kNames.size(); ++i) {
        if (E::kNames[i] == name) return E(static_cast<typename E::Value>(i));
    }
    return std::unexpected(NameError(NameError::Kind::UnknownVariant, json::msg::unknown_variant(name, E::kNames)));
}

template <class E>
std::expected<E, NameError> enum_from_index(std::uint64_t index) {
    // Valid indices run from 0 to kCount - 1. If kCount were 6, 5 would convert and 6 would give
    // the InvalidIndex error. The check must come before the cast, which rejects nothing itself.
    if (index < E::kCount) return E(static_cast<typename E::Value>(index));
    return std::unexpected(NameError(
        NameError::Kind::InvalidIndex,
        fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, E::kCount)));
}

template <class E>
json::Result<E> enum_deserialize(json::Reader& r) {
    auto i = r.read_variant(E::kNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return E(static_cast<typename E::Value>(*i));
}

template <class E>
json::Result<E> enum_from_content(const json::ValueInput& in) {
    auto i = json::read_variant(in, E::kNames);
    if (!i) return std::unexpected(std::move(i.error()));
    return E(static_cast<typename E::Value>(*i));
}

template <class E>
std::expected<E, NameError> enum_from_bytes(std::span<const std::uint8_t> name) {
    // The bytes are compared as they stand, with no copy and no UTF-8 check. lossy() is applied
    // only for the error message, so a replaced character can't make a bad name match.
    const std::string_view raw(reinterpret_cast<const char*>(name.data()), name.size());
    for (std::size_t i = 0; i < E::kNames.size(); ++i) {
        if (E::kNames[i] == raw) return E(static_cast<typename E::Value>(i));
    }
    return std::unexpected(
        NameError(NameError::Kind::UnknownVariant, json::msg::unknown_variant(encoding::utf8::lossy(name), E::kNames)));
}

}  // namespace

// serialize writes name(), the same spelling that from_name and deserialize look up, so a written
// value can be read back.
#define PIXORA_ENUM_DEFS(Type)                                                                                  \
    std::expected<Type, NameError> Type::from_name(std::string_view name) { return enum_from_name<Type>(name); } \
    std::expected<Type, NameError> Type::from_index(std::uint64_t index) { return enum_from_index<Type>(index); } \
    json::Result<Type> Type::deserialize(json::Reader& r) { return enum_deserialize<Type>(r); }                  \
    json::Result<Type> Type::from_content(const json::ValueInput& in) { return enum_from_content<Type>(in); }    \
    void Type::serialize(json::Writer& w) const { w.string(name()); }

PIXORA_ENUM_DEFS(SyncTable)
PIXORA_ENUM_DEFS(ItemKind)
PIXORA_ENUM_DEFS(ActivityAction)
PIXORA_ENUM_DEFS(RejectReason)
PIXORA_ENUM_DEFS(Role)

#undef PIXORA_ENUM_DEFS

std::expected<ItemKind, NameError> ItemKind::from_bytes(std::span<const std::uint8_t> name) {
    return enum_from_bytes<ItemKind>(name);
}
std::expected<ActivityAction, NameError> ActivityAction::from_bytes(std::span<const std::uint8_t> name) {
    return enum_from_bytes<ActivityAction>(name);
}

json::Result<ActivityAction> deserialize_activity_action(json::Reader& r) { return ActivityAction::deserialize(r); }

json::Result<ActivityAction> deserialize_activity_action(std::string_view text) {
    json::Reader r(text);
    auto v = ActivityAction::deserialize(r);
    if (!v) return v;
    // A parsed action isn't enough for success: an error from finish() replaces it.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return v;
}

namespace {
template <class E>
json::Result<void> assign(json::Result<E> v, E& out) {
    if (!v) return std::unexpected(std::move(v.error()));
    // Reached only on success, so out keeps its old value when reading failed.
    out = *v;
    return {};
}
}  // namespace

json::Result<void> read_into(json::Reader& r, ItemKind& out) { return assign(ItemKind::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, ActivityAction& out) { return assign(ActivityAction::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, RejectReason& out) { return assign(RejectReason::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, SyncTable& out) { return assign(SyncTable::deserialize(r), out); }
// These overloads take input that is already parsed, which Row reading needs when a record arrives
// before its table name.
json::Result<void> read_into(const json::ValueInput& in, ItemKind& out) { return assign(ItemKind::from_content(in), out); }
json::Result<void> read_into(const json::ValueInput& in, ActivityAction& out) {
    return assign(ActivityAction::from_content(in), out);
}
json::Result<void> read_into(const json::ValueInput& in, RejectReason& out) {
    return assign(RejectReason::from_content(in), out);
}
json::Result<void> read_into(const json::ValueInput& in, SyncTable& out) { return assign(SyncTable::from_content(in), out); }

}  // namespace pixoraserver_types
