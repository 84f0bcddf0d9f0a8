#pragma once
// Helpers shared by the highlighting sources.
#include <chrono>
#include <cstddef>
#include <string_view>
#include <algorithm>
#include <vector>

#include "synhl/highlight.hpp"

namespace synhl::highlight::detail {

// The clock seam of the slow-parse and slow-highlight thresholds.
std::chrono::steady_clock::time_point now();

// Code points in `text` (invalid bytes count one each).
std::size_t count_chars(std::string_view text);
// Letter or digit of any script, or "_"; `c` is a code point.
bool is_word_char(char32_t c);
// Decodes one code point at `i`, advancing it; an invalid byte gives U+FFFD and advances one byte.
char32_t next_char(std::string_view text, std::size_t& i);
bool is_utf8(std::string_view text);

// The pieces between the sorted boundaries, each with the style of its covering span of highest
// priority (the later one on ties); `emit` gets (x, y, span or nullptr).
template <typename Emit>
void cover(std::size_t length, const std::vector<const CaptureSpan*>& kept, Emit&& emit) {
  std::vector<std::size_t> bounds;
  bounds.reserve(kept.size() * 2 + 2);
  bounds.push_back(0);
  bounds.push_back(length);
  for (const CaptureSpan* s : kept) {
    bounds.push_back(s->start);
    bounds.push_back(s->end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::size_t x = bounds[i], y = bounds[i + 1];
    const CaptureSpan* best = nullptr;
    for (const CaptureSpan* s : kept)
      if (s->start <= x && s->end >= y && (!best || s->priority >= best->priority)) best = s;
    emit(x, y, best);
  }
}


}  // namespace synhl::highlight::detail
