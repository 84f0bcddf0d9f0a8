#pragma once
// Owned styled runs (highlighted code, for instance): wrapping into lines of
// at most n characters, and conversion to a Spans element's runs.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ui/element/arena.hpp"
#include "ui/element/core.hpp"

namespace ui_components::spans {

struct StyledRun {
  std::string text;
  std::optional<gfx::scene::Rgba> color;
  bool bold = false, italic = false, underline = false;
  bool operator==(const StyledRun&) const = default;
};

using Line = std::vector<StyledRun>;

// Lines of at most n characters (code points; n below 1 counts as 1), each
// piece keeping its run's style. Always at least one line.
std::vector<Line> wrap_runs(const std::vector<StyledRun>& runs, std::size_t n);

// The run as a TextSpan whose text lives in the arena.
ui::element::TextSpan to_text_span(ui::element::FrameArena& arena, const StyledRun& run);

}  // namespace ui_components::spans
