/*
 * Lets a view build its tree as one chained expression over records that lie in the frame arena. A
 * builder such as column or text makes a record in the arena's list space and returns an Element
 * holding a pointer to it; each setter writes through that pointer and returns the same Element as
 * an rvalue. Appending hands the pointer to the parent's list, after which the child Element is
 * empty. Message types exist only in the templates: a value is boxed as M and must be read back as
 * M, and map is the step that changes both the boxed messages and the type parameter together.
 */
#pragma once
// Element<M>: the typed face of an element tree node whose messages are M.
// Every operation forwards to the non-generic ElementCore; messages are boxed
// and callables wrapped once, where they are set.

#include <cmath>
#include <concepts>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "ui/element/core.hpp"

namespace ui::element {

template <class M>
class Element;

namespace detail {
struct AdoptRecord {};  // an Element taking a record already placed in the arena
}  // namespace detail

// A boxed optional message from a typed one.
template <class M>
OptMsg box_opt(std::optional<M>&& m) {
  // An empty optional stays an empty slot and boxes nothing, which is how a callable that returns
  // nullopt sends no message.
  if (!m) return std::nullopt;
  return OptMsg(std::in_place, std::move(*m));
}

// The typed message in a slot, or null.
template <class M>
const M* message_in(const OptMsg& slot) noexcept {
  // M must be the type the slot was filled with. The pointer refers to the boxed message itself,
  // so it ends when the slot is reset or refilled.
  return slot ? &slot->get<M>() : nullptr;
}

// The typed face of a handler record (owned).
template <class M>
class ElementHandlers {
 public:
  // This record is on the heap and owned by the unique_ptr, unlike an element's own handler
  // record, which HandlersBox places in the arena.
  ElementHandlers() : core_(std::make_unique<HandlersCore>()) {}
  explicit ElementHandlers(std::unique_ptr<HandlersCore> core) noexcept : core_(std::move(core)) {}

  template <class N>
  ElementHandlers<N> map(const SharedFn<N(M)>& f) && {
    // The record moves through the conversion and this object is left with a null core_, so core()
    // must not be called on it afterwards.
    return ElementHandlers<N>(map_handlers(std::move(core_), erase_map(f)));
  }
  HandlersCore& core() noexcept { return *core_; }
  const HandlersCore& core() const noexcept { return *core_; }
  std::unique_ptr<HandlersCore> release() && noexcept { return std::move(core_); }

  template <class N>
  static MapFn erase_map(const SharedFn<N(M)>& f) {
    // f is captured by value because callables are converted lazily: the function may run long
    // after this call has returned. The incoming box must hold an M; take moves it out, and the
    // result is boxed again as an N.
    return MapFn::make([f](MsgBox m) { return MsgBox(f(m.take<M>())); });
  }

 private:
  std::unique_ptr<HandlersCore> core_;
};

// The record itself lies in the arena's list space, where the list of the parent it is appended
// to most often grows over it: a tree built child by child is then not moved record by record
// into its lists. An Element is the one owner of its record (moved as a pointer) until it is
// appended or released.
template <class M>
class Element {
 public:
  using Message = M;

  // The record must still count for an arena. A moved-from one has a null arena and cannot be
  // wrapped.
  explicit Element(ElementCore&& core) : p_(place(*core.arena, std::move(core))) {}
  // Built in place: the constructors below make no temporary of the large core record.
  template <class P>
  Element(FrameArena& arena, ElementKind kind, P&& payload) noexcept
      : p_(::new (static_cast<void*>(arena.allocate_list<ElementCore>(1)))
               ElementCore(arena, kind, std::forward<P>(payload))) {}
  // The source is left null, so its destructor leaves the record alone; copying the pointer
  // without this would end the record twice.
  Element(Element&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Element& operator=(Element&& o) noexcept {
    if (this != &o) {
      drop();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Element() { drop(); }

  ElementCore& core() noexcept { return *p_; }
  const ElementCore& core() const noexcept { return *p_; }
  ElementCore release() && noexcept {
    // The record leaves by value for a holder outside the list space, as scroll needs for its
    // heap-held child.
    ElementCore out(std::move(*p_));
    p_ = nullptr;  // its old place is an empty record now: nothing to release
    return out;
  }
  ElementKind kind() const noexcept { return p_->kind; }

  // ---- tree building ----
  Element&& child(Element&& c) && {
    // take_child nulls c.p_ through the reference, so c's destructor does not end a record the
    // list now owns. c must still hold a record: one already appended, released or moved from may
    // not be passed. A kind without children stops the program here.
    p_->take_child(c.p_);
    return std::move(*this);
  }
  Element&& child(std::optional<Element>&& c) && {
    // An empty optional appends nothing and, unlike children() with no items, does not test that
    // this element is a container.
    if (c) p_->take_child(c->p_);
    return std::move(*this);
  }
  Element&& child(std::nullopt_t) && { return std::move(*this); }
  template <std::ranges::input_range R>
  Element&& children(R&& seq) && {
    p_->children_list();  // stops the program for a kind without children, even for no items
    // Records are taken out of the range's own Elements even when the range is passed as an
    // lvalue: they stay behind empty and may not be appended again. A lazy range makes each
    // Element just before it is appended.
    for (auto&& e : seq) p_->take_child(e.p_);
    return std::move(*this);
  }
  ArenaList<ElementCore>& children_mut() { return p_->children_list(); }

  Element&& key(std::string_view a) && { return set_key(key_of(a)); }
  Element&& key(std::string_view a, std::string_view b) && { return set_key(key_of(a, b)); }
  // The 0xFF after each string keeps the parts apart: "ab", "c", "" and "a", "bc", "" hash
  // different bytes although the joined text is the same.
  Element&& key(std::string_view a, std::string_view b, std::string_view c) && { return set_key(key_of(a, b, c)); }
  Element&& key(std::string_view a, std::string_view b, std::uint64_t n) && { return set_key(key_of(a, b, n)); }

  Element&& placeholder(std::string_view text) && {
    // The text is copied, so the caller's string may end after the call.
    if (auto* p = std::get_if<TextInputPayload>(&p_->payload)) p->placeholder = p_->arena->copy(text);
    return std::move(*this);
  }
  // Clamps to the range 0 to 1: 1.5 becomes 1 and -0.2 becomes 0.
  Element&& opacity(float x) && {
    // fmin/fmax pass a NaN over, so NaN gives 1.
    p_->opacity = std::fmax(0.0f, std::fmin(x, 1.0f));
    return std::move(*this);
  }

// The setter's name must be the record's field name. Setting an optional field makes it present,
// and no setter here clears it again. The returned reference is to the Element the chain began
// with, so a chain on a temporary must end in an Element by value, not in a kept reference.
#define UI_ELEMENT_SETTER(name, type) \
  Element&& name(type v) && {           \
    p_->name = v;                   \
    return std::move(*this);          \
  }
// The first of these setters on an element allocates its extras in the arena and later ones write
// to the same block; an element that uses none pays for a null pointer only.
#define UI_EXTRAS_SETTER(name, type)   \
  Element&& name(type v) && {           \
    p_->extras_record().name = v;     \
    return std::move(*this);            \
  }
  UI_ELEMENT_SETTER(width, Length)
  UI_ELEMENT_SETTER(height, Length)
  UI_ELEMENT_SETTER(padding, Padding)
  UI_ELEMENT_SETTER(gap, float)
  UI_ELEMENT_SETTER(align, Align)
  UI_ELEMENT_SETTER(cross_align, Align)
  UI_ELEMENT_SETTER(cache_key, std::uint64_t)
  UI_ELEMENT_SETTER(color, Rgba)
  UI_ELEMENT_SETTER(background, Rgba)
  UI_EXTRAS_SETTER(border, Rgba)
  UI_EXTRAS_SETTER(shadow, ShadowStyle)
  UI_EXTRAS_SETTER(text_scale, float)
  UI_EXTRAS_SETTER(transition, float)
  UI_EXTRAS_SETTER(transition_offset, Vec2)
  UI_ELEMENT_SETTER(font, std::uint16_t)
  UI_ELEMENT_SETTER(radius, float)
  UI_ELEMENT_SETTER(bold, bool)
  UI_ELEMENT_SETTER(italic, bool)
  UI_ELEMENT_SETTER(dim, bool)
  UI_ELEMENT_SETTER(underline, bool)
  UI_ELEMENT_SETTER(selected, bool)
  UI_ELEMENT_SETTER(disabled, bool)
  UI_ELEMENT_SETTER(focusable, bool)
  UI_ELEMENT_SETTER(floating, bool)
#undef UI_ELEMENT_SETTER
#undef UI_EXTRAS_SETTER

  // Payload setters: no effect on other kinds.
#define UI_PAYLOAD_SETTER(name, Kind, type)                            \
  Element&& name(type v) && {                                               \
    if (auto* p = std::get_if<Kind>(&p_->payload)) p->name = v;        \
    return std::move(*this);                                              \
  }
  UI_PAYLOAD_SETTER(wrap, TextPayload, bool)
  UI_PAYLOAD_SETTER(multiline, TextInputPayload, bool)
  UI_PAYLOAD_SETTER(submit_on_enter, TextInputPayload, bool)
  UI_PAYLOAD_SETTER(mask, TextInputPayload, char32_t)
  UI_PAYLOAD_SETTER(horizontal, ScrollPayload, bool)
  UI_PAYLOAD_SETTER(hide_scrollbars, ScrollPayload, bool)
  UI_PAYLOAD_SETTER(static_content, CanvasPayload, bool)
#undef UI_PAYLOAD_SETTER
  template <class F>
  Element&& highlight(F&& f) && {
    // The callable is wrapped only for a text input; on other kinds f is not used.
    if (auto* p = std::get_if<TextInputPayload>(&p_->payload)) p->highlight = HighlightFn::make(std::forward<F>(f));
    return std::move(*this);
  }

  // ---- handlers ----
#define UI_MESSAGE_SLOT(name)                                      \
  Element&& name(M m) && {                                           \
    auto& slot = p_->handlers_record().name;                     \
    slot.reset();                                                  \
    slot.emplace(std::move(m));                                    \
    return std::move(*this);                                       \
  }
  Element&& on_click(M m) && {
    // click_slot keeps an element whose only handler is a click on the light record. If the whole
    // record is there already, its on_click is used. A second call replaces the first message.
    auto& slot = p_->click_slot();
    slot.reset();
    slot.emplace(std::move(m));
    return std::move(*this);
  }
  // These slots go through handlers_record(), which turns a light record into the whole one, so
  // setting any of them costs the full record.
  UI_MESSAGE_SLOT(on_secondary)
  UI_MESSAGE_SLOT(on_focus)
  UI_MESSAGE_SLOT(on_blur)
  UI_MESSAGE_SLOT(on_outside_click)
#undef UI_MESSAGE_SLOT

#define UI_CALLABLE_SLOT(name, Fn, ...)                                                        \
  template <class F>                                                                           \
    requires std::is_invocable_r_v<std::optional<M>, const std::decay_t<F>&, __VA_ARGS__>     \
  Element&& name(F&& f) && {                                                                     \
    auto& slot = p_->handlers_record().name;                                                 \
    slot = Fn::make([g = std::forward<F>(f)]<class... A>(A&&... args) -> OptMsg {              \
      return box_opt<M>(std::optional<M>(g(std::forward<A>(args)...)));                        \
    });                                                                                        \
    return std::move(*this);                                                                   \
  }
  UI_CALLABLE_SLOT(on_input, InputFn, const gfx::input::InputEvent&)
  UI_CALLABLE_SLOT(on_file_drop, FileDropFn, std::string_view)
  UI_CALLABLE_SLOT(on_secondary_at, SecondaryAtFn, float, float)
  UI_CALLABLE_SLOT(on_pointer, PointerFn, PointerEvent)
  UI_CALLABLE_SLOT(on_drop, DropFn, std::uint64_t, DropPhase)
  UI_CALLABLE_SLOT(on_wheel, WheelFn, WheelEvent)
  UI_CALLABLE_SLOT(on_resize, ResizeFn, ScrollState)
#undef UI_CALLABLE_SLOT

  Element&& on_key(KeyDescriptor key, M m) && {
    // Bindings add up in call order, and a repeated key is kept as a second entry. If the list is
    // a shared one, push_back first makes it the element's own.
    p_->handlers_record().key_bindings.push_back(KeyBinding{key, MsgBox(std::move(m))});
    return std::move(*this);
  }
  // function matters for key code 14 only: code 14 with function 5 gives the bytes 0, 14, 5, 0, 0,
  // 0, 0, 0. Bindings with Ctrl, Alt or Shift go through on_key with a descriptor of their own.
  Element&& on_named_key(std::uint8_t key_code, std::uint8_t function, M m) && {
    KeyDescriptor d;
    d.tag = KeyDescriptor::Named;
    d.code = key_code;
    d.function = function;
    return std::move(*this).on_key(d, std::move(m));
  }
  // The code and function fields stay 0, so equal characters give equal descriptors: U'a' becomes
  // the bytes 1, 0, 0, 0, 97, 0, 0, 0.
  Element&& on_char(char32_t code_point, M m) && {
    KeyDescriptor d;
    d.tag = KeyDescriptor::Character;
    d.code_point = static_cast<std::uint32_t>(code_point);
    return std::move(*this).on_key(d, std::move(m));
  }
  // The field is optional, so 0 is a payload like any other and differs from having none.
  Element&& drag_payload(std::uint64_t v) && {
    p_->handlers_record().drag_payload = v;
    return std::move(*this);
  }
  Element&& focus_request(std::uint64_t v) && {
    p_->handlers_record().focus_request = v;
    return std::move(*this);
  }
  Element&& scroll_to(ScrollRequest r) && {
    p_->handlers_record().scroll_request = r;
    return std::move(*this);
  }
  Element&& autofocus() && {
    p_->handlers_record().autofocus = true;
    return std::move(*this);
  }
  Element&& blur_on_escape() && {
    p_->handlers_record().blur_on_escape = true;
    return std::move(*this);
  }
  Element&& cursor(std::uint8_t shape) && {
    p_->handlers_record().cursor = shape;
    return std::move(*this);
  }

  // ---- conversion ----
  template <class N>
  Element<N> map(const SharedFn<N(M)>& f) && {
    // The subtree is converted where it lies. This must come before the handover below, which
    // nulls p_.
    map_element(*p_, ElementHandlers<M>::erase_map(f));
    // The same record passes to the new Element without being moved. The exchange leaves one
    // owner; otherwise both Elements would end it.
    return Element<N>(std::exchange(p_, nullptr), detail::AdoptRecord{});
  }

 private:
  // Element<M> and Element<N> are unrelated classes, so map needs this to reach the adopting
  // constructor.
  template <class>
  friend class Element;
  Element(ElementCore* p, detail::AdoptRecord) noexcept : p_(p) {}
  static ElementCore* place(FrameArena& arena, ElementCore&& core) {
    return ::new (static_cast<void*>(arena.allocate_list<ElementCore>(1))) ElementCore(std::move(core));
  }
  // Leaves p_ pointing at the ended record, so a caller must overwrite it at once, as move
  // assignment does, or be the destructor.
  void drop() noexcept {
    if (p_) p_->~ElementCore();  // its memory stays with the arena
  }
  Element&& set_key(std::uint64_t k) {
    p_->key = k;
    return std::move(*this);
  }
  // Null once the Element has been moved from, appended, released or mapped. The setters and
  // core() do not test for that: such an Element may only be assigned to or destroyed.
  ElementCore* p_;
};

// ---- constructors ----

template <class M>
[[gnu::always_inline]] inline Element<M> column(FrameArena& a) {
  // The child list gets the same arena as the record, so both live until the same reset. M cannot
  // be deduced from the arguments and has to be named by the caller.
  return Element<M>(a, ElementKind::Column, ContainerPayload{ArenaList<ElementCore>(&a)});
}
template <class M>
[[gnu::always_inline]] inline Element<M> row(FrameArena& a) {
  return Element<M>(a, ElementKind::Row, ContainerPayload{ArenaList<ElementCore>(&a)});
}
template <class M>
[[gnu::always_inline]] inline Element<M> wrap(FrameArena& a) {
  return Element<M>(a, ElementKind::Wrap, ContainerPayload{ArenaList<ElementCore>(&a)});
}
template <class M>
[[gnu::always_inline]] inline Element<M> stack(FrameArena& a) {
  return Element<M>(a, ElementKind::Stack, ContainerPayload{ArenaList<ElementCore>(&a)});
}
template <class M>
[[gnu::always_inline]] inline Element<M> text(FrameArena& a, std::string_view s) {
  return Element<M>(a, ElementKind::Text, TextPayload{a.copy(s), false});
}
template <class M>
Element<M> spans(FrameArena& a, std::span<const TextSpan> list) {
  // Neither the span array nor its texts are copied, unlike in text(): both must lie in the arena
  // or in static storage.
  return Element<M>(a, ElementKind::Spans, SpansPayload{list});
}
template <class M>
[[gnu::always_inline]] inline Element<M> button(FrameArena& a, std::string_view label, M message) {
  // The message is boxed in its final place: no boxed temporary moved into the record. Inline
  // always: out of line the builder costs more than the move it saves.
  Element<M> e(a, ElementKind::Button, ButtonPayload{a.copy(label), MsgBox()});
  // The record was just made with this payload, so get_if is not null. Returning e moves a
  // pointer, which leaves the box at its address.
  box_payload_message(std::get_if<ButtonPayload>(&e.core().payload)->message, a, std::move(message));
  return e;
}
template <class M>
[[gnu::always_inline]] inline Element<M> checkbox(FrameArena& a, std::string_view label, bool checked, M message) {
  // The element holds one message whatever checked is, so a view that needs the new state in it
  // must choose the message from the checked value it passes.
  Element<M> e(a, ElementKind::Checkbox, CheckboxPayload{a.copy(label), checked, MsgBox()});
  box_payload_message(std::get_if<CheckboxPayload>(&e.core().payload)->message, a, std::move(message));
  return e;
}
// M is deduced from what on_change returns for a std::string. The callable is invoked as const, so
// one with a mutable call operator does not fit.
template <class F, class M = std::invoke_result_t<const std::decay_t<F>&, std::string>>
Element<M> text_input(FrameArena& a, std::string_view value, F&& on_change) {
  TextInputPayload p;
  p.value = a.copy(value);
  p.on_change = ChangeFn::make([g = std::forward<F>(on_change)](std::string t) { return MsgBox(g(std::move(t))); });
  return Element<M>(a, ElementKind::TextInput, std::move(p));
}
template <class M>
Element<M> scroll(FrameArena& a, Element<M> child) {
  // The child's record moves from the arena's list space to the heap and is owned by the payload,
  // so a scroll record runs its payload's destructor when dropped. Strings and lists inside the
  // child stay in the arena.
  return Element<M>(a, ElementKind::Scroll,
                    ScrollPayload{std::make_unique<ElementCore>(std::move(child).release()), false, false});
}
template <class M>
[[gnu::always_inline]] inline Element<M> spacer(FrameArena& a) {
  return Element<M>(a, ElementKind::Spacer, SpacerPayload{});
}
template <class M, class F>
Element<M> canvas(FrameArena& a, F&& painter) {
  return Element<M>(a, ElementKind::Canvas, CanvasPayload{PainterFn::make(std::forward<F>(painter)), false});
}
template <class M>
Element<M> image(FrameArena& a, gfx::bitmap::Bitmap img, std::uint32_t pixel_width, std::uint32_t pixel_height) {
  // The bitmap is moved in, and the pixel sizes are stored as given without being compared with
  // it.
  return Element<M>(a, ElementKind::Image, ImagePayload{std::move(img), pixel_width, pixel_height});
}
template <class M>
Element<M> icon(FrameArena& a, std::string_view path_data, float stroke_width) {
  // The size of 4 by 2 is a default that later width and height calls replace. The chain ends in
  // an rvalue reference to the temporary, and the by-value return moves its pointer out before the
  // temporary ends.
  return Element<M>(a, ElementKind::Icon, IconPayload{icon_path(path_data), stroke_width})
      .width(Length::fixed(4))
      .height(Length::fixed(2));
}

// Ready-made change callables for text_input.
inline auto identity_closure() {
  // With this callable text_input deduces M as std::string: the edited text itself is the message.
  return [](std::string text) { return text; };
}
template <class M>
auto wrap_message_closure() {
  // M must be constructible in place by index, as a std::variant is, with a first alternative that
  // takes a std::string.
  return [](std::string text) { return M(std::in_place_index<0>, std::move(text)); };
}

}  // namespace ui::element
