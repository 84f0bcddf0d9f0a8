// Highlighting against the bare tree-sitter runtime, in one run:
//   - 60-line windows scrolled through the TypeScript compiler's lib/typescript.js (node-typescript):
//     SyntaxState::highlight_lines on a parsed state against a plain query-cursor loop of the same
//     highlights query over the same byte range;
//   - whole files (typescript.js, generated Markdown with many fences, HTML with style and script
//     elements): set_text + highlight_lines over every line against ts_parser_parse + the cursor loop;
//   - one minified line of JavaScript of 735 KB: set_text + highlight_lines against the bare parse
//     and cursor loop (aim: under 0.5 s);
//   - the outline of 40,000 JavaScript functions against a bare cursor loop of the same symbols
//     query (aim: under 0.2 s);
//   - highlight_code hits at 1 KB, 100 KB and 1 MB against SipHash-1-3 of the same bytes (the
//     cost of computing the key alone).
// Grammars are built from their npm sources in a temporary grammar home (reusing the test build's
// grammar cache when given as the first argument; a second argument "windows" or "long" runs only
// the windows or only the long-line and outline cases).
//
// Prints thread CPU time per operation and ours / reference (below 1.5 is the aim for windows).
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/siphash.hpp"
#include "npm_grammar_home.hpp"
#include "synhl/highlight.hpp"
#include "ui_components/markdown/highlight.hpp"

namespace {

using synhl::lang::Language;
namespace hl = synhl::highlight;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `fn` at least `min_runs` times and for at least `min_seconds`; CPU seconds per run.
template <typename Fn>
double per_run(Fn&& fn, int min_runs = 3, double min_seconds = 0.5) {
  fn();  // warm
  int runs = 0;
  double start = cpu_seconds(), now = start;
  while (runs < min_runs || now - start < min_seconds) {
    fn();
    ++runs;
    now = cpu_seconds();
  }
  return (now - start) / runs;
}

// Ours and the reference measured in alternating rounds; the best round of each counts, which keeps
// the ratio steady on a loaded machine.
template <typename A, typename B>
std::pair<double, double> compare(A&& ours, B&& ref, int rounds = 5, int min_runs = 3, double min_seconds = 0.2) {
  double best_a = 1e30, best_b = 1e30;
  for (int r = 0; r < rounds; ++r) {
    best_a = std::min(best_a, per_run(ours, min_runs, min_seconds));
    best_b = std::min(best_b, per_run(ref, min_runs, min_seconds));
  }
  return {best_a, best_b};
}

volatile std::size_t g_sink = 0;

// The reference: the same highlights query run with a bare cursor over a byte range, every capture
// read (node range and name).
std::size_t bare_cursor(const TSQuery* query, TSNode root, std::uint32_t from, std::uint32_t to) {
  TSQueryCursor* cursor = ts_query_cursor_new();
  ts_query_cursor_set_byte_range(cursor, from, to);
  ts_query_cursor_exec(cursor, query, root);
  TSQueryMatch m;
  std::size_t sum = 0;
  while (ts_query_cursor_next_match(cursor, &m)) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::uint32_t len = 0;
      ts_query_capture_name_for_id(query, m.captures[i].index, &len);
      sum += ts_node_start_byte(m.captures[i].node) + ts_node_end_byte(m.captures[i].node) + len;
    }
  }
  ts_query_cursor_delete(cursor);
  return sum;
}

struct Grammar {
  const TSLanguage* language;
  TSQuery* highlights;
};

Grammar bare_grammar(Language l, synhl::grammar::QueryKind kind = synhl::grammar::QueryKind::Highlights) {
  auto g = synhl::grammar::loaded(l);
  if (!g) {
    std::fprintf(stderr, "grammar %s not loaded\n", std::string(l.name()).c_str());
    std::exit(1);
  }
  const auto& src = *g->queries[static_cast<std::size_t>(kind)];
  std::uint32_t off = 0;
  TSQueryError err{};
  TSQuery* q = ts_query_new(g->language, src.data(), static_cast<std::uint32_t>(src.size()), &off, &err);
  return {g->language, q};
}

void row(const char* what, double ours, double ref) {
  std::printf("%-44s %12.1f us %12.1f us %8.2f\n", what, ours * 1e6, ref * 1e6, ours / ref);
}

// Minified code: statements of many tokens, no line feed.
std::string one_line_javascript(std::size_t bytes) {
  std::string line;
  for (int i = 0; line.size() < bytes; ++i)
    line += fmt::format("var a{0}=[{0},\"s{0}\",{{k:{0}}}];function f{0}(x,y){{return x*y+a{0}.length/2}}", i);
  line.resize(bytes);
  return line;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string markdown_with_fences(std::size_t bytes) {
  std::mt19937 rng(20261217);
  const char* fences[][2] = {{"rust", "fn main() {\n    let x = vec![1, 2, 3];\n    println!(\"{:?}\", x);\n}\n"},
                             {"js", "function f(a) {\n  return a.map((x) => x * 2);\n}\n"},
                             {"python", "def f(a):\n    return [x * 2 for x in a]\n"},
                             {"css", "a { color: red; }\n.b > p { margin: 0 auto; }\n"}};
  std::string doc;
  while (doc.size() < bytes) {
    doc += "## Section " + std::to_string(rng() % 1000) + "\n\nSome *text* with `code` and a [link](https://x.org).\n\n";
    auto& f = fences[rng() % 4];
    doc += std::string("```") + f[0] + "\n" + f[1] + "```\n\n";
  }
  return doc;
}

std::string html_with_style_and_script(std::size_t bytes) {
  std::string doc = "<!doctype html>\n<html>\n<body>\n";
  int i = 0;
  while (doc.size() < bytes) {
    doc += "<div class=\"c" + std::to_string(i) + "\"><p>Paragraph <b>" + std::to_string(i) + "</b></p></div>\n";
    doc += "<style>\n.c" + std::to_string(i) + " { color: #333; margin: 4px 0; }\n</style>\n";
    doc += "<script>\nfunction f" + std::to_string(i) + "(a) { return a + " + std::to_string(i) + "; }\n</script>\n";
    ++i;
  }
  return doc + "</body>\n</html>\n";
}

void whole_file(const char* what, Language l, const std::string& text) {
  Grammar g = bare_grammar(l);
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, g.language);
  auto [ours, ref] = compare(
      [&] {
        hl::SyntaxState s(l);
        s.set_text(text);
        auto rows = s.highlight_lines(0, s.line_count());
        g_sink = g_sink + rows.size();
      },
      [&] {
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
        g_sink = g_sink + bare_cursor(g.highlights, ts_tree_root_node(tree), 0, static_cast<std::uint32_t>(text.size()));
        ts_tree_delete(tree);
      },
      3, 1, 0.0);
  row(what, ours, ref);
  ts_parser_delete(parser);
  ts_query_delete(g.highlights);
}

}  // namespace

int main(int argc, char** argv) {
  const char* corpus = "/usr/share/nodejs/typescript/lib/typescript.js";
  std::string ts = read_file(corpus);
  if (ts.empty()) {
    std::fprintf(stderr, "%s is missing (node-typescript)\n", corpus);
    return 1;
  }
  const std::vector<std::string> names = {"javascript", "markdown", "markdown_inline", "rust", "python", "css", "html"};
  synhl_test::NpmGrammarHome home(names);
  if (!home.ok()) return 1;
  if (auto failure = home.load(names, argc > 1 ? argv[1] : ""); !failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  hl::set_dark_theme(true);
  std::printf("%-44s %15s %15s %8s\n", "", "ours", "reference", "ratio");

  // 60-line windows scrolled through typescript.js.
  {
    hl::SyntaxState s(Language::JavaScript);
    s.set_text(ts);
    Grammar g = bare_grammar(Language::JavaScript);
    TSNode root = ts_tree_root_node(s.tree());
    const auto& starts = s.line_starts();
    std::vector<std::size_t> firsts;
    for (std::size_t f = 0; f + 60 < starts.size(); f += 60 * 47) firsts.push_back(f);
    auto [ours, ref] = compare(
        [&] {
          for (std::size_t f : firsts) g_sink = g_sink + s.highlight_lines(f, 60).size();
        },
        [&] {
          for (std::size_t f : firsts)
            g_sink = g_sink + bare_cursor(g.highlights, root, static_cast<std::uint32_t>(starts[f]),
                                          static_cast<std::uint32_t>(starts[f + 60]));
        },
        7);
    ours /= static_cast<double>(firsts.size());
    ref /= static_cast<double>(firsts.size());
    row(fmt::format("60-line window of typescript.js ({} windows)", firsts.size()).c_str(), ours, ref);
    ts_query_delete(g.highlights);
  }

  if (argc > 2 && std::string_view(argv[2]) == "windows") return 0;
  const bool long_only = argc > 2 && std::string_view(argv[2]) == "long";
  if (!long_only) {
    whole_file(fmt::format("whole typescript.js ({} KB)", ts.size() / 1024).c_str(), Language::JavaScript, ts);
    std::string md = markdown_with_fences(200 * 1024);
    whole_file("Markdown with fences (200 KB)", Language::Markdown, md);
    std::string html = html_with_style_and_script(200 * 1024);
    whole_file("HTML with style and script (200 KB)", Language::Html, html);
  }

  {
    std::string line = one_line_javascript(735 * 1024);
    whole_file("one line of JavaScript (735 KB)", Language::JavaScript, line);
    // The same line already parsed: highlight_lines alone against the bare cursor loop.
    hl::SyntaxState s(Language::JavaScript);
    s.set_text(line);
    Grammar g = bare_grammar(Language::JavaScript);
    TSNode root = ts_tree_root_node(s.tree());
    const auto end = static_cast<std::uint32_t>(line.size());
    auto [ours, ref] = compare([&] { g_sink = g_sink + s.highlight_lines(0, 1)[0].size(); },
                               [&] { g_sink = g_sink + bare_cursor(g.highlights, root, 0, end); }, 3, 1, 0.0);
    row("  the same line parsed: highlight only", ours, ref);
    ts_query_delete(g.highlights);
  }

  // The outline of many functions, through the symbols query and its de-duplication.
  {
    std::string text;
    for (int i = 0; i < 40000; ++i) text += fmt::format("function f{}(x) {{\n  return x + {};\n}}\n", i, i);
    hl::SyntaxState s(Language::JavaScript);
    s.set_text(text);
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < s.line_count(); ++i) lines.push_back(s.line_text(i));
    Grammar g = bare_grammar(Language::JavaScript, synhl::grammar::QueryKind::Symbols);
    TSNode root = ts_tree_root_node(s.tree());
    std::size_t items = 0;
    auto [ours, ref] = compare(
        [&] {
          items = s.outline(lines).size();
          g_sink = g_sink + items;
        },
        [&] { g_sink = g_sink + bare_cursor(g.highlights, root, 0, static_cast<std::uint32_t>(text.size())); }, 3, 1,
        0.0);
    row(fmt::format("outline of 40,000 functions ({} items)", items).c_str(), ours, ref);
    ts_query_delete(g.highlights);
  }

  if (long_only) return 0;
  // highlight_code hits.
  for (std::size_t kb : {1, 100, 1024}) {
    std::string code;
    while (code.size() < kb * 1024) code += "fn f(x: u32) -> u32 { x + 1 }\n";
    code.resize(kb * 1024);
    if (!ui_components::markdown::highlight::highlight_code(code, "rust", false)) return 1;
    auto [ours, ref] = compare(
        [&] {
          auto v = ui_components::markdown::highlight::highlight_code(code, "rust", false);
          g_sink = g_sink + (*v)->size();
        },
        [&] {
          common::siphash::SipHasher13 h;
          h.write(code);
          h.write_u8(0xFF);
          h.write("rust");
          h.write_u8(0xFF);
          h.write_u8(0);
          g_sink = g_sink + h.finish();
        },
        5, 100, 0.1);
    row(fmt::format("highlight_code hit, {} KB (ref: key hash)", kb).c_str(), ours, ref);
  }
  return 0;
}
