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
#include <span>
#include <string>

#include <bench/alloc_count.hpp>
#include <bench/imgui_ref.hpp>
#include <bench/timing.hpp>

#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"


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
  gfx::scene::SharedScene frame(std::span<const gfx::input::InputEvent> events = {}) {
    gfx::input::FrameInput in;
    in.viewport = {200, 60};
    in.time = (t += 0.016f);
    in.events = events;
    return rt->frame(in);
  }
};

std::string ten_thousand() {
  std::string s;
  while (s.size() < 10000) s += std::string(79, 'a' + static_cast<char>(s.size() / 80 % 26)) + "\n";
  s.resize(10000);
  return s;
}

// One multi-line input filling the window, focused, its caret at the end.
struct Typing {
  ui_testing::TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  float t = 0;
  Typing() {
    auto a = std::make_unique<ui_testing::TestApp>();
    app = a.get();
    app->state.notes = ten_thousand();
    app->view_fn = [this](ui::element::FrameArena& ar, float, float, ui::runtime::UiTheme&) {
      return ui::element::text_input(ar, app->state.notes,
                                     [](std::string v) { return TestMsg{ui_testing::kNotes, 0, std::move(v)}; })
          .multiline(true)
          .key("typing")
          .width(ui::element::Length::fill(1))
          .height(ui::element::Length::fill(1));
    };
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    frame({});
    rt->focused = ui::element::key_of("typing");
  }
  void frame(std::span<const gfx::input::InputEvent> events) {
    gfx::input::FrameInput in;
    in.viewport = {200, 60};
    in.time = (t += 0.016f);
    in.events = events;
    (void)rt->frame(in);
  }
  void type(int n) {
    for (int i = 0; i < n; ++i) {
      const gfx::input::InputEvent e[] = {gfx::input::ev::Char{{}, static_cast<char32_t>('a' + i % 26)}};
      frame(e);
      // The test application logs every message for the tests to read; an application keeps
      // only its state, so the log of whole 10,000-character texts is not part of a frame.
      app->messages.clear();
    }
  }
};

struct ImGuiTyping {
  ImGuiContext* ctx;
  std::vector<char> buf;
  ImGuiTyping() : buf(1 << 20, 0) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    bench::imgui_setup_io(ImVec2(1600, 960));
    const std::string s = ten_thousand();
    std::copy(s.begin(), s.end(), buf.begin());
    frame(true);
    ImGui::SetCurrentContext(previous);
  }
  ~ImGuiTyping() { ImGui::DestroyContext(ctx); }
  void frame(bool focus) {
    bench::imgui_begin_frame(0.016f, "typing");
    if (focus) ImGui::SetKeyboardFocusHere();
    ImGui::InputTextMultiline("##t", buf.data(), buf.size(), ImVec2(-1, -1));
    ImGui::End();
    ImGui::Render();
  }
  void type(int n) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    for (int i = 0; i < n; ++i) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>('a' + i % 26));
      frame(false);
    }
    ImGui::SetCurrentContext(previous);
  }
};

struct ImGuiRef {
  std::vector<bool> checked = std::vector<bool>(1000, false);
  ImGuiRef() {
    ImGui::CreateContext();
    bench::imgui_setup_io(ImVec2(1600, 960));  // 200 × 60 cells of 8 × 16 pixels
  }
  ~ImGuiRef() { ImGui::DestroyContext(); }
  // With a click, the mouse button over the first row's checkbox changes in this frame.
  void frame(bool click = false) {
    if (click) {
      // ImGui 1.86 reads the button state once a frame: press and release alternate.
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = ImVec2(10, 8);
      io.MouseDown[0] = !io.MouseDown[0];
    }
    bench::imgui_begin_frame(0.016f, "big");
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
  const std::uint64_t a0 = bench::allocations.load();
  const auto t = bench::best_of_each(runs, {std::function<void()>(f)});
  const double allocs = static_cast<double>(bench::allocations.load() - a0) / runs;
  return {t[0] * 1e6, allocs};
}

}  // namespace

int main(int argc, char** argv) {
  // `ui-frame-bench --profile-typing N`: N characters typed into the large input, for a profiler.
  if (argc == 3 && std::string(argv[1]) == "--profile-typing") {
    Typing typing;
    typing.type(std::atoi(argv[2]));
    return 0;
  }
  Ours ours;
  // `ui-frame-bench --profile N`: N full rebuilds and nothing else, for a profiler.
  if (argc == 3 && std::string(argv[1]) == "--profile") {
    gfx::scene::SharedScene keep;
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      ++ours.app->changes;
      keep = ours.frame();
    }
    return 0;
  }
  // `ui-frame-bench --profile-one N`: N frames each with one row changed, for a profiler;
  // `--profile-uncached N` the same with the subtree cache off.
  if (argc == 3 && (std::string(argv[1]) == "--profile-one" || std::string(argv[1]) == "--profile-uncached")) {
    ours.rt->subtree_cache.enabled = std::string(argv[1]) == "--profile-one";
    gfx::scene::SharedScene keep;
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      auto r = static_cast<std::size_t>(i % 1000);
      ours.app->state.big_checked[r] = !ours.app->state.big_checked[r];
      ++ours.app->changes;
      keep = ours.frame();
    }
    return 0;
  }
  // `ui-frame-bench --profile-click N`: N frames each carrying a click on a checkbox.
  if (argc == 3 && std::string(argv[1]) == "--profile-click") {
    const ui::runtime::hit::HitRegion* box = nullptr;
    for (const auto& r : ours.rt->regions)
      if (r.kind == ui::runtime::hit::HitKind::Checkbox) {
        box = &r;
        break;
      }
    if (!box) return 1;
    const gfx::scene::Vec2 at{box->rect.x + 1, box->rect.y + 0.5f};
    const gfx::input::InputEvent click[] = {gfx::input::ev::MouseDown{at}, gfx::input::ev::MouseUp{at}};
    gfx::scene::SharedScene keep;
    for (int i = std::atoi(argv[2]); i > 0; --i) keep = ours.frame(click);
    return 0;
  }
  ImGuiRef ref;
  ref.frame();

  gfx::scene::SharedScene keep;
  const auto idle = measure(20000, [&] { keep = ours.frame(); });
  const auto hits0 = ours.rt->subtree_cache.hits;
  const auto memo0 = ours.rt->layout_memo.hits();
  ++ours.app->changes;
  keep = ours.frame();
  std::printf("cache: %llu replays in one rebuild, %zu entries; layout memo: %llu hits, %zu entries\n",
              static_cast<unsigned long long>(ours.rt->subtree_cache.hits - hits0), ours.rt->subtree_cache.entries.size(),
              static_cast<unsigned long long>(ours.rt->layout_memo.hits() - memo0), ours.rt->layout_memo.size());
  auto full_fn = [&] {
    ++ours.app->changes;
    keep = ours.frame();
  };
  int row = 0;
  auto one_fn = [&] {
    auto i = static_cast<std::size_t>(row++ % 1000);
    ours.app->state.big_checked[i] = !ours.app->state.big_checked[i];
    ++ours.app->changes;
    keep = ours.frame();
  };
  auto imgui_fn = [&] { ref.frame(); };
  // Allocations per frame, then the best times of the three taken in turns, so that a busy
  // machine slows ours and the reference alike.
  auto full = measure(3, full_fn);
  auto one = measure(3, one_fn);
  auto imgui = measure(3, imgui_fn);
  {
    const auto t = bench::best_of_each(60, {full_fn, one_fn, imgui_fn});
    full.first = t[0] * 1e6;
    one.first = t[1] * 1e6;
    imgui.first = t[2] * 1e6;
  }
  // Cache off, the same runtime, in a stretch of its own: timed in turns with the cached frames,
  // a second runtime's working set would push the cached one's out of the processor's caches.
  ours.rt->subtree_cache.enabled = false;
  const auto one_uncached = measure(40, [&] {
    auto i = static_cast<std::size_t>(row++ % 1000);
    ours.app->state.big_checked[i] = !ours.app->state.big_checked[i];
    ++ours.app->changes;
    keep = ours.frame();
  });
  ours.rt->subtree_cache.enabled = true;
  ++ours.app->changes;
  keep = ours.frame();
  // A frame carrying one click on a row's checkbox: dispatch, the rebuild after the message and
  // the frame's own; in turns with ImGui's frame carrying a click.
  const auto& box = [&]() -> const ui::runtime::hit::HitRegion& {
    for (const auto& r : ours.rt->regions)
      if (r.kind == ui::runtime::hit::HitKind::Checkbox) return r;
    std::abort();
  }();
  const gfx::scene::Vec2 at{box.rect.x + 1, box.rect.y + 0.5f};
  const gfx::input::InputEvent click[] = {gfx::input::ev::MouseDown{at}, gfx::input::ev::MouseUp{at}};
  auto click_fn = [&] { keep = ours.frame(click); };
  auto imgui_click_fn = [&] { ref.frame(true); };
  auto clicked = measure(3, click_fn);
  auto imgui_click = measure(4, imgui_click_fn);  // an even count leaves the button up
  {
    const auto t = bench::best_of_each(40, {click_fn, imgui_click_fn});
    clicked.first = t[0] * 1e6;
    imgui_click.first = t[1] * 1e6;
  }

  // Typing into a 10,000-character multi-line input, one character a frame.
  Typing typing;
  ImGuiTyping imgui_typing;
  const auto typed = bench::best_of_each(5, {[&] { typing.type(1000); }, [&] { imgui_typing.type(1000); }});

  std::printf("big screen, 1,000 rows × 10 elements, 200 × 60 cells\n");
  std::printf("%-28s %12s %14s\n", "", "best µs", "allocs/frame");
  std::printf("%-28s %12.2f %14.1f\n", "ours: idle frame", idle.first, idle.second);
  std::printf("%-28s %12.1f %14.1f\n", "ours: full rebuild", full.first, full.second);
  std::printf("%-28s %12.1f %14.1f\n", "ours: one row changed", one.first, one.second);
  std::printf("%-28s %12.1f %14.1f\n", "Dear ImGui 1.86: frame", imgui.first, imgui.second);
  std::printf("ratio full rebuild / ImGui frame: %.2f (target ≤ 2.0)\n", full.first / imgui.first);
  std::printf("ratio one row / ImGui frame:      %.2f\n", one.first / imgui.first);
  std::printf("idle frame: %.3f µs (target ≤ 2 µs)\n", idle.first);
  std::printf("\n%-28s %12.1f %14.1f\n", "ours: one row, cache off", one_uncached.first, one_uncached.second);
  std::printf("%-28s %12.1f %14.1f\n", "ours: frame with a click", clicked.first, clicked.second);
  std::printf("%-28s %12.1f %14.1f\n", "Dear ImGui: frame + click", imgui_click.first, imgui_click.second);
  std::printf("ratio one row (cache) / ImGui frame: %.2f (target ≤ 1.0)\n", one.first / imgui.first);
  std::printf("ratio one row cache on / off:        %.2f (target ≤ 0.3)\n", one.first / one_uncached.first);
  std::printf("ratio click frame / ImGui frame:     %.2f (target ≤ 2.0)\n", clicked.first / imgui_click.first);
  std::printf("\ntyping 1,000 characters one a frame into a 10,000-character multi-line input\n");
  std::printf("%-28s %12.1f\n", "ours: µs a frame", typed[0] * 1e6 / 1000);
  std::printf("%-28s %12.1f\n", "Dear ImGui: µs a frame", typed[1] * 1e6 / 1000);
  std::printf("ratio typing / ImGui:                %.2f (target ≤ 1.5)\n", typed[0] / typed[1]);
  return 0;
}
