#pragma once
// Lowering: the laid-out element tree becomes the frame's Scene, its hit regions and focus
// order, and the per-id bookkeeping of entry transitions, layout animations and hover fades.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ui/runtime/runtime.hpp"

namespace ui::runtime::lower {

struct LowerOutput {
  Scene scene;
  std::vector<hit::HitRegion> regions;
  std::vector<hit::FocusEntry> focus_order;
  // How many leading regions are known equal to those the hit grid was built from: the grid's
  // check need not compare them again.
  std::size_t regions_same = 0;
};

// A cached element's lowering in progress: what it produced is counted from these starts.
struct SubtreeRecording {
  std::vector<std::uint64_t> ids;
  std::uint64_t key = 0;
  std::size_t commands_start = 0, regions_start = 0, focus_start = 0;
  bool poisoned = false;
  // The lowering fills ids at the end from the seen set's queue, which holds every id lowered or
  // replayed in order: its length at the start, and its reset count then.
  std::size_t seen_start = 0;
  std::uint64_t seen_resets = 0;
};

struct Lowerer {
  std::vector<SubtreeRecording> recordings;  // open ones, innermost last
  std::optional<std::uint64_t> transition_anchor;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> input_view;
  UiRuntime* runtime = nullptr;
  // The layout's context, for a subtree laid out again here (see the lowering of a keyed
  // container whose children were not laid out); none: no memo and no scroll offsets.
  const layout::Context* layout = nullptr;
  // The commands of the scene made by rebuild `previous_rebuild`, when nobody else holds that
  // scene: replays take what that rebuild's replays put there instead of copying it again.
  std::vector<SceneCommand>* previous = nullptr;
  std::uint64_t previous_rebuild = 0;
  // This rebuild's replays that put commands in the scene: key and first index, in order.
  std::vector<std::pair<std::uint64_t, std::size_t>> placed;
  LowerOutput out;
  IdSet seen;
  std::vector<std::pair<std::uint64_t, TransitionRecord>> transition_records;
  float now = 0;
  std::int32_t layer = 0;
  std::int32_t layer_counter = 0;
  bool layer_exempt = false;
  bool snap = false;
};

// ---- the lowered-subtree cache ----
bool replay_cached(SubtreeCache& cache, std::uint64_t key, UiRuntime& rt, const Rect& rect, const Rect& clip,
                   float opacity, bool snap, std::int32_t layer, bool layer_exempt, LowerOutput& out, IdSet& seen,
                   std::vector<SubtreeRecording>& recordings);
void store_cached(SubtreeCache& cache, const UiRuntime& rt, SubtreeRecording recording, const Rect& rect,
                  const Rect& clip, float opacity, bool snap, std::int32_t layer, bool layer_exempt,
                  const UiTheme& theme, std::span<const SceneCommand> commands,
                  std::span<const hit::HitRegion> regions, std::span<const hit::FocusEntry> focus_entries);
bool touches_interaction(const UiRuntime& rt, std::span<const std::uint64_t> ids);
// The same for a list whose id_sieve is given: ids outside the sieve are not searched for.
bool touches_interaction(const UiRuntime& rt, std::span<const std::uint64_t> ids, std::uint64_t ids_sieve);
// A bit per low six bits of each id: an id whose bit is clear is not in the list.
std::uint64_t id_sieve(std::span<const std::uint64_t> ids) noexcept;
bool themes_equal(const UiTheme& a, const UiTheme& b) noexcept;

// The id of child k of an element whose id is p.
constexpr std::uint64_t child_id(std::uint64_t p, std::uint64_t k) noexcept {
  return ((p ^ 0xcbf29ce484222325ull) * 0x100000001b3ull ^ k) * 0x100000001b3ull;
}

void lower_child(Lowerer& l, const element::ElementCore& e, const layout::LayoutNode& n, std::uint64_t derived,
                 const Rect& clip, float opacity);
void lower_element(Lowerer& l, const element::ElementCore& e, const layout::LayoutNode& n, std::uint64_t id,
                   const Rect& clip, float opacity);
float transition_start(UiRuntime& rt, float now, std::uint64_t id, float duration);
Rect animated_rect(const LayoutAnimation& a, float now, float duration);
void hover_overlay(UiRuntime& rt, Scene& scene, std::uint64_t id, const Rect& r, float radius, float opacity);
void apply_focus_request(UiRuntime& rt, std::uint64_t id, std::uint64_t token, std::uint64_t length);
// The overlap of two rectangles, empty (not negative) when they miss. A NaN edge of b leaves a's
// edge; a NaN edge of a stays. Always inline: it runs several times per element, and a call
// costs more than its body.
[[gnu::always_inline]] constexpr Rect intersect(const Rect& a, const Rect& b) noexcept {
#if defined(__SSE2__)
  if !consteval {
    // Both axes at once, with the same operations in the same order: maxps(q, p) is
    // `q > p ? q : p` and minps(q, p) is `q < p ? q : p`, so a NaN keeps p as below.
    static_assert(sizeof(Rect) == 4 * sizeof(float));
    const __m128 av = _mm_loadu_ps(&a.x), bv = _mm_loadu_ps(&b.x);  // x, y, w, h
    const __m128 a1 = _mm_add_ps(av, _mm_movehl_ps(av, av)), b1 = _mm_add_ps(bv, _mm_movehl_ps(bv, bv));
    const __m128 lo = _mm_max_ps(bv, av), hi = _mm_min_ps(b1, a1);
    const __m128 size = _mm_max_ps(_mm_setzero_ps(), _mm_sub_ps(hi, lo));  // `0 > s ? 0 : s`: NaN stays
    Rect r;
    _mm_storeu_ps(&r.x, _mm_movelh_ps(lo, size));
    return r;
  }
#endif
  // `p < q ? q : p` keeps p when either is NaN.
  const auto max_keep_first = [](float p, float q) { return p < q ? q : p; };
  const auto min_keep_first = [](float p, float q) { return q < p ? q : p; };
  const float x0 = max_keep_first(a.x, b.x), y0 = max_keep_first(a.y, b.y);
  const float x1 = min_keep_first(a.x + a.w, b.x + b.w), y1 = min_keep_first(a.y + a.h, b.y + b.h);
  const float w = x1 - x0, h = y1 - y0;
  return Rect{x0, y0, w < 0.0f ? 0.0f : w, h < 0.0f ? 0.0f : h};  // as std::max(w, 0): NaN stays
}
gfx::scene::Rgba blend_over(gfx::scene::Rgba c, gfx::scene::Rgba b) noexcept;
std::uint32_t to_rgb24(gfx::scene::Rgba c) noexcept;

// Text fitting: the part of a line that fits its visible width ("…" when 1 cell and it fit).
std::string fit_line(std::string_view line, const Rect& r, const Rect& clip, std::uint16_t font, float scale);
// The wholly visible characters of a span starting at x, and where they start.
std::pair<std::string, float> clip_span_text(std::string_view text, float x, float left, float right,
                                             std::uint16_t font, float scale);
gfx::scene::PathEls svg_path(std::string_view data);

// Widget and text drawing.
namespace widgets {
// First visible character and end of a single-line input's window.
std::pair<std::size_t, std::size_t> input_window(const std::vector<float>& stops, std::size_t caret,
                                                 std::size_t count, float width, std::uint16_t font);
void draw_text(Lowerer& l, const element::ElementCore& e, const Rect& r, const Rect& clip, float opacity);
void draw_spans(Lowerer& l, const element::ElementCore& e, const Rect& r, const Rect& clip, float opacity);
void draw_button(Lowerer& l, const element::ElementCore& e, std::uint64_t id, const Rect& r, float opacity);
void draw_checkbox(Lowerer& l, const element::ElementCore& e, std::uint64_t id, const Rect& r, float opacity);
void draw_text_input(Lowerer& l, const element::ElementCore& e, std::uint64_t id, const Rect& r, float opacity,
                     bool focused);
void draw_scrollbars(Lowerer& l, const element::ElementCore& e, std::uint64_t id, const layout::LayoutNode& n,
                     float opacity);
void draw_icon(Lowerer& l, const element::ElementCore& e, const Rect& r, float opacity);
}  // namespace widgets

}  // namespace ui::runtime::lower
