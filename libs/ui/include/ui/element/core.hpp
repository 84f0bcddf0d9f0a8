#pragma once
// The non-generic core of the element tree: every element of every message
// type is one ElementCore, its messages boxed and its callables type-erased.
// Element<M> (element.hpp) is a typed face over it.
//
// Rules for widget authors (the README's UI section has a worked example)
//
// Made: a view builds a fresh tree every rebuild, and everything in it lives in the runtime's
// FrameArena: the ElementCore records, their handler records and extras, child lists and every
// string a payload points at. The builders (el::text, el::button, ...) copy their strings into
// the arena; a std::string_view put into a payload by hand (TextSpan::text, a placeholder) must
// point into the arena (FrameArena::copy) or at static storage, never at a local string or at
// the widget's state. Messages are boxed (MsgBox) and must be copyable: lowering copies them into
// hit regions. Callables are SharedFn, immutable and shared: make one once (a static; `lasting`
// when it captures nothing) rather than one per element and frame. Handler records start light
// (the click message alone) and become whole when anything else is set; use the builders.
//
// Moved: children are appended in place (Element::child, ArenaList::emplace_back); a list grows
// in place while it is the arena's newest list block and is otherwise relocated as plain bytes.
// So a reference to a child does not survive an append to its list, and a payload must never
// point at itself. A moved-from record is an empty Spacer that owns nothing.
//
// Replayed: an element with a cache_key is laid out and lowered once; while its key, size, clip
// and theme stay the same, later rebuilds take its layout from the memo and its drawing and hit
// regions from the subtree cache without reading the subtree. The key must therefore change with
// everything the subtree shows or sends (texts, colours, selection, messages, sizes): leave the
// cache key off rather than miss a part. A ChildFill defers a container's children until read, so
// a replayed container never builds them; its context is copied into the arena and must own
// nothing.
//
// Dropped: the tree is dropped after lowering and before FrameArena::reset, which stops the
// program if an element is still alive; only records of kinds that own something run a
// destructor.
//
// Across frames a widget may keep its own state record (held by its owner), ids and keys
// (uint64), plain values and the SharedFns it made once. It may not keep an Element, an
// ElementCore pointer, a string_view into the arena, a HitRegion (regions are replaced every
// rebuild and replays borrow their values) or a Scene. What the runtime keeps per element
// (scroll offset, focus, hover, cursor) is keyed by the element's id, and each table keeps only
// the ids of the latest rebuild: give an element whose state must survive a reordering its own
// key.

#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/siphash.hpp"
#include "gfx/bitmap/bitmap.hpp"
#include "gfx/scene/scene.hpp"
#include "ui/element/arena.hpp"
#include "ui/element/boxed.hpp"

#if __has_include("gfx/input/input.hpp")
#include "gfx/input/input.hpp"
#else
namespace gfx::input {
struct InputEvent;
}
#endif

namespace ui::element {

using gfx::scene::Rgba;
using gfx::scene::Vec2;

struct Length {
  enum class Tag : std::uint8_t { Auto = 0, Fixed = 1, Fill = 2 };
  Tag tag = Tag::Auto;
  float value = 0;
  static constexpr Length automatic() { return {}; }
  static constexpr Length fixed(float cells) { return {Tag::Fixed, cells}; }
  static constexpr Length fill(float weight) { return {Tag::Fill, weight}; }
  bool operator==(const Length&) const = default;
};

enum class Align : std::uint8_t { Start = 0, Center = 1, End = 2 };

struct ShadowStyle {
  Rgba color;
  float blur = 0, offset_x = 0, offset_y = 0;
  bool operator==(const ShadowStyle&) const = default;
};

struct Padding {
  float top = 0, right = 0, bottom = 0, left = 0;
  bool operator==(const Padding&) const = default;
};

struct TextSpan {
  std::string_view text;  // in the frame arena
  std::optional<Rgba> color;
  std::optional<Rgba> background;
  bool bold = false, italic = false, underline = false, dim = false;
};

struct HighlightRange {
  std::size_t start = 0, end = 0;  // code points
  Rgba color;
};

enum class ElementKind : std::uint8_t {
  Column = 0,
  Row = 1,
  Wrap = 2,
  Stack = 3,
  Text = 4,
  Spans = 5,
  Button = 6,
  Checkbox = 7,
  TextInput = 8,
  Scroll = 9,
  Spacer = 10,
  Canvas = 11,
  Image = 12,
  Icon = 13,
};

// ---- handler argument types ----

// Eight bytes naming the key of a binding.
struct KeyDescriptor {
  enum Tag : std::uint8_t { Named = 0, Character = 1, CtrlCharacter = 2, AltCharacter = 3, AltNamed = 4, ShiftNamed = 5 };
  std::uint8_t tag = Named;
  std::uint8_t code = 0;      // key code for the named tags
  std::uint8_t function = 0;  // function-key number for key code 14
  std::uint8_t zero = 0;
  std::uint32_t code_point = 0;  // for the character tags

  std::array<std::uint8_t, 8> bytes() const noexcept {
    return {tag,
            code,
            function,
            zero,
            static_cast<std::uint8_t>(code_point),
            static_cast<std::uint8_t>(code_point >> 8),
            static_cast<std::uint8_t>(code_point >> 16),
            static_cast<std::uint8_t>(code_point >> 24)};
  }
  bool operator==(const KeyDescriptor&) const = default;
};

struct PointerEvent {
  enum Phase : std::uint8_t { Press = 0, Move = 1, Release = 2, Hover = 3 };
  float x = 0, y = 0;
  std::uint8_t phase = Press;
};

enum class DropPhase : std::uint8_t { Enter = 0, Leave = 1, Drop = 2 };

struct WheelEvent {
  float x = 0, y = 0, dx = 0, dy = 0;
  std::uint8_t precise = 0;
};

struct ScrollState {
  float offset_x = 0, offset_y = 0, content_w = 0, content_h = 0, viewport_w = 0, viewport_h = 0;
  bool operator==(const ScrollState&) const = default;
};

struct ScrollRequest {
  enum Kind : std::int32_t { Offset = 0, End = 1, Reveal = 2 };
  std::int32_t kind = Offset;
  float a = 0, b = 0, c = 0, d = 0;
  bool operator==(const ScrollRequest&) const = default;
};

// ---- boxed callables of the core ----

using OptMsg = std::optional<MsgBox>;
using InputFn = SharedFn<OptMsg(const gfx::input::InputEvent&)>;
using FileDropFn = SharedFn<OptMsg(std::string_view)>;
using SecondaryAtFn = SharedFn<OptMsg(float, float)>;
using PointerFn = SharedFn<OptMsg(PointerEvent)>;
using DropFn = SharedFn<OptMsg(std::uint64_t, DropPhase)>;
using WheelFn = SharedFn<OptMsg(WheelEvent)>;
using ResizeFn = SharedFn<OptMsg(ScrollState)>;
using ChangeFn = SharedFn<MsgBox(std::string)>;
using HighlightFn = SharedFn<std::vector<HighlightRange>(std::string_view)>;
using PainterFn = SharedFn<void(gfx::scene::Scene&, float, float, float)>;
using MapFn = SharedFn<MsgBox(MsgBox)>;

struct KeyBinding {
  KeyDescriptor key;
  MsgBox message;
};

// An element's key bindings, in order. Either a list of its own, or a shared list that is never
// changed (a screen's global keys made once for each form they take): lowering gives a region
// the shared list itself, where an own list has each of its messages copied. Changing a shared
// list makes it the element's own first.
class KeyBindings {
 public:
  using List = std::vector<KeyBinding>;
  using value_type = KeyBinding;
  using const_iterator = const KeyBinding*;

  KeyBindings() noexcept = default;
  // Shares list (null: no bindings).
  explicit KeyBindings(std::shared_ptr<const List> list) noexcept : shared_(std::move(list)) {}
  KeyBindings(KeyBindings&&) noexcept = default;
  KeyBindings& operator=(KeyBindings&&) noexcept = default;

  // Replaces the bindings with a shared list.
  void share(std::shared_ptr<const List> list) noexcept {
    own_.clear();
    shared_ = std::move(list);
  }
  // The shared list, when that is what the bindings are.
  const std::shared_ptr<const List>& shared() const noexcept { return shared_; }
  // The bindings as a list of the caller's own (a shared list's messages copied).
  List take() &&;

  const List& list() const noexcept { return shared_ ? *shared_ : own_; }
  const KeyBinding* begin() const noexcept { return list().data(); }
  const KeyBinding* end() const noexcept { return list().data() + list().size(); }
  const KeyBinding* data() const noexcept { return list().data(); }
  std::size_t size() const noexcept { return list().size(); }
  bool empty() const noexcept { return list().empty(); }
  const KeyBinding& operator[](std::size_t i) const noexcept { return list()[i]; }
  const KeyBinding& front() const noexcept { return list().front(); }
  const KeyBinding& back() const noexcept { return list().back(); }

  void reserve(std::size_t n) { owned().reserve(n); }
  void push_back(KeyBinding&& b) { owned().push_back(std::move(b)); }
  template <class... A>
  KeyBinding& emplace_back(A&&... a) {
    return owned().emplace_back(std::forward<A>(a)...);
  }
  void clear() noexcept {
    own_.clear();
    shared_.reset();
  }

 private:
  List& owned();
  List own_;
  std::shared_ptr<const List> shared_;
};

struct HandlersCore {
  std::optional<std::uint64_t> drag_payload;
  std::optional<std::uint64_t> focus_request;
  KeyBindings key_bindings;
  OptMsg on_click, on_secondary, on_focus, on_blur, on_outside_click;
  InputFn on_input;
  FileDropFn on_file_drop;
  SecondaryAtFn on_secondary_at;
  PointerFn on_pointer;
  DropFn on_drop;
  WheelFn on_wheel;
  ResizeFn on_resize;
  std::optional<ScrollRequest> scroll_request;
  bool autofocus = false;
  bool blur_on_escape = false;
  std::optional<std::uint8_t> cursor;
};

// Converts a record: messages now (bindings first, then the five slots), callables lazily.
HandlersCore map_handlers(HandlersCore&& h, const MapFn& f);
std::unique_ptr<HandlersCore> map_handlers(std::unique_ptr<HandlersCore> h, const MapFn& f);

// An element's handler record, placed in the frame arena and destroyed with
// the element (its callables and messages released then).
//
// Most clickable elements set nothing but their click message: they get a light record (the
// message alone, a tenth of the size of the whole record, made and dropped for a few stores)
// until anything else is asked of them. get(), -> and * show every record as the whole one, made
// from the light one at first use; lowering reads the light one as it is through full() and
// click_only().
class HandlersBox {
 public:
  HandlersBox() noexcept = default;
  HandlersBox(HandlersBox&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  HandlersBox& operator=(HandlersBox&& o) noexcept {
    if (this != &o) {
      reset();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  // Inline test, out-of-line release: a record without handlers (most are) drops for a load.
  ~HandlersBox() {
    if (bits_) release();
  }
  void emplace(FrameArena& arena) {
    reset();
    // Default-initialised: every member has its own initialiser, so the record is not first
    // zero-filled as a whole (560 bytes) and then initialised again.
    bits_ = reinterpret_cast<std::uintptr_t>(::new (arena.allocate(sizeof(HandlersCore), alignof(HandlersCore)))
                                                 HandlersCore);
  }
  void reset() noexcept {
    if (bits_) release();
  }
  // The whole record (made from a light one now if need be), or null.
  HandlersCore* get() const {
    if (bits_ & kLight) [[unlikely]]
      make_whole();
    return reinterpret_cast<HandlersCore*>(bits_);
  }
  HandlersCore* operator->() const { return get(); }
  HandlersCore& operator*() const { return *get(); }
  explicit operator bool() const noexcept { return bits_ != 0; }
  friend bool operator==(const HandlersBox& b, std::nullptr_t) noexcept { return b.bits_ == 0; }

  // Read without making the whole record: the whole record if that is what there is, else null.
  const HandlersCore* full() const noexcept {
    return bits_ & kLight ? nullptr : reinterpret_cast<const HandlersCore*>(bits_);
  }
  // The click message of a light record (set), else null.
  const OptMsg* click_only() const noexcept {
    return bits_ & kLight ? &reinterpret_cast<const Light*>(bits_ & ~kLight)->on_click : nullptr;
  }
  // Whether a click message is set, in either form.
  bool has_click() const noexcept {
    if (bits_ & kLight) return true;
    return bits_ != 0 && reinterpret_cast<const HandlersCore*>(bits_)->on_click.has_value();
  }
  // The click slot, to be set: a light record is made when there is none yet.
  OptMsg& click_slot(FrameArena& arena) {
    if (bits_ == 0) {
      auto* l = ::new (arena.allocate(sizeof(Light), alignof(Light))) Light{std::nullopt, &arena};
      bits_ = reinterpret_cast<std::uintptr_t>(l) | kLight;
      return l->on_click;
    }
    if (bits_ & kLight) return reinterpret_cast<Light*>(bits_ & ~kLight)->on_click;
    return reinterpret_cast<HandlersCore*>(bits_)->on_click;
  }

 private:
  friend struct ElementCore;  // drops the records of a list without their destructors' calls
  struct Light {
    OptMsg on_click;
    FrameArena* arena;  // where the whole record is made
  };
  static constexpr std::uintptr_t kLight = 1;
  static_assert(alignof(Light) > 1 && alignof(HandlersCore) > 1);
  [[gnu::noinline]] void release() noexcept;
  [[gnu::noinline]] void make_whole() const;
  // The record's address; the low bit set for a light one. Mutable: reading a light record as
  // the whole one makes the whole one in its place.
  mutable std::uintptr_t bits_ = 0;
};

// ---- payloads ----

struct ElementCore;

// Children made when something first reads them: a container whose layout and drawing the
// caches can serve (a keyed row of a long list) need not be built at all. `fill` appends them to
// the container's list from `ctx`, which lives in the frame arena and owns nothing.
struct ChildFill {
  void (*fill)(const void* ctx, ElementCore& parent) = nullptr;
  const void* ctx = nullptr;
};

struct ContainerPayload {
  ArenaList<ElementCore> children;
  ChildFill pending{};  // set while the children are still to be made
};
struct TextPayload {
  std::string_view text;
  bool wrap = false;
};
struct SpansPayload {
  std::span<const TextSpan> spans;
};
struct ButtonPayload {
  std::string_view label;
  MsgBox message;
};
struct CheckboxPayload {
  std::string_view label;
  bool checked = false;
  MsgBox message;
};
struct TextInputPayload {
  std::string_view value;
  ChangeFn on_change;
  std::string_view placeholder;
  HighlightFn highlight;
  std::optional<char32_t> mask;
  bool multiline = false;
  bool submit_on_enter = false;
};
struct ScrollPayload {
  std::unique_ptr<ElementCore> child;
  bool horizontal = false;
  bool hide_scrollbars = false;
};
struct SpacerPayload {};
struct CanvasPayload {
  PainterFn painter;
  bool static_content = false;
};
struct ImagePayload {
  gfx::bitmap::Bitmap image;
  std::uint32_t pixel_width = 0, pixel_height = 0;
};
struct IconPayload {
  std::shared_ptr<const gfx::scene::PathEls> path;
  float stroke_width = 0;
};

using Payload = std::variant<ContainerPayload, TextPayload, SpansPayload, ButtonPayload, CheckboxPayload,
                             TextInputPayload, ScrollPayload, SpacerPayload, CanvasPayload, ImagePayload, IconPayload>;

// Styling few elements set, kept out of line so that the record every element is built,
// moved and walked as stays small: placed in the frame arena when first set. Plain values
// only, so it needs no destructor.
struct ElementExtras {
  std::optional<Rgba> border;
  std::optional<ShadowStyle> shadow;
  std::optional<float> text_scale, transition;
  std::optional<Vec2> transition_offset;
};
static_assert(std::is_trivially_destructible_v<ElementExtras>);

// Payload kinds whose values own nothing (views into the arena, plain flags): a record of
// such a kind is dropped without running the payload's destructor.
namespace detail {
template <std::size_t... I>
constexpr std::uint32_t owning_payload_mask(std::index_sequence<I...>) {
  return ((std::is_trivially_destructible_v<std::variant_alternative_t<I, Payload>> ? 0u : 1u << I) | ...);
}
}  // namespace detail
inline constexpr std::uint32_t kOwningPayloads =
    detail::owning_payload_mask(std::make_index_sequence<std::variant_size_v<Payload>>{});
static_assert(std::variant_size_v<Payload> <= 32);

struct ElementCore {
  template <class P>
  ElementCore(FrameArena& arena, ElementKind k, P&& p) noexcept : kind(k), arena(&arena) {
    ::new (static_cast<void*>(&payload)) Payload(std::in_place_type<std::decay_t<P>>, std::forward<P>(p));
    arena.note_alive();
  }
  ElementCore(ElementCore&& o) noexcept;
  // Moves n records to uninitialised dst; the sources end without destructors (a list's
  // storage given up when it grows).
  static void relocate(ElementCore* dst, ElementCore* src, std::size_t n) noexcept;
  // Moves src into the uninitialised slot dst without constructing a record there first (a
  // child appended to a list): src is left the empty record a move leaves.
  static void relocate_into(ElementCore* dst, ElementCore& src) noexcept {
    std::memcpy(static_cast<void*>(dst), static_cast<const void*>(&src), sizeof(ElementCore));
    fix_relocated_message(*dst, src);
    src.become_empty();
  }
  ElementCore& operator=(ElementCore&& o) noexcept;
  ElementCore(const ElementCore&) = delete;
  ElementCore& operator=(const ElementCore&) = delete;
  ~ElementCore() {
    if (arena) arena->note_dropped();
    // A moved-from record is an empty Spacer: nothing to release. valueless (index npos) is skipped too.
    // Inline tests, out-of-line release: a moved-from record drops for a few loads.
    const std::size_t i = payload.index();
    if (i < 32 && ((kOwningPayloads >> i) & 1u)) drop_payload();
  }

  bool is_container() const noexcept { return static_cast<std::uint8_t>(kind) <= 3; }
  // Stops the program unless this is a container. Inline, as is append_child: a tree of ten
  // thousand elements appends each once a frame.
  // Children still to be made are made here, on first read, whoever reads.
  ArenaList<ElementCore>& children_list() {
    if (!is_container()) [[unlikely]] not_container();
    auto& p = std::get<ContainerPayload>(payload);
    if (p.pending.fill) [[unlikely]]
      make_pending_children(p);
    return p.children;
  }
  const ArenaList<ElementCore>& children_list() const { return const_cast<ElementCore*>(this)->children_list(); }
  void append_child(ElementCore&& c) { children_list().push_back(std::move(c)); }
  // Leaves this container's children to be made when first read (after any it holds now), by
  // fill(ctx, *this). ctx is copied into the frame arena; it must own nothing, and whatever it
  // points to must outlive every read of the tree this frame.
  template <class Ctx>
  void defer_children(const Ctx& ctx, void (*fill)(const Ctx&, ElementCore&)) {
    static_assert(std::is_trivially_copyable_v<Ctx> && std::is_trivially_destructible_v<Ctx>);
    struct Box {
      Ctx ctx;
      void (*fill)(const Ctx&, ElementCore&);
    };
    auto* b = ::new (arena->allocate(sizeof(Box), alignof(Box))) Box{ctx, fill};
    auto& p = pending_slot();
    p.ctx = b;
    p.fill = [](const void* c, ElementCore& e) {
      const auto* box = static_cast<const Box*>(c);
      box->fill(box->ctx, e);
    };
  }
  // Whether children are still to be made (nothing has read them yet).
  bool children_pending() const noexcept {
    const auto* p = std::get_if<ContainerPayload>(&payload);
    return p && p->pending.fill;
  }
  // Appends the record at c (made in the list space of an arena) and ends the caller's hold on
  // it: taken where it lies when that is the list's next slot, else moved there (its old place,
  // left an empty record that owns nothing, needs no destructor).
  // Inline: most children are taken in place, for a few tests and stores.
  [[gnu::always_inline]] void take_child(ElementCore*& c) {
    auto& list = children_list();
    if (!list.take_in_place(c)) [[unlikely]]
      move_child(list, *c);
    c = nullptr;
  }

  std::optional<std::uint64_t> key;
  std::optional<std::uint64_t> cache_key;
  Length width, height;
  Padding padding;
  float gap = 0;
  Align align = Align::Start;
  Align cross_align = Align::Start;
  ElementKind kind;
  // In a union so that the record's destructor releases it only for kinds that own something,
  // and a move or relocation constructs no payload to overwrite.
  union {
    Payload payload;
  };
  FrameArena* arena;
  HandlersBox handlers;
  ElementExtras* extras = nullptr;  // in the arena; null while none is set
  std::optional<Rgba> color, background;
  std::optional<float> opacity;
  std::optional<std::uint16_t> font;
  float radius = 0;
  bool bold = false, italic = false, dim = false, underline = false;
  bool selected = false, disabled = false, focusable = false, floating = false;

  HandlersCore& handlers_record() {
    if (!handlers) handlers.emplace(*arena);
    return *handlers;
  }
  // The click message's slot, without the whole handler record when nothing else is set.
  OptMsg& click_slot() { return handlers.click_slot(*arena); }

  // The out-of-line styling: read as empty until set through extras_record().
  const std::optional<Rgba>& border() const noexcept { return extras_or_none().border; }
  const std::optional<ShadowStyle>& shadow() const noexcept { return extras_or_none().shadow; }
  const std::optional<float>& text_scale() const noexcept { return extras_or_none().text_scale; }
  const std::optional<float>& transition() const noexcept { return extras_or_none().transition; }
  const std::optional<Vec2>& transition_offset() const noexcept { return extras_or_none().transition_offset; }
  ElementExtras& extras_record() {
    if (!extras) extras = ::new (arena->allocate(sizeof(ElementExtras), alignof(ElementExtras))) ElementExtras();
    return *extras;
  }

 private:
  // A message stored inside a box moved as bytes is moved properly (it may point into itself).
  static void fix_relocated_message(ElementCore& dst, ElementCore& src) noexcept {
    if (auto* p = std::get_if<ButtonPayload>(&src.payload)) {
      MsgBox::relocate_from_bytes(std::get_if<ButtonPayload>(&dst.payload)->message, p->message);
    } else if (auto* c = std::get_if<CheckboxPayload>(&src.payload)) {
      MsgBox::relocate_from_bytes(std::get_if<CheckboxPayload>(&dst.payload)->message, c->message);
    }
  }
  // What a moved-from record is: an empty Spacer without handlers that counts for no arena. Its
  // old parts belong to another record now and end without destructors.
  void become_empty() noexcept {
    kind = ElementKind::Spacer;
    arena = nullptr;
    ::new (static_cast<void*>(&handlers)) HandlersBox();
    ::new (static_cast<void*>(&payload)) Payload(std::in_place_type<SpacerPayload>);
  }
  [[gnu::noinline]] void drop_payload() noexcept;
  [[gnu::noinline]] void make_pending_children(ContainerPayload& p);
  ChildFill& pending_slot();
  [[gnu::noinline]] static void move_child(ArenaList<ElementCore>& list, ElementCore& c);
  static void drop_items(ArenaList<ElementCore>& list) noexcept;
  [[noreturn, gnu::noinline, gnu::cold]] static void not_container() noexcept;
  static constexpr ElementExtras kNoExtras{};
  const ElementExtras& extras_or_none() const noexcept { return extras ? *extras : kNoExtras; }
};

// Boxes a payload's message: one that a byte copy would not move is placed in the arena, so
// that the record holding it is relocated as plain bytes when it joins a list.
template <class T>
void box_payload_message(MsgBox& box, FrameArena& arena, T&& message) {
  using D = std::decay_t<T>;
  if constexpr (MsgBox::worth_placing<D>())
    box.emplace_placed(arena.allocate(sizeof(D), alignof(D)), std::forward<T>(message));
  else
    box.emplace(std::forward<T>(message));
}

// Converts the whole subtree in place with f.
void map_element(ElementCore& e, const MapFn& f);

// Identity keys: SipHash-1-3 (keys 0) over the parts, strings followed by 0xFF,
// integers as 8 little-endian bytes.
// Inline: keys are computed for many elements of every frame.
namespace detail {
template <class... Parts>
std::uint64_t hash_parts(const Parts&... parts) noexcept {
  common::siphash::SipHasher13 h;
  auto put = [&](const auto& part) {
    if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
      h.write_u64(part);
    } else {
      h.write(part);
      h.write_u8(0xff);
    }
  };
  (put(parts), ...);
  return h.finish();
}
}  // namespace detail
inline std::uint64_t key_of(std::string_view a) noexcept { return common::siphash::hash_closed<1, 3>(a, 0xff); }
inline std::uint64_t key_of(std::string_view a, std::string_view b) noexcept {
  return common::siphash::hash_closed<1, 3>(a, b, 0xff);
}
inline std::uint64_t key_of(std::string_view a, std::string_view b, std::string_view c) noexcept {
  return detail::hash_parts(a, b, c);
}
inline std::uint64_t key_of(std::string_view a, std::string_view b, std::uint64_t n) noexcept {
  return common::siphash::hash_closed<1, 3>(a, b, 0xff, n);
}

// Raises value to 1.5 under touch density (UI_DENSITY exactly "touch", read once).
float touch_scale(float value) noexcept;

// Parses SVG path data for an icon; data that does not parse gives an empty path.
std::shared_ptr<const gfx::scene::PathEls> icon_path(std::string_view path_data);

}  // namespace ui::element
