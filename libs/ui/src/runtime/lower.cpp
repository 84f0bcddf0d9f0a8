#include "ui/runtime/lower.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ui/layout/text.hpp"

namespace ui::runtime::lower {

using element::ElementCore;
using element::ElementKind;
using gfx::scene::Rgba;
using layout::LayoutNode;

namespace {

gfx::scene::Bounds bounds(const Rect& r) { return {r.x, r.y, r.w, r.h}; }

Rgba scaled(Rgba c, float a) {
  c.a *= a;
  return c;
}

std::uint64_t char_count(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::uint64_t text_length(const ElementCore& e) {
  if (auto* p = std::get_if<element::TextPayload>(&e.payload)) return char_count(p->text);
  if (auto* p = std::get_if<element::TextInputPayload>(&e.payload)) return char_count(p->value);
  if (auto* p = std::get_if<element::ButtonPayload>(&e.payload)) return char_count(p->label);
  if (auto* p = std::get_if<element::CheckboxPayload>(&e.payload)) return char_count(p->label);
  return 0;
}

// A container's children, read without the checked accessor's call (only containers come
// here); children still to be made are made now.
[[gnu::always_inline]] inline const element::ArenaList<ElementCore>& container_children(const ElementCore& e) {
  const auto* p = std::get_if<element::ContainerPayload>(&e.payload);
  if (p->pending.fill) [[unlikely]]
    return e.children_list();
  return p->children;
}

bool container_interactive(const ElementCore& e) {
  if (e.focusable) return true;
  if (e.handlers.click_only()) return true;
  const auto* h = e.handlers.full();
  if (!h) return false;
  return h->drag_payload || !h->key_bindings.empty() || h->on_pointer || h->on_drop || h->on_wheel || h->on_click ||
         h->on_outside_click;
}

float round_away(float v) { return std::round(v); }

// An element kind as one bit, for tests against several kinds at once.
constexpr std::uint32_t kind_bits(ElementKind k) noexcept { return std::uint32_t{1} << static_cast<unsigned>(k); }
static_assert(static_cast<unsigned>(ElementKind::Icon) < 32);

// mark_seen inline, for the walk that calls it once per element.
// The open recordings take their ids from the seen set's queue when they close.
[[gnu::always_inline]] inline void note_seen(IdSet& seen, std::uint64_t id) { seen.insert_later(id); }

// ---- the lowered-subtree cache, inside ----

// Something hovered, captured, focused, pressed or fading: only then can a list of ids touch
// the interaction (tested inline, before the call that searches the list).
[[gnu::always_inline]] inline bool interacting(const UiRuntime& rt) noexcept {
  return rt.hovered || rt.captured || rt.focused || rt.press || !rt.hover_fades.empty();
}
// The entry's id sieve, made on first need.
inline std::uint64_t sieve_of(CachedSubtree& c) noexcept {
  if (c.id_sieve == 0) c.id_sieve = id_sieve(*c.ids);
  return c.id_sieve;
}

// Whether regions replayed from the entry in this or the previous rebuild may still borrow its
// region list (the frame's regions of the rebuild before live until this one's lowering begins).
inline bool may_be_lent(const SubtreeCache& cache, const CachedSubtree& c) noexcept {
  return c.lent_in != 0 && c.lent_in >= cache.rebuilds;
}
// The entry's region list is about to be let go: kept until no replayed region borrows it.
inline void retire_regions(SubtreeCache& cache, CachedSubtree& c) {
  if (c.regions && may_be_lent(cache, c)) cache.retired.push_back(std::move(c.regions));
}

CachedSubtree* find_entry(SubtreeCache& cache, std::uint64_t key) {
  if (cache.entries.empty()) return nullptr;
  const auto it = cache.entries.find(key);
  return it == cache.entries.end() ? nullptr : &it->second;
}

// What a store knows of its key's entry: when valid, the entry (null: none) without a lookup.
struct EntryHint {
  bool valid = false;
  CachedSubtree* entry = nullptr;
};

// Id lists of finished recordings, for the next ones: a scrolling list records its rows anew
// every frame, each list as long as the last one of its key.
std::vector<std::vector<std::uint64_t>>& spare_id_lists() {
  thread_local std::vector<std::vector<std::uint64_t>> lists;
  return lists;
}
std::vector<std::uint64_t> take_id_list() {
  auto& spare = spare_id_lists();
  if (spare.empty()) return {};
  std::vector<std::uint64_t> ids = std::move(spare.back());
  spare.pop_back();
  ids.clear();
  return ids;
}
void give_id_list(std::vector<std::uint64_t> ids) {
  auto& spare = spare_id_lists();
  if (ids.capacity() != 0 && spare.size() < 64) spare.push_back(std::move(ids));
}

bool replay_entry(SubtreeCache& cache, CachedSubtree& c, UiRuntime& rt, const Rect& r, const Rect& clip, float opacity,
                  bool snap, std::int32_t layer, bool layer_exempt, LowerOutput& out, IdSet& seen,
                  Lowerer* l = nullptr);
void store_entry(SubtreeCache& cache, const UiRuntime& rt, SubtreeRecording rec, const Rect& rect, const Rect& clip,
                 float opacity, bool snap, std::int32_t layer, bool layer_exempt, const UiTheme& theme,
                 std::span<const SceneCommand> commands, std::span<const hit::HitRegion> regions,
                 std::span<const hit::FocusEntry> focus_entries, EntryHint hint);

}  // namespace

Rgba blend_over(Rgba c, Rgba b) noexcept {
  const float t = std::clamp(c.a, 0.0f, 1.0f);
  return Rgba{b.r * (1 - t) + c.r * t, b.g * (1 - t) + c.g * t, b.b * (1 - t) + c.b * t, 1.0f};
}

std::uint32_t to_rgb24(Rgba c) noexcept {
  auto ch = [](float v) { return static_cast<std::uint32_t>(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255.0f); };
  return ch(c.r) | ch(c.g) << 8 | ch(c.b) << 16;
}

float transition_start(UiRuntime& rt, float now, std::uint64_t id, float duration) {
  auto it = rt.transition_starts.find(id);
  if (it == rt.transition_starts.end())
    it = rt.transition_starts.emplace(id, rt.lowered_ids.contains(id) ? now - duration : now).first;
  rt.wake_deadline = std::max(rt.wake_deadline, it->second + duration);
  return it->second;
}

Rect animated_rect(const LayoutAnimation& a, float now, float duration) {
  if (duration <= 0) return a.to;
  const float p = std::clamp((now - a.start) / duration, 0.0f, 1.0f);
  const float u = 1 - p;
  const float q = 1 - u * u * u;
  return Rect{a.from.x + (a.to.x - a.from.x) * q, a.from.y + (a.to.y - a.from.y) * q,
              a.from.w + (a.to.w - a.from.w) * q, a.from.h + (a.to.h - a.from.h) * q};
}

void hover_overlay(UiRuntime& rt, Scene& scene, std::uint64_t id, const Rect& r, float radius, float opacity) {
  const float target = rt.hovered == id ? 1.0f : 0.0f;
  auto it = rt.hover_fades.find(id);
  const float current = it == rt.hover_fades.end() ? 0.0f : it->second;
  const float tau = target > current ? 0.04f : 0.12f;
  float g = current + (target - current) * (1.0f - std::exp(-rt.frame_dt / tau));
  if (std::fabs(target - g) < 0.004f) g = target;
  if (g > 0.004f) {
    rt.hover_fades[id] = g;
  } else if (it != rt.hover_fades.end()) {
    rt.hover_fades.erase(it);
  }
  const auto& theme = rt.theme;
  if (rt.press && rt.press->target == id && !rt.press->drag_started) {
    auto c = theme.color(UiTheme::PressedOverlay);
    scene.rounded_rect(bounds(r), scaled(c, opacity), radius);
  } else if (g > 0.004f) {
    auto c = theme.color(UiTheme::HoverOverlay);
    scene.rounded_rect(bounds(r), scaled(c, opacity * g), radius);
  }
}

void apply_focus_request(UiRuntime& rt, std::uint64_t id, std::uint64_t token, std::uint64_t length) {
  auto it = rt.focus_requests.find(id);
  const bool changed = it != rt.focus_requests.end() && it->second != token;
  rt.focus_requests[id] = token;
  if (changed) {
    rt.move_focus_unasked(id);
    rt.carets[id] = length;
    rt.anchors.erase(id);
  }
}

namespace {

// Most regions (text, spacers, scroll containers) carry no message, binding or callable and take
// no place in the focus order: only their place and kind are filled in, inline in the walk.
[[gnu::always_inline]] inline bool plain_region(const ElementCore& e, hit::HitKind kind) noexcept {
  using hit::HitKind;
  return !e.handlers && kind != HitKind::Button && kind != HitKind::Checkbox && kind != HitKind::TextInput &&
         !(kind == HitKind::Box && e.focusable) && !std::holds_alternative<element::ButtonPayload>(e.payload) &&
         !std::holds_alternative<element::CheckboxPayload>(e.payload);
}
[[gnu::always_inline]] inline void fill_region(hit::HitRegion& r, Lowerer& l, const ElementCore& e, std::uint64_t id,
                                               const Rect& visible, hit::HitKind kind, float content_w,
                                               float content_h) noexcept {
  r.id = id;
  r.rect = visible;
  r.layer = l.layer;
  r.content_w = content_w;
  r.content_h = content_h;
  r.font = e.font.value_or(0);
  r.layer_exempt = l.layer_exempt;
  r.focusable = e.focusable;
  r.kind = kind;
  // A scroll container without drawn bars has no thumb to press: its edge column is content.
  if (kind == hit::HitKind::Scroll)
    if (const auto* p = std::get_if<element::ScrollPayload>(&e.payload)) r.scrollbars_hidden = p->hide_scrollbars;
}
// Compared with the grid's record while the newest region is at hand, so that the grid's build
// need not compare the unchanged run of regions again.
[[gnu::always_inline]] inline void note_if_same_as_built(Lowerer& l, const hit::HitRegion& r) noexcept {
  const std::size_t idx = l.out.regions.size() - 1;
  if (l.out.regions_same == idx && hit::same_as_built(l.runtime->hit_grid, r, idx)) ++l.out.regions_same;
}
void register_any_region(Lowerer& l, const ElementCore& e, std::uint64_t id, const Rect& visible, hit::HitKind kind,
                         float content_w, float content_h);
[[gnu::always_inline]] inline void register_region(Lowerer& l, const ElementCore& e, std::uint64_t id,
                                                   const Rect& visible, hit::HitKind kind, float content_w,
                                                   float content_h) {
  if (plain_region(e, kind)) {
    hit::HitRegion& r = l.out.regions.emplace_back();
    fill_region(r, l, e, id, visible, kind, content_w, content_h);
    note_if_same_as_built(l, r);
  } else {
    register_any_region(l, e, id, visible, kind, content_w, content_h);
  }
}

[[gnu::noinline]] void register_any_region(Lowerer& l, const ElementCore& e, std::uint64_t id, const Rect& visible,
                                           hit::HitKind kind, float content_w, float content_h) {
  using hit::HitKind;
  hit::HitRegion& r = l.out.regions.emplace_back();  // filled in place: the record is large
  const bool enabled = !e.disabled;
  if (enabled && (kind == HitKind::Button || kind == HitKind::Checkbox || kind == HitKind::TextInput ||
                  (kind == HitKind::Box && e.focusable))) {
    l.out.focus_order.push_back(hit::FocusEntry{id, l.layer});
    r.in_focus_order = true;
  }
  auto clone = [](const element::OptMsg& m) -> element::OptMsg {
    if (!m) return std::nullopt;
    return element::OptMsg(std::in_place, m->clone());
  };
  // The extras are made only for an element that has one of them.
  hit::RegionExtras* x = nullptr;
  hit::Shared<hit::RegionExtras> made;
  auto extras = [&]() -> hit::RegionExtras& {
    if (!x) {
      made.emplace();
      x = const_cast<hit::RegionExtras*>(&*made);  // not shared yet
    }
    return *x;
  };
  auto shared = [](const element::OptMsg& m) -> hit::SharedMsg {
    if (!m) return std::nullopt;
    return hit::SharedMsg(std::in_place, m->clone());
  };
  if (const auto* c = e.handlers.click_only()) {
    if (enabled) r.click = shared(*c);
  } else if (const auto* h = e.handlers.full()) {
    if (enabled) {
      if (h->drag_payload) extras().drag_payload = h->drag_payload;
      if (const auto& kept = h->key_bindings.shared()) {
        if (!kept->empty()) extras().key_bindings = hit::SharedBindings(kept);
      } else if (!h->key_bindings.empty()) {
        std::vector<element::KeyBinding> bindings;
        bindings.reserve(h->key_bindings.size());
        for (const auto& b : h->key_bindings) bindings.push_back(element::KeyBinding{b.key, b.message.clone()});
        extras().key_bindings = hit::SharedBindings(std::move(bindings));
      }
      r.click = shared(h->on_click);
      if (h->on_secondary) extras().secondary = clone(h->on_secondary);
      if (h->on_secondary_at) extras().on_secondary_at = h->on_secondary_at;
      if (h->on_input) extras().on_input = h->on_input;
      if (h->on_file_drop) extras().on_file_drop = h->on_file_drop;
      if (h->on_drop) extras().on_drop = h->on_drop;
    }
    if (h->on_focus) extras().focus = clone(h->on_focus);
    if (h->on_blur) extras().blur = clone(h->on_blur);
    if (h->on_outside_click) extras().outside_click = shared(h->on_outside_click);
    if (h->on_pointer) extras().on_pointer = h->on_pointer;
    if (h->on_wheel) extras().on_wheel = h->on_wheel;
    if (h->on_resize) extras().on_resize = h->on_resize;
    r.blur_on_escape = h->blur_on_escape;
    r.cursor = h->cursor.value_or(hit::kNoCursor);
  }
  if (enabled) {
    if (auto* p = std::get_if<element::ButtonPayload>(&e.payload)) r.click.emplace(p->message.clone());
    if (auto* p = std::get_if<element::CheckboxPayload>(&e.payload)) r.click.emplace(p->message.clone());
  }
  if (kind == HitKind::TextInput) {
    if (auto* p = std::get_if<element::TextInputPayload>(&e.payload)) {
      auto& xs = extras();
      xs.text = std::string(p->value);
      r.multiline = p->multiline;
      r.submit_on_enter = p->submit_on_enter;
      xs.mask = p->mask;
      if (enabled) xs.on_change = p->on_change;
    }
    if (l.input_view) {
      auto& xs = extras();
      xs.first_char = l.input_view->first;
      xs.first_row = l.input_view->second;
    }
  }
  if (made) r.extras = std::move(made);
  fill_region(r, l, e, id, visible, kind, content_w, content_h);
  note_if_same_as_built(l, r);
}
}  // namespace

namespace {

// The drawing of an element being dragged (its commands from s on), for the drag ghost.
[[gnu::noinline]] void take_drag_snapshot(UiRuntime& rt, const ElementCore& e, const std::vector<SceneCommand>& cmds,
                                          std::size_t s) {
  const auto* h = e.handlers.full();
  if (!e.disabled && rt.press && rt.press->drag_payload == h->drag_payload && cmds.size() > s) {
    auto list = std::make_shared<std::vector<SceneCommand>>();
    for (std::size_t i = s; i < cmds.size(); ++i) list->push_back(cmds[i].clone());
    rt.drag_snapshot = std::make_pair(*h->drag_payload, CommandList(std::move(list)));
  }
}
inline void keep_drag_snapshot(UiRuntime& rt, const ElementCore& e, const std::vector<SceneCommand>& cmds,
                               std::size_t s) {
  if (const auto* h = e.handlers.full(); h && h->drag_payload) take_drag_snapshot(rt, e, cmds, s);
}

// Commands from index s on were taken back: the replays that put them there no longer say where
// their copies lie.
[[gnu::noinline]] void forget_placed(Lowerer& l, std::size_t s) {
  SubtreeCache& cache = l.runtime->subtree_cache;
  while (!l.placed.empty() && l.placed.back().second >= s) {
    const auto [key, at] = l.placed.back();
    l.placed.pop_back();
    if (CachedSubtree* e = find_entry(cache, key); e && e->commands_in == cache.rebuilds && e->commands_at == at)
      e->commands_in = 0;
  }
}
inline void took_back(Lowerer& l, std::size_t s) {
  if (!l.placed.empty() && l.placed.back().second >= s) forget_placed(l, s);
}

// Whether n is a keyed Row or Column's node that the layout memo gave without its children
// (they were not made then) while the element has children to draw.
inline bool lacks_child_nodes(const ElementCore& e, const LayoutNode& n) {
  return n.children.empty() && e.cache_key && (e.kind == ElementKind::Row || e.kind == ElementKind::Column) &&
         !e.children_list().empty();
}

// Such an element's whole layout: from the memo, else laid out afresh in the same rectangle.
[[gnu::noinline, gnu::cold]] LayoutNode full_layout(Lowerer& l, const ElementCore& e, const LayoutNode& n) {
  const layout::Context ctx = l.layout ? *l.layout : layout::Context{};
  if (ctx.memo) {
    if (auto hit = ctx.memo->lookup(*e.cache_key, n.rect, ctx.terminal); hit && !hit->children.empty())
      return std::move(*hit);
  }
  return layout::layout_node(e, n.rect, ctx);
}

// A cached element that did not replay: lowered inside a recording, stored, then culled as
// lower_child does. found: the key's entry, looked up by the replay attempt.
[[gnu::noinline]] void record_cached(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t derived,
                                     const Rect& clip, float opacity, CachedSubtree* found) {
  if (lacks_child_nodes(e, n)) [[unlikely]] {
    const LayoutNode full = full_layout(l, e, n);
    record_cached(l, e, full, derived, clip, opacity, found);
    return;
  }
  UiRuntime& rt = *l.runtime;
  SubtreeCache& cache = rt.subtree_cache;
  const std::uint64_t id = e.key.value_or(derived);
  const std::size_t s = l.out.scene.commands.size();
  SubtreeRecording rec;
  rec.key = *e.cache_key;
  rec.ids = take_id_list();
  // Room for the ids of the key's last recording: a list grown id by id is copied many times.
  if (found) rec.ids.reserve(found->ids->size());
  rec.commands_start = s;
  rec.regions_start = l.out.regions.size();
  rec.focus_start = l.out.focus_order.size();
  rec.seen_start = l.seen.queued();
  rec.seen_resets = l.seen.queue_resets();
  l.recordings.push_back(std::move(rec));
  const std::uint64_t clock = cache.clock;
  lower_element(l, e, n, id, clip, opacity);
  rec = std::move(l.recordings.back());
  l.recordings.pop_back();
  // The ids lowered or replayed inside, the element's own first. Should the queue have been
  // entered meanwhile (nothing in the lowering asks the seen set), they are not known: a
  // recording that is not poisoned is then not stored, as one touching the interaction.
  const bool ids_known = l.seen.queue_resets() == rec.seen_resets;
  if (ids_known) {
    const auto ids = l.seen.queued_since(rec.seen_start);
    rec.ids.assign(ids.begin(), ids.end());
  }
  const auto& cmds = l.out.scene.commands;
  const std::size_t r0 = rec.regions_start, f0 = rec.focus_start;
  // The entry found stands while no keyed element inside was met (each one ticks the clock):
  // only their stores add or remove entries.
  const EntryHint hint{clock == cache.clock, found};
  if (ids_known || rec.poisoned)
    store_entry(cache, rt, std::move(rec), n.rect, clip, opacity, l.snap, l.layer, l.layer_exempt, rt.theme,
                std::span<const SceneCommand>(cmds).subspan(s),
                std::span<const hit::HitRegion>(l.out.regions).subspan(r0),
                std::span<const hit::FocusEntry>(l.out.focus_order).subspan(f0), hint);
  auto& all = l.out.scene.commands;
  if (all.size() > s) {
    const Rect a = intersect(n.rect, clip);
    if (a.w <= 0 || a.h <= 0) {
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(s), all.end());
      took_back(l, s);
    }
  }
  keep_drag_snapshot(rt, e, all, s);
}

// lower_child for an element with a cache key and no transition: the key's entry is looked up
// once, for the replay, the room of the recording and the store. A replay, what most such
// elements of a long list take, costs this small function's frame only.
[[gnu::noinline]] void lower_child_cached(Lowerer& l, const ElementCore& e, const LayoutNode& n,
                                          std::uint64_t derived, const Rect& clip, float opacity) {
  SubtreeCache& cache = l.runtime->subtree_cache;
  ++cache.clock;
  CachedSubtree* const found = find_entry(cache, *e.cache_key);
  if (found && replay_entry(cache, *found, *l.runtime, n.rect, clip, opacity, l.snap, l.layer, l.layer_exempt, l.out,
                            l.seen, &l))
    return;
  record_cached(l, e, n, derived, clip, opacity, found);
}

// What a keyed transition drew, as its record keeps it for an exit fade: the rebuild before's list
// when it drew the same (a highlight at rest, most frames), else a copy. Images are always copied
// (equal ones only share an id and generation).
CommandList record_commands(const UiRuntime& rt, std::uint64_t id, std::span<const SceneCommand> drawn) {
  for (const auto& [rid, rec] : rt.transition_records) {
    if (rid != id) continue;
    if (rec.commands && rec.commands->size() == drawn.size() &&
        std::equal(drawn.begin(), drawn.end(), rec.commands->begin(), [](const SceneCommand& a, const SceneCommand& b) {
          return a.kind() != gfx::scene::CommandKind::Image && a == b;
        }))
      return rec.commands;
    break;
  }
  auto list = std::make_shared<std::vector<SceneCommand>>();
  list->reserve(drawn.size());
  for (const auto& c : drawn) list->push_back(c.clone());
  return list;
}

// lower_child for every element, transitions included: kept apart from the short path the other
// elements take, which then needs no room for the transition's state.
[[gnu::noinline]] void lower_child_any(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t derived,
                                       const Rect& clip, float opacity) {
  UiRuntime& rt = *l.runtime;
  if (!e.transition() && e.cache_key && rt.subtree_cache.enabled) {
    lower_child_cached(l, e, n, derived, clip, opacity);
    return;
  }
  if (lacks_child_nodes(e, n)) [[unlikely]] {
    const LayoutNode full = full_layout(l, e, n);
    lower_child_any(l, e, full, derived, clip, opacity);
    return;
  }
  const std::uint64_t id = e.key.value_or(derived);
  const std::size_t s = l.out.scene.commands.size();
  Rect animated = n.rect;
  bool anchor_changed = false;
  std::optional<std::uint64_t> anchor_before = l.transition_anchor;
  if (const std::optional<float>& transition = e.transition()) {
    const float duration = *transition;
    if (e.key) {
      l.transition_anchor = *e.key;
      anchor_changed = true;
    }
    float px = n.rect.x, py = n.rect.y;
    if (e.transition_offset()) {
      const float start = transition_start(rt, l.now, id, duration);
      const float t = duration <= 0 ? 1.0f : std::clamp((l.now - start) / duration, 0.0f, 1.0f);
      const float u = 1 - t;
      px += e.transition_offset()->x * u * u * u;
      py += e.transition_offset()->y * u * u * u;
    }
    float zw = n.rect.w, zh = n.rect.h;
    if (e.key) {
      auto [it, fresh] = rt.layout_animations.try_emplace(*e.key, LayoutAnimation{n.rect, n.rect});
      LayoutAnimation& a = it->second;
      if (!(a.to == n.rect)) {
        a.from = animated_rect(a, l.now, duration);
        a.to = n.rect;
        a.start = l.now;
      }
      const Rect r = animated_rect(a, l.now, duration);
      if (std::isfinite(a.start)) rt.wake_deadline = std::max(rt.wake_deadline, a.start + duration);
      px += r.x - n.rect.x;
      py += r.y - n.rect.y;
      zw = r.w;
      zh = r.h;
    }
    animated = Rect{px, py, zw, zh};
    if (std::fabs(px - n.rect.x) <= 0.01f && std::fabs(py - n.rect.y) <= 0.01f && std::fabs(zw - n.rect.w) <= 0.01f &&
        std::fabs(zh - n.rect.h) <= 0.01f) {
      lower_element(l, e, n, id, clip, opacity);
    } else if (e.kind == ElementKind::Spacer) {
      LayoutNode moved{{}, animated, n.content_w, n.content_h};
      lower_element(l, e, moved, id, clip, opacity);
    } else {
      l.out.scene.push_transform(
          gfx::scene::Affine{1, 0, 0, 1, round_away(px - n.rect.x), round_away(py - n.rect.y)});
      lower_element(l, e, n, id, clip, opacity);
      l.out.scene.pop_transform();
    }
  } else {
    lower_element(l, e, n, id, clip, opacity);
  }
  auto& cmds = l.out.scene.commands;
  if (cmds.size() > s) {  // most elements outside the clip drew nothing to take back
    const Rect a = intersect(n.rect, clip), b = intersect(animated, clip);
    if ((a.w <= 0 || a.h <= 0) && (b.w <= 0 || b.h <= 0)) {
      cmds.erase(cmds.begin() + static_cast<std::ptrdiff_t>(s), cmds.end());
      took_back(l, s);
    }
  }
  if (anchor_changed) {
    l.transition_anchor = anchor_before;
    if (cmds.size() > s) {
      TransitionRecord rec{anchor_before,
                           record_commands(rt, id, std::span<const SceneCommand>(cmds.data() + s, cmds.size() - s)),
                           *e.transition()};
      auto it = std::find_if(l.transition_records.begin(), l.transition_records.end(),
                             [&](const auto& p) { return p.first == id; });
      if (it != l.transition_records.end()) {
        it->second = std::move(rec);
      } else {
        l.transition_records.emplace_back(id, std::move(rec));
      }
    }
  }
  keep_drag_snapshot(rt, e, cmds, s);
}

}  // namespace

namespace {
bool lower_element_overlapping(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t id,
                               const Rect& clip, float opacity);
// lower_child in the walk over an element's children: one call per element instead of two.
[[gnu::always_inline]] inline void lower_child_here(Lowerer& l, const ElementCore& e, const LayoutNode& n,
                                                    std::uint64_t derived, const Rect& clip, float opacity) {
  UiRuntime& rt = *l.runtime;
  if (e.transition()) {
    lower_child_any(l, e, n, derived, clip, opacity);
    return;
  }
  if (e.cache_key) {
    if (rt.subtree_cache.enabled) {
      lower_child_cached(l, e, n, derived, clip, opacity);
      return;
    }
    if (lacks_child_nodes(e, n)) [[unlikely]] {
      lower_child_any(l, e, n, derived, clip, opacity);
      return;
    }
  }
  const std::uint64_t id = e.key.value_or(derived);
  auto& cmds = l.out.scene.commands;
  const std::size_t s = cmds.size();
  const bool overlaps = lower_element_overlapping(l, e, n, id, clip, opacity);
  // Most elements outside the clip drew nothing to take back.
  if (!overlaps && cmds.size() > s) {
    cmds.erase(cmds.begin() + static_cast<std::ptrdiff_t>(s), cmds.end());
    took_back(l, s);
  }
  keep_drag_snapshot(rt, e, cmds, s);
}
}  // namespace

void lower_child(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t derived, const Rect& clip,
                 float opacity) {
  lower_child_here(l, e, n, derived, clip, opacity);
}

namespace {
bool lower_rich(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t id, const Rect& clip,
                float opacity, std::uint32_t kind_bit);

// lower_child and lower_element for a Text or Spacer without extras, handlers or a cache key:
// the same drawing and region. Nothing is culled after it: it draws only when it is visible.
[[gnu::always_inline]] inline void lower_plain_leaf(Lowerer& l, const ElementCore& e, const LayoutNode& n,
                                                    std::uint64_t id, const Rect& clip, float opacity) {
  using hit::HitKind;
  note_seen(l.seen, id);
  const Rect v = intersect(n.rect, clip);
  const float alpha = opacity * e.opacity.value_or(1.0f);
  const bool hidden = !(v.w > 0 && v.h > 0);
  if (!hidden) {
    Scene& scene = l.out.scene;
    if (e.background) scene.rounded_rect(bounds(n.rect), scaled(*e.background, alpha), e.radius);
    if (e.focusable && l.runtime->focused == id)
      scene.border(bounds(n.rect), scaled(l.runtime->theme.color(UiTheme::Accent), alpha), e.radius);
  }
  if (e.kind == ElementKind::Text) {
    if (!hidden) widgets::draw_text(l, e, n.rect, clip, alpha);
    register_region(l, e, id, v, HitKind::Text, n.rect.w, n.rect.h);
  } else {
    register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
  }
}
}  // namespace

void lower_element(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t id, const Rect& clip,
                   float opacity) {
  lower_element_overlapping(l, e, n, id, clip, opacity);
}

namespace {
// lower_element, telling whether the element's rectangle overlaps the clip (the intersection has
// width and height above 0, as lower_child's culling tests it): computed here anyway.
bool lower_element_overlapping(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t id,
                               const Rect& clip, float opacity) {
  using hit::HitKind;
  UiRuntime& rt = *l.runtime;
  Scene& scene = l.out.scene;
  note_seen(l.seen, id);
  const std::uint32_t kind_bit = kind_bits(e.kind);
  // Most elements of a long list are plain containers, texts and spacers without handlers or
  // out-of-line styling: no transition, shadow or border, no focus request or hover fade, never
  // per-frame state. They take a short way with the same drawing and regions.
  constexpr std::uint32_t kPlainKinds = kind_bits(ElementKind::Column) | kind_bits(ElementKind::Row) |
                                        kind_bits(ElementKind::Wrap) | kind_bits(ElementKind::Text) |
                                        kind_bits(ElementKind::Spacer);
  if ((kind_bit & kPlainKinds) && !e.extras && !e.handlers) {
    const Rect v = intersect(n.rect, clip);
    const float alpha = opacity * e.opacity.value_or(1.0f);
    const bool hidden = !(v.w > 0 && v.h > 0);
    if (!hidden) {
      if (e.background) scene.rounded_rect(bounds(n.rect), scaled(*e.background, alpha), e.radius);
      if (e.focusable && rt.focused == id)
        scene.border(bounds(n.rect), scaled(rt.theme.color(UiTheme::Accent), alpha), e.radius);
    }
    if (e.kind == ElementKind::Text) {
      if (!hidden) widgets::draw_text(l, e, n.rect, clip, alpha);
      register_region(l, e, id, v, HitKind::Text, n.rect.w, n.rect.h);
    } else if (e.kind == ElementKind::Spacer) {
      register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
    } else {
      if (e.focusable) register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
      const auto& kids = container_children(e);
      const std::size_t count = std::min(kids.size(), n.children.size());
      for (std::size_t k = 0; k < count; ++k) {
        const ElementCore& c = kids[k];
        // A plain text or spacer (the leaves of most rows) is lowered here, without a call.
        if (!c.cache_key && !c.handlers && !c.extras &&
            (kind_bits(c.kind) & (kind_bits(ElementKind::Text) | kind_bits(ElementKind::Spacer)))) {
          lower_plain_leaf(l, c, n.children[k], c.key ? *c.key : child_id(id, k), clip, alpha);
        } else {
          lower_child_here(l, c, n.children[k], child_id(id, k), clip, alpha);
        }
      }
    }
    return !(v.w <= 0 || v.h <= 0);
  }
  return lower_rich(l, e, n, id, clip, opacity, kind_bit);
}
}  // namespace

namespace {
// lower_element for every element not taking the short way: kept out of it, so that the short
// way, taken by most elements of a long list, sets up a small frame.
[[gnu::noinline]] bool lower_rich(Lowerer& l, const ElementCore& e, const LayoutNode& n, std::uint64_t id,
                                  const Rect& clip, float opacity, std::uint32_t kind_bit) {
  using hit::HitKind;
  UiRuntime& rt = *l.runtime;
  Scene& scene = l.out.scene;
  const std::optional<float>& transition = e.transition();
  // What depends on per-frame state is never stored: layers from the frame's counter, carets,
  // scroll offsets, painters and transitions.
  constexpr std::uint32_t kPerFrame =
      kind_bits(ElementKind::Stack) | kind_bits(ElementKind::TextInput) | kind_bits(ElementKind::Scroll) |
      kind_bits(ElementKind::Canvas);
  if (!l.recordings.empty() && (transition || (kind_bit & kPerFrame)))
    for (auto& rec : l.recordings) rec.poisoned = true;
  float f = 1;
  if (transition) {
    const float duration = *transition;
    const float start = transition_start(rt, l.now, id, duration);
    f = duration <= 0 ? 1.0f : std::clamp((l.now - start) / duration, 0.0f, 1.0f);
  }
  const Rect v = intersect(n.rect, clip);
  const bool focused = rt.focused == id;
  const float alpha = opacity * f * e.opacity.value_or(1.0f);
  const auto* h = e.handlers.full();
  if (h && h->autofocus && !rt.lowered_ids.contains(id)) {
    rt.move_focus_unasked(id);
    rt.carets[id] = text_length(e);
  }
  if (h && h->focus_request) apply_focus_request(rt, id, *h->focus_request, text_length(e));

  // Without a transition of its own, an element outside its clip has every command it appends
  // removed again by lower_child; widgets with nothing to remember need not draw at all.
  const bool hidden = !transition && !(v.w > 0 && v.h > 0);
  constexpr std::uint32_t kUndecorated = kind_bits(ElementKind::Stack) | kind_bits(ElementKind::Button) |
                                         kind_bits(ElementKind::Checkbox) | kind_bits(ElementKind::TextInput);
  const bool decorated = !(kind_bit & kUndecorated);
  // A hidden element's drawing would be culled at once (its hover fade is still stepped).
  if (decorated) {
    if (!hidden && e.shadow())
      scene.shadow(bounds(n.rect), scaled(e.shadow()->color, alpha), e.radius, e.shadow()->blur, e.shadow()->offset_x,
                   e.shadow()->offset_y);
    if (!hidden && e.background) scene.rounded_rect(bounds(n.rect), scaled(*e.background, alpha), e.radius);
    if (e.handlers.has_click() && !e.disabled) hover_overlay(rt, scene, id, n.rect, e.radius, alpha);
    if (hidden) {
    } else if (focused && e.focusable) {
      scene.border(bounds(n.rect), scaled(rt.theme.color(UiTheme::Accent), alpha), e.radius);
    } else if (e.border()) {
      scene.border(bounds(n.rect), scaled(*e.border(), alpha), e.radius);
    }
  }
  auto lower_children = [&](const Rect& child_clip) {
    // Only containers come here: their children read without the checked accessor's call.
    const auto& kids = container_children(e);
    const std::size_t count = std::min(kids.size(), n.children.size());
    for (std::size_t k = 0; k < count; ++k)
      lower_child_here(l, kids[k], n.children[k], child_id(id, k), child_clip, alpha);
  };
  switch (e.kind) {
    case ElementKind::Column:
    case ElementKind::Row:
    case ElementKind::Wrap:
      if (container_interactive(e)) register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
      lower_children(clip);
      break;
    case ElementKind::Stack: {
      const std::int32_t layer = l.layer;
      const bool exempt = l.layer_exempt;
      const auto& kids = e.children_list();
      const std::size_t count = std::min(kids.size(), n.children.size());
      for (std::size_t k = 0; k < count; ++k) {
        if (k >= 1) l.layer = ++l.layer_counter;
        l.layer_exempt = exempt || kids[k].floating;
        lower_child(l, kids[k], n.children[k], child_id(id, k), clip, alpha);
      }
      l.layer = layer;
      l.layer_exempt = exempt;
      break;
    }
    case ElementKind::Text:
      if (!hidden) widgets::draw_text(l, e, n.rect, clip, alpha);
      register_region(l, e, id, v, HitKind::Text, n.rect.w, n.rect.h);
      break;
    case ElementKind::Spans:
      if (!hidden) widgets::draw_spans(l, e, n.rect, clip, alpha);
      register_region(l, e, id, v, HitKind::Text, n.rect.w, n.rect.h);
      break;
    case ElementKind::Button:
      if (!hidden) widgets::draw_button(l, e, id, n.rect, alpha);
      register_region(l, e, id, v, HitKind::Button, n.rect.w, n.rect.h);
      break;
    case ElementKind::Checkbox:
      if (!hidden) widgets::draw_checkbox(l, e, id, n.rect, alpha);
      register_region(l, e, id, v, HitKind::Checkbox, n.rect.w, n.rect.h);
      break;
    case ElementKind::TextInput:
      l.input_view.reset();
      widgets::draw_text_input(l, e, id, n.rect, alpha, focused);
      register_region(l, e, id, v, HitKind::TextInput, n.rect.w, n.rect.h);
      break;
    case ElementKind::Scroll: {
      register_region(l, e, id, v, HitKind::Scroll, n.content_w, n.content_h);
      const auto& p = std::get<element::ScrollPayload>(e.payload);
      if (p.child && !n.children.empty()) {
        scene.push_clip(bounds(n.rect));
        lower_child(l, *p.child, n.children[0], child_id(id, 0), v, alpha);
        scene.pop_clip();
      }
      if (!p.hide_scrollbars) widgets::draw_scrollbars(l, e, id, n, alpha);
      break;
    }
    case ElementKind::Spacer:
      register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
      break;
    case ElementKind::Canvas: {
      const auto& p = std::get<element::CanvasPayload>(e.payload);
      if (!p.static_content) rt.canvas_animating = true;
      scene.push_clip(bounds(n.rect));
      scene.push_transform(gfx::scene::Affine{2, 0, 0, 1, n.rect.x, n.rect.y});
      if (p.painter) p.painter(scene, n.rect.w / 2, n.rect.h, l.now);
      scene.pop_transform();
      scene.pop_clip();
      register_region(l, e, id, v, HitKind::Canvas, n.rect.w, n.rect.h);
      break;
    }
    case ElementKind::Image: {
      const auto& p = std::get<element::ImagePayload>(e.payload);
      const float pw = static_cast<float>(p.pixel_width), ph = static_cast<float>(p.pixel_height);
      if (n.rect.h * 16 > 0 && n.rect.w * 8 > 0 && pw > 0 && ph > 0) {
        const float scale = std::min(8 * n.rect.w / pw, 16 * n.rect.h / ph);
        const float w = pw * scale / 8, hh = ph * scale / 16;
        const gfx::scene::Bounds d{n.rect.x + (n.rect.w - w) / 2, n.rect.y + (n.rect.h - hh) / 2, w, hh};
        if (alpha < 1) {
          scene.push_opacity(alpha);
          scene.image(d, p.image);
          scene.pop_opacity();
        } else {
          scene.image(d, p.image);
        }
      }
      register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
      break;
    }
    case ElementKind::Icon:
      if (!hidden) widgets::draw_icon(l, e, n.rect, alpha);
      register_region(l, e, id, v, HitKind::Box, n.rect.w, n.rect.h);
      break;
  }
  return !(v.w <= 0 || v.h <= 0);
}
}  // namespace

// ---- the lowered-subtree cache ----

std::uint64_t id_sieve(std::span<const std::uint64_t> ids) noexcept {
  std::uint64_t sieve = 0;
  for (const std::uint64_t id : ids) sieve |= std::uint64_t{1} << (id & 63);
  return sieve;
}

bool touches_interaction(const UiRuntime& rt, std::span<const std::uint64_t> ids) {
  return touches_interaction(rt, ids, ~std::uint64_t{0});
}

bool touches_interaction(const UiRuntime& rt, std::span<const std::uint64_t> ids, std::uint64_t ids_sieve) {
  if (ids.empty()) return false;
  // Nothing hovered, captured, focused, pressed or fading (most frames of a long list).
  if (!rt.hovered && !rt.captured && !rt.focused && !rt.press && rt.hover_fades.empty()) return false;
  // The ids that count are few: gathered first, so that each id of a long list costs compares
  // only (and nothing at all while nothing is hovered, focused, captured or pressed).
  constexpr std::size_t kFew = 16;
  std::uint64_t few[kFew];
  std::size_t n = 0;
  for (const auto& o : {rt.hovered, rt.captured, rt.focused, rt.press ? rt.press->target : std::nullopt})
    if (o) few[n++] = *o;
  bool many = false;
  for (const auto& [id, level] : rt.hover_fades) {
    if (!(level > 0.004f)) continue;
    if (n == kFew) {
      many = true;
      break;
    }
    few[n++] = id;
  }
  if (many) {
    for (std::uint64_t id : ids) {
      if (rt.hovered == id || rt.captured == id || rt.focused == id || (rt.press && rt.press->target == id))
        return true;
      auto it = rt.hover_fades.find(id);
      if (it != rt.hover_fades.end() && it->second > 0.004f) return true;
    }
    return false;
  }
  // An id none of whose low six bits the list's sieve has is not in the list.
  for (std::size_t k = 0; k < n; ++k)
    if (((ids_sieve >> (few[k] & 63)) & 1) && std::find(ids.begin(), ids.end(), few[k]) != ids.end()) return true;
  return false;
}

bool themes_equal(const UiTheme& a, const UiTheme& b) noexcept {
  // A colour's four channels in one compare (NaN equals nothing, as with ==) and no early exit:
  // the themes are compared every rebuild and are nearly always equal.
  using F4 = float __attribute__((vector_size(16)));
  using I4 = std::int32_t __attribute__((vector_size(16)));
  static_assert(sizeof(gfx::scene::Rgba) == sizeof(F4));
  I4 same = {-1, -1, -1, -1};
  for (std::size_t i = 0; i < UiTheme::kColors; ++i) {
    F4 x, y;
    std::memcpy(&x, &a.colors[i], sizeof x);
    std::memcpy(&y, &b.colors[i], sizeof y);
    same &= x == y;
  }
  return a.radius == b.radius && (same[0] & same[1] & same[2] & same[3]) != 0;
}

namespace {

void store_entry(SubtreeCache& cache, const UiRuntime& rt, SubtreeRecording rec, const Rect& rect, const Rect& clip,
                 float opacity, bool snap, std::int32_t layer, bool layer_exempt, const UiTheme& theme,
                 std::span<const SceneCommand> commands, std::span<const hit::HitRegion> regions,
                 std::span<const hit::FocusEntry> focus_entries, EntryHint hint) {
  if (rec.poisoned) {
    if (CachedSubtree* c = hint.valid ? hint.entry : find_entry(cache, rec.key)) {
      retire_regions(cache, *c);
      cache.entries.erase(rec.key);
    }
    give_id_list(std::move(rec.ids));  // its room serves the next recording
    return;
  }
  if (interacting(rt) && touches_interaction(rt, rec.ids)) return;
  if (cache.entries.size() > 511 && !(hint.valid ? hint.entry != nullptr : cache.entries.contains(rec.key)) &&
      cache.clock >= 256) {
    const std::uint64_t cutoff = std::min(cache.clock - 256, cache.previous_rebuild_start);
    if (cutoff > cache.last_use_floor) {
      std::uint64_t floor = cache.clock + 1;  // the use of the entry stored below
      std::erase_if(cache.entries, [&](const auto& kv) {
        if (kv.second.last_use < cutoff) {
          retire_regions(cache, const_cast<CachedSubtree&>(kv.second));  // an entry being removed
          return true;
        }
        floor = std::min(floor, kv.second.last_use);
        return false;
      });
      cache.last_use_floor = floor;
    }
  }
  ++cache.clock;
  // The runtime's theme is compared once per rebuild, as replays compare it.
  const bool current_theme = &theme == &rt.theme;
  if (!(current_theme && cache.shared_theme && cache.theme_checked_at == cache.rebuilds && cache.shared_theme_current)) {
    if (!cache.shared_theme || !themes_equal(*cache.shared_theme, theme)) {
      cache.shared_theme = std::make_shared<const UiTheme>(theme);
      cache.theme_checked_at = ~std::uint64_t{0};
    } else if (current_theme) {
      cache.theme_checked_at = cache.rebuilds;
      cache.shared_theme_current = true;
    }
  }
  // A row of a scrolling list is stored again each frame under its key: its entry is refilled
  // in place, each list in its old room when nothing else holds it (nothing is pinned across a
  // rebuild unless replayed in it), which saves their allocations. A failure on the way drops
  // the half-refilled entry.
  CachedSubtree* const before = hint.valid ? hint.entry : find_entry(cache, rec.key);
  CachedSubtree made;
  CachedSubtree& c = before ? *before : made;
  try {
    if (!c.commands || c.commands.use_count() != 1)
      c.commands = std::make_shared<std::vector<SceneCommand>>();  // made mutable: refilled later
    // Deep copies, into the old commands' room (held by no one else).
    const_cast<std::vector<SceneCommand>&>(*c.commands).assign(commands.begin(), commands.end());
    // Copies own their values, also those of regions a nested replay borrowed.
    if (c.regions && c.regions.use_count() == 1 && !c.regions.borrowed() && !may_be_lent(cache, c)) {
      const_cast<hit::RegionList&>(*c.regions).assign(regions.begin(), regions.end());
    } else {
      retire_regions(cache, c);
      c.regions.emplace(regions.begin(), regions.end());
    }
    static const auto no_focus_entries = std::make_shared<const std::vector<hit::FocusEntry>>();
    if (focus_entries.empty()) {
      c.focus_entries = no_focus_entries;
    } else if (c.focus_entries && c.focus_entries.use_count() == 1 && c.focus_entries != no_focus_entries) {
      const_cast<std::vector<hit::FocusEntry>&>(*c.focus_entries).assign(focus_entries.begin(), focus_entries.end());
    } else {
      c.focus_entries = std::make_shared<std::vector<hit::FocusEntry>>(focus_entries.begin(), focus_entries.end());
    }
    if (c.ids && c.ids.use_count() == 1) {
      const_cast<std::vector<std::uint64_t>&>(*c.ids).swap(rec.ids);
      give_id_list(std::move(rec.ids));  // the old list's room serves the next recording
    } else {
      c.ids = std::make_shared<std::vector<std::uint64_t>>(std::move(rec.ids));
    }
    c.id_sieve = 0;  // made by the first replay that needs it (most rows of a scrolled list never replay)
  } catch (...) {
    if (before) {
      retire_regions(cache, c);
      cache.entries.erase(rec.key);
    }
    throw;
  }
  c.key = rec.key;
  c.rect = rect;
  c.clip = clip;
  c.replayed_in = 0;  // refilled: what the hit grid holds of its last replay no longer stands
  c.commands_in = 0;  // nor do the copies of its old commands in the last scene
  c.lent_in = 0;      // a list still lent was retired above
  c.last_use = cache.clock;
  c.opacity = opacity;
  if (c.theme != cache.shared_theme) c.theme = cache.shared_theme;
  c.layer = layer;
  c.snap = snap;
  c.layer_exempt = layer_exempt;
  if (!before) cache.entries.emplace(rec.key, std::move(made));
}

}  // namespace

void store_cached(SubtreeCache& cache, const UiRuntime& rt, SubtreeRecording rec, const Rect& rect, const Rect& clip,
                  float opacity, bool snap, std::int32_t layer, bool layer_exempt, const UiTheme& theme,
                  std::span<const SceneCommand> commands, std::span<const hit::HitRegion> regions,
                  std::span<const hit::FocusEntry> focus_entries) {
  store_entry(cache, rt, std::move(rec), rect, clip, opacity, snap, layer, layer_exempt, theme, commands, regions,
              focus_entries, EntryHint{});
}

namespace {
// themes_equal(entry's theme, now), the shared theme's comparison made once per rebuild.
bool theme_matches(SubtreeCache& cache, const CachedSubtree& c, const UiTheme& now) {
  if (c.theme && c.theme == cache.shared_theme) {
    if (cache.theme_checked_at != cache.rebuilds) {
      cache.shared_theme_current = themes_equal(*cache.shared_theme, now);
      cache.theme_checked_at = cache.rebuilds;
    }
    if (cache.shared_theme_current) return true;
  }
  static const UiTheme default_theme{};
  return themes_equal(c.theme ? *c.theme : default_theme, now);
}
}  // namespace

namespace {
bool replay_entry(SubtreeCache& cache, CachedSubtree& c, UiRuntime& rt, const Rect& r, const Rect& clip, float opacity,
                  bool snap, std::int32_t layer, bool layer_exempt, LowerOutput& out, IdSet& seen, Lowerer* l) {
  const float dx = r.x - c.rect.x, dy = r.y - c.rect.y;
  const bool same = c.rect.w == r.w && c.rect.h == r.h && c.clip.x == clip.x - dx && c.clip.y == clip.y - dy &&
                    c.clip.w == clip.w && c.clip.h == clip.h && c.opacity == opacity && c.snap == snap &&
                    c.layer == layer && c.layer_exempt == layer_exempt && theme_matches(cache, c, rt.theme) &&
                    !touches_interaction(rt, *c.ids, sieve_of(c));
  if (!same) return false;
  c.last_use = cache.clock;
  ++cache.hits;
  seen.insert_later(*c.ids);
  // A row has a few entries: appended one by one, without the general insert's call.
  for (const hit::FocusEntry& f : *c.focus_entries) out.focus_order.push_back(f);
  if (!c.regions->empty()) {
    // The copies borrow the list's values; the cache keeps the list for them (may_be_lent).
    c.lent_in = cache.rebuilds + 1;
    const std::size_t at = out.regions.size(), n = c.regions->size();
    out.regions.resize(at + n);
    hit::HitRegion::borrow_block(out.regions.data() + at, c.regions->data(), n, dx, dy);
    // Replayed by the rebuild before at the same index and offset (as bytes), after which the
    // hit grid was built: these are the regions it was built from there.
    const bool as_before = c.replayed_in != 0 && c.replayed_in + 1 == cache.rebuilds &&
                           rt.hit_grid.made_in == c.replayed_in && c.replayed_at == at &&
                           std::bit_cast<std::uint32_t>(c.replayed_dx) == std::bit_cast<std::uint32_t>(dx) &&
                           std::bit_cast<std::uint32_t>(c.replayed_dy) == std::bit_cast<std::uint32_t>(dy);
    if (out.regions_same == at) {
      if (as_before) {
        out.regions_same = at + n;
      } else {
        // Compared with the grid's record now, while they are at hand.
        const auto& grid = rt.hit_grid;
        while (out.regions_same < at + n && hit::same_as_built(grid, out.regions[out.regions_same], out.regions_same))
          ++out.regions_same;
      }
    }
    c.replayed_in = cache.rebuilds;
    c.replayed_at = at;
    c.replayed_dx = dx;
    c.replayed_dy = dy;
  }
  const Rect v = intersect(r, clip);
  if (v.w > 0 && v.h > 0) {
    auto& cmds = out.scene.commands;
    const bool moved = dx != 0 || dy != 0;
    if (moved) out.scene.push_transform(gfx::scene::Affine{1, 0, 0, 1, dx, dy});
    const std::size_t at = cmds.size(), n = c.commands->size();
    std::vector<SceneCommand>* const before = l ? l->previous : nullptr;
    if (before && n != 0 && c.commands_in == l->previous_rebuild && c.commands_at <= before->size() &&
        n <= before->size() - c.commands_at) {
      // The copies this entry's replay put in the scene before, taken from it: no reference
      // counted, no list or text allocated again.
      const auto first = before->begin() + static_cast<std::ptrdiff_t>(c.commands_at);
      cmds.insert(cmds.end(), std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
    } else {
      // Copied straight into place (a command's copy is its clone): no temporary moved in and
      // dropped per command, one capacity check for the whole list.
      cmds.insert(cmds.end(), c.commands->begin(), c.commands->end());
    }
    if (l && n != 0) {
      c.commands_in = cache.rebuilds;
      c.commands_at = at;
      l->placed.emplace_back(c.key, at);
    }
    if (moved) out.scene.pop_transform();
  }
  return true;
}
}  // namespace

bool replay_cached(SubtreeCache& cache, std::uint64_t key, UiRuntime& rt, const Rect& r, const Rect& clip,
                   float opacity, bool snap, std::int32_t layer, bool layer_exempt, LowerOutput& out, IdSet& seen,
                   std::vector<SubtreeRecording>& recordings) {
  ++cache.clock;
  CachedSubtree* const c = find_entry(cache, key);
  if (!c || !replay_entry(cache, *c, rt, r, clip, opacity, snap, layer, layer_exempt, out, seen))
    return false;
  for (auto& rec : recordings) rec.ids.insert(rec.ids.end(), c->ids->begin(), c->ids->end());
  return true;
}

}  // namespace ui::runtime::lower
