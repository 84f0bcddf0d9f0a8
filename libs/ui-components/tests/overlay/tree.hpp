/*
 * Gives tests plain functions over a built ElementCore tree and over its layout. kids decides what
 * counts as a child and find walks by it; the key, text and counting helpers are find with
 * different predicates. rect_where takes the same walk through the tree that lay_out returns. The
 * element pointers handed back point into the caller's tree and last only as long as it does.
 */
#pragma once
// Reading built element trees in tests: children (a Scroll's child included), lookups by key,
// texts, key bindings, and the laid-out rectangle of a keyed element.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/layout/layout.hpp"

namespace tree {

using ui::element::ElementCore;
using ui::element::ElementKind;
using ui::element::KeyDescriptor;
using ui::layout::LayoutNode;
using ui::layout::Rect;

inline std::vector<const ElementCore*> kids(const ElementCore& e) {
  std::vector<const ElementCore*> out;
  // A non-container has a child only as a Scroll with one set. Everything else gives an empty
  // list, which ends the recursion in find.
  if (e.is_container()) {
    for (const auto& c : e.children_list()) out.push_back(&c);
  } else if (const auto* s = std::get_if<ui::element::ScrollPayload>(&e.payload); s && s->child) {
    out.push_back(s->child.get());
  }
  return out;
}

// Depth first, parents before children; stops when f returns true.
inline const ElementCore* find(const ElementCore& e, const std::function<bool(const ElementCore&)>& f) {
  if (f(e)) return &e;
  for (const auto* c : kids(e))
    if (const auto* r = find(*c, f)) return r;
  return nullptr;
}
inline const ElementCore* by_key(const ElementCore& e, std::uint64_t key) {
  return find(e, [&](const ElementCore& x) { return x.key == key; });
}
inline std::string text_of(const ElementCore& e) {
  if (const auto* t = std::get_if<ui::element::TextPayload>(&e.payload)) return std::string(t->text);
  return {};
}
inline const ElementCore* by_text(const ElementCore& e, std::string_view s) {
  // The kind test matters when s is empty: text_of gives an empty string for non-text elements
  // too, so the root could match.
  return find(e, [&](const ElementCore& x) { return x.kind == ElementKind::Text && text_of(x) == s; });
}
inline std::vector<std::string> texts(const ElementCore& e) {
  std::vector<std::string> out;
  find(e, [&](const ElementCore& x) {
    if (x.kind == ElementKind::Text) out.push_back(text_of(x));
    // Returning false keeps find from stopping early, so the whole tree is visited.
    return false;
  });
  return out;
}
inline std::size_t count(const ElementCore& e, const std::function<bool(const ElementCore&)>& f) {
  std::size_t n = 0;
  find(e, [&](const ElementCore& x) {
    n += f(x) ? 1 : 0;
    return false;
  });
  return n;
}
template <class M>
std::optional<M> click(const ElementCore& e) {
  if (!e.handlers || !e.handlers->on_click) return std::nullopt;
  return e.handlers->on_click->get<M>();
}
template <class M>
std::optional<M> binding(const ElementCore& e, KeyDescriptor k) {
  if (!e.handlers) return std::nullopt;
  // The first binding for k decides; a later one for the same key is not looked at.
  for (const auto& b : e.handlers->key_bindings)
    if (b.key == k) return b.message.get<M>();
  return std::nullopt;
}
inline KeyDescriptor named(gfx::input::KeyCode k) {
  KeyDescriptor d;
  d.code = static_cast<std::uint8_t>(k);
  return d;
}
inline KeyDescriptor character(char32_t c) {
  KeyDescriptor d;
  d.tag = KeyDescriptor::Character;
  d.code_point = c;
  return d;
}

inline LayoutNode lay_out(const ElementCore& root, float w, float h) {
  return ui::layout::layout_node(root, Rect{0, 0, w, h}, ui::layout::Context{});
}
// The rectangle of the first element for which f holds, walking tree and layout together.
inline std::optional<Rect> rect_where(const ElementCore& e, const LayoutNode& n,
                                      const std::function<bool(const ElementCore&)>& f) {
  if (f(e)) return n.rect;
  const auto ks = kids(e);
  // Child i of the element is paired with child i of the layout node, so kids must list children
  // in layout order. Elements beyond the last layout node count as not found.
  for (std::size_t i = 0; i < ks.size() && i < n.children.size(); ++i)
    if (auto r = rect_where(*ks[i], n.children[i], f)) return r;
  return std::nullopt;
}
inline std::optional<Rect> rect_of(const ElementCore& e, const LayoutNode& n, std::uint64_t key) {
  return rect_where(e, n, [&](const ElementCore& x) { return x.key == key; });
}

}  // namespace tree
