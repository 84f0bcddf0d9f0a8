#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <type_traits>
#include <utility>

#include "common/siphash.hpp"
#include "gfx/svg/svg.hpp"
#include "ui/element/core.hpp"

namespace ui::element {

namespace {
constexpr const char* kNotContainer = "internal error: entered unreachable code: only containers collect children";

// A converted callable: the old one, then f on whatever message it answers.
template <class Sig>
struct Mapped;
template <class... A>
struct Mapped<OptMsg(A...)> {
  SharedFn<OptMsg(A...)> old;
  MapFn f;
  OptMsg operator()(A... args) const {
    OptMsg m = old(std::forward<A>(args)...);
    if (!m) return std::nullopt;
    return f(std::move(*m));
  }
};

template <class... A>
SharedFn<OptMsg(A...)> map_fn(SharedFn<OptMsg(A...)>&& old, const MapFn& f) {
  if (!old) return {};
  return SharedFn<OptMsg(A...)>::make(Mapped<OptMsg(A...)>{std::move(old), f});
}

void map_slot(OptMsg& slot, const MapFn& f) {
  if (slot) slot = f(std::move(*slot));
}

}  // namespace

// Elements are moved into child lists tens of thousands of times a frame: the record is
// relocated as bytes in one block, which holds for every part but a message stored inside its
// box (it may point into itself, as a short string does), moved on its own. The source is left
// an empty Spacer without handlers that counts for no arena.
ElementCore::ElementCore(ElementCore&& o) noexcept : kind(ElementKind::Spacer), arena(nullptr) { relocate_into(this, o); }

void ElementCore::relocate(ElementCore* dst, ElementCore* src, std::size_t n) noexcept {
  std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(ElementCore));
  for (std::size_t i = 0; i < n; ++i) fix_relocated_message(dst[i], src[i]);
}

void ElementCore::make_pending_children(ContainerPayload& p) {
  // Cleared first: the fill reads and appends to this list through the same accessor.
  const ChildFill f = std::exchange(p.pending, ChildFill{});
  f.fill(f.ctx, *this);
}

ChildFill& ElementCore::pending_slot() {
  if (!is_container()) not_container();
  return std::get<ContainerPayload>(payload).pending;
}

// A container's payload is left without its destructor: the list's memory belongs to the arena,
// and its items are dropped by drop_items.
void ElementCore::drop_payload() noexcept {
  if (auto* c = std::get_if<ContainerPayload>(&payload)) {
    drop_items(c->children);
    return;
  }
  payload.~Payload();
}

// Each record as its destructor would drop it (last first; the payload, then the handlers), with
// no call for a record that owns nothing and none through the payload's own destructor for a
// child container. The records are counted off the list's arena once at the end.
void ElementCore::drop_items(ArenaList<ElementCore>& list) noexcept {
  ElementCore* const items = list.begin();
  FrameArena* const arena = list.arena();
  std::size_t counted = 0;
  for (std::size_t i = list.size(); i > 0; --i) {
    ElementCore& c = items[i - 1];
    if (c.arena == arena) {
      ++counted;
    } else if (c.arena) {
      c.arena->note_dropped();
    }
    const std::size_t k = c.payload.index();
    if (k == 0) {
      auto& inner = std::get_if<ContainerPayload>(&c.payload)->children;
      const ElementCore* const only = inner.begin();
      if (inner.size() == 1 && only->arena == arena && !only->handlers.bits_ && only->payload.index() < 32 &&
          ((kOwningPayloads | 1u) >> only->payload.index() & 1u) == 0) {
        // A container holding one leaf that owns nothing (a grid's cell and its label): only
        // counted, no call.
        ++counted;
      } else {
        drop_items(inner);
      }
    } else if (k < 32 && ((kOwningPayloads >> k) & 1u)) {
      c.payload.~Payload();
    }
    if (c.handlers.bits_) c.handlers.release();
  }
  if (arena) arena->note_dropped(counted);
  list.forget_items();
}

void HandlersBox::release() noexcept {
  const std::uintptr_t b = std::exchange(bits_, 0);
  if (b & kLight)
    reinterpret_cast<Light*>(b & ~kLight)->~Light();
  else
    reinterpret_cast<HandlersCore*>(b)->~HandlersCore();
}

void HandlersBox::make_whole() const {
  Light* l = reinterpret_cast<Light*>(bits_ & ~kLight);
  auto* h = ::new (l->arena->allocate(sizeof(HandlersCore), alignof(HandlersCore))) HandlersCore;
  h->on_click = std::move(l->on_click);
  l->~Light();
  bits_ = reinterpret_cast<std::uintptr_t>(h);
}

ElementCore& ElementCore::operator=(ElementCore&& o) noexcept {
  if (this == &o) return *this;
  this->~ElementCore();
  ::new (static_cast<void*>(this)) ElementCore(std::move(o));
  return *this;
}

void ElementCore::not_container() noexcept { fatal(kNotContainer); }

void ElementCore::move_child(ArenaList<ElementCore>& list, ElementCore& c) { list.push_back(std::move(c)); }

KeyBindings::List& KeyBindings::owned() {
  if (shared_) {
    List copy;
    copy.reserve(shared_->size());
    for (const auto& b : *shared_) copy.push_back(KeyBinding{b.key, b.message.clone()});
    own_ = std::move(copy);
    shared_.reset();
  }
  return own_;
}

KeyBindings::List KeyBindings::take() && {
  List out = std::move(owned());
  own_.clear();
  return out;
}

HandlersCore map_handlers(HandlersCore&& h, const MapFn& f) {
  HandlersCore out;
  out.on_input = map_fn(std::move(h.on_input), f);
  out.on_file_drop = map_fn(std::move(h.on_file_drop), f);
  out.on_secondary_at = map_fn(std::move(h.on_secondary_at), f);
  out.on_pointer = map_fn(std::move(h.on_pointer), f);
  out.on_drop = map_fn(std::move(h.on_drop), f);
  out.on_wheel = map_fn(std::move(h.on_wheel), f);
  out.on_resize = map_fn(std::move(h.on_resize), f);
  auto bindings = std::move(h.key_bindings).take();
  out.key_bindings.reserve(bindings.size());
  for (auto& b : bindings) out.key_bindings.push_back(KeyBinding{b.key, f(std::move(b.message))});
  out.on_click = std::move(h.on_click);
  out.on_secondary = std::move(h.on_secondary);
  out.on_focus = std::move(h.on_focus);
  out.on_blur = std::move(h.on_blur);
  out.on_outside_click = std::move(h.on_outside_click);
  map_slot(out.on_click, f);
  map_slot(out.on_secondary, f);
  map_slot(out.on_focus, f);
  map_slot(out.on_blur, f);
  map_slot(out.on_outside_click, f);
  out.drag_payload = h.drag_payload;
  out.focus_request = h.focus_request;
  out.scroll_request = h.scroll_request;
  out.autofocus = h.autofocus;
  out.blur_on_escape = h.blur_on_escape;
  out.cursor = h.cursor;
  return out;
}

std::unique_ptr<HandlersCore> map_handlers(std::unique_ptr<HandlersCore> h, const MapFn& f) {
  return std::make_unique<HandlersCore>(map_handlers(std::move(*h), f));
}

void map_element(ElementCore& e, const MapFn& f) {
  switch (e.kind) {
    case ElementKind::Column:
    case ElementKind::Row:
    case ElementKind::Wrap:
    case ElementKind::Stack: {
      // Children still to be made are made first, so that their messages are converted too.
      auto& old = e.children_list();
      // Mapped in place: the tree's shape and the list's memory stay.
      for (auto& c : old) map_element(c, f);
      break;
    }
    case ElementKind::Button: {
      auto& p = std::get<ButtonPayload>(e.payload);
      p.message = f(std::move(p.message));
      break;
    }
    case ElementKind::Checkbox: {
      auto& p = std::get<CheckboxPayload>(e.payload);
      p.message = f(std::move(p.message));
      break;
    }
    case ElementKind::TextInput: {
      auto& p = std::get<TextInputPayload>(e.payload);
      if (p.on_change) {
        p.on_change = ChangeFn::make([old = std::move(p.on_change), f](std::string text) {
          return f(old(std::move(text)));
        });
      }
      break;
    }
    case ElementKind::Scroll: {
      auto& p = std::get<ScrollPayload>(e.payload);
      if (p.child) map_element(*p.child, f);
      break;
    }
    default:
      break;
  }
  // The converted record takes the old one's place in the arena.
  if (e.handlers.click_only()) {
    map_slot(e.handlers.click_slot(*e.arena), f);
  } else if (e.handlers) {
    *e.handlers = map_handlers(std::move(*e.handlers), f);
  }
}

float touch_scale(float value) noexcept {
  static const bool touch = [] {
    const char* v = std::getenv("UI_DENSITY");
    return v != nullptr && std::strcmp(v, "touch") == 0;
  }();
  return touch && value < 1.5f ? 1.5f : value;
}

namespace {
struct PathDataHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace

std::shared_ptr<const gfx::scene::PathEls> icon_path(std::string_view path_data) {
  // Screens build the same few icons every frame: their parsed paths are kept per thread, and
  // each element still gets a list of its own.
  thread_local std::unordered_map<std::string, gfx::scene::PathEls, PathDataHash, std::equal_to<>> parsed_paths;
  if (auto it = parsed_paths.find(path_data); it != parsed_paths.end())
    return std::make_shared<const gfx::scene::PathEls>(it->second);
  auto parsed = gfx::svg::parse_path_data(path_data);
  gfx::scene::PathEls path = parsed ? std::move(*parsed) : gfx::scene::PathEls{};
  if (parsed_paths.size() >= 256) parsed_paths.clear();
  parsed_paths.emplace(std::string(path_data), path);
  return std::make_shared<const gfx::scene::PathEls>(std::move(path));
}

}  // namespace ui::element
