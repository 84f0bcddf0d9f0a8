#pragma once
// The per-frame bump arena: strings and lists of one frame's element tree.
// Memory comes back only with reset(); the elements themselves run their
// destructors when the tree is dropped, which must happen before the reset.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/element/boxed.hpp"

namespace ui::element {

class FrameArena {
 public:
  static constexpr std::size_t kDefaultChunk = 64 * 1024;

  explicit FrameArena(std::size_t chunk_bytes = kDefaultChunk) noexcept : chunk_bytes_(chunk_bytes) {}
  FrameArena(const FrameArena&) = delete;
  FrameArena& operator=(const FrameArena&) = delete;
  ~FrameArena();

  void* allocate(std::size_t bytes, std::size_t align) { return bytes_.allocate(bytes, align, chunk_bytes_); }
  template <class T>
  T* allocate_array(std::size_t n) {
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  // Extends the most recent allocation in place when it is p and the chunk has room.
  bool try_grow(void* p, std::size_t new_bytes) noexcept { return bytes_.try_grow(p, new_bytes); }

  // Lists (of child elements) come from blocks of their own: the strings and records that the
  // children allocate while a parent's list fills then do not stand between the list and its
  // room to grow, so it grows in place instead of being copied.
  template <class T>
  T* allocate_list(std::size_t n) {
    return static_cast<T*>(lists_.allocate(n * sizeof(T), alignof(T), chunk_bytes_));
  }
  bool try_grow_list(void* p, std::size_t new_bytes) noexcept { return lists_.try_grow(p, new_bytes); }
  // Whether item is the newest block of the list space (an item made there, to be taken by a list).
  bool is_newest_list_block(const void* item) const noexcept {
    return reinterpret_cast<std::uintptr_t>(item) == lists_.last;
  }
  // A list of list_bytes at list whose end is item, the newest block: the list's block takes the
  // item's in (and may grow in place after it).
  bool try_join_list_block(void* list, std::size_t list_bytes, const void* item) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(item);
    if (at != lists_.last || at != reinterpret_cast<std::uintptr_t>(list) + list_bytes) return false;
    lists_.last = reinterpret_cast<std::uintptr_t>(list);
    return true;
  }

  std::string_view copy(std::string_view s) {
    if (s.empty()) return {};
    const std::size_t n = s.size();
    char* p = static_cast<char*>(allocate(n, 1));
    copy_bytes(p, s.data(), n);
    return {p, n};
  }

  // Most strings of a tree are a few bytes: copied with fixed-size moves (overlapping ones
  // inside the string) instead of a call to the library's memcpy.
  static void copy_bytes(char* d, const char* s, std::size_t n) noexcept {
    if (n > 16) {
      std::memcpy(d, s, n);
    } else if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + n - 8, 8);
      std::memcpy(d, &a, 8);
      std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      std::memcpy(d, &a, 4);
      std::memcpy(d + n - 4, &b, 4);
    } else if (n > 0) {
      d[0] = s[0];
      d[n / 2] = s[n / 2];
      d[n - 1] = s[n - 1];
    }
  }

  // Makes all memory reusable. Elements built in the arena must be gone: the
  // program stops when any is still alive.
  void reset();

  std::size_t live() const noexcept { return live_; }
  std::size_t chunk_count() const noexcept { return bytes_.chunks.size() + lists_.chunks.size(); }
  void note_alive() noexcept { ++live_; }
  void note_dropped() noexcept { --live_; }
  void note_dropped(std::size_t n) noexcept { live_ -= n; }

 private:
  // One bump region: chunks kept from frame to frame.
  struct Space {
    struct Chunk {
      std::unique_ptr<std::byte[]> mem;
      std::size_t size;
    };
    std::vector<Chunk> chunks;
    std::size_t chunk_index = 0;  // chunk that cur points into
    std::uintptr_t cur = 0, end = 0, last = 0;

    void* allocate(std::size_t bytes, std::size_t align, std::size_t chunk_bytes) {
      std::uintptr_t at = (cur + (align - 1)) & ~(std::uintptr_t(align) - 1);
      if (cur == 0 || at + bytes > end) {
        next_chunk(bytes + align, chunk_bytes);
        at = (cur + (align - 1)) & ~(std::uintptr_t(align) - 1);
      }
      cur = at + bytes;
      last = at;
      return reinterpret_cast<void*>(at);
    }
    bool try_grow(void* p, std::size_t new_bytes) noexcept {
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      if (at != last || at + new_bytes > end) return false;
      cur = at + new_bytes;
      return true;
    }
    void next_chunk(std::size_t at_least, std::size_t chunk_bytes);
    void reset() noexcept;
  };
  Space bytes_, lists_;
  std::size_t chunk_bytes_;
  std::size_t live_ = 0;
};

// A list in the arena. Growth doubles the capacity, in place when the list is
// the arena's newest allocation. Dropping the list destroys its items; the
// memory stays with the arena.
template <class T>
class ArenaList {
 public:
  ArenaList() noexcept = default;
  explicit ArenaList(FrameArena* arena) noexcept : arena_(arena) {}
  ArenaList(ArenaList&& o) noexcept
      : arena_(o.arena_), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  ArenaList& operator=(ArenaList&& o) noexcept {
    if (this != &o) {
      clear();
      arena_ = o.arena_;
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~ArenaList() { clear(); }

  void reserve(std::size_t n) {
    if (n <= cap_) return;
    if (data_ && arena_->try_grow_list(data_, n * sizeof(T))) {
      cap_ = n;
      return;
    }
    T* fresh = arena_->allocate_list<T>(n);
    if constexpr (requires { T::relocate(fresh, data_, size_); }) {
      // Moved as a block: the old slots are left behind without destructors.
      if (size_ != 0) T::relocate(fresh, data_, size_);
    } else {
      for (std::size_t i = 0; i < size_; ++i) {
        ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
        data_[i].~T();
      }
    }
    data_ = fresh;
    cap_ = n;
  }
  void push_back(T&& v) {
    if (size_ == cap_) grow();
    if constexpr (requires { T::relocate_into(data_, v); }) {
      // Moved straight into the slot: no record constructed there only to be overwritten.
      T::relocate_into(data_ + size_, v);
    } else {
      ::new (static_cast<void*>(data_ + size_)) T(std::move(v));
    }
    ++size_;
  }
  // Takes item, made in this list's arena, as the list's new last item when it already lies
  // where that would be: the newest block of the list space, and either the list is empty and
  // unreserved (the list's storage starts there) or the item lies right after a full list's end
  // (the list's block grows over it). Nothing is moved then; otherwise the answer is false.
  bool take_in_place(T* item) noexcept {
    if (cap_ == 0) {
      if (!arena_ || !arena_->is_newest_list_block(item)) return false;
      data_ = item;
      size_ = cap_ = 1;
      return true;
    }
    if (size_ != cap_ || item != data_ + size_ || !arena_->try_join_list_block(data_, size_ * sizeof(T), item))
      return false;
    cap_ = ++size_;
    return true;
  }
  // Constructs the item in place at the end (no temporary to move from).
  template <class... A>
  T& emplace_back(A&&... args) {
    if (size_ == cap_) grow();
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<A>(args)...);
    ++size_;
    return *p;
  }
  // Empties the list whose items the caller has dropped already.
  void forget_items() noexcept { size_ = 0; }
  void clear() noexcept {
    for (std::size_t i = size_; i > 0; --i) data_[i - 1].~T();
    size_ = 0;
  }

  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  const T* data() const noexcept { return data_; }
  FrameArena* arena() const noexcept { return arena_; }

 private:
  // Out of line: an append that fits (nearly all) then saves no registers.
  [[gnu::noinline]] void grow() { reserve(cap_ == 0 ? 8 : cap_ * 2); }

  FrameArena* arena_ = nullptr;
  T* data_ = nullptr;
  std::size_t size_ = 0, cap_ = 0;
};

}  // namespace ui::element
