#pragma once
// Queries over a built element tree and its layout for the screens' tests: elements by key,
// their laid-out rectangles, texts, click messages and key bindings.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/layout/layout.hpp"

namespace views_testing {

namespace el = ui::element;
using ui::layout::LayoutNode;
using ui::layout::Rect;

// Lays a tree out as the console does, without a runtime (scroll offsets 0).
inline LayoutNode lay_out(const el::ElementCore& e, float w, float h) {
  ui::layout::Context ctx;
  ctx.terminal = true;
  return ui::layout::layout_node(e, Rect{0, 0, w, h}, ctx);
}

struct Found {
  const el::ElementCore* element = nullptr;
  const LayoutNode* node = nullptr;  // null when looked up without a layout
};

// Visits every element in building order with its layout node (null without one).
template <class F>
void walk(const el::ElementCore& e, const LayoutNode* n, F&& f) {
  f(e, n);
  if (e.is_container()) {
    const auto& kids = e.children_list();
    for (std::size_t k = 0; k < kids.size(); ++k)
      walk(kids[k], n && k < n->children.size() ? &n->children[k] : nullptr, f);
  } else if (const auto* s = std::get_if<el::ScrollPayload>(&e.payload); s && s->child) {
    walk(*s->child, n && !n->children.empty() ? &n->children[0] : nullptr, f);
  }
}

inline std::vector<Found> find_all_key(const el::ElementCore& e, const LayoutNode* n, std::uint64_t key) {
  std::vector<Found> out;
  walk(e, n, [&](const el::ElementCore& x, const LayoutNode* ln) {
    if (x.key == key) out.push_back({&x, ln});
  });
  return out;
}

inline std::optional<Found> find_key(const el::ElementCore& e, const LayoutNode* n, std::uint64_t key) {
  auto all = find_all_key(e, n, key);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

// The text of a Text, Button or TextInput (its value).
inline std::optional<std::string> text_of(const el::ElementCore& e) {
  if (const auto* t = std::get_if<el::TextPayload>(&e.payload)) return std::string(t->text);
  if (const auto* b = std::get_if<el::ButtonPayload>(&e.payload)) return std::string(b->label);
  if (const auto* i = std::get_if<el::TextInputPayload>(&e.payload)) return std::string(i->value);
  return std::nullopt;
}

// All texts of the subtree in building order.
inline std::vector<std::string> texts(const el::ElementCore& e) {
  std::vector<std::string> out;
  walk(e, nullptr, [&](const el::ElementCore& x, const LayoutNode*) {
    if (auto t = text_of(x)) out.push_back(*t);
  });
  return out;
}

// The first element whose text is t.
inline std::optional<Found> find_text(const el::ElementCore& e, const LayoutNode* n, std::string_view t) {
  std::optional<Found> out;
  walk(e, n, [&](const el::ElementCore& x, const LayoutNode* ln) {
    if (!out && text_of(x) == std::optional<std::string>(std::string(t))) out = Found{&x, ln};
  });
  return out;
}

// Explicit keys that occur more than once.
inline std::vector<std::uint64_t> duplicate_keys(const el::ElementCore& e) {
  std::vector<std::uint64_t> keys, dup;
  walk(e, nullptr, [&](const el::ElementCore& x, const LayoutNode*) {
    if (x.key) keys.push_back(*x.key);
  });
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (keys[i] == keys[i - 1] && (dup.empty() || dup.back() != keys[i])) dup.push_back(keys[i]);
  return dup;
}

// The click message of an element (a Button's own, else its click slot).
template <class M>
const M* click_of(const el::ElementCore& e) {
  if (const auto* b = std::get_if<el::ButtonPayload>(&e.payload)) return &b->message.get<M>();
  if (!e.handlers) return nullptr;
  return el::message_in<M>(e.handlers->on_click);
}

// The message bound to a named key, or to a typed character, on one element.
template <class M>
const M* named_binding(const el::ElementCore& e, gfx::input::KeyCode code) {
  if (!e.handlers) return nullptr;
  for (const auto& b : e.handlers->key_bindings)
    if (b.key.tag == el::KeyDescriptor::Named && b.key.code == static_cast<std::uint8_t>(code))
      return &b.message.get<M>();
  return nullptr;
}
template <class M>
const M* char_binding(const el::ElementCore& e, char32_t c) {
  if (!e.handlers) return nullptr;
  for (const auto& b : e.handlers->key_bindings)
    if (b.key.tag == el::KeyDescriptor::Character && b.key.code_point == static_cast<std::uint32_t>(c))
      return &b.message.get<M>();
  return nullptr;
}

}  // namespace views_testing
