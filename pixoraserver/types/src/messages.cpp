/*
 * Maps the sync messages to and from JSON in three ways: reading from a json::Reader, writing to a
 * json::Writer and building a json::Value. Each message has a field table wrapped in its kSpec,
 * and json::read_record reports a field by its position in that table, which a switch turns into a
 * read of the right member. Tables, switches, writers and to_value functions therefore have to
 * agree on the fields, and the first two on their order as well. The read_into overloads let
 * messages be read as parts of larger ones.
 */
#include "pixoraserver_types/messages.hpp"

#include <json/reader.hpp>
#include <json/record.hpp>
#include <json/writer.hpp>

#include "value_forms.hpp"

namespace pixoraserver_types {

using json::Presence;

namespace {
constexpr auto R = Presence::Required;
constexpr auto O = Presence::Optional;
constexpr auto D = Presence::Defaulted;

// The position in each table is the case number in that message's deserialize. A new field placed
// before "row", for instance, would move "row" to position 2 and send its value to the if_null
// case unless the switch is renumbered too.
constexpr json::Field kChangeFields[] = {{"idem_key", R}, {"row", R}, {"if_null", D}};
// schema is Defaulted here and in kChangesRequestFields, while both writers put it out every time,
// so a request that lacks it didn't come from them.
constexpr json::Field kPushRequestFields[] = {{"schema", D}, {"scope", R}, {"changes", R}};
constexpr json::Field kAcceptedFields[] = {{"idem_key", R}, {"rev", R}};
constexpr json::Field kRejectedFields[] = {{"idem_key", R}, {"reason", R}, {"current", O}};
constexpr json::Field kPushResponseFields[] = {{"accepted", R}, {"rejected", R}};
constexpr json::Field kChangesRequestFields[] = {
    {"schema", D}, {"scope", R}, {"table", R}, {"since_rev", R}, {"limit", R}};
constexpr json::Field kChangesResponseFields[] = {{"rows", R}, {"high_rev", R}};
constexpr json::Field kScopeCursorFields[] = {{"scope", R}, {"high_rev", R}};
constexpr json::Field kNotifyResponseFields[] = {{"updated", R}};

// Reads a message of type T whose fields `field(record, index, reader)` reads.
template <class T, class FieldFn>
json::Result<T> read_message(json::Reader& r, FieldFn field) {
    // Reading goes into a local T, so a half-read message is dropped along with the error and
    // doesn't reach the caller.
    T rec;
    // The lambda ties rec to the callback, since read_record itself supplies just the position and
    // the input.
    auto st = json::read_record(r, T::kSpec, [&](std::size_t i, json::Reader& in) { return field(rec, i, in); });
    if (!st) return std::unexpected(std::move(st.error()));
    return rec;
}

template <class T>
json::Result<void> assign(json::Result<T> v, T& out) {
    if (!v) return std::unexpected(std::move(v.error()));
    // Moved rather than copied, because a message can own strings and whole lists. When v holds an
    // error, out stays as it was.
    out = std::move(*v);
    return {};
}
}  // namespace

// Each spec joins a label to its field table, and read_message finds both through T::kSpec. A spec
// paired with the wrong table would send positions to the wrong cases.
const json::RecordSpec Change::kSpec{"struct Change", kChangeFields};
const json::RecordSpec PushRequest::kSpec{"struct PushRequest", kPushRequestFields};
const json::RecordSpec Accepted::kSpec{"struct Accepted", kAcceptedFields};
const json::RecordSpec Rejected::kSpec{"struct Rejected", kRejectedFields};
const json::RecordSpec PushResponse::kSpec{"struct PushResponse", kPushResponseFields};
const json::RecordSpec ChangesRequest::kSpec{"struct ChangesRequest", kChangesRequestFields};
const json::RecordSpec ChangesResponse::kSpec{"struct ChangesResponse", kChangesResponseFields};
const json::RecordSpec ScopeCursor::kSpec{"struct ScopeCursor", kScopeCursorFields};
const json::RecordSpec NotifyResponse::kSpec{"struct NotifyResponse", kNotifyResponseFields};

// ---- readers ----

json::Result<Change> Change::deserialize(json::Reader& r) {
    // The using declaration in the lambda brings in json's own overloads, while argument-dependent
    // lookup still finds those of this namespace. Reading c.row depends on the second part,
    // because the overload for Row is declared in pixoraserver_types.
    return read_message<Change>(r, [](Change& c, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, c.idem_key);
            case 1: return read_into(in, c.row);
            case 2: return read_into(in, c.if_null);
        }
        // A position without a case would return success with nothing read. Three table entries
        // and cases 0 to 2 rule that out, so a fourth entry needs a fourth case.
        return {};
    });
}

json::Result<PushRequest> PushRequest::deserialize(json::Reader& r) {
    return read_message<PushRequest>(r, [](PushRequest& p, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, p.schema);
            case 1: return read_into(in, p.scope);
            case 2: return read_into(in, p.changes);
        }
        return {};
    });
}

json::Result<Accepted> Accepted::deserialize(json::Reader& r) {
    return read_message<Accepted>(r, [](Accepted& a, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, a.idem_key);
            case 1: return read_into(in, a.rev);
        }
        return {};
    });
}

json::Result<Rejected> Rejected::deserialize(json::Reader& r) {
    return read_message<Rejected>(r, [](Rejected& x, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, x.idem_key);
            // reason goes through the RejectReason overload, so an unknown name makes the whole
            // Rejected fail rather than leaving a default reason.
            case 1: return read_into(in, x.reason);
            case 2: return read_into(in, x.current);
        }
        return {};
    });
}

json::Result<PushResponse> PushResponse::deserialize(json::Reader& r) {
    return read_message<PushResponse>(r, [](PushResponse& p, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, p.accepted);
            case 1: return read_into(in, p.rejected);
        }
        return {};
    });
}

json::Result<ChangesRequest> ChangesRequest::deserialize(json::Reader& r) {
    return read_message<ChangesRequest>(
        r, [](ChangesRequest& c, std::size_t i, json::Reader& in) -> json::Result<void> {
            using json::read_into;
            switch (i) {
                case 0: return read_into(in, c.schema);
                case 1: return read_into(in, c.scope);
                // table is the one enum in this message; its overload accepts only the names in
                // SyncTable::kNames.
                case 2: return read_into(in, c.table);
                case 3: return read_into(in, c.since_rev);
                case 4: return read_into(in, c.limit);
            }
            return {};
        });
}

json::Result<ChangesResponse> ChangesResponse::deserialize(json::Reader& r) {
    return read_message<ChangesResponse>(
        r, [](ChangesResponse& c, std::size_t i, json::Reader& in) -> json::Result<void> {
            using json::read_into;
            switch (i) {
                case 0: return read_into(in, c.rows);
                case 1: return read_into(in, c.high_rev);
            }
            return {};
        });
}

json::Result<ScopeCursor> ScopeCursor::deserialize(json::Reader& r) {
    return read_message<ScopeCursor>(r, [](ScopeCursor& c, std::size_t i, json::Reader& in) -> json::Result<void> {
        using json::read_into;
        switch (i) {
            case 0: return read_into(in, c.scope);
            case 1: return read_into(in, c.high_rev);
        }
        return {};
    });
}

json::Result<NotifyResponse> NotifyResponse::deserialize(json::Reader& r) {
    return read_message<NotifyResponse>(
        r, [](NotifyResponse& n, std::size_t i, json::Reader& in) -> json::Result<void> {
            using json::read_into;
            // The table has one entry, so position 0 is the only one that reads anything.
            if (i == 0) return read_into(in, n.updated);
            return {};
        });
}

// These overloads let a message be read as part of something larger, such as a Change in
// PushRequest::changes. Through assign, they leave out unchanged when the read fails.
json::Result<void> read_into(json::Reader& r, Change& out) { return assign(Change::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, Accepted& out) { return assign(Accepted::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, Rejected& out) { return assign(Rejected::deserialize(r), out); }
json::Result<void> read_into(json::Reader& r, ScopeCursor& out) { return assign(ScopeCursor::deserialize(r), out); }

json::Result<std::vector<std::string>> read_if_null_list(std::optional<std::string_view> text) {
    std::vector<std::string> out;
    // Absent text counts as an empty list, not as an error. This mirrors if_null_text, which turns
    // an empty list into nullopt.
    if (!text) return out;
    json::Reader r(*text);
    if (auto st = json::read_into(r, out); !st) return std::unexpected(std::move(st.error()));
    // The list is returned only if finish() succeeds as well, so a good list at the start of bad
    // text isn't enough.
    if (auto st = r.finish(); !st) return std::unexpected(std::move(st.error()));
    return out;
}

std::optional<std::string> if_null_text(const std::vector<std::string>& names) {
    // An empty list gives nullopt rather than the text []. The names a and b give ["a","b"], which
    // read_if_null_list turns back into the same two names, whereas a given text of [] becomes
    // nullopt after one trip through both functions.
    if (names.empty()) return std::nullopt;
    return json::to_json(names);
}

// ---- writers ----

void Change::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "idem_key", idem_key);
    json::write_member(w, "row", row);
    // Left out when empty, which is why kChangeFields marks it Defaulted: a reader has to accept a
    // change without it.
    if (!if_null.empty()) json::write_member(w, "if_null", if_null);
    w.end_object();
}

void PushRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "schema", schema);
    json::write_member(w, "scope", scope);
    json::write_member(w, "changes", changes);
    w.end_object();
}

void Accepted::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "idem_key", idem_key);
    json::write_member(w, "rev", rev);
    w.end_object();
}

void Rejected::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "idem_key", idem_key);
    // reason is written through RejectReason::serialize, so it goes out as its name and not as a
    // number.
    json::write_member(w, "reason", reason);
    // current is passed on whatever it holds, even though its table entry is Optional. Only
    // if_null in Change is skipped by its writer.
    json::write_member(w, "current", current);
    w.end_object();
}

void PushResponse::serialize(json::Writer& w) const {
    w.begin_object();
    // Both lists are written even when empty, because kPushResponseFields marks both as Required.
    json::write_member(w, "accepted", accepted);
    json::write_member(w, "rejected", rejected);
    w.end_object();
}

void ChangesRequest::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "schema", schema);
    json::write_member(w, "scope", scope);
    json::write_member(w, "table", table);
    json::write_member(w, "since_rev", since_rev);
    json::write_member(w, "limit", limit);
    w.end_object();
}

void ChangesResponse::serialize(json::Writer& w) const {
    w.begin_object();
    // An empty rows list is still written, since the reader requires the key.
    json::write_member(w, "rows", rows);
    json::write_member(w, "high_rev", high_rev);
    w.end_object();
}

void ScopeCursor::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "scope", scope);
    json::write_member(w, "high_rev", high_rev);
    w.end_object();
}

void NotifyResponse::serialize(json::Writer& w) const {
    w.begin_object();
    json::write_member(w, "updated", updated);
    w.end_object();
}

// ---- generic values ----

json::Value Change::to_value() const {
    json::Object o;
    put(o, "idem_key", idem_key);
    put(o, "row", row);
    // Follows the same condition as serialize, so the text and the generic value of a Change carry
    // the same members. A change to one test has to be made in the other.
    if (!if_null.empty()) put(o, "if_null", if_null);
    // The object is handed over by move, so members have to be put before this line.
    return json::Value(std::move(o));
}

json::Value PushRequest::to_value() const {
    json::Object o;
    put(o, "schema", schema);
    put(o, "scope", scope);
    put(o, "changes", changes);
    return json::Value(std::move(o));
}

json::Value Accepted::to_value() const {
    json::Object o;
    put(o, "idem_key", idem_key);
    put(o, "rev", rev);
    return json::Value(std::move(o));
}

json::Value Rejected::to_value() const {
    json::Object o;
    put(o, "idem_key", idem_key);
    // name() is passed instead of the enum, which gives the same string that
    // RejectReason::serialize writes.
    put(o, "reason", reason.name());
    put(o, "current", current);
    return json::Value(std::move(o));
}

json::Value PushResponse::to_value() const {
    json::Object o;
    put(o, "accepted", accepted);
    put(o, "rejected", rejected);
    return json::Value(std::move(o));
}

json::Value ChangesRequest::to_value() const {
    json::Object o;
    put(o, "schema", schema);
    put(o, "scope", scope);
    // As with reason above, the enum goes in by name, so this form matches the string written by
    // serialize.
    put(o, "table", table.name());
    put(o, "since_rev", since_rev);
    put(o, "limit", limit);
    return json::Value(std::move(o));
}

json::Value ChangesResponse::to_value() const {
    json::Object o;
    put(o, "rows", rows);
    put(o, "high_rev", high_rev);
    return json::Value(std::move(o));
}

json::Value ScopeCursor::to_value() const {
    json::Object o;
    put(o, "scope", scope);
    put(o, "high_rev", high_rev);
    return json::Value(std::move(o));
}

json::Value NotifyResponse::to_value() const {
    json::Object o;
    put(o, "updated", updated);
    return json::Value(std::move(o));
}

}  // namespace pixoraserver_types
