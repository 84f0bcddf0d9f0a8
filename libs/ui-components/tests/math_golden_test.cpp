// Formulas painted by mathtool at scale 4, looked at and committed; every run must write the
// same bytes. PIXORA_UPDATE_GOLDEN=1 rewrites the images instead (then look at them again).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes one shell word of an expression, which may hold characters such as > or *. A single quote
// closes the quoting, adds an escaped quote and opens it again: g'(t) becomes 'g'\''(t)'.
std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The name is the image's file name without its extension.
struct Golden {
  const char* name;
  const char* expr;
  bool dark;
};

constexpr Golden kGoldens[] = {
    {"fraction", "a/b + (x+1)/(x-1)", false},
    {"scripts", "x^2 + y_1 + x_(i)^2", false},
    {"subsup", "subsup(x, i, 2) + e^(x^2)", false},
    {"fences", "(a/b) + (a)", false},
    {"matrix", "[[1,2],[3,4]] + [[1,2],[3]]", false},
    {"braces", "{a, b, c}", false},
    {"sum", "sum(k^2, k:=1, n)", false},
    {"prod", "prod(x_i, i:=1, n)", false},
    {"integral", "int(f(x), 0, 1) + int(g, 0)", false},
    {"contour", "oint(F)", false},
    {"limit", "lim(x -> 0, sin(x)/x)", false},
    {"log", "log(2, x, y)", false},
    {"sqrt", "sqrt(x^2 + 1)", false},
    {"root", "root(3, x)", false},
    {"abs_norm", "abs(x) + norm(v)", false},
    {"floor_ceil", "floor(x) + ceil(y)", false},
    {"fact_binom", "fact(n) = binom(n, k)", false},
    {"accents", "vec(v) + hat(x) + bar(z)", false},
    {"primes", "f''(x) + g'(t)", false},
    {"greek", "alpha + beta = gamma", false},
    {"relations", "a <= b != c -> d", false},
    {"drawn", "([[1],[2],[3],[4],[5],[6]])", false},
    {"unparsable", "(x +", false},
    {"dark", "e^(i*pi) + 1 = 0", true},
};

}  // namespace

TEST(MathGolden, ToolPaintsTheCommittedImages) {
  const fs::path dir = MATH_GOLDEN_DIR;
  // Only the variable's presence counts, so setting it to 0 also rewrites the images.
  const bool update = std::getenv("PIXORA_UPDATE_GOLDEN") != nullptr;
  // The process id keeps parallel runs apart. Within a run each formula overwrites the same file.
  const fs::path tmp = fs::temp_directory_path() / ("math_golden_" + std::to_string(::getpid()) + ".png");
  for (const auto& g : kGoldens) {
    const std::string cmd = std::string(MATHTOOL_PATH) + " png " + quote(g.expr) + " " + tmp.string() +
                            " --scale 4" + (g.dark ? " --dark" : "");
    const int st = std::system(cmd.c_str());
    // The exit code means something only after a normal exit, so that is tested first. Stopping
    // here keeps the previous formula's image from being compared or committed under this name.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << cmd;
    const fs::path golden = dir / (std::string(g.name) + ".png");
    if (update) {
      fs::copy_file(tmp, golden, fs::copy_options::overwrite_existing);
      continue;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden << " is missing; run with PIXORA_UPDATE_GOLDEN=1 and look at it";
    // Compares inside EXPECT_TRUE so that a mismatch prints the message instead of the raw image
    // bytes, and goes on to the next formula.
    EXPECT_TRUE(read(tmp) == read(golden)) << g.name << " (" << g.expr << ") differs from " << golden;
  }
  fs::remove(tmp);
}
