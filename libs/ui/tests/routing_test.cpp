// Keys, pastes and pointer presses routed by dispatch into text editing and the clipboard, on
// scripted frames with the clipboard behind a fake back end.

#include <gtest/gtest.h>

#include "ui/runtime/clipboard.hpp"
#include "ui/runtime/editing.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "clipboard_fake.hpp"

namespace {

using namespace ui::runtime;
using gfx::input::FrameInput;
using gfx::input::InputEvent;
using gfx::input::KeyCode;
using gfx::input::Modifiers;
using ui::element::Element;
using ui::element::FrameArena;
using ui_testing::TestMsg;
namespace el = ui::element;
namespace ev = gfx::input::ev;
using E = Element<TestMsg>;

// Message tags, one per route an event can take, so a test tells from the tag which handler
// answered.
constexpr std::uint32_t kChange = 99, kCtrlC = 20, kBackspace = 21, kAltLeft = 22, kPaste = 23, kCharV = 24;

InputEvent key(KeyCode k, Modifiers m = {}) { return ev::Key{k, 0, m}; }
InputEvent chr(char32_t c, Modifiers m = {}) { return ev::Char{m, c}; }
Modifiers ctrl() { return {true, false, false, false}; }
Modifiers alt() { return {false, true, false, false}; }

el::KeyDescriptor desc(el::KeyDescriptor::Tag tag, std::uint8_t code, char32_t cp = 0) {
  el::KeyDescriptor d;
  d.tag = tag;
  d.code = code;
  d.code_point = cp;
  return d;
}

// An application with one text input, one focusable area and one static text, driven frame by
// frame. The view callback captures this, so a Harness must stay at its address. app is a plain
// pointer because the runtime takes ownership of the application.
struct Harness {
  ui_testing::TestApp* app;
  std::unique_ptr<UiRuntime> rt;
  std::string value = "hello world";
  bool multiline = false;
  bool input_callback_answers_paste = true;
  float t = 0;

  // The view is set before the runtime is created, and one frame runs at once, so regions and
  // carets exist before a test touches them.
  Harness() {
    auto a = std::make_unique<ui_testing::TestApp>();
    app = a.get();
    app->view_fn = [this](FrameArena& a, float, float, UiTheme&) { return view(a); };
    rt = UiRuntime::create<TestMsg, ui_testing::PendingRequest>(std::move(a));
    frame();
  }
  E view(FrameArena& a) {
    auto input = el::text_input(a, value, [](std::string v) { return TestMsg{kChange, 0, std::move(v)}; })
                     .key("in")
                     .multiline(multiline)
                     .width(el::Length::fixed(30))
                     .height(el::Length::fixed(multiline ? 4 : 1))
                     .on_key(desc(el::KeyDescriptor::CtrlCharacter, 0, U'c'), TestMsg{kCtrlC})
                     .on_named_key(static_cast<std::uint8_t>(KeyCode::Backspace), 0, TestMsg{kBackspace});
    // Copied into the callback, so a change of the member takes effect only after another frame
    // has rebuilt the view.
    const bool answers = input_callback_answers_paste;
    auto area = el::column<TestMsg>(a)
                    .key("area")
                    .focusable(true)
                    .width(el::Length::fixed(10))
                    .height(el::Length::fixed(1))
                    .on_input([answers](const InputEvent& e) -> std::optional<TestMsg> {
                      // A paste is answered with its text or declined with nullopt; declining is
                      // what makes dispatch fall back to the plain character.
                      if (auto* p = e.get<ev::Paste>()) {
                        if (answers) return TestMsg{kPaste, 0, p->text};
                        return std::nullopt;
                      }
                      if (auto* c = e.get<ev::Char>(); c && c->ch == U'v') return TestMsg{kCharV};
                      return std::nullopt;
                    })
                    .child(el::text<TestMsg>(a, "area"));
    // Alt+Left is bound on the root, outside both children, so it shows whether a focused input
    // kept the key for itself.
    return el::column<TestMsg>(a)
        .on_key(desc(el::KeyDescriptor::AltNamed, static_cast<std::uint8_t>(KeyCode::Left)), TestMsg{kAltLeft})
        .child(std::move(input))
        .child(std::move(area))
        .child(el::text<TestMsg>(a, "static words to select").key("static"));
  }
  // Raising changes forces a rebuild, and the time moves on by 0.05 s each call.
  void frame() {
    ++app->changes;
    t += 0.05f;
    FrameInput in;
    in.viewport = {40, 12};
    in.time = t;
    rt->frame(in);
  }
  // Dispatches and hands the messages to the application (which echoes edits), then rebuilds.
  std::vector<TestMsg> send(std::vector<InputEvent> events) {
    std::vector<TestMsg> out;
    // The messages are collected before any is applied to value, so several keys in one call must
    // build on each other inside the runtime.
    for (auto& m : dispatch(*rt, events)) out.push_back(m.get<TestMsg>());
    for (const auto& m : out)
      if (m.tag == kChange) value = m.text;
    // Rebuilds with the echoed value, so the next send and the caret queries see the edited text.
    frame();
    return out;
  }
  std::uint64_t in_id() const { return el::key_of("in"); }
  // An unknown key records a failure and returns a static empty region, so the caller still has a
  // valid reference and the test runs on.
  const hit::HitRegion& region(std::string_view k) const {
    for (const auto& r : rt->regions)
      if (r.id == el::key_of(k)) return r;
    static hit::HitRegion none;
    ADD_FAILURE() << k;
    return none;
  }
  // The length in code points, not bytes, is the bound handed to the caret query.
  std::size_t caret_at() { return editing::caret(*rt, in_id(), editing::to_code_points(value).size()); }
};

std::vector<std::uint32_t> tags(const std::vector<TestMsg>& ms) {
  std::vector<std::uint32_t> out;
  for (const auto& m : ms) out.push_back(m.tag);
  return out;
}

// The clipboard is process-wide state. Each test starts with cleared slots and its own fake, and
// leaves neither behind for the next one; the fixture keeps the fake to script its text and
// failures.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard::testing::reset_slots();
    fake = std::make_shared<clipboard_fake::FakeBackend>();
    clipboard::set_backend(fake);
  }
  void TearDown() override {
    clipboard::set_backend(nullptr);
    clipboard::testing::reset_slots();
  }
  std::shared_ptr<clipboard_fake::FakeBackend> fake;
};

}  // namespace

// Each row sets a caret and an optional selection anchor, sends its events in one call and lists
// the tags and text that must result. An empty tag list means that the input used the key itself
// without an edit.
TEST_F(RoutingTest, KeysOfAFocusedInput) {
  struct Case {
    const char* name;
    std::size_t caret;
    std::optional<std::size_t> anchor;
    std::vector<InputEvent> events;
    std::vector<std::uint32_t> want;
    std::string value_after;
  } cases[] = {
      {"ctrl+c without a selection fires the binding", 3, {}, {chr(U'c', ctrl())}, {kCtrlC}, "hello world"},
      {"ctrl+c with a selection copies", 5, 0, {chr(U'c', ctrl())}, {}, "hello world"},
      {"typing over a selection replaces it", 0, 5, {chr(U'J')}, {kChange}, "J world"},
      {"backspace at 0 fires the binding", 0, {}, {key(KeyCode::Backspace)}, {kBackspace}, "hello world"},
      {"backspace elsewhere edits", 5, {}, {key(KeyCode::Backspace)}, {kChange}, "hell world"},
      {"alt+left moves by words inside", 11, {}, {key(KeyCode::Left, alt())}, {}, "hello world"},
      {"ctrl+a then typing", 3, {}, {chr(U'a', ctrl()), chr(U'z')}, {kChange}, "z"},
      {"two keys in one call edit cumulatively", 11, {}, {chr(U'!'), chr(U'?')}, {kChange, kChange}, "hello world!?"},
      {"ctrl+w", 11, {}, {chr(U'w', ctrl())}, {kChange}, "hello "},
      {"ctrl+backspace", 11, {}, {key(KeyCode::Backspace, ctrl())}, {kChange}, "hello "},
  };
  // A new Harness per row, so carets, anchors and edits do not carry over.
  for (const auto& c : cases) {
    Harness h;
    h.rt->focused = h.in_id();
    h.rt->carets[h.in_id()] = c.caret;
    if (c.anchor) h.rt->anchors[h.in_id()] = *c.anchor;
    EXPECT_EQ(tags(h.send(c.events)), c.want) << c.name;
    EXPECT_EQ(h.value, c.value_after) << c.name;
  }
  Harness h;
  h.rt->focused = h.in_id();
  h.rt->carets[h.in_id()] = 11;
  // From the end of "hello world", offset 11, one word back is the start of "world", offset 6.
  h.send({key(KeyCode::Left, alt())});
  EXPECT_EQ(h.caret_at(), 6u);
  // Both keys go into one call, so the copy must already see the selection made by Ctrl+A.
  h.send({chr(U'a', ctrl()), chr(U'c', ctrl())});
  EXPECT_EQ(fake->text, "hello world");
  // Outside inputs alt+Left reaches the binding.
  h.rt->focused.reset();
  // With no focused input nothing claims the key, and the root's binding fires.
  EXPECT_EQ(tags(h.send({key(KeyCode::Left, alt())})), std::vector<std::uint32_t>{kAltLeft});
}

TEST_F(RoutingTest, CtrlVOnARegionWithAnEventCallback) {
  for (bool answers : {true, false}) {
    Harness h;
    h.input_callback_answers_paste = answers;
    // The constructor's frame captured the old flag, so the view is rebuilt before it counts.
    h.frame();
    fake->text = "clip";
    h.rt->focused = el::key_of("area");
    const auto got = h.send({chr(U'v', ctrl())});
    if (answers) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].tag, kPaste);
      EXPECT_EQ(got[0].text, "clip");
    } else {
      EXPECT_EQ(tags(got), std::vector<std::uint32_t>{kCharV}) << "the character when the paste answers nothing";
    }
  }
  Harness h;
  // The callback would answer a paste here, but the read fails, so no paste is made and the
  // character arrives instead.
  fake->fail_get = true;
  h.rt->focused = el::key_of("area");
  EXPECT_EQ(tags(h.send({chr(U'v', ctrl())})), std::vector<std::uint32_t>{kCharV}) << "a failed read";
  // Into an input: the clipboard's text, filtered.
  fake->fail_get = false;
  // A single-line input drops the line break and the tab, leaving "ab" inserted at offset 0. The
  // caret is then at 2, where the paste event below adds "!" with its newline removed.
  fake->text = "a\r\nb\t";
  h.rt->focused = h.in_id();
  h.rt->carets[h.in_id()] = 0;
  h.send({chr(U'v', ctrl())});
  EXPECT_EQ(h.value, "abhello world");
  h.send({InputEvent(ev::Paste{"\n!"})});
  EXPECT_EQ(h.value, "ab!hello world");
}

TEST_F(RoutingTest, SetTextClampsAndDropsNewlines) {
  Harness h;
  h.rt->focused = h.in_id();
  // An anchor left from a selection would point into the old text; the test expects it gone after
  // the text is set.
  h.rt->anchors[h.in_id()] = 0;
  // "new\ntext" loses its newline and has 7 characters left, so the requested caret of 99 ends at
  // 7.
  const auto got = h.send({InputEvent(ev::SetText{99, "new\ntext"})});
  EXPECT_EQ(tags(got), std::vector<std::uint32_t>{kChange});
  EXPECT_EQ(h.value, "newtext");
  EXPECT_EQ(h.caret_at(), 7u);
  EXPECT_FALSE(h.rt->anchors.contains(h.in_id()));
}

TEST_F(RoutingTest, PressingAnInputAndDraggingSelects) {
  Harness h;
  const auto& r = h.region("in");
  const float y = r.rect.y + 0.5f;
  const float x0 = r.rect.x + 2 + 1.2f;  // between 'e' and 'l': caret 1
  h.send({InputEvent(ev::MouseDown{{x0, y}})});
  // Two moves, to carets 3 and 5. If each event set the anchor anew, the selection would no longer
  // begin at 1.
  h.send({InputEvent(ev::MouseMove{{x0 + 2, y}}), InputEvent(ev::MouseMove{{x0 + 4, y}})});
  EXPECT_EQ(h.rt->focused, h.in_id()) << "the drag focuses the input";
  h.send({InputEvent(ev::MouseUp{{x0 + 4, y}})});
  EXPECT_EQ(editing::selection(*h.rt, h.in_id(), 11), std::make_pair(std::size_t{1}, std::size_t{5}))
      << "anchor set once at the press";
}

TEST_F(RoutingTest, AFinishedStaticSelectionIsCopiedInTheNextRebuild) {
  for (bool fails : {false, true}) {
    Harness h;
    fake->text = "before";
    fake->fail_set = fails;
    const auto& r = h.region("static");
    const float y = r.rect.y + 0.5f;
    // The drag runs from the first to past the sixth cell and so covers "static". Its rebuild
    // happens with the button still down.
    h.send({InputEvent(ev::MouseDown{{r.rect.x + 0.5f, y}}), InputEvent(ev::MouseMove{{r.rect.x + 6.5f, y}})});
    EXPECT_EQ(fake->text, "before") << "nothing copied while dragging";
    // send dispatches the release and then rebuilds, so the copy has been tried by the time it
    // returns.
    h.send({InputEvent(ev::MouseUp{{r.rect.x + 6.5f, y}})});
    EXPECT_EQ(fake->text, fails ? "before" : "static") << fails;
    ASSERT_TRUE(h.rt->selection) << "the highlight stays";
    EXPECT_EQ(h.rt->selection_text, "static");
    // Cleared after a failed write as well, so one finished selection leads to one copy attempt.
    EXPECT_FALSE(h.rt->selection_done);
  }
}
