// ui-frame-bench: frames of the test application's `big` screen (1,000 keyed rows of 10
// elements in a Scroll) at 200 × 60 cells through the UI runtime: an idle frame, a full
// rebuild (view, layout, lowering, hit grid) and a frame with one row changed. Reference in
// the same run: Dear ImGui building the same 1,000 rows (Checkbox, Text, Button in a child
// window) per frame through Render, headless (font atlas built, no renderer).

#include <imgui.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <bench/timing.hpp>

#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using ui::runtime::UiRuntime;
using ui_testing::TestMsg;

struct Ours {
  ui_testing::TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  float t = 0;
  Ours() {
    auto a = std::make_unique<ui_testing::TestApp>();
    a->screen = "big";
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    frame();
  }
  gfx::scene::SharedScene frame() {
    gfx::input::FrameInput in;
    in.viewport = {200, 60};
    in.time = (t += 0.016f);
    return rt->frame(in);
  }
};

struct ImGuiRef {
  std::vector<bool> checked = std::vector<bool>(1000, false);
  ImGuiRef() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600, 960);  // 200 × 60 cells of 8 × 16 pixels
    io.IniFilename = nullptr;
    unsigned char* px;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  ~ImGuiRef() { ImGui::DestroyContext(); }
  void frame() {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 0.016f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("big", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::BeginChild("rows");
    char buf[64];
    for (int i = 0; i < 1000; ++i) {
      ImGui::PushID(i);
      bool c = checked[static_cast<std::size_t>(i)];
      if (ImGui::Checkbox("##c", &c)) checked[static_cast<std::size_t>(i)] = c;
      ImGui::SameLine();
      std::snprintf(buf, sizeof buf, "row %d", i);
      ImGui::TextUnformatted(buf);
      for (const char* p : {"a", "b", "c"}) {
        ImGui::SameLine();
        ImGui::Text("%s%d", p, i);
      }
      ImGui::SameLine();
      ImGui::TextUnformatted(c ? "on" : "off");
      ImGui::SameLine();
      ImGui::Text("edits %d", 0);
      ImGui::SameLine();
      ImGui::Button("edit");
      ImGui::SameLine();
      ImGui::Button("drop");
      ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::End();
    ImGui::Render();
  }
};

template <class F>
std::pair<double, double> measure(int runs, F&& f) {
  // (best µs, allocations per call)
  const std::uint64_t a0 = g_allocs.load();
  const auto t = bench::best_of_each(runs, {std::function<void()>(f)});
  const double allocs = static_cast<double>(g_allocs.load() - a0) / runs;
  return {t[0] * 1e6, allocs};
}

}  // namespace

int main() {
  Ours ours;
  ImGuiRef ref;
  ref.frame();

  gfx::scene::SharedScene keep;
  const auto idle = measure(20000, [&] { keep = ours.frame(); });
  const auto full = measure(40, [&] {
    ++ours.app->changes;
    keep = ours.frame();
  });
  int row = 0;
  const auto one = measure(40, [&] {
    auto i = static_cast<std::size_t>(row++ % 1000);
    ours.app->state.big_checked[i] = !ours.app->state.big_checked[i];
    ++ours.app->changes;
    keep = ours.frame();
  });
  const auto imgui = measure(40, [&] { ref.frame(); });

  std::printf("big screen, 1,000 rows × 10 elements, 200 × 60 cells\n");
  std::printf("%-28s %12s %14s\n", "", "best µs", "allocs/frame");
  std::printf("%-28s %12.2f %14.1f\n", "ours: idle frame", idle.first, idle.second);
  std::printf("%-28s %12.1f %14.1f\n", "ours: full rebuild", full.first, full.second);
  std::printf("%-28s %12.1f %14.1f\n", "ours: one row changed", one.first, one.second);
  std::printf("%-28s %12.1f %14.1f\n", "Dear ImGui 1.86: frame", imgui.first, imgui.second);
  std::printf("ratio full rebuild / ImGui frame: %.2f (target ≤ 2.0)\n", full.first / imgui.first);
  std::printf("ratio one row / ImGui frame:      %.2f\n", one.first / imgui.first);
  std::printf("idle frame: %.3f µs (target ≤ 2 µs)\n", idle.first);
  return 0;
}
