// mathtool doc: a fixture page (every block kind, inline and display formulas, JSON code coloured
// by its real grammar) painted at 80 columns and compared byte for byte with a committed image that
// was looked at. PIXORA_UPDATE_GOLDEN=1 rewrites the image instead (then look at it again).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "npm_grammar_home.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run {
  int code = -1;
  std::string err;
};

Run mathtool(const std::vector<std::string>& args) {
  auto r = common::process::Command(MATHTOOL_PATH)
               .args(args)
               .stdout_to(common::process::Stdio::Piped)
               .stderr_to(common::process::Stdio::Piped)
               .output();
  if (!r || !r->status.exited) return {};
  return {r->status.code, std::string(r->err.begin(), r->err.end())};
}

fs::path temp(const std::string& name) {
  return fs::temp_directory_path() / ("math_doc_" + std::to_string(::getpid()) + "_" + name);
}

TEST(MathDoc, FixturePageAt80Columns) {
  // The grammar home the highlight tests use: the tool, a child, inherits its HOME and loads json.
  synhl_test::NpmGrammarHome home({"json"});
  ASSERT_TRUE(home.ok());
  ASSERT_EQ(home.load({"json"}, SYNHL_GRAMMAR_CACHE), "");
  const fs::path out = temp("page.png");
  const auto r = mathtool({"doc", std::string(UI_COMPONENTS_FIXTURES) + "/math_doc.json", out.string(), "--width", "80"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path golden = fs::path(MATH_GOLDEN_DIR) / "doc_80.png";
  if (std::getenv("PIXORA_UPDATE_GOLDEN") != nullptr) {
    fs::copy_file(out, golden, fs::copy_options::overwrite_existing);
  } else {
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; run with PIXORA_UPDATE_GOLDEN=1 and look at it";
    EXPECT_TRUE(read(out) == read(golden)) << out << " differs from " << golden;
  }
  fs::remove(out);
}

TEST(MathDoc, BadInputIsRefusedWithAMessage) {
  const fs::path bad_json = temp("bad.json"), bad_block = temp("block.json"), ok = temp("ok.json");
  std::ofstream(bad_json) << "[{\"type\": ";
  std::ofstream(bad_block) << R"([{"type": "heading", "level": "one", "text": "x"}])";
  std::ofstream(ok) << R"([{"type": "paragraph", "text": "$x^2$ and words"}])";
  const fs::path png = temp("out.png");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"doc", temp("absent.json").string(), png.string()}, 1, "cannot read"},
      {{"doc", bad_json.string(), png.string()}, 1, "mathtool: "},
      {{"doc", bad_block.string(), png.string()}, 1, "member \"level\" must be an integer from 0 to 255"},
      {{"doc", ok.string(), png.string(), "--width", "7"}, 2, "from 8 to 1000"},
      {{"doc", ok.string(), png.string(), "--width", "80x"}, 2, "from 8 to 1000"},
      {{"doc", ok.string(), png.string(), "--width", "-80"}, 2, "from 8 to 1000"},
      {{"doc", ok.string(), png.string(), "--wide", "80"}, 2, "usage"},
      {{"doc", ok.string()}, 2, "usage"},
      {{"doc", ok.string(), "/nonexistent-dir/out.png"}, 1, "cannot write"},
  };
  for (const auto& c : cases) {
    const auto r = mathtool(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1] << " " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(png));
  // The narrowest page still paints.
  const auto r = mathtool({"doc", ok.string(), png.string(), "--width", "8"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(png));
  for (const auto& p : {bad_json, bad_block, ok, png}) fs::remove(p);
}

}  // namespace
