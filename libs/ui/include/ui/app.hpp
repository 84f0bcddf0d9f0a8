#pragma once
// What the UI runtime needs of the application it drives: the update and
// per-frame hooks, a change counter, the pending window requests (at most 8,
// taken every frame), the caption-controls flag and the view.

#include <cstdint>
#include <vector>

#include "ui/element/element.hpp"
#include "ui/runtime/theme.hpp"

namespace ui {

template <class Msg, class Request>
class App {
 public:
  virtual ~App() = default;
  // One message; true ends the program.
  virtual bool update(Msg& msg) = 0;
  // Once per frame with the frame time in seconds; true ends the program.
  virtual bool tick(float seconds) = 0;
  // Moves whenever what the view shows must change.
  virtual std::uint64_t change_counter() const = 0;
  // The pending window requests in order, leaving none.
  virtual std::vector<Request> take_requests() = 0;
  // Whether the root screen draws its own caption controls.
  virtual bool caption_controls() const = 0;
  // The screens: a fresh tree in the frame arena for a viewport of w × h cells. The theme is
  // the view's own for this call only.
  virtual element::Element<Msg> view(element::FrameArena& arena, float w, float h, runtime::UiTheme& theme) = 0;
};

}  // namespace ui
