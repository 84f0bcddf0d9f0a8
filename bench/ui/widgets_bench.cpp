// ui-widgets-bench: the virtual grid and the table view in full UiRuntime frames (view, layout,
// lowering) against Dear ImGui 1.86 drawing the same rows with a list clipper, headless.
//
// Grid: 100,000 items in 1,000 sections at 200 × 60 cells, one wheel notch (3 cells) per frame
// for 2,000 frames 1/60 s apart; our grid without virtualisation (every row built) for a few
// frames; and the grid at 10,000 and 1,000,000 items. Table: 10,000 rows of 5 cells, query
// 'status:op', sorted by size, scrolled a notch per frame; ImGui filters with ImGuiTextFilter
// and std::stable_sort each frame and draws a BeginTable with a clipper.

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <bench/alloc_count.hpp>
#include <bench/imgui_ref.hpp>

#include "ui/app.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui_components/table/table.hpp"
#include "ui_components/virtual_grid/virtual_grid.hpp"

// The command palette and the finder (widgets_overlay_bench.cpp).
namespace overlay_bench {
int run(bool finder_only);
}

namespace {

namespace el = ui::element;
namespace g = ui_components::virtual_grid;
namespace t = ui_components::table;
using Clock = std::chrono::steady_clock;

struct Request {
  std::uint8_t kind = 0, flag = 0;
  float seconds = 0;
};

constexpr float kW = 200, kH = 60, kNotch = 3;
constexpr int kFrames = 2000;

// Per-frame figures: medians of the total and the view's (build) time in µs, mean allocations.
struct Stats {
  std::vector<double> totals, builds;
  double allocs = 0, build_allocs = 0, views = 0;
  int frames = 0;
  void add(double total, double build, double a, double ba) {
    totals.push_back(total), builds.push_back(build), allocs += a, build_allocs += ba, ++frames;
  }
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }
  double total() const { return median(totals); }
  double build() const { return median(builds); }
  double per(double v) const { return frames ? v / frames : 0; }
};

// The application's view timed on its own; the rest of a frame is layout and lowering.
template <class Msg>
class TimedApp : public ui::App<Msg, Request> {
 public:
  std::uint64_t changes = 1;
  double last_build_us = 0;
  std::uint64_t last_build_allocs = 0;
  std::uint64_t views = 0;  // calls of the view, over the run
  bool tick(float) override { return false; }
  std::uint64_t change_counter() const override { return changes; }
  std::vector<Request> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  el::Element<Msg> view(el::FrameArena& a, float, float, ui::runtime::UiTheme& theme) override {
    const auto a0 = bench::allocations.load();
    const auto t0 = Clock::now();
    auto e = build(a, theme);
    // A frame whose scroll report moved the state builds twice: the time of both builds.
    last_build_us += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    last_build_allocs += bench::allocations.load() - a0;
    ++views;
    return e;
  }
  virtual el::Element<Msg> build(el::FrameArena& a, ui::runtime::UiTheme& theme) = 0;
};

// Sets the scroll element's offset, as a wheel notch would.
void scroll_to(el::ElementCore& scroll, float y) {
  scroll.handlers_record().scroll_request = el::ScrollRequest{el::ScrollRequest::Offset, 0, y, 0, 0};
}

class GridApp : public TimedApp<g::VirtualGridMsg> {
 public:
  GridApp(std::uint64_t items, bool all_rows) : all_rows_(all_rows) {
    for (std::uint64_t first = 0; first < items; first += 100) titles_.push_back(fmt::format("Section {}", first / 100));
    for (std::size_t s = 0; s < titles_.size(); ++s) sections_.push_back({titles_[s], s * 100});
    grid_ = g::VirtualGrid{"bench", sections_, items, kW, 10, 2.5f, 1, 1};
  }
  bool update(g::VirtualGridMsg& m) override {
    // A scroll report the built rows still cover is stored without a second rebuild.
    const auto* s = std::get_if<g::Scrolled>(&m);
    // Every row built: any report is covered.
    const bool covered = s && (all_rows_ || (!state_.reveal && g::window_covers(grid_, state_.scroll, s->state)));
    g::update(state_, std::move(m));
    if (!covered) ++changes;
    return false;
  }
  el::Element<g::VirtualGridMsg> build(el::FrameArena& a, ui::runtime::UiTheme& theme) override {
    g::VirtualGridState st = state_;
    if (all_rows_) {
      // Without virtualisation: a viewport as tall as everything builds every row.
      st.scroll = el::ScrollState{0, 0, kW, 0, kW - 1, 1e9f};
    }
    auto e = g::view(st, a, theme, grid_);
    scroll_to(e.core().children_list()[0], offset);  // navigation column → scroll container
    return e;
  }
  float offset = 0;
  g::VirtualGridState state_;

 private:
  bool all_rows_;
  std::vector<std::string> titles_;
  std::vector<g::GridSection> sections_;
  g::VirtualGrid grid_;
};

const t::TableColumn kColumns[] = {{"id", el::Length::fixed(7)},
                                   {"Status", el::Length::fixed(10)},
                                   {"Start date", el::Length::fixed(12)},
                                   {"owner", el::Length::fixed(8)},
                                   {"size", el::Length::fixed(8)}};

std::vector<t::Row> table_rows(std::size_t n) {
  static const char* statuses[] = {"open", "closed", "pending", "Open", "reopened", "on hold"};
  static const char* owners[] = {"ana", "bo", "chen", "dita", "eli", "farah", "gus"};
  std::vector<t::Row> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back({std::to_string(i), statuses[(i * 7) % 6],
                    fmt::format("{}-{:02}-{:02}", 2020 + i % 5, (i * 5) % 12 + 1, (i * 11) % 28 + 1),
                    owners[(i * 3) % 7], std::to_string((i * 7919) % 100000)});
  return rows;
}

class TableApp : public TimedApp<t::TableMsg> {
 public:
  explicit TableApp(std::size_t n) : rows(table_rows(n)) {
    state.query = "status:op";
    state.sort_column = 4;
    state.sort_direction = 1;
  }
  bool update(t::TableMsg& m) override {
    t::update(state, std::move(m));
    ++changes;
    return false;
  }
  el::Element<t::TableMsg> build(el::FrameArena& a, ui::runtime::UiTheme& theme) override {
    const t::TableSpec spec{kColumns, "bench", true, false};
    auto e = t::view(spec, a, theme, state, rows);
    // (stack with the suggestions →) outer column → nav → body
    auto* outer = &e.core();
    if (outer->kind == el::ElementKind::Stack) outer = &outer->children_list()[0];
    auto& nav = outer->children_list()[2];
    scroll_to(nav.children_list()[0], offset);
    return e;
  }
  std::vector<t::Row> rows;
  t::TableState state;
  float offset = 0;
};

// One contender: each step() runs and measures one frame into `stats`. Contenders compared with
// each other are stepped in turns (a frame of each, round-robin), so that a busy machine slows
// them alike.
struct Runner {
  Stats stats;
  std::function<void()> step;
};

void run_in_turns(int frames, std::initializer_list<Runner*> runners) {
  for (int i = 0; i < frames; ++i)
    for (Runner* r : runners) r->step();
}

struct ImGuiContext {
  ImGuiContext() {
    ImGui::CreateContext();
    bench::imgui_setup_io(ImVec2(kW * 8, kH * 16));
  }
  ~ImGuiContext() { ImGui::DestroyContext(); }
};

std::unique_ptr<Runner> imgui_grid(std::uint64_t items) {
  auto r = std::make_unique<Runner>();
  auto ctx = std::make_shared<ImGuiContext>();
  const std::uint64_t columns = 18;  // as our grid at 200 cells: floor(201 / 11)
  struct Line {
    bool header;
    std::uint64_t index;
  };
  auto lines = std::make_shared<std::vector<Line>>();  // headers and rows, laid out once
  for (std::uint64_t row = 0; row * columns < items; ++row) {
    if ((row * columns) % 100 == 0 || (row > 0 && (row * columns) / 100 != ((row - 1) * columns) / 100))
      lines->push_back({true, (row * columns) / 100});
    lines->push_back({false, row});
  }
  auto y = std::make_shared<float>(0);
  auto frame = [ctx, lines, y, items, columns](Stats* s) {
    char buf[32];
    const float line_h = 5 * 16;
    *y += kNotch * 16;
    if (*y > line_h * static_cast<float>(lines->size())) *y = 0;
    const auto a0 = bench::allocations.load();
    const auto t0 = Clock::now();
    bench::imgui_begin_frame(1.0f / 60, "grid");
    ImGui::SetScrollY(*y);
    ImGuiListClipper clip;
    clip.Begin(static_cast<int>(lines->size()), line_h);
    while (clip.Step()) {
      for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
        const Line& l = (*lines)[static_cast<std::size_t>(i)];
        ImGui::PushID(i);
        if (l.header) {
          std::snprintf(buf, sizeof buf, "Section %llu", static_cast<unsigned long long>(l.index));
          ImGui::Selectable(buf, false, 0, ImVec2(0, line_h - 4));
        } else {
          for (std::uint64_t j = l.index * columns; j < std::min((l.index + 1) * columns, items); ++j) {
            if (j != l.index * columns) ImGui::SameLine();
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(j));
            ImGui::Selectable(buf, false, 0, ImVec2(80, line_h - 4));
          }
        }
        ImGui::PopID();
      }
    }
    ImGui::End();
    ImGui::Render();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (s) s->add(us, 0, static_cast<double>(bench::allocations.load() - a0), 0);
  };
  frame(nullptr);
  frame(nullptr);
  r->step = [frame, s = &r->stats] { frame(s); };
  return r;
}

std::unique_ptr<Runner> imgui_table(const std::vector<t::Row>& rows) {
  auto r = std::make_unique<Runner>();
  auto ctx = std::make_shared<ImGuiContext>();
  auto filter = std::make_shared<ImGuiTextFilter>("op");
  auto y = std::make_shared<float>(0);
  auto visible = std::make_shared<std::vector<std::size_t>>();
  auto frame = [ctx, filter, y, visible, &rows](Stats* s) {
    const auto a0 = bench::allocations.load();
    const auto t0 = Clock::now();
    visible->clear();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (filter->PassFilter(rows[i][1].c_str())) visible->push_back(i);
    std::stable_sort(visible->begin(), visible->end(), [&](std::size_t a, std::size_t b) {
      return std::strtod(rows[a][4].c_str(), nullptr) < std::strtod(rows[b][4].c_str(), nullptr);
    });
    *y += kNotch * 16;
    if (*y > 16.0f * static_cast<float>(visible->size())) *y = 0;
    bench::imgui_begin_frame(1.0f / 60, "table");
    if (ImGui::BeginTable("rows", 5, ImGuiTableFlags_ScrollY | ImGuiTableFlags_Sortable)) {
      for (const auto& c : kColumns) ImGui::TableSetupColumn(std::string(c.title).c_str());
      ImGui::TableHeadersRow();
      ImGui::SetScrollY(*y);
      ImGuiListClipper clip;
      clip.Begin(static_cast<int>(visible->size()));
      while (clip.Step()) {
        for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
          ImGui::TableNextRow();
          for (int c = 0; c < 5; ++c) {
            ImGui::TableSetColumnIndex(c);
            ImGui::TextUnformatted(rows[(*visible)[static_cast<std::size_t>(i)]][static_cast<std::size_t>(c)].c_str());
          }
        }
      }
      ImGui::EndTable();
    }
    ImGui::End();
    ImGui::Render();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (s) s->add(us, 0, static_cast<double>(bench::allocations.load() - a0), 0);
  };
  frame(nullptr);
  frame(nullptr);
  r->step = [frame, s = &r->stats] { frame(s); };
  return r;
}

void row(const char* name, const Stats& s) {
  std::printf("%-44s %10.1f %10.1f %10.1f %12.1f %12.1f %7.2f\n", name, s.total(), s.build(), s.total() - s.build(),
              s.per(s.allocs), s.per(s.build_allocs), s.per(s.views));
}

template <class App, class... A>
std::unique_ptr<Runner> ours(float max_offset, A... args) {
  auto r = std::make_unique<Runner>();
  auto owned = std::make_unique<App>(args...);
  App* app = owned.get();
  std::shared_ptr<ui::runtime::UiRuntime> rt =
      ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<typename App::Message, Request>>(std::move(owned)));
  auto time = std::make_shared<float>(0);
  auto frame = [rt, time] {
    gfx::input::FrameInput in;
    in.viewport = {kW, kH};
    in.time = (*time += 1.0f / 60);
    return rt->frame(in);
  };
  frame();
  frame();
  r->step = [frame, app, max_offset, s = &r->stats] {
    app->offset += kNotch;
    if (app->offset > max_offset) app->offset = 0;
    ++app->changes;
    app->last_build_us = 0;
    app->last_build_allocs = 0;
    const std::uint64_t v0 = app->views;
    const auto a0 = bench::allocations.load();
    const auto t0 = Clock::now();
    auto scene = frame();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    s->add(us, app->last_build_us, static_cast<double>(bench::allocations.load() - a0),
           static_cast<double>(app->last_build_allocs));
    s->views += static_cast<double>(app->views - v0);
  };
  return r;
}

}  // namespace

namespace {
// The message types by name, for ours<>().
struct GridAppM : GridApp {
  using Message = g::VirtualGridMsg;
  using GridApp::GridApp;
};
struct TableAppM : TableApp {
  using Message = t::TableMsg;
  using TableApp::TableApp;
};
}  // namespace

// ui-widgets-bench [grid-only [ITEMS]|imgui-grid-only|finder-only]: just our virtualised grid
// (100,000 items unless given), just ImGui's grid, or just our finder (for profiling).
int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc > 1 && std::string(argv[1]) == "grid-only") {
    const std::uint64_t items = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    auto grid = ours<GridAppM>(20000, items, false);
    run_in_turns(kFrames * 2, {grid.get()});
    row(fmt::format("ours: grid {} items", items).c_str(), grid->stats);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "imgui-grid-only") {
    auto ref = imgui_grid(100000);
    run_in_turns(kFrames * 2, {ref.get()});
    row("Dear ImGui 1.86: clipper, Selectables", ref->stats);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "finder-only") return overlay_bench::run(true);
  std::printf("%-44s %10s %10s %10s %12s %12s %7s\n", "per frame (medians; allocations: means)", "total µs", "build µs", "lay+low µs", "allocs",
              "build allocs", "views");
  Stats grid, imgui_grid_stats, all, small, big, table, imgui_table_stats;
  {
    // Ours and ImGui a frame each in turn; ImGui's context lives as long as its runner.
    auto ours_grid = ours<GridAppM>(20000, std::uint64_t{100000}, false);
    auto ref = imgui_grid(100000);
    run_in_turns(kFrames, {ours_grid.get(), ref.get()});
    grid = ours_grid->stats;
    imgui_grid_stats = ref->stats;
  }
  row("ours: grid 100,000 items", grid);
  row("Dear ImGui 1.86: clipper, Selectables", imgui_grid_stats);
  {
    auto every = ours<GridAppM>(20000, std::uint64_t{100000}, true);
    run_in_turns(3, {every.get()});
    all = every->stats;
  }
  row("ours: grid, every row built", all);
  {
    auto s10k = ours<GridAppM>(2000, std::uint64_t{10000}, false);
    auto s1m = ours<GridAppM>(2000, std::uint64_t{1000000}, false);
    run_in_turns(kFrames, {s10k.get(), s1m.get()});
    small = s10k->stats;
    big = s1m->stats;
  }
  row("ours: grid 10,000 items", small);
  row("ours: grid 1,000,000 items", big);
  const auto rows = table_rows(10000);
  {
    auto ours_table = ours<TableAppM>(2000, std::size_t{10000});
    auto ref = imgui_table(rows);
    run_in_turns(kFrames / 4, {ours_table.get(), ref.get()});
    table = ours_table->stats;
    imgui_table_stats = ref->stats;
  }
  row("ours: table 10,000 rows, 'status:op', sorted", table);
  row("Dear ImGui 1.86: BeginTable, filter, sort", imgui_table_stats);

  std::printf("grid / ImGui:            %.2f (target ≤ 2, aim 1)\n", grid.total() / imgui_grid_stats.total());
  std::printf("grid / every row built:  %.4f (target ≤ 0.01)\n", grid.total() / all.total());
  std::printf("1,000,000 / 10,000:      %.2f (target ≤ 1.2)\n", big.total() / small.total());
  std::printf("table / ImGui:           %.2f (target ≤ 2, aim 1)\n",
              table.total() / imgui_table_stats.total());
  std::printf("\n");
  return overlay_bench::run(false);
}
