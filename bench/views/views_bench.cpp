// views-bench: one frame of the client's screen root with the timeline, mid-scroll, 100 × 30
// cells, at 100, 10,000 and 100,000 items in days of 1 to 40 items: the tree built alone, and built,
// laid out and lowered through the UI runtime. Reference in the same run: Dear ImGui 1.86,
// headless (font atlas built, no renderer), drawing the same day headings and tile rows of the
// same list through ImGuiListClipper, one frame through Render.

#include <imgui.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

#include <bench/alloc_count.hpp>
#include <bench/imgui_ref.hpp>
#include <bench/timing.hpp>

#include "pixorafe/app/app.hpp"
#include "pixorafe/state/cache/tile_cache.hpp"
#include "pixorafe/state/queries.hpp"
#include "pixorafe/views/element_id.hpp"
#include "pixorafe/views/root.hpp"
#include "pixorafe/views/timeline.hpp"
#include "ui/runtime/runtime.hpp"


namespace {

using pixorafe::app::App;
using pixorafe::app::AppMsg;
namespace tl = pixorafe::views::timeline;

constexpr float kW = 100, kH = 30;

// One line of the list: a heading or a tile row, with its top in cells.
struct Entry {
  float y;
  bool heading;
  std::size_t first, count;  // a heading: its day's index in `first`
};

std::unique_ptr<App> make_app(std::size_t n) {
  auto app = std::make_unique<App>(App::state_only("bench"));
  app->screens = &pixorafe::views::view;
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  std::int64_t t = 1709644020;
  std::size_t left_in_day = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (left_in_day == 0) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      left_in_day = 1 + (seed >> 33) % 40;
      t -= 86400;
    }
    --left_in_day;
    pixorafe::state::TimelineItem it;
    it.id = fmt::format("item-{:06}", i);
    it.taken_at = t - static_cast<std::int64_t>(left_in_day) * 60;
    it.filename = fmt::format("IMG_{}.jpg", i + 1);
    it.thumb_hash = fmt::format("{:064x}", i);
    app->timeline.push_back(std::move(it));
  }
  app->days = pixorafe::state::day_groups(app->timeline);
  app->days_generation = App::next_days_generation();
  return app;
}

std::vector<Entry> entries_of(const App& app, std::uint64_t cols) {
  std::vector<Entry> out;
  float y = 2;
  for (const auto& g : app.days) {
    out.push_back({y, true, static_cast<std::size_t>(&g - app.days.data()), 0});
    y += tl::kHeadingAdvance;
    for (std::size_t k = 0; k < g.count; k += cols) {
      out.push_back({y, false, g.first + k, std::min<std::size_t>(cols, g.count - k)});
      y += tl::kRowAdvance;
    }
  }
  return out;
}

struct Ours {
  App* app;
  std::unique_ptr<ui::runtime::UiRuntime> rt;
  ui::element::FrameArena arena;
  ui::runtime::UiTheme theme;
  float t = 0, mid = 0;

  explicit Ours(std::size_t n) {
    auto a = make_app(n);
    app = a.get();
    const auto entries = entries_of(*app, tl::columns_for(kW));
    mid = entries.back().y / 2;
    // As if the list had reported its scroll state already: the first frame builds the band only.
    app->viewport = pixorafe::app::Viewport{mid, 24};
    rt = ui::runtime::UiRuntime::create<AppMsg, pixorafe::app::WindowRequest>(std::move(a));
    // The list's limit said as well: an offset beyond a limit not yet known would be sprung
    // back to the top as an overscroll (the first layout states the real limit).
    const auto list_id = pixorafe::views::element_id("timeline");
    rt->scroll_offsets[list_id] = {0, mid};
    rt->scroll_limits[list_id] = {0, entries.back().y};
    frame();
    frame();
    // What is measured must be the middle of the list, not wherever a spring left it.
    const auto at = rt->scroll_offsets.find(list_id);
    if (at == rt->scroll_offsets.end() || at->second.y != mid || app->viewport.width != mid) {
      std::fprintf(stderr, "views-bench: the list is not at its middle (%g)\n", static_cast<double>(mid));
      std::abort();
    }
  }
  // What the App's tile loader does: each requested thumbnail arrives (one small picture for
  // all), so that, as in the running client and as ImGui's tiles name ready textures, the
  // frames measured draw loaded thumbnails instead of asking for them forever.
  gfx::bitmap::Bitmap thumb = pixorafe::state::cache::static_tile();
  void load_requested() {
    auto requests = app->tiles.take_requests();
    for (const auto& r : requests) app->tiles.insert_thumb(r.key, thumb);
    if (!requests.empty()) ++app->tile_generation;  // as the App marks new pictures
  }
  [[gnu::noinline]] void build() {
    {
      auto tree = pixorafe::views::root(arena, *app, kW, kH, theme);
    }
    arena.reset();
    load_requested();
  }
  [[gnu::noinline]] void frame() {
    ++app->changes;
    gfx::input::FrameInput in;
    in.viewport = {kW, kH};
    in.time = (t += 0.016f);
    auto scene = rt->frame(in);
    load_requested();
  }
};

struct ImGuiRef {
  const App& app;
  std::vector<Entry> entries;
  float line_h = 16, cell_w = 8, mid = 0;
  // The list's visible height in lines: that of our list as it reported it (the screen less its
  // top bar, search row and status line), so that both draw the same headings and tiles.
  float list_lines = kH;
  // What the last frame drew: headings and tiles, and the lines the clipper showed.
  std::size_t drawn_headings = 0, drawn_tiles = 0;
  int first_line = 0, end_line = 0;

  explicit ImGuiRef(const App& a) : app(a) {
    ImGui::CreateContext();
    bench::imgui_setup_io(ImVec2(kW * cell_w, kH * line_h));
    entries = entries_of(app, tl::columns_for(kW));
    mid = entries.back().y / 2;
    if (app.viewport.height > 0) list_lines = app.viewport.height;
    frame();
    frame();
  }
  ~ImGuiRef() { ImGui::DestroyContext(); }
  [[gnu::noinline]] void frame() {
    bench::imgui_begin_frame(0.016f, "timeline");
    ImGui::BeginChild("list", ImVec2(0, list_lines * line_h));
    ImGui::SetScrollY(mid * line_h);
    const int lines = static_cast<int>(entries.back().y + tl::kRowAdvance);
    ImGuiListClipper clipper;
    clipper.Begin(lines, line_h);
    drawn_headings = drawn_tiles = 0;
    const ImVec2 tile(tl::kTileWidth * cell_w, tl::kTileHeight * line_h);
    while (clipper.Step()) {
      // The entries that meet the visible lines.
      first_line = clipper.DisplayStart;
      end_line = clipper.DisplayEnd;
      auto it = std::lower_bound(entries.begin(), entries.end(), static_cast<float>(clipper.DisplayStart) - 7,
                                 [](const Entry& e, float y) { return e.y < y; });
      for (; it != entries.end() && it->y < static_cast<float>(clipper.DisplayEnd); ++it) {
        ImGui::SetCursorPosY(it->y * line_h);
        if (it->heading) {
          const auto& g = app.days[it->first];
          ImGui::TextUnformatted(g.heading.data(), g.heading.data() + g.heading.size());
          ++drawn_headings;
          continue;
        }
        for (std::size_t k = 0; k < it->count; ++k) {
          if (k) ImGui::SameLine();
          ImGui::PushID(static_cast<int>(it->first + k));
          ImGui::Image(reinterpret_cast<ImTextureID>(std::uintptr_t{1}), tile);
          ImGui::PopID();
          ++drawn_tiles;
        }
      }
      ImGui::SetCursorPosY(static_cast<float>(clipper.DisplayEnd) * line_h);
    }
    clipper.End();
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
  }
};

}  // namespace

// views-bench [profile [frame|build|imgui|count] [N [ITEMS]]]: profile runs only the timed loop at
// ITEMS items (100,000 by default), N times (200,000 by default), long enough for perf; without a
// stage, frames then builds.
// count prints one frame's regions and commands, and what the runtime's caches served.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "profile") {
    const std::string_view stage = argc > 2 ? argv[2] : "";
    const long n = argc > 3 ? std::atol(argv[3]) : 200000;
    const long items = argc > 4 ? std::atol(argv[4]) : 100000;
    Ours ours(items > 0 ? static_cast<std::size_t>(items) : 100000);
    if (stage == "count") {
      std::size_t clipped = 0;
      for (const auto& r : ours.rt->regions) clipped += !(r.rect.w > 0 && r.rect.h > 0);
      std::printf("regions %zu (clipped %zu) commands %zu\n", ours.rt->regions.size(), clipped, ours.rt->last_scene ? ours.rt->last_scene->commands.size() : 0);
      {
        int kinds[16] = {};
        for (const auto& c : ours.rt->last_scene->commands) ++kinds[static_cast<int>(c.kind())];
        std::printf("commands by kind (rect border text path image shadow clip clip-path pop-clip transform "
                    "pop-transform opacity pop-opacity):");
        for (int k = 0; k < 13; ++k) std::printf(" %d", kinds[k]);
        std::printf("\n");
      }
      const auto h0 = ours.rt->subtree_cache.hits, m0 = ours.rt->layout_memo.hits();
      ours.frame();
      std::printf("per frame: lowered-subtree replays %llu, layout memo hits %llu; list at %g of %g, %g high\n",
                  static_cast<unsigned long long>(ours.rt->subtree_cache.hits - h0),
                  static_cast<unsigned long long>(ours.rt->layout_memo.hits() - m0), ours.app->viewport.width,
                  2 * ours.mid, ours.app->viewport.height);
      ImGuiRef ref(*ours.app);
      const ImDrawData* dd = ImGui::GetDrawData();
      std::printf("ImGui: lines %d to %d shown, %zu headings and %zu tiles submitted; %d vertices in %d lists\n",
                  ref.first_line, ref.end_line, ref.drawn_headings, ref.drawn_tiles, dd->TotalVtxCount, dd->CmdListsCount);
      return 0;
    }
    if (stage == "imgui") {
      ImGuiRef ref(*ours.app);
      for (long i = 0; i < n; ++i) ref.frame();
      return 0;
    }
    if (stage != "build")
      for (long i = 0; i < n; ++i) ours.frame();
    if (stage != "frame")
      for (long i = 0; i < n; ++i) ours.build();
    return 0;
  }
  std::printf("root + timeline, 100 × 30 cells, mid-scroll, days of 1–40 items\n");
  std::printf("%-10s %-34s %10s %12s %8s\n", "items", "", "ours ms", "ImGui ms", "ratio");
  for (std::size_t n : {100u, 10000u, 100000u}) {
    Ours ours(n);
    ImGuiRef ref(*ours.app);
    const auto [build, ref_a] = bench::pair_ms(60, [&] { ours.build(); }, [&] { ref.frame(); });
    const auto [frame, ref_b] = bench::pair_ms(60, [&] { ours.frame(); }, [&] { ref.frame(); });
    const double imgui = std::min(ref_a, ref_b);
    std::printf("%-10zu %-34s %10.4f %12.4f %8.2f\n", n, "build alone", build, imgui, build / imgui);
    std::printf("%-10zu %-34s %10.4f %12.4f %8.2f\n", n, "build + layout + lowering", frame, imgui, frame / imgui);
    const std::uint64_t a0 = bench::allocations.load();
    ours.build();
    const std::uint64_t a1 = bench::allocations.load();
    ours.frame();
    const std::uint64_t a2 = bench::allocations.load();
    ref.frame();
    std::printf("%-10zu %-34s %10llu %12llu\n", n, "allocations: build, frame",
                static_cast<unsigned long long>(a1 - a0), static_cast<unsigned long long>(a2 - a1));
  }
  std::printf("target: ratio ≤ 1.0\n");
  return 0;
}
