#include "ui_components/spans/spans.hpp"

#include <algorithm>
#include <string_view>

namespace ui_components::spans {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset after `count` characters from `pos`; a character is a lead byte
// with its continuation bytes, so cuts never fall inside one.
std::size_t advance(std::string_view s, std::size_t pos, std::size_t count) {
  while (count > 0 && pos < s.size()) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
    --count;
  }
  return pos;
}

}  // namespace

std::vector<Line> wrap_runs(const std::vector<StyledRun>& runs, std::size_t n) {
  n = std::max<std::size_t>(n, 1);
  std::vector<Line> lines;
  Line current;
  std::size_t used = 0;
  for (const auto& run : runs) {
    const std::string_view text = run.text;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // A full line closes only once there is more to put on the next one.
      if (used >= n) {
        lines.push_back(std::move(current));
        current = Line{};
        used = 0;
      }
      const std::size_t end = advance(text, pos, n - used);
      std::size_t taken = 0;
      for (std::size_t i = pos; i < end; ++i) taken += is_continuation(text[i]) ? 0 : 1;
      // A run that starts with a stray continuation byte still moves on.
      taken = std::max<std::size_t>(taken, 1);
      current.push_back(StyledRun{std::string(text.substr(pos, end - pos)), run.color, run.bold, run.italic,
                                  run.underline});
      used += taken;
      pos = end;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

ui::element::TextSpan to_text_span(ui::element::FrameArena& arena, const StyledRun& run) {
  ui::element::TextSpan span;
  span.text = arena.copy(run.text);
  span.color = run.color;
  span.bold = run.bold;
  span.italic = run.italic;
  span.underline = run.underline;
  return span;
}

}  // namespace ui_components::spans
