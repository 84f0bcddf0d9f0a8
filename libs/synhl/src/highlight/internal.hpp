#pragma once
// Helpers shared by the highlighting sources.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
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
// priority (the later one on ties); `emit` gets (x, y, span or nullptr). Every span must satisfy
// start < end. One sweep over the boundaries with the open spans in a heap keyed by (priority,
// position in `kept`): O(n log n), so one long line with many spans stays fast.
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
  // Spans in order of their start; ties keep their order in `kept`.
  std::vector<std::uint32_t> by_start(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) by_start[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return kept[a]->start < kept[b]->start; });
  // A max-heap of (priority, index): the top is the winner among the spans still open.
  using Key = std::pair<std::uint8_t, std::uint32_t>;
  std::vector<Key> open;
  std::size_t next = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::size_t x = bounds[i], y = bounds[i + 1];
    while (next < by_start.size() && kept[by_start[next]]->start <= x) {
      open.emplace_back(kept[by_start[next]]->priority, by_start[next]);
      std::push_heap(open.begin(), open.end());
      ++next;
    }
    // Every span end is a boundary, so a span covers [x, y) exactly when it started by x and ends
    // after x; one that ended stays closed for every later piece.
    while (!open.empty() && kept[open.front().second]->end <= x) {
      std::pop_heap(open.begin(), open.end());
      open.pop_back();
    }
    emit(x, y, open.empty() ? nullptr : kept[open.front().second]);
  }
}

}  // namespace synhl::highlight::detail
