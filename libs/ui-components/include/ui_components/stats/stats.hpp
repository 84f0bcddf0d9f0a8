#pragma once
// The statistics line: frame time and process CPU use as a short status text,
// fed by a sampler thread that reads once a second and keeps a per-minute
// history (the last 24 hours) in "power-history.csv" across restarts.
//
// Two threads share a StatsLine's state: the sampler and the UI thread that
// owns the line. `latest` and the history each sit behind their own mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace ui_components::stats {

// One minute of history.
struct StatsSample {
  std::uint64_t minute = 0;     // minutes since the Unix epoch
  std::uint64_t cpu_sum = 0;    // per-second readings, thousandths of a percent
  std::uint64_t power_sum = 0;  // thousandths of the reading's unit
  std::uint32_t cpu_count = 0;
  std::uint32_t power_count = 0;
  bool operator==(const StatsSample&) const = default;
};

struct StatsLatest {
  std::optional<float> power;  // watts
  std::uint64_t resident_bytes = 0;
  float cpu_percent = 0;
};

struct StatsHistory {
  std::deque<StatsSample> samples;
  std::optional<std::filesystem::path> path;
  // What this process added to the newest sample; only that is appended to
  // the file when its minute ends, so a restart never writes a minute twice.
  StatsSample own;
};

class StatsError {
public:
  enum class Kind { SpawnFailed };
  explicit StatsError(Kind kind) : kind_(kind) {}
  static StatsError spawn_failed() { return StatsError(Kind::SpawnFailed); }
  Kind kind() const { return kind_; }
  std::string message() const { return "failed to spawn thread"; }

private:
  Kind kind_;
};

// Process CPU time (user + system) in seconds; none when the query fails.
using CpuSource = std::function<std::optional<double>()>;
// Runs the sampler loop on a new thread; false when no thread could be started.
using Spawner = std::function<bool(std::function<void()>)>;

struct SamplerOptions {
  std::shared_ptr<common::Clock> clock;  // the system clock when null
  CpuSource cpu;                         // getrusage(RUSAGE_SELF) when empty
  Spawner spawn;                         // a detached std::thread when empty
  // Injected readings for platforms (and tests) that have them.
  std::function<std::uint64_t()> resident_bytes;
  std::function<std::optional<float>()> power;
};

// State shared between the sampler thread and the line's owner.
struct SamplerState {
  std::shared_ptr<common::Clock> clock;
  CpuSource cpu;
  std::function<std::uint64_t()> resident_bytes;
  std::function<std::optional<float>()> power;

  std::mutex latest_mutex;
  StatsLatest latest;
  std::mutex history_mutex;
  StatsHistory history;
  std::atomic<bool> enabled{true};

  // Previous successful CPU reading; touched by the sampler thread only.
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> previous;
};

struct StatsLine {
  std::string text;
  std::optional<std::chrono::steady_clock::time_point> last_frame;
  std::optional<std::chrono::steady_clock::time_point> last_update;
  std::shared_ptr<SamplerState> state;
  float frame_ms = 0;
};

inline constexpr std::string_view kHistoryFileName = "power-history.csv";

// The history under $XDG_DATA_HOME (else ~/.local/share) / directory.
std::expected<StatsLine, StatsError> start_with_history(std::string_view directory, SamplerOptions options = {});
std::expected<StatsLine, StatsError> start(SamplerOptions options = {});
std::expected<StatsLine, StatsError> start_sampler(std::optional<std::filesystem::path> path,
                                                   SamplerOptions options = {});

// One reading of the sampler loop (without its one-second sleep).
void sampler_step(SamplerState& state);
// Forever: a reading, then one second's sleep.
[[noreturn]] void sampler_loop(std::shared_ptr<SamplerState> state);

// Called once per frame; true when the text changed.
bool status_text(StatsLine& line);
std::string text(const StatsLine& line);
void set_enabled(StatsLine& line, bool enabled);

std::vector<float> cpu_series(const StatsLine& line, std::uint64_t minutes);
// None without CPU readings in the window; else (average watts, average CPU percent).
std::optional<std::pair<std::optional<float>, float>> window_average(const StatsLine& line, std::uint64_t minutes);

void csv_line(std::string& out, const StatsSample& sample);
std::string history_csv(const std::deque<StatsSample>& samples);

// Reads a history file: the samples from `cutoff` to `now` (later minutes are dropped) in
// rising order of minute, lines of one minute merged with saturating sums. Rewrites the file
// to those when it has over 1500 lines.
std::deque<StatsSample> load_history(const std::filesystem::path& path, std::uint64_t cutoff,
                                     std::uint64_t now = std::numeric_limits<std::uint64_t>::max());
// The loader's line parser, exposed for tests and fuzzing.
std::optional<StatsSample> parse_history_line(std::string_view line);

// Process CPU time from getrusage(RUSAGE_SELF), user + system.
std::optional<double> process_cpu_seconds();

}  // namespace ui_components::stats
