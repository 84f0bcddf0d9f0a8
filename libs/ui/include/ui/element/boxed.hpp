#pragma once
// Type-erased building blocks of the element tree: a boxed message value with
// an inline buffer, and immutable reference-counted callables. The tree's core
// (lowering, dispatch, conversion) handles only these, so it is compiled once
// whatever the message types of the widgets are.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace ui::element {

[[noreturn]] void fatal(const char* message) noexcept;

// One message of any type. Small nothrow-movable values live inline; others
// are moved to the heap.
class MsgBox {
 public:
  // Large enough for the application's message records (a tag beside a variant holding an
  // optional string: 56 bytes), so that the messages of buttons, tiles and key bindings and the
  // copies in hit regions need no heap block; the box is then one 64-byte line.
  static constexpr std::size_t kInline = 56;

  struct Ops {
    void (*destroy)(MsgBox&) noexcept;
    void (*move)(MsgBox& dst, MsgBox& src) noexcept;  // dst is empty
    void (*copy)(MsgBox& dst, const MsgBox& src);     // null for move-only types; dst gets a box of its own
    bool on_heap;
    bool bytewise;  // a byte copy moves it: on the heap or placed, or a trivially copyable value inline
  };

  MsgBox() noexcept = default;
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, MsgBox>)
  explicit MsgBox(T&& value) {
    if constexpr (stored_inline<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<T>(value));
    } else {
      heap_ = new D(std::forward<T>(value));
    }
    ops_ = &ops_for<D>;
  }
  MsgBox(MsgBox&& o) noexcept {
    if (o.ops_) {
      o.ops_->move(*this, o);
      ops_ = o.ops_;
      o.ops_ = nullptr;
    }
  }
  MsgBox& operator=(MsgBox&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.ops_) {
        o.ops_->move(*this, o);
        ops_ = o.ops_;
        o.ops_ = nullptr;
      }
    }
    return *this;
  }
  MsgBox(const MsgBox&) = delete;
  MsgBox& operator=(const MsgBox&) = delete;
  ~MsgBox() { reset(); }

  // Replaces the value with one made from value in place (no boxed temporary moved in).
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, MsgBox>)
  void emplace(T&& value) {
    reset();
    if constexpr (stored_inline<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<T>(value));
    } else {
      heap_ = new D(std::forward<T>(value));
    }
    ops_ = &ops_for<D>;
  }

  // Places the value at mem (storage of its size and alignment that outlives the box, such as
  // the frame arena's) and keeps only the pointer: the box then moves as bytes. The value's
  // destructor runs once, when the box is reset or destroyed; its storage is not freed.
  template <class T, class D = std::decay_t<T>>
    requires(!std::is_same_v<D, MsgBox>)
  void emplace_placed(void* mem, T&& value) {
    reset();
    heap_ = ::new (mem) D(std::forward<T>(value));
    ops_ = &placed_ops_for<D>;
  }
  // Whether emplace_placed pays for a value of type T: an inline value that a byte copy does
  // not move (it may point into itself) is moved on its own whenever its record is relocated.
  template <class T>
  static constexpr bool worth_placing() {
    return stored_inline<T>() && !std::is_trivially_copyable_v<T>;
  }

  // An independent copy (hit regions keep copies of stored messages).
  MsgBox clone() const {
    MsgBox out;
    if (ops_) {
      if (!ops_->copy) fatal("internal error: entered unreachable code: message type cannot be copied");
      ops_->copy(out, *this);
    }
    return out;
  }

  // dst holds a byte copy of src (src's value not yet moved): makes dst the owner of the value
  // and leaves src empty. An inline value is moved properly, since it may point into itself.
  static void relocate_from_bytes(MsgBox& dst, MsgBox& src) noexcept {
    if (src.ops_ && !src.ops_->bytewise) src.ops_->move(dst, src);
    src.ops_ = nullptr;
  }

  void reset() noexcept {
    if (ops_) {
      ops_->destroy(*this);
      ops_ = nullptr;
    }
  }
  bool empty() const noexcept { return ops_ == nullptr; }
  template <class T>
  bool holds() const noexcept {
    return ops_ == &ops_for<T> || ops_ == &placed_ops_for<T>;
  }
  template <class T>
  T& get() noexcept {
    if (ops_ == &ops_for<T>) return *ptr<T>();
    if (ops_ == &placed_ops_for<T>) return *static_cast<T*>(heap_);
    fatal("internal error: entered unreachable code: message of another type");
  }
  template <class T>
  const T& get() const noexcept {
    return const_cast<MsgBox*>(this)->get<T>();
  }
  // Out of line: g++ 12, inlining a take of a variant holding a string from the inline buffer
  // into its callers, reports the moved-from string as maybe uninitialised.
  template <class T>
  [[gnu::noinline]] T take() {
    T out = std::move(get<T>());
    reset();
    return out;
  }
  template <class T>
  static constexpr bool stored_inline() {
    return sizeof(T) <= kInline && alignof(T) <= kAlign && std::is_nothrow_move_constructible_v<T>;
  }
  bool is_inline() const noexcept { return !ops_ || !ops_->on_heap; }

 private:
  template <class T>
  T* ptr() noexcept {
    if constexpr (stored_inline<T>())
      return std::launder(reinterpret_cast<T*>(buf_));
    else
      return static_cast<T*>(heap_);
  }
  template <class T>
  static void destroy_impl(MsgBox& b) noexcept {
    if constexpr (stored_inline<T>()) {
      b.ptr<T>()->~T();
    } else {
      delete b.ptr<T>();
    }
  }
  template <class T>
  static void move_impl(MsgBox& dst, MsgBox& src) noexcept {
    if constexpr (stored_inline<T>()) {
      ::new (static_cast<void*>(dst.buf_)) T(std::move(*src.ptr<T>()));
      src.ptr<T>()->~T();
    } else {
      dst.heap_ = src.heap_;
    }
  }
  template <class T>
  static void copy_value(MsgBox& dst, const T& v) {
    if constexpr (stored_inline<T>())
      ::new (static_cast<void*>(dst.buf_)) T(v);
    else
      dst.heap_ = new T(v);
    dst.ops_ = &ops_for<T>;
  }
  template <class T>
  static void copy_impl(MsgBox& dst, const MsgBox& src) {
    copy_value<T>(dst, *const_cast<MsgBox&>(src).ptr<T>());
  }
  template <class T>
  static constexpr Ops ops_for = {&destroy_impl<T>, &move_impl<T>,
                                  std::is_copy_constructible_v<T> ? &copy_impl<T> : nullptr, !stored_inline<T>(),
                                  !stored_inline<T>() || std::is_trivially_copyable_v<T>};

  // A placed value: the box holds only its address.
  template <class T>
  static void destroy_placed(MsgBox& b) noexcept {
    static_cast<T*>(b.heap_)->~T();
  }
  static void move_placed(MsgBox& dst, MsgBox& src) noexcept { dst.heap_ = src.heap_; }
  template <class T>
  static void copy_placed(MsgBox& dst, const MsgBox& src) {
    copy_value<T>(dst, *static_cast<const T*>(src.heap_));
  }
  template <class T>
  static constexpr Ops placed_ops_for = {&destroy_placed<T>, &move_placed,
                                         std::is_copy_constructible_v<T> ? &copy_placed<T> : nullptr, true, true};

  // Pointer alignment keeps the box (and an optional of it) free of padding; the rare
  // over-aligned message goes to the heap.
  static constexpr std::size_t kAlign = alignof(void*);
  // The value itself, or the pointer to it when it lives on the heap.
  union {
    alignas(kAlign) unsigned char buf_[kInline];
    void* heap_;
  };
  const Ops* ops_ = nullptr;
};

// An immutable, reference-counted callable. Copies share the one closure.
template <class Sig>
class SharedFn;

template <class R, class... A>
class SharedFn<R(A...)> {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual R call(A... args) const = 0;
  };

  SharedFn() noexcept = default;
  explicit SharedFn(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, SharedFn> && std::is_invocable_r_v<R, const std::decay_t<F>&, A...>)
  static SharedFn make(F&& f) {
    return SharedFn(std::make_shared<const Holder<std::decay_t<F>>>(std::forward<F>(f)));
  }
  // A callable that lives as long as the program, for one kept in a static and set on elements
  // every frame: its copies share it without counting references (use_count() reads 0).
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, SharedFn> && std::is_invocable_r_v<R, const std::decay_t<F>&, A...>)
  static SharedFn lasting(F&& f) {
    static_assert(std::is_empty_v<std::decay_t<F>>, "a lasting callable captures nothing");
    static const Holder<std::decay_t<F>> holder{std::decay_t<F>(std::forward<F>(f))};
    // Aliasing an empty owner: a pointer without a control block.
    return SharedFn(std::shared_ptr<const Impl>(std::shared_ptr<const Impl>(), &holder));
  }

  R operator()(A... args) const { return impl_->call(std::forward<A>(args)...); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  long use_count() const noexcept { return impl_.use_count(); }
  void reset() noexcept { impl_.reset(); }

 private:
  template <class G>
  struct Holder final : Impl {
    explicit Holder(G&& g) : fn(std::move(g)) {}
    explicit Holder(const G& g) : fn(g) {}
    R call(A... args) const override { return fn(std::forward<A>(args)...); }
    G fn;
  };
  std::shared_ptr<const Impl> impl_;
};

}  // namespace ui::element
