#pragma once
// The sync protocol messages. Keys are the field names, in field order.

#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <json/error.hpp>
#include <json/record.hpp>
#include <json/value.hpp>

#include "pixoraserver_types/enums.hpp"
#include "pixoraserver_types/rows.hpp"

namespace pixoraserver_types {

// The sync schema version that this build speaks.
inline constexpr std::int64_t kSyncSchemaVersion = 1;

#define PIXORA_MESSAGE_COMMON(Type)                                \
    static const json::RecordSpec kSpec;                           \
    static json::Result<Type> deserialize(json::Reader& r);        \
    void serialize(json::Writer& w) const;                         \
    json::Value to_value() const;                                  \
    bool operator==(const Type&) const = default;

// One pushed change. `if_null` names item columns that must still be empty in
// the stored row; it is written only when not empty and read as empty when missing.
struct Change {
    std::string idem_key;
    Row row;
    std::vector<std::string> if_null;

    PIXORA_MESSAGE_COMMON(Change)
};

// The body of a push. `schema` reads as 0 when missing.
struct PushRequest {
    std::int64_t schema = 0;
    std::string scope;
    std::vector<Change> changes;

    PIXORA_MESSAGE_COMMON(PushRequest)
};

struct Accepted {
    std::string idem_key;
    std::int64_t rev = 0;

    PIXORA_MESSAGE_COMMON(Accepted)
};

struct Rejected {
    std::string idem_key;
    RejectReason reason;
    std::optional<Row> current;  // the row as the store holds it, if any

    PIXORA_MESSAGE_COMMON(Rejected)
};

struct PushResponse {
    std::vector<Accepted> accepted;
    std::vector<Rejected> rejected;

    PIXORA_MESSAGE_COMMON(PushResponse)
};

// The body of a pull. `schema` reads as 0 when missing.
struct ChangesRequest {
    std::int64_t schema = 0;
    std::string scope;
    SyncTable table;
    std::int64_t since_rev = 0;
    std::uint32_t limit = 0;

    PIXORA_MESSAGE_COMMON(ChangesRequest)
};

struct ChangesResponse {
    std::vector<Row> rows;
    std::int64_t high_rev = 0;

    PIXORA_MESSAGE_COMMON(ChangesResponse)
};

struct ScopeCursor {
    std::string scope;
    std::int64_t high_rev = 0;

    PIXORA_MESSAGE_COMMON(ScopeCursor)
};

struct NotifyResponse {
    std::vector<ScopeCursor> updated;

    PIXORA_MESSAGE_COMMON(NotifyResponse)
};

#undef PIXORA_MESSAGE_COMMON

json::Result<void> read_into(json::Reader& r, Change& out);
json::Result<void> read_into(json::Reader& r, Accepted& out);
json::Result<void> read_into(json::Reader& r, Rejected& out);
json::Result<void> read_into(json::Reader& r, ScopeCursor& out);

// A stored `if_null` list: a JSON array of strings, only whitespace after it;
// no text (SQL NULL) gives the empty list.
json::Result<std::vector<std::string>> read_if_null_list(std::optional<std::string_view> text);
// The compact text of a guard list as the outbox stores it, or none when empty.
std::optional<std::string> if_null_text(const std::vector<std::string>& names);

// The changes of a push from a batch of outbox entries (anything with `row`,
// `idem_key` and `if_null`): one Change per entry, in the batch's order, with
// copies of the entry's values.
template <std::ranges::input_range Batch>
std::vector<Change> changes_for_batch(const Batch& batch) {
    std::vector<Change> out;
    if constexpr (std::ranges::sized_range<Batch>) out.reserve(std::ranges::size(batch));
    for (const auto& e : batch) out.push_back(Change{e.idem_key, e.row, e.if_null});
    return out;
}

}  // namespace pixoraserver_types
