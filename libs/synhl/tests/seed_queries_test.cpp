#include "synhl/grammar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include <tree_sitter/api.h>

#include "common/process.hpp"
#include "grammar_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synhl::grammar;

// First segments of the capture names the highlighter, outline, injection, indent and text-object
// readers understand.
const std::set<std::string, std::less<>> kVocabulary{
    "none", "text", "diff", "markup", "string", "comment", "type", "function", "method", "keyword", "constructor",
    "number", "float", "boolean", "constant", "tag", "field", "property", "attribute", "operator", "punctuation",
    "special", "label", "module", "namespace", "variable", "local", "symbol", "injection", "indent", "outdent",
    "class", "parameter"};

// Returns the first fault of a query text: unbalanced brackets, an open string, an unknown capture.
std::string syntax_fault(std::string_view q) {
  std::string stack;
  for (std::size_t i = 0; i < q.size(); ++i) {
    char c = q[i];
    if (c == ';') {
      while (i < q.size() && q[i] != '\n') ++i;
    } else if (c == '"') {
      ++i;
      while (i < q.size() && q[i] != '"') {
        if (q[i] == '\\') ++i;
        if (i < q.size() && q[i] == '\n') return "line feed in a string";
        ++i;
      }
      if (i >= q.size()) return "unterminated string";
    } else if (c == '(' || c == '[') {
      stack.push_back(c);
    } else if (c == ')' || c == ']') {
      if (stack.empty() || stack.back() != (c == ')' ? '(' : '[')) return std::string("unbalanced ") + c;
      stack.pop_back();
    } else if (c == '@') {
      std::size_t j = i + 1;
      while (j < q.size() && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_' || q[j] == '.' ||
                              q[j] == '-'))
        ++j;
      auto name = q.substr(i + 1, j - i - 1);
      if (name.empty()) return "empty capture name";
      auto first = name.substr(0, name.find('.'));
      if (!name.starts_with('_') && !kVocabulary.contains(first)) return "unknown capture @" + std::string(name);
      i = j - 1;
    }
  }
  return stack.empty() ? "" : "unclosed " + stack;
}

TEST(SeedQueries, SyntaxAndCaptureNames) {
  for (const auto& q : seed_queries()) {
    EXPECT_EQ(syntax_fault(q.content), "") << q.relative_path;
    EXPECT_TRUE(q.content.ends_with('\n')) << q.relative_path;
  }
  EXPECT_EQ(syntax_fault("(a (b) @variable"), "unclosed (");
  EXPECT_EQ(syntax_fault("(a) @nonsense"), "unknown capture @nonsense");
  EXPECT_EQ(syntax_fault("\"open"), "unterminated string");
  EXPECT_EQ(syntax_fault("\"@bogus\" @string ; @bogus"), "");
}

// Each seeded query of a grammar built from its npm sources (made into a local git repository, pinned
// by commit) compiles against that grammar.
TEST(SeedQueries, CompileAgainstGrammarsFromNpmSources) {
  const auto& grammars = synhl_test::all_npm_grammars();
  std::vector<std::string> names;
  for (const auto& g : grammars) names.push_back(g.name);
  synhl_test::NpmGrammarHome home(names);
  ASSERT_TRUE(home.ok());

  for (const auto& g : grammars) {
    auto built = fetch_grammar_source(g.name);
    ASSERT_TRUE(built) << g.name << ": " << built.error().message();
    void* lib = ::dlopen(library_path(g.name).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto* fn = reinterpret_cast<const TSLanguage* (*)()>(::dlsym(lib, ("tree_sitter_" + g.name).c_str()));
    ASSERT_NE(fn, nullptr);
    const TSLanguage* language = fn();
    auto abi = ts_language_abi_version(language);
    EXPECT_GE(abi, 13u);
    EXPECT_LE(abi, 15u);
    for (const auto& q : seed_queries()) {
      if (!q.relative_path.starts_with(g.name + "/")) continue;
      // Inherited bases come first, as the loader composes them; bases that are not seeded are skipped.
      std::string text;
      if (auto at = q.content.find("; inherits: "); at != std::string_view::npos) {
        auto line = q.content.substr(at + 12, q.content.find('\n', at) - at - 12);
        auto kind = q.relative_path.substr(q.relative_path.find('/'));
        for (std::size_t start = 0; start <= line.size();) {
          auto comma = std::min(line.find(',', start), line.size());
          std::string base = std::string(line.substr(start, comma - start)) + std::string(kind);
          for (const auto& b : seed_queries())
            if (b.relative_path == base) text += std::string(b.content) + "\n";
          start = comma + 1;
        }
      }
      text += q.content;
      uint32_t error_offset = 0;
      TSQueryError error = TSQueryErrorNone;
      TSQuery* query = ts_query_new(language, text.data(), static_cast<uint32_t>(text.size()),
                                    &error_offset, &error);
      EXPECT_NE(query, nullptr) << q.relative_path << ": error " << error << " at "
                                << text.substr(error_offset, 40);
      if (query) {
        EXPECT_GT(ts_query_pattern_count(query), 0u) << q.relative_path;
        ts_query_delete(query);
      }
    }
    // Libraries stay open: a language may still be referenced.
  }
}

// Grammars whose sources no npm package carries: their seeded queries cannot be compiled here, so
// each shows as skipped (with the reason), never as passed. Their files still pass the syntax check.
class SeedQueriesWithoutSources : public ::testing::TestWithParam<const char*> {};

TEST_P(SeedQueriesWithoutSources, CompileAgainstTheirGrammar) {
  const std::string name = GetParam();
  bool seeded = false;
  for (const auto& q : seed_queries()) seeded = seeded || q.relative_path.starts_with(name + "/");
  EXPECT_TRUE(seeded || name == "fl") << name;
  GTEST_SKIP() << name << ": " << (name == "fl" ? "no public grammar exists" : "no npm package carries its sources");
}

INSTANTIATE_TEST_SUITE_P(NoSources, SeedQueriesWithoutSources,
                         ::testing::Values("nu", "just", "diff", "dockerfile", "rust_format_args", "fl"));

}  // namespace
