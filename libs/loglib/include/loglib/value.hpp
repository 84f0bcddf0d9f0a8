#pragma once
// The payload of a log entry: a small JSON value. Objects keep their keys in
// ascending byte order; inserting an existing key replaces its value.
//
// Any type converts through loglib::to_value. Besides the built-in kinds, a
// type can join by providing `loglib::Value to_log_value(const T&)` found by
// argument-dependent lookup.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace loglib {

// A value that writes its own JSON (for example a value of another JSON
// library). write_json appends compact JSON to out and returns false when the
// value cannot be written; the whole entry then becomes the
// "error serializing log entry: " text.
class CustomJson {
public:
    virtual ~CustomJson() = default;
    virtual bool write_json(std::string& out) const = 0;
};

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, Double, String, Array, Object, Custom };
    using Array = std::vector<Value>;
    using Member = std::pair<std::string, Value>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(std::nullopt_t) {}
    Value(bool b) : kind_(Kind::Bool), b_(b) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            kind_ = Kind::Int;
            i_ = i;
        } else {
            kind_ = Kind::UInt;
            u_ = i;
        }
    }
    // Written in the shortest form that reads back to the same 32-bit value.
    Value(float f) : kind_(Kind::Float), d_(f) {}
    Value(double d) : kind_(Kind::Double), d_(d) {}
    Value(std::string s) : kind_(Kind::String), s_(std::move(s)) {}
    Value(std::string_view s) : kind_(Kind::String), s_(s) {}
    Value(const char* s) : kind_(Kind::String), s_(s ? s : "") {}
    Value(Array a);
    Value(std::shared_ptr<const CustomJson> c);
    Value(const Value& o);
    Value(Value&& o) noexcept = default;
    Value& operator=(const Value& o);
    Value& operator=(Value&& o) noexcept = default;
    ~Value();

    static Value object() {
        Value v;
        v.kind_ = Kind::Object;
        return v;
    }
    static Value array() { return Value(Array{}); }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return b_; }
    std::int64_t as_int() const { return i_; }
    std::uint64_t as_uint() const { return u_; }
    double as_double() const { return d_; }
    const std::string& as_string() const { return s_; }
    const Array& as_array() const;
    const std::vector<Member>& members() const;
    const CustomJson* custom() const;

    // Object: inserts or replaces key (turns a null value into an empty object).
    Value& insert(std::string key, Value value);
    // Object: the value under key, or nullptr.
    const Value* find(std::string_view key) const;
    // Array: appends (turns a null value into an empty array).
    Value& push_back(Value value);

private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string s_;
    // Arrays, objects and custom values keep their parts apart, so that the
    // scalars and texts of every call site stay small to make and to drop.
    struct Parts;
    // Deletes out of line: Parts is still incomplete where the inline constructors above are
    // compiled, and clang needs the member's destructor there.
    struct PartsDeleter {
        void operator()(Parts* p) const noexcept;
    };
    using PartsPtr = std::unique_ptr<Parts, PartsDeleter>;
    template <class... A>
    static PartsPtr make_parts(A&&... a);
    PartsPtr parts_;
    Parts& parts();
};

struct Value::Parts {
    Array items;
    std::vector<Member> members;  // sorted by key, byte order
    std::shared_ptr<const CustomJson> custom;
};

inline void Value::PartsDeleter::operator()(Parts* p) const noexcept { delete p; }
template <class... A>
Value::PartsPtr Value::make_parts(A&&... a) {
    return PartsPtr(new Parts(std::forward<A>(a)...));
}

inline Value::Value(Array a) : kind_(Kind::Array), parts_(make_parts()) { parts_->items = std::move(a); }
inline Value::Value(std::shared_ptr<const CustomJson> c) : kind_(Kind::Custom), parts_(make_parts()) {
    parts_->custom = std::move(c);
}
inline Value::Value(const Value& o)
    : kind_(o.kind_), b_(o.b_), i_(o.i_), u_(o.u_), d_(o.d_), s_(o.s_),
      parts_(o.parts_ ? make_parts(*o.parts_) : nullptr) {}
inline Value& Value::operator=(const Value& o) {
    if (this != &o) *this = Value(o);
    return *this;
}
inline Value::~Value() = default;
inline Value::Parts& Value::parts() {
    if (!parts_) parts_ = make_parts();
    return *parts_;
}
inline const Value::Array& Value::as_array() const {
    static const Array empty;
    return parts_ ? parts_->items : empty;
}
inline const std::vector<Value::Member>& Value::members() const {
    static const std::vector<Member> empty;
    return parts_ ? parts_->members : empty;
}
inline const CustomJson* Value::custom() const { return parts_ ? parts_->custom.get() : nullptr; }

// Appends the compact JSON text of v; false when a custom value refuses.
bool write_json(std::string& out, const Value& v);
// Appends s as a JSON string with only the escapes RFC 8259 requires.
void write_json_string(std::string& out, std::string_view s);
// Appends d in the shortest form that reads back to the same value, always
// with a fraction or an exponent ("3.0", "12.5", "1e-7"); null when not finite.
void write_json_double(std::string& out, double d);
void write_json_float(std::string& out, float f);

// ---- conversion of call-site values ----

template <typename T>
Value to_value(const T& v);

namespace detail {

template <typename T>
concept HasAdlToLogValue = requires(const T& v) {
    { to_log_value(v) } -> std::convertible_to<Value>;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

template <typename T>
concept CharType = std::same_as<T, char> || std::same_as<T, char8_t> || std::same_as<T, char16_t> ||
                   std::same_as<T, char32_t> || std::same_as<T, wchar_t>;

template <typename T>
concept Sequence = !StringLike<T> && requires(const T& c) {
    std::begin(c);
    std::end(c);
    typename T::value_type;
} && !requires { typename T::mapped_type; };

// std::filesystem::path and the like, without including <filesystem> here.
template <typename T>
concept PathLike = requires(const T& p) {
    { p.string() } -> std::convertible_to<std::string>;
    p.native();
    p.filename();
};

template <typename T>
concept StringKeyedMap = requires {
    typename T::key_type;
    typename T::mapped_type;
} && StringLike<typename T::key_type>;

}  // namespace detail

template <typename T>
Value to_value(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, Value>) {
        return v;
    } else if constexpr (detail::HasAdlToLogValue<U>) {
        return to_log_value(v);
    } else if constexpr (std::same_as<U, bool>) {
        return Value(v);
    } else if constexpr (std::same_as<U, char>) {
        return Value(std::string(1, v));
    } else if constexpr (std::is_integral_v<U> && !detail::CharType<U> && std::is_signed_v<U>) {
        return Value(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<U> && !detail::CharType<U>) {
        return Value(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_enum_v<U>) {
        return to_value(static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (std::same_as<U, float>) {
        return Value(v);
    } else if constexpr (std::is_floating_point_v<U>) {
        return Value(static_cast<double>(v));
    } else if constexpr (std::same_as<U, std::nullptr_t> || std::same_as<U, std::nullopt_t>) {
        return Value();
    } else if constexpr (detail::StringLike<U>) {
        return Value(std::string_view(v));
    } else if constexpr (std::is_pointer_v<U>) {
        return v ? to_value(*v) : Value();
    } else if constexpr (detail::PathLike<U>) {
        return Value(v.string());
    } else if constexpr (detail::IsOptional<U>::value) {
        return v ? to_value(*v) : Value();
    } else if constexpr (detail::StringKeyedMap<U>) {
        Value o = Value::object();
        for (const auto& [k, x] : v) o.insert(std::string(std::string_view(k)), to_value(x));
        return o;
    } else if constexpr (detail::Sequence<U>) {
        Value::Array a;
        for (const auto& x : v) a.push_back(to_value(x));
        return Value(std::move(a));
    } else {
        static_assert(sizeof(U) == 0, "no conversion to loglib::Value: provide to_log_value(const T&)");
    }
}

}  // namespace loglib
