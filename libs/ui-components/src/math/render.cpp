/*
 * Turns math text into polygons with a size and keeps recent results in a bounded cache. The cache
 * is thread-local, so it needs no lock and its counts describe the calling thread alone. Results
 * are shared and immutable, and one that a caller still holds outlives its eviction.
 */
#include "ui_components/math/render.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gfx/numeric.hpp"

namespace ui_components::math {

namespace {
struct Entry {
  std::string text;
  std::shared_ptr<const MathRender> render;
};

// Oldest first; a hit rotates its entry to the end, which moves but never allocates.
struct Cache {
  std::vector<Entry> entries;
  std::size_t renders = 0;
  Cache() { entries.reserve(render_cache::kCapacity); }
};

Cache& cache() {
  thread_local Cache c;
  return c;
}

std::shared_ptr<const MathRender> compute(std::string_view text) {
  auto out = std::make_shared<MathRender>();
  auto parsed = md_parser::math::parse(text);
  // Text that does not parse is laid out as plain text; that result is cached like any other, with
  // ok false.
  layout::MathBox box = parsed ? layout::layout_default(*parsed) : layout::plain_text(text);
  draw::draw(box, 0, 0, out->polygons);
  out->width = gfx::num::fmax_nan(box.width, 0.1f);
  out->height = gfx::num::fmax_nan(box.height, 0.1f);
  out->ok = parsed.has_value();
  return out;
}
}  // namespace

namespace render_cache {
std::shared_ptr<const MathRender> get_or_render(std::string_view text) {
  Cache& c = cache();
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->text == text) {
      std::rotate(it, it + 1, c.entries.end());
      return c.entries.back().render;
    }
  }
  auto r = compute(text);
  ++c.renders;
  // Drops the front entry, the one unused for longest, before the push, so the reserved storage
  // never has to grow.
  if (c.entries.size() >= kCapacity) c.entries.erase(c.entries.begin());
  c.entries.push_back(Entry{std::string(text), r});
  return r;
}
std::size_t renders() { return cache().renders; }
std::size_t size() { return cache().entries.size(); }
// The render count is kept, so it still covers the renders made before a clear.
void clear() { cache().entries.clear(); }
}  // namespace render_cache

std::shared_ptr<const MathRender> render(std::string_view text) { return render_cache::get_or_render(text); }

// Width counts double and both sizes round up: a render 3.2 wide and 1.5 high at scale 1 takes 7
// by 2 cells.
std::pair<std::uint32_t, std::uint32_t> measure_cells(std::string_view text, float scale) {
  const float k = gfx::num::clampf(scale, 0.75f, 8.0f);
  const auto r = render(text);
  return {gfx::num::sat_cast<std::uint32_t>(std::ceil(r->width * k * 2)),
          gfx::num::sat_cast<std::uint32_t>(std::ceil(r->height * k))};
}

}  // namespace ui_components::math
