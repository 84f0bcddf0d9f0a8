// Focus cycling, key descriptors and the search order of key bindings.

#include <algorithm>

#include "ui/runtime/input.hpp"

namespace ui::runtime::keys {

using element::MsgBox;

// Moves focus by step through the entries of the top layer, in focus order. With nothing focused,
// or a focused id that is not in that layer, the first entry is taken whatever the sign of step.
// An empty layer leaves the focus as it was.
void cycle_focus(UiRuntime& rt, const std::vector<hit::FocusEntry>& focus_order, std::int32_t top, int step) {
  std::vector<std::uint64_t> ids;
  for (const auto& f : focus_order)
    if (f.layer == top) ids.push_back(f.id);
  if (ids.empty()) return;
  std::size_t next = 0;
  if (rt.focused) {
    if (auto it = std::find(ids.begin(), ids.end(), *rt.focused); it != ids.end()) {
      const auto n = static_cast<long long>(ids.size());
      const long long i = it - ids.begin();
      // The remainder takes the sign of the dividend, so n is added before the second one: with 3
      // ids, index 0 and step -1 give (-1 + 3) % 3 = 2, the last entry.
      next = static_cast<std::size_t>(((i + step) % n + n) % n);
    }
  }
  rt.focused = ids[next];
}

bool descriptor_matches(const KeyDescriptor& pressed, const KeyDescriptor& bound) noexcept {
  if (pressed.tag != bound.tag) return false;
  switch (pressed.tag) {
    case KeyDescriptor::Named:
    case KeyDescriptor::AltNamed:
    case KeyDescriptor::ShiftNamed:
      // The function number counts only under code 14; for other codes a difference in it is
      // ignored.
      return pressed.code == bound.code && (pressed.code != 14 || pressed.function == bound.function);
    default:
      return pressed.code_point == bound.code_point;
  }
}

KeyDescriptor char_descriptor(char32_t c, bool ctrl, bool alt) noexcept {
  KeyDescriptor d;
  // Ctrl wins when both modifiers are held, so the descriptor then carries no trace of alt.
  d.tag = ctrl ? KeyDescriptor::CtrlCharacter : alt ? KeyDescriptor::AltCharacter : KeyDescriptor::Character;
  d.code_point = static_cast<std::uint32_t>(c);
  return d;
}

KeyDescriptor named(std::uint8_t tag, std::uint8_t code, std::uint8_t function) noexcept {
  KeyDescriptor d;
  d.tag = tag;
  d.code = code;
  d.function = function;
  return d;
}

const element::KeyBinding* find_binding(const std::vector<hit::HitRegion>& regions, std::int32_t top,
                                        const KeyDescriptor& d) {
  // Walked backwards, so of several regions binding the key the one registered last wins; inside a
  // region the first match does.
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    const auto& r = *it;
    // Bindings of focusable regions and text inputs are left to dispatch_binding, which reads them
    // only while their region is focused.
    if (!r.extras || r.layer != top || r.focusable || r.kind == hit::HitKind::TextInput) continue;
    for (const auto& b : r.extras->key_bindings)
      if (descriptor_matches(d, b.key)) return &b;
  }
  return nullptr;
}

const hit::HitRegion* focused_region(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions,
                                     std::int32_t top) {
  if (!rt.focused) return nullptr;
  for (const auto& r : regions)
    if (r.id == *rt.focused && (r.layer_exempt || r.layer == top)) return &r;
  return nullptr;
}

// Appends at most one message: the focused region's own binding goes before those of the top
// layer. False means that no binding matched and out is untouched.
bool dispatch_binding(UiRuntime& rt, const KeyDescriptor& d, const std::vector<hit::HitRegion>& regions,
                      std::int32_t top, std::vector<MsgBox>& out) {
  const element::KeyBinding* win = nullptr;
  if (const auto* f = focused_region(rt, regions, top))
    for (const auto& b : f->more().key_bindings)
      if (descriptor_matches(d, b.key)) {
        win = &b;
        break;
      }
  // The focused region has no binding for the key (a text input rarely has any): the top layer's.
  if (!win) win = find_binding(regions, top, d);
  if (!win) return false;
  // Cloned because the binding stays in its region for the next press.
  out.push_back(win->message.clone());
  return true;
}

std::vector<MsgBox> focus_messages(UiRuntime& rt, const std::vector<hit::HitRegion>& regions) {
  std::vector<MsgBox> out;
  const auto f = rt.focused, p = rt.previous_focused;
  if (f == p) return out;
  // Recorded before the lookups, so a focus change is reported once, even if neither region is
  // found or has a message.
  rt.previous_focused = f;
  auto first = [&](std::uint64_t id) -> const hit::HitRegion* {
    if (&regions == &rt.regions) {  // the grid indexes the ids of these
      const auto i = rt.hit_grid.first_index(id);
      // The index comes from the grid's own id list, so it is checked against the regions as they
      // are now before use.
      return i && *i < regions.size() && regions[*i].id == id ? &regions[*i] : nullptr;
    }
    for (const auto& r : regions)
      if (r.id == id) return &r;
    return nullptr;
  };
  // Blur goes out before focus. A region that has left the list sends no blur.
  if (p)
    if (auto* r = first(*p); r && r->more().blur) out.push_back(r->more().blur->clone());
  if (f)
    if (auto* r = first(*f); r && r->more().focus) out.push_back(r->more().focus->clone());
  return out;
}

std::optional<std::uint64_t> text_input_target(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions) {
  if (!rt.focused) return std::nullopt;
  const auto* r = focused_region(rt, regions, hit::top_layer(rt.hit_grid, regions));
  // A region of another kind takes text too when it has an on_input handler.
  if (r && (r->kind == hit::HitKind::TextInput || r->more().on_input)) return r->id;
  return std::nullopt;
}

bool text_input_state(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions) {
  return text_input_target(rt, regions).has_value();
}

}  // namespace ui::runtime::keys
