// Input dispatch on scripted frames: keys and focus, pointer gestures, scrolling and its
// animation. Screens are small fixtures built per test; times are explicit.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <cstdlib>
#include <random>

#include "ui/runtime/input.hpp"
#include "ui/runtime/lower.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"

namespace {

using namespace ui::runtime;
using gfx::input::FrameInput;
using gfx::input::InputEvent;
using gfx::input::KeyCode;
using gfx::input::Modifiers;
using gfx::scene::Vec2;
using ui::element::Element;
using ui::element::FrameArena;
using ui_testing::TestMsg;
namespace el = ui::element;
namespace ev = gfx::input::ev;
using E = Element<TestMsg>;
using ViewFn = std::function<E(FrameArena&)>;

// Hands each message to TestApp and then replaces its answer, so the test alone decides which tag
// ends the app. While quit_tag is unset, update returns false whatever the message.
class App : public ui_testing::TestApp {
 public:
  bool update(TestMsg& msg) override {
    ui_testing::TestApp::update(msg);
    return quit_tag && msg.tag == *quit_tag;
  }
  std::optional<std::uint32_t> quit_tag;
};

std::uint64_t id(std::string_view key) { return el::key_of(key); }

TestMsg msg(std::uint32_t tag, std::uint8_t value = 0) { return TestMsg{tag, value}; }
// Region callbacks answer with an optional message, so this form saves the tests from wrapping
// each one.
std::optional<TestMsg> some(std::uint32_t tag, std::uint8_t value = 0) { return TestMsg{tag, value}; }

// Runs one view under a real runtime and offers two ways in. frame() goes through the whole
// runtime step, including the app's update, a rebuild and the window requests. send(), send_full()
// and click() call dispatch directly and hand its messages to the test, which suits cases that set
// runtime fields by hand between events.
struct Harness {
  // Not owned: the runtime takes the app over in the constructor, so this pointer is good for as
  // long as rt lives.
  App* app;
  std::unique_ptr<UiRuntime> rt;
  std::vector<gfx::input::WindowRequest> requests;

  explicit Harness(ViewFn view) {
    auto a = std::make_unique<App>();
    app = a.get();
    // The view is captured by copy, because the app calls it again on each rebuild, long after the
    // constructor's argument is gone. Size and theme are ignored, so fixtures use fixed lengths.
    app->view_fn = [view](FrameArena& arena, float, float, UiTheme&) { return view(arena); };
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    // Builds the first regions. Without this frame a send() right after construction would find
    // nothing to hit and region() would fail.
    frame(0.0f);
  }
  SharedScene frame(float t, std::vector<InputEvent> events = {}, std::array<float, 4> insets = {0, 0, 0, 0}) {
    FrameInput in;
    in.viewport = {80, 25};
    in.time = t;
    in.insets = insets;
    in.events = events;
    auto s = rt->frame(in);
    // The requests are collected in the local input, so they are copied out before it goes away.
    // Each frame replaces those of the frame before.
    requests = in.requests.snapshot();
    return s;
  }
  // Dispatches directly against the last rebuild's regions; the tags of the messages.
  std::vector<std::uint32_t> send(std::vector<InputEvent> events) {
    std::vector<std::uint32_t> tags;
    for (auto& m : dispatch(*rt, events)) tags.push_back(m.get<TestMsg>().tag);
    return tags;
  }
  std::vector<TestMsg> send_full(std::vector<InputEvent> events) {
    std::vector<TestMsg> out;
    for (auto& m : dispatch(*rt, events)) out.push_back(m.get<TestMsg>());
    return out;
  }
  const hit::HitRegion& region(std::string_view key) const {
    for (const auto& r : rt->regions)
      if (r.id == id(key)) return r;
    // A wrong key marks the test as failed but still returns a valid reference, to an empty region
    // that outlives the call. A centre() taken from it is then meaningless, so look at this
    // failure first.
    ADD_FAILURE() << "no region " << key;
    static hit::HitRegion none;
    return none;
  }
  // The middle of the region in cells: a button 6 wide and 1 high at (0, 2) gives (3, 2.5), half a
  // cell away from the rows above and below.
  Vec2 centre(std::string_view key) const {
    const auto& r = region(key).rect;
    return {r.x + r.w / 2, r.y + r.h / 2};
  }
  // Press and release share one point and one dispatch, so the travel is zero and the click
  // threshold plays no part.
  std::vector<std::uint32_t> click(Vec2 p) { return send({ev::MouseDown{p}, ev::MouseUp{p}}); }
};

InputEvent key(KeyCode k, Modifiers m = {}, std::uint8_t function = 0) { return ev::Key{k, function, m}; }
InputEvent chr(char32_t c, Modifiers m = {}) { return ev::Char{m, c}; }
// The fields are given by position: ctrl is the first and shift the third.
Modifiers shift() { return {false, false, true, false}; }
Modifiers ctrl() { return {true, false, false, false}; }
InputEvent down(float x, float y) { return ev::MouseDown{{x, y}}; }
InputEvent up(float x, float y) { return ev::MouseUp{{x, y}}; }
InputEvent move(float x, float y) { return ev::MouseMove{{x, y}}; }
// Precise events are measured in pixels, as from a touchpad, and the others in lines, as from
// wheel notches. The swipe test depends on the difference.
InputEvent wheel(float x, float y, float dx, float dy, bool precise = false) {
  return ev::Scroll{precise ? gfx::input::kScrollPixels : gfx::input::kScrollLines, {x, y}, {dx, dy}};
}

// One row high and 6 wide by default, so buttons stacked in a column without a gap lie on
// consecutive rows and a test can work out their positions by hand.
E btn(FrameArena& a, std::string_view k, std::uint32_t tag, float w = 6) {
  return el::button<TestMsg>(a, k, msg(tag)).key(k).width(el::Length::fixed(w)).height(el::Length::fixed(1));
}
// Each change arrives as tag 99 with the new text in the message, which makes typing visible in
// the same tag lists as key bindings and clicks.
E input(FrameArena& a, std::string_view k, float w = 10) {
  return el::text_input(a, "", [](std::string v) { return TestMsg{99, 0, std::move(v)}; })
      .key(k)
      .width(el::Length::fixed(w))
      .height(el::Length::fixed(1));
}
// A spacer always registers a region, whatever handlers it carries.
E box(FrameArena& a, std::string_view k, float w, float h) {
  return el::spacer<TestMsg>(a).key(k).width(el::Length::fixed(w)).height(el::Length::fixed(h));
}
// Leaves the descriptor's tag at its default; tests that need a modifier set it to ShiftNamed or
// AltNamed afterwards.
el::KeyDescriptor named(KeyCode k, std::uint8_t function = 0) {
  el::KeyDescriptor d;
  d.code = static_cast<std::uint8_t>(k);
  d.function = function;
  return d;
}
el::KeyDescriptor ctrl_char(char32_t c) {
  el::KeyDescriptor d;
  d.tag = el::KeyDescriptor::CtrlCharacter;
  d.code_point = c;
  return d;
}

using Tags = std::vector<std::uint32_t>;

}  // namespace

// ---- frame cases ----

TEST(FrameEvents, EachEventWithMessagesRebuildsAndAQuitStopsTheRest) {
  auto view = [](FrameArena& a) {
    return el::row<TestMsg>(a).key("bar").on_char(U'a', msg(1)).on_char(U'q', msg(2)).child(btn(a, "b", 3));
  };
  {
    Harness h(view);
    // The harness has already drawn one frame, so the calls are counted from here.
    const int before = h.app->view_calls;
    h.frame(0.1f, {chr(U'a'), chr(U'a')});
    EXPECT_EQ(h.app->view_calls - before, 3);  // after each event, then the frame's own Scene
    EXPECT_EQ(h.app->messages.size(), 2u);
  }
  {
    Harness h(view);
    h.app->quit_tag = 2;
    h.app->pending.push_back(ui_testing::PendingRequest{1, 0, 0});
    const int before = h.app->view_calls;
    // A null scene is how the frame reports that the app asked to quit. The unchanged view count
    // below shows that the rebuild which normally follows a message is skipped too.
    EXPECT_EQ(h.frame(0.1f, {chr(U'q'), chr(U'a')}), nullptr);
    EXPECT_EQ(h.app->view_calls, before);
    ASSERT_EQ(h.app->messages.size(), 1u);  // the second event was never dispatched
    EXPECT_EQ(h.app->pending.size(), 1u);   // and the pending requests were not taken
  }
}

// The button stays at x 8 to 14 and y 4 to 5 in the view's own coordinates, whatever the insets.
// The press at (10, 5) would lie just below it, but with the insets of 2 and 1 taken off it
// becomes (8, 4), the button's top left corner. Dropping the shift, or applying it to the regions
// instead, breaks one of the checks.
TEST(FrameEvents, InsetsMoveAPressOntoTheButtonBelowIt) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).padding({4, 0, 0, 8}).child(btn(a, "b", 7));
  });
  h.frame(0.0f, {}, {2, 1, 0, 0});
  ASSERT_EQ(h.region("b").rect.x, 8.0f);
  ASSERT_EQ(h.region("b").rect.y, 4.0f);
  h.frame(0.1f, {down(10, 5), up(10, 5)}, {2, 1, 0, 0});
  ASSERT_EQ(h.app->messages.size(), 1u);
  EXPECT_EQ(h.app->messages[0].tag, 7u);
}

// ---- keys and focus ----

namespace {
// A form on layer 0 under a modal on layer 1.
E form_under_modal(FrameArena& a) {
  // Form and modal bind the same key, which the test presses as Escape, to different messages: 91
  // here and 90 in the modal. The tag that comes back tells which layer answered.
  auto form = el::column<TestMsg>(a)
                  .key("form")
                  .on_named_key(4, 0, msg(91))
                  .child(input(a, "f_in"))
                  .child(btn(a, "f_btn", 11));
  auto modal = el::column<TestMsg>(a)
                   .key("modal")
                   .on_named_key(4, 0, msg(90))
                   .padding({10, 0, 0, 0})
                   .child(btn(a, "m1", 21))
                   .child(btn(a, "m2", 22))
                   .child(btn(a, "m3", 23));
  return el::stack<TestMsg>(a).child(std::move(form)).child(std::move(modal));
}
}  // namespace

TEST(Keys, AModalTakesTheBindingsAndTheFocusCycle) {
  Harness h(form_under_modal);
  EXPECT_EQ(h.send({key(KeyCode::Escape)}), (Tags{90}));
  // Tab with nothing focused, Shift+Tab with nothing focused: the first modal entry.
  h.send({key(KeyCode::Tab)});
  EXPECT_EQ(h.rt->focused, id("m1"));
  // Clears the focus so that Shift+Tab also starts from nothing. It must land on m1 as well, not
  // on the last entry.
  h.rt->focused.reset();
  h.send({key(KeyCode::Tab, shift())});
  EXPECT_EQ(h.rt->focused, id("m1"));
  // Wraps both ways, only among the modal's entries.
  h.send({key(KeyCode::Tab, shift())});
  EXPECT_EQ(h.rt->focused, id("m3"));
  h.send({key(KeyCode::Tab)});
  EXPECT_EQ(h.rt->focused, id("m1"));
  // Three steps through three entries return to the start: m2, m3, m1. If the form's input or
  // button were in the cycle, the third step would end elsewhere.
  for (int i = 0; i < 3; ++i) h.send({key(KeyCode::Tab)});
  EXPECT_EQ(h.rt->focused, id("m1"));
  // A focused form id is not the focused region: Tab jumps to the modal's first entry.
  h.rt->focused = id("f_btn");
  h.send({key(KeyCode::Tab)});
  EXPECT_EQ(h.rt->focused, id("m1"));
  h.rt->focused = id("f_in");
  h.send({key(KeyCode::Tab, shift())});
  EXPECT_EQ(h.rt->focused, id("m1"));
}

// Up and Down belong to the text input while it has the focus, so the focus stays there. From a
// button they move to the neighbour, and an input can be reached that way: b0 goes down to it and
// b2 goes up to it.
TEST(Keys, UpAndDownInAFocusedInputNeverMoveFocus) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).child(btn(a, "b0", 1)).child(input(a, "in")).child(btn(a, "b2", 2));
  });
  h.rt->focused = id("in");
  for (auto k : {KeyCode::Down, KeyCode::Up}) {
    h.send({key(k)});
    EXPECT_EQ(h.rt->focused, id("in"));
  }
  h.rt->focused = id("b0");
  h.send({key(KeyCode::Down)});
  EXPECT_EQ(h.rt->focused, id("in"));
  h.rt->focused = id("b2");
  h.send({key(KeyCode::Up)});
  EXPECT_EQ(h.rt->focused, id("in"));
}

TEST(Keys, DescriptorsAndBindingSearchOrder) {
  // Each binding has its own tag, so a case can tell which one answered. Judging by the cases
  // below, code 14 with function 5 is F5, code 0 is Enter and code 15 is the play/pause key. Both
  // rows bind plain k, and plain s competes with the text input.
  auto view = [](FrameArena& a) {
    return el::column<TestMsg>(a)
        .child(el::row<TestMsg>(a)
                   .key("toolbar")
                   .on_named_key(14, 5, msg(5))
                   .on_named_key(0, 0, msg(10))
                   .on_named_key(15, 0, msg(15))
                   .on_key(ctrl_char(U's'), msg(30))
                   .on_char(U's', msg(31))
                   .on_char(U'k', msg(40))
                   .child(box(a, "pad", 4, 1)))
        .child(el::row<TestMsg>(a).key("later").on_char(U'k', msg(41)).child(box(a, "pad2", 4, 1)))
        .child(input(a, "in"))
        .child(btn(a, "fb", 50).on_char(U'x', msg(51)).focusable(true));
  };
  Harness h(view);
  struct Case {
    const char* name;
    std::optional<std::string_view> focus;
    InputEvent event;
    Tags want;
  };
  // An empty focus means that nothing is focused, and an empty tag list means that the event must
  // give no message at all.
  const Case cases[] = {
      {"F5 binding", {}, key(KeyCode::Function, {}, 5), {5}},
      {"F6 is not F5", {}, key(KeyCode::Function, {}, 6), {}},
      {"Enter ignores the function byte", {}, key(KeyCode::Enter, {}, 7), {10}},
      {"Shift+Enter reaches plain Enter", {}, key(KeyCode::Enter, shift()), {10}},
      {"a media key is bindable", {}, key(KeyCode::MediaPlayPause), {15}},
      {"an unbound media key does nothing", "fb", key(KeyCode::MediaNext), {}},
      {"ctrl+s fires while an input is focused", "in", chr(U's', ctrl()), {30}},
      {"plain s is typed into the input", "in", chr(U's'), {99}},  // its change message
      {"plain s without focus", {}, chr(U's'), {31}},
      {"the later region wins", {}, chr(U'k'), {41}},
      {"a focusable button's binding, unfocused", {}, chr(U'x'), {}},
      {"a focusable button's binding, focused", "fb", chr(U'x'), {51}},
      {"Space clicks the focused button", "fb", chr(U' '), {50}},
      {"Enter clicks the focused button", "fb", key(KeyCode::Enter), {50}},
  };
  for (const auto& c : cases) {
    h.rt->focused = c.focus ? std::optional(id(*c.focus)) : std::nullopt;
    // Moves the remembered focus along with the current one, so that no focus change from the
    // previous case is still waiting to be reported by this dispatch.
    h.rt->previous_focused = h.rt->focused;
    EXPECT_EQ(h.send({c.event}), c.want) << c.name;
  }
}

TEST(Keys, ShiftBindingsArePreferredOverTheWholeScope) {
  // The earlier region binds Shift+Enter, the later plain Enter: the shift pass runs over all
  // regions before the plain one.
  Harness h([](FrameArena& a) {
    el::KeyDescriptor se = named(KeyCode::Enter);
    se.tag = el::KeyDescriptor::ShiftNamed;
    return el::column<TestMsg>(a)
        .child(el::row<TestMsg>(a).key("a").on_key(se, msg(1)).child(box(a, "p", 2, 1)))
        .child(el::row<TestMsg>(a).key("b").on_named_key(0, 0, msg(2)).child(box(a, "q", 2, 1)));
  });
  // Both regions could answer this key. A search region by region from the last one would meet b's
  // plain Enter first and give 2.
  EXPECT_EQ(h.send({key(KeyCode::Enter, shift())}), (Tags{1}));
  EXPECT_EQ(h.send({key(KeyCode::Enter)}), (Tags{2}));
}

TEST(Keys, EscapeBlursAnInputAndFocusChangesSendBlurThenFocus) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a)
        .child(input(a, "a").blur_on_escape().on_focus(msg(1)).on_blur(msg(2)))
        .child(btn(a, "b", 9).on_focus(msg(3)).on_blur(msg(4)));
  });
  h.rt->focused = id("a");
  // A dispatch without events still compares the focus with the one it last reported, so a focus
  // set by hand gives its message here.
  EXPECT_EQ(h.send({}), (Tags{1}));
  EXPECT_EQ(h.send({key(KeyCode::Tab)}), (Tags{2, 3}));  // a's blur, then b's focus
  h.rt->focused = id("a");
  // The focus was on b after the Tab and was put back on a by hand, so b's blur (4) comes before
  // a's focus (1).
  EXPECT_EQ(h.send({}), (Tags{4, 1}));
  EXPECT_EQ(h.send({key(KeyCode::Escape)}), (Tags{2}));  // cleared: only the blur
  EXPECT_EQ(h.rt->focused, std::nullopt);
}

// The top layer's regions are asked from the last one back: "silent" answers nothing, so "answers"
// gets the path and its message is the one sent. "under" would answer too but lies on a lower
// layer. The value 14 is the length of "/tmp/photo.jpg", which shows that the whole path arrived.
TEST(Keys, AFileDropGoesToTheLastTopLayerRegionThatAnswers) {
  Harness h([](FrameArena& a) {
    auto base = el::column<TestMsg>(a).child(
        box(a, "under", 4, 1).on_file_drop([](std::string_view) { return some(1); }));
    auto top = el::column<TestMsg>(a)
                   .padding({5, 0, 0, 0})
                   .child(box(a, "answers", 4, 1).on_file_drop([](std::string_view p) {
                     return some(2, static_cast<std::uint8_t>(p.size()));
                   }))
                   .child(box(a, "silent", 4, 1).on_file_drop([](std::string_view) { return std::optional<TestMsg>(); }));
    return el::stack<TestMsg>(a).child(std::move(base)).child(std::move(top));
  });
  h.rt->pointer = Vec2{0.5f, 0.5f};  // over "under": the pointer plays no part
  const auto out = h.send_full({ev::FileDropped{"/tmp/photo.jpg"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 2u);
  EXPECT_EQ(out[0].value, 14u);
}

// ---- pointer gestures ----

namespace {
// A pointer callback reporting phase and local position (x and y truncated into the value).
auto reporting(std::uint32_t tag) {
  return [tag](el::PointerEvent e) {
    // The phase is added to the tag, so a base of 10 gives 10, 11 and 12 for press, move and
    // release. Adding 100 keeps positions left of the region positive in the unsigned byte: a
    // local x of 20 is reported as 120.
    return some(tag + e.phase, static_cast<std::uint8_t>(static_cast<int>(e.x + 100) & 0xff));
  };
}
}  // namespace

TEST(Pointer, CaptureSurvivesLeavingTheRegionAndSendsNoClick) {
  Harness h([](FrameArena& a) {
    // The region has a click message as well, so the test would see a tag 50 if the capture did
    // not suppress the click.
    return el::column<TestMsg>(a).child(box(a, "cap", 6, 2).on_pointer(reporting(10)).on_click(msg(50)));
  });
  const auto out = h.send_full({down(1, 1), move(20, 10), up(21, 11)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].tag, 10u);  // press
  EXPECT_EQ(out[1].tag, 11u);  // move while captured, outside the region
  EXPECT_EQ(out[1].value, 120u);
  EXPECT_EQ(out[2].tag, 12u);  // release; no click message
  EXPECT_EQ(h.rt->captured, std::nullopt);
}

TEST(Pointer, ClickThresholdIsOneCell) {
  struct Case {
    float travel;
    Tags want;
  };
  // The button spans x 2 to 10, so the press at 3 and the releases at 3.9 and 4.0 are all inside
  // it. The distance alone decides: 0.9 is still a click, and exactly 1.0 is already a drag.
  for (const auto& c : {Case{0.9f, {7}}, Case{1.0f, {}}}) {
    Harness h([](FrameArena& a) { return el::column<TestMsg>(a).padding({2, 0, 0, 2}).child(btn(a, "b", 7, 8)); });
    EXPECT_EQ(h.send({down(3, 2.5f), move(3 + c.travel, 2.5f), up(3 + c.travel, 2.5f)}), c.want) << c.travel;
  }
}

TEST(Pointer, ReleaseOutsideSendsOneOutsideClick) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a)
        .child(btn(a, "b", 7))
        .child(box(a, "x", 4, 1).on_outside_click(msg(71)))
        .child(box(a, "y", 4, 1).on_outside_click(msg(72)))
        .child(box(a, "z", 4, 1).on_outside_click(msg(73)));
  });
  const Vec2 b = h.centre("b"), z = h.centre("z");
  // The release lies inside z, so z has no outside click. Of the two others y was registered later
  // and answers with 72, and x is not told as well.
  EXPECT_EQ(h.send({down(b.x, b.y), up(z.x, z.y)}), (Tags{72}));
}

TEST(Pointer, ALastColumnPressOnATallScrollGrabsTheThumb) {
  // Thirty rows in a view of ten give a scrollbar in the last column. The row buttons are 20 wide
  // and reach under it, so the press at x 19.5 is over a button too and must still go to the
  // thumb. The click at x 10 on the same row shows that the button works elsewhere.
  Harness h([](FrameArena& a) {
    auto list = el::column<TestMsg>(a);
    for (int i = 0; i < 30; ++i)
      std::move(list).child(el::button<TestMsg>(a, "row", msg(5)).width(el::Length::fixed(20)).height(el::Length::fixed(1)));
    return el::column<TestMsg>(a).child(
        el::scroll<TestMsg>(a, std::move(list)).key("s").width(el::Length::fixed(20)).height(el::Length::fixed(10)));
  });
  EXPECT_EQ(h.send({down(19.5f, 0.5f), up(19.5f, 0.5f)}), Tags{});
  EXPECT_EQ(h.click({10, 0.5f}), (Tags{5}));
}

TEST(Pointer, StaticTextSelectionIsClippedToAModalLayer) {
  for (const bool modal : {false, true}) {
    Harness h([modal](FrameArena& a) {
      auto base = el::column<TestMsg>(a).child(el::text<TestMsg>(a, "base text here").key("t0"));
      auto over = el::column<TestMsg>(a)
                      .padding({5, 0, 0, 10})
                      .child(el::column<TestMsg>(a)
                                 .key("m")
                                 .on_outside_click(msg(1))
                                 .width(el::Length::fixed(20))
                                 .height(el::Length::fixed(4))
                                 .child(el::text<TestMsg>(a, "modal text").key("t1")));
      if (!modal) return el::stack<TestMsg>(a).child(std::move(base));
      return el::stack<TestMsg>(a).child(std::move(base)).child(std::move(over));
    });
    // Each start point is one cell into the text under test: the padding puts the modal at (10,
    // 5), so its text is met at (11, 5.5).
    const Vec2 s = modal ? Vec2{11, 5.5f} : Vec2{1, 0.5f};
    // With the modal the drag ends on row 13, below the modal's last row 8. The selection keeps
    // that row as its current end, and the clip rectangle is what confines it to the modal.
    h.send({down(s.x, s.y), move(s.x + 4, s.y + 8)});
    ASSERT_TRUE(h.rt->selection) << modal;
    EXPECT_EQ(h.rt->selection->anchor_col, static_cast<std::uint64_t>(s.x));
    EXPECT_EQ(h.rt->selection->current_row, static_cast<std::uint64_t>(s.y + 8));
    if (modal) {
      ASSERT_TRUE(h.rt->selection->clip);
      EXPECT_EQ(*h.rt->selection->clip, (gfx::scene::Bounds{10, 5, 20, 4}));
    } else {
      EXPECT_FALSE(h.rt->selection->clip);
    }
  }
}

TEST(Pointer, PayloadDragEntersLeavesAndDrops) {
  // Adds the phase to the target's tag: enter, leave and drop are 0, 1 and 2, so target B reports
  // 20, 21 and 22. The payload travels in the value, which lets the test check that 42 arrives in
  // each phase.
  auto drop = [](std::uint32_t tag) {
    return [tag](std::uint64_t payload, el::DropPhase p) {
      return some(tag + static_cast<std::uint32_t>(p), static_cast<std::uint8_t>(payload));
    };
  };
  Harness h([&](FrameArena& a) {
    return el::column<TestMsg>(a)
        .gap(1)
        .child(box(a, "src", 6, 1).drag_payload(42))
        .child(box(a, "A", 6, 2).on_drop(drop(10)))
        .child(box(a, "B", 6, 2).on_drop(drop(20)));
  });
  const Vec2 s = h.centre("src"), A = h.centre("A"), B = h.centre("B");
  // The second move stays within A and must not repeat the enter. The drop on B ends the drag
  // there, so no leave follows it.
  const auto out = h.send_full({down(s.x, s.y), move(A.x, A.y), move(A.x + 0.5f, A.y), move(B.x, B.y), up(B.x, B.y)});
  Tags tags;
  for (const auto& m : out) tags.push_back(m.tag);
  EXPECT_EQ(tags, (Tags{10, 11, 20, 22}));  // A enter, A leave, B enter, B drop
  for (const auto& m : out) EXPECT_EQ(m.value, 42u);
  EXPECT_FALSE(h.rt->drop_active);
}

TEST(Pointer, DragGhostFollowsThePointerUnderTheSelectionHighlight) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).child(el::column<TestMsg>(a)
                                            .key("src")
                                            .drag_payload(7)
                                            .width(el::Length::fixed(8))
                                            .height(el::Length::fixed(1))
                                            .child(el::text<TestMsg>(a, "drag me")));
  });
  // Goes through a whole frame, because the ghost is something drawn in the scene and send() would
  // return messages only. The pointer travels from (1, 0.5) to (4, 3.5), which gives the ghost's
  // shift of (3, 3).
  h.frame(0.1f, {down(1, 0.5f), move(4, 3.5f)});
  h.rt->selection = ui::layout::TextSelection{0, 0, 3, 0, std::nullopt};
  h.app->changes++;
  auto s = h.frame(0.2f);
  ASSERT_TRUE(s);
  const auto& cmds = s->commands;
  // The command count stands for "not found". The assertions after the loop catch it before the
  // two positions are compared, so a missing ghost cannot pass as one drawn early.
  std::size_t ghost = cmds.size(), highlight = cmds.size();
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    auto* t = std::get_if<gfx::scene::cmd::PushTransform>(&cmds[i].payload);
    // The ghost is recognised by a transform followed directly by an opacity of 0.8. The bound
    // keeps the look ahead from reading past the last command.
    auto* o = i + 1 < cmds.size() ? std::get_if<gfx::scene::cmd::PushOpacity>(&cmds[i + 1].payload) : nullptr;
    if (t && o && o->opacity == 0.8f) {
      EXPECT_EQ(t->transform, (gfx::scene::Affine{1, 0, 0, 1, 3, 3}));
      ghost = i;
    }
    if (auto* r = std::get_if<gfx::scene::cmd::Rect>(&cmds[i].payload);
        r && r->colour == (gfx::scene::Rgba{0.35f, 0.6f, 0.95f, 0.35f}))
      highlight = i;
  }
  ASSERT_LT(ghost, cmds.size());
  ASSERT_LT(highlight, cmds.size());
  // Later commands are painted over earlier ones, so the smaller index is the one underneath.
  EXPECT_LT(ghost, highlight);
}

TEST(Pointer, SecondaryPressFallsThroughToTheRegionBelow) {
  Harness h([](FrameArena& a) {
    // "below" covers all three rows, and the floating column puts one small region over each of
    // them. What the upper region lacks or declines then shows in the tag that comes back.
    auto base = el::column<TestMsg>(a).child(box(a, "below", 10, 3).on_secondary(msg(1)));
    auto over = el::column<TestMsg>(a)
                    .child(box(a, "msg_only", 4, 1).on_secondary(msg(2)))
                    .child(box(a, "neither", 4, 1).on_click(msg(9)))
                    .child(box(a, "cb", 4, 1)
                               .on_secondary(msg(3))
                               .on_secondary_at([](float x, float y) {
                                 return x < 1 ? some(4, static_cast<std::uint8_t>(y * 10)) : std::nullopt;
                               }));
    return el::stack<TestMsg>(a).child(std::move(base)).child(std::move(over).floating(true));
  });
  EXPECT_EQ(h.send({ev::RightClick{{1, 0.5f}}}), (Tags{2}));
  // The region on this row has a click handler but nothing for the secondary button, so it does
  // not block the press and "below" answers.
  EXPECT_EQ(h.send({ev::RightClick{{1, 1.5f}}}), (Tags{1}));
  // The callback sees x 0.5, measured from the region's own corner, and answers with 4. It is
  // asked before the plain message 3 of the same region.
  EXPECT_EQ(h.send({ev::RightClick{{0.5f, 2.5f}}}), (Tags{4}));
  EXPECT_EQ(h.send({ev::RightClick{{2.5f, 2.5f}}}), (Tags{3}));  // callback answers nothing: the message
}

TEST(Pointer, CanvasHalvesXAndLeavingTheWindowClearsHover) {
  Harness h([](FrameArena& a) {
    // The padding puts the canvas at (4, 1). Its callback sends x times ten, so one decimal
    // survives the cut to a byte; without the halving the test would read 40 instead of 20.
    return el::column<TestMsg>(a).padding({1, 0, 0, 4}).child(
        el::canvas<TestMsg>(a, [](gfx::scene::Scene&, float, float, float) {})
            .static_content(true)
            .key("cv")
            .width(el::Length::fixed(10))
            .height(el::Length::fixed(3))
            .on_pointer([](el::PointerEvent e) { return some(e.phase, static_cast<std::uint8_t>(e.x * 10)); }));
  });
  auto out = h.send_full({move(8, 2)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, el::PointerEvent::Hover);
  EXPECT_EQ(out[0].value, 20u);  // (8 - 4) / 2 = 2.0
  EXPECT_EQ(h.rt->hovered, id("cv"));
  // A negative position is outside the window: it gives no message, but the remembered hover must
  // go, or the canvas would stay marked as hovered.
  EXPECT_TRUE(h.send({move(-1, -1)}).empty());
  EXPECT_EQ(h.rt->hovered, std::nullopt);
}

TEST(Pointer, CursorRequestsFollowThePointer) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a)
        .child(btn(a, "b", 1))
        .child(input(a, "in"))
        .child(el::text<TestMsg>(a, "static").key("t"))
        .child(box(a, "plain", 4, 1));  // a spacer: no cursor meaning
  });
  struct Case {
    std::string_view over;
    std::uint8_t shape;
  };
  float t = 0.1f;
  // Shape 1 is expected over a button, 2 over an input and over static text, which can be
  // selected, and 0 where nothing asks for a special cursor.
  for (const auto& c : {Case{"b", 1}, Case{"in", 2}, Case{"t", 2}, Case{"plain", 0}}) {
    const Vec2 p = h.centre(c.over);
    // A whole frame is needed, since the window requests are collected from the frame's input and
    // send() does not refresh them.
    h.frame(t += 0.1f, {move(p.x, p.y)});
    // Looks for the request anywhere in the list, so that other requests of the same frame do not
    // matter.
    EXPECT_NE(std::find(h.requests.begin(), h.requests.end(), gfx::input::WindowRequest::cursor(c.shape)),
              h.requests.end())
        << c.over;
  }
}

TEST(Pointer, HoverTraceLinesAreExact) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).child(box(a, "hv", 10, 2).on_pointer([](el::PointerEvent) { return some(1); }));
  });
  ::setenv("GFX_DEBUG_HOVER", "1", 1);
  testing::internal::CaptureStderr();
  // The first move hits the region and its callback answers, hence msg=true. The second hits
  // nothing and lists the regions that could have been hovered with their rectangle and layer.
  h.send({move(2, 1), move(70, 20.5f)});
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("GFX_DEBUG_HOVER");
  const std::string want = "hover: dispatch -> region " + std::to_string(id("hv")) + " msg=true\n" +
                           "hover: dispatch -> NO region at Vec2 { x: 70.0, y: 20.5 } (top layer 0, " +
                           std::to_string(h.rt->regions.size()) + " regions, hoverable: [(" + std::to_string(id("hv")) +
                           ", Rect { x: 0.0, y: 0.0, w: 10.0, h: 2.0 }, 0, false)])\n";
  EXPECT_EQ(err, want);
  testing::internal::CaptureStderr();
  // The same miss a second time prints nothing, which keeps the trace readable while the pointer
  // moves over empty space.
  h.send({move(70, 20.5f)});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Pointer, APinchGoesOnlyToTheRegionUnderThePointer) {
  // Two decoys: a region clipped away inside a scroll (zero area, in the overflow list) and a
  // neighbour sharing the grid cell; both registered after the region under the pointer.
  std::vector<std::string> called;
  Harness h([&](FrameArena& a) {
    // Records the name and answers nothing. A region that gives no message gives dispatch no
    // reason to stop, so a decoy that was wrongly a candidate would be called too and show up in
    // the list.
    auto cb = [&called](std::string name) {
      return [&called, name](const InputEvent&) {
        called.push_back(name);
        return std::optional<TestMsg>();
      };
    };
    auto hidden = el::column<TestMsg>(a).child(el::spacer<TestMsg>(a).height(el::Length::fixed(20))).child(
        box(a, "clipped", 4, 1).on_input(cb("clipped")));
    return el::column<TestMsg>(a)
        .child(el::row<TestMsg>(a)
                   .child(box(a, "under", 3, 1).on_input(cb("under")))
                   .child(box(a, "neighbour", 3, 1).on_input(cb("neighbour"))))
        .child(el::scroll<TestMsg>(a, std::move(hidden)).height(el::Length::fixed(2)));
  });
  // Guards the fixture: the box sits 20 rows down in a view of 2, so it is clipped to no area. If
  // a layout change gave it some, the decoy would no longer test anything.
  ASSERT_EQ(h.region("clipped").rect.w * h.region("clipped").rect.h, 0.0f);
  // The pinch carries no position of its own, so the move before it has to set the pointer.
  h.send({move(1, 0.5f), ev::Pinch{0.1}});
  EXPECT_EQ(called, (std::vector<std::string>{"under"}));
}

// ---- scrolling ----

namespace {
// Each text takes one row, so n is also the content height in cells, which the scroll ranges in
// the tests rely on. A width of 0 leaves the texts at their natural width.
E rows(FrameArena& a, int n, float width = 0) {
  auto list = el::column<TestMsg>(a);
  for (int i = 0; i < n; ++i) {
    auto t = el::text<TestMsg>(a, "row " + std::to_string(i));
    if (width > 0) t = std::move(t).width(el::Length::fixed(width));
    std::move(list).child(std::move(t));
  }
  return list;
}
// A keyed vertical Scroll of `n` rows, 20 × 10 at the origin.
E vlist(FrameArena& a, std::string_view key, int n) {
  return el::scroll<TestMsg>(a, rows(a, n)).key(key).width(el::Length::fixed(20)).height(el::Length::fixed(10));
}
Offset2 offset(const Harness& h, std::string_view key) { return pointer_scroll::scroll_offset(*h.rt, id(key)); }
// Where the animation is heading, as opposed to offset(), which is where the content is now. A
// missing target reads as (-100, -100), outside any scroll range here, so the comparison fails
// visibly.
Offset2 target(const Harness& h, std::string_view key) {
  auto it = h.rt->scroll_targets.find(id(key));
  return it == h.rt->scroll_targets.end() ? Offset2{-100, -100} : it->second;
}
}  // namespace

TEST(Scrolling, NestedWheelGoesToTheAxisThatOverflows) {
  // A horizontal list (content wider than its view, one row tall) inside a vertical page.
  Harness h([](FrameArena& a) {
    // The text is 60 wide in a view of 20, so it overflows sideways, while its single row fits in
    // the height of 2. A vertical wheel therefore has nothing to do here and goes on to the page.
    auto inner = el::scroll<TestMsg>(a, el::row<TestMsg>(a).child(el::text<TestMsg>(a, std::string(60, 'x'))))
                     .horizontal(true)
                     .hide_scrollbars(true)
                     .key("inner")
                     .width(el::Length::fixed(20))
                     .height(el::Length::fixed(2));
    auto page = el::column<TestMsg>(a).child(std::move(inner)).child(rows(a, 40));
    return el::scroll<TestMsg>(a, std::move(page)).key("page").width(el::Length::fixed(30)).height(el::Length::fixed(10));
  });
  h.send({wheel(5, 0.5f, 0, 3)});
  EXPECT_EQ(target(h, "page"), (Offset2{0, 3}));
  // The clock has not moved, so the latch from the first wheel would still send the next one to
  // the page.
  h.rt->wheel_latch.reset();
  h.send({wheel(5, 0.5f, 3, 0)});
  EXPECT_EQ(target(h, "inner"), (Offset2{3, 0}));
}

TEST(Scrolling, WheelLatchHoldsForAQuarterSecondEvenOnAFittingRegion) {
  Harness h([](FrameArena& a) {
    // Each list is 20 wide, so x 5 is over "fits" and x 25 over "long". Five rows in a view of ten
    // leave "fits" nothing to scroll.
    return el::row<TestMsg>(a).child(vlist(a, "fits", 5)).child(vlist(a, "long", 40));
  });
  h.rt->now = 1.0f;
  h.send({wheel(5, 5, 0, 3)});
  EXPECT_EQ(target(h, "fits"), (Offset2{0, 0}));  // nothing to scroll, but latched
  ASSERT_TRUE(h.rt->wheel_latch);
  EXPECT_EQ(h.rt->wheel_latch->id, id("fits"));
  struct Case {
    float later;
    const char* takes;
  };
  for (const auto& c : {Case{0.2f, "fits"}, Case{0.3f, "long"}}) {
    // Set afresh for each case, because the wheel below may renew the latch or move it to the
    // other list. After 0.2 s it still holds; after 0.3 s the list under the pointer takes over.
    h.rt->wheel_latch = WheelLatch{id("fits"), 1.0f};
    h.rt->scroll_targets.clear();
    h.rt->now = 1.0f + c.later;
    h.send({wheel(25, 5, 0, 3)});  // over "long" now
    EXPECT_EQ(h.rt->wheel_latch->id, id(c.takes)) << c.later;
  }
}

TEST(Scrolling, DragPastTheEndRubberBandsAndSpringsBack) {
  Harness h([](FrameArena& a) { return el::column<TestMsg>(a).child(vlist(a, "l", 30)); });
  // Dragging down at the top pulls the content past its start at 0.35 of the pointer.
  h.rt->now = 1.0f;
  // Pressed beside the rows' text (a press on text would select it instead).
  h.send({down(12, 1), move(12, 3)});
  EXPECT_EQ(h.rt->drag_scroll, id("l"));
  EXPECT_FLOAT_EQ(offset(h, "l").y, -2 * 0.35f);
  // The pointer is now 39 cells below the press, which at 0.35 would pull the content 13.65 cells
  // past its start. The band stops it at 4.
  h.send({move(12, 40)});
  EXPECT_EQ(offset(h, "l").y, -4.0f);  // never more than 4 cells
  // A slow release leaves a velocity of zero, so the momentum step brings it back.
  h.rt->now = 2.0f;
  h.send({up(12, 40)});
  ASSERT_TRUE(h.rt->scroll_velocities.contains(id("l")));
  EXPECT_EQ(h.rt->scroll_velocities[id("l")], (Offset2{0, 0}));
  float t = 2.0f;
  // Gives the spring two seconds of frames at 60 a second and ends as soon as the velocity entry
  // is gone. The bound turns a spring that does not settle into a failed check, not an endless
  // test.
  for (int i = 0; i < 120 && h.rt->scroll_velocities.contains(id("l")); ++i) h.frame(t += 1.0f / 60);
  EXPECT_EQ(offset(h, "l").y, 0.0f);
  EXPECT_FALSE(h.rt->scroll_velocities.contains(id("l")));
}

TEST(Scrolling, AQuickFlickFlingsOnlyAlongAnOverflowingAxis) {
  Harness h([](FrameArena& a) { return el::column<TestMsg>(a).child(vlist(a, "l", 60)); });
  // Starts in the middle of the range, 0 to 50 for 60 rows in a view of 10, so the drag of 4 cells
  // reaches neither end and no rubber band disturbs the speed.
  h.rt->scroll_offsets[id("l")] = Offset2{0, 20};
  h.rt->now = 1.0f;
  h.send({down(12, 8)});
  h.rt->now = 1.05f;
  // The pointer also drifts sideways. That part must not become a fling, because the list has no
  // room to scroll in x.
  h.send({move(13, 6)});
  h.rt->now = 1.1f;
  h.send({move(14, 4)});
  h.rt->now = 1.15f;  // the last sample is within 0.1 s
  h.send({up(14, 4)});
  ASSERT_TRUE(h.rt->scroll_velocities.contains(id("l")));
  const Offset2 v = h.rt->scroll_velocities[id("l")];
  EXPECT_EQ(v.x, 0.0f);  // the list fits horizontally
  EXPECT_GE(v.y, 2.0f);

  // Released 0.2 s after the last move: no fling.
  h.rt->scroll_velocities.clear();
  h.rt->now = 2.0f;
  h.send({down(12, 8)});
  h.rt->now = 2.05f;
  h.send({move(12, 4)});
  // The last move was 0.2 s ago, longer than the 0.1 s within which a sample still counts. The
  // finger rested before the release, so the speed is zero although the drag itself was quick.
  h.rt->now = 2.25f;
  h.send({up(12, 4)});
  EXPECT_EQ(h.rt->scroll_velocities[id("l")], (Offset2{0, 0}));
}

TEST(Scrolling, HorizontalTouchpadSwipeFiresBackAndForwardOnce) {
  Harness h([](FrameArena& a) {
    // Back and forward are bound as Alt+Left and Alt+Right. The swipe has no message of its own:
    // it fires whatever these two keys are bound to.
    el::KeyDescriptor left = named(KeyCode::Left), right = named(KeyCode::Right);
    left.tag = right.tag = el::KeyDescriptor::AltNamed;
    return el::column<TestMsg>(a).on_key(left, msg(1)).on_key(right, msg(2)).child(vlist(a, "l", 40));
  });
  h.rt->now = 1.0f;
  Tags got;
  for (int i = 0; i < 6; ++i) {  // -3 each: fires once the run reaches -14, never again in it
    // The run adds up to -3, -6, -9, -12 and -15, so the fifth event passes -14 and fires. The
    // sixth belongs to the same run and stays silent. The small vertical part of 1 does not spoil
    // the swipe.
    for (auto t : h.send({wheel(5, 5, -3, 1, true)})) got.push_back(t);
    h.rt->now += 0.05f;
  }
  EXPECT_EQ(got, (Tags{1}));
  h.rt->now += 1.0f;  // a pause starts a new run
  EXPECT_EQ(h.send({wheel(5, 5, 7, 0, true)}), Tags{});
  // 7 and 7 make exactly 14, so the threshold itself already counts. The positive direction gives
  // the forward message.
  EXPECT_EQ(h.send({wheel(5, 5, 7, 0, true)}), (Tags{2}));
  EXPECT_EQ(h.rt->wheel_latch, std::nullopt);
  // Wheel notches never swipe.
  h.rt->now += 1.0f;
  // 20 is well past the threshold, but these are lines and not pixels, so no swipe is counted.
  EXPECT_EQ(h.send({wheel(5, 5, -20, 0)}), Tags{});
}

TEST(Scrolling, TrackPressCentresTheThumbAndDraggingAboveClamps) {
  Harness h([](FrameArena& a) { return el::column<TestMsg>(a).child(vlist(a, "l", 40)); });
  // View 10 over content 40: thumb 2.5 long at the top; a press at y 6 is on the track.
  h.send({down(19.5f, 6)});
  ASSERT_TRUE(h.rt->scrollbar_drag);
  // The press is off the thumb, so the thumb is taken by its middle, half of its length of 2.5.
  EXPECT_EQ(h.rt->scrollbar_drag->grab, 1.25f);
  h.send({move(19.5f, 6)});
  // The thumb can travel 7.5 cells and the content 30, so (6 - 1.25) / 7.5 * 30 gives an offset of
  // 19.
  EXPECT_FLOAT_EQ(offset(h, "l").y, (6 - 1.25f) / 7.5f * 30);  // the thumb's centre at the pointer
  // The thumb's top would be at -6.25, above the track, so the offset stops at 0. The drag goes on
  // until the release.
  h.send({move(19.5f, -5)});
  EXPECT_EQ(offset(h, "l").y, 0.0f);
  h.send({up(19.5f, -5)});
  EXPECT_FALSE(h.rt->scrollbar_drag);
}

TEST(Scrolling, HorizontalThumbIsGrabbedWhereItIsDrawn) {
  // 10 × 5 over content 100 × 5: the drawn thumb is 2 cells long, so a press at 1.5 grabs it.
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).child(el::scroll<TestMsg>(a, el::row<TestMsg>(a).child(
                                                                    box(a, "wide", 100, 5)))
                                            .horizontal(true)
                                            .key("h")
                                            .width(el::Length::fixed(10))
                                            .height(el::Length::fixed(5)));
  });
  ASSERT_EQ(h.region("h").content_w, 100.0f);
  // In proportion the thumb would be 10 / 100 of the view, one cell long, and a press at 1.5 would
  // miss it. The drawn length of 2 is the one that counts, so the thumb is held at 1.5 and does
  // not jump.
  h.send({down(1.5f, 4.5f)});
  ASSERT_TRUE(h.rt->scrollbar_drag);
  EXPECT_EQ(h.rt->scrollbar_drag->grab, 1.5f);
  h.send({move(5.5f, 4.5f)});
  // A thumb of 2 in a track of 10 can travel 8 cells, and the content 90. The pointer moved 4
  // cells, half of the way, which gives 45.
  EXPECT_EQ(offset(h, "h").x, 45.0f);
}

TEST(Scrolling, UnkeyedScrollIgnoresTheWheelAcrossFrames) {
  Harness h([](FrameArena& a) {
    return el::column<TestMsg>(a).child(
        el::scroll<TestMsg>(a, rows(a, 40)).width(el::Length::fixed(20)).height(el::Length::fixed(10)));
  });
  float t = 0;
  // The wheel comes in over several frames, because an offset kept by mistake would show up in the
  // rebuild after it.
  for (int i = 0; i < 5; ++i) h.frame(t += 0.1f, {wheel(5, 5, 0, 3)});
  for (const auto& [k, v] : h.rt->scroll_offsets) EXPECT_EQ(v, (Offset2{0, 0}));
  const auto& s = h.rt->regions[0];
  ASSERT_EQ(s.kind, hit::HitKind::Scroll);
  const auto texts = h.rt->last_scene->commands;
  // Stays false if the first row is not drawn at all, so content scrolled out of view fails as
  // well as content drawn at another height.
  bool row0 = false;
  for (const auto& c : texts)
    if (auto* p = std::get_if<gfx::scene::cmd::Text>(&c.payload); p && p->text == "row 0") row0 = p->pos.y == 0;
  EXPECT_TRUE(row0);
}

TEST(Scrolling, RevealRequestsScrollJustEnough) {
  struct Case {
    el::ScrollRequest request;
    float from, want;
  };
  // From offset 8 the view shows rows 8 to 18. A target at 12 is inside already. One at 25 and 2
  // high ends at 27, so the offset becomes 27 - 10 = 17. One at 3 is brought to the top edge. End
  // goes to the last offset, 40 - 10 = 30.
  const Case cases[] = {
      {{el::ScrollRequest::Reveal, 0, 12, 5, 2}, 8, 8},    // visible: unchanged
      {{el::ScrollRequest::Reveal, 0, 25, 5, 2}, 8, 17},   // below: its bottom edge at the view's
      {{el::ScrollRequest::Reveal, 0, 3, 5, 2}, 8, 3},     // above: its top edge at the view's
      {{el::ScrollRequest::End, 0, 0, 0, 0}, 8, 30},
  };
  for (const auto& c : cases) {
    Harness h([&](FrameArena& a) { return el::column<TestMsg>(a).child(vlist(a, "l", 40).scroll_to(c.request)); });
    // Placed directly, so the request alone can account for the difference between from and want.
    h.rt->scroll_offsets[id("l")] = Offset2{0, c.from};
    h.app->changes++;
    h.frame(0.1f);
    EXPECT_EQ(offset(h, "l").y, c.want) << c.request.b;
  }
}

// ---- scroll animation ----

namespace {
// A runtime that has drawn no frame. The tests fill its scroll maps by hand under small made-up
// ids and call the animation steps themselves, so no layout or event takes part.
struct Bare {
  std::unique_ptr<UiRuntime> rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::make_unique<App>());
};
}  // namespace

TEST(ScrollAnimation, TargetsEaseInTwentyStepsAndSnapAtZeroTime) {
  Bare b;
  auto& rt = *b.rt;
  // With no time passed an offset may still snap to a target that is close enough, but it must not
  // ease. The first region is 0.03 from its target and snaps; the second is 5 away and stays.
  rt.frame_dt = 0;
  rt.scroll_offsets[1] = {0, 9.97f};
  rt.scroll_targets[1] = {0, 10};
  rt.scroll_offsets[2] = {0, 5};
  rt.scroll_targets[2] = {0, 10};
  animate_scroll_targets(rt);
  EXPECT_EQ(rt.scroll_offsets[1], (Offset2{0, 10}));  // within 0.05: snapped
  EXPECT_FALSE(rt.scroll_targets.contains(1));
  EXPECT_EQ(rt.scroll_offsets[2], (Offset2{0, 5}));  // nothing moves
  animate_scroll_momentum(rt);                         // does nothing at dt 0

  rt.scroll_offsets[2] = {0, 0};
  rt.frame_dt = 1.0f / 60;
  int steps = 0;
  // The target entry is removed on arrival, which ends the loop; the limit of 100 is there in case
  // it is not.
  while (rt.scroll_targets.contains(2) && steps < 100) {
    animate_scroll_targets(rt);
    ++steps;
  }
  // Pins the speed of the easing: 10 cells in 20 frames, a third of a second at 60 frames a
  // second. A change to the easing rate or the snap distance shows up here.
  EXPECT_EQ(steps, 20);
  EXPECT_EQ(rt.scroll_offsets[2], (Offset2{0, 10}));
}

TEST(ScrollAnimation, OverscrollSpringsToExactlyTheEdge) {
  // One region with room to scroll and one that fits its view. Both start 2 cells before the
  // beginning and must come back to exactly 0, not merely close to it.
  for (const float limit : {50.0f, 0.0f}) {
    Bare b;
    auto& rt = *b.rt;
    rt.frame_dt = 1.0f / 60;
    rt.scroll_limits[1] = {0, limit};
    rt.scroll_offsets[1] = {0, -2};
    int steps = 0;
    bool saw_velocity = false;
    while (steps < 200) {
      animate_scroll_momentum(rt);
      ++steps;
      // The step that reaches the edge also drops the velocity, so this test comes before the
      // check that the offset is still negative.
      if (!rt.scroll_velocities.contains(1)) break;
      saw_velocity = true;
      EXPECT_LT(rt.scroll_offsets[1].y, 0.0f);  // until the step that reaches the edge
    }
    EXPECT_TRUE(saw_velocity);
    EXPECT_EQ(rt.scroll_offsets[1], (Offset2{0, 0})) << limit;
  }
  Bare b;
  b.rt->frame_dt = 1.0f / 60;
  b.rt->scroll_offsets[3] = {0, 7};  // limit (0, 0): also springs back to 0
  for (int i = 0; i < 300 && (b.rt->scroll_offsets[3].y != 0); ++i) animate_scroll_momentum(*b.rt);
  EXPECT_EQ(b.rt->scroll_offsets[3], (Offset2{0, 0}));
}

TEST(ScrollAnimation, FlingDecaysByFrictionAndStops) {
  Bare b;
  auto& rt = *b.rt;
  // The fling covers at most about 40 * 0.35 = 14 cells, so from 100 it gets nowhere near either
  // end and friction alone shapes the speed.
  rt.scroll_limits[1] = {0, 1000};
  rt.scroll_offsets[1] = {0, 100};
  rt.scroll_velocities[1] = {0, 40};
  rt.frame_dt = 0.02f;
  float v = 40;
  for (int i = 0; i < 5; ++i) {
    animate_scroll_momentum(rt);
    // The speed falls by a factor of e in 0.35 s. One step of 0.02 s leaves about 0.944 of it, so
    // 40 becomes about 37.8.
    v *= std::exp(-0.02f / 0.35f);
    EXPECT_FLOAT_EQ(rt.scroll_velocities[1].y, v);
  }
  for (int i = 0; i < 500 && rt.scroll_velocities.contains(1); ++i) animate_scroll_momentum(rt);
  EXPECT_FALSE(rt.scroll_velocities.contains(1));
  // The drag holds its region: the momentum step leaves it alone.
  rt.scroll_offsets[1] = {0, -3};
  rt.drag_scroll = 1;
  animate_scroll_momentum(rt);
  EXPECT_EQ(rt.scroll_offsets[1], (Offset2{0, -3}));
}

TEST(ScrollAnimation, RandomStepsStayWithinTheOverscrollBand) {
  // A fixed seed keeps the sequence the same from run to run, so a failure can be repeated.
  std::mt19937 gen(12345);
  // Positions reach up to 60, past the band's end at 54, and the speeds are high in both
  // directions. The step must bring such a start back into the band as well as keep a good one
  // there.
  std::uniform_real_distribution<float> pos(-4, 60), vel(-300, 300), dt(0, 0.1f);
  for (int i = 0; i < 20000; ++i) {
    const float limit = 50;
    auto [a, v] = scroll_spring_step(pos(gen), vel(gen), limit, dt(gen));
    ASSERT_GE(a, -4.0f);
    ASSERT_LE(a, limit + 4);
    (void)v;
  }
}

// ---- what the grid keeps for dispatch ----

TEST(HitGridIndex, FirstIndexLiveOverflowAndOutsideClickLists) {
  std::vector<hit::HitRegion> regions(5);
  // Id 5 appears twice, at 0 and 2, to show that the first one is found. The last region has id 0,
  // which is looked up like any other id.
  const std::uint64_t ids[] = {5, 7, 5, 9, 0};
  // Regions 0 and 3 have no area and region 1 starts left of the screen. Those are the three that
  // the overflow list is expected to hold.
  const ui::layout::Rect rects[] = {{3, 3, 0, 1}, {-1, 0, 10, 1}, {0, 0, 4, 1}, {0, 0, 0, 0}, {1, 1, 2, 2}};
  for (std::size_t i = 0; i < regions.size(); ++i) regions[i].id = ids[i], regions[i].rect = rects[i];
  regions[3].extras_mut().outside_click.emplace(msg(1));
  regions[1].layer = 2;
  regions[4].layer = 6;
  // Exempt from the layer count: the region sits on layer 6, yet the top layer must come out as 2,
  // from region 1.
  regions[4].layer_exempt = true;
  const auto g = hit::build_regions(regions, 80, 25);
  EXPECT_EQ(g.first_index(5), 0u);  // the first in list order
  EXPECT_EQ(g.first_index(7), 1u);
  EXPECT_EQ(g.first_index(9), 3u);
  EXPECT_EQ(g.first_index(0), 4u);
  EXPECT_EQ(g.first_index(11), std::nullopt);
  // Past the first few lookups the grid answers from an index: the same answers.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(g.first_index(5), 0u) << round;
    EXPECT_EQ(g.first_index(9), 3u) << round;
    EXPECT_EQ(g.first_index(0), 4u) << round;
    EXPECT_EQ(g.first_index(11), std::nullopt) << round;
  }
  // A rebuild into the same grid forgets the index of the regions before.
  std::vector<hit::HitRegion> more(20);
  for (std::size_t i = 0; i < more.size(); ++i) more[i].id = 100 + i % 10;
  // Copied after the lookups above, so whatever index g has built comes along and has to be
  // forgotten. The new ids run twice through 100 to 109, and the lower of the two positions, id -
  // 100, must be found.
  hit::HitGrid g2 = g;
  hit::build_regions_into(g2, more, 80, 25);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(g2.first_index(5), std::nullopt) << round;
    for (std::uint64_t id = 100; id < 110; ++id) EXPECT_EQ(g2.first_index(id), id - 100) << round;
  }
  EXPECT_EQ(g.overflow, (std::vector<std::uint32_t>{0, 1, 3}));
  // Region 1 is the one entry of the overflow list that has an area and can be hit.
  EXPECT_EQ(g.overflow_live, (std::vector<std::uint32_t>{1}));
  // Region 3 is listed although it has no area: an outside click concerns a region that the
  // pointer is not on.
  EXPECT_EQ(g.outside_click, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(g.top_layer, 2);
  // candidates_at still yields the empty regions; the live walk does not.
  std::vector<std::uint32_t> all, live;
  for (auto it = hit::candidates_at(g, 1, 0.5f); auto i = it.next();) all.push_back(*i);
  for (auto it = hit::live_candidates_at(g, 1, 0.5f); auto i = it.next();) live.push_back(*i);
  // The point (1, 0.5) is above region 4, which starts at y 1 but shares the grid cell. Candidates
  // are a coarse choice from the last region to the first, so a caller must still test the
  // rectangle.
  EXPECT_EQ(all, (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(live, (std::vector<std::uint32_t>{4, 2, 1}));
}

// A grid rebuilt over the regions of its last build is kept: a region that differs in anything
// the grid reads (or a new size) builds it again, and it equals a grid built fresh.
TEST(HitGridIndex, RebuildKeepsOnlyAnUnchangedGrid) {
  // Four different kinds of region: a plain one, one on a higher layer, one that fills the screen
  // and one without area. Each call makes a fresh list, so a case cannot spoil the next.
  auto base = [] {
    std::vector<hit::HitRegion> v(4);
    const ui::layout::Rect rects[] = {{0, 0, 20, 2}, {30, 5, 4, 4}, {0, 0, 80, 25}, {50, 20, 0, 0}};
    for (std::size_t i = 0; i < v.size(); ++i) v[i].id = 10 + i, v[i].rect = rects[i];
    v[1].layer = 1;
    return v;
  };
  // Puts the grid's built lists into one comparable value. The index behind first_index is not
  // among them, so the lookups are compared separately below.
  auto lists = [](const hit::HitGrid& g) {
    return std::make_tuple(g.columns, g.rows, g.cell_w, g.cell_h, g.cells, g.overflow, g.overflow_live, g.top_layer,
                           g.outside_click, g.observed, g.region_ids);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<hit::HitRegion>&)> change;
    float w = 80, h = 25;
  };
  // Each case changes one thing that the grid reads. "nothing" covers the path where the old grid
  // is kept, and "size" leaves the regions alone and changes the area.
  const Case cases[] = {
      {"nothing", [](auto&) {}},
      {"size", [](auto&) {}, 120, 40},
      {"id", [](auto& v) { v[1].id = 99; }},
      {"rect", [](auto& v) { v[0].rect.x = 40; }},
      {"clipped away", [](auto& v) { v[1].rect.w = 0; }},
      {"layer", [](auto& v) { v[1].layer = 3; }},
      {"layer-exempt", [](auto& v) { v[1].layer_exempt = true; }},
      {"outside click", [](auto& v) { v[0].extras_mut().outside_click.emplace(msg(1)); }},
      {"resize observer", [](auto& v) { v[2].extras_mut().on_resize = ui::element::ResizeFn::make([](ui::element::ScrollState) { return ui::element::OptMsg{}; }); }},
      {"one more", [](auto& v) { v.push_back(v[0]); }},
      {"one fewer", [](auto& v) { v.pop_back(); }},
  };
  for (const auto& c : cases) {
    // Built over the unchanged regions and asked once before the rebuild, so that stale lists and
    // stale lookup state would both have a chance to survive.
    hit::HitGrid g;
    hit::build_regions_into(g, base(), 80, 25);
    (void)g.first_index(12);
    auto changed = base();
    c.change(changed);
    hit::build_regions_into(g, changed, c.w, c.h);
    const auto fresh = hit::build_regions(changed, c.w, c.h);
    // The rebuilt grid must not differ from one that has no past, whether it was kept or built
    // again.
    EXPECT_EQ(lists(g), lists(fresh)) << c.what;
    // Covers ids that come and go: 99 exists in the "id" case alone, where 11 is missing, and 13
    // is gone in "one fewer". The repeated rounds take the lookups past the first few, after which
    // the answers come from an index.
    for (std::uint64_t id : {10u, 11u, 12u, 13u, 99u})
      for (int round = 0; round < 4; ++round) EXPECT_EQ(g.first_index(id), fresh.first_index(id)) << c.what << " " << id;
  }
}
