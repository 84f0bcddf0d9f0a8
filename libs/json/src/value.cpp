/*
 * Keeps an object's members as a flat list of pairs, and turns a value into its error words or its
 * JSON text. The list may hold text order with repeated keys, or strictly ascending keys:
 * push_back allows the first, sort_keep_last makes the second, and set relies on it. Lookup walks
 * from the front and works with both.
 */
#include "json/value.hpp"

#include <algorithm>

#include "json/error.hpp"
#include "json/writer.hpp"
#include "short_sort.hpp"

namespace json {

void Object::push_back(std::string key, Value value) { members_.emplace_back(std::move(key), std::move(value)); }

// The binary search needs members in ascending key order. After push_back calls out of order,
// sort_keep_last must run first, or an existing key can be missed and added again.
void Object::set(std::string key, Value value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& m, const std::string& k) { return m.first < k; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return;
    }
    members_.emplace(it, std::move(key), std::move(value));
}

void Object::sort_keep_last() {
    if (members_.size() < 2) return;
    // Already strictly ascending (the usual case for written messages): nothing to do.
    bool ordered = true;
    // The comparison is strict, so equal neighbours also count as unordered and reach the pass
    // below that drops repeats.
    for (std::size_t i = 1; i < members_.size() && ordered; ++i) ordered = members_[i - 1].first < members_[i].first;
    if (ordered) return;
    detail::stable_sort_short(members_.data(), members_.size(),
                              [](const Member& a, const Member& b) { return a.first < b.first; });
    // Within a run of one key the stable sort kept text order: the last one wins.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        // Members b:1, a:2, b:3 sort to a:2, b:1, b:3; b:1 is passed over because its successor
        // has the same key, and b:3 moves into slot 1.
        if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
        // The test avoids moving a member onto itself.
        if (out != i) members_[out] = std::move(members_[i]);
        ++out;
    }
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(out), members_.end());
}

// With repeated keys the first one is returned. The pointer goes into members_, so adding or
// sorting members can invalidate it.
const Value* Object::find(std::string_view key) const {
    for (const auto& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

Value* Object::find(std::string_view key) {
    for (auto& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

// Non-negative numbers are held as unsigned, so 5 has the same kind whichever integer type it came
// from.
Value::Value(std::int64_t v) {
    if (v < 0) data_ = v;
    else data_ = static_cast<std::uint64_t>(v);
}

const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    return o ? o->find(key) : nullptr;
}

std::string Value::describe() const {
    switch (kind()) {
        case Kind::Null: return msg::found_null();
        case Kind::Bool: return msg::found_bool(*as_bool());
        case Kind::Unsigned: return msg::found_integer(*as_unsigned());
        case Kind::Signed: return msg::found_integer(*as_signed());
        case Kind::Float: return msg::found_float(*as_float());
        case Kind::String: return msg::found_string(*as_string());
        case Kind::Array: return msg::found_sequence();
        case Kind::Object: return msg::found_map();
    }
    return {};
}

// Nested values recurse with the same writer, which keeps track of commas and depth.
void Value::serialize(Writer& w) const {
    switch (kind()) {
        case Kind::Null: w.null(); break;
        case Kind::Bool: w.boolean(*as_bool()); break;
        case Kind::Unsigned: w.uint64(*as_unsigned()); break;
        case Kind::Signed: w.int64(*as_signed()); break;
        case Kind::Float: w.float64(*as_float()); break;
        case Kind::String: w.string(*as_string()); break;
        case Kind::Array:
            w.begin_array();
            for (const auto& e : *as_array()) e.serialize(w);
            w.end_array();
            break;
        case Kind::Object:
            w.begin_object();
            for (const auto& [k, v] : *as_object()) {
                w.key(k);
                v.serialize(w);
            }
            w.end_object();
            break;
    }
}

}  // namespace json
