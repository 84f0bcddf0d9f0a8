// Eight threads reach the math renderer from cold: the font is parsed once, and every thread
// draws the same polygons with its own caches. Its own program, so the font is really cold.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "ui_components/math/font.hpp"
#include "ui_components/math/render.hpp"

namespace um = ui_components::math;

TEST(MathThreads, EightThreadsFromColdShareOneFontLoad) {
  ASSERT_EQ(um::font::load_count(), 0u);
  const char* formulas[] = {"sum(k^2, k:=1, n) = (n(n+1)(2n+1))/6", "int(f(x), 0, 1) + sqrt(x^2 + 1)",
                            "([[1],[2],[3],[4],[5],[6]])", "alpha + beta_1 -> gamma"};
  constexpr int kThreads = 8;
  std::vector<std::vector<um::draw::MathPolygons>> results(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const char* f : formulas) results[static_cast<std::size_t>(t)].push_back(um::render(f)->polygons);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(um::font::load_count(), 1u);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[static_cast<std::size_t>(t)], results[0]) << t;
}
