// The sampler on its own thread with the real process CPU time, beside a busy
// thread and a UI thread reading the line (run under ThreadSanitizer as well).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ui_components/stats/stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ui_components::stats;

double process_cpu_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Real time and real sleeps, but the wall clock jumps a minute ahead once told
// to, so a finished minute reaches the file without waiting for one.
class JumpingClock final : public common::Clock {
public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + (jumped_.load() ? std::chrono::minutes(1) : std::chrono::minutes(0));
  }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void jump() { jumped_.store(true); }

private:
  std::atomic<bool> jumped_{false};
};

TEST(StatsRealSampler, ReadsTheProcessCpuAndWritesTheHistory) {
  std::string tmpl = (fs::temp_directory_path() / "pixora-stats-real-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);

  auto clock = std::make_shared<JumpingClock>();
  SamplerOptions o;
  o.clock = clock;
  auto started = start_with_history("pixora-test", o);
  ASSERT_TRUE(started) << started.error().message();
  StatsLine line = std::move(*started);

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile std::uint64_t x = 0;
    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
  });
  // The UI side, reading while the sampler writes.
  std::thread ui([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      status_text(line);
      (void)cpu_series(line, 1440);
      (void)window_average(line, 60);
      std::this_thread::sleep_for(5ms);
    }
  });

  std::this_thread::sleep_for(1500ms);  // past the sampler's first reading
  // The busy thread's share moves with the machine's load, so the sampler's one-second reading
  // is compared with the range of every one-second figure measured around it, taken at 100 ms
  // steps so that one of them lies within a step of the sampler's own second.
  std::vector<std::pair<double, std::chrono::steady_clock::time_point>> marks;
  for (int i = 0; i <= 30; ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    marks.emplace_back(process_cpu_clock(), std::chrono::steady_clock::now());
  }
  double low = 1e9, high = -1e9;
  for (std::size_t i = 10; i < marks.size(); ++i) {
    const auto& [cpu_then, t_then] = marks[i - 10];
    const auto& [cpu_now, t_now] = marks[i];
    const double pct = (cpu_now - cpu_then) / std::chrono::duration<double>(t_now - t_then).count() * 100.0;
    low = std::min(low, pct);
    high = std::max(high, pct);
  }
  float read = 0;
  {
    std::lock_guard lock(line.state->latest_mutex);
    read = line.state->latest.cpu_percent;
  }
  EXPECT_GE(read, low - 10.0);
  EXPECT_LE(read, high + 10.0);

  clock->jump();
  std::this_thread::sleep_for(1500ms);
  stop = true;
  busy.join();
  ui.join();

  const fs::path file = dir / "pixora-test" / "power-history.csv";
  std::ifstream in(file);
  std::string text;
  std::uint64_t readings = 0, sum = 0;
  while (std::getline(in, text)) {
    const auto sample = parse_history_line(text);
    ASSERT_TRUE(sample) << text;
    readings += sample->cpu_count;
    sum += sample->cpu_sum;
  }
  EXPECT_GE(readings, 2u) << file;
  EXPECT_GT(sum, 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
