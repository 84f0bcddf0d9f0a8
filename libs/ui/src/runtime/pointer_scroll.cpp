// Pointer scrolling: the wheel and touchpad (with the latch and the horizontal swipe), the scroll
// bar thumb, touch-style drag scrolling, and the animation of targets and flings between rebuilds.

#include <algorithm>
#include <cmath>

#include "dispatch_internal.hpp"

namespace ui::runtime {

namespace {

// Floor for divisors: content that just fits its view, or a thumb as long as its track, would
// otherwise divide by zero.
constexpr float kTiny = 1.1920929e-7f;
// Longest pause between two events of one gesture. The wheel latch and the swipe run both renew
// their time with each event, so the gesture as a whole may last much longer.
constexpr float kLatchSeconds = 0.25f;
constexpr float kSwipeCells = 14.0f;
constexpr float kRubberBand = 0.35f;
constexpr float kOverscroll = 4.0f;

// Largest offset on one axis: content 30 in a view of 10 gives 20, and content that fits gives 0.
float limit_of(float view, float content) { return std::max(content - view, 0.0f); }
bool overflows_y(const hit::HitRegion& r) { return r.rect.h < r.content_h; }
bool overflows_x(const hit::HitRegion& r) { return r.rect.w < r.content_w; }

Offset2 entry_or_zero(const IdMap<Offset2>& m, std::uint64_t id) {
  auto it = m.find(id);
  return it == m.end() ? Offset2{} : it->second;
}

bool in_range(float v, float limit) { return v >= 0 && v <= limit; }

}  // namespace

namespace pointer_scroll {

Offset2 scroll_offset(const UiRuntime& rt, std::uint64_t id) { return entry_or_zero(rt.scroll_offsets, id); }

bool is_scroll_target(const hit::HitRegion& r, gfx::scene::Vec2 p, std::int32_t top) noexcept {
  return r.kind == hit::HitKind::Scroll && hit::contains(r.rect, p.x, p.y) && detail::passes(r, top);
}

// Keeps the order in which the grid yields its candidates; wheel depends on it, since it takes the
// first match.
std::vector<std::uint32_t> scroll_targets(const hit::HitGrid& grid, const std::vector<hit::HitRegion>& regions,
                                          gfx::scene::Vec2 p, std::int32_t top) {
  std::vector<std::uint32_t> out;
  auto it = hit::live_candidates_at(grid, p.x, p.y);
  while (auto i = it.next())
    if (*i < regions.size() && is_scroll_target(regions[*i], p, top)) out.push_back(*i);
  return out;
}

void scroll_by_wheel(UiRuntime& rt, const hit::HitRegion& r, Offset2 d) {
  Offset2 base = scroll_offset(rt, r.id);
  // A wheel step during a running animation adds to the pending target, not to the offset on
  // screen: offset 2, target 5 and a step of 3 give 8, not 5.
  if (auto it = rt.scroll_targets.find(r.id); it != rt.scroll_targets.end()) base = it->second;
  // From here on resolve_scroll_offset ignores the element's own scroll request, which would
  // otherwise undo the user's scrolling.
  rt.scrolled_ids.insert(r.id);
  const float mx = limit_of(r.rect.w, r.content_w), my = limit_of(r.rect.h, r.content_h);
  // Only the target is set, without any overscroll; animate_scroll_targets moves the offset
  // towards it in the following rebuilds.
  rt.scroll_targets[r.id] = Offset2{std::min(mx, std::max(0.0f, base.x + d.x)), std::min(my, std::max(0.0f, base.y + d.y))};
}

// Sets the offset at once, without animation. Past an edge only part of the movement gets through,
// and animate_scroll_momentum later springs the offset back.
void drag_scroll(UiRuntime& rt, const hit::HitRegion& r, Offset2 a) {
  const Offset2 m = scroll_offset(rt, r.id);
  auto axis = [](float cur, float change, float max) {
    // An axis without overflow stays at 0 and gets no rubber band; the negated test catches a NaN
    // limit too.
    if (!(max > 0)) return 0.0f;
    float n;
    if (cur < 0 || cur > max) {
      n = change * kRubberBand + cur;  // already overscrolled: the band resists
    } else {
      // Only the part beyond the edge is damped: with limit 20, moving from 18 by 8 reaches 26 and
      // becomes 20 + 6 * 0.35 = 22.1.
      n = cur + change;
      if (n < 0) n *= kRubberBand;
      else if (n > max) n = (n - max) * kRubberBand + max;
    }
    return std::clamp(n, -kOverscroll, max + kOverscroll);
  };
  const Offset2 next{axis(m.x, a.x, limit_of(r.rect.w, r.content_w)), axis(m.y, a.y, limit_of(r.rect.h, r.content_h))};
  rt.scrolled_ids.insert(r.id);
  // A wheel target left in place would pull the offset away from the pointer at the next rebuild.
  rt.scroll_targets.erase(r.id);
  rt.scroll_offsets[r.id] = next;
}

// Passes over regions whose content fits on the asked axis, so an enclosing one that can move gets
// the drag. The result is an index into this very list and means nothing after a rebuild.
std::optional<std::uint32_t> drag_scroll_target(const hit::HitGrid& grid, const std::vector<hit::HitRegion>& regions,
                                                gfx::scene::Vec2 p, std::int32_t top, bool vertical) {
  auto it = hit::live_candidates_at(grid, p.x, p.y);
  while (auto i = it.next()) {
    if (*i >= regions.size()) continue;
    const auto& r = regions[*i];
    if (is_scroll_target(r, p, top) && (vertical ? overflows_y(r) : overflows_x(r))) return *i;
  }
  return std::nullopt;
}

// Across, the drawn thumb is at least two cells long (a cell is half as wide as tall); pressing
// and dragging must use the same length or pointer and thumb part.
float thumb_length(float view, float content, bool vertical) noexcept {
  // View 10 and content 40 give 2.5; content 200 would give 0.5 and is raised to the minimum.
  return std::max(view * view / content, vertical ? 1.0f : 2.0f);
}

// Only records where the thumb was grabbed; the offset changes in drag_thumb. The point is tested
// against the near side of the bar alone, so the caller must already have found it inside the
// region. The vertical bar is tested first and wins the shared corner when both axes overflow.
bool press_scrollbar(UiRuntime& rt, const hit::HitRegion& r, gfx::scene::Vec2 p) {
  const Offset2 o = scroll_offset(rt, r.id);
  auto grab = [&](float view, float content, float start, float offset, float q, bool vertical) {
    const float len = thumb_length(view, content, vertical);
    // Start of the drawn thumb: view 10, content 40 and offset 15 give length 2.5 and position 7.5
    // * 15 / 30 = 3.75 from the start.
    const float t = start + (view - len) * (offset / std::max(content - view, kTiny));
    return (t <= q && q < t + len) ? q - t : len * 0.5f;  // a track press centres the thumb
  };
  if (p.x >= r.rect.x + r.rect.w - 1 && r.rect.h < r.content_h) {
    rt.scrollbar_drag = ScrollbarDrag{r.id, grab(r.rect.h, r.content_h, r.rect.y, o.y, p.y, true), true};
    return true;
  }
  if (p.y >= r.rect.y + r.rect.h - 1 && r.rect.w < r.content_w) {
    rt.scrollbar_drag = ScrollbarDrag{r.id, grab(r.rect.w, r.content_w, r.rect.x, o.x, p.x, false), false};
    return true;
  }
  return false;
}

// Inverts the formula in press_scrollbar. With view 10, content 40, grab 1.25 and the pointer 5
// from the start, the fraction is 3.75 / 7.5 = 0.5 and the offset 15.
void drag_thumb(UiRuntime& rt, const hit::HitRegion& r, const ScrollbarDrag& d, gfx::scene::Vec2 p) {
  const float v = d.vertical ? r.rect.h : r.rect.w, c = d.vertical ? r.content_h : r.content_w;
  const float s = d.vertical ? r.rect.y : r.rect.x, q = d.vertical ? p.y : p.x;
  const float len = thumb_length(v, c, d.vertical);
  const float fraction = std::clamp((q - d.grab - s) / std::max(v - len, kTiny), 0.0f, 1.0f);
  // Starts from the current offset so that the other axis keeps its value.
  Offset2 off = scroll_offset(rt, r.id);
  (d.vertical ? off.y : off.x) = fraction * std::max(c - v, 0.0f);
  rt.scrolled_ids.insert(r.id);
  rt.scroll_targets.erase(r.id);
  rt.scroll_offsets[r.id] = off;
}

}  // namespace pointer_scroll

namespace detail {

namespace {

// Adds up horizontal movement that no region could use until it reaches kSwipeCells, then tries a
// key binding: steps of 5, 5 and 5 fire on the third. A pause beyond the latch time starts the
// count again.
void swipe_step(DispatchCall& c, float dx) {
  UiRuntime& rt = c.rt;
  Swipe& s = rt.swipe;
  if (s.state != Swipe::None && rt.now - s.time <= kLatchSeconds) {
    s.accumulator += dx;
    if (s.state == Swipe::Fired) {  // one binding per run
      // Renewing the time keeps the run alive, so the tail of a long swipe cannot fire a second
      // binding.
      s.time = rt.now;
      return;
    }
  } else {
    s.accumulator = dx;
  }
  if (std::fabs(s.accumulator) >= kSwipeCells) {
    const auto key = static_cast<std::uint8_t>(s.accumulator < 0 ? gfx::input::KeyCode::Left : gfx::input::KeyCode::Right);
    const bool fired = keys::dispatch_binding(rt, keys::named(element::KeyDescriptor::AltNamed, key, 0), c.regions,
                                              c.top, c.out);
    // If no binding took the key, the run stays open with its sum, and the next step may try
    // again.
    s.state = fired ? Swipe::Fired : Swipe::Accumulating;
  } else {
    s.state = Swipe::Accumulating;
  }
  s.time = rt.now;
}

}  // namespace

// Offers the event in a fixed order: a region's own wheel handler, the latched region, then a new
// choice by direction. A handler that returns no message lets the event go on to scrolling.
void wheel(DispatchCall& c, const gfx::input::ev::Scroll& e) {
  UiRuntime& rt = c.rt;
  const Vec2 p = e.pos;
  const float dx = e.delta.x, dy = e.delta.y;
  const bool precise = e.unit == gfx::input::kScrollPixels;
  if (const auto* r = first_candidate(c, p, [&](const hit::HitRegion& r) {
        return hit::contains(r.rect, p.x, p.y) && passes(r, c.top) && r.more().on_wheel;
      })) {
    const Vec2 l = local_position(*r, p);
    if (auto m = r->more().on_wheel(element::WheelEvent{l.x, l.y, dx, dy, static_cast<std::uint8_t>(precise ? 1 : 0)})) {
      c.out.push_back(std::move(*m));
      return;
    }
  }
  // A gesture stays on its region while its events keep coming, even across a nested Scroll.
  if (rt.wheel_latch && rt.now - rt.wheel_latch->time <= kLatchSeconds) {
    const std::uint64_t id = rt.wheel_latch->id;
    // Looked up by id because the region list may have been rebuilt since the last event. The
    // pointer position is not tested here; if the id is gone, a new region is chosen below.
    for (auto it = c.regions.rbegin(); it != c.regions.rend(); ++it) {
      if (it->id != id || !passes(*it, c.top) || it->kind != hit::HitKind::Scroll) continue;
      rt.wheel_latch->time = rt.now;
      pointer_scroll::scroll_by_wheel(rt, *it, Offset2{dx, dy});
      rt.swipe.state = Swipe::None;
      return;
    }
  }
  const auto targets = pointer_scroll::scroll_targets(rt.hit_grid, c.regions, p, c.top);
  auto first_where = [&](auto&& pred) -> const hit::HitRegion* {
    for (const auto i : targets)
      if (pred(c.regions[i])) return &c.regions[i];
    return nullptr;
  };
  const hit::HitRegion* chosen = nullptr;
  // Ties count as vertical, including an event with no movement at all.
  if (std::fabs(dy) >= std::fabs(dx)) {
    chosen = first_where(overflows_y);
    if (!chosen && dx != 0) chosen = first_where(overflows_x);
    // With nothing to scroll, the front region still takes the event and the latch; its target is
    // clamped to 0 on the axes that fit.
    if (!chosen && !targets.empty()) chosen = &c.regions[targets.front()];
    if (!chosen) {
      rt.swipe.state = Swipe::None;
      return;
    }
  } else {
    chosen = first_where(overflows_x);
    if (!chosen) {
      // A swipe needs pixel deltas that are clearly horizontal: 6 across and 2 down counts, 3
      // across and 2 down does not.
      if (std::fabs(dx) >= 2 * std::fabs(dy) && precise) {
        swipe_step(c, dx);
      } else {
        rt.swipe.state = Swipe::None;
      }
      return;
    }
  }
  rt.wheel_latch = WheelLatch{chosen->id, rt.now};
  pointer_scroll::scroll_by_wheel(rt, *chosen, Offset2{dx, dy});
  rt.swipe.state = Swipe::None;
}

}  // namespace detail

// Closes a share of the remaining distance that depends on elapsed time, so the speed does not
// follow the frame rate: 0.06 seconds cover about 63 percent. rebuild must set frame_dt first.
void animate_scroll_targets(UiRuntime& rt) {
  if (rt.scroll_targets.empty()) return;
  const float k = 1.0f - std::exp(-rt.frame_dt / 0.06f);
  // Erasing inside the loop would invalidate its iterator, so finished ids are collected.
  std::vector<std::uint64_t> reached;
  for (const auto& [id, target] : rt.scroll_targets) {
    const Offset2 cur = entry_or_zero(rt.scroll_offsets, id);
    Offset2 next{cur.x + (target.x - cur.x) * k, cur.y + (target.y - cur.y) * k};
    // The approach alone gets ever closer without arriving; the snap ends it and lets is_animating
    // become false.
    if (std::fabs(target.x - next.x) < 0.05f && std::fabs(target.y - next.y) < 0.05f) {
      next = target;
      reached.push_back(id);
    }
    rt.scroll_offsets[id] = next;
    rt.scrolled_ids.insert(id);
  }
  for (const auto id : reached) rt.scroll_targets.erase(id);
}

std::pair<float, float> scroll_spring_step(float a, float v, float limit, float dt) noexcept {
  const float h = a < 0 ? a : (a > limit ? a - limit : 0.0f);
  if (h != 0) {
    v = v + (-24.0f * v - 220.0f * h) * dt;
  } else {
    v = v * std::exp(-dt / 0.35f);
  }
  a = a + v * dt;
  // Crossing back into range stops at the edge.
  if (h > 0 && a < limit) return {limit, 0.0f};
  if (h < 0 && a > 0) return {0.0f, 0.0f};
  // Near the edge and slow enough, it lands exactly there instead of creeping.
  if (h != 0) {
    const float e = h < 0 ? 0.0f : limit;
    if (std::fabs(v) < 0.5f && std::fabs(a - e) < 0.05f) {
      a = e;
      v = 0;
    }
  }
  return {std::clamp(a, -kOverscroll, limit + kOverscroll), v};
}

// Steps flings, and also offsets that lie out of range without a velocity, such as after a drag
// past the edge. The limits are those stored by the previous layout.
void animate_scroll_momentum(UiRuntime& rt) {
  if (!(rt.frame_dt > 0)) return;
  // Ids are copied first because the loop below adds to and erases from the velocity map.
  std::vector<std::uint64_t> candidates;
  candidates.reserve(rt.scroll_velocities.size());
  for (const auto& [id, v] : rt.scroll_velocities) candidates.push_back(id);
  for (const auto& [id, o] : rt.scroll_offsets) {
    if (rt.scroll_velocities.contains(id)) continue;
    const Offset2 lim = entry_or_zero(rt.scroll_limits, id);
    if (o.x < 0 || o.y < 0 || o.x > lim.x || o.y > lim.y) candidates.push_back(id);
  }
  for (const auto id : candidates) {
    if (rt.drag_scroll == id) continue;  // the drag moves it directly
    const Offset2 lim = entry_or_zero(rt.scroll_limits, id);
    const Offset2 off = entry_or_zero(rt.scroll_offsets, id);
    const Offset2 vel = entry_or_zero(rt.scroll_velocities, id);
    const auto [ax, vx] = scroll_spring_step(off.x, vel.x, lim.x, rt.frame_dt);
    const auto [ay, vy] = scroll_spring_step(off.y, vel.y, lim.y, rt.frame_dt);
    rt.scroll_offsets[id] = Offset2{ax, ay};
    // Both axes must be slow and in range. A slow offset still beyond an edge keeps its entry,
    // which keeps is_animating true until it is back.
    if (std::fabs(vx) < 0.5f && std::fabs(vy) < 0.5f && in_range(ax, lim.x) && in_range(ay, lim.y)) {
      rt.scroll_velocities.erase(id);
      rt.scrolled_ids.insert(id);
      continue;
    }
    rt.scroll_velocities[id] = Offset2{vx, vy};
    rt.scrolled_ids.insert(id);
  }
}

}  // namespace ui::runtime
