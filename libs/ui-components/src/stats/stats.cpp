/*
 * Samples the process's CPU use about once a second on a background thread, keeps roughly a day of
 * per-minute totals, and builds a status text and history figures from them. start_sampler loads
 * past minutes, then shares one SamplerState between the sampling loop and the returned StatsLine.
 * The loop writes the latest reading under latest_mutex and the minute samples under
 * history_mutex; status_text reads the former, cpu_series and window_average the latter. Sums are
 * kept in thousandths beside a count, so averages can be formed later over a chosen span.
 */
#include "ui_components/stats/stats.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "encoding/utf8.hpp"
#include "ui_components/stats/counting_allocator.hpp"

namespace ui_components::stats {
namespace {

constexpr std::uint64_t kHistoryMinutes = 1440;
// Somewhat above one day's 1440 minutes, so load_history does not rewrite the file at each start
// but only once surplus lines have piled up.
constexpr std::size_t kRewriteAboveLines = 1500;

std::uint64_t minutes_now(const common::Clock& clock) {
  const std::int64_t s = clock.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s) / 60;
}

std::uint64_t cutoff_for(const common::Clock& clock, std::uint64_t minutes) {
  const std::uint64_t now = minutes_now(clock);
  // Clamped instead of wrapping: with now = 100 and minutes = 1440 the cutoff is 0 and nothing is
  // left out.
  return now > minutes ? now - minutes : 0;
}

// cpu × 1000 as an unsigned count: negative or NaN gives 0, too large the maximum.
std::uint64_t to_thousandths(float cpu) {
  const double v = static_cast<double>(cpu) * 1000.0;
  if (!(v > 0)) return 0;
  // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // caught before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// An optional "+" and decimal digits only, at most 2^64 − 1.
std::optional<std::uint64_t> parse_field(std::string_view f) {
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  if (f.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since a wrapped result could look valid. For digit 5 the largest
    // v allowed is 1844674407370955161, which gives exactly 2^64 − 1; for digit 6 it is one lower.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Appends all of `text` to the file, retrying interrupted writes; failures lose the line.
void append_to_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // O_APPEND places each write at the current end of the file, so lines added by another process
  // are not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Replaces the file through a temporary beside it, so a crash never leaves half a file.
void rewrite_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path tmp = path;
  // Being in the same folder keeps the rename within one file system, and the process id keeps two
  // processes from writing the same temporary.
  tmp += fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // Checked after the flush and before the rename, so a failed write, such as on a full disk,
    // leaves the old file in place.
    if (!out) {
      out.close();
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

// The per-user data folder; a relative setting is not usable and is passed over.
std::optional<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

template <typename T>
T saturating_add(T a, T b) {
  // For unsigned T an overflowed sum wraps to less than a. In 32 bits, 4294967295 + 1 gives 0, so
  // the maximum is returned.
  const T sum = static_cast<T>(a + b);
  return sum < a ? std::numeric_limits<T>::max() : sum;
}

}  // namespace

std::optional<double> process_cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
  const auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // User plus system time over all threads, so the percentage derived from it can pass 100 on
  // several cores.
  return secs(u.ru_utime) + secs(u.ru_stime);
}

void csv_line(std::string& out, const StatsSample& s) {
  // The field order is the file format; parse_history_line reads the five values back by position.
  fmt::format_to(std::back_inserter(out), "{},{},{},{},{}\n", s.minute, s.cpu_sum, s.power_sum, s.cpu_count,
                 s.power_count);
}

std::string history_csv(const std::deque<StatsSample>& samples) {
  std::string out;
  for (const auto& s : samples) csv_line(out, s);
  return out;
}

std::optional<StatsSample> parse_history_line(std::string_view line) {
  std::uint64_t v[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos && i < 4) return std::nullopt;
    const auto f = parse_field(line.substr(0, comma));
    if (!f) return std::nullopt;
    v[i] = *f;
    line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
  }
  return StatsSample{v[0], v[1], v[2], static_cast<std::uint32_t>(v[3]), static_cast<std::uint32_t>(v[4])};
}

std::deque<StatsSample> load_history(const std::filesystem::path& path, std::uint64_t cutoff, std::uint64_t now) {
  std::deque<StatsSample> read;
  std::ifstream in(path, std::ios::binary);
  if (!in) return read;
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Text that is not UTF-8 discards the whole history, not just this line. The return comes
    // before the rewrite below, so the file itself stays untouched.
    if (!encoding::utf8::is_valid(line)) return {};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto s = parse_history_line(line);
    // A minute after now was written while the clock ran ahead (or by hand): nothing to show.
    if (!s || s->minute < cutoff || s->minute > now) continue;
    read.push_back(*s);
  }
  if (in.bad()) return {};
  // Minutes strictly rising, whatever order the file has: the series and the expiry rely on it.
  std::stable_sort(read.begin(), read.end(), [](const StatsSample& a, const StatsSample& b) { return a.minute < b.minute; });
  std::deque<StatsSample> kept;
  for (const StatsSample& s : read) {
    if (!kept.empty() && kept.back().minute == s.minute) {
      // Two lines of one minute (a restart within it): one sample.
      auto& k = kept.back();
      k.cpu_sum = saturating_add(k.cpu_sum, s.cpu_sum);
      k.power_sum = saturating_add(k.power_sum, s.power_sum);
      k.cpu_count = saturating_add(k.cpu_count, s.cpu_count);
      k.power_count = saturating_add(k.power_count, s.power_count);
    } else {
      kept.push_back(s);
    }
  }
  // The count covers skipped lines too, so expired, unparsable and duplicate lines trigger the
  // rewrite, and only the merged samples are written back.
  if (lines > kRewriteAboveLines) rewrite_file(path, history_csv(kept));
  return kept;
}

void sampler_step(SamplerState& st) {
  const auto t_now = st.clock->steady_now();
  const std::optional<double> c = st.cpu ? st.cpu() : process_cpu_seconds();
  float cpu = 0;
  if (c) {
    // CPU time is a running total, so a percentage needs two readings; the first step reports 0.
    // Later, 0.05 CPU seconds over 1 second gives 5 percent.
    if (st.previous && t_now > st.previous->first) {
      const double dt = std::chrono::duration<double>(t_now - st.previous->first).count();
      cpu = static_cast<float>((*c - st.previous->second) / dt * 100.0);
    }
    st.previous = std::pair{t_now, *c};
  }
  {
    // The resident_bytes and power callbacks run with this lock held, so a slow one can hold up
    // status_text.
    std::lock_guard lock(st.latest_mutex);
    st.latest.cpu_percent = cpu;
    st.latest.resident_bytes = st.resident_bytes ? st.resident_bytes() : 0;
    st.latest.power = st.power ? st.power() : std::nullopt;
  }
  // Without a CPU reading the latest values are still refreshed, but no reading is counted, so the
  // minute's average is not pulled towards zero.
  if (!c) return;

  std::lock_guard lock(st.history_mutex);
  auto& h = st.history;
  const std::uint64_t m = minutes_now(*st.clock);
  // Tests for a different minute, not a later one, so a clock that was set back also opens a new
  // sample.
  if (h.samples.empty() || h.samples.back().minute != m) {
    if (!h.samples.empty()) {
      // Only this process's share is written, because a part loaded from the file is already
      // there. If 20 readings were loaded and 30 added, the new line says 30 and load_history
      // merges them to 50; writing the merged sample would count the 20 twice.
      if (h.path && (h.own.cpu_count > 0 || h.own.power_count > 0)) {
        std::string line;
        csv_line(line, h.own);
        append_to_file(*h.path, line);
      }
      const std::uint64_t floor = m > kHistoryMinutes ? m - kHistoryMinutes : 0;
      while (!h.samples.empty() && h.samples.front().minute < floor) h.samples.pop_front();
    }
    h.samples.push_back(StatsSample{m, 0, 0, 0, 0});
    h.own = StatsSample{m, 0, 0, 0, 0};
  } else if (h.own.minute != m) {
    // The newest sample was loaded from the file: this process adds to it afresh.
    h.own = StatsSample{m, 0, 0, 0, 0};
  }
  const std::uint64_t add = to_thousandths(cpu);
  h.samples.back().cpu_sum = saturating_add(h.samples.back().cpu_sum, add);
  h.samples.back().cpu_count = saturating_add(h.samples.back().cpu_count, 1u);
  h.own.cpu_sum = saturating_add(h.own.cpu_sum, add);
  h.own.cpu_count = saturating_add(h.own.cpu_count, 1u);
}

// The loop never returns and holds its own share of the state, so the state stays alive after the
// StatsLine is gone.
void sampler_loop(std::shared_ptr<SamplerState> state) {
  for (;;) {
    sampler_step(*state);
    state->clock->sleep_for(std::chrono::seconds(1));
  }
}

std::expected<StatsLine, StatsError> start_sampler(std::optional<std::filesystem::path> path,
                                                   SamplerOptions options) {
  auto st = std::make_shared<SamplerState>();
  st->clock = options.clock ? options.clock : common::system_clock();
  st->cpu = std::move(options.cpu);
  st->resident_bytes = std::move(options.resident_bytes);
  st->power = std::move(options.power);
  // No clock minute reaches this value, so if the first step falls in a minute loaded from the
  // file, it sees a mismatch and starts own from zero.
  st->history.own.minute = std::numeric_limits<std::uint64_t>::max();
  if (path) {
    // Filled before the thread starts, so no lock is needed here.
    st->history.samples = load_history(*path, cutoff_for(*st->clock, kHistoryMinutes), minutes_now(*st->clock));
    st->history.path = std::move(path);
  }
  bool spawned = false;
  if (options.spawn) {
    spawned = options.spawn([st] { sampler_loop(st); });
  } else {
    try {
      std::thread([st] { sampler_loop(st); }).detach();
      spawned = true;
    } catch (const std::system_error&) {
      spawned = false;
    }
  }
  if (!spawned) return std::unexpected(StatsError::spawn_failed());
  StatsLine line;
  line.state = std::move(st);
  return line;
}

std::expected<StatsLine, StatsError> start(SamplerOptions options) {
  return start_sampler(std::nullopt, std::move(options));
}

std::expected<StatsLine, StatsError> start_with_history(std::string_view directory, SamplerOptions options) {
  std::optional<std::filesystem::path> path;
  // With no usable data folder the path stays empty, and the history lives in memory only.
  if (auto home = data_home()) path = *home / std::filesystem::path(directory) / kHistoryFileName;
  return start_sampler(std::move(path), std::move(options));
}

// Expects one call per frame, as the time between calls is the frame time. Returns true only when
// the text has changed, so the caller can skip redrawing otherwise.
bool status_text(StatsLine& line) {
  auto& st = *line.state;
  const auto t = st.clock->steady_now();
  // The first frame sets the average and later ones move it a tenth of the way: from 16 ms, a
  // frame of 26 ms gives 17 ms.
  if (line.last_frame) {
    const float dt = t > *line.last_frame
                         ? std::chrono::duration<float, std::milli>(t - *line.last_frame).count()
                         : 0.0f;
    // Pauses of 100 ms or more are not frames.
    if (dt < 100.0f) line.frame_ms = line.frame_ms == 0.0f ? dt : 0.1f * dt + 0.9f * line.frame_ms;
  }
  // Updated before the early returns below, so frame times stay current while the line is disabled
  // or not yet due.
  line.last_frame = t;
  if (!st.enabled.load(std::memory_order_relaxed)) return false;
  if (line.last_update && t - *line.last_update < std::chrono::seconds(1)) return false;
  line.last_update = t;

  StatsLatest latest;
  {
    std::lock_guard lock(st.latest_mutex);
    // Copied so that the formatting runs without the lock and does not hold up the sampler.
    latest = st.latest;
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  std::string next = fmt::format("{:.0f}ms", line.frame_ms);
  if (CountingAllocator::installed()) {
    const double a = static_cast<double>(CountingAllocator::bytes()) / kMiB;
    // A resident size of 0 stands for no reading and is left out. With both figures the text looks
    // like 16ms · 12.3/80MB · 5% cpu.
    if (latest.resident_bytes != 0)
      fmt::format_to(std::back_inserter(next), " · {:.1f}/{:.0f}MB", a,
                     static_cast<double>(latest.resident_bytes) / kMiB);
    else
      fmt::format_to(std::back_inserter(next), " · {:.1f}MB", a);
  } else if (latest.resident_bytes != 0) {
    fmt::format_to(std::back_inserter(next), " · {:.0f}MB", static_cast<double>(latest.resident_bytes) / kMiB);
  }
  fmt::format_to(std::back_inserter(next), " · {:.0f}% cpu", latest.cpu_percent);
  if (latest.power) {
    // Below one watt the value is shown in milliwatts, so 0.25 appears as 250mW instead of
    // rounding to 0.2W or 0.3W.
    if (*latest.power >= 1.0f)
      fmt::format_to(std::back_inserter(next), " · ⚡{:.1f}W", *latest.power);
    else
      fmt::format_to(std::back_inserter(next), " · ⚡{:.0f}mW", *latest.power * 1000.0f);
  }
  if (next == line.text) return false;
  line.text = std::move(next);
  return true;
}

std::string text(const StatsLine& line) { return line.text; }

void set_enabled(StatsLine& line, bool enabled) { line.state->enabled.store(enabled, std::memory_order_relaxed); }

std::vector<float> cpu_series(const StatsLine& line, std::uint64_t minutes) {
  auto& st = *line.state;
  const std::uint64_t cutoff = cutoff_for(*st.clock, minutes);
  std::vector<float> out;
  std::lock_guard lock(st.history_mutex);
  std::optional<std::uint64_t> prev;
  for (const auto& s : st.history.samples) {
    if (s.minute < cutoff) continue;
    // Only a forward gap is filled: a minute that does not follow the one before (the clock
    // was set back while sampling) has no gap before it.
    if (prev && s.minute > *prev && s.minute - *prev > 1) out.insert(out.end(), s.minute - *prev - 1, 0.0f);
    out.push_back(s.cpu_count == 0 ? 0.0f
                                   : static_cast<float>(static_cast<double>(s.cpu_sum) / s.cpu_count / 1000.0));
    // Keeps the highest minute so far, so time already covered is not filled again: samples 110,
    // 100, 111 give three values, with no zeros before 111.
    prev = prev ? std::max(*prev, s.minute) : s.minute;
  }
  return out;
}

std::optional<std::pair<std::optional<float>, float>> window_average(const StatsLine& line, std::uint64_t minutes) {
  auto& st = *line.state;
  const std::uint64_t cutoff = cutoff_for(*st.clock, minutes);
  std::uint64_t cpu_count = 0, cpu_sum = 0, power_count = 0, power_sum = 0;
  {
    std::lock_guard lock(st.history_mutex);
    for (const auto& s : st.history.samples) {
      if (s.minute < cutoff) continue;
      cpu_count = saturating_add(cpu_count, std::uint64_t{s.cpu_count});
      cpu_sum = saturating_add(cpu_sum, s.cpu_sum);
      power_count = saturating_add(power_count, std::uint64_t{s.power_count});
      power_sum = saturating_add(power_sum, s.power_sum);
    }
  }
  // Without CPU readings there is no result at all, even if power readings exist; without power
  // readings only the first half of the pair is empty.
  if (cpu_count == 0) return std::nullopt;
  std::optional<float> power;
  if (power_count > 0) power = static_cast<float>(static_cast<double>(power_sum) / power_count / 1000.0);
  // Each reading weighs the same, not each minute. One reading with sum 2000 and three with sum
  // 24000 give 26000 / 4 / 1000 = 6.5 percent, where averaging the two minutes would give 5.
  return std::pair{power, static_cast<float>(static_cast<double>(cpu_sum) / cpu_count / 1000.0)};
}

}  // namespace ui_components::stats
