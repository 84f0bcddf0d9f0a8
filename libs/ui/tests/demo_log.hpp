/*
 * Parses a log of one JSON object per line to find where a region was last recorded, and runs
 * xdotool as a child process to act on the window. region_in_log reads the whole file again
 * through slurp on each call, so a later call sees lines appended in between.
 */
#pragma once
// Reading ui-demo's region log and driving its window with xdotool, for the window tests.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "json/reader.hpp"

namespace ui_demo_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline double number(const json::Value& v) {
  // The reader keeps fractions, unsigned and signed integers apart, so 2.5, 2 and -2 each need
  // their own branch; a value that is no number gives 0.
  if (auto* f = v.as_float()) return *f;
  if (auto* u = v.as_unsigned()) return static_cast<double>(*u);
  if (auto* i = v.as_signed()) return static_cast<double>(*i);
  return 0;
}

// The rectangle (cells) of the region with the id in the log's latest rebuild line.
inline std::optional<std::array<double, 4>> region_in_log(const std::filesystem::path& log, std::uint64_t id) {
  std::stringstream in(slurp(log));
  std::optional<std::array<double, 4>> found;
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->find("regions")) continue;
    const auto* list = v->find("regions")->as_array();
    if (!list) continue;
    for (const auto& r : *list) {
      const auto* rid = r.find("id");
      if (!rid || !rid->as_unsigned() || *rid->as_unsigned() != id) continue;
      const auto* rect = r.find("rect")->as_array();
      // Overwriting instead of returning lets the last matching line win.
      found = std::array<double, 4>{number((*rect)[0]), number((*rect)[1]), number((*rect)[2]), number((*rect)[3])};
    }
  }
  return found;
}

inline bool xdotool(std::vector<std::string> args) {
  using common::process::Stdio;
  // A failed start and a non-zero exit both give false.
  auto st = common::process::Command("xdotool").args(args).stdout_to(Stdio::Null).stderr_to(Stdio::Null).status();
  return st && st->success();
}

}  // namespace ui_demo_test
