/*
 * Turns input events and time into the scene to show. Each event is dispatched and its messages
 * update the application, with a rebuild before the next event; after that the frame either reuses
 * the last scene or renders a new one, and renders once more if scroll or focus observers changed
 * the application. A rebuild runs in a fixed order, from clock and scroll animation through layout
 * and lowering to focus, selection and the hit grid. State that outlives a frame sits in
 * UiRuntime, mostly keyed by element id, and lists are swapped or moved between rebuilds to reuse
 * their storage, so the order of those steps matters.
 */
#include "ui/runtime/runtime.hpp"

#include <algorithm>
#include <cmath>

#include "ui/runtime/clipboard.hpp"
#include "ui/runtime/input.hpp"
#include "ui/runtime/lower.hpp"

namespace ui::runtime {

using element::MsgBox;

// Silently drops a request equal to one already listed, and whatever arrives once the list is
// full, so the earliest requests win.
void append_request(std::vector<WindowRequest>& list, WindowRequest r) {
  if (list.size() >= gfx::input::RequestQueue::kCapacity) return;
  if (std::find(list.begin(), list.end(), r) != list.end()) return;
  list.push_back(r);
}

UiRuntime::UiRuntime(std::unique_ptr<AnyApp> app) : app_(std::move(app)) {}

// The application goes after the frame's state that may hold its messages and callables.
UiRuntime::~UiRuntime() {
  regions.clear();
  transition_records.clear();
  exiting.clear();
  last_scene.reset();
  app_.reset();
}

// Forgets the state of elements absent from this rebuild: one that vanishes and returns later
// starts afresh, and the maps do not keep growing.
void UiRuntime::prune(const IdSet& seen) {
  retain_seen(scroll_offsets, seen);
  retain_seen(scroll_targets, seen);
  retain_seen(scroll_velocities, seen);
  retain_seen(scroll_limits, seen);
  retain_seen(scroll_observed, seen);
  retain_seen(carets, seen);
  retain_seen(anchors, seen);
  retain_seen(edited_texts, seen);
  retain_seen(focus_requests, seen);
  retain_seen(transition_starts, seen);
  retain_seen(hover_fades, seen);
  retain_seen(layout_animations, seen);
}

namespace {

bool all_zero(const std::array<float, 4>& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

float at_least_one(float v) { return v < 1.0f ? 1.0f : v; }  // NaN stays NaN

// Whole cells: negative and NaN give 0, beyond the range the maximum.
std::uint64_t whole_cells(float v) {
  if (!(v > 0)) return 0;
  // As a float the literal is 2^64, the first value that no longer fits; converting it or anything
  // larger would be undefined.
  if (v >= 18446744073709551615.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Returns null when the application asks to quit, from an update or from tick. The requests
// gathered so far are handed over on that path too.
SharedScene UiRuntime::frame(const FrameInput& input) {
  UiRuntime& rt = *this;
  ++rt.frames;
  const auto& in = input.insets;
  const bool insets = !all_zero(in);
  std::vector<InputEvent> moved;
  // Views either the caller's events or the shifted copy in moved, which therefore has to live as
  // long as ctx.
  std::span<const InputEvent> events = input.events;
  if (insets) {
    moved.reserve(events.size());
    for (const auto& e : events) moved.push_back(offset_event(e, -in[0], -in[1]));
    events = moved;
  }
  FrameContext ctx;
  ctx.events = events;
  // The application sees only the area inside the insets: width 80 with insets 2 and 3 gives 75,
  // and never less than 1.
  ctx.width = at_least_one(input.viewport.x - in[0] - in[2]);
  ctx.height = at_least_one(input.viewport.y - in[1] - in[3]);
  ctx.time = input.time;
  ctx.terminal = !input.windowed;
  ctx.cell_px = input.cell_px;

  SharedScene result;
  bool quit = false;
  auto hand_over = [&] {
    for (const auto& r : ctx.requests) input.request(r);
  };

  // Events, one at a time: each that yields messages is followed by a rebuild so the next one
  // meets the regions of the updated application.
  rt.event_time = ctx.time;
  // Once an update asks to quit, the remaining messages and events are dropped.
  for (std::size_t i = 0; i < events.size() && !quit; ++i) {
    auto msgs = dispatch(rt, events.subspan(i, 1));
    for (auto& m : msgs) {
      if (app_->update(std::move(m))) {
        quit = true;
        break;
      }
    }
    if (!quit && !msgs.empty()) {
      // The scene of this rebuild is not shown: its list's storage serves the next one, which
      // otherwise grows from nothing.
      Scene passed = render(rt, ctx);
      passed.commands.clear();
      if (passed.commands.capacity() > rt.spare_commands.capacity()) rt.spare_commands = std::move(passed.commands);
    }
  }
  if (quit) {
    hand_over();
    return nullptr;
  }
  if (app_->tick(input.time)) {
    hand_over();
    return nullptr;
  }
  {
    std::vector<WindowRequest> pending;
    app_->take_requests(pending);
    for (const auto& r : pending) append_request(ctx.requests, r);
  }

  // The last scene is shown again only if nothing could have changed it. The stored animating
  // flag, taken at the last build, forces one more rebuild after an animation ends: with a
  // deadline of 1.0, a build at 0.95 sets it, and the frame at 1.02 still draws the final state.
  const bool reuse = events.empty() && has_built && app_->change_counter() == built_change_count &&
                     ctx.width == last_size.first && ctx.height == last_size.second && !animating &&
                     !needs_rebuild(rt, regions) && !is_animating(rt, input.time) && last_scene;
  if (reuse) {
    result = last_scene;
  } else {
    // Read before rendering, so a change the application makes while its view is built still
    // differs from the count stored below and leads to another rebuild.
    std::uint64_t c = app_->change_counter();
    // This rebuild's scene takes last_scene's place at once: what its replays put there may be
    // taken from it (no other rebuild of this frame may, nor one whose scene is never shown).
    take_last_scene = true;
    Scene scene = render(rt, ctx);
    take_last_scene = false;
    // Runs after the render because it compares the new regions and offsets with what the
    // observers last saw.
    auto msgs = notify_scroll_observers(rt, regions);
    for (auto& m : keys::focus_messages(rt, regions)) msgs.push_back(std::move(m));
    if (!msgs.empty()) {
      for (auto& m : msgs) {
        if (app_->update(std::move(m))) {
          hand_over();
          return nullptr;
        }
      }
      // Renders again at most once. The observers are not asked about that second result here;
      // needs_rebuild finds any difference in the next frame.
      if (app_->change_counter() != c) {
        scene = render(rt, ctx);
        c = app_->change_counter();
      }
    }
    append_request(ctx.requests, WindowRequest::cursor(hit::cursor_for_pointer(rt, regions)));
    const bool wanted = keys::text_input_state(rt, regions);
    // Sent again only if the wish changed, the focus moved while text input is wanted, or the edit
    // counter advanced; otherwise each rebuild would repeat the request.
    const auto& sent = text_input_state;
    if (!sent || sent->wanted != wanted || (wanted && sent->focused != focused) ||
        sent->edit_counter != edit_counter) {
      append_request(ctx.requests, WindowRequest::text_input(wanted));
      text_input_state = TextInputSent{wanted, focused, edit_counter};
    }
    has_built = true;
    built_change_count = c;
    last_size = {ctx.width, ctx.height};
    if (last_scene) {
      if (last_scene.use_count() == 1) {
        // Sole owner: nobody can see the list any more, so its storage serves the next Scene.
        auto& old = const_cast<Scene&>(*last_scene);
        old.commands.clear();
        spare_commands = std::move(old.commands);
      } else {
        // Still shown elsewhere: the next list starts at this one's length instead of growing to it.
        spare_commands.reserve(last_scene->commands.size());
      }
      last_scene.reset();
    }
    last_scene = std::make_shared<Scene>(std::move(scene));
    // Belongs with last_scene: lowering gets the commands and this rebuild number together, so
    // both must be set together.
    last_scene_rebuild = subtree_cache.rebuilds;
    result = last_scene;
    animating = is_animating(rt, input.time);
  }
  hand_over();
  if (insets && result) {
    // The shared scene must stay in the application's coordinates. Translating it in place would
    // shift it again each time it is reused.
    auto copy = std::make_shared<Scene>(*result);
    copy->translate_all(in[0], in[1]);
    return copy;
  }
  return result;
}

// Builds the application's view and rebuilds from it. The arena is emptied first, so a tree is
// usable only until the next render, and the theme returns to its default, so the view must set
// its own theme each time.
Scene render(UiRuntime& rt, const FrameContext& ctx) {
  rt.arena.reset();
  rt.theme = UiTheme{};
  element::ElementCore tree = rt.app().view(rt.arena, ctx.width, ctx.height, rt.theme);
  // The old lists are passed on for their storage. Until the results are moved back, the runtime's
  // own region and focus lists are empty, and code called from rebuild must not rely on them.
  auto old_regions = std::move(rt.regions);
  auto old_focus = std::move(rt.focus_order);
  auto spare = std::move(rt.spare_commands);
  rt.regions.clear();
  rt.focus_order.clear();
  rt.spare_commands.clear();
  RebuildResult res = rebuild(rt, tree, ctx, std::move(old_regions), std::move(old_focus), std::move(spare));
  rt.regions = std::move(res.regions);
  rt.focus_order = std::move(res.focus_order);
  rt.observed_regions.assign(rt.hit_grid.observed.begin(), rt.hit_grid.observed.end());
  return std::move(res.scene);
}

// Ends a fade when its element is back or its time is up; an entry with duration 0 goes in the
// same rebuild that added it.
void retain_exiting(std::vector<ExitingEntry>& exiting, const IdSet& seen, float now) {
  std::erase_if(exiting, [&](const ExitingEntry& e) {
    return seen.contains(e.id) || now - e.start >= e.record.duration;
  });
}

// Lays out and lowers the tree into a new scene, regions and focus order, and brings the runtime's
// state in line with the elements seen on the way.
RebuildResult rebuild(UiRuntime& rt, element::ElementCore& tree, const FrameContext& ctx,
                      std::vector<hit::HitRegion> old_regions, std::vector<hit::FocusEntry> old_focus,
                      std::vector<SceneCommand> spare) {
  // 1. Clock.
  float dt = ctx.time - rt.last_time;
  // After 3 idle seconds the step is still only 0.1, so animations do not jump; a clock that
  // stands still or runs backwards gives 0.
  dt = dt > 0 ? std::min(dt, 0.1f) : 0.0f;
  rt.frame_dt = dt;
  rt.last_time = rt.now = ctx.time;
  // Minus infinity means no wake-up is due. Both this and the canvas flag have to be set anew
  // during each rebuild that still needs more frames.
  rt.wake_deadline = -std::numeric_limits<float>::infinity();
  rt.canvas_animating = false;
  // 2. Scroll animation, before the layout reads the offsets.
  animate_scroll_targets(rt);
  animate_scroll_momentum(rt);
  // 3. Whole-cell viewport: a change drops the caches and the selection.
  const std::pair<std::uint64_t, std::uint64_t> cells{whole_cells(ctx.width), whole_cells(ctx.height)};
  // Compared in whole cells: going from 80.4 to 80.9 keeps the caches and the selection, going to
  // 81 drops them.
  if (!rt.layout_size || *rt.layout_size != cells) {
    rt.layout_size = cells;
    rt.selection.reset();
    rt.layout_memo.clear();
    for (auto& [key, c] : rt.subtree_cache.entries)
      if (c.regions && c.lent_in != 0) rt.subtree_cache.retired.push_back(std::move(c.regions));  // the old regions borrow them
    rt.subtree_cache.entries.clear();
  }
  // 4. Layout.
  layout::Context lctx;
  lctx.runtime = &rt;
  // Layout calls back here for each scroll offset, which also stores the limits that the next
  // momentum step reads.
  lctx.resolve_scroll = &resolve_scroll_offset;
  lctx.terminal = ctx.terminal;
  lctx.memo = &rt.layout_memo;
  const Rect view{0, 0, ctx.width, ctx.height};
  layout::LayoutNode root = layout::layout_cached(tree, view, lctx);
  // 5-6. Lowering into the recycled lists.
  old_regions.clear();
  rt.subtree_cache.retired.clear();  // only the old regions borrowed from these
  old_focus.clear();
  spare.clear();
  lower::Lowerer l;
  l.seen.swap(rt.spare_ids);
  l.seen.clear();
  l.runtime = &rt;
  l.layout = &lctx;
  // The scene shown last, once nothing else holds it, gives its replayed commands back.
  if (rt.take_last_scene && rt.last_scene && rt.last_scene.use_count() == 1 && rt.last_scene_rebuild != 0) {
    l.previous = &const_cast<Scene&>(*rt.last_scene).commands;
    l.previous_rebuild = rt.last_scene_rebuild;
  }
  l.placed.swap(rt.spare_placed);
  l.placed.clear();
  l.now = ctx.time;
  l.snap = ctx.terminal;
  l.out.scene.commands = std::move(spare);
  l.out.scene.clear_colour = rt.theme.color(UiTheme::Background);
  l.out.regions = std::move(old_regions);
  l.out.focus_order = std::move(old_focus);
  // Already empty, unlike the sets above: the records are cleared before they go back to the spare
  // slot in step 8.
  l.transition_records.swap(rt.spare_transition_records);
  // A ghost is drawn in step 9 only from a snapshot made after this point, so an element that is
  // gone leaves none behind.
  rt.drag_snapshot.reset();
  rt.subtree_cache.previous_rebuild_start = rt.subtree_cache.rebuild_start;
  rt.subtree_cache.rebuild_start = rt.subtree_cache.clock;
  ++rt.subtree_cache.rebuilds;  // the theme may have changed: compared again on first use
  lower::lower_child(l, tree, root, 0, view, 1.0f);
  Scene& scene = l.out.scene;
  // 7. Exit fades of keyed transitions that disappeared, in the order they vanished.
  for (auto& [id, rec] : rt.transition_records) {
    if (l.seen.contains(id)) continue;
    // An id already fading keeps its entry and start time, so its fade is not restarted.
    if (std::any_of(rt.exiting.begin(), rt.exiting.end(), [&](const ExitingEntry& e) { return e.id == id; }))
      continue;
    rt.exiting.push_back(ExitingEntry{id, rec, rt.now});
  }
  retain_exiting(rt.exiting, l.seen, rt.now);
  for (const auto& e : rt.exiting) {
    // Keeps is_animating true until the last fade has run out.
    rt.wake_deadline = std::max(rt.wake_deadline, e.start + e.record.duration);
    const auto& anchor = e.record.anchor;
    // An entry anchored to another element that is fading too is not drawn on its own; one that is
    // its own anchor, or has none, is.
    const bool top = !anchor || *anchor == e.id ||
                     std::none_of(rt.exiting.begin(), rt.exiting.end(),
                                  [&](const ExitingEntry& x) { return x.id == *anchor; });
    if (!top) continue;
    float p = e.record.duration <= 0 ? 1.0f : std::clamp((rt.now - e.start) / e.record.duration, 0.0f, 1.0f);
    const float q = 1.0f - p;
    // This equals q cubed, so the fade is fast at first: halfway through, the opacity is 0.125.
    const float opacity = 1.0f - (1.0f - q * q * q);
    if (opacity > 0) {
      scene.push_opacity(opacity);
      // Cloned because the same record is drawn again in each rebuild until the fade ends.
      if (e.record.commands)
        for (const auto& c : *e.record.commands) scene.commands.push_back(c.clone());
      scene.pop_opacity();
    }
  }
  // 8.
  rt.transition_records.swap(l.transition_records);
  l.transition_records.clear();
  rt.spare_transition_records.swap(l.transition_records);
  // 9. Drag ghost.
  if (rt.drop_active && rt.press && rt.drag_snapshot && rt.press->drag_payload == rt.drag_snapshot->first) {
    scene.push_transform(gfx::scene::Affine{1, 0, 0, 1, rt.press->last.x - rt.press->start.x,
                                            rt.press->last.y - rt.press->start.y});
    scene.push_opacity(0.8f);
    for (const auto& c : *rt.drag_snapshot->second) scene.commands.push_back(c.clone());
    scene.pop_opacity();
    scene.pop_transform();
  }
  // 10. Focus: history, fallback, vanished capture and hover.
  if (rt.focused && l.seen.contains(*rt.focused)) {
    // Erasing before appending keeps each id in the history once, with the most recent at the
    // back; beyond 16 the oldest is dropped.
    std::erase(rt.focus_history, *rt.focused);
    rt.focus_history.push_back(*rt.focused);
    if (rt.focus_history.size() > 16) rt.focus_history.erase(rt.focus_history.begin());
  } else if (rt.focused) {
    // The focused element is gone, so the history is unwound to the latest one still present. With
    // A, B, C in it and both C and B gone, focus goes to A; if none is left, nothing is focused.
    rt.focused.reset();
    while (!rt.focus_history.empty()) {
      const std::uint64_t id = rt.focus_history.back();
      rt.focus_history.pop_back();
      if (l.seen.contains(id)) {
        // Moved on its own, like an autofocus: the press that removed the element (Enter on a
        // row's delete) or its repeat would otherwise act on the one focused before it.
        rt.move_focus_unasked(id);
        break;
      }
    }
  }
  if (rt.captured && !l.seen.contains(*rt.captured)) rt.captured.reset();
  if (rt.hovered && !l.seen.contains(*rt.hovered)) rt.hovered.reset();
  // 11-12.
  rt.prune(l.seen);
  rt.lowered_ids.swap(l.seen);
  rt.spare_ids.swap(l.seen);
  rt.spare_placed.swap(l.placed);
  // 13. Selection highlight.
  rt.selection_text.reset();
  if (!rt.selection) {
    rt.selection_done = false;
  } else {
    // Taken from the scene before the highlight is added, so the highlight does not influence the
    // text that is found.
    auto sel = layout::selection_text(scene, cells.first, cells.second, *rt.selection);
    auto colour = rt.theme.color(UiTheme::Accent);
    colour.a *= 0.35f;
    for (const auto& r : sel.rects) scene.fill_rect(r, colour);
    if (!sel.text.empty()) rt.selection_text = std::move(sel.text);
    // Cleared on first use, so a finished selection is copied once and not again in each rebuild
    // while it stays highlighted.
    if (rt.selection_done) {
      rt.selection_done = false;
      if (rt.selection_text) copy_selection(*rt.selection_text);
    }
  }
  // 14.
  hit::build_regions_into(rt.hit_grid, l.out.regions, ctx.width, ctx.height, l.out.regions_same);
  // The grid holds indexes into the region list, so it fits only the list of the same rebuild; the
  // number ties the two together.
  rt.hit_grid.made_in = rt.subtree_cache.rebuilds;
  return RebuildResult{std::move(l.out.scene), std::move(l.out.regions),
                       std::move(l.out.focus_order)};
}

// A region without a stored offset counts as unscrolled. needs_rebuild and notify_scroll_observers
// both compare this state, so they agree on what has changed.
element::ScrollState scroll_state_of(const UiRuntime& rt, const hit::HitRegion& r) {
  Offset2 off;
  if (auto it = rt.scroll_offsets.find(r.id); it != rt.scroll_offsets.end()) off = it->second;
  return element::ScrollState{off.x, off.y, r.content_w, r.content_h, r.rect.w, r.rect.h};
}

namespace {
// Exact comparison where a NaN differs.
bool same_state(const element::ScrollState& a, const element::ScrollState& b) {
  return a.offset_x == b.offset_x && a.offset_y == b.offset_y && a.content_w == b.content_w &&
         a.content_h == b.content_h && a.viewport_w == b.viewport_w && a.viewport_h == b.viewport_h;
}
}  // namespace

// True while the focus has changed or an observed region's scroll state differs from the one last
// reported. A region not reported before counts as changed.
bool needs_rebuild(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions) {
  if (rt.focused != rt.previous_focused) return true;
  auto changed = [&](const hit::HitRegion& r) {
    auto it = rt.scroll_observed.find(r.id);
    return it == rt.scroll_observed.end() || !same_state(it->second, scroll_state_of(rt, r));
  };
  // The stored indexes fit only the runtime's own list, hence the identity test; another list is
  // searched in full for observers.
  if (&regions == &rt.regions) {
    for (const std::uint32_t i : rt.observed_regions)
      if (i < regions.size() && changed(regions[i])) return true;
    return false;
  }
  for (const auto& r : regions) {
    if (!r.more().on_resize) continue;
    auto it = rt.scroll_observed.find(r.id);
    if (it == rt.scroll_observed.end() || !same_state(it->second, scroll_state_of(rt, r))) return true;
  }
  return false;
}

// Reports each observed region once per distinct state and returns the messages without applying
// them; frame passes them to the application.
std::vector<MsgBox> notify_scroll_observers(UiRuntime& rt, const std::vector<hit::HitRegion>& regions) {
  std::vector<MsgBox> out;
  auto notify = [&](const hit::HitRegion& r) {
    const auto state = scroll_state_of(rt, r);
    auto it = rt.scroll_observed.find(r.id);
    if (it != rt.scroll_observed.end() && same_state(it->second, state)) return;
    // Stored even if the callback yields no message; otherwise needs_rebuild would go on asking
    // for frames.
    rt.scroll_observed[r.id] = state;
    if (auto m = r.more().on_resize(state)) out.push_back(std::move(*m));
  };
  if (&regions == &rt.regions) {
    for (const std::uint32_t i : rt.observed_regions)
      if (i < regions.size()) notify(regions[i]);
    return out;
  }
  for (const auto& r : regions) {
    if (!r.more().on_resize) continue;
    const auto state = scroll_state_of(rt, r);
    auto it = rt.scroll_observed.find(r.id);
    if (it != rt.scroll_observed.end() && same_state(it->second, state)) continue;
    rt.scroll_observed[r.id] = state;
    if (auto m = r.more().on_resize(state)) out.push_back(std::move(*m));
  }
  return out;
}

// A hover fade rests at level 1, so any other level asks for more frames. Scroll targets and
// velocities erase their own entries on arrival, which ends their part.
bool is_animating(const UiRuntime& rt, float time) {
  if (rt.canvas_animating || time < rt.wake_deadline) return true;
  for (const auto& [id, level] : rt.hover_fades)
    if (level != 1.0f) return true;
  return !rt.scroll_targets.empty() || !rt.scroll_velocities.empty();
}

// Decides the offset used by this layout and, for a keyed element, stores it with its limits for
// the next animation step.
layout::ScrollOffset resolve_scroll_offset(void* runtime, const element::ElementCore& scroll, const Rect& rect,
                                           float content_w, float content_h) {
  auto& rt = *static_cast<UiRuntime*>(runtime);
  const float vx = rect.w, vy = rect.h;
  const float mx = std::max(content_w - vx, 0.0f), my = std::max(content_h - vy, 0.0f);
  Offset2 s;
  if (scroll.key)
    if (auto it = rt.scroll_offsets.find(*scroll.key); it != rt.scroll_offsets.end()) s = it->second;
  const auto* h = scroll.handlers.full();
  // The application's request counts only until the user has scrolled the element. Without a key
  // there is no such record, and the request applies each time.
  if (h && h->scroll_request && (!scroll.key || !rt.scrolled_ids.contains(*scroll.key))) {
    const auto& q = *h->scroll_request;
    Offset2 want = s;
    switch (q.kind) {
      case element::ScrollRequest::Offset:
        want = {q.a, q.b};
        break;
      case element::ScrollRequest::End:
        want = {s.x, my};
        break;
      case element::ScrollRequest::Reveal: {
        // Moves as little as needed. With a view of 10 at offset 5, an item at 3 gives 3, an item
        // of length 2 at 20 gives 22 - 10 = 12, and one at 8 leaves the offset alone.
        auto axis = [](float r0, float rw, float v, float cur) {
          if (r0 < cur) return r0;
          if (r0 + rw > v + cur) return r0 + rw - v;
          return cur;
        };
        want = {axis(q.a, q.c, vx, s.x), axis(q.b, q.d, vy, s.y)};
        break;
      }
      default:
        break;
    }
    s = {std::clamp(want.x, 0.0f, mx), std::clamp(want.y, 0.0f, my)};
  }
  // Requests are held within the exact range, but the stored offset may lie up to 4 beyond it, so
  // that a drag's overscroll survives layout. When content shrinks, the offset is cut to that
  // margin and the spring does the rest.
  const Offset2 res{std::clamp(s.x, -4.0f, mx + 4.0f), std::clamp(s.y, -4.0f, my + 4.0f)};
  if (scroll.key) {
    rt.scroll_offsets[*scroll.key] = res;
    rt.scroll_limits[*scroll.key] = Offset2{mx, my};
  }
  return {res.x, res.y};
}

// Installs nothing and always returns the error, so callers must handle the failure.
std::expected<void, std::string> install_apk() {
  return std::unexpected(std::string("APK installs are only available on Android"));
}

}  // namespace ui::runtime
