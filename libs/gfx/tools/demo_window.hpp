#pragma once
// The scripted runtime behind gfx-demo: a fixed scene with a caret that blinks
// every half second. The runtime asks to be woken at the next blink instead of
// keeping the loop busy, and rebuilds the scene only when the caret changes.

#include "gfx/scene/scene.hpp"
#include "gfx/testing/fake_runtime.hpp"

namespace gfx_tool {

inline constexpr float kBlinkSeconds = 0.5f;

// The caret: a thin bar near the bottom left of the demo's 80 x 30 cells.
gfx::scene::Bounds caret_rect();
// The scene with the caret shown or hidden.
gfx::scene::SharedScene with_caret(const gfx::scene::Scene& base, bool on);
// Frame by frame: the caret's phase from the frame time, a wake request for the next blink.
gfx::testing::Script blinking_caret(gfx::scene::Scene base);

}  // namespace gfx_tool
