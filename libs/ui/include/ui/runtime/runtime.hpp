#pragma once
// The UI runtime: owns the application and everything of the interface that outlives a frame,
// and turns one frame's input into the Scene to present (the same shared Scene when nothing
// changed, none when the application asked to end).

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <expected>
#include <span>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gfx/input/input.hpp"
#include "gfx/input/runtime.hpp"
#include "gfx/scene/scene.hpp"
#include "ui/app.hpp"
#include "ui/element/element.hpp"
#include "ui/layout/memo.hpp"
#include "ui/layout/selection.hpp"
#include "ui/runtime/hit.hpp"
#include "ui/runtime/theme.hpp"

namespace ui::runtime {

using gfx::input::FrameInput;
using gfx::input::InputEvent;
using gfx::input::WindowRequest;
using gfx::scene::Scene;
using gfx::scene::SceneCommand;
using gfx::scene::SharedScene;
using layout::Rect;

using CommandList = std::shared_ptr<const std::vector<SceneCommand>>;

// The application behind the runtime with its message type erased.
class AnyApp {
 public:
  virtual ~AnyApp() = default;
  virtual bool update(element::MsgBox msg) = 0;
  virtual bool tick(float seconds) = 0;
  virtual std::uint64_t change_counter() const = 0;
  virtual void take_requests(std::vector<WindowRequest>& out) = 0;
  virtual element::ElementCore view(element::FrameArena& arena, float w, float h, UiTheme& theme) = 0;
};

template <class Msg, class Request>
class AppAdapter final : public AnyApp {
 public:
  explicit AppAdapter(std::unique_ptr<ui::App<Msg, Request>> app) : app_(std::move(app)) {}
  bool update(element::MsgBox msg) override {
    Msg m = msg.take<Msg>();
    return app_->update(m);
  }
  bool tick(float seconds) override { return app_->tick(seconds); }
  std::uint64_t change_counter() const override { return app_->change_counter(); }
  void take_requests(std::vector<WindowRequest>& out) override {
    for (auto& r : app_->take_requests()) {
      if constexpr (std::is_same_v<Request, WindowRequest>) {
        out.push_back(r);
      } else {
        out.push_back(WindowRequest{static_cast<gfx::input::RequestKind>(r.kind), r.flag, r.seconds});
      }
    }
  }
  element::ElementCore view(element::FrameArena& arena, float w, float h, UiTheme& theme) override {
    return app_->view(arena, w, h, theme).release();
  }
  ui::App<Msg, Request>& app() noexcept { return *app_; }

 private:
  std::unique_ptr<ui::App<Msg, Request>> app_;
};

// An element with a keyed entry transition as lowered in the last rebuild.
struct TransitionRecord {
  std::optional<std::uint64_t> anchor;
  CommandList commands;
  float duration = 0;
};

struct ExitingEntry {
  std::uint64_t id = 0;
  TransitionRecord record;
  float start = 0;
};

struct LayoutAnimation {
  Rect from, to;
  float start = -std::numeric_limits<float>::infinity();
};

struct Offset2 {
  float x = 0, y = 0;
  bool operator==(const Offset2&) const = default;
};

// The gesture begun by the last primary press.
struct PressRecord {
  std::optional<std::uint64_t> target;         // pressable region under the press point
  bool on_input = false;                       // the target is a text input
  std::optional<std::uint64_t> drag_payload;   // of the first region under the press carrying one
  std::optional<std::uint64_t> scroll_target;  // Scroll region a drag follows
  std::int32_t selection_layer = 0;
  std::uint8_t selection_mode = 2;  // 0 normal, 1 layer-exempt, 2 none
  gfx::scene::Vec2 start, last;
  Offset2 velocity;  // cells per second
  float start_time = 0, sample_time = 0;
  bool on_text = false;
  bool drag_started = false;  // the 1.0-cell threshold was crossed
};

struct ScrollbarDrag {
  std::uint64_t id = 0;
  float grab = 0;
  bool vertical = true;
};

struct WheelLatch {
  std::uint64_t id = 0;
  float time = 0;
};

struct Swipe {
  enum State : std::uint8_t { Accumulating = 0, Fired = 1, None = 2 };
  float accumulator = 0, time = 0;
  State state = None;
};

template <class V>
using IdMap = std::unordered_map<std::uint64_t, V>;
// A recorded lowering of a subtree with a cache key (lists shared and never changed).
struct CachedSubtree {
  std::uint64_t key = 0;
  Rect rect, clip;
  std::shared_ptr<const std::vector<SceneCommand>> commands;
  // Replays borrow the messages of these regions and pin the list (hit::Shared).
  hit::Shared<hit::RegionList> regions;
  std::shared_ptr<const std::vector<hit::FocusEntry>> focus_entries;
  std::shared_ptr<const std::vector<std::uint64_t>> ids;
  std::uint64_t id_sieve = ~std::uint64_t{0};  // lower::id_sieve of ids; 0 until needed
  std::uint64_t last_use = 0;
  float opacity = 1;
  // The theme at recording time, shared by the entries recorded under an equal theme; none
  // stands for the default theme.
  std::shared_ptr<const UiTheme> theme;
  std::int32_t layer = 0;
  bool snap = false;
  bool layer_exempt = false;
  // The latest replay: its rebuild (0: none), first region index and offset. A replay at the
  // same index and offset in the next rebuild writes the regions that rebuild wrote there.
  std::uint64_t replayed_in = 0;
  std::size_t replayed_at = 0;
  float replayed_dx = 0, replayed_dy = 0;
  // The cache's rebuild count plus one at the latest replay (0: none): regions copied then
  // borrow the values of `regions` without a count while they live.
  std::uint64_t lent_in = 0;
  // The rebuild (0: none) whose scene holds copies of `commands` from index `commands_at`, put
  // there by a replay and not taken back since: the next rebuild may take them from that scene
  // instead of copying them again, when nobody else holds it.
  std::uint64_t commands_in = 0;
  std::size_t commands_at = 0;
};

// Lowered subtrees by cache key, replayed while their key, size, clip and surroundings match.
struct SubtreeCache {
  std::unordered_map<std::uint64_t, CachedSubtree> entries;
  std::uint64_t clock = 0;
  std::uint64_t hits = 0;
  // The clock when the current and the previous rebuild began: what either used is never evicted,
  // so a frame with more cached subtrees than the tick window does not evict its own.
  std::uint64_t rebuild_start = 0, previous_rebuild_start = 0;
  // No entry's last use is below this (uses only grow): an eviction whose cutoff does not pass
  // it would remove nothing, and skips the walk over all entries. 0 until a walk has run.
  std::uint64_t last_use_floor = 0;
  // The theme of the latest store, shared with its entries: an entry holding it matches the
  // current theme when this does, which is compared once per rebuild instead of per replay.
  std::shared_ptr<const UiTheme> shared_theme;
  std::uint64_t rebuilds = 0;
  std::uint64_t theme_checked_at = ~std::uint64_t{0};  // rebuild count of the last comparison
  bool shared_theme_current = false;
  // Off: every keyed subtree is lowered afresh (for comparisons; the application never turns it off).
  bool enabled = true;
  // Region lists taken from entries while regions replayed from them in this or the previous
  // rebuild may still borrow their values: let go at the next rebuild, once those are gone.
  std::vector<hit::Shared<hit::RegionList>> retired;
};

// A set of region ids: open addressing over one flat table, so a rebuild inserts ten thousand
// ids without a node each and without sorting, and lookups cost one probe or a few.
//
// Ids added with insert_later are only queued: a rebuild marks every id it lowers but asks about
// a handful of them (focus, hover, the per-id tables), so the first few lookups scan the queue
// and only a set asked more often pays for entering them all in the table.
class IdSet {
 public:
  IdSet() = default;
  IdSet(std::initializer_list<std::uint64_t> ids) {
    reserve(ids.size());
    for (std::uint64_t id : ids) insert(id);
  }
  void insert(std::uint64_t id) {
    if (id == 0) {
      has_zero_ = true;
      return;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow((count_ + 1) * 2);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot(id);; s = (s + 1) & mask) {
      std::uint64_t& v = slots_[s];
      if (v == id) return;
      if (v == 0) {
        v = id;
        ++count_;
        return;
      }
    }
  }
  void insert_later(std::uint64_t id) { pending_.push_back(id); }
  // The ids queued with insert_later since the queue was last entered in the table, in order,
  // and how often it was entered (or cleared) so far: a slice of the queue stays what it was
  // while that count stays.
  std::size_t queued() const noexcept { return pending_.size(); }
  std::span<const std::uint64_t> queued_since(std::size_t start) const noexcept {
    return std::span<const std::uint64_t>(pending_).subspan(start);
  }
  std::uint64_t queue_resets() const noexcept { return resets_; }
  void insert_later(std::span<const std::uint64_t> ids) { pending_.insert(pending_.end(), ids.begin(), ids.end()); }
  // Enters the queued ids in the table, fetching its slots ahead.
  void seal() {
    scans_ = 0;
    if (pending_.empty()) return;
    ++resets_;
    reserve(count_ + pending_.size());
    const std::size_t n = pending_.size();
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && !slots_.empty()) __builtin_prefetch(&slots_[slot(pending_[i + kAhead])], 1);
      insert(pending_[i]);
    }
    pending_.clear();
  }
  bool contains(std::uint64_t id) const noexcept {
    if (!pending_.empty()) {
      if (scans_ < kScans) {
        ++scans_;
        if (queued(id)) return true;
      } else {
        const_cast<IdSet*>(this)->seal();
      }
    }
    if (id == 0) return has_zero_;
    if (count_ == 0) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = slot(id);; s = (s + 1) & mask) {
      const std::uint64_t v = slots_[s];
      if (v == id) return true;
      if (v == 0) return false;
    }
  }
  bool empty() const noexcept { return count_ == 0 && !has_zero_ && pending_.empty(); }
  std::size_t size() const noexcept {
    if (!pending_.empty()) const_cast<IdSet*>(this)->seal();
    return count_ + (has_zero_ ? 1 : 0);
  }
  // At least the number of ids held (queued duplicates counted), without entering the queue.
  std::size_t size_bound() const noexcept { return count_ + (has_zero_ ? 1 : 0) + pending_.size(); }
  void reserve(std::size_t n) {
    if (n * 2 > slots_.size()) grow(n * 2);
  }
  void clear() noexcept {
    if (count_ != 0) std::fill(slots_.begin(), slots_.end(), std::uint64_t{0});
    count_ = 0;
    has_zero_ = false;
    pending_.clear();
    ++resets_;
    scans_ = 0;
  }
  void swap(IdSet& o) noexcept {
    slots_.swap(o.slots_);
    pending_.swap(o.pending_);
    std::swap(count_, o.count_);
    std::swap(has_zero_, o.has_zero_);
    std::swap(scans_, o.scans_);
    std::swap(resets_, o.resets_);
  }

 private:
  // A scan reads the queue at memory speed; entering it costs a scattered write an id.
  static constexpr std::uint32_t kScans = 8;
  bool queued(std::uint64_t id) const noexcept {
    const std::uint64_t* p = pending_.data();
    const std::size_t n = pending_.size();
    std::size_t i = 0;
    // Blocks without an early exit, so the compiler compares several at once.
    for (; i + 8 <= n; i += 8) {
      bool any = false;
      for (std::size_t k = 0; k < 8; ++k) any |= p[i + k] == id;
      if (any) return true;
    }
    for (; i < n; ++i)
      if (p[i] == id) return true;
    return false;
  }
  // Ids are SipHash values or products of a 64-bit multiply; one more multiply spreads the
  // high bits the table index is taken from.
  std::size_t slot(std::uint64_t id) const noexcept {
    return static_cast<std::size_t>(((id ^ (id >> 31)) * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
  }
  void grow(std::size_t at_least) {
    std::size_t n = 16;
    while (n < at_least) n *= 2;
    std::vector<std::uint64_t> old(n, 0);
    old.swap(slots_);
    count_ = 0;
    for (std::uint64_t id : old)
      if (id != 0) insert(id);
  }
  std::vector<std::uint64_t> slots_;  // 0 marks a free slot; the id 0 is the flag below
  std::vector<std::uint64_t> pending_;
  std::size_t count_ = 0;
  mutable std::uint32_t scans_ = 0;  // lookups answered by scanning the queue since it began
  std::uint64_t resets_ = 0;          // times the queue was entered or cleared
  bool has_zero_ = false;
};

// Drops every entry whose id was not lowered in the rebuild just done.
template <class V>
void retain_seen(IdMap<V>& table, const IdSet& seen) {
  if (table.empty()) return;
  if (seen.empty()) {
    table.clear();
    return;
  }
  std::erase_if(table, [&](const auto& kv) { return !seen.contains(kv.first); });
}

// A request list with the window shell's append rules: no duplicates, at most 8.
void append_request(std::vector<WindowRequest>& list, WindowRequest r);

class UiRuntime final : public gfx::input::Runtime {
 public:
  explicit UiRuntime(std::unique_ptr<AnyApp> app);
  template <class Msg, class Request>
  explicit UiRuntime(std::unique_ptr<ui::App<Msg, Request>> app)
      : UiRuntime(std::unique_ptr<AnyApp>(std::make_unique<AppAdapter<Msg, Request>>(std::move(app)))) {}
  template <class Msg, class Request>
  static std::unique_ptr<UiRuntime> create(std::unique_ptr<ui::App<Msg, Request>> app) {
    return std::make_unique<UiRuntime>(std::move(app));
  }
  ~UiRuntime() override;

  SharedScene frame(const FrameInput& input) override;

  AnyApp& app() noexcept { return *app_; }

  // ---- presentation ----
  UiTheme theme;
  element::FrameArena arena;
  SharedScene last_scene;
  // The cache's rebuild count when last_scene was made.
  std::uint64_t last_scene_rebuild = 0;
  std::vector<SceneCommand> spare_commands;
  // ---- frame results ----
  std::vector<hit::HitRegion> regions;
  std::vector<hit::FocusEntry> focus_order;
  hit::HitGrid hit_grid;
  // Indices into `regions` of those with a scroll observer, so an idle frame never walks them all.
  std::vector<std::uint32_t> observed_regions;
  IdSet lowered_ids;
  IdSet spare_ids;  // storage of the set before, for the next rebuild's seen set
  std::vector<std::pair<std::uint64_t, std::size_t>> spare_placed;  // storage of the lowering's `placed`
  // Set while the rebuild whose scene replaces last_scene runs (see the lowering's `previous`).
  bool take_last_scene = false;
  // ---- change detection ----
  bool has_built = false;
  std::uint64_t built_change_count = 0;
  std::pair<float, float> last_size{0, 0};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> layout_size;
  bool animating = false;
  // ---- timing ----
  float now = 0, last_time = 0, frame_dt = 0;
  float wake_deadline = -std::numeric_limits<float>::infinity();
  bool canvas_animating = false;
  // ---- interaction ----
  std::optional<std::uint64_t> focused, previous_focused, hovered, captured;
  std::optional<PressRecord> press;
  // The last click that sent a message: the region, where and when, for the second press of a
  // double click.
  struct LastClick {
    std::uint64_t id = 0;
    gfx::scene::Vec2 at;
    float time = 0;
  };
  std::optional<LastClick> last_click;
  // The time of the frame whose events are being dispatched (`now` is that of the last rebuild).
  float event_time = 0;
  // Drag and drop: inactive, dragging without a target (active, no id), or over a target.
  bool drop_active = false;
  std::optional<std::uint64_t> drop_over;
  std::optional<ScrollbarDrag> scrollbar_drag;
  std::optional<std::uint64_t> drag_scroll;
  std::optional<WheelLatch> wheel_latch;
  Swipe swipe;
  std::optional<layout::TextSelection> selection;
  bool selection_done = false;
  std::optional<gfx::scene::Vec2> pointer;
  std::uint64_t edit_counter = 0;
  std::vector<std::uint64_t> focus_history;  // oldest first, at most 16
  // The focus that a rebuild moved on its own (autofocus, a focus request), and the frame that
  // moved it: a key already read in that frame, or the repeat of a key held since, was pressed
  // before the user could see the new focus and does not activate it.
  std::optional<std::uint64_t> moved_focus;
  std::uint64_t moved_focus_frame = 0;
  std::uint64_t frames = 0;
  // Focuses `id` without the user asking for it, in the frame being built.
  void move_focus_unasked(std::uint64_t id) {
    focused = id;
    moved_focus = id;
    moved_focus_frame = frames;
  }
  struct TextInputSent {
    bool wanted = false;
    std::optional<std::uint64_t> focused;
    std::uint64_t edit_counter = 0;
  };
  std::optional<TextInputSent> text_input_state;
  std::optional<std::string> selection_text;
  // ---- per-id state ----
  IdMap<Offset2> scroll_offsets, scroll_targets, scroll_velocities, scroll_limits;
  IdSet scrolled_ids;
  IdMap<element::ScrollState> scroll_observed;
  IdMap<std::uint64_t> carets, anchors;
  IdMap<std::string> edited_texts;
  IdMap<std::uint64_t> focus_requests;
  IdMap<float> transition_starts;
  IdMap<float> hover_fades;
  IdMap<LayoutAnimation> layout_animations;
  // ---- transitions ----
  std::vector<std::pair<std::uint64_t, TransitionRecord>> transition_records;  // lowering order
  // Empty: the storage of the records before, for the next rebuild's list.
  std::vector<std::pair<std::uint64_t, TransitionRecord>> spare_transition_records;
  std::vector<ExitingEntry> exiting;                                            // insertion order
  std::optional<std::pair<std::uint64_t, CommandList>> drag_snapshot;
  // ---- caches ----
  layout::LayoutMemo layout_memo;
  SubtreeCache subtree_cache;

  // Prunes all twelve per-id tables to the ids lowered.
  void prune(const IdSet& seen);

 private:
  std::unique_ptr<AnyApp> app_;
};

// What a frame's view, rebuild and lowering read of the frame.
struct FrameContext {
  std::vector<WindowRequest> requests;
  std::span<const InputEvent> events;
  float width = 0, height = 0;
  float time = 0;
  bool terminal = true;
  gfx::scene::Vec2 cell_px;
};

struct RebuildResult {
  Scene scene;
  std::vector<hit::HitRegion> regions;
  std::vector<hit::FocusEntry> focus_order;
};

// Runs the view and the rebuild pass; stores the new regions and focus order.
Scene render(UiRuntime& rt, const FrameContext& ctx);
RebuildResult rebuild(UiRuntime& rt, element::ElementCore& tree, const FrameContext& ctx,
                      std::vector<hit::HitRegion> old_regions, std::vector<hit::FocusEntry> old_focus,
                      std::vector<SceneCommand> spare);
bool needs_rebuild(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions);
std::vector<element::MsgBox> notify_scroll_observers(UiRuntime& rt, const std::vector<hit::HitRegion>& regions);
bool is_animating(const UiRuntime& rt, float time);
void retain_exiting(std::vector<ExitingEntry>& exiting, const IdSet& seen, float now);

// Input dispatch against the previous rebuild's regions (messages in order).
std::vector<element::MsgBox> dispatch(UiRuntime& rt, std::span<const InputEvent> events);
// A copy of the event with a pointer position moved by (dx, dy).
InputEvent offset_event(const InputEvent& e, float dx, float dy);
// The layout's scroll offset of a Scroll element (runtime passed as the opaque context).
layout::ScrollOffset resolve_scroll_offset(void* runtime, const element::ElementCore& scroll, const Rect& rect,
                                           float content_w, float content_h);
element::ScrollState scroll_state_of(const UiRuntime& rt, const hit::HitRegion& r);

namespace keys {
std::vector<element::MsgBox> focus_messages(UiRuntime& rt, const std::vector<hit::HitRegion>& regions);
// Whether the focused region (top layer or exempt) wants text input.
bool text_input_state(const UiRuntime& rt, const std::vector<hit::HitRegion>& regions);
}  // namespace keys

// Fails always here: "APK installs are only available on Android".
std::expected<void, std::string> install_apk();

}  // namespace ui::runtime
