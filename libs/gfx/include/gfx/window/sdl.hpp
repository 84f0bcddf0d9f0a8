#pragma once
// The SDL2 form of the window platform (X11 or Wayland; Xvfb in tests).

#include <expected>
#include <memory>
#include <string>

#include "gfx/window/platform.hpp"

namespace gfx::window::sdl {

// Initialises SDL's video; one at a time per process.
std::expected<std::unique_ptr<platform::Platform>, std::string> create_platform();

}  // namespace gfx::window::sdl
