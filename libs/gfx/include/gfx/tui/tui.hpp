#pragma once
// The console back end's frame loop: console input becomes InputEvents, the runtime builds the
// frame's scene, the scene becomes a cell grid and only the cells that changed are written.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "common/clock.hpp"
#include "gfx/input/input.hpp"
#include "gfx/input/runtime.hpp"
#include "gfx/tui/input.hpp"
#include "gfx/tui/terminal.hpp"
#include "gfx/tui/writer.hpp"

namespace gfx::tui {

// Events read per pass: reading stops once more than 64 were added.
inline constexpr std::size_t kMaxEventsPerPass = 65;
inline constexpr std::chrono::milliseconds kIdlePoll{33};

// Ctrl+C: the loop ends at once.
struct EndLoop {
    bool operator==(const EndLoop&) const = default;
};
// Nothing (the event is dropped), the end of the loop, or the event for the runtime.
using Translation = std::variant<std::monostate, EndLoop, input::InputEvent>;

Translation translate(ConsoleEvent&& event);

// Runs passes until the runtime answers no scene (success), Ctrl+C (success) or a console
// failure (its text).
std::expected<void, std::string> run(input::Runtime& runtime, Console& console, Output& out,
                                     std::shared_ptr<common::Clock> clock = common::system_clock());

// Sets the terminal up, runs the loop on it and restores it whatever happens; a set-up failure
// is answered without running the loop.
std::expected<void, std::string> run_in_terminal(input::Runtime& runtime, TerminalOptions options,
                                                 std::shared_ptr<common::Clock> clock = common::system_clock());

}  // namespace gfx::tui
