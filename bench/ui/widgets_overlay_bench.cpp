// ui-widgets-bench, overlays: the command palette over 10,000 commands with one character typed per frame
// (matching, ten rows, layout and lowering through UiRuntime::frame), and the finder with 2,000
// results rebuilt every frame with the selection moving one row per frame (the finder builds the
// rows near what its list shows and spacers for the rest), each against Dear ImGui 1.86
// (headless, font atlas built, no renderer) doing the same in the same run: ImGuiTextFilter over
// the same labels with the first ten as Selectables, and 2,000 Selectables in a child window.

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include <bench/imgui_ref.hpp>
#include <bench/timing.hpp>

#include "ui/layout/layout.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "ui_components/palette/finder.hpp"
#include "ui_components/palette/palette.hpp"

namespace {

namespace el = ui::element;
namespace pal = ui_components::palette;
using ui::runtime::UiRuntime;
using ui_testing::TestMsg;

constexpr float kCols = 120, kRows = 40;

const char* const kWords[] = {"open", "save", "close", "find", "replace", "go", "to", "line", "toggle", "show",
                              "hide", "sidebar", "panel", "album", "photo", "export", "import", "sync", "zoom", "rotate"};

struct Commands {
  std::vector<std::string> labels, details;
  std::vector<pal::PaletteItem> items;
  Commands() {
    for (int i = 0; i < 10000; ++i) {
      labels.push_back(std::string(kWords[i % 20]) + " " + kWords[(i / 20) % 20] + " " + kWords[(i / 400) % 20] + " " +
                       std::to_string(i));
      details.push_back("Ctrl+" + std::to_string(i % 97));
    }
    for (int i = 0; i < 10000; ++i) items.push_back({labels[i], details[i]});
  }
};

// The typed text of frame k: a word typed one character at a time, then started again.
std::string typed(int k) {
  static const std::string text = "toggle panel";
  return text.substr(0, static_cast<std::size_t>(k % static_cast<int>(text.size() + 1)));
}

el::Element<TestMsg> as_test(el::Element<pal::PaletteMsg> e) {
  return std::move(e).map<TestMsg>(el::SharedFn<TestMsg(pal::PaletteMsg)>::make([](pal::PaletteMsg) { return TestMsg{1}; }));
}

struct Runtime {
  ui_testing::TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  float t = 0;
  Runtime() {
    auto a = std::make_unique<ui_testing::TestApp>();
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
  }
  gfx::scene::SharedScene frame() {
    gfx::input::FrameInput in;
    in.viewport = {kCols, kRows};
    in.time = (t += 0.5f);  // past every entry transition
    ++app->changes;
    return rt->frame(in);
  }
};

// The finder's owner: every message of the finder goes back through finder_update, as in a real
// application (the list's scroll reports among them).
class FinderApp final : public ui::App<pal::FinderMsg, ui_testing::PendingRequest> {
 public:
  pal::PaletteState state{"result", 0, true};
  std::span<const pal::FinderGroup> groups;
  std::uint64_t changes = 0;
  bool update(pal::FinderMsg& msg) override {
    ++changes;
    (void)pal::finder_update(state, std::move(msg));
    return false;
  }
  bool tick(float) override { return false; }
  std::uint64_t change_counter() const override { return changes; }
  std::vector<ui_testing::PendingRequest> take_requests() override { return {}; }
  bool caption_controls() const override { return false; }
  el::Element<pal::FinderMsg> view(el::FrameArena& a, float w, float h, ui::runtime::UiTheme& theme) override {
    return pal::finder_overlay(state, a, pal::FinderOverlayArgs{theme, groups, w, h, false, 0});
  }
};

struct ImGuiRef {
  ImGuiRef() {
    ImGui::CreateContext();
    bench::imgui_setup_io(ImVec2(kCols * 8, kRows * 16));
  }
  ~ImGuiRef() { ImGui::DestroyContext(); }
  template <class F>
  void frame(F&& body) {
    bench::imgui_begin_frame(0.016f, "bench");
    body();
    ImGui::End();
    ImGui::Render();
  }
};

}  // namespace

namespace overlay_bench {

int run(bool finder_only) {
  Commands cmds;
  ImGuiRef ref;

  // ---- palette ----
  Runtime ours;
  pal::PaletteState state{"", 0, true};
  std::size_t shown_rows = 0;
  ours.app->view_fn = [&](el::FrameArena& a, float w, float h, ui::runtime::UiTheme& theme) {
    return as_test(pal::overlay(state, a, pal::OverlayArgs{theme, cmds.items, w, h}));
  };
  int k_ours = 0, k_ref = 0;
  ImGuiTextFilter filter;
  char input[64] = {};
  auto palette_ours = [&] {
    pal::update(state, pal::Query{typed(k_ours++)});
    ours.frame();
  };
  auto palette_ref = [&] {
    const std::string q = typed(k_ref++);
    std::snprintf(filter.InputBuf, sizeof filter.InputBuf, "%s", q.c_str());
    filter.Build();
    ref.frame([&] {
      std::snprintf(input, sizeof input, "%s", q.c_str());
      ImGui::InputText("##q", input, sizeof input);
      ImGui::BeginChild("rows");
      int n = 0, shown = 0;
      for (std::size_t i = 0; i < cmds.labels.size(); ++i) {
        if (!filter.PassFilter(cmds.labels[i].c_str())) continue;
        ++n;
        if (shown < 10) {
          ImGui::PushID(static_cast<int>(i));
          ImGui::Selectable(cmds.labels[i].c_str(), shown == 0);
          ImGui::SameLine();
          ImGui::TextUnformatted(cmds.details[i].c_str());
          ImGui::PopID();
          ++shown;
        }
      }
      ImGui::EndChild();
      ImGui::Text("%d of %d", n, static_cast<int>(cmds.labels.size()));
    });
  };
  for (int i = 0; i < 30; ++i) palette_ours(), palette_ref();
  std::vector<double> po, pr;
  for (int round = 0; round < (finder_only ? 0 : 5); ++round) {
    po.push_back(bench::median_ms(65, palette_ours));
    pr.push_back(bench::median_ms(65, palette_ref));
  }
  std::sort(po.begin(), po.end());
  std::sort(pr.begin(), pr.end());
  shown_rows = std::min<std::size_t>(pal::matches(cmds.items, "toggle").size(), 10);

  // ---- finder ----
  std::vector<pal::FinderGroup> groups;
  for (int g = 0; g < 4; ++g) {
    pal::Ready r;
    for (int i = 0; i < 500; ++i)
      r.results.push_back({"result " + std::to_string(g * 500 + i), kWords[i % 20], std::to_string(i) + " KB"});
    groups.push_back(pal::FinderGroup{std::move(r), std::string("source ") + std::to_string(g)});
  }
  auto owned = std::make_unique<FinderApp>();
  FinderApp& fapp = *owned;
  fapp.groups = groups;
  auto finder_rt = UiRuntime::create<pal::FinderMsg, ui_testing::PendingRequest>(std::move(owned));
  pal::PaletteState& fstate = fapp.state;
  float finder_t = 0;
  std::uint64_t sel = 0;
  // The selection moves every frame, as Down held would move it; the list follows it.
  auto finder_ours = [&] {
    fstate.selected = sel++ % 2000;
    ++fapp.changes;
    gfx::input::FrameInput in;
    in.viewport = {kCols, kRows};
    in.time = (finder_t += 0.5f);
    (void)finder_rt->frame(in);
  };
  auto finder_ref = [&] {
    const auto s = sel % 2000;
    ref.frame([&] {
      ImGui::BeginChild("results");
      std::size_t i = 0;
      for (const auto& g : groups) {
        ImGui::TextUnformatted(g.name.c_str());
        for (const auto& h : std::get<pal::Ready>(g.status).results) {
          ImGui::PushID(static_cast<int>(i));
          ImGui::Selectable(h.title.c_str(), i == s);
          ImGui::SameLine();
          ImGui::TextUnformatted(h.subtitle.c_str());
          ImGui::SameLine();
          ImGui::TextUnformatted(h.detail.c_str());
          ImGui::PopID();
          ++i;
        }
      }
      ImGui::EndChild();
      ImGui::Text("%zu results", i);
    });
  };
  for (int i = 0; i < 5; ++i) finder_ours(), finder_ref();
  if (finder_only) {
    for (int i = 0; i < 2000; ++i) finder_ours();
    return 0;
  }
  const auto [fo, fr] = bench::pair_ms(30, finder_ours, finder_ref);
  // The rows the last frame built: those with a click region.
  const std::size_t built_rows = static_cast<std::size_t>(std::count_if(
      finder_rt->regions.begin(), finder_rt->regions.end(), [](const auto& r) { return static_cast<bool>(r.click); }));
  // Where our frame goes: building the elements alone, then building and laying them out (at
  // the list's last reported scroll position).
  ui::runtime::UiTheme theme;
  el::FrameArena arena;
  const double build_ms = bench::median_ms(30, [&] {
    { auto e = pal::finder_view(fstate, arena, theme, groups, false, kCols, kRows, 0); }
    arena.reset();
  });
  const double layout_ms = bench::median_ms(30, [&] {
    {
      auto e = pal::finder_view(fstate, arena, theme, groups, false, kCols, kRows, 0);
      auto n = ui::layout::layout_node(e->core(), {0, 0, kCols, kRows}, {});
    }
    arena.reset();
  });

  const double p_ours = po[po.size() / 2], p_ref = pr[pr.size() / 2];
  std::printf("palette: 10,000 commands, one character typed per frame (%zu rows for \"toggle\"), %g × %g cells\n",
              shown_rows, kCols, kRows);
  std::printf("  ours (match, rows, layout, lowering via UiRuntime::frame): %8.3f ms median\n", p_ours);
  std::printf("  Dear ImGui 1.86 (ImGuiTextFilter, 10 Selectables):        %8.3f ms median\n", p_ref);
  std::printf("  ratio ours / ImGui: %.2f (target ≤ 2, aim 1)\n", p_ours / p_ref);
  std::printf("finder: 2,000 results in 4 groups rebuilt every frame\n");
  std::printf("  ours (UiRuntime::frame, %3zu rows built): %6.3f ms best\n", built_rows, fo);
  std::printf("  Dear ImGui 1.86 (2,000 Selectables):   %8.3f ms best\n", fr);
  std::printf("  ratio ours / ImGui: %.2f (target ≤ 2, aim 1)\n", fo / fr);
  std::printf("  of ours: building the elements %.3f ms, building and laying out %.3f ms (median)\n", build_ms,
              layout_ms);
  return 0;
}

}  // namespace overlay_bench
