// Every named screen as the console shows it, against its committed text grid. Run the test
// binary with --update-goldens to rewrite the files after an intended change.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app_fixture.hpp"

namespace {

bool updating() {
  for (const auto& a : ::testing::internal::GetArgvs())
    if (a == "--update-goldens") return true;
  return false;
}

TEST(Goldens, EveryScreenAtBothSizes) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{100, 30}, {59, 24}};
  for (const auto& nf : views_testing::named_fixtures())
    for (const auto& [w, h] : sizes) {
      const std::string file = fmt::format("{}_{}x{}.txt", nf.name, w, h);
      const std::string path = std::string(VIEWS_GOLDEN_DIR) + "/" + file;
      const std::string got = views_testing::dump(nf, w, h);
      ASSERT_FALSE(got.empty()) << file;
      if (updating()) {
        std::ofstream(path) << got;
        continue;
      }
      std::ifstream in(path);
      std::stringstream want;
      want << in.rdbuf();
      if (want.str() != got) {
        std::ofstream(::testing::TempDir() + file) << got;
        ADD_FAILURE() << file << " differs (new grid in " << ::testing::TempDir() << file << "):\n" << got;
      }
    }
}

}  // namespace
