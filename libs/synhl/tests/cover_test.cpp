// The styled pieces of a line against a direct check of every span for every piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "synhl/highlight.hpp"

namespace {

using namespace synhl::highlight;

// Each piece between the sorted boundaries takes the covering span of highest priority, the later
// one on ties, by looking at every span.
Row reference_segments(std::string_view line, const std::vector<CaptureSpan>& spans) {
  Row out;
  if (line.empty()) return out;
  std::vector<const CaptureSpan*> kept;
  for (const CaptureSpan& s : spans)
    if (s.start < s.end && s.end <= line.size()) kept.push_back(&s);
  if (kept.empty()) {
    out.push_back({line, {}});
    return out;
  }
  std::vector<std::size_t> bounds{0, line.size()};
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
    out.push_back({line.substr(x, y - x), best ? best->style : HighlightStyle{}});
  }
  return out;
}

TEST(Cover, RandomSpansMatchTheDirectCheck) {
  std::mt19937 rng(5489u);
  const std::string text(40, 'x');
  for (int round = 0; round < 20000; ++round) {
    const std::size_t len = rng() % 24;
    std::string_view line(text.data(), len);
    std::vector<CaptureSpan> spans(rng() % 9);
    std::uint32_t id = 1;
    for (auto& s : spans) {
      // Offsets past the line and empty or reversed spans too; few priorities, so ties are common.
      s.start = rng() % (len + 3);
      s.end = rng() % (len + 3);
      if (rng() % 3 != 0 && s.start > s.end) std::swap(s.start, s.end);
      s.priority = static_cast<std::uint8_t>(rng() % 3 == 0 ? 255 : rng() % 4 * 10);
      s.style.fg = Rgb{static_cast<std::uint8_t>(id), 0, 0};
      ++id;
    }
    const Row got = spans_to_segments(line, spans), want = reference_segments(line, spans);
    ASSERT_EQ(got.size(), want.size()) << "round " << round;
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].text.data(), want[i].text.data()) << "round " << round << " piece " << i;
      ASSERT_EQ(got[i].text.size(), want[i].text.size()) << "round " << round << " piece " << i;
      ASSERT_EQ(got[i].style, want[i].style) << "round " << round << " piece " << i;
    }
  }
}

}  // namespace
