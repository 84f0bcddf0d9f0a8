// Scripted frames of the UI runtime: explicit times, a recording application, no sleeping.

#include <gtest/gtest.h>

#include <cmath>

#include "ui/runtime/backend.hpp"
#include "ui/runtime/lower.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace {

using namespace ui::runtime;
using gfx::input::FrameInput;
using gfx::input::InputEvent;
using gfx::input::RequestKind;
using gfx::scene::CommandKind;
using ui::element::Element;
using ui::element::FrameArena;
using ui_testing::TestMsg;
namespace el = ui::element;
namespace cmd = gfx::scene::cmd;
using E = Element<TestMsg>;

// Adds a switch for ending the program: a tick that returns true makes the frame return no scene.
class RecordingApp : public ui_testing::TestApp {
 public:
  bool tick(float seconds) override {
    ui_testing::TestApp::tick(seconds);
    return quit_on_tick;
  }
  bool quit_on_tick = false;
};

// Runs single frames at chosen times. The constructor runs none, so a test can install its view
// before the first build. app stays valid because the runtime owns it for as long as the Harness
// lives.
struct Harness {
  RecordingApp* app;
  std::unique_ptr<UiRuntime> rt;
  std::vector<gfx::input::WindowRequest> last_requests;

  Harness() {
    auto a = std::make_unique<RecordingApp>();
    app = a.get();
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
  }
  // One frame at an absolute time. The requests are read after rt->frame, since that call fills
  // them, and they replace those of the previous frame.
  SharedScene frame(float t, gfx::scene::Vec2 size = {80, 25}, std::array<float, 4> insets = {0, 0, 0, 0},
                    std::span<const InputEvent> events = {}) {
    FrameInput in;
    in.viewport = size;
    in.time = t;
    in.insets = insets;
    in.events = events;
    auto s = rt->frame(in);
    last_requests = in.requests.snapshot();
    return s;
  }
  // Forces the next frame to rebuild.
  void touch() { ++app->changes; }
};

// Collects the commands of one payload type in drawing order. The pointers lead into the scene, so
// the scene must outlive the result.
template <class T>
std::vector<const T*> all(const Scene& s) {
  std::vector<const T*> out;
  for (const auto& c : s.commands)
    if (auto* p = std::get_if<T>(&c.payload)) out.push_back(p);
  return out;
}

// Returns the first command whose text matches exactly, or null when that string was not drawn in
// one piece.
const cmd::Text* text_cmd(const Scene& s, std::string_view t) {
  for (auto* p : all<cmd::Text>(s))
    if (p->text == t) return p;
  return nullptr;
}

bool has_kind(const std::vector<gfx::input::WindowRequest>& list, RequestKind k) {
  for (const auto& r : list)
    if (r.kind == k) return true;
  return false;
}

}  // namespace

// ---- frame driver ----

TEST(FrameDriver, FirstFrameBuildsSecondReusesTheSameScene) {
  Harness h;
  auto a = h.frame(0.0f);
  ASSERT_TRUE(a);
  EXPECT_EQ(h.app->view_calls, 1);
  // No change was reported, so the very same scene object comes back and the view is not called,
  // although time moved on.
  auto b = h.frame(0.5f);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(h.app->view_calls, 1);
  EXPECT_EQ(a->clear_colour, (gfx::scene::Rgba{0.05f, 0.055f, 0.08f, 1.0f}));
  h.touch();
  auto c = h.frame(0.6f);
  EXPECT_NE(c.get(), a.get());
  EXPECT_EQ(h.app->view_calls, 2);
}

// The tick comes before the view: when it ends the program, the frame returns null and nothing was
// built.
TEST(FrameDriver, TickEndingTheProgramGivesNoScene) {
  Harness h;
  h.app->quit_on_tick = true;
  EXPECT_EQ(h.frame(0.0f), nullptr);
  EXPECT_EQ(h.app->view_calls, 0);
}

TEST(FrameDriver, InsetsShrinkTheViewAndTranslateOnlyTheResult) {
  Harness h;
  // Insets are left, top, right, bottom. The view gets 80 - 2 = 78 by 25 - 1 = 24, and the
  // returned scene starts with a translation by (2, 1).
  auto s = h.frame(0.0f, {80, 25}, {2, 1, 0, 0});
  ASSERT_TRUE(s);
  ASSERT_EQ(h.app->view_sizes.back(), std::make_pair(78.0f, 24.0f));
  auto* t = std::get_if<cmd::PushTransform>(&s->commands.front().payload);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->transform, (gfx::scene::Affine{1, 0, 0, 1, 2, 1}));
  ASSERT_TRUE(h.rt->last_scene);
  // The scene kept inside the runtime has no translation; the returned one is a separate object.
  EXPECT_NE(h.rt->last_scene.get(), s.get());
  EXPECT_EQ(std::get_if<cmd::PushTransform>(&h.rt->last_scene->commands.front().payload), nullptr);

  // Events go the opposite way to the drawing: the press at (10, 5) becomes (8, 4) in the view's
  // coordinates. Events without a position, such as the character below, pass unchanged.
  const auto moved = offset_event(InputEvent(gfx::input::ev::MouseDown{{10, 5}}), -2, -1);
  EXPECT_EQ(moved.get<gfx::input::ev::MouseDown>()->pos, (gfx::scene::Vec2{8, 4}));
  const auto key = offset_event(InputEvent(gfx::input::ev::Char{{}, U'a'}), -2, -1);
  EXPECT_EQ(key, InputEvent(gfx::input::ev::Char{{}, U'a'}));

  Harness tiny;
  // 10 - 8 - 6 and 5 - 4 - 3 are negative, so both sides are raised to the minimum of 1.
  tiny.frame(0.0f, {10, 5}, {8, 4, 6, 3});
  EXPECT_EQ(tiny.app->view_sizes.back(), std::make_pair(1.0f, 1.0f));
}

TEST(FrameDriver, ScrollObserverMessageRebuildsOnlyWhenTheCounterMoves) {
  for (const bool raises : {true, false}) {
    Harness h;
    int calls = 0;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      auto list = el::column<TestMsg>(a);
      // child appends to the builder itself, so its result can be dropped inside a loop. Forty
      // rows are more than the 25 of the viewport.
      for (int i = 0; i < 40; ++i) std::move(list).child(el::text<TestMsg>(a, "row"));
      // Runs when the observed scroll state differs from the recorded one. On the first frame
      // nothing is recorded, so it is called once in either variant.
      return el::scroll<TestMsg>(a, std::move(list)).key("list").on_resize([&, raises](el::ScrollState) {
        ++calls;
        return raises ? std::optional<TestMsg>(TestMsg{7, 0}) : std::nullopt;
      });
    };
    if (!raises) {
      // Without a message the counter stays; give the observer a state change all the same.
      ASSERT_TRUE(h.frame(0.0f));
      EXPECT_EQ(h.app->view_calls, 1) << "no message, no second view";
    } else {
      ASSERT_TRUE(h.frame(0.0f));
      // The message is handled within the same frame and the view runs again before the scene is
      // returned, without waiting for the next frame.
      EXPECT_EQ(h.app->view_calls, 2) << "a message that moved the counter rebuilds once more";
    }
    // The second view produces the same scroll state, so the observer stays quiet and the rebuild
    // cannot loop.
    EXPECT_EQ(calls, 1);
    auto a = h.rt->last_scene;
    EXPECT_EQ(h.frame(0.1f).get(), a.get()) << "the observed state is recorded: the next frame reuses";
  }
}

TEST(FrameDriver, ReusedFrameHandsOverOnlyTheAppsRequests) {
  Harness h;
  h.frame(0.0f);
  EXPECT_TRUE(has_kind(h.last_requests, RequestKind::Cursor));
  EXPECT_TRUE(has_kind(h.last_requests, RequestKind::TextInput)) << "never sent before";
  // Queued without touching the counter, so the scene is reused and the application's request must
  // come through alone.
  h.app->pending.push_back(ui_testing::PendingRequest{3, 0, 0});
  h.frame(0.1f);
  ASSERT_EQ(h.last_requests.size(), 1u);
  EXPECT_EQ(h.last_requests[0].kind, RequestKind::ToggleFullscreen);
  // A rebuild sends the cursor again, while the text input state has not changed since the first
  // frame.
  h.touch();
  h.frame(0.2f);
  EXPECT_TRUE(has_kind(h.last_requests, RequestKind::Cursor));
  EXPECT_FALSE(has_kind(h.last_requests, RequestKind::TextInput)) << "kind 5 only when it changes";
}

TEST(FrameDriver, TextInputRequestFollowsTheFocusedInput) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(
        el::text_input(a, "abc", [](std::string) { return TestMsg{1, 0}; }).key("name").autofocus());
  };
  h.frame(0.0f);
  ASSERT_TRUE(h.rt->focused);
  EXPECT_EQ(*h.rt->focused, el::key_of("name"));
  // The autofocus happened during the rebuild; its request is the one sent.
  ASSERT_TRUE(h.rt->text_input_state);
  EXPECT_TRUE(h.rt->text_input_state->wanted);
  bool on = false;
  // The last matching request decides, as later ones would override earlier ones.
  for (const auto& r : h.last_requests)
    if (r.kind == RequestKind::TextInput) on = r.flag == 1;
  EXPECT_TRUE(on);
}

// ---- theme, entry points ----

TEST(Theme, AViewsEditNeverReachesTheNextView) {
  Harness h;
  std::vector<UiTheme> seen;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme& th) {
    // The theme is recorded before the edits below, so seen holds what each view was given.
    seen.push_back(th);
    th.colors[UiTheme::Background] = {1, 0, 0, 1};
    th.radius = 3;
    return el::text<TestMsg>(a, "x");
  };
  h.frame(0.0f);
  h.touch();
  h.frame(0.1f);
  ASSERT_EQ(seen.size(), 2u);
  // The first view changed a colour and the radius, yet the second starts from the defaults again:
  // edits last for one rebuild.
  EXPECT_EQ(seen[1], UiTheme{});
  EXPECT_EQ(h.rt->last_scene->clear_colour, (gfx::scene::Rgba{1, 0, 0, 1}))
      << "the lowering of that rebuild reads the view's theme";
}

// The expected text is that of platforms other than Android. The two factory functions differ in
// the prefix they put before the reason.
TEST(EntryPoints, InstallApkAndBackendTexts) {
  EXPECT_EQ(install_apk().error(), "APK installs are only available on Android");
  EXPECT_EQ(BackendError::window("no display").message(), "window backend: no display");
  EXPECT_EQ(BackendError::terminal("raw mode").message(), "terminal backend: raw mode");
}

// ---- retained per-id state ----

TEST(RetainedState, AListAbsentForOneRebuildComesBackAtTheTop) {
  Harness h;
  bool show = true;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto root = el::column<TestMsg>(a);
    if (show) {
      auto list = el::column<TestMsg>(a);
      for (int i = 0; i < 60; ++i) std::move(list).child(el::text<TestMsg>(a, "row"));
      // Sixty rows in a height of 20 leave room to scroll, so the offset of 7 set below is not
      // pulled back by a limit.
      std::move(root).child(el::scroll<TestMsg>(a, std::move(list)).key("list").height(el::Length::fixed(20)));
    }
    return root;
  };
  const auto id = el::key_of("list");
  h.frame(0.0f);
  // Written straight into the table, standing in for the user's scrolling.
  h.rt->scroll_offsets[id] = {0, 7};
  h.touch();
  h.frame(0.1f);
  EXPECT_EQ(h.rt->scroll_offsets[id], (Offset2{0, 7})) << "kept while shown";
  show = false;
  h.touch();
  h.frame(0.2f);
  // One rebuild without the element is enough to drop its offset; there is no grace period.
  EXPECT_FALSE(h.rt->scroll_offsets.contains(id));
  show = true;
  h.touch();
  h.frame(0.3f);
  EXPECT_EQ(h.rt->scroll_offsets[id], (Offset2{0, 0}));
}

TEST(RetainedState, AnUnkeyedElementThatMovesGetsANewId) {
  Harness h;
  bool first = true;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto root = el::column<TestMsg>(a);
    // The spacer takes index 0 and moves the input to index 1. Without a key the id comes from
    // parent and index, so removing the spacer changes the input's id.
    if (first) std::move(root).child(el::spacer<TestMsg>(a));
    return std::move(root).child(el::text_input(a, "hello", [](std::string) { return TestMsg{}; }));
  };
  h.frame(0.0f);
  const auto old_id = lower::child_id(0, 1);
  ASSERT_TRUE(h.rt->carets.contains(old_id));
  // Differs from the fresh position 5, the end of "hello", so a caret carried over to the new id
  // would be noticed.
  h.rt->carets[old_id] = 2;  // the user moved the caret
  first = false;
  h.touch();
  h.frame(0.1f);
  const auto new_id = lower::child_id(0, 0);
  EXPECT_NE(old_id, new_id);
  EXPECT_EQ(h.rt->carets[new_id], 5u) << "a fresh caret at the end, not the old one";
  // The caret and the remembered text under the old id go with the element; otherwise whatever
  // takes that index next would inherit them.
  EXPECT_FALSE(h.rt->carets.contains(old_id));
  EXPECT_FALSE(h.rt->edited_texts.contains(old_id));
}

TEST(RetainedState, PruningToNothingEmptiesAllTwelveTables) {
  Harness h;
  UiRuntime& rt = *h.rt;
  // One entry for id 1 in each table. A table added to the runtime's per-id state needs a line
  // here and in the check below, or its pruning goes untested.
  rt.scroll_offsets[1] = {};
  rt.scroll_targets[1] = {};
  rt.scroll_velocities[1] = {};
  rt.scroll_limits[1] = {};
  rt.scroll_observed[1] = {};
  rt.carets[1] = 1;
  rt.anchors[1] = 1;
  rt.edited_texts[1] = "x";
  rt.focus_requests[1] = 1;
  rt.transition_starts[1] = 0;
  rt.hover_fades[1] = 0.5f;
  rt.layout_animations[1] = {};
  // An empty set of live ids, so every entry counts as belonging to a vanished element.
  rt.prune({});
  EXPECT_TRUE(rt.scroll_offsets.empty() && rt.scroll_targets.empty() && rt.scroll_velocities.empty() &&
              rt.scroll_limits.empty() && rt.scroll_observed.empty() && rt.carets.empty() && rt.anchors.empty() &&
              rt.edited_texts.empty() && rt.focus_requests.empty() && rt.transition_starts.empty() &&
              rt.hover_fades.empty() && rt.layout_animations.empty());
}

// ---- rebuild pass ----

TEST(Rebuild, FrameStepIsClampedToZeroAndATenth) {
  Harness h;
  // Each step is measured from the previous frame. From 0 to 1.0 is cut to 0.1; going back to 0.5
  // gives 0; from there to 2.5 is cut again; 2.5 to 2.55 is taken as it is. The third row also
  // shows that a backward time becomes the new reference.
  struct Case {
    float t, dt;
  } cases[] = {{1.0f, 0.1f}, {0.5f, 0.0f}, {2.5f, 0.1f}, {2.55f, 0.05f}};
  h.frame(0.0f);
  for (const auto& c : cases) {
    h.touch();
    h.frame(c.t);
    EXPECT_NEAR(h.rt->frame_dt, c.dt, 1e-6) << c.t;
  }
}

TEST(Rebuild, WholeCellSizeChangeEmptiesCachesAndSelection) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(el::text<TestMsg>(a, "cached").cache_key(99));
  };
  // The size is compared in whole cells: 80.6 by 24.2 and the later 80.9 by 24.9 both count as 80
  // by 24, so neither the caches nor the selection are dropped between them.
  h.frame(0.0f, {80.6f, 24.2f});
  ASSERT_EQ(h.rt->layout_size, (std::pair<std::uint64_t, std::uint64_t>{80, 24}));
  ASSERT_GT(h.rt->layout_memo.size(), 0u);
  h.rt->selection = ui::layout::TextSelection{};
  h.frame(0.1f, {80.9f, 24.9f});
  EXPECT_EQ(h.rt->layout_size, (std::pair<std::uint64_t, std::uint64_t>{80, 24}));
  EXPECT_GT(h.rt->layout_memo.size(), 0u);
  EXPECT_TRUE(h.rt->selection);
  h.rt->layout_memo.insert(12345);  // a stale entry that only a reset removes
  // One more whole column empties the memo and removes the selection, because both refer to
  // positions of the old layout.
  h.frame(0.2f, {81, 24});
  EXPECT_EQ(h.rt->layout_size, (std::pair<std::uint64_t, std::uint64_t>{81, 24}));
  EXPECT_FALSE(h.rt->layout_memo.contains(12345));
  EXPECT_FALSE(h.rt->selection);
}

TEST(Rebuild, AVanishedKeyedTransitionFadesOutAndStopsOnReturn) {
  Harness h;
  bool show = true;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto root = el::column<TestMsg>(a);
    if (show) std::move(root).child(el::text<TestMsg>(a, "toast").key("toast").transition(0.3f));
    return root;
  };
  // Takes the last opacity pushed, or nothing when the scene has none, which is how the end of a
  // fade is recognised.
  auto fade_of = [](const Scene& s) -> std::optional<float> {
    auto ops = all<cmd::PushOpacity>(s);
    if (ops.empty()) return std::nullopt;
    return ops.back()->opacity;
  };
  h.frame(0.0f);
  // Past the 0.3 s of the entry, so the opacity measured later belongs to the exit alone.
  h.frame(0.4f);  // the entry is over
  show = false;
  h.touch();
  // The rebuild that first misses the element starts the exit, hence full opacity at 0.5.
  auto s = h.frame(0.5f);
  ASSERT_TRUE(fade_of(*s));
  EXPECT_FLOAT_EQ(*fade_of(*s), 1.0f);
  // Half of the 0.3 s has passed, and the opacity is the cube of the rest: 0.5 * 0.5 * 0.5 =
  // 0.125. No change was reported, so a running exit by itself keeps the frames coming.
  s = h.frame(0.65f);
  ASSERT_TRUE(fade_of(*s));
  EXPECT_NEAR(*fade_of(*s), 0.125f, 1e-5);
  EXPECT_NE(text_cmd(*s, "toast"), nullptr) << "drawn from its recorded commands";
  s = h.frame(0.8f);
  EXPECT_FALSE(fade_of(*s));
  EXPECT_TRUE(h.rt->exiting.empty());

  show = true;
  h.touch();
  h.frame(2.0f);
  show = false;
  h.touch();
  h.frame(3.0f);
  ASSERT_EQ(h.rt->exiting.size(), 1u);
  show = true;
  h.touch();
  // Only 0.1 s into an exit of 0.3 s, so the list is empty because the element returned and not
  // because its time ran out.
  h.frame(3.1f);
  EXPECT_TRUE(h.rt->exiting.empty()) << "dropped when it comes back";
}

// A keyed transition that draws what it drew the rebuild before keeps the same recorded list; a
// changed drawing is recorded anew, and the exit fade shows the last one.
TEST(Rebuild, ATransitionsRecordIsKeptWhileItsDrawingStays) {
  Harness h;
  bool show = true;
  std::string label = "toast";
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto root = el::column<TestMsg>(a);
    if (show) std::move(root).child(el::text<TestMsg>(a, label).key("toast").transition(0.3f));
    return root;
  };
  // Returns the shared list handle, so the comparisons below test identity and not just equal
  // contents. An element without a record gives a null handle.
  auto record = [&] {
    for (const auto& [id, rec] : h.rt->transition_records)
      if (id == el::key_of("toast")) return rec.commands;
    return CommandList{};
  };
  h.frame(0.0f);
  h.frame(0.4f);
  const CommandList first = record();
  ASSERT_NE(first, nullptr);
  h.touch();
  h.frame(0.5f);
  EXPECT_EQ(record(), first) << "the same drawing: the same list";
  label = "bread";
  h.touch();
  h.frame(0.6f);
  // first is still held, so the new list cannot reuse its address and the inequality is
  // meaningful.
  const CommandList second = record();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_NE(text_cmd(Scene{*second, {}}, "bread"), nullptr);
  EXPECT_NE(text_cmd(Scene{*first, {}}, "toast"), nullptr) << "the old list is left as it was";
  show = false;
  h.touch();
  // The element is gone from the view, so what is drawn comes from the record, which must be the
  // newer one.
  auto s = h.frame(0.7f);
  EXPECT_NE(text_cmd(*s, "bread"), nullptr);
  EXPECT_EQ(text_cmd(*s, "toast"), nullptr);
}

TEST(Rebuild, FocusFallsBackThroughTheHistory) {
  Harness h;
  // The view shows whatever this list holds at the rebuild, so shrinking it removes buttons by
  // key.
  std::vector<std::string> shown = {"a", "b", "c"};
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto root = el::column<TestMsg>(a);
    for (const auto& k : shown) std::move(root).child(el::button<TestMsg>(a, k, TestMsg{1, 0}).key(k));
    return root;
  };
  auto id = [](std::string_view k) { return el::key_of(k); };
  h.frame(0.0f);
  h.rt->focused = id("a");
  h.frame(0.1f);
  h.rt->focused = id("b");
  h.frame(0.2f);
  // Oldest first. Each frame notes the focused element, which is why a frame runs after each
  // assignment.
  EXPECT_EQ(h.rt->focus_history, (std::vector<std::uint64_t>{id("a"), id("b")}));
  // The focused "b" disappears and the focus returns to "a", the most recent earlier holder still
  // shown.
  shown = {"a", "c"};
  h.touch();
  h.frame(0.3f);
  EXPECT_EQ(h.rt->focused, id("a"));
  // Now "a" goes as well. "c" is visible but never had the focus, so it is not chosen, and the
  // history ends up empty.
  shown = {"c"};
  h.touch();
  h.frame(0.4f);
  EXPECT_FALSE(h.rt->focused);
  EXPECT_TRUE(h.rt->focus_history.empty());
}

// A press that makes the rebuild move the focus on its own (the "yes" of the question it asked
// takes it) does not activate the newly focused element: neither its repeats nor keys read in the
// same frame do, while a later press does and a button that keeps the focus still repeats.
TEST(Rebuild, KeysPressedBeforeTheFocusMovedDoNotActivateItsNewPlace) {
  using gfx::input::KeyCode;
  namespace ev = gfx::input::ev;
  const InputEvent enter = ev::Key{KeyCode::Enter, 0, {}};
  // The last field marks an automatic repeat of a held key; the character event below carries the
  // same flag.
  const InputEvent repeat = ev::Key{KeyCode::Enter, 0, {}, true};
  const InputEvent space = ev::Char{{}, U' '};
  const InputEvent held_space = ev::Char{{}, U' ', true};
  constexpr std::uint32_t kAsk = 10, kYes = 11, kCount = 12;
  // Each inner list is the input of one frame. Putting two presses in one list or in two therefore
  // tests different paths: read before the rebuild, or after the focus has moved.
  const struct {
    const char* name;
    const char* focus;
    std::vector<std::vector<InputEvent>> frames;
    std::vector<std::uint32_t> sent;
  } cases[] = {
      {"the repeats of the press that asked", "ask", {{enter}, {repeat}, {repeat}}, {kAsk}},
      {"an Enter read with the one that asked", "ask", {{enter, enter}}, {kAsk}},
      {"a space read with it", "ask", {{enter, space}}, {kAsk}},
      {"the repeats of a space that asked", "ask", {{space}, {held_space}}, {kAsk}},
      {"a later press", "ask", {{enter}, {repeat}, {enter}}, {kAsk, kYes}},
      {"a held Enter on a button that keeps the focus", "count", {{enter}, {repeat}, {repeat}}, {kCount, kCount, kCount}},
      {"Enters read together on it", "count", {{enter, enter}}, {kCount, kCount}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      // The view depends on the messages received so far, so an accepted "ask" is enough to bring
      // up "yes" in the following rebuild.
      const auto asked = std::count_if(h.app->messages.begin(), h.app->messages.end(),
                                       [&](const TestMsg& m) { return m.tag == kAsk; });
      auto root = el::column<TestMsg>(a)
                      .child(el::button<TestMsg>(a, "ask", TestMsg{kAsk}).key("ask"))
                      .child(el::button<TestMsg>(a, "count", TestMsg{kCount}).key("count"));
      if (asked > 0) std::move(root).child(el::button<TestMsg>(a, "yes", TestMsg{kYes}).key("yes").autofocus());
      return root;
    };
    float t = 0;
    h.frame(t);
    h.rt->focused = el::key_of(c.focus);
    // A quiet frame after setting the focus, so the first key meets a settled focus and not one
    // that has just moved.
    h.frame(t += 0.1f);
    for (const auto& events : c.frames) h.frame(t += 0.1f, {80, 25}, {0, 0, 0, 0}, events);
    std::vector<std::uint32_t> sent;
    for (const auto& m : h.app->messages) sent.push_back(m.tag);
    // For "a later press": Enter sends kAsk and "yes" takes the focus, the repeat is ignored, and
    // the new Enter sends kYes.
    EXPECT_EQ(sent, c.sent);
  }
}

// The two presses of a double click are one action aimed at one thing: when the first removes the
// row it pressed (a "delete" link) and the next row slides under the pointer, the second press does
// not act on that row. A press on the same thing, or a later one, acts as usual.
TEST(Gestures, ADoubleClickThatRemovesItsRowDoesNotActOnTheRowThatTakesItsPlace) {
  namespace ev = gfx::input::ev;
  constexpr std::uint32_t kDelete = 20, kCount = 21;
  // The gaps are what matters: clicks 0.1 or 0.15 s apart on one spot belong together, 0.8 s apart
  // they do not, and a click one row lower is aimed at something else however quickly it comes.
  const struct {
    const char* name;
    std::uint32_t tag;   // what the pressed button sends
    std::vector<std::pair<float, float>> presses;  // when each click comes, and on which row
    std::vector<std::uint32_t> sent;
  } cases[] = {
      {"a double click on delete", kDelete, {{0.2f, 0.5f}, {0.35f, 0.5f}}, {kDelete}},
      {"a triple click on delete", kDelete, {{0.2f, 0.5f}, {0.3f, 0.5f}, {0.4f, 0.5f}}, {kDelete}},
      {"two clicks apart", kDelete, {{0.2f, 0.5f}, {1.0f, 0.5f}}, {kDelete, kDelete}},
      {"a quick click a row lower", kDelete, {{0.2f, 0.5f}, {0.35f, 1.5f}}, {kDelete, kDelete}},
      {"a double click on a button that stays", kCount, {{0.2f, 0.5f}, {0.35f, 0.5f}}, {kCount, kCount}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      const auto deleted = std::count_if(h.app->messages.begin(), h.app->messages.end(),
                                         [&](const TestMsg& m) { return m.tag == kDelete; });
      auto root = el::column<TestMsg>(a);
      // Each delete message removes one row from the top, so the next row slides to y = 0. With
      // the counting tag nothing is removed, and "row 0" stays under the pointer.
      for (int row = static_cast<int>(deleted); row < 4; ++row) {
        const std::string key = fmt::format("row {}", row);
        // Keyed by row number, so the row that slides up has an id different from the one pressed
        // before.
        std::move(root).child(el::button<TestMsg>(a, key, TestMsg{c.tag, static_cast<std::uint8_t>(row)}).key(key));
      }
      return root;
    };
    h.frame(0.0f);
    for (const auto& [t, y] : c.presses) {
      const gfx::scene::Vec2 p{1, y};
      // Press and release arrive in one frame, which makes a complete click.
      const InputEvent click[] = {ev::MouseDown{p}, ev::MouseUp{p}};
      h.frame(t, {80, 25}, {0, 0, 0, 0}, click);
      // Lets the view without the deleted row be laid out before the next click, so that click
      // really lands on the row that moved up.
      h.frame(t + 0.01f);
    }
    std::vector<std::uint32_t> sent;
    for (const auto& m : h.app->messages) sent.push_back(m.tag);
    EXPECT_EQ(sent, c.sent);
  }
}

// ---- lowering ----

TEST(Lowering, DerivedIds) {
  // Fixed values, so a change in how ids are derived shows up here. The same parent with another
  // index must give another id.
  EXPECT_EQ(lower::child_id(0, 0), 0x08328807b4eb6fedull);
  EXPECT_EQ(lower::child_id(0, 1), 0x08328707b4eb6e3aull);
}

TEST(Lowering, ACulledChildKeepsItsRegionAndFocusEntryButDrawsNothing) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    // The column is taller than the viewport of 10 and the button starts at y = 30, far below what
    // is visible.
    return el::column<TestMsg>(a)
        .height(el::Length::fixed(40))
        .child(el::spacer<TestMsg>(a).height(el::Length::fixed(30)))
        .child(el::button<TestMsg>(a, "far", TestMsg{1, 0}).key("far").height(el::Length::fixed(1)));
  };
  auto s = h.frame(0.0f, {80, 10});
  EXPECT_EQ(text_cmd(*s, "far"), nullptr);
  const auto id = el::key_of("far");
  bool region = false;
  for (const auto& r : h.rt->regions) region |= r.id == id;
  EXPECT_TRUE(region);
  ASSERT_FALSE(h.rt->focus_order.empty());
  // Staying in the focus order lets the keyboard reach an element that is scrolled or cut out of
  // view.
  EXPECT_EQ(h.rt->focus_order.back().id, id);
}

TEST(Lowering, EntryTransitionSlidesInWholeCellsAndFadesLinearly) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(
        el::text<TestMsg>(a, "hi").transition(0.3f).transition_offset({0, 2}));
  };
  // The remaining offset is 2 * (1 - t / 0.3)^3, rounded to whole cells: 1.16 at 0.05 s gives 1,
  // 0.59 at 0.1 s gives 1, 0.25 at 0.15 s gives 0. While the entry runs the transform is emitted
  // even for 0; at 0.3 s it is gone.
  struct Case {
    float t;
    std::optional<float> dy;
  } cases[] = {{0.0f, 2}, {0.05f, 1}, {0.1f, 1}, {0.15f, 0}, {0.2f, 0}, {0.3f, std::nullopt}};
  for (const auto& c : cases) {
    auto s = h.frame(c.t);
    auto ts = all<cmd::PushTransform>(*s);
    if (c.dy) {
      ASSERT_EQ(ts.size(), 1u) << c.t;
      EXPECT_EQ(ts[0]->transform, (gfx::scene::Affine{1, 0, 0, 1, 0, *c.dy})) << c.t;
    } else {
      EXPECT_TRUE(ts.empty()) << c.t;
    }
    auto* t = text_cmd(*s, "hi");
    ASSERT_NE(t, nullptr);
    // The fade follows plain time, unlike the eased offset: a third of the way through, at 0.1 s,
    // alpha is a third.
    EXPECT_NEAR(t->colour.a, std::min(c.t / 0.3f, 1.0f), 1e-5) << c.t;
  }
}

TEST(Lowering, AnElementThatExistedDoesNotAnimate) {
  Harness h;
  // The element keeps its place and so its id; only the transition is added on the second rebuild.
  // Entries are for ids that were not there before, so it is drawn in place and opaque.
  bool with = false;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto t = el::text<TestMsg>(a, "hi");
    if (with) t = std::move(t).transition(0.3f).transition_offset({0, 2});
    return el::column<TestMsg>(a).child(std::move(t));
  };
  h.frame(0.0f);
  with = true;
  h.touch();
  auto s = h.frame(0.1f);
  EXPECT_TRUE(all<cmd::PushTransform>(*s).empty());
  EXPECT_FLOAT_EQ(text_cmd(*s, "hi")->colour.a, 1.0f);
}

TEST(Lowering, KeyedLayoutAnimationEasesOutAndOnlyASpacerChangesSize) {
  // Halfway through, the eased progress is 1 - 0.5^3 = 0.875, applied to position and size alike:
  // x = 8.75, w = 18.75.
  const LayoutAnimation anim{{0, 0, 10, 2}, {10, 0, 20, 2}, 1.0f};
  const Rect mid = lower::animated_rect(anim, 1.15f, 0.3f);
  EXPECT_NEAR(mid.x, 10 * 0.875f, 1e-4);
  EXPECT_NEAR(mid.w, 10 + 10 * 0.875f, 1e-4);
  // A duration of 0 gives the target rectangle at once, with no division by it.
  EXPECT_EQ(lower::animated_rect(anim, 2.0f, 0.0f), anim.to);

  for (const bool spacer : {false, true}) {
    Harness h;
    float top = 0;
    h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
      auto e = spacer ? el::spacer<TestMsg>(a) : el::text<TestMsg>(a, "x");
      e = std::move(e).key("moving").transition(0.3f).height(el::Length::fixed(1)).width(el::Length::fixed(4));
      return el::column<TestMsg>(a).child(el::spacer<TestMsg>(a).height(el::Length::fixed(top))).child(std::move(e));
    };
    h.frame(0.0f);
    // Runs past the entry transition of 0.3 s, so the transform seen later comes from the layout
    // change.
    h.frame(1.0f);
    top = 4;
    h.touch();
    // The spacer above grew from 0 to 4, and the animation starts at this rebuild's time of 2.0.
    h.frame(2.0f);
    auto s = h.frame(2.1f);
    // A third of the duration has passed: 1 - (2/3)^3 is about 0.704, which puts the element near
    // y = 2.81 on its way to 4.
    const float q = 1 - std::pow(1 - (2.1f - 2.0f) / 0.3f, 3.0f);
    if (spacer) {
      EXPECT_TRUE(all<cmd::PushTransform>(*s).empty()) << "a Spacer is lowered at the animated rectangle";
      bool found = false;
      for (const auto& r : h.rt->regions)
        if (r.id == el::key_of("moving")) {
          found = true;
          EXPECT_NEAR(r.rect.y, 4 * q, 1e-4);
        }
      EXPECT_TRUE(found);
    } else {
      auto ts = all<cmd::PushTransform>(*s);
      ASSERT_EQ(ts.size(), 1u);
      // The text is drawn at its final place and pushed back by 2.81 - 4 = -1.19, rounded to a
      // whole cell.
      EXPECT_EQ(ts[0]->transform.f, -1.0f) << 4 * q - 4;
    }
  }
}

TEST(Lowering, HoverFadeApproachesWithATimeConstant) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(el::row<TestMsg>(a).key("row").on_click(TestMsg{1, 0}));
  };
  const auto id = el::key_of("row");
  h.frame(0.0f);
  h.rt->hovered = id;
  h.touch();
  // The step equals the time constant of 0.04 s, so the fade covers 1 - 1/e of the way, about
  // 0.63.
  h.frame(0.04f);
  EXPECT_NEAR(h.rt->hover_fades[id], 1 - std::exp(-1.0f), 1e-4);
  // Starts again from nothing, so the next value depends on a single step.
  h.rt->hover_fades.clear();
  h.touch();
  // The clamped step of 0.1 s is 2.5 time constants, which gives about 0.92; an unclamped 0.5 s
  // would be practically 1.
  h.frame(0.54f);
  EXPECT_NEAR(h.rt->hover_fades[id], 1 - std::exp(-0.1f / 0.04f), 1e-4) << "a 0.5 s step counts 0.1 s";
}

TEST(Lowering, StackLayersComeFromOneCounterPerRebuild) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    auto b = [&](const char* k) { return el::button<TestMsg>(a, k, TestMsg{}).key(k); };
    return el::column<TestMsg>(a)
        .child(el::stack<TestMsg>(a).child(b("a")).child(b("b")).child(b("c")))
        .child(el::stack<TestMsg>(a).child(b("d")).child(b("e")));
  };
  h.frame(0.0f);
  std::vector<std::int32_t> layers;
  for (const auto& r : h.rt->regions) layers.push_back(r.layer);
  // The first child of each stack stays on the surrounding layer 0, and each further child takes
  // the next number. The counter does not restart for the second stack, so "e" gets 3 and not 1.
  EXPECT_EQ(layers, (std::vector<std::int32_t>{0, 1, 2, 0, 3}));
}

TEST(Lowering, AZeroPixelImageOnlyRegisters) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    // With no pixels there is nothing to draw, but the element has a fixed size and still
    // registers as a plain box.
    return el::column<TestMsg>(a).child(
        el::image<TestMsg>(a, gfx::bitmap::Bitmap{}, 0, 10).width(el::Length::fixed(5)).height(el::Length::fixed(5)));
  };
  auto s = h.frame(0.0f);
  EXPECT_TRUE(all<cmd::Image>(*s).empty());
  ASSERT_EQ(h.rt->regions.size(), 1u);
  EXPECT_EQ(h.rt->regions[0].kind, hit::HitKind::Box);
}

// ---- hit regions and hit testing ----

namespace {
hit::HitRegion region_at(Rect r, std::int32_t layer = 0, bool exempt = false) {
  hit::HitRegion h;
  h.rect = r;
  h.layer = layer;
  h.layer_exempt = exempt;
  return h;
}
// Drains the iterator in its own order, which is descending by region index, so later regions come
// first.
std::vector<std::uint32_t> candidates(const hit::HitGrid& g, float x, float y) {
  std::vector<std::uint32_t> out;
  auto it = hit::candidates_at(g, x, y);
  while (auto i = it.next()) out.push_back(*i);
  return out;
}
// Returns null when the id registered no region. The pointer leads into the runtime's list, so it
// is read before another frame runs.
const hit::HitRegion* region_of(const UiRuntime& rt, std::uint64_t id) {
  for (const auto& r : rt.regions)
    if (r.id == id) return &r;
  return nullptr;
}
}  // namespace

// A shared list of bindings reaches the region as the same list (its messages not copied); a
// disabled element's does not reach it at all.
TEST(HitRegions, SharedKeyBindingsAreTheRegionsOwn) {
  auto list = std::make_shared<el::KeyBindings::List>();
  list->push_back(el::KeyBinding{el::KeyDescriptor{el::KeyDescriptor::Character, 0, 0, 0, U'q'}, el::MsgBox(TestMsg{7})});
  // Both elements share this one list; keeping a handle here allows its address to be compared
  // with the region's.
  const std::shared_ptr<const el::KeyBindings::List> shared = list;
  Harness h;
  h.app->view_fn = [&](FrameArena& a, float, float, UiTheme&) {
    auto on = el::column<TestMsg>(a).key("on").focusable(true);
    on.core().handlers_record().key_bindings.share(shared);
    auto off = el::column<TestMsg>(a).key("off").focusable(true).disabled(true);
    off.core().handlers_record().key_bindings.share(shared);
    return el::column<TestMsg>(a).child(std::move(on)).child(std::move(off));
  };
  h.frame(0.0f);
  const auto* on = region_of(*h.rt, el::key_of("on"));
  ASSERT_NE(on, nullptr);
  ASSERT_EQ(on->more().key_bindings.size(), 1u);
  // Equal addresses prove that the binding was shared; equal contents would also pass for a copy.
  EXPECT_EQ(&on->more().key_bindings[0], &(*shared)[0]);
  EXPECT_EQ(on->more().key_bindings[0].message.get<TestMsg>(), TestMsg{7});
  const auto* off = region_of(*h.rt, el::key_of("off"));
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->more().key_bindings.empty());
}

TEST(HitRegions, DisabledElementsKeepOnlyWhatStillReachesThem) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a)
        .child(el::button<TestMsg>(a, "off", TestMsg{1, 0})
                   .key("off")
                   .disabled(true)
                   .on_focus(TestMsg{2, 0})
                   .on_wheel([](el::WheelEvent) { return std::optional<TestMsg>(); })
                   .on_secondary(TestMsg{3, 0}))
        .child(el::button<TestMsg>(a, "on", TestMsg{1, 1}).key("on"))
        .child(el::column<TestMsg>(a).key("plain").on_focus(TestMsg{4, 0}))
        .child(el::column<TestMsg>(a).key("focusable").focusable(true))
        .child(el::spacer<TestMsg>(a).key("spacer").focusable(true))
        .child(el::canvas<TestMsg>(a, [](gfx::scene::Scene&, float, float, float) {}).key("canvas").focusable(true));
  };
  h.frame(0.0f);
  const auto* off = region_of(*h.rt, el::key_of("off"));
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->kind, hit::HitKind::Button);
  // Being disabled removes the click and the secondary message, while the focus message and the
  // wheel callback stay. The wheel must still work over a disabled element.
  EXPECT_FALSE(off->click);
  EXPECT_FALSE(off->more().secondary);
  EXPECT_TRUE(off->more().focus);
  EXPECT_TRUE(static_cast<bool>(off->more().on_wheel));
  EXPECT_FALSE(off->in_focus_order);
  EXPECT_TRUE(region_of(*h.rt, el::key_of("on"))->click);
  EXPECT_EQ(region_of(*h.rt, el::key_of("plain")), nullptr) << "a focus message alone registers nothing";
  EXPECT_EQ(region_of(*h.rt, el::key_of("focusable"))->kind, hit::HitKind::Box);
  std::vector<std::uint64_t> order;
  for (const auto& f : h.rt->focus_order) order.push_back(f.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{el::key_of("on"), el::key_of("focusable"), el::key_of("spacer")}))
      << "Canvas never, disabled never";
}

TEST(HitGrid, SizeCellsAndOverflow) {
  // One region per way of being filed: 0 and 4 fit into cells, while 1 is empty, 2 reaches outside
  // the grid and 3 would fill all 13 * 8 = 104 cells.
  const std::vector<hit::HitRegion> regions = [] {
    std::vector<hit::HitRegion> v;
    v.push_back(region_at({0, 0, 100.0f / 13, 1}));  // exactly one column wide at x = 0
    v.push_back(region_at({5, 5, 0, 3}));            // empty
    v.push_back(region_at({-1, 0, 3, 1}));           // leaves the grid
    v.push_back(region_at({0, 0, 100, 30}));         // covers more than 64 cells
    v.push_back(region_at({10, 10, 2, 2}));
    return v;
  }();
  const auto g = hit::build_regions(regions, 100, 30);
  EXPECT_EQ(g.columns, 13u);
  EXPECT_EQ(g.rows, 8u);
  EXPECT_NEAR(g.cell_w, 7.6923f, 1e-4);
  EXPECT_NEAR(g.cell_h, 3.75f, 1e-6);
  // Region 0 ends exactly on the first column's right edge of 100 / 13, and that edge does not
  // count, so it is filed in cell 0 but not in cell 1.
  EXPECT_EQ(g.cells[0], (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(g.cells[1].empty());
  EXPECT_EQ(g.overflow, (std::vector<std::uint32_t>{1, 2, 3}));
  // Column 1, row 2 holds region 4, and the overflow is merged in so that the result runs from the
  // highest index down. Candidates are not yet tested for containment: the empty region 1 is among
  // them.
  EXPECT_EQ(candidates(g, 11, 11), (std::vector<std::uint32_t>{4, 3, 2, 1}));
  EXPECT_EQ(candidates(g, -1, 0), (std::vector<std::uint32_t>{3, 2, 1})) << "outside: overflow only";
  EXPECT_EQ(candidates(g, 1, 1), (std::vector<std::uint32_t>{3, 2, 1, 0}));
  // A default grid has no cells; the query must return nothing and not divide by a missing cell
  // size.
  EXPECT_TRUE(candidates(hit::HitGrid{}, 1, 1).empty());
  EXPECT_TRUE(candidates(hit::HitGrid{}, -5, 100).empty());
  // Columns and rows are capped at 64 each, however large the area.
  const auto big = hit::build_regions({}, 1000, 400);
  EXPECT_EQ(big.columns, 64u);
  EXPECT_EQ(big.rows, 64u);
}

TEST(HitTesting, EdgesLayersAndCursor) {
  const Rect r{2, 3, 4, 5};
  // Left and top edges belong to the rectangle; right at 2 + 4 = 6 and bottom at 3 + 5 = 8 do not,
  // so neighbours never both claim a point. NaN is inside nothing.
  EXPECT_TRUE(hit::contains(r, 2, 3));
  EXPECT_FALSE(hit::contains(r, 6, 3));
  EXPECT_FALSE(hit::contains(r, 2, 8));
  EXPECT_FALSE(hit::contains(r, NAN, 4));
  std::vector<hit::HitRegion> layered;
  layered.push_back(region_at(r, 0));
  layered.push_back(region_at(r, 2));
  layered.push_back(region_at(r, 5, true));
  // The exempt region on layer 5 does not count, so the top is 2; an empty list gives 0.
  EXPECT_EQ(hit::top_layer(layered), 2);
  EXPECT_EQ(hit::top_layer({}), 0);

  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a)
        .child(el::text<TestMsg>(a, "static").key("t").height(el::Length::fixed(1)))
        .child(el::button<TestMsg>(a, "b", TestMsg{}).key("b").height(el::Length::fixed(1)))
        .child(el::text_input(a, "v", [](std::string) { return TestMsg{}; }).key("i").cursor(1).height(el::Length::fixed(1)))
        .child(el::spacer<TestMsg>(a).key("s").cursor(1).height(el::Length::fixed(1)).width(el::Length::fixed(10)))
        .child(el::spacer<TestMsg>(a).key("plain").height(el::Length::fixed(1)));
  };
  h.frame(0.0f);
  // One element per row, so y = n + 0.5 picks the nth. The input keeps cursor 2 although it asks
  // for 1, while the spacer gets the 1 it asks for and the one without a wish gives 0.
  struct Case {
    std::optional<gfx::scene::Vec2> at;
    std::uint8_t cursor;
  } cases[] = {{std::nullopt, 0}, {gfx::scene::Vec2{0.5f, 0.5f}, 2}, {gfx::scene::Vec2{1.5f, 1.5f}, 1},
               {gfx::scene::Vec2{1.5f, 2.5f}, 2}, {gfx::scene::Vec2{1.5f, 3.5f}, 1}, {gfx::scene::Vec2{1.5f, 4.5f}, 0}};
  for (const auto& c : cases) {
    // The pointer is set directly and the lookup reads the existing regions, so no further frame
    // is needed.
    h.rt->pointer = c.at;
    EXPECT_EQ(hit::cursor_for_pointer(*h.rt, h.rt->regions), c.cursor) << (c.at ? c.at->y : -1);
  }
}

// ---- widgets and text ----

namespace {
std::vector<std::string> texts(const Scene& s) {
  std::vector<std::string> out;
  for (auto* t : all<cmd::Text>(s)) out.push_back(t->text);
  return out;
}
// One element at (0, 0, w, h) with the given focus; the frame's Scene.
template <class Build>
SharedScene one(Harness& h, float w, float hgt, Build build, bool focus = false) {
  // Captured by copy because the application keeps the callback after this helper returns, and
  // later frames in a test call it again.
  h.app->view_fn = [=](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(
        build(a).key("w").width(el::Length::fixed(w)).height(el::Length::fixed(hgt)));
  };
  // Set before the rebuild, so the drawing already shows the focused state.
  if (focus) h.rt->focused = el::key_of("w");
  h.touch();
  return h.frame(0.0f);
}
}  // namespace

TEST(Widgets, ButtonColoursAndLabel) {
  const UiTheme th;
  // The rows give the precedence: a disabled button ignores the focus and shows no border, and
  // selection decides the face and text colour whether or not the button has the focus.
  struct Case {
    bool selected, disabled, focus;
    std::size_t face;
    bool border;
    std::size_t text;
  } cases[] = {
      {true, false, true, UiTheme::ButtonPressed, true, UiTheme::Accent},
      {true, false, false, UiTheme::ButtonPressed, false, UiTheme::Accent},
      {false, true, true, UiTheme::DisabledFace, false, UiTheme::MutedText},
      {false, false, false, UiTheme::ButtonFace, false, UiTheme::Text},
  };
  for (const auto& c : cases) {
    Harness h;
    auto s = one(h, 10, 1, [&](FrameArena& a) {
      return el::button<TestMsg>(a, "go", TestMsg{}).selected(c.selected).disabled(c.disabled);
    }, c.focus);
    auto rects = all<cmd::Rect>(*s);
    // The face is painted first, so the first rectangle is the one to compare.
    ASSERT_FALSE(rects.empty());
    EXPECT_EQ(rects[0]->colour, th.color(c.face));
    EXPECT_EQ(all<cmd::Border>(*s).size(), c.border ? 1u : 0u);
    EXPECT_EQ(text_cmd(*s, "go")->colour, th.color(c.text));
  }
  Harness h;
  // Three cells for a three-letter label: it starts one cell in, and a single letter is all that
  // is left.
  auto s = one(h, 3, 1, [](FrameArena& a) { return el::button<TestMsg>(a, "abc", TestMsg{}); });
  auto* t = all<cmd::Text>(*s).at(0);
  EXPECT_EQ(t->text, "a") << "cut, no ellipsis";
  EXPECT_FLOAT_EQ(t->pos.x, 1.0f) << "never closer than one cell to the left edge";
}

TEST(Widgets, CheckboxBoxAndTick) {
  Harness h;
  auto s = one(h, 12, 1, [](FrameArena& a) { return el::checkbox<TestMsg>(a, "on", true, TestMsg{}); });
  auto rects = all<cmd::Rect>(*s);
  ASSERT_FALSE(rects.empty());
  // The box is 1.6 by 0.8 cells and centred in a row of height 1, hence y = (1 - 0.8) / 2 = 0.1.
  EXPECT_NEAR(rects[0]->rect.w, 1.6f, 1e-6);
  EXPECT_NEAR(rects[0]->rect.h, 0.8f, 1e-6);
  EXPECT_NEAR(rects[0]->rect.y, 0.1f, 1e-6);
  auto ts = all<cmd::PushTransform>(*s);
  ASSERT_EQ(ts.size(), 1u);
  const float k = 0.56f / 24;
  // The tick is scaled twice as much across as down, the same 2 to 1 proportion as the box in cell
  // units.
  EXPECT_NEAR(ts[0]->transform.a, 2 * k, 1e-6);
  EXPECT_NEAR(ts[0]->transform.d, k, 1e-6);
  auto paths = all<cmd::Path>(*s);
  ASSERT_EQ(paths.size(), 1u);
  ASSERT_TRUE(paths[0]->stroke);
  EXPECT_EQ(paths[0]->stroke->colour, (gfx::scene::Rgba{1, 1, 1, 1}));
  // The label follows the box of 1.6 after a gap of 0.7.
  EXPECT_NEAR(text_cmd(*s, "on")->pos.x, 1.6f + 0.7f, 1e-6);
}

TEST(Widgets, SingleLineInputWindowMaskAndPlaceholder) {
  auto change = [](std::string) { return TestMsg{}; };
  {
    Harness h;
    auto s = one(h, 10, 1, [&](FrameArena& a) { return el::text_input(a, "abcdefghij", change); });
    EXPECT_EQ(texts(*s), (std::vector<std::string>{"…ghij"})) << "caret at the end";
    // The ellipsis takes the cell of character 5, "f", so the window begins there and not at the
    // first visible letter "g".
    EXPECT_EQ(h.rt->regions[0].more().first_char, 5u);
    // Moving the caret to the start must move the window with it; the cut is then marked on the
    // right.
    h.rt->carets[el::key_of("w")] = 0;
    h.touch();
    s = h.frame(0.1f);
    EXPECT_EQ(texts(*s), (std::vector<std::string>{"abcde…"})) << "caret at the start";
  }
  {
    Harness h;
    auto s = one(h, 20, 1, [&](FrameArena& a) { return el::text_input(a, "abc", change).mask(U'*'); });
    EXPECT_EQ(texts(*s), (std::vector<std::string>{"***"}));
    // Only the drawing is masked; the region keeps the real text.
    EXPECT_EQ(h.rt->regions[0].more().text, "abc");
  }
  {
    Harness h;
    auto s = one(h, 20, 1, [&](FrameArena& a) { return el::text_input(a, "", change).placeholder("name"); }, true);
    auto* t = text_cmd(*s, "name");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->colour, UiTheme{}.color(UiTheme::MutedText));
    bool caret = false;
    // The text area begins two cells in, and with empty text the caret stands at its start, on top
    // of the placeholder.
    for (auto* r : all<cmd::Rect>(*s)) caret |= r->rect == gfx::scene::Bounds{2, 0, 0.16f, 1};
    EXPECT_TRUE(caret);
  }
}

TEST(Widgets, MultiLineInputShowsTheRowsAroundTheCaret) {
  Harness h;
  auto s = one(h, 20, 5, [](FrameArena& a) {
    return el::text_input(a, "1\n2\n3\n4\n5\n6", [](std::string) { return TestMsg{}; }).multiline(true);
  });
  // A height of 5 leaves three rows of text. The caret begins at the end of the text, so the last
  // three are shown and first_row, counted from 0, is 3.
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(h.rt->regions[0].more().first_row, 3u);
}

TEST(Widgets, ScrollThumbIsHalfTheViewportLessThreeTenths) {
  for (const int rows : {10, 20}) {
    Harness h;
    auto s = one(h, 20, 10, [rows](FrameArena& a) {
      auto c = el::column<TestMsg>(a);
      for (int i = 0; i < rows; ++i) std::move(c).child(el::text<TestMsg>(a, "r").height(el::Length::fixed(1)));
      return el::scroll<TestMsg>(a, std::move(c));
    });
    std::vector<const cmd::Rect*> bars;
    // The corner radius tells scroll bars apart from the other rectangles in the scene.
    for (auto* r : all<cmd::Rect>(*s))
      if (r->radius == 0.35f) bars.push_back(r);
    if (rows == 10) {
      EXPECT_TRUE(bars.empty()) << "content exactly as tall: no bar";
    } else {
      ASSERT_EQ(bars.size(), 1u);
      // Ten of twenty rows are visible, so the thumb takes half of the 10 cells, less 0.3: 4.7.
      EXPECT_NEAR(bars[0]->rect.h, 4.7f, 1e-5);
    }
  }
}

TEST(TextLowering, FittingCutsAndLines) {
  const Rect wide{0, 0, 100, 1};
  // Only whole cells count. 2.5 leaves two, a letter and the ellipsis; 1.5 leaves one, too little
  // for an ellipsis, so the bare letter stays; 0 leaves nothing.
  struct Case {
    float w;
    std::string out;
  } cases[] = {{10, "abcdef"}, {2.5f, "a…"}, {1.5f, "a"}, {0, ""}};
  for (const auto& c : cases) EXPECT_EQ(lower::fit_line("abcdef", Rect{0, 0, c.w, 1}, wide, 0, 1), c.out) << c.w;

  Harness h;
  auto s = one(h, 10, 2, [](FrameArena& a) { return el::text<TestMsg>(a, "a\n"); });
  // A trailing newline opens a last, empty line, which gets its own command.
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"a", ""}));

  s = one(h, 10, 1, [](FrameArena& a) { return el::text<TestMsg>(a, "x").text_scale(2); });
  // One cell per line whatever the scale: a second line would be at y = 1.
  s = one(h, 10, 3, [](FrameArena& a) { return el::text<TestMsg>(a, "a\nb\nc").text_scale(2); });
  auto ts = all<cmd::Text>(*s);
  ASSERT_EQ(ts.size(), 3u);
  // The third line is two cells down even at scale 2, so the scale does not change the line
  // distance.
  EXPECT_EQ(ts[2]->pos.y, 2.0f);
}

TEST(Widgets, AnIconsCommandSharesItsParsedPath) {
  Harness h;
  std::shared_ptr<const gfx::scene::PathEls> path;
  auto s = one(h, 4, 2, [&](FrameArena& a) {
    auto e = el::icon<TestMsg>(a, "M5 15l7-7 7 7", 1.8f);
    // Taken while the view runs, because the element itself belongs to the frame's arena; the
    // shared handle outlives it.
    path = std::get<el::IconPayload>(e.core().payload).path;
    return e;
  });
  auto paths = all<cmd::Path>(*s);
  ASSERT_EQ(paths.size(), 1u);
  ASSERT_NE(path, nullptr);
  // The same handle, so a drawn icon neither parses nor copies its path again. One move and two
  // lines make the three elements checked next.
  EXPECT_EQ(paths[0]->elements.shared(), path);
  EXPECT_EQ(paths[0]->elements.size(), 3u);
}

TEST(TextLowering, SpansStopAtTheRightEdgeAndDropCutCharacters) {
  // "c" spans 2 to 3 and is cut at 2.5, so the text starts with "d", and the returned x of 3 is
  // where "d" begins.
  auto [t1, x1] = lower::clip_span_text("abcdef", 0, 2.5f, 100, 0, 1);
  EXPECT_EQ(t1, "def") << "a character cut by the left edge is dropped whole";
  EXPECT_EQ(x1, 3.0f);
  // "d" would span 3 to 4 and cross the right edge at 3.5, so it is left out; the start does not
  // move.
  auto [t2, x2] = lower::clip_span_text("abcdef", 0, 0, 3.5f, 0, 1);
  EXPECT_EQ(t2, "abc");
  EXPECT_EQ(x2, 0.0f);

  Harness h;
  // Static, so the texts outlive the view callbacks that refer to them without capturing anything.
  static const el::TextSpan spans[] = {{"abcdefgh", {}, {}, false, false, false, false},
                                       {"second", {}, {}, true, false, false, false}};
  auto s = one(h, 5, 1, [](FrameArena& a) { return el::spans<TestMsg>(a, spans); });
  // The first span fills all five cells, and the second would begin beyond the right edge, so it
  // emits no command at all.
  EXPECT_EQ(texts(*s), (std::vector<std::string>{"abcde"}));
  static const el::TextSpan bold[] = {{"b", {}, {}, true, false, false, false}};
  s = one(h, 5, 1, [](FrameArena& a) { return el::spans<TestMsg>(a, bold); });
  auto* t = text_cmd(*s, "b");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->font, 0);
  EXPECT_TRUE(t->bold) << "synthetic bold without a registered bold face";
}

TEST(Widgets, IconWithoutStrokeIsFilledAndClippedTextEmitsVisibleRowsOnly) {
  Harness h;
  // A stroke width of 0 selects filling; the icon with a positive width in the checkbox or arrow
  // case is stroked instead.
  auto s = one(h, 4, 2, [](FrameArena& a) { return el::icon<TestMsg>(a, "M4 4L20 4L12 20Z", 0); });
  auto paths = all<cmd::Path>(*s);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0]->fill);
  EXPECT_FALSE(paths[0]->stroke);

  // Rows 0..4 of a text scrolled up by 2 inside a 2-row clip: only rows 2 and 3 are emitted.
  Harness t;
  t.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::column<TestMsg>(a).child(
        el::scroll<TestMsg>(a, el::text<TestMsg>(a, "r0\nr1\nr2\nr3\nr4").height(el::Length::fixed(5)))
            .key("sc")
            .height(el::Length::fixed(2))
            .width(el::Length::fixed(10)));
  };
  t.frame(0.0f);
  // Within the limit, since five rows in a height of 2 allow scrolling by up to 3.
  t.rt->scroll_offsets[el::key_of("sc")] = {0, 2};
  t.touch();
  auto scene = t.frame(0.1f);
  EXPECT_EQ(texts(*scene), (std::vector<std::string>{"r2", "r3"}));
}

TEST(HitTesting, AButtonOverATextInputTakesTheCursor) {
  Harness h;
  h.app->view_fn = [](FrameArena& a, float, float, UiTheme&) {
    return el::stack<TestMsg>(a)
        .child(el::text_input(a, "v", [](std::string) { return TestMsg{}; }).height(el::Length::fixed(1)))
        .child(el::row<TestMsg>(a).floating(true).child(
            el::button<TestMsg>(a, "b", TestMsg{}).width(el::Length::fixed(4)).height(el::Length::fixed(1))));
  };
  h.frame(0.0f);
  // The floating button covers the first four cells of the input, so x = 1 meets the button and x
  // = 10 the input beneath it, which reports the text cursor.
  h.rt->pointer = gfx::scene::Vec2{1, 0.5f};
  EXPECT_EQ(hit::cursor_for_pointer(*h.rt, h.rt->regions), 1);
  h.rt->pointer = gfx::scene::Vec2{10, 0.5f};
  EXPECT_EQ(hit::cursor_for_pointer(*h.rt, h.rt->regions), 2);
}
