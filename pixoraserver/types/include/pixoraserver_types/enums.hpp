#pragma once
// The enumerations of the sync protocol. Each is a small struct around a plain
// enum so that it carries its names and readers: `ItemKind k = ItemKind::Video;
// switch (k) {...}; k.name(); ItemKind::from_name("photo")`. Names are compared
// byte for byte, case included.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <json/error.hpp>

namespace json {
class Reader;
class Writer;
struct ValueInput;
}  // namespace json

namespace pixoraserver_types {

// The error of a name or index lookup (no position; readers add theirs).
class NameError {
public:
    enum class Kind : std::uint8_t { UnknownVariant, InvalidIndex };
    NameError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    // "unknown variant `{}`, expected ..." or "invalid value: integer `{}`, expected variant index 0 <= i < {}".
    const std::string& message() const { return text_; }
    bool operator==(const NameError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

#define PIXORA_ENUM_COMMON(Type, Count)                                                                  \
    static constexpr std::size_t kCount = Count;                                                         \
    Value value{};                                                                                       \
    constexpr Type() = default;                                                                          \
    constexpr Type(Value v) : value(v) {}                                                                \
    constexpr operator Value() const { return value; }                                                   \
    constexpr std::size_t index() const { return static_cast<std::size_t>(value); }                      \
    constexpr std::string_view name() const { return kNames[index()]; }                                  \
    static std::expected<Type, NameError> from_name(std::string_view name);                              \
    static std::expected<Type, NameError> from_index(std::uint64_t index);                               \
    /* Reads the name as a JSON string, or a one-key object of the name with null. */                    \
    static json::Result<Type> deserialize(json::Reader& r);                                              \
    /* The name from a buffered value (string, or one-key object with null or {}). */                    \
    static json::Result<Type> from_content(const json::ValueInput& in);                                  \
    void serialize(json::Writer& w) const;

// The six syncable tables; the names are also their SQL table names.
struct SyncTable {
    enum Value : std::uint8_t { Items, Albums, AlbumItems, Tags, ItemTags, Activity };
    static constexpr std::array<std::string_view, 6> kNames{"items", "albums", "album_items",
                                                            "tags",  "item_tags", "activity"};
    PIXORA_ENUM_COMMON(SyncTable, 6)
};

struct ItemKind {
    enum Value : std::uint8_t { Photo, Video };
    static constexpr std::array<std::string_view, 2> kNames{"photo", "video"};
    PIXORA_ENUM_COMMON(ItemKind, 2)
    // The raw-bytes form: an unmatched name is reported with invalid UTF-8
    // replaced by U+FFFD.
    static std::expected<ItemKind, NameError> from_bytes(std::span<const std::uint8_t> name);
};

struct ActivityAction {
    enum Value : std::uint8_t { Add, Remove, Rename, Join, Leave, ScopeClosed };
    static constexpr std::array<std::string_view, 6> kNames{"add", "remove", "rename",
                                                            "join", "leave", "scope_closed"};
    PIXORA_ENUM_COMMON(ActivityAction, 6)
    static std::expected<ActivityAction, NameError> from_bytes(std::span<const std::uint8_t> name);
};

struct RejectReason {
    enum Value : std::uint8_t { GuardFailed, RoleDenied, ScopeClosed, Invalid };
    static constexpr std::array<std::string_view, 4> kNames{"guard_failed", "role_denied", "scope_closed",
                                                            "invalid"};
    PIXORA_ENUM_COMMON(RejectReason, 4)
};

// A user's role in a scope. Reading a role from its text gives none for any
// other text (callers report that themselves).
struct Role {
    enum Value : std::uint8_t { Owner, Contributor, Viewer };
    static constexpr std::array<std::string_view, 3> kNames{"owner", "contributor", "viewer"};
    PIXORA_ENUM_COMMON(Role, 3)
};

#undef PIXORA_ENUM_COMMON

// Reads an ActivityAction from in-memory JSON text (one whole document).
json::Result<ActivityAction> deserialize_activity_action(std::string_view text);
json::Result<ActivityAction> deserialize_activity_action(json::Reader& r);

// Field values of these types inside records and lists.
json::Result<void> read_into(json::Reader& r, ItemKind& out);
json::Result<void> read_into(json::Reader& r, ActivityAction& out);
json::Result<void> read_into(json::Reader& r, RejectReason& out);
json::Result<void> read_into(json::Reader& r, SyncTable& out);
json::Result<void> read_into(const json::ValueInput& in, ItemKind& out);
json::Result<void> read_into(const json::ValueInput& in, ActivityAction& out);
json::Result<void> read_into(const json::ValueInput& in, RejectReason& out);
json::Result<void> read_into(const json::ValueInput& in, SyncTable& out);

}  // namespace pixoraserver_types
