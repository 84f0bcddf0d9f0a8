#pragma once
// Hit regions: the self-contained records that the next frame's input is tested against,
// the focus order, and the uniform grid over the regions for point queries.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/element/core.hpp"
#include "ui/layout/layout.hpp"

namespace ui::runtime {
class UiRuntime;
}

namespace ui::runtime::hit {

using layout::Rect;

enum class HitKind : std::uint8_t { Button = 0, Checkbox = 1, TextInput = 2, Scroll = 3, Canvas = 4, Box = 5, Text = 6 };

inline constexpr std::uint8_t kNoCursor = 255;

// A value shared by a region and all its copies, never changed once made: copying a region costs
// a count instead of a clone of each message. The count is plain: regions live on the UI thread
// only. Dispatch clones a message when it fires.
//
// A borrowed handle counts nothing: a cache replay copies thousands of regions a frame, and
// their values stay alive through the replayed list, which the subtree cache keeps until the
// rebuild after the one that replayed it (SubtreeCache::retired). Copying or moving a borrowed
// handle makes an owning one, so a region taken out of the frame's list never depends on it.
template <class T>
class Shared {
 public:
  Shared() noexcept = default;
  Shared(std::nullopt_t) noexcept {}
  template <class... A>
  explicit Shared(std::in_place_t, A&&... a) {
    void* mem = take_block();
    Node* n;
    try {
      n = ::new (mem) Node{T(std::forward<A>(a)...), 1};
    } catch (...) {
      give_block(mem);
      throw;
    }
    bits_ = reinterpret_cast<std::uintptr_t>(n);
  }
  Shared(const Shared& o) noexcept : bits_(o.bits_ & ~kBorrowed) {
    if (Node* n = node()) ++n->refs;
  }
  Shared(Shared&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {
    if (bits_ & kBorrowed) {
      bits_ &= ~kBorrowed;
      if (bits_ != 0) ++node()->refs;
    }
  }
  // Counted before the old value is let go, so self-assignment is safe; assigning nothing over
  // nothing (most regions a refilled cache entry copies) costs a test.
  Shared& operator=(const Shared& o) noexcept {
    const std::uintptr_t b = o.bits_ & ~kBorrowed;
    if (b != 0) ++reinterpret_cast<Node*>(b)->refs;
    reset();
    bits_ = b;
    return *this;
  }
  Shared& operator=(Shared&& o) noexcept {
    Shared(std::move(o)).swap(*this);
    return *this;
  }
  Shared& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  // As reset, without clearing the handle that ends here (a frame drops thousands of regions).
  ~Shared() {
    if (Node* n = node(); n && !(bits_ & kBorrowed) && --n->refs == 0) {
      n->~Node();
      give_block(n);
    }
  }
  // The same value without a count: valid while o's value lives.
  static Shared borrow(const Shared& o) noexcept {
    Shared s;
    s.bits_ = o.bits_ | static_cast<std::uintptr_t>(o.bits_ != 0);  // kBorrowed when there is a value
    return s;
  }
  template <class... A>
  void emplace(A&&... a) {
    Shared(std::in_place, std::forward<A>(a)...).swap(*this);
  }
  // The test inline, the release out of line: most handles reset are empty or borrowed.
  void reset() noexcept {
    if (bits_ != 0 && !(bits_ & kBorrowed)) release();
    bits_ = 0;
  }
  void swap(Shared& o) noexcept { std::swap(bits_, o.bits_); }
  // This handle holds a byte copy of another's (no count taken): it becomes a borrowed one. The
  // mark is set whether or not there is a value (an empty handle marked is still empty), so that
  // a block of copies is marked without a test.
  void borrow_copied_bytes() noexcept { bits_ |= kBorrowed; }
  explicit operator bool() const noexcept { return (bits_ & ~kBorrowed) != 0; }
  bool has_value() const noexcept { return (bits_ & ~kBorrowed) != 0; }
  const T& operator*() const noexcept { return node()->value; }
  const T* operator->() const noexcept { return &node()->value; }
  // Owners of the value (a borrowed handle is not one); 1 when this handle is the only one.
  std::size_t use_count() const noexcept { return node() ? node()->refs : 0; }
  bool borrowed() const noexcept { return (bits_ & kBorrowed) != 0 && node() != nullptr; }

 private:
  struct Node {
    T value;
    std::size_t refs;
  };
  static constexpr std::uintptr_t kBorrowed = 1;
  Node* node() const noexcept { return reinterpret_cast<Node*>(bits_ & ~kBorrowed); }
  [[gnu::noinline]] void release() noexcept {
    if (Node* n = node(); --n->refs == 0) {
      n->~Node();
      give_block(n);
    }
  }

  // Blocks of released values are kept for the next ones (a frame lowered without the cache
  // makes a message value for every button): a list per thread, of bounded length. The list is
  // plain data, never destroyed; a guard made with the first kept block frees the blocks when the
  // thread ends, and later releases (static objects ending after it) free theirs at once.
  struct FreeBlocks {
    void* head = nullptr;
    std::size_t count = 0;
    bool guarded = false, closed = false;
  };
  static FreeBlocks& free_blocks() noexcept {
    thread_local FreeBlocks blocks;
    return blocks;
  }
  struct Drain {
    ~Drain() {
      FreeBlocks& f = free_blocks();
      f.closed = true;
      while (f.head) {
        void* next = *static_cast<void**>(f.head);
        ::operator delete(f.head, sizeof(Node));
        f.head = next;
      }
      f.count = 0;
    }
  };
  static void* take_block() {
    FreeBlocks& f = free_blocks();
    if (!f.head) return ::operator new(sizeof(Node));
    void* b = f.head;
    f.head = *static_cast<void**>(b);
    --f.count;
    return b;
  }
  static void give_block(void* b) noexcept {
    FreeBlocks& f = free_blocks();
    if (f.closed || f.count >= 8192) {
      ::operator delete(b, sizeof(Node));
      return;
    }
    if (!f.guarded) {
      thread_local Drain drain;
      (void)drain;
      f.guarded = true;
    }
    *static_cast<void**>(b) = f.head;
    f.head = b;
    ++f.count;
  }

  std::uintptr_t bits_ = 0;
};

// A region's optional message.
using SharedMsg = Shared<element::MsgBox>;

// A region's key bindings: empty, or a shared list.
class SharedBindings {
 public:
  SharedBindings() noexcept = default;
  explicit SharedBindings(std::vector<element::KeyBinding> list) {
    if (!list.empty()) p_.emplace(std::move(list));
  }
  // The element's shared list itself, its messages not copied (null or empty: none).
  explicit SharedBindings(std::shared_ptr<const std::vector<element::KeyBinding>> list) noexcept {
    if (list && !list->empty()) kept_ = std::move(list);
  }
  static SharedBindings borrow(const SharedBindings& o) noexcept {
    SharedBindings b;
    b.p_ = Shared<std::vector<element::KeyBinding>>::borrow(o.p_);
    b.kept_ = o.kept_;
    return b;
  }
  const element::KeyBinding* begin() const noexcept { return list() ? list()->data() : nullptr; }
  const element::KeyBinding* end() const noexcept { return list() ? list()->data() + list()->size() : nullptr; }
  std::size_t size() const noexcept { return list() ? list()->size() : 0; }
  bool empty() const noexcept { return !p_ && !kept_; }
  const element::KeyBinding& operator[](std::size_t i) const noexcept { return (*list())[i]; }

 private:
  const std::vector<element::KeyBinding>* list() const noexcept {
    return kept_ ? kept_.get() : p_ ? &*p_ : nullptr;
  }
  Shared<std::vector<element::KeyBinding>> p_;
  std::shared_ptr<const std::vector<element::KeyBinding>> kept_;
};

// What a region carries beyond its place, kind, messages, bindings and change callback:
// callables few elements have, and a text input's value and view. Shared and never changed once
// registered, so a cached region's copy costs one reference.
struct RegionExtras {
  std::optional<std::uint64_t> drag_payload;
  SharedMsg outside_click;
  SharedBindings key_bindings;
  element::ChangeFn on_change;
  element::OptMsg secondary, focus, blur;
  std::string text;
  element::SecondaryAtFn on_secondary_at;
  element::InputFn on_input;
  element::FileDropFn on_file_drop;
  element::PointerFn on_pointer;
  element::DropFn on_drop;
  element::WheelFn on_wheel;
  element::ResizeFn on_resize;
  std::uint64_t first_char = 0, first_row = 0;
  // The code point a masked input draws in place of each character; none when unmasked.
  std::optional<char32_t> mask;
};

// Copies share the messages, bindings and callables (none of them is ever changed in place), so
// a region is a small record that replaying a cached subtree copies in bulk: one cache line,
// what most regions carry (place, kind, flags, a click message) in it and the rest in extras.
struct alignas(64) HitRegion {
  // What every walk over the regions reads comes first, in one cache line; the rest is read by
  // dispatch for one region at a time.
  std::uint64_t id = 0;
  Rect rect;
  std::int32_t layer = 0;
  float content_w = 0, content_h = 0;
  std::uint16_t font = 0;
  bool layer_exempt = false;
  bool in_focus_order = false;
  bool focusable = false;
  bool multiline = false;
  bool submit_on_enter = false;
  bool blur_on_escape = false;
  bool scrollbars_hidden = false;
  std::uint8_t cursor = kNoCursor;
  HitKind kind = HitKind::Box;
  SharedMsg click;
  Shared<RegionExtras> extras;  // none when every field of it is empty

  // The extras, or an empty record.
  const RegionExtras& more() const noexcept { return extras ? *extras : no_extras(); }
  static const RegionExtras& no_extras() noexcept;
  // The extras to fill in: made when absent, copied first when another region shares them.
  RegionExtras& extras_mut();

  HitRegion() = default;
  // The plain fields before the handles are copied as one block (a cache store copies a
  // subtree's regions, a refill assigns them).
  HitRegion(const HitRegion& o) noexcept : click(o.click), extras(o.extras) { copy_plain(o); }
  HitRegion(HitRegion&&) noexcept = default;
  HitRegion& operator=(const HitRegion& o) noexcept {
    copy_plain(o);
    click = o.click;
    extras = o.extras;
    return *this;
  }
  HitRegion& operator=(HitRegion&&) noexcept = default;
  // A copy whose shared values are borrowed from o (see Shared), its rectangle moved by (dx, dy).
  struct BorrowTag {};
  HitRegion(BorrowTag, const HitRegion& o, float dx = 0, float dy = 0) noexcept
      : click(SharedMsg::borrow(o.click)), extras(Shared<RegionExtras>::borrow(o.extras)) {
    // The plain fields before the handles in one block (a replay copies thousands of regions).
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), offsetof(HitRegion, click));
    rect.x += dx;
    rect.y += dy;
  }
  // The same region: messages and callables shared.
  HitRegion clone() const { return *this; }
  // The fields before the handles, as one block.
  void copy_plain(const HitRegion& o) noexcept;
  // Overwrites n regions at dst, which hold no values (default-made), with borrowed copies of
  // those at src moved by (dx, dy), as the constructor above makes them: one block copy and a
  // few fixes a region instead of a construction each.
  static void borrow_block(HitRegion* dst, const HitRegion* src, std::size_t n, float dx, float dy) noexcept {
    std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(HitRegion));
    // Most replays are in place: a zero offset is not added (it would only turn a -0 into 0).
    if (dx != 0.0f || dy != 0.0f || dx != dx || dy != dy)
      for (std::size_t i = 0; i < n; ++i) {
        dst[i].rect.x += dx;
        dst[i].rect.y += dy;
      }
    for (std::size_t i = 0; i < n; ++i) {
      dst[i].click.borrow_copied_bytes();
      dst[i].extras.borrow_copied_bytes();
    }
  }
};
inline void HitRegion::copy_plain(const HitRegion& o) noexcept {
  std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), offsetof(HitRegion, click));
}
static_assert(sizeof(HitRegion) == 64);
static_assert(std::is_standard_layout_v<HitRegion>);
static_assert(offsetof(HitRegion, click) == 48);  // the plain fields copied as a block

// Storage aligned to a cache line for a list of regions, made with the plain allocator: the
// aligned operator new goes through the C library's memalign, several times the cost of a plain
// allocation, and every row a scrolling list lowers stores such a list in the subtree cache.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}
  static_assert(alignof(T) <= 64);
  T* allocate(std::size_t n) {
    if (n > (~std::size_t{0} - 64) / sizeof(T)) throw std::bad_array_new_length();
    // A plain block is aligned to at least 16, so the aligned start is at most 64 past it and
    // leaves room for the block's own address just before it.
    auto* raw = static_cast<unsigned char*>(::operator new(n * sizeof(T) + 64));
    const auto at = (reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*) + 63) & ~std::uintptr_t{63};
    auto* start = reinterpret_cast<unsigned char*>(at);
    reinterpret_cast<void**>(start)[-1] = raw;
    return reinterpret_cast<T*>(start);
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(reinterpret_cast<void**>(p)[-1]); }
  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

// A shared list of regions, as the subtree cache keeps them.
using RegionList = std::vector<HitRegion, LineAllocator<HitRegion>>;

struct FocusEntry {
  std::uint64_t id = 0;
  std::int32_t layer = 0;
  bool operator==(const FocusEntry&) const = default;
};

// Half-open: left and top edges inside, right and bottom outside; NaN is inside nothing.
inline bool contains(const Rect& r, float x, float y) noexcept {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

class HitGrid {
 public:
  // One empty 8 × 4 cell and an empty overflow list: no point yields a candidate.
  HitGrid();
  static HitGrid make_new() { return HitGrid(); }

  std::uint64_t columns = 1, rows = 1;
  float cell_w = 8.0f, cell_h = 4.0f;
  std::vector<std::vector<std::uint32_t>> cells;  // row-major, each ascending
  std::vector<std::uint32_t> overflow;            // ascending
  // The overflow regions with an area: the only ones that can contain a point. A frame with a
  // long scrolled list has thousands of clipped-away regions that no pointer walk need visit.
  std::vector<std::uint32_t> overflow_live;  // ascending
  std::int32_t top_layer = 0;                // of the regions the grid was built from
  // The regions with an outside-click message, ascending: a release walks these, not all.
  std::vector<std::uint32_t> outside_click;

  // The regions with a scroll observer, ascending.
  std::vector<std::uint32_t> observed;

  // The index of the first region in list order with the id. The first few lookups after a
  // build scan the ids; more build an index for constant time (a frame asks about a few ids
  // of thousands of regions, and most frames about none).
  std::optional<std::uint32_t> first_index(std::uint64_t id) const noexcept;
  // The regions' ids in list order.
  std::vector<std::uint64_t> region_ids;
  // Open addressing over (id, index), built on demand; a slot with index kEmpty is free.
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> ids;
  mutable std::uint32_t scans = 0;

  // What of each region the grid was built from (all it reads of one besides the id, which is
  // in region_ids), and the size: a frame whose regions match in these (a replayed screen, a
  // hover) keeps the grid as it is.
  struct Source {
    Rect rect;
    std::int32_t layer = 0;
    std::uint8_t flags = 0;  // 1 layer-exempt, 2 outside-click message, 4 resize observer
    bool operator==(const Source&) const = default;
  };
  std::vector<Source> built_from;
  float built_w = 0, built_h = 0;
  bool built = false;
  // The runtime's rebuild whose regions the grid was built from (0: none known), so that a
  // rebuild replaying a cached subtree as the one before did knows those regions unchanged.
  std::uint64_t made_in = 0;
};

// Whether the grid was built with a region equal to r at index i (id, place, layer, flags).
bool same_as_built(const HitGrid& grid, const HitRegion& r, std::size_t i) noexcept;

HitGrid build_regions(const std::vector<HitRegion>& regions, float width, float height);
// The same into an existing grid, whose lists keep their storage for the new one. The first
// known_same regions are known equal to those the grid was built from (same_as_built).
void build_regions_into(HitGrid& grid, const std::vector<HitRegion>& regions, float width, float height,
                        std::size_t known_same = 0);

// The largest layer among the regions that are not layer-exempt; 0 without any.
std::int32_t top_layer(const std::vector<HitRegion>& regions) noexcept;
// The same from the grid when it was built over these regions (the runtime's own list).
std::int32_t top_layer(const HitGrid& grid, const std::vector<HitRegion>& regions) noexcept;

// The regions that may contain a point, top-most first (containment and layers not tested).
class Candidates {
 public:
  Candidates(const std::vector<std::uint32_t>* cell, const std::vector<std::uint32_t>& overflow) noexcept
      : cell_(cell), overflow_(&overflow), ci_(cell ? cell->size() : 0), oi_(overflow.size()) {}
  std::optional<std::uint32_t> next() noexcept {
    if (ci_ > 0 && oi_ > 0) {
      const auto c = (*cell_)[ci_ - 1], o = (*overflow_)[oi_ - 1];
      if (o >= c) return --oi_, o;
      return --ci_, c;
    }
    if (ci_ > 0) return (*cell_)[--ci_];
    if (oi_ > 0) return (*overflow_)[--oi_];
    return std::nullopt;
  }

 private:
  const std::vector<std::uint32_t>* cell_;
  const std::vector<std::uint32_t>* overflow_;
  std::size_t ci_, oi_;
};
Candidates candidates_at(const HitGrid& grid, float x, float y) noexcept;
// The same without regions of no area (which contain no point), for walks that test containment.
Candidates live_candidates_at(const HitGrid& grid, float x, float y) noexcept;

// The bounds of the interactive regions of one layer (the clip of a text selection there).
std::optional<Rect> layer_bounds(const std::vector<HitRegion>& regions, std::int32_t layer, bool exempt);

// 0 arrow, 1 pointing hand, 2 text beam.
std::uint8_t cursor_for_pointer(const UiRuntime& rt, const std::vector<HitRegion>& regions);

// Float to signed 64-bit: NaN gives 0, beyond the range saturates.
std::int64_t saturating_i64(float v) noexcept;

}  // namespace ui::runtime::hit
