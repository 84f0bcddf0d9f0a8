/*
 * Checks the CPU history, the sampler that fills it and the status line that shows it. Most tests
 * go through Rig, whose clock and CPU source stand still until the test changes them; each call of
 * sampler_step then takes one reading. Readings add up in one sample per minute in the line's
 * shared state, a finished minute is appended to the file, and load_history merges lines of the
 * same minute. The latest reading and the history have a mutex each, which the tests take around
 * direct access.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "ui_components/stats/stats.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ui_components::stats;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "pixora-stats-XXXXXX").string();
    // mkdtemp replaces the trailing Xs in place, so it needs the writable buffer of t.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal there instead of throwing, which in a
    // destructor would end the program.
    fs::remove_all(path, ec);
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& p, std::string_view text) {
  // Opening the stream truncates the file, so a second write to the same path replaces the first.
  // Tests that write a file twice rely on this.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// 2023-11-14 22:13:20 UTC: minute 28,333,333.
constexpr std::uint64_t kStartMinute = 1'700'000'000 / 60;

// A sampler whose thread never starts: tests drive it one reading at a time.
struct Rig {
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::optional<double> cpu = 0.0;  // process CPU seconds the fake source reports

  SamplerOptions options() {
    SamplerOptions o;
    o.clock = clock;
    // The lambda holds this, so the Rig must stay in place and outlive every step taken on a line
    // started from these options.
    o.cpu = [this] { return cpu; };
    // Returning true reports a started thread while the function is dropped, so starting succeeds
    // and nothing takes readings beside the test.
    o.spawn = [](std::function<void()>) { return true; };
    return o;
  }
  StatsLine start(std::optional<fs::path> path = std::nullopt) {
    auto line = start_sampler(std::move(path), options());
    EXPECT_TRUE(line.has_value());
    return std::move(*line);
  }
};

float latest_cpu(const StatsLine& line) {
  std::lock_guard lock(line.state->latest_mutex);
  return line.state->latest.cpu_percent;
}

std::deque<StatsSample> samples(const StatsLine& line) {
  // The samples are copied under the lock, so the caller's deque does not change when later steps
  // run.
  std::lock_guard lock(line.state->history_mutex);
  return line.state->history.samples;
}

TEST(StatsHistory, ParsesLines) {
  struct Case {
    std::string_view line;
    std::optional<StatsSample> expected;
  };
  // The fields are minute, CPU sum, a second sum, CPU count and the count for that second sum.
  // Sums use all 64 bits: 18446744073709551615 parses and one more is rejected. Counts keep their
  // low 32 bits, so 4294967297 becomes 1 and 4294967298 becomes 2. Text after the fifth field is
  // ignored, while an empty field or a space rejects the line.
  const Case cases[] = {
      {"100,1500000,0,60,0", StatsSample{100, 1500000, 0, 60, 0}},
      {"100,1500000,0,60", std::nullopt},
      {"100,,0,60,0", std::nullopt},
      {"100,-1,0,60,0", std::nullopt},
      {"100, 1,0,60,0", std::nullopt},
      {"100,1 ,0,60,0", std::nullopt},
      {"100,18446744073709551616,0,60,0", std::nullopt},
      {"100,18446744073709551615,0,60,0", StatsSample{100, 18446744073709551615ull, 0, 60, 0}},
      {"100,+12,0,60,0", StatsSample{100, 12, 0, 60, 0}},
      {"100,+,0,60,0", std::nullopt},
      {"100,1,0,60,0,junk", StatsSample{100, 1, 0, 60, 0}},
      {"100,1,0,60,0,", StatsSample{100, 1, 0, 60, 0}},
      {"100,1,0,4294967297,4294967298", StatsSample{100, 1, 0, 1, 2}},
      {"", std::nullopt},
      {",,,,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_history_line(c.line), c.expected) << c.line;
}

TEST(StatsHistory, LoadsKeptLinesOfTheLastDay) {
  TempDir dir;
  const auto file = dir.path / "power-history.csv";
  const std::uint64_t now = kStartMinute;
  // 1440 minutes make a day. The cutoff minute itself is kept and the one before it is not.
  const std::uint64_t cutoff = now - 1440;
  const std::string text = fmt::format(
      "{},1,0,1,0\n"            // before the cutoff
      "{},1500000,0,60,0\n"     // the 25 % minute
      "{},3000,0,1,0\r\n"       // Windows line end
      "{},1,0\n"                // too few fields
      "{},100,0,1,0\n"          // same minute as the line before: merged
      "{},+12,0,1,0,extra\n",
      cutoff - 1, cutoff, now - 10, now - 9, now - 10, now);
  write_all(file, text);

  const auto kept = load_history(file, cutoff);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], (StatsSample{cutoff, 1500000, 0, 60, 0}));
  // The two lines for now - 10 add up field by field: 3000 + 100 = 3100 and 1 + 1 = 2 readings.
  // The short line between them is dropped and does not keep them apart.
  EXPECT_EQ(kept[1], (StatsSample{now - 10, 3100, 0, 2, 0}));
  EXPECT_EQ(kept[2], (StatsSample{now, 12, 0, 1, 0}));
  EXPECT_EQ(read_all(file), text);  // short files are left alone

  // Through a started line: the CPU average of the 25 % minute.
  Rig rig;
  write_all(file, fmt::format("{},1500000,0,60,0\n", now - 5));
  auto line = rig.start(file);
  const auto avg = window_average(line, 1440);
  ASSERT_TRUE(avg);
  EXPECT_FALSE(avg->first);
  // Sums hold thousandths of a percent, so 1500000 / 60 readings / 1000 = 25.
  EXPECT_FLOAT_EQ(avg->second, 25.0f);
}

TEST(StatsHistory, RewritesOnlyLongFiles) {
  TempDir dir;
  const auto file = dir.path / "power-history.csv";
  const std::uint64_t now = kStartMinute;
  // These totals lie on either side of the rewrite limit: 1500 lines stay as they are, 1501 are
  // rewritten.
  for (std::size_t total : {1500u, 1501u}) {
    // All but the last 100 lines lie before the cutoff.
    std::string text;
    for (std::size_t i = 0; i < total; ++i) {
      // At i = total - 100 the minute is exactly now - 1440, so both files keep their last 100
      // lines and only the line count decides about the rewrite.
      const std::uint64_t minute = now - 1440 - (total - 100) + i;
      text += fmt::format("{},{},0,1,0\n", minute, i);
    }
    write_all(file, text);
    const auto kept = load_history(file, now - 1440);
    ASSERT_EQ(kept.size(), 100u);
    if (total == 1500) {
      EXPECT_EQ(read_all(file), text);
    } else {
      EXPECT_EQ(read_all(file), history_csv(kept));
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 1);  // no temporary left
    }
  }
}

TEST(StatsHistory, UnreadableOrNonUtf8FileGivesEmptyHistory) {
  TempDir dir;
  EXPECT_TRUE(load_history(dir.path / "missing.csv", 0).empty());
  EXPECT_TRUE(load_history(dir.path, 0).empty());  // a directory
  const auto file = dir.path / "power-history.csv";
  // The byte 0xff cannot occur in UTF-8. One such byte discards the whole file, including the good
  // lines around it.
  write_all(file, "100,1,0,1,0\n101,1,0,1,0\xff\n102,1,0,1,0\n");
  EXPECT_TRUE(load_history(file, 0).empty());
}

TEST(StatsHistory, CsvText) {
  EXPECT_EQ(history_csv({}), "");
  // The last sample ends in a newline too, so a line appended later starts on its own.
  EXPECT_EQ(history_csv({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}), "1,2,3,4,5\n6,7,8,9,10\n");
}

TEST(StatsSampler, ReadsCpuRelativeToOneCore) {
  Rig rig;
  auto line = rig.start();
  rig.cpu = 10.0;
  sampler_step(*line.state);
  EXPECT_EQ(latest_cpu(line), 0.0f);  // no previous reading
  ASSERT_EQ(samples(line).size(), 1u);
  EXPECT_EQ(samples(line)[0].cpu_count, 1u);

  rig.clock->advance(1s);
  rig.cpu = 12.0;  // two busy cores
  sampler_step(*line.state);
  // 12 - 10 = 2 CPU seconds in 1 s of clock time make 200 %; the figure is not capped at one full
  // core.
  EXPECT_NEAR(latest_cpu(line), 200.0f, 0.01f);

  rig.clock->advance(1s);
  rig.cpu = std::nullopt;  // a failed query
  sampler_step(*line.state);
  EXPECT_EQ(latest_cpu(line), 0.0f);
  // The count stays at 2: a failed query shows 0 as the latest value but adds no reading, so it
  // does not pull the minute's average down.
  EXPECT_EQ(samples(line).back().cpu_count, 2u);

  rig.clock->advance(1s);
  rig.cpu = 12.5;  // measured against the last good reading, two seconds back
  sampler_step(*line.state);
  // 12.5 - 12 = 0.5 CPU seconds over 2 s give 25 %. If the failed step had moved the starting
  // time, the same half second would be set against 1 s and give 50 %.
  EXPECT_NEAR(latest_cpu(line), 25.0f, 0.01f);
  // The three good readings add 0, 200 % and 25 %, in thousandths.
  EXPECT_EQ(samples(line).back().cpu_sum, 200000u + 25000u);
}

TEST(StatsSampler, MinuteRollOverAppendsAndExpires) {
  TempDir dir;
  // The folder sub does not exist yet, so the first append has to create it along with the file.
  const auto file = dir.path / "sub" / "power-history.csv";
  Rig rig;
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(kStartMinute)});
  auto line = rig.start(file);
  {
    // An old minute that leaves the day once the clock moves on.
    std::lock_guard lock(line.state->history_mutex);
    line.state->history.samples.push_back({kStartMinute - 1440, 5000, 0, 1, 0});
  }
  rig.clock->advance(30s);
  sampler_step(*line.state);
  rig.clock->advance(1s);
  rig.cpu = 0.5;
  sampler_step(*line.state);
  // Both readings belong to the minute still running, and a minute is written only once it is
  // finished.
  EXPECT_FALSE(fs::exists(file));

  rig.clock->advance(30s);  // minute + 1
  sampler_step(*line.state);
  // The first reading counts as 0 % and the second as 0.5 s / 1 s = 50 %, hence 50000 over 2
  // readings.
  EXPECT_EQ(read_all(file), fmt::format("{},50000,0,2,0\n", kStartMinute));
  const auto s = samples(line);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].minute, kStartMinute);
  // The reading that finds the minute changed belongs to the new minute. The CPU time has not
  // moved since the last one, so it adds 0 with a count of 1.
  EXPECT_EQ(s[1], (StatsSample{kStartMinute + 1, 0, 0, 1, 0}));
}

TEST(StatsSampler, EarlyMinutesExpireNothing) {
  Rig rig;
  // Minutes are unsigned, so taking 1440 from minute 3 would wrap to a huge cutoff and expire
  // every sample. Minutes 3 to 7 must all remain.
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(3)});
  auto line = rig.start();
  for (int i = 0; i < 5; ++i) {
    sampler_step(*line.state);
    rig.clock->advance(60s);
  }
  EXPECT_EQ(samples(line).size(), 5u);
  EXPECT_EQ(samples(line).front().minute, 3u);
}

TEST(StatsSampler, RestartInALaterMinuteWritesNoDuplicate) {
  TempDir dir;
  const auto file = dir.path / "power-history.csv";
  const std::string before = fmt::format("{},1000,0,1,0\n", kStartMinute - 1);
  write_all(file, before);
  Rig rig;
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(kStartMinute)});
  auto line = rig.start(file);
  sampler_step(*line.state);
  // The loaded minute is already in the file, so finding a later minute on the first step must not
  // append it again.
  EXPECT_EQ(read_all(file), before);
  rig.clock->advance(60s);
  sampler_step(*line.state);
  EXPECT_EQ(read_all(file), before + fmt::format("{},0,0,1,0\n", kStartMinute));
}

TEST(StatsSampler, RestartInTheSameMinuteCountsEachReadingOnce) {
  TempDir dir;
  const auto file = dir.path / "power-history.csv";
  // The first run wrote two readings of 10 % for this minute before stopping.
  const std::string before = fmt::format("{},20000,0,2,0\n", kStartMinute);
  write_all(file, before);
  Rig rig;
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(kStartMinute) + 20s});
  auto line = rig.start(file);
  sampler_step(*line.state);  // 0 %
  rig.clock->advance(1s);
  rig.cpu = 0.4;
  sampler_step(*line.state);  // 40 %
  // Memory holds the loaded 20000 over 2 readings plus this run's 0 % and 40 %: 60000 over 4.
  EXPECT_EQ(samples(line).back(), (StatsSample{kStartMinute, 60000, 0, 4, 0}));
  rig.clock->advance(60s);
  rig.cpu = 0.4;
  sampler_step(*line.state);
  // Only this run's share is appended, 40000 over 2. Writing the total from memory instead would
  // count the first run's readings twice, because loading merges both lines.
  EXPECT_EQ(read_all(file), before + fmt::format("{},40000,0,2,0\n", kStartMinute));

  const auto reloaded = load_history(file, 0);
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0], (StatsSample{kStartMinute, 60000, 0, 4, 0}));
  Rig again;
  again.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(kStartMinute + 2)});
  auto second = again.start(file);
  // The merged minute averages 60000 / 4 / 1000 = 15 %.
  EXPECT_FLOAT_EQ(window_average(second, 60)->second, 15.0f);
}

TEST(StatsSampler, SeriesAndAverages) {
  Rig rig;
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(104)});
  auto line = rig.start();
  EXPECT_FALSE(window_average(line, 10));
  EXPECT_TRUE(cpu_series(line, 10).empty());
  {
    std::lock_guard lock(line.state->history_mutex);
    // Minutes 102 and 103 are missing, and 104 is present without a reading.
    line.state->history.samples = {{100, 20000, 0, 2, 0}, {101, 3000, 0, 1, 0}, {104, 0, 0, 0, 0}};
  }
  // The series runs minute by minute from the first sample in the window to the last: 20000 / 2 /
  // 1000 = 10, then 3, then 0 for the two missing minutes and for the one without readings.
  EXPECT_EQ(cpu_series(line, 10), (std::vector<float>{10, 3, 0, 0, 0}));
  // The window's lower bound is inclusive: 104 - 3 = 101 still counts, so a window of 3 can give
  // four values.
  EXPECT_EQ(cpu_series(line, 3), (std::vector<float>{3, 0, 0, 0}));
  const auto avg = window_average(line, 10);
  ASSERT_TRUE(avg);
  EXPECT_FALSE(avg->first);
  // The average weighs by readings: (20000 + 3000) / (2 + 1) / 1000. Averaging the minutes' own
  // figures, 10 and 3, would give 6.5.
  EXPECT_FLOAT_EQ(avg->second, 23.0f / 3.0f);
  EXPECT_FALSE(window_average(line, 2));  // only the empty minute 104
  {
    std::lock_guard lock(line.state->history_mutex);
    line.state->history.samples.push_back({105, 1000, 3000, 1, 2});
  }
  // The first value comes from the third and fifth fields: 3000 / 2 / 1000 = 1.5.
  EXPECT_FLOAT_EQ(*window_average(line, 10)->first, 1.5f);
}

TEST(StatsStart, FailedThreadIsAnError) {
  Rig rig;
  auto o = rig.options();
  o.spawn = [](std::function<void()>) { return false; };
  // All three ways to start must pass on a refused thread with the same message, with or without a
  // history file.
  for (auto r : {start(o), start_sampler(std::nullopt, o), start_with_history("pixora", o)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to spawn thread");
  }
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> saved;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    // The old value is copied before the change, as setenv or unsetenv may invalidate the pointer
    // from getenv.
    if (const char* old = std::getenv(name.c_str())) saved = old;
    if (value) ::setenv(name.c_str(), value, 1); else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again rather than left empty.
    if (saved) ::setenv(name.c_str(), saved->c_str(), 1); else ::unsetenv(name.c_str());
  }
};

TEST(StatsStart, HistoryUnderTheDataHome) {
  TempDir dir;
  Rig rig;
  {
    ScopedEnv xdg("XDG_DATA_HOME", dir.path.c_str());
    auto line = start_with_history("pixora", rig.options());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state->history.path, dir.path / "pixora" / "power-history.csv");
  }
  {
    // A relative XDG_DATA_HOME is passed over, and the path is built from HOME with .local/share
    // instead.
    ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
    ScopedEnv home("HOME", dir.path.c_str());
    auto line = start_with_history("pixora", rig.options());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->state->history.path, dir.path / ".local" / "share" / "pixora" / "power-history.csv");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto line = start_with_history("pixora", rig.options());
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->state->history.path);  // no usable folder: no history file
  }
}

TEST(StatsHistory, MergedMinutesSaturate) {
  TempDir dir;
  const auto file = dir.path / "power-history.csv";
  write_all(file, "100,18446744073709551615,0,4294967295,0\n100,5,0,1,0\n");
  // Both fields of the first line are at their maximum, so adding 5 and 1 must stop there;
  // wrapping would give 4 and 0.
  EXPECT_EQ(load_history(file, 0).front(),
            (StatsSample{100, 18446744073709551615ull, 0, 4294967295u, 0}));
}

// Files written while the clock ran ahead, or edited by hand: loaded minutes rise strictly and
// lie no later than now, and the series and averages over them neither throw nor wrap.
TEST(StatsHistory, OutOfOrderAndFutureMinutes) {
  const std::uint64_t now = kStartMinute;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Line {
    std::uint64_t minute, cpu_sum;
    std::uint32_t cpu_count;
  };
  // In the sorted case the 0 in the series is the missing minute now - 3. In the merged case now -
  // 3 becomes 4000 over 2 readings, 2 %, and with now - 2 the average is 8000 / 3 / 1000. In the
  // saturating case kMax + 2 stays at kMax, which is then divided by 2 readings.
  struct Case {
    const char* name;
    std::vector<Line> lines;
    std::vector<std::uint64_t> minutes;  // kept, in order
    std::vector<float> series;           // cpu_series over the last 10 minutes
    float average;                       // window_average's CPU over the last 10 minutes
  } cases[] = {
      {"a minute ahead of the clock is dropped", {{now - 2, 1000, 1}, {now + 1, 5000, 1}}, {now - 2}, {1}, 1},
      {"far in the future", {{now - 1, 2000, 1}, {kMax, 7000, 1}}, {now - 1}, {2}, 2},
      {"falling minutes are sorted", {{now - 1, 3000, 1}, {now - 4, 1000, 1}, {now - 2, 2000, 1}},
       {now - 4, now - 2, now - 1}, {1, 0, 2, 3}, 2},
      {"a minute seen again later is merged", {{now - 3, 1000, 1}, {now - 2, 4000, 1}, {now - 3, 3000, 1}},
       {now - 3, now - 2}, {2, 4}, 8000.0f / 3 / 1000},
      {"sums saturate instead of wrapping", {{now - 1, kMax, 1}, {now, 2, 1}}, {now - 1, now},
       {static_cast<float>(static_cast<double>(kMax) / 1000), 0.002f},
       static_cast<float>(static_cast<double>(kMax) / 2 / 1000)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.path / "power-history.csv";
    std::string text;
    for (const auto& l : c.lines) text += fmt::format("{},{},0,{},0\n", l.minute, l.cpu_sum, l.cpu_count);
    write_all(file, text);
    Rig rig;
    rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(now)});
    auto line = rig.start(file);
    std::vector<std::uint64_t> minutes;
    for (const auto& sample : samples(line)) minutes.push_back(sample.minute);
    EXPECT_EQ(minutes, c.minutes) << c.name;
    EXPECT_EQ(cpu_series(line, 10), c.series) << c.name;
    const auto avg = window_average(line, 10);
    ASSERT_TRUE(avg) << c.name;
    EXPECT_FLOAT_EQ(avg->second, c.average) << c.name;
  }

  // Samples that fall back in memory (the clock set back while sampling) add no gap.
  Rig rig;
  rig.clock->set(std::chrono::system_clock::time_point{std::chrono::minutes(now)});
  auto line = rig.start();
  {
    std::lock_guard lock(line.state->history_mutex);
    line.state->history.samples = {{now - 2, 1000, 0, 1, 0}, {now - 5, 2000, 0, 1, 0}, {now, 3000, 0, 1, 0}};
  }
  // The single 0 is minute now - 1: the gap before now is counted from now - 2, the highest minute
  // so far. Counting from now - 5 would add four zeros.
  EXPECT_EQ(cpu_series(line, 10), (std::vector<float>{1, 2, 0, 3}));
}

TEST(StatsLine, FrameTimeSettlesAndSkipsPauses) {
  Rig rig;
  auto line = rig.start();
  for (int i = 0; i < 200; ++i) {
    status_text(line);
    // Frames alternate between 17 and 15 ms, so the smoothed value must settle near 16.
    rig.clock->advance(i % 2 ? 15ms : 17ms);
  }
  EXPECT_NEAR(line.frame_ms, 16.0f, 0.5f);
  const float before = line.frame_ms;
  rig.clock->advance(250ms);
  status_text(line);
  // The long gap since the last call counts as a pause and not as a frame, so the value must be
  // exactly the same, not just close.
  EXPECT_EQ(line.frame_ms, before);
}

TEST(StatsLine, TextAtMostOncePerSecond) {
  Rig rig;
  auto line = rig.start();
  {
    std::lock_guard lock(line.state->latest_mutex);
    line.state->latest.cpu_percent = 3.2f;
  }
  EXPECT_TRUE(status_text(line));
  // No frame has been measured before the first call, hence 0ms; 3.2 is shown as 3.
  EXPECT_EQ(text(line), "0ms · 3% cpu");
  rig.clock->advance(16ms);
  EXPECT_FALSE(status_text(line));  // not due
  EXPECT_EQ(text(line), "0ms · 3% cpu");
  // The 1 s step makes the text due again but is itself too long to count as a frame, so the time
  // shown comes from the 16 ms steps alone.
  rig.clock->advance(1s);
  for (int i = 0; i < 10; ++i) {
    status_text(line);
    rig.clock->advance(16ms);
  }
  EXPECT_EQ(text(line), "16ms · 3% cpu");

  set_enabled(line, false);
  rig.clock->advance(2s);
  {
    std::lock_guard lock(line.state->latest_mutex);
    line.state->latest.cpu_percent = 50.0f;
  }
  // While disabled the text stays as it was, although 2 s have passed and the latest reading has
  // changed.
  EXPECT_FALSE(status_text(line));
  EXPECT_EQ(text(line), "16ms · 3% cpu");
  set_enabled(line, true);
  rig.clock->advance(16ms);
  EXPECT_TRUE(status_text(line));
  // The new CPU figure appears on the first call after enabling, and the time spent disabled has
  // not entered the frame time.
  EXPECT_EQ(text(line), "16ms · 50% cpu");
}

TEST(StatsLine, MemoryAndPowerPieces) {
  struct Case {
    std::uint64_t resident;
    std::optional<float> power;
    std::string expected;
  };
  // A resident size of 0 or a missing power value leaves its piece out. 12 << 20 bytes are shown
  // as 12MB, and 0.5 W as 500mW.
  const Case cases[] = {
      {0, std::nullopt, "0ms · 3% cpu"},
      {12ull << 20, std::nullopt, "0ms · 12MB · 3% cpu"},
      {0, 1.5f, "0ms · 3% cpu · ⚡1.5W"},
      {0, 0.5f, "0ms · 3% cpu · ⚡500mW"},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto o = rig.options();
    o.resident_bytes = [&] { return c.resident; };
    o.power = [&] { return c.power; };
    auto line = *start_sampler(std::nullopt, o);
    sampler_step(*line.state);
    {
      std::lock_guard lock(line.state->latest_mutex);
      // This has to follow the step, which stores its own CPU figure, 0 for a first reading.
      line.state->latest.cpu_percent = 3.0f;
    }
    status_text(line);
    EXPECT_EQ(text(line), c.expected);
  }
}

}  // namespace
