#pragma once

#include <optional>
#include <string>

namespace gfx_tool {

// Runs the demo scene in the terminal of standard input and output; the exit status.
int demo_tui(const std::optional<std::string>& events_log, bool hostile);

}  // namespace gfx_tool
