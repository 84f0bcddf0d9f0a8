#pragma once

#include <optional>
#include <string>

#include "gfx/scene/scene.hpp"

namespace gfx_tool {

// Runs the scene in the terminal of standard input and output; the exit status.
int demo_tui(gfx::scene::Scene base, const std::optional<std::string>& events_log, bool hostile);

}  // namespace gfx_tool
