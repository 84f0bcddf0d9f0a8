/*
 * Gives tests an application that records what the toolkit sends it and builds its screens from
 * its own state. Widgets emit TestMsg values; update logs each one, counts it and applies it to
 * the sample state, and the next view call builds elements from that state. Window actions take a
 * separate path: they are turned into tagged messages, and update passes them on with the pending
 * list, which take_requests empties. Tests choose what is shown by setting view_fn or a screen
 * name, and read the public fields to see what happened.
 */
#pragma once
// A small application for tests of the UI toolkit: messages are a tag and one
// byte; tag 49 carries a window action, answered as the client does.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/app.hpp"
#include "ui/element/caption.hpp"

namespace ui_testing {

struct TestMsg {
  TestMsg() = default;
  // Not explicit, and with defaults for all but the tag, so a button's message can be written as
  // TestMsg{kInc} and an input's as a tag, 0 and the new text.
  TestMsg(std::uint32_t t, std::uint8_t v = 0, std::string s = {}) : tag(t), value(v), text(std::move(s)) {}
  std::uint32_t tag = 0;
  std::uint8_t value = 0;
  std::string text;  // the new value of an input
  // Compares tag, value and text together, so a test can check a logged message against an
  // expected one in a single comparison.
  bool operator==(const TestMsg&) const = default;
};

inline constexpr std::uint32_t kWindowActionTag = 49;
// Messages of the sample screens.
enum SampleTag : std::uint32_t {
  // The enum is unscoped, so these names convert to the tag type without a cast and work as case
  // labels in update. A new one must not be 49, which update handles before its switch.
  kInc = 1,
  kReset = 2,
  kToggle = 3,
  kName = 4,
  kSecret = 5,
  kNotes = 6,
  kListScrolled = 7,
  kRowToggle = 8,
  kRowEdit = 9,
};

namespace screens {
using ui::element::Element;
using ui::element::FrameArena;
using ui::element::Length;
namespace el = ui::element;

struct SampleState {
  std::uint64_t count = 0;
  bool checked = false;
  // Two lines by default, which just fill the notes field: at a height of 4, draw_text_input shows
  // 2 rows.
  std::string name, secret, notes = "first line\nsecond line";
  float list_offset = 0;
  // One flag per row of the big screen. Its size must keep up with the row count there, since each
  // row reads its own index.
  std::vector<bool> big_checked = std::vector<bool>(1000, false);
  std::uint64_t big_edits = 0;
};

// Built on the first call and then shared, so every frame hands the image element the same bitmap,
// which outlives any frame.
inline const gfx::bitmap::Bitmap& sample_bitmap() {
  static const gfx::bitmap::Bitmap bmp = [] {
    std::vector<std::uint8_t> px(16 * 16 * 4);
    for (std::uint32_t y = 0; y < 16; ++y)
      for (std::uint32_t x = 0; x < 16; ++x) {
        // Four bytes per pixel, rows first. Pixel x 3, y 2 starts at byte (2 * 16 + 3) * 4 = 140,
        // with red 48 and green 32; the largest value, 15 * 16 = 240, still fits a byte.
        auto* p = &px[(y * 16 + x) * 4];
        p[0] = static_cast<std::uint8_t>(x * 16), p[1] = static_cast<std::uint8_t>(y * 16), p[2] = 160, p[3] = 255;
      }
    // The buffer is exactly 16 * 16 * 4 = 1024 bytes, matching the size passed here; change the
    // two together.
    return *gfx::bitmap::Bitmap::from_rgba(16, 16, std::move(px), true);
  }();
  return bmp;
}

// Every element kind once, a keyed list of 200 rows with a scroll observer, a floating modal
// and an entry transition.
inline Element<TestMsg> sample(const SampleState& st, FrameArena& a, float, float, ui::runtime::UiTheme& theme) {
  const auto accent = theme.color(ui::runtime::UiTheme::Accent);
  // The arena hands out room for three spans, and each is constructed in place before the array is
  // read. The count appears again where the spans element is made, so a fourth run needs both
  // changed.
  auto* runs = a.allocate_array<el::TextSpan>(3);
  new (&runs[0]) el::TextSpan{a.copy("Pixora "), accent, {}, true, false, false, false};
  new (&runs[1]) el::TextSpan{a.copy("sample "), {}, {}, false, true, false, false};
  new (&runs[2]) el::TextSpan{a.copy("screen"), {}, {}, false, false, true, true};
  auto list = el::column<TestMsg>(a);
  // The builder's child is called on an rvalue and its result is dropped: the loop relies on it
  // adding to list in place. The index in the key tells the rows apart.
  for (int i = 0; i < 200; ++i)
    std::move(list).child(el::text<TestMsg>(a, "row " + std::to_string(i)).key("list", "row", std::uint64_t(i)));
  auto main = el::column<TestMsg>(a)
                  .padding({1, 2, 1, 2})
                  .gap(1)
                  .child(el::spans<TestMsg>(a, std::span<const el::TextSpan>(runs, 3)))
                  .child(el::text<TestMsg>(a, "count: " + std::to_string(st.count)))
                  .child(el::row<TestMsg>(a)
                             .gap(2)
                             .height(Length::fixed(1))
                             .child(el::button<TestMsg>(a, "inc", TestMsg{kInc}).key("inc").width(Length::fixed(9)))
                             .child(el::button<TestMsg>(a, "reset", TestMsg{kReset})
                                        .key("reset")
                                        .width(Length::fixed(9))
                                        .disabled(st.count == 0))
                             .child(el::checkbox<TestMsg>(a, "checked", st.checked, TestMsg{kToggle})
                                        .key("check")
                                        .width(Length::fixed(14)))
                             .child(el::icon<TestMsg>(a, "M4 4L20 20M20 4L4 20", 2).key("icon"))
                             .child(el::canvas<TestMsg>(a,
                                                        [accent](gfx::scene::Scene& s, float w, float h, float) {
                                                          // The accent is captured by value, so the callback
                                                          // does not depend on the locals of sample, whenever
                                                          // it is run. It fills whatever size it is given.
                                                          s.fill_rect({0, 0, w, h}, accent);
                                                        })
                                        .static_content(true)
                                        .key("canvas")
                                        .width(Length::fixed(4)))
                             .child(el::image<TestMsg>(a, sample_bitmap(), 16, 16)
                                        .key("image")
                                        .width(Length::fixed(4))))
                  .child(el::row<TestMsg>(a)
                             .gap(2)
                             .height(Length::fixed(1))
                             .child(el::text_input(a, st.name, [](std::string v) { return TestMsg{kName, 0, std::move(v)}; })
                                        .placeholder("name")
                                        .key("name")
                                        .width(Length::fixed(24)))
                             .child(el::text_input(a, st.secret,
                                                   [](std::string v) { return TestMsg{kSecret, 0, std::move(v)}; })
                                        .mask(U'*')
                                        .placeholder("secret")
                                        .key("secret")
                                        .width(Length::fixed(24))))
                  .child(el::text_input(a, st.notes, [](std::string v) { return TestMsg{kNotes, 0, std::move(v)}; })
                             .multiline(true)
                             .key("notes")
                             .width(Length::fixed(40))
                             .height(Length::fixed(4)))
                  .child(el::scroll<TestMsg>(a, std::move(list))
                             .key("list")
                             .height(Length::fill(1))
                             .on_resize([](el::ScrollState s) {
                               // Capped before the cast, because converting a float beyond a
                               // byte's range is undefined: an offset of 300 is sent as 255, and
                               // 12.7 as 12.
                               return std::optional<TestMsg>(
                                   TestMsg{kListScrolled, static_cast<std::uint8_t>(std::min(s.offset_y, 255.0f))});
                             }))
                  .child(el::text<TestMsg>(a, "welcome").key("welcome").transition(0.5f).transition_offset({0, 2}));
  // Two nested columns: the outer one floats and centres its content, the inner one is the visible
  // box of 24 by 5.
  auto modal = el::column<TestMsg>(a)
                   .align(el::Align::Center)
                   .cross_align(el::Align::Center)
                   .floating(true)
                   .child(el::column<TestMsg>(a)
                              .key("modal")
                              .width(Length::fixed(24))
                              .height(Length::fixed(5))
                              .padding({1, 2, 1, 2})
                              .background(theme.color(ui::runtime::UiTheme::RaisedPanel))
                              .border(theme.color(ui::runtime::UiTheme::FloatingBorder))
                              .child(el::text<TestMsg>(a, "floating modal")));
  // The modal is added after the main column, so it is the later child of the stack.
  return el::stack<TestMsg>(a).child(std::move(main)).child(std::move(modal));
}

// 1,000 keyed rows of 10 elements in a Scroll.
inline Element<TestMsg> big(const SampleState& st, FrameArena& a, float, float, ui::runtime::UiTheme&) {
  auto rows = el::column<TestMsg>(a);
  rows.children_mut().reserve(1000);
  // Formatted once and shown in every row, so a single edit changes the look of all 1,000 of them.
  const std::string edits = "edits " + std::to_string(st.big_edits);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(i);
    // Built from the same parts as the row's own key, then mixed with its content to make the
    // cache key. Three edits and a checked box give (3 << 1 | 1) + 1 = 8 as the multiplier.
    // Anything new that a row displays from the state must be mixed in too, or its cache key would
    // stay the same when its look changes.
    const std::uint64_t key = el::key_of("big", "row", i);
    std::move(rows).child(
        el::row<TestMsg>(a)
            .key("big", "row", i)
            // A row shows its index, its checkbox and the edit count: the key of what it looks like.
            .cache_key(key ^ ((st.big_edits << 1 | (st.big_checked[i] ? 1u : 0u)) + 1) * 0x9E3779B97F4A7C15ull)
            .gap(1)
            .height(Length::fixed(1))
            .child(el::checkbox<TestMsg>(a, "", st.big_checked[i], TestMsg{kRowToggle, static_cast<std::uint8_t>(i)})
                       .width(Length::fixed(3)))
            .child(el::text<TestMsg>(a, "row " + n).width(Length::fixed(9)))
            .child(el::text<TestMsg>(a, "a" + n).width(Length::fixed(6)))
            .child(el::text<TestMsg>(a, "b" + n).width(Length::fixed(6)))
            .child(el::text<TestMsg>(a, "c" + n).width(Length::fixed(6)))
            .child(el::spacer<TestMsg>(a).width(Length::fill(1)))
            .child(el::text<TestMsg>(a, st.big_checked[i] ? "on" : "off").width(Length::fixed(4)))
            .child(el::text<TestMsg>(a, edits).width(Length::fixed(10)))
            .child(el::button<TestMsg>(a, "edit", TestMsg{kRowEdit, static_cast<std::uint8_t>(i)}).width(Length::fixed(6)))
            .child(el::button<TestMsg>(a, "drop", TestMsg{kRowEdit, static_cast<std::uint8_t>(i)}).width(Length::fixed(6))));
  }
  return el::scroll<TestMsg>(a, std::move(rows)).key("big");
}
}  // namespace screens

// A window request as the runtime passes it on: a kind and its argument.
template <class Request>
class BasicTestApp : public ui::App<TestMsg, Request> {
 public:
  // Counts and logs the message before looking at its tag, so those the switch ignores are
  // recorded as well. Only a window action can make this return true; sample messages change the
  // state and return false.
  bool update(TestMsg& msg) override {
    ++changes;
    messages.push_back(msg);
    if (msg.tag == kWindowActionTag) return ui::element::push_window_action(pending, msg.value);
    switch (msg.tag) {
      case kInc: ++state.count; break;
      case kReset: state.count = 0; break;
      case kToggle: state.checked = !state.checked; break;
      case kName: state.name = msg.text; break;
      case kSecret: state.secret = msg.text; break;
      case kNotes: state.notes = msg.text; break;
      // The value is a byte, at most 255, so it stays inside the default 1,000 flags.
      case kRowToggle: state.big_checked[msg.value] = !state.big_checked[msg.value]; break;
      case kRowEdit: ++state.big_edits; break;
      // kListScrolled ends up here: a test finds it in messages, and the state is left alone.
      default: break;
    }
    return false;
  }
  bool tick(float seconds) override {
    last_tick = seconds;
    return false;
  }
  // Rises with every update, even one that leaves the state as it was, such as a reset at zero.
  std::uint64_t change_counter() const override { return changes; }
  // The exchange leaves pending empty, so each request is handed over once.
  std::vector<Request> take_requests() override { return std::exchange(pending, {}); }
  bool caption_controls() const override { return caption; }

  // The call and its size are recorded first, whichever screen is used. view_fn takes precedence
  // over screen, and a name that is neither "sample" nor "big" falls through to the one-line text.
  ui::element::Element<TestMsg> view(ui::element::FrameArena& arena, float w, float h,
                                     ui::runtime::UiTheme& theme) override {
    ++view_calls;
    view_sizes.emplace_back(w, h);
    if (view_fn) return view_fn(arena, w, h, theme);
    if (screen == "sample") return screens::sample(state, arena, w, h, theme);
    if (screen == "big") return screens::big(state, arena, w, h, theme);
    return ui::element::text<TestMsg>(arena, "count: " + std::to_string(changes));
  }

  // Lets a test pass a temporary, as in update(TestMsg{kInc}). Inside, msg is a named variable and
  // so an lvalue, which selects the override above rather than calling this one again.
  bool update(TestMsg&& msg) { return update(msg); }

  // Replaces the default view (one Text) in tests.
  std::function<ui::element::Element<TestMsg>(ui::element::FrameArena&, float, float, ui::runtime::UiTheme&)> view_fn;
  int view_calls = 0;
  std::string screen;  // "sample", "big" or the default one-line view
  screens::SampleState state;
  // One width and height per view call, in order, so its length matches view_calls unless a test
  // resets either.
  std::vector<std::pair<float, float>> view_sizes;

  std::vector<TestMsg> messages;
  std::vector<Request> pending;
  std::uint64_t changes = 0;
  // The seconds of the latest tick only; earlier ones are overwritten.
  float last_tick = 0;
  // The answer caption_controls gives; a test sets it to false to try the toolkit without them.
  bool caption = true;
};

// The request record of the window shell, once it exists; until then a
// stand-in with the fields the toolkit fills.
struct PendingRequest {
  std::uint8_t kind = 0;
  std::uint8_t flag = 0;
  float seconds = 0;
};
using TestApp = BasicTestApp<PendingRequest>;

// The root screen's conversion of caption actions.
inline ui::element::SharedFn<TestMsg(ui::element::WindowAction)> window_action_to_test_msg() {
  // The action travels in the message's one-byte value. update recognises the tag and hands that
  // byte to push_window_action, which completes the round trip from caption to request.
  return ui::element::SharedFn<TestMsg(ui::element::WindowAction)>::make(
      [](ui::element::WindowAction a) { return TestMsg{kWindowActionTag, a}; });
}

}  // namespace ui_testing
