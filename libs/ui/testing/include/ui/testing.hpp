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
  std::uint32_t tag = 0;
  std::uint8_t value = 0;
  bool operator==(const TestMsg&) const = default;
};

inline constexpr std::uint32_t kWindowActionTag = 49;

// A window request as the runtime passes it on: a kind and its argument.
template <class Request>
class BasicTestApp : public ui::App<TestMsg, Request> {
 public:
  bool update(TestMsg& msg) override {
    ++changes;
    messages.push_back(msg);
    if (msg.tag == kWindowActionTag) return ui::element::push_window_action(pending, msg.value);
    return false;
  }
  bool tick(float seconds) override {
    last_tick = seconds;
    return false;
  }
  std::uint64_t change_counter() const override { return changes; }
  std::vector<Request> take_requests() override { return std::exchange(pending, {}); }
  bool caption_controls() const override { return caption; }

  ui::element::Element<TestMsg> view(ui::element::FrameArena& arena, float w, float h,
                                     ui::runtime::UiTheme& theme) override {
    ++view_calls;
    view_sizes.emplace_back(w, h);
    if (view_fn) return view_fn(arena, w, h, theme);
    return ui::element::text<TestMsg>(arena, "count: " + std::to_string(changes));
  }

  bool update(TestMsg&& msg) { return update(msg); }

  // Replaces the default view (one Text) in tests.
  std::function<ui::element::Element<TestMsg>(ui::element::FrameArena&, float, float, ui::runtime::UiTheme&)> view_fn;
  int view_calls = 0;
  std::vector<std::pair<float, float>> view_sizes;

  std::vector<TestMsg> messages;
  std::vector<Request> pending;
  std::uint64_t changes = 0;
  float last_tick = 0;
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
  return ui::element::SharedFn<TestMsg(ui::element::WindowAction)>::make(
      [](ui::element::WindowAction a) { return TestMsg{kWindowActionTag, a}; });
}

}  // namespace ui_testing
