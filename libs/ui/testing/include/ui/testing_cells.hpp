#pragma once
// A character-cell grid as text, for golden comparisons: one line per row, trailing spaces removed.

#include <cstdint>
#include <string>

#include "encoding/utf8.hpp"
#include "gfx/cells/cells.hpp"

namespace ui_testing {

inline std::string grid_text(const gfx::cells::CellGrid& g) {
  std::string out;
  for (std::uint32_t y = 0; y < g.rows; ++y) {
    std::string line;
    for (std::uint32_t x = 0; x < g.columns; ++x) {
      const auto ch = g.at(x, y).ch;
      if (ch == 0) continue;  // the second half of a wide character
      encoding::utf8::append(line, static_cast<char32_t>(ch));
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace ui_testing
