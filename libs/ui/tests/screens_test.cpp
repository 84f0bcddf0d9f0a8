// The test application's screens through the runtime: the sample screen's cell grid against a
// committed golden file, and frames of the big screen.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gfx/cells/cells.hpp"
#include "ui/testing_cells.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace {

using namespace ui::runtime;
using ui_testing::TestApp;
using ui_testing::TestMsg;

// The runtime owns the app; `app` is a plain pointer into it, kept so tests can read messages and
// change state between frames. Use it only while `rt` is alive.
struct Screen {
  TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  explicit Screen(const char* name) {
    auto a = std::make_unique<TestApp>();
    a->screen = name;
    // Must be read before the move in the next statement, which leaves `a` null.
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
  }
  SharedScene frame(float t, float w, float h) {
    gfx::input::FrameInput in;
    in.viewport = {w, h};
    in.time = t;
    return rt->frame(in);
  }
};


using ui_testing::grid_text;

}  // namespace

TEST(SampleScreen, FocusOrderStartsAtIncAndResetIsDisabledAtZero) {
  Screen s("sample");
  ASSERT_TRUE(s.frame(0.0f, 100, 30));
  ASSERT_FALSE(s.rt->focus_order.empty());
  EXPECT_EQ(s.rt->focus_order.front().id, ui::element::key_of("inc"));
  for (const auto& r : s.rt->regions)
    if (r.id == ui::element::key_of("reset")) {
      EXPECT_FALSE(r.in_focus_order);
    }
  std::uint32_t observed = 0;
  // The comparison adds 1 for a match and 0 otherwise, so this counts the scroll messages.
  for (const auto& m : s.app->messages) observed += m.tag == ui_testing::kListScrolled;
  EXPECT_EQ(observed, 1u) << "the list's observer reports its first state once";
}

TEST(SampleScreen, GoldenCellGridAfterTheEntryTransition) {
  Screen s("sample");
  s.frame(0.0f, 100, 30);
  // The second frame comes one second after the first, so the grid compared is the later state,
  // not the starting one.
  auto scene = s.frame(1.0f, 100, 30);
  ASSERT_TRUE(scene);
  const std::string got = grid_text(gfx::cells::render_cells(*scene, 100, 30));
  const std::string path = std::string(UI_GOLDEN_DIR) + "/sample_100x30.txt";
  std::ifstream in(path);
  std::stringstream want;
  // If the golden file can't be opened, `want` stays empty, so a non-empty grid still fails and
  // gets printed.
  want << in.rdbuf();
  if (want.str() != got) {
    // The actual grid goes to the temp directory, leaving the committed file untouched.
    std::ofstream(::testing::TempDir() + "sample_100x30.txt") << got;
    ADD_FAILURE() << "cell grid differs from " << path << "; got (also in " << ::testing::TempDir()
                  << "sample_100x30.txt):\n" << got;
  }
}

TEST(BigScreen, FiftyFramesWithOneRowChangingEach) {
  Screen s("big");
  for (int i = 0; i < 50; ++i) {
    // Rows 1, 3, up to 49 are checked on odd frames, with `changes` bumped alongside; even frames
    // run with the state as it was.
    if (i % 2 == 1) s.app->state.big_checked[static_cast<std::size_t>(i)] = true, ++s.app->changes;
    auto scene = s.frame(static_cast<float>(i) * 0.016f, 200, 60);
    ASSERT_TRUE(scene);
  }
  EXPECT_GE(s.rt->regions.size(), 10000u);
  EXPECT_EQ(s.rt->arena.live(), 0u) << "the tree is released after every rebuild";
}
