#pragma once
// What the steps of one dispatch call share: the runtime, the previous rebuild's regions, the
// top layer, the call's text overlay and its message list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/runtime/editing.hpp"
#include "ui/runtime/input.hpp"

namespace ui::runtime::detail {

using gfx::scene::Vec2;

struct DispatchCall {
  UiRuntime& rt;
  const std::vector<hit::HitRegion>& regions;
  const std::vector<hit::FocusEntry>& focus_order;
  std::int32_t top = 0;
  editing::TextOverlay overlay;
  std::vector<element::MsgBox>& out;

  void emit(element::OptMsg m) {
    if (m) out.push_back(std::move(*m));
  }
  // The first region in list order with the id, if any (the grid indexes the ids).
  const hit::HitRegion* first_with(std::uint64_t id) const {
    const auto i = rt.hit_grid.first_index(id);
    return i && *i < regions.size() && regions[*i].id == id ? &regions[*i] : nullptr;
  }
};

inline bool passes(const hit::HitRegion& r, std::int32_t top) noexcept { return r.layer_exempt || r.layer == top; }

// The point a region's callbacks see; a canvas counts half a cell per column.
inline Vec2 local_position(const hit::HitRegion& r, Vec2 p) noexcept {
  const float x = p.x - r.rect.x;
  return {r.kind == hit::HitKind::Canvas ? x * 0.5f : x, p.y - r.rect.y};
}

// Walks the candidates at p, top-most first, and returns the first region for which pick holds.
template <class Pick>
const hit::HitRegion* first_candidate(const DispatchCall& c, Vec2 p, Pick&& pick) {
  auto it = hit::live_candidates_at(c.rt.hit_grid, p.x, p.y);
  while (auto i = it.next()) {
    if (*i >= c.regions.size()) continue;
    const hit::HitRegion& r = c.regions[*i];
    if (pick(r)) return &r;
  }
  return nullptr;
}

// Pointer gestures.
void mouse_down(DispatchCall& c, Vec2 p);
void mouse_up(DispatchCall& c, Vec2 p);
void mouse_move(DispatchCall& c, Vec2 p);
void right_down(DispatchCall& c, Vec2 p);
// Wheel and touchpad scrolling.
void wheel(DispatchCall& c, const gfx::input::ev::Scroll& e);

}  // namespace ui::runtime::detail
