#include "ui/runtime/hit.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ui/runtime/runtime.hpp"

namespace ui::runtime::hit {

namespace {
element::OptMsg clone_opt(const element::OptMsg& m) {
  if (!m) return std::nullopt;
  return element::OptMsg(std::in_place, m->clone());
}

std::uint64_t to_count(float v) noexcept {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0f) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}
// saturating_i64(std::floor(q)) where only whether it lands in the grid (0 ≤ cell < 64) is
// read: any negative q gives -1 (a cell left of the grid, as its floor), which saves the floor's
// emulation on every edge of every region.
std::int64_t cell_of(float q) noexcept {
  if (q < 0.0f) return -1;
  if (!(q < 9.2233720368547758e18f)) return std::isnan(q) ? 0 : std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(q);  // truncation is the floor of a non-negative value
}
}  // namespace

const RegionExtras& HitRegion::no_extras() noexcept {
  static const RegionExtras empty;
  return empty;
}

RegionExtras& HitRegion::extras_mut() {
  if (!extras) {
    extras.emplace();
  } else if (extras.use_count() > 1 || extras.borrowed()) {
    const RegionExtras& o = *extras;
    Shared<RegionExtras> copy(std::in_place);
    auto& c = const_cast<RegionExtras&>(*copy);
    c.drag_payload = o.drag_payload;
    c.outside_click = o.outside_click;
    c.key_bindings = o.key_bindings;
    c.on_change = o.on_change;
    c.secondary = clone_opt(o.secondary);
    c.focus = clone_opt(o.focus);
    c.blur = clone_opt(o.blur);
    c.text = o.text;
    c.on_secondary_at = o.on_secondary_at;
    c.on_input = o.on_input;
    c.on_file_drop = o.on_file_drop;
    c.on_pointer = o.on_pointer;
    c.on_drop = o.on_drop;
    c.on_wheel = o.on_wheel;
    c.on_resize = o.on_resize;
    c.first_char = o.first_char;
    c.first_row = o.first_row;
    c.mask = o.mask;
    extras = std::move(copy);
  }
  // Made here as a mutable record, held by this region alone: only the sharing is const.
  return const_cast<RegionExtras&>(*extras);
}

std::int64_t saturating_i64(float v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

HitGrid::HitGrid() : cells(1) {}

namespace {
// Ids are SipHash values or products of a 64-bit multiply: the high bits are well mixed.
std::size_t id_slot(std::uint64_t id, std::size_t slots) noexcept {
  return static_cast<std::size_t>((id ^ (id >> 29)) * 0x9E3779B97F4A7C15ull >> 20) & (slots - 1);
}
}  // namespace

std::optional<std::uint32_t> HitGrid::first_index(std::uint64_t id) const noexcept {
  const std::size_t n = region_ids.size();
  if (n == 0) return std::nullopt;
  const std::uint64_t* p = region_ids.data();
  if (ids.empty() && scans < 8) {
    ++scans;
    std::size_t i = 0;
    // Blocks without an early exit, so the compiler compares several at once.
    for (; i + 8 <= n; i += 8) {
      bool any = false;
      for (std::size_t k = 0; k < 8; ++k) any |= p[i + k] == id;
      if (any) break;
    }
    for (; i < n; ++i)
      if (p[i] == id) return static_cast<std::uint32_t>(i);
    return std::nullopt;
  }
  if (ids.empty()) {
    std::size_t slots = 16;
    while (slots < n * 2) slots *= 2;
    ids.assign(slots, {0, kEmpty});
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t s = id_slot(p[i], slots);; s = (s + 1) & (slots - 1)) {
        auto& e = ids[s];
        if (e.second == kEmpty) {
          e = {p[i], static_cast<std::uint32_t>(i)};
          break;
        }
        if (e.first == p[i]) break;  // an earlier region holds the id
      }
  }
  const std::size_t slots = ids.size();
  for (std::size_t s = id_slot(id, slots);; s = (s + 1) & (slots - 1)) {
    const auto& e = ids[s];
    if (e.second == kEmpty) return std::nullopt;
    if (e.first == id) return e.second;
  }
}

HitGrid build_regions(const std::vector<HitRegion>& regions, float width, float height) {
  HitGrid g;
  build_regions_into(g, regions, width, height);
  return g;
}

namespace {
HitGrid::Source source_of(const HitRegion& reg) noexcept {
  std::uint8_t flags = reg.layer_exempt ? 1 : 0;
  if (reg.extras) {
    if (reg.extras->outside_click) flags |= 2;
    if (reg.extras->on_resize) flags |= 4;
  }
  return HitGrid::Source{reg.rect, reg.layer, flags};
}
}  // namespace

bool same_as_built(const HitGrid& g, const HitRegion& reg, std::size_t i) noexcept {
  // Rectangle and layer compared as bytes: equal bytes build the same grid, and the rare
  // values equal but not alike (a NaN, -0) only build it again.
  static_assert(offsetof(HitGrid::Source, layer) == sizeof(Rect));
  static_assert(offsetof(HitRegion, layer) == offsetof(HitRegion, rect) + sizeof(Rect));
  constexpr std::size_t kPlace = sizeof(Rect) + sizeof(std::int32_t);
  return g.built && i < g.built_from.size() && reg.id == g.region_ids[i] &&
         std::memcmp(&reg.rect, &g.built_from[i].rect, kPlace) == 0 && source_of(reg).flags == g.built_from[i].flags;
}

void build_regions_into(HitGrid& g, const std::vector<HitRegion>& regions, float width, float height,
                        std::size_t known_same) {
  if (g.built && g.built_w == width && g.built_h == height && g.built_from.size() == regions.size()) {
    std::size_t i = std::min(known_same, regions.size());
    for (const std::size_t n = regions.size(); i < n; ++i)
      if (!same_as_built(g, regions[i], i)) break;
    if (i == regions.size()) return;  // the same grid: its id index stays valid too
  }
  g.built = false;  // until the lists below are whole
  g.built_from.resize(regions.size());
  auto clamp_count = [](std::uint64_t n) { return n == 0 ? 1 : std::min<std::uint64_t>(n, 64); };
  g.columns = clamp_count(to_count(std::ceil(width * 0.125f)));
  g.rows = clamp_count(to_count(std::ceil(height * 0.25f)));
  const float qw = width / static_cast<float>(g.columns), qh = height / static_cast<float>(g.rows);
  g.cell_w = std::isnan(qw) ? qw : std::max(qw, 0.01f);
  g.cell_h = std::isnan(qh) ? qh : std::max(qh, 0.01f);
  // The lists of the grid before are emptied, not freed: the next frame fills them again.
  g.cells.resize(g.columns * g.rows);
  for (auto& c : g.cells) c.clear();
  g.overflow.clear();
  g.overflow_live.clear();
  g.outside_click.clear();
  g.observed.clear();
  g.ids.clear();
  g.scans = 0;
  g.region_ids.resize(regions.size());
  const auto cols = static_cast<std::int64_t>(g.columns), rows = static_cast<std::int64_t>(g.rows);
#if defined(__SSE2__)
  const __m128 cell_div = _mm_setr_ps(g.cell_w, g.cell_w, g.cell_h, g.cell_h);
  // At most 64 each: exact as floats.
  const __m128 cell_limit = _mm_setr_ps(static_cast<float>(cols), static_cast<float>(cols), static_cast<float>(rows),
                                        static_cast<float>(rows));
#endif
  std::int32_t top = 0;
  // One walk over the regions fills the cells, the layer, the lists and the ids.
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const HitRegion& reg = regions[i];
    const Rect& r = reg.rect;
    const auto idx = static_cast<std::uint32_t>(i);
    g.region_ids[i] = reg.id;
    const HitGrid::Source src = source_of(reg);
    g.built_from[i] = src;
    if (!(r.w > 0 && r.h > 0)) {
      // Clipped away (most rows of a long list): no cell can hold it.
      g.overflow.push_back(idx);
    } else {
      std::int64_t c0, c1, r0, r1;
      bool inside;
#if defined(__SSE2__)
      // The four quotients at once (the same divisions); when all lie in [0, count) they are
      // the cells (truncation is the floor there) and the region is inside. Anything else (a
      // NaN, an edge off the grid) is taken the long way below.
      const __m128 q = _mm_div_ps(_mm_setr_ps(r.x, r.x + r.w - 0.001f, r.y, r.y + r.h - 0.001f), cell_div);
      if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(q, _mm_setzero_ps()), _mm_cmplt_ps(q, cell_limit))) == 0xF) {
        alignas(16) std::int32_t k[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_cvttps_epi32(q));
        c0 = k[0], c1 = k[1], r0 = k[2], r1 = k[3];
        inside = true;
      } else
#endif
      {
        c0 = cell_of(r.x / g.cell_w);
        c1 = cell_of((r.x + r.w - 0.001f) / g.cell_w);
        r0 = cell_of(r.y / g.cell_h);
        r1 = cell_of((r.y + r.h - 0.001f) / g.cell_h);
        inside = r0 >= 0 && r0 <= rows - 1 && r1 >= 0 && r1 <= rows - 1 && c0 >= 0 && c0 <= cols - 1 && c1 >= 0 &&
                 c1 <= cols - 1;
      }
      if (inside && std::max<std::int64_t>(r1 - r0 + 1, 0) * std::max<std::int64_t>(c1 - c0 + 1, 0) <= 64) {
        for (std::int64_t y = r0; y <= r1; ++y)
          for (std::int64_t x = c0; x <= c1; ++x) g.cells[static_cast<std::size_t>(y * cols + x)].push_back(idx);
      } else {
        g.overflow.push_back(idx);
        g.overflow_live.push_back(idx);
      }
    }
    if (!(src.flags & 1)) top = std::max(top, reg.layer);
    if (src.flags & 2) g.outside_click.push_back(idx);
    if (src.flags & 4) g.observed.push_back(idx);
  }
  g.top_layer = top;
  g.built_w = width;
  g.built_h = height;
  g.built = true;
}

std::int32_t top_layer(const std::vector<HitRegion>& regions) noexcept {
  std::int32_t top = 0;
  for (const auto& r : regions)
    if (!r.layer_exempt) top = std::max(top, r.layer);
  return top;
}

std::int32_t top_layer(const HitGrid& grid, const std::vector<HitRegion>& regions) noexcept {
  if (grid.region_ids.size() == regions.size() &&
      (regions.empty() || (grid.region_ids.front() == regions.front().id && grid.region_ids.back() == regions.back().id)))
    return grid.top_layer;
  return top_layer(regions);
}

namespace {
const std::vector<std::uint32_t>* cell_at(const HitGrid& grid, float x, float y) noexcept {
  const std::int64_t c = saturating_i64(std::floor(x / grid.cell_w));
  const std::int64_t r = saturating_i64(std::floor(y / grid.cell_h));
  if (c >= 0 && r >= 0 && static_cast<std::uint64_t>(c) < grid.columns && static_cast<std::uint64_t>(r) < grid.rows)
    return &grid.cells[static_cast<std::size_t>(r) * grid.columns + static_cast<std::size_t>(c)];
  return nullptr;
}
}  // namespace

Candidates candidates_at(const HitGrid& grid, float x, float y) noexcept {
  return Candidates(cell_at(grid, x, y), grid.overflow);
}

Candidates live_candidates_at(const HitGrid& grid, float x, float y) noexcept {
  return Candidates(cell_at(grid, x, y), grid.overflow_live);
}

std::optional<Rect> layer_bounds(const std::vector<HitRegion>& regions, std::int32_t layer, bool exempt) {
  if (layer == 0 && !exempt) return std::nullopt;
  std::optional<Rect> out;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& r : regions) {
    if (r.layer != layer || r.layer_exempt != exempt) continue;
    const bool inert = r.kind == HitKind::Box && !r.in_focus_order && !r.click && !r.more().on_pointer &&
                       !r.more().outside_click && r.more().key_bindings.empty();
    if (inert) continue;
    if (!out) {
      x0 = r.rect.x, y0 = r.rect.y, x1 = r.rect.x + r.rect.w, y1 = r.rect.y + r.rect.h;
      out.emplace();
    } else {
      x0 = std::min(x0, r.rect.x), y0 = std::min(y0, r.rect.y);
      x1 = std::max(x1, r.rect.x + r.rect.w), y1 = std::max(y1, r.rect.y + r.rect.h);
    }
  }
  if (out) *out = Rect{x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
  return out;
}

std::uint8_t cursor_for_pointer(const UiRuntime& rt, const std::vector<HitRegion>& regions) {
  if (!rt.pointer) return 0;
  if (rt.selection && rt.press) return 2;
  const float px = rt.pointer->x, py = rt.pointer->y;
  const std::int32_t top = top_layer(rt.hit_grid, regions);
  bool over_text = false;
  auto it = live_candidates_at(rt.hit_grid, px, py);
  while (auto i = it.next()) {
    if (*i >= regions.size()) continue;
    const HitRegion& r = regions[*i];
    if (!contains(r.rect, px, py) || !(r.layer_exempt || r.layer == top)) continue;
    if (r.kind == HitKind::TextInput) return 2;
    if (r.cursor != kNoCursor) return r.cursor;
    if (r.kind == HitKind::Button || r.kind == HitKind::Checkbox || r.click) return 1;
    if (r.kind == HitKind::Text) over_text = true;
  }
  return over_text ? 2 : 0;
}

}  // namespace ui::runtime::hit
