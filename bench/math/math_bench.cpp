// 1,000 seeded, distinct formulas using every construct. Ours: parse + layout + draw with the
// render cache cleared (outlines warm), and all cold (outline cache emptied too), and a cache
// hit. Reference: the same formulas' MathML through MathJax to SVG in a node child, timed by
// the child after 200 warm-ups. Prints each figure and the ratios.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "md_parser/math.hpp"
#include "ui_components/math/font.hpp"
#include "ui_components/math/render.hpp"

namespace {

namespace um = ui_components::math;

// Builds random formula texts from a seeded number stream and times how fast they are rendered in
// three cache states. Gen nests constructs by recursion, and main keeps the texts that parse and
// have not come up before. The kept list feeds both sides: as MathML in a temporary file for the
// node child, and as plain text for render. The cache clears between the timed passes decide what
// each pass measures, so their order matters.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  std::string expr(int depth) {
    // Tests for <= 0 because small passes depth - 2: at depth 1 it calls expr(-1), which must end
    // in an atom.
    if (depth <= 0) return atom();
    // pick(24) gives 0 to 23, where 23 falls to default. A new case needs a larger bound, which
    // changes the formulas drawn from the seed.
    switch (pick(24)) {
      case 0: return expr(depth - 1) + " + " + expr(depth - 1);
      case 1: return expr(depth - 1) + " - " + atom();
      case 2: return "(" + expr(depth - 1) + ")/(" + expr(depth - 1) + ")";
      case 3: return atom() + "^" + small(depth);
      case 4: return atom() + "_" + small(depth);
      case 5: return "sum(" + expr(depth - 1) + ", k:=1, n)";
      case 6: return "prod(" + expr(depth - 1) + ", i:=0, " + atom() + ")";
      case 7: return "int(" + expr(depth - 1) + ", 0, " + atom() + ")";
      case 8: return "oint(" + expr(depth - 1) + ")";
      case 9: return "lim(x -> 0, " + expr(depth - 1) + ")";
      case 10: return "log(" + atom() + ", " + expr(depth - 1) + ")";
      case 11: return "sqrt(" + expr(depth - 1) + ")";
      case 12: return "root(" + atom() + ", " + expr(depth - 1) + ")";
      case 13: return "abs(" + expr(depth - 1) + ") + norm(" + atom() + ")";
      case 14: return "floor(" + expr(depth - 1) + ") * ceil(" + atom() + ")";
      case 15: return "fact(" + atom() + ") / binom(n, " + atom() + ")";
      case 16: return "vec(" + atom() + ") + hat(" + atom() + ") - bar(" + atom() + ")";
      case 17: return "f''(" + expr(depth - 1) + ")";
      case 18: return "[[" + atom() + ", " + atom() + "], [" + expr(depth - 1) + ", " + atom() + "]]";
      case 19: return "{" + atom() + ", " + expr(depth - 1) + "}";
      case 20: return "subsup(" + atom() + ", i, " + atom() + ")";
      case 21: return expr(depth - 1) + " = " + expr(depth - 1);
      case 22: return expr(depth - 1) + " <= " + atom() + " -> " + atom();
      default: return "g(" + expr(depth - 1) + ", " + atom() + ")";
    }
  }

 private:
  // One time in three the exponent or index is a bracketed expression two levels shallower,
  // otherwise a single atom.
  std::string small(int depth) { return pick(3) == 0 ? "(" + expr(depth - 2) + ")" : atom(); }
  std::string atom() {
    static const char* kAtoms[] = {"x", "y", "n", "k", "alpha", "beta", "pi", "theta", "x_1", "a", "b", "z"};
    if (pick(3) == 0) return std::to_string(pick(100));
    // The 12 must equal the number of entries in kAtoms.
    return kAtoms[pick(12)];
  }
  // n must be above 0. The remainder is taken unsigned, so the result lies in 0 to n - 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }
  std::mt19937 rng_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  Gen gen(46);
  std::set<std::string> seen;
  std::vector<std::string> formulas;
  while (formulas.size() < 1000) {
    std::string f = gen.expr(3);
    // Keeping only texts that parse lets the later code dereference the results of parse and
    // render without a check.
    if (!md_parser::math::parse(f)) continue;
    // insert copies f, so f can still be moved into the list. A repeated text returns false and
    // the loop draws again.
    if (seen.insert(f).second) formulas.push_back(std::move(f));
  }

  // Reference: MathJax in a node child.
  const auto tmp = std::filesystem::temp_directory_path() / ("math_bench_" + std::to_string(::getpid()) + ".jsonl");
  {
    // The enclosing block closes the stream, so the whole file is on disk before node reads it.
    std::ofstream out(tmp);
    for (const auto& f : formulas) {
      const std::string ml = "<math>" + md_parser::math::to_mathml(*md_parser::math::parse(f)) + "</math>";
      out << '"';
      for (char c : ml) {
        // Each line is one JSON string, so a quote in the MathML is written as \" and a backslash
        // as \\.
        if (c == '"' || c == '\\') out << '\\';
        out << c;
      }
      out << "\"\n";
    }
  }
  const std::string cmd = std::string("node ") + MATH_BENCH_NODE_DIR + "/mathjax_bench.mjs " + tmp.string();
  double mathjax_ms = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // popen can succeed although node is missing, since it starts a shell. Then no number arrives
    // and -1 marks the reference as absent.
    if (std::fscanf(p, "%lf", &mathjax_ms) != 1) mathjax_ms = -1;
    ::pclose(p);
  }
  std::filesystem::remove(tmp);

  // Ours, warm outlines: one pass to fill the outline cache, then the best of 5 passes.
  for (const auto& f : formulas) (void)um::render(f);
  double warm = 1e300, cold = 1e300;
  std::size_t polygons = 0;
  for (int run = 0; run < 5; ++run) {
    // Without this clear, the passes would be answered from the render cache. Within one pass the
    // formulas are distinct.
    um::render_cache::clear();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& f : formulas) polygons += um::render(f)->polygons.size();
    warm = std::min(warm, seconds_since(t0));
  }
  for (int run = 0; run < 5; ++run) {
    // Only the renders are summed, so the time spent clearing both caches stays out of the figure.
    double total = 0;
    for (const auto& f : formulas) {
      um::render_cache::clear();
      um::font::glyph_cache::clear();
      const auto t0 = std::chrono::steady_clock::now();
      polygons += um::render(f)->polygons.size();
      total += seconds_since(t0);
    }
    cold = std::min(cold, total);
  }
  // A hit: the same text again and again.
  um::render_cache::clear();
  (void)um::render(formulas[0]);
  constexpr int kHits = 1'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kHits; ++i) polygons += um::render(formulas[0])->polygons.size();
  // Seconds per call times 1e6: 0.5 s for the million hits gives 0.5 us.
  const double hit_us = seconds_since(t0) / kHits * 1e6;

  const double warm_ms = warm * 1e3 / static_cast<double>(formulas.size());
  const double cold_ms = cold * 1e3 / static_cast<double>(formulas.size());
  std::printf("formulas: %zu distinct (seed 46), polygons drawn %zu\n", formulas.size(), polygons);
  if (mathjax_ms < 0) {
    std::printf("reference: MathJax not available (run npm ci in %s)\n", MATH_BENCH_NODE_DIR);
  } else {
    std::printf("reference MathJax MathML->SVG:      %.4f ms/formula\n", mathjax_ms);
  }
  std::printf("ours, outlines warm:                %.4f ms/formula", warm_ms);
  if (mathjax_ms > 0) std::printf("  ratio %.4f (target <= 0.05)", warm_ms / mathjax_ms);
  std::printf("\nours, all cold:                     %.4f ms/formula", cold_ms);
  if (mathjax_ms > 0) std::printf("  ratio %.4f (target <= 0.25)", cold_ms / mathjax_ms);
  std::printf("\nours, cache hit:                    %.4f us (target < 1 us)\n", hit_us);
  return 0;
}
