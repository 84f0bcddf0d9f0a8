// Input dispatch: each event of a frame, decided against the previous rebuild's regions, becomes
// application messages. Keyboard routing lives here; pointer gestures and scrolling have their
// own files.

#include <algorithm>

#include "dispatch_internal.hpp"
#include "ui/runtime/clipboard.hpp"

namespace ui::runtime {

using element::KeyDescriptor;
using element::MsgBox;
using gfx::input::KeyCode;
namespace ev = gfx::input::ev;

namespace {

using detail::DispatchCall;

bool is_control(char32_t c) noexcept { return c < 32 || (c >= 127 && c <= 159); }

char32_t ascii_lower(char32_t c) noexcept { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

// The focused region's own bindings, then the top layer's, each scope searched for shift + key
// first when shift is held.
bool bindings_pass(const std::vector<KeyDescriptor>& tries, auto&& search) {
  for (const auto& d : tries)
    if (search(d)) return true;
  return false;
}

// Enter or space on an element that a rebuild just focused on its own (the "yes" of a question
// the same press asked): pressed before the user could see where the focus went, it does not
// activate it. A console cannot tell a held key's repeats, so there only the keys read together
// with the one that moved the focus are known to be such.
bool pressed_before_the_focus_moved(const UiRuntime& rt, bool repeat) {
  return rt.moved_focus && rt.focused == rt.moved_focus && (repeat || rt.moved_focus_frame == rt.frames);
}

void key_event(DispatchCall& c, const ev::Key& k) {
  UiRuntime& rt = c.rt;
  const auto code = static_cast<std::uint8_t>(k.code);
  const auto& m = k.modifiers;
  if (k.code == KeyCode::Tab && m.shift) {
    keys::cycle_focus(rt, c.focus_order, c.top, -1);
    return;
  }
  if (m.ctrl) {
    (void)editing::word_edit(rt, k.code, m.shift, c.regions, c.top, c.overlay, c.out);
    return;
  }
  if (m.alt) {
    if (editing::word_edit(rt, k.code, m.shift, c.regions, c.top, c.overlay, c.out)) return;
    keys::dispatch_binding(rt, keys::named(KeyDescriptor::AltNamed, code, k.function), c.regions, c.top, c.out);
    return;
  }
  std::vector<KeyDescriptor> tries;
  if (m.shift) tries.push_back(keys::named(KeyDescriptor::ShiftNamed, code, k.function));
  tries.push_back(keys::named(KeyDescriptor::Named, code, k.function));

  const hit::HitRegion* f = keys::focused_region(rt, c.regions, c.top);
  const bool input = f && f->kind == hit::HitKind::TextInput;
  if (f) {
    if (input && editing::edit_key(rt, k.code, m.shift, c.regions, c.top, c.overlay, c.out)) return;
    const bool own = bindings_pass(tries, [&](const KeyDescriptor& d) {
      for (const auto& b : f->more().key_bindings)
        if (keys::descriptor_matches(d, b.key)) {
          c.out.push_back(b.message.clone());
          return true;
        }
      return false;
    });
    if (own) return;
    if (k.code == KeyCode::Escape && input && f->blur_on_escape) {
      rt.focused.reset();
      return;
    }
    if (k.code == KeyCode::Enter && f->click) {
      if (pressed_before_the_focus_moved(rt, k.repeat)) return;
      c.out.push_back(f->click->clone());
      return;
    }
  }
  const bool bound = bindings_pass(tries, [&](const KeyDescriptor& d) {
    if (const auto* b = keys::find_binding(c.regions, c.top, d)) {
      c.out.push_back(b->message.clone());
      return true;
    }
    return false;
  });
  if (bound) return;
  if (k.code == KeyCode::Tab) {
    keys::cycle_focus(rt, c.focus_order, c.top, +1);
  } else if ((k.code == KeyCode::Down || k.code == KeyCode::Up) && !input) {
    keys::cycle_focus(rt, c.focus_order, c.top, k.code == KeyCode::Down ? +1 : -1);
  }
}

void char_event(DispatchCall& c, const ev::Char& ch) {
  UiRuntime& rt = c.rt;
  const hit::HitRegion* f = keys::focused_region(rt, c.regions, c.top);
  const bool input = f && f->kind == hit::HitKind::TextInput;
  const auto& m = ch.modifiers;
  if (m.ctrl) {
    const char32_t cp = ch.ch;
    if (input && (cp == U'c' || cp == U'x' || cp == U'v' || cp == U'a' || cp == U'w') &&
        editing::clipboard_command(rt, cp, c.regions, c.top, c.overlay, c.out))
      return;
    keys::dispatch_binding(rt, keys::char_descriptor(cp, true, false), c.regions, c.top, c.out);
    return;
  }
  if (m.alt) {
    keys::dispatch_binding(rt, keys::char_descriptor(ch.ch, false, true), c.regions, c.top, c.out);
    return;
  }
  if (input) {
    if (!is_control(ch.ch)) (void)editing::type_char(rt, ch.ch, c.regions, c.top, c.overlay, c.out);
    return;
  }
  if (f && ch.ch == U' ' && f->click) {
    if (pressed_before_the_focus_moved(rt, ch.repeat)) return;
    c.out.push_back(f->click->clone());
    return;
  }
  keys::dispatch_binding(rt, keys::char_descriptor(ch.ch, false, false), c.regions, c.top, c.out);
}

// The focused region's event callback sees keys, characters and pastes before anything else;
// ctrl + v on a region that is not an input first arrives as a paste of the clipboard's text.
bool event_callback_stage(DispatchCall& c, const InputEvent& event) {
  const hit::HitRegion* f = keys::focused_region(c.rt, c.regions, c.top);
  if (!f || !f->more().on_input) return false;
  if (const auto* ch = event.get<ev::Char>();
      ch && ch->modifiers.ctrl && !ch->modifiers.alt && f->kind != hit::HitKind::TextInput &&
      ascii_lower(ch->ch) == U'v') {
    if (auto text = clipboard::get_text()) {
      if (auto m = f->more().on_input(InputEvent(ev::Paste{std::move(*text)}))) {
        c.out.push_back(std::move(*m));
        return true;
      }
    }
  }
  if (auto m = f->more().on_input(event)) {
    c.out.push_back(std::move(*m));
    return true;
  }
  return false;
}

void pinch(DispatchCall& c, const InputEvent& event) {
  if (!c.rt.pointer) return;
  const gfx::scene::Vec2 p = *c.rt.pointer;
  auto it = hit::live_candidates_at(c.rt.hit_grid, p.x, p.y);
  while (auto i = it.next()) {
    if (*i >= c.regions.size()) continue;
    const auto& r = c.regions[*i];
    // Only a region under the pointer: a clipped-away region or a grid neighbour must not take it.
    if (!hit::contains(r.rect, p.x, p.y) || !detail::passes(r, c.top) || !r.more().on_input) continue;
    if (auto m = r.more().on_input(event)) {
      c.out.push_back(std::move(*m));
      return;
    }
  }
}

void file_drop(DispatchCall& c, const ev::FileDropped& d) {
  for (auto it = c.regions.rbegin(); it != c.regions.rend(); ++it) {
    if (!detail::passes(*it, c.top) || !it->more().on_file_drop) continue;
    if (auto m = it->more().on_file_drop(d.path)) {
      c.out.push_back(std::move(*m));
      return;
    }
  }
}

void handle(DispatchCall& c, const InputEvent& event) {
  // A fresh press in a later frame was made with the moved focus in view.
  if (c.rt.moved_focus && c.rt.moved_focus_frame != c.rt.frames) {
    const auto* k = event.get<ev::Key>();
    const auto* ch = event.get<ev::Char>();
    if ((k && !k->repeat) || (ch && !ch->repeat)) c.rt.moved_focus.reset();
  }
  if (const auto* k = event.get<ev::Key>(); k && k->code == KeyCode::Escape) c.rt.selection.reset();
  const auto kind = event.kind();
  using K = gfx::input::EventKind;
  if ((kind == K::Char || kind == K::Key || kind == K::Paste) && event_callback_stage(c, event)) return;
  switch (kind) {
    case K::Char: char_event(c, *event.get<ev::Char>()); break;
    case K::Key: key_event(c, *event.get<ev::Key>()); break;
    case K::Paste:
      editing::paste_text(c.rt, event.get<ev::Paste>()->text, c.regions, c.top, c.overlay, c.out);
      break;
    case K::MouseDown: detail::mouse_down(c, event.get<ev::MouseDown>()->pos); break;
    case K::MouseUp: detail::mouse_up(c, event.get<ev::MouseUp>()->pos); break;
    case K::MouseMove: detail::mouse_move(c, event.get<ev::MouseMove>()->pos); break;
    case K::RightClick: detail::right_down(c, event.get<ev::RightClick>()->pos); break;
    case K::Scroll: detail::wheel(c, *event.get<ev::Scroll>()); break;
    case K::Pinch: pinch(c, event); break;
    case K::FileDropped: file_drop(c, *event.get<ev::FileDropped>()); break;
    case K::SetText: {
      const auto& st = *event.get<ev::SetText>();
      (void)editing::set_text(c.rt, st.cursor, st.text, c.regions, c.top, c.overlay, c.out);
      break;
    }
  }
}

}  // namespace

std::vector<MsgBox> dispatch(UiRuntime& rt, std::span<const InputEvent> events) {
  std::vector<MsgBox> out;
  // The grid was built from these regions and knows their top layer: no walk over all of them.
  DispatchCall c{rt, rt.regions, rt.focus_order, rt.hit_grid.top_layer, {}, out};
  rt.scrolled_ids.clear();
  for (const auto& e : events) handle(c, e);
  for (auto& m : keys::focus_messages(rt, rt.regions)) out.push_back(std::move(m));
  return out;
}

InputEvent offset_event(const InputEvent& e, float dx, float dy) {
  InputEvent out = e;
  auto move = [&](gfx::scene::Vec2& p) {
    p.x += dx;
    p.y += dy;
  };
  if (auto* m = out.get<ev::MouseDown>()) move(m->pos);
  if (auto* m = out.get<ev::MouseUp>()) move(m->pos);
  if (auto* m = out.get<ev::MouseMove>()) move(m->pos);
  if (auto* m = out.get<ev::RightClick>()) move(m->pos);
  if (auto* m = out.get<ev::Scroll>()) move(m->pos);
  return out;
}

}  // namespace ui::runtime
