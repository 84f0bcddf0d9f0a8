// libFuzzer target for the syntax state over the JSON and JavaScript grammars (their generated parsers
// are compiled into this program, so they run under the sanitizers too). For any input:
//   - set_text, random apply_edit sequences (well-formed and not) and random windows never crash;
//   - every highlighted row's segments concatenate to its line, and the rows match the window;
//   - navigation, outline and structure reads at random offsets never crash and return ranges
//     inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "synhl/grammar.hpp"
#include "synhl/highlight.hpp"
#include "synhl/loader.hpp"

extern "C" const TSLanguage* tree_sitter_json();
extern "C" const TSLanguage* tree_sitter_javascript();

namespace {

using namespace synhl::highlight;
using synhl::lang::Language;

// One state per language for the whole run: its queries are compiled once, and every input starts
// with set_text, so nothing of an earlier input's text is left (the injection grammars stay cached).
std::optional<SyntaxState> g_json_state, g_js_state;

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::size_t number(std::size_t bound) {  // 0..bound
    std::size_t v = byte() | (std::size_t(byte()) << 8);
    return bound == 0 ? 0 : v % (bound + 1);
  }
  std::string_view bytes(std::size_t len) {
    len = std::min(len, n);
    std::string_view s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

TSPoint point_of(const std::string& text, std::size_t byte) {
  TSPoint pt{0, 0};
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pt.row;
      pt.column = 0;
    } else {
      ++pt.column;
    }
  }
  return pt;
}

void check_rows(const SyntaxState& s, std::size_t first, std::size_t height) {
  auto rows = s.highlight_lines(first, height);
  std::size_t lines = s.line_count();
  std::size_t expected = s.source().empty() || first >= lines ? 0 : std::min(height, lines - first);
  if (rows.size() != expected) std::abort();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string joined;
    for (const auto& seg : rows[r]) joined += seg.text;
    if (joined != s.line_text(first + r)) std::abort();
  }
}

void check_range(const SyntaxState& s, std::optional<Range> r) {
  if (r && (r->start >= r->end || r->end > s.source().size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/synhl-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  ::setenv("HOME", tmpl, 1);
  if (!synhl::grammar::seed_grammar_home()) std::abort();
  g_json_state.emplace(Language::Json);
  g_js_state.emplace(Language::JavaScript);
  if (!g_json_state->attach_grammar({tree_sitter_json(), synhl::grammar::read_queries("json")}) ||
      !g_js_state->attach_grammar({tree_sitter_javascript(), synhl::grammar::read_queries("javascript")}))
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  bool js = in.byte() & 1;
  SyntaxState& s = js ? *g_js_state : *g_json_state;
  s.set_text(in.bytes(in.number(4096)));
  while (in.n > 0) {
    std::size_t len = s.source().size();
    switch (in.byte() % 8) {
      case 0: {  // a well-formed edit
        std::size_t start = in.number(len);
        std::size_t old_end = start + in.number(len - start);
        std::string_view repl = in.bytes(in.number(64));
        std::string after = s.source();
        after.replace(start, old_end - start, repl);
        TSInputEdit e{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(old_end),
                      static_cast<std::uint32_t>(start + repl.size()), point_of(s.source(), start),
                      point_of(s.source(), old_end), point_of(after, start + repl.size())};
        s.apply_edit(e, repl);
        if (s.source() != after) std::abort();
        break;
      }
      case 1: {  // an edit that need not fit the text: ignored or applied, never out of bounds
        std::uint32_t a = static_cast<std::uint32_t>(in.number(65535)), b = static_cast<std::uint32_t>(in.number(65535));
        std::string_view repl = in.bytes(in.number(8));
        s.apply_edit(TSInputEdit{a, b, a + static_cast<std::uint32_t>(repl.size()), {0, a}, {0, b}, {0, a}}, repl);
        s.set_text(std::string(s.source()));  // back to a tree that matches the text
        break;
      }
      case 2:
        check_rows(s, in.number(s.line_count() + 2), in.number(80));
        break;
      case 3: {
        std::size_t a = in.number(len), b = in.number(len);
        if (a > b) std::swap(a, b);
        check_range(s, s.expand_selection(a, b));
        check_range(s, s.shrink_selection(a, b, in.number(len)));
        check_range(s, s.select_sibling(a, b, in.byte() & 1));
        if (auto sw = s.sibling_swap_ranges(a, b, in.byte() & 1)) {
          check_range(s, sw->first);
          check_range(s, sw->second);
        }
        break;
      }
      case 4: {
        std::size_t off = in.number(len + 2);
        check_range(s, s.enclosing_node(off, static_cast<NodeCategory>(in.byte() % 3)));
        static const std::pair<char32_t, char32_t> pairs[] = {{'(', ')'}, {'[', ']'}, {'{', '}'}};
        if (auto m = s.matching_bracket(off, pairs, in.byte() & 1); m && *m >= len) std::abort();
        (void)s.in_string_or_comment(off);
        (void)s.indent_level(off);
        static const std::string_view names[] = {"function.inside", "function.around", "class.around"};
        check_range(s, s.text_object(s.source(), off, names));
        break;
      }
      case 5: {
        std::vector<std::string_view> lines;
        for (std::size_t i = 0; i < s.line_count(); ++i) lines.push_back(s.line_text(i));
        (void)s.outline(lines);
        (void)s.definitions();
        (void)s.references("a");
        (void)s.top_level_node_line_ranges(js ? "expression_statement" : "object");
        break;
      }
      case 6:
        s.set_text(in.bytes(in.number(512)));
        break;
      default:
        check_rows(s, 0, s.line_count());
        break;
    }
  }
  return 0;
}
