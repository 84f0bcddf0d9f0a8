#pragma once
// A small JSON value tree: one node per value. Objects keep their members in
// the order they were added; a repeated key read from text is kept as a
// further member. `Object::set` keeps members in ascending byte order of the
// key (the order of generic objects the system writes).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
class Writer;

class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object() = default;
    // Takes the members as they stand (text order; duplicates allowed).
    explicit Object(std::vector<Member> members);

    // Appends a member as it stands (text order; duplicates allowed).
    void push_back(std::string key, Value value);
    // Sets a member, keeping the members in ascending byte order of the key;
    // an existing member of that key is replaced.
    void set(std::string key, Value value);
    // Orders the members by ascending byte order of the key and keeps, of a
    // repeated key, only the member added last. O(n log n).
    void sort_keep_last();
    // The first member of that key, or null.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    const Member& operator[](std::size_t i) const;
    const std::vector<Member>& members() const { return members_; }

    bool operator==(const Object& o) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    using Array = std::vector<Value>;

    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool v) : data_(v) {}
    // Integers keep the kinds that the reader gives: a non-negative integer is
    // Unsigned, a negative one Signed.
    Value(std::uint64_t v) : data_(v) {}
    Value(std::int64_t v);
    Value(int v) : Value(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : Value(static_cast<std::uint64_t>(v)) {}
    Value(double v) : data_(v) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(std::string_view v) : data_(std::in_place_type<std::string>, v.data(), v.size()) {}
    Value(const char* v) : data_(std::in_place_type<std::string>, v) {}
    Value(Array v) : data_(std::move(v)) {}
    Value(Object v) : data_(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Accessors: null when the value is of another kind.
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_signed() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_float() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    const Object* as_object() const { return std::get_if<Object>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    Object* as_object() { return std::get_if<Object>(&data_); }

    // Member lookup on an object (first of that key); null otherwise.
    const Value* find(std::string_view key) const;

    // What this value is, in the words of the error texts ("integer `5`", "map", ...).
    std::string describe() const;

    // Writes the value; members in their stored order.
    void serialize(Writer& w) const;

    bool operator==(const Value& o) const { return data_ == o.data_; }

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

// The tree into which a reader buffers a value whose type it does not know yet.
using BufferedJsonValue = Value;

// Defined here, where Value is complete.
inline Object::Object(std::vector<Member> members) : members_(std::move(members)) {}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline const Object::Member& Object::operator[](std::size_t i) const { return members_[i]; }
inline bool Object::operator==(const Object& o) const { return members_ == o.members_; }

}  // namespace json
