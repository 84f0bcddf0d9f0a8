// ui-dispatch-bench: pointer input over the test application's `big` screen (1,000 keyed rows of
// 10 elements in a Scroll, about 11,000 hit regions at 200 × 60 cells): the hit grid is built
// over the frame's regions, then 1,000 MouseMoves and 100 clicks (press and release) go through
// input dispatch, one event per call as the frame driver hands them over. Reference in the same
// run: a Boost.Geometry R-tree bulk-loaded with the same rectangles and asked, for every pointer
// position of the same events, for the top-most region that contains it and passes the layer
// rule.

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <cstdio>
#include <random>
#include <vector>

#include <bench/timing.hpp>

#include "ui/runtime/input.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

using ui::runtime::UiRuntime;
using ui_testing::TestMsg;
using Point = bg::model::point<float, 2, bg::cs::cartesian>;
using Box = bg::model::box<Point>;
using Entry = std::pair<Box, std::uint32_t>;

constexpr float kW = 200, kH = 60;

std::vector<gfx::input::InputEvent> make_events() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> x(0, kW), y(0, kH);
  std::vector<gfx::input::InputEvent> out;
  for (int i = 0; i < 1100; ++i) {
    const gfx::scene::Vec2 p{x(gen), y(gen)};
    if (i % 11 == 10) {  // every eleventh position is a click
      out.emplace_back(gfx::input::ev::MouseDown{p});
      out.emplace_back(gfx::input::ev::MouseUp{p});
    } else {
      out.emplace_back(gfx::input::ev::MouseMove{p});
    }
  }
  return out;
}

gfx::scene::Vec2 position(const gfx::input::InputEvent& e) {
  if (auto* m = e.get<gfx::input::ev::MouseMove>()) return m->pos;
  if (auto* m = e.get<gfx::input::ev::MouseDown>()) return m->pos;
  return e.get<gfx::input::ev::MouseUp>()->pos;
}

}  // namespace

int main() {
  auto a = std::make_unique<ui_testing::TestApp>();
  a->screen = "big";
  auto rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
  gfx::input::FrameInput in;
  in.viewport = {kW, kH};
  in.time = 0.016f;
  (void)rt->frame(in);
  const auto& regions = rt->regions;
  const auto events = make_events();

  std::size_t messages = 0;
  auto ours = [&] {
    rt->hit_grid = ui::runtime::hit::build_regions(regions, kW, kH);
    for (std::size_t i = 0; i < events.size(); ++i) messages += ui::runtime::dispatch(*rt, {&events[i], 1}).size();
  };

  std::uint64_t found = 0;
  auto reference = [&] {
    std::vector<Entry> entries;
    entries.reserve(regions.size());
    std::int32_t top = 0;
    for (std::uint32_t i = 0; i < regions.size(); ++i) {
      const auto& r = regions[i].rect;
      entries.emplace_back(Box(Point(r.x, r.y), Point(r.x + r.w, r.y + r.h)), i);
      if (!regions[i].layer_exempt) top = std::max(top, regions[i].layer);
    }
    bgi::rtree<Entry, bgi::rstar<16>> tree(entries.begin(), entries.end());  // packed bulk load
    std::vector<Entry> hits;
    for (const auto& e : events) {
      const auto p = position(e);
      hits.clear();
      tree.query(bgi::intersects(Point(p.x, p.y)), std::back_inserter(hits));
      std::int64_t best = -1;
      for (const auto& [box, i] : hits) {
        const auto& r = regions[i];
        if (!ui::runtime::hit::contains(r.rect, p.x, p.y) || !(r.layer_exempt || r.layer == top)) continue;
        best = std::max<std::int64_t>(best, i);
      }
      found += static_cast<std::uint64_t>(best + 1);
    }
  };

  const auto [ours_ms, ref_ms] = bench::pair_ms(30, ours, reference);
  std::printf("ui-dispatch-bench: big screen, %zu regions, %zu events (1,000 moves, 100 clicks)\n", regions.size(),
              events.size());
  std::printf("  ours: grid build + dispatch        %8.3f ms\n", ours_ms);
  std::printf("  reference: R-tree load + queries   %8.3f ms\n", ref_ms);
  std::printf("  ratio ours / reference             %8.3f (target <= 1.0)\n", ours_ms / ref_ms);
  std::printf("  (%zu messages, checksum %llu)\n", messages, static_cast<unsigned long long>(found));
  return 0;
}
