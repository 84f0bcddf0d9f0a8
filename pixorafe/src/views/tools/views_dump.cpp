// views-dump FIXTURE [--size WxH]: prints one of the screens' test fixtures as the console
// shows it, one text row per cell row. The screens' golden files are its output.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app_fixture.hpp"

namespace {

int usage() {
  std::string names;
  for (const auto& f : views_testing::named_fixtures()) names += fmt::format(" {}", f.name);
  fmt::print(stderr, "usage: views-dump FIXTURE [--size WxH]\nfixtures:{}\n", names);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const views_testing::NamedFixture* fixture = nullptr;
  unsigned w = 100, h = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      char x = 0;
      if (std::sscanf(argv[++i], "%u%c%u", &w, &x, &h) != 3 || x != 'x' || w == 0 || h == 0 || w > 1000 ||
          h > 1000) {
        fmt::print(stderr, "bad size: {} (want WxH, each 1 to 1000)\n", argv[i]);
        return 2;
      }
    } else if (!fixture) {
      fixture = views_testing::named_fixture(arg);
      if (!fixture) {
        fmt::print(stderr, "unknown fixture: {}\n", arg);
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (!fixture) return usage();
  fmt::print("{}", views_testing::dump(*fixture, w, h));
  return 0;
}
