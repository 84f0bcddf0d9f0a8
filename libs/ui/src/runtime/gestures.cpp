// Pointer gestures: capture, click and outside click, hover (with its trace), drag and drop,
// drag selection in inputs and over static text, and the start of the scrolling gestures.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "dispatch_internal.hpp"
#include "ui/runtime/lower.hpp"

namespace ui::runtime::detail {

namespace {

using element::DropPhase;
using element::PointerEvent;

// Measured on the larger of the two axis distances, both for telling a drag from a click and for
// matching a second press to its click.
constexpr float kDragThreshold = 1.0f;
// A press this soon after a click, and less than a cell from it, is that click's second press.
constexpr float kDoubleClickSeconds = 0.5f;

// Wider than what a press can click: a region with just a pointer callback counts too, and so can
// be hovered or capture the pointer.
bool reacts(const hit::HitRegion& r) { return r.in_focus_order || r.click || r.more().on_pointer; }

// The region must have a pointer callback; the callers check that first. An empty result means the
// callback gave no message.
element::OptMsg call_pointer(const hit::HitRegion& r, Vec2 p, std::uint8_t phase) {
  const Vec2 l = local_position(r, p);
  return r.more().on_pointer(PointerEvent{l.x, l.y, phase});
}

// Shortest round-trip text of a float that always reads as one ("3.0", "2.5").
std::string debug_float(float f) {
  // Only NaN differs from itself.
  if (f != f) return "NaN";
  std::string s = fmt::format("{}", f);
  // 3 becomes "3.0", while "1e+20" stays as it is. The n in the search also keeps "inf" from
  // getting a ".0".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

void trace(const std::string& line) {
  // One write per line, so lines of concurrent writers never interleave; failures are ignored.
  const ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

// The variable's presence is enough, even with an empty value. It is looked up again for each
// hover, not remembered.
bool tracing() { return std::getenv("GFX_DEBUG_HOVER") != nullptr; }

void trace_region(const hit::HitRegion& r, bool msg) {
  trace(fmt::format("hover: dispatch -> region {} msg={}\n", r.id, msg ? "true" : "false"));
}

void trace_no_region(const DispatchCall& c, Vec2 p) {
  std::string list = "[";
  bool first = true;
  for (const auto& r : c.regions) {
    if (!r.more().on_pointer) continue;
    if (!first) list += ", ";
    first = false;
    list += fmt::format("({}, Rect {{ x: {}, y: {}, w: {}, h: {} }}, {}, {})", r.id, debug_float(r.rect.x),
                        debug_float(r.rect.y), debug_float(r.rect.w), debug_float(r.rect.h), r.layer,
                        r.layer_exempt ? "true" : "false");
  }
  list += "]";
  trace(fmt::format("hover: dispatch -> NO region at {} (top layer {}, {} regions, hoverable: {})\n",
                    gfx::input::debug_vec2(p), c.top, c.regions.size(), list));
}

// Converting a negative float to an unsigned integer is undefined, so such values become 0, as
// does NaN; 3.7 becomes 3.
std::uint64_t whole_cell(float v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// Runs for each move of a drag that began on static text. The anchor stays, the current cell
// follows the pointer, and the clip is worked out afresh from the regions of this call.
void update_selection(DispatchCall& c, const PressRecord& press, Vec2 p) {
  UiRuntime& rt = c.rt;
  std::optional<Rect> bounds;
  if (press.selection_mode != 2) bounds = hit::layer_bounds(c.regions, press.selection_layer, press.selection_mode == 1);
  std::optional<Rect> clip;
  const hit::HitRegion* scroll = press.scroll_target ? c.first_with(*press.scroll_target) : nullptr;
  if (scroll) {
    // Limits the selection to the part of the scroll area that lies within its layer's bounds.
    clip = bounds ? lower::intersect(scroll->rect, *bounds) : scroll->rect;
  } else {
    clip = bounds;
  }
  layout::TextSelection sel;
  // mouse_down clears the selection, so the first move of a drag takes the anchor from the press:
  // a start at (3.7, 2.2) anchors column 3, row 2. Later moves keep it.
  if (rt.selection) {
    sel.anchor_col = rt.selection->anchor_col;
    sel.anchor_row = rt.selection->anchor_row;
  } else {
    sel.anchor_col = whole_cell(press.start.x);
    sel.anchor_row = whole_cell(press.start.y);
  }
  sel.current_col = whole_cell(p.x);
  sel.current_row = whole_cell(p.y);
  if (clip) sel.clip = gfx::scene::Bounds{clip->x, clip->y, clip->w, clip->h};
  rt.selection = sel;
}

}  // namespace

// Ends what an earlier press left, then offers the press to a pointer callback, then to a
// scrollbar, and only then records it. The record merely notes what could follow; mouse_move and
// mouse_up decide whether it is a drag or a click.
void mouse_down(DispatchCall& c, Vec2 p) {
  UiRuntime& rt = c.rt;
  rt.pointer = p;
  rt.press.reset();
  rt.drop_active = false;
  rt.drop_over.reset();
  rt.selection.reset();
  auto at = [&](const hit::HitRegion& r) { return hit::contains(r.rect, p.x, p.y); };
  auto live = [&](const hit::HitRegion& r) { return at(r) && passes(r, c.top); };
  auto pressable = [&](const hit::HitRegion& r) { return live(r) && (r.in_focus_order || r.click); };

  // The second press of a double click belongs to the first: when the first one's action put
  // something else under the pointer (the next row slid up after a "delete" removed its own),
  // it does nothing there.
  if (const auto& last = rt.last_click; last && rt.event_time - last->time <= kDoubleClickSeconds &&
                                         std::max(std::fabs(p.x - last->at.x), std::fabs(p.y - last->at.y)) < kDragThreshold) {
    const auto* t = first_candidate(c, p, pressable);
    // Returns without a press record, so the release that follows finds none and does not click.
    if (!t || t->id != last->id) return;
  }

  // A pointer callback that answers the press captures the pointer until the release.
  if (const auto* r = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && reacts(r); });
      r && r->more().on_pointer) {
    // Only the top-most reacting region is asked. If it gives no message, the press goes on as an
    // ordinary one and may still click or drag.
    if (auto m = call_pointer(*r, p, PointerEvent::Press)) {
      rt.captured = r->id;
      // A region exempt from layers gets the pointer but leaves the focus where it was.
      if (r->in_focus_order && !r->layer_exempt) rt.focused = r->id;
      c.out.push_back(std::move(*m));
      return;
    }
  }
  bool thumb = false;
  (void)first_candidate(c, p, [&](const hit::HitRegion& r) {
    if (!live(r) || r.kind != hit::HitKind::Scroll || r.scrollbars_hidden) return false;
    // The test itself does the work: it tries to take the press on this region's scrollbar, and a
    // false result moves the walk on to the next scroll region below.
    return thumb = pointer_scroll::press_scrollbar(rt, r, p);
  });
  if (thumb) return;

  PressRecord press;
  // Kept as an id, not a pointer, since the regions can be rebuilt before the release; mouse_up
  // looks it up in its own list.
  if (const auto* t = first_candidate(c, p, pressable)) press.target = t->id;
  const hit::HitRegion* target = press.target ? c.first_with(*press.target) : nullptr;
  if (target && target->kind == hit::HitKind::TextInput) {
    press.on_input = true;
    // A press alone selects nothing. mouse_move sets a new anchor if the press turns into a drag.
    rt.anchors.erase(target->id);
    press.selection_mode = 2;
    press.on_text = false;
  } else {
    // Looked for apart from the click target, so a drag can select text that does not itself react
    // to presses.
    const auto* text = first_candidate(c, p, [&](const hit::HitRegion& r) {
      return at(r) && r.kind == hit::HitKind::Text && (r.layer_exempt || r.layer == c.top);
    });
    if (text) {
      press.on_text = true;
      // Mode 1 marks text exempt from layers and mode 0 text on the top layer; update_selection
      // uses this to choose the bounds.
      press.selection_mode = text->layer_exempt ? 1 : 0;
      press.selection_layer = text->layer_exempt ? text->layer : c.top;
    }
  }
  // The payload may come from another region than the click target, such as a draggable row around
  // a button.
  if (const auto* d = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && r.more().drag_payload; }))
    press.drag_payload = d->more().drag_payload;
  if (const auto* s = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && r.kind == hit::HitKind::Scroll; })) {
    press.scroll_target = s->id;
    rt.scroll_velocities.erase(s->id);  // touching the content stops a fling
    rt.drag_scroll = s->id;
  }
  press.start = press.last = p;
  press.start_time = press.sample_time = rt.now;
  rt.press = press;
}

// Settles the gesture in the order capture, drag, click. A press that became a drag does not
// click, even if it ends where it began.
void mouse_up(DispatchCall& c, Vec2 p) {
  UiRuntime& rt = c.rt;
  rt.pointer = p;
  rt.scrollbar_drag.reset();
  if (rt.captured) {
    // The capture ends before the callback runs, and also when the region no longer exists; the
    // release is used up either way.
    const std::uint64_t id = *std::exchange(rt.captured, std::nullopt);
    rt.press.reset();
    if (const auto* r = c.first_with(id); r && r->more().on_pointer) c.emit(call_pointer(*r, p, PointerEvent::Release));
    return;
  }
  if (!rt.press) return;
  // Taken out of the runtime first, so each return below leaves no press behind.
  const PressRecord press = *std::exchange(rt.press, std::nullopt);
  rt.drag_scroll.reset();
  if (press.drag_started) {
    if (press.drag_payload) {
      const auto over = std::exchange(rt.drop_over, std::nullopt);
      rt.drop_active = false;
      // The target last entered hears how the drag ended: Drop if the release is inside its
      // rectangle, otherwise Leave. Over no target the drag ends without a message.
      if (over)
        if (const auto* t = c.first_with(*over); t && t->more().on_drop)
          c.emit(t->more().on_drop(*press.drag_payload, hit::contains(t->rect, p.x, p.y) ? DropPhase::Drop : DropPhase::Leave));
      return;
    }
    if (press.on_input && press.target) {
      if (const auto* r = c.first_with(*press.target)) {
        // Only the caret moves. The anchor set by mouse_move stays, so the dragged range remains
        // selected.
        rt.carets[r->id] = editing::caret_from_point(*r, p.x, p.y);
        return;
      }
    }
    if (press.on_text && rt.selection) {
      rt.selection_done = true;
      return;
    }
    if (press.scroll_target) {
      const auto* r = c.first_with(*press.scroll_target);
      Offset2 v = press.velocity;
      // An axis on which the content fits has nothing to scroll, so it gets no fling.
      if (r && !(r->rect.w < r->content_w)) v.x = 0;
      if (r && !(r->rect.h < r->content_h)) v.y = 0;
      const std::uint64_t id = *press.scroll_target;
      // A fling needs a speed of at least 2 on one axis and a recent sample. Holding still before
      // letting go prevents it: with the last sample at 5.00, a release at 5.25 is too late.
      if (std::max(std::fabs(v.x), std::fabs(v.y)) >= 2.0f && rt.now - press.sample_time <= 0.1f) {
        rt.scroll_velocities[id] = v;
      } else if (!rt.scroll_velocities.contains(id)) {
        rt.scroll_velocities[id] = Offset2{};  // at rest: an overscrolled offset springs back
      }
    }
    return;
  }
  // A click: on the target when the release is still on it, else outside everything it left.
  // The first region in list order with the target's id that contains the release point: the
  // last such candidate under the point, as candidates come top-most (highest index) first.
  const hit::HitRegion* hit_target = nullptr;
  if (press.target)
    (void)first_candidate(c, p, [&](const hit::HitRegion& r) {
      if (r.id == *press.target && hit::contains(r.rect, p.x, p.y)) hit_target = &r;
      return false;
    });
  if (hit_target) {
    const hit::HitRegion& r = *hit_target;
    if (r.in_focus_order && !r.layer_exempt) rt.focused = r.id;
    if (r.kind == hit::HitKind::TextInput) {
      rt.carets[r.id] = editing::caret_from_point(r, p.x, p.y);
      ++rt.edit_counter;
    } else if (r.more().on_input) {
      ++rt.edit_counter;
    }
    if (r.click) {
      // Cloned because the region keeps its message for further clicks.
      c.out.push_back(r.click->clone());
      // Recorded only when a click message was sent; mouse_down compares the next press with this
      // id, place and time.
      rt.last_click = UiRuntime::LastClick{r.id, p, rt.event_time};
    }
    return;
  }
  const auto& with = rt.hit_grid.outside_click;  // the regions that have the message, ascending
  // Walks from the highest index down and stops at the first match, so one release sends at most
  // one outside-click message.
  for (auto it = with.rbegin(); it != with.rend(); ++it) {
    if (*it >= c.regions.size()) continue;
    const auto& r = c.regions[*it];
    if (r.layer != c.top || hit::contains(r.rect, p.x, p.y) || !r.more().outside_click) continue;
    c.out.push_back(r.more().outside_click->clone());
    return;
  }
}

// A captured pointer comes first, then a scrollbar drag; without a press the move is a hover, and
// with one it may become or continue a drag.
void mouse_move(DispatchCall& c, Vec2 p) {
  UiRuntime& rt = c.rt;
  rt.pointer = p;
  auto live = [&](const hit::HitRegion& r) { return hit::contains(r.rect, p.x, p.y) && passes(r, c.top); };
  if (rt.captured) {
    if (const auto* r = c.first_with(*rt.captured); r && r->more().on_pointer) c.emit(call_pointer(*r, p, PointerEvent::Move));
    return;
  }
  if (rt.scrollbar_drag) {
    if (const auto* r = c.first_with(rt.scrollbar_drag->id)) pointer_scroll::drag_thumb(rt, *r, *rt.scrollbar_drag, p);
    return;
  }
  if (!rt.press) {
    const auto* h = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && reacts(r); });
    rt.hovered = h ? std::optional<std::uint64_t>(h->id) : std::nullopt;
    // A second search, because the hovered region may have only a click: the hover event then goes
    // to the nearest region below it with a pointer callback.
    if (const auto* r = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && r.more().on_pointer; })) {
      auto m = call_pointer(*r, p, PointerEvent::Hover);
      if (tracing()) trace_region(*r, m.has_value());
      c.emit(std::move(m));
    } else if (tracing()) {
      trace_no_region(c, p);
    }
    return;
  }
  PressRecord& press = *rt.press;
  const Vec2 prev = press.last;
  press.last = p;
  if (!press.drag_started) {
    const float ax = std::fabs(p.x - press.start.x), ay = std::fabs(p.y - press.start.y);
    // From a press at (10, 5), a move to (10.6, 5.4) is still a click, while (11, 5) starts a
    // drag. Once started, moving back does not undo it.
    if (std::max(ax, ay) < kDragThreshold) return;
    press.drag_started = true;
    if (press.drag_payload) {
      rt.drop_active = true;
      rt.drop_over.reset();
    } else if (!press.on_input && !press.on_text) {
      // The direction of the first drag step helps choose the scroll region, which may replace the
      // one noted at the press. Equal distances count as vertical.
      if (auto i = pointer_scroll::drag_scroll_target(rt.hit_grid, c.regions, press.start, c.top, ax <= ay))
        press.scroll_target = c.regions[*i].id;
    }
  }
  if (press.scroll_target && !press.drag_payload) {
    const float since = rt.now - press.sample_time;
    if (since > 0.001f) {
      // Mixes 0.4 of the new speed with 0.6 of the old to even out jerky moves. The sign turns
      // because content scrolls against the pointer: 3 to the right in 0.1 from rest gives 3 / 0.1
      // * -0.4 = -12.
      press.velocity = Offset2{(p.x - prev.x) / since * -0.4f + press.velocity.x * 0.6f,
                               (p.y - prev.y) / since * -0.4f + press.velocity.y * 0.6f};
      press.sample_time = rt.now;
    }
  }
  if (!press.drag_payload) {
    if (press.on_input && press.target) {
      rt.focused = *press.target;
      if (const auto* r = c.first_with(*press.target)) {
        // Set once, from where the press began; later moves shift only the caret, so the selection
        // grows from the starting point.
        if (!rt.anchors.contains(r->id))
          rt.anchors[r->id] = editing::caret_from_point(*r, press.start.x, press.start.y);
        rt.carets[r->id] = editing::caret_from_point(*r, p.x, p.y);
      }
      return;
    }
    if (press.on_text) {
      update_selection(c, press, p);
      return;
    }
    if (press.scroll_target) {
      const std::uint64_t id = *press.scroll_target;
      // The chosen region can differ from the one pressed; its own fling must stop as well, since
      // mouse_down stopped only the other's.
      if (rt.drag_scroll != id) {
        rt.drag_scroll = id;
        rt.scroll_velocities.erase(id);
      }
      if (const auto* r = c.first_with(id)) pointer_scroll::drag_scroll(rt, *r, Offset2{-(p.x - prev.x), -(p.y - prev.y)});
    }
    return;
  }
  const auto* t = first_candidate(c, p, [&](const hit::HitRegion& r) { return live(r) && r.more().on_drop; });
  const std::uint64_t payload = *press.drag_payload;
  if (rt.drop_over) {
    // Still over the same target: Enter is sent once and not repeated for each move.
    if (t && t->id == *rt.drop_over) return;
    // The old target gets its Leave before the new one gets its Enter. If it is gone from the
    // regions, no Leave is sent.
    if (const auto* o = c.first_with(*rt.drop_over); o && o->more().on_drop) c.emit(o->more().on_drop(payload, DropPhase::Leave));
    if (t) c.emit(t->more().on_drop(payload, DropPhase::Enter));
  } else if (t) {
    c.emit(t->more().on_drop(payload, DropPhase::Enter));
  }
  rt.drop_over = t ? std::optional<std::uint64_t>(t->id) : std::nullopt;
  // During a payload drag only drop targets count as hovered, so other regions under the pointer
  // do not.
  rt.hovered = rt.drop_over;
}

// Goes down the candidates until one yields a message. Within a region the positional callback is
// asked first; if it gives none, the region's fixed message is used, and failing that the next
// region below.
void right_down(DispatchCall& c, Vec2 p) {
  c.rt.pointer = p;
  auto it = hit::live_candidates_at(c.rt.hit_grid, p.x, p.y);
  while (auto i = it.next()) {
    if (*i >= c.regions.size()) continue;
    const auto& r = c.regions[*i];
    if (!hit::contains(r.rect, p.x, p.y) || !passes(r, c.top)) continue;
    if (r.more().on_secondary_at) {
      const Vec2 l = local_position(r, p);
      if (auto m = r.more().on_secondary_at(l.x, l.y)) {
        c.out.push_back(std::move(*m));
        return;
      }
    }
    if (r.more().secondary) {
      c.out.push_back(r.more().secondary->clone());
      return;
    }
  }
}

}  // namespace ui::runtime::detail
