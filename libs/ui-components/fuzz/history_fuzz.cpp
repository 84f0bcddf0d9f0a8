// libFuzzer: the statistics history loader and month keys on arbitrary bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "ui_components/calendar/calendar.hpp"
#include "ui_components/stats/stats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto month = ui_components::calendar::parse_month(input)) {
    if (month->month < 1 || month->month > 12) __builtin_trap();
    (void)ui_components::calendar::month_grid(month->year, month->month);
    (void)ui_components::calendar::month_title(month->year, month->month);
  }

  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pixora-history-fuzz-" + std::to_string(::getpid()) + ".csv");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const auto kept = ui_components::stats::load_history(file, 100);
  std::uint64_t previous = 0;
  for (const auto& s : kept) {
    // Kept minutes are at or after the cutoff, and one minute is one sample.
    if (s.minute < 100 || (previous != 0 && s.minute == previous)) __builtin_trap();
    previous = s.minute;
  }
  return 0;
}
