/*
 * Supplies std::expected, std::unexpected and std::unexpect when the library does not announce
 * them, and adds nothing when it does. A function returns either a value or an unexpected, which
 * the constructors of expected turn into its error state. The general template keeps value or
 * error in a variant; the one for void needs only an optional error.
 */
#pragma once
// clang 14 does not announce the concepts level that libstdc++ 12 asks before
// it offers <expected>, so the clang-built fuzzer gets this small stand-in,
// force-included ahead of everything else. It covers what our code uses.
// The regular build (g++ 12) never sees it.

#include <version>

#if !defined(__cpp_lib_expected)

#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraint leaves out unexpected itself, so copies and moves go to the implicit
    // constructors instead of wrapping one error in another.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected> && is_constructible_v<E, G>)
    constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    constexpr E&& error() && noexcept { return std::move(e_); }

private:
    E e_;
};
// The constructor deduces its own G and says nothing about E, so this guide is needed to write
// unexpected(x). Taking E by value turns a string literal into const char*.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor keeps a bare {} from being taken for this tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
    // The exclusions keep copies and the two tags away from this constructor. The default U = T
    // lets a braced argument build a T.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
    constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // std::get checks the index: on an error this throws std::bad_variant_access, and so do
    // operator* and operator->. error() does the same on a value.
    constexpr T& value() & { return std::get<0>(v_); }
    constexpr const T& value() const& { return std::get<0>(v_); }
    constexpr T&& value() && { return std::get<0>(std::move(v_)); }
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }

    // State and content must both match: with T and E both int, value 3 and error 3 are unequal.
    friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

private:
    // Index 0 is the value and index 1 the error. Access goes by index, not type, so T and E may
    // be the same type.
    variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // An empty e_ means success, so the default state is success.
    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return !e_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Does nothing even when an error is held, so callers must test has_value() themselves.
    constexpr void value() const {}
    constexpr void operator*() const noexcept {}
    // Needs a held error: dereferencing an empty optional is undefined.
    constexpr E& error() & { return *e_; }
    constexpr const E& error() const& { return *e_; }
    constexpr E&& error() && { return std::move(*e_); }

    friend constexpr bool operator==(const expected& a, const expected& b) { return a.e_ == b.e_; }

private:
    optional<E> e_;
};

}  // namespace std

#endif
