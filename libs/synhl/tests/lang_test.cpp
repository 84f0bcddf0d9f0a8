/*
 * Checks how languages are recognised and described, with tables of inputs and expected answers.
 * Lookups by path and by name come first, then a sweep over the whole enum, then names, comment
 * tokens and grammar sharing. An expected nullopt means that the lookup must find nothing. The
 * tests share no state, and the last one checks lookups that end the process instead of returning.
 */
#include "synhl/lang.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using synhl::lang::Language;
using L = Language;
using Opt = std::optional<Language>;

struct PathCase {
  std::string path;
  Opt expected;
};

// Case matters for both whole file names and extensions: "README.md" is Markdown and "README.MD"
// is nothing. The last extension decides, so "archive.tar.gz" is judged by "gz", and the leading
// dot of ".bashrc" does not start an extension.
TEST(LanguageFromPath, Table) {
  const PathCase cases[] = {
      {"src/main.rs", L::Rust},
      {"notes.markdown", L::Markdown},
      {"README.md", L::Markdown},
      {"README.MD", std::nullopt},
      {"Justfile", L::Just},
      {".justfile", L::Just},
      {"justfile", L::Just},
      {".Justfile", L::Just},
      {"build/Dockerfile", L::Dockerfile},
      {"dockerfile", L::Dockerfile},
      {"JUSTFILE", std::nullopt},
      {"Makefile", std::nullopt},
      {"Dockerfile.dev", std::nullopt},
      {"tasks.just", L::Just},
      {"data.ndjson", L::JsonLines},
      {"data.jsonl", L::JsonLines},
      {"t.csv", L::Csv},
      {"t.tsv", L::Tsv},
      {"server.log", L::Log},
      {"icon.svg", L::Xml},
      {"main.tf", L::Hcl},
      {"x.h", L::C},
      {"config.nuon", L::Nushell},
      {"fix.patch", L::Diff},
      {"archive.tar.gz", std::nullopt},
      {".bashrc", std::nullopt},
      {"run.sh", L::Shell},
      {"trailing.", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"a.ts", L::TypeScript},
      {"a.js", L::JavaScript},
      {"a.yml", L::Yaml},
      {"a.fl", L::Fl},
      {"a.toolongext", std::nullopt},  // 10 bytes
      {"a.abcdefgh", std::nullopt},    // 8 bytes, but unknown
      {"Dockerfile/main.go", L::Go},   // only the last component counts
      {"a.\xff\xfe", std::nullopt},
      {"\xff.rs", L::Rust},  // a file name that is not UTF-8 still has a UTF-8 extension
  };
  for (const auto& c : cases) {
    auto got = Language::from_path(c.path);
    // Presence is compared first, so a result on one side only fails here and the names below are
    // read only when both sides have one.
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.path;
    if (got && c.expected) {
      EXPECT_EQ(got->debug_name(), c.expected->debug_name()) << c.path;
    }
  }
}

TEST(LanguageFromName, Table) {
  // Names must match exactly, with no trimming or case folding. A grammar's own name does not
  // count: "bash" finds nothing, although it is the grammar behind "shell".
  const std::pair<std::string, Opt> cases[] = {
      {"rust", L::Rust}, {"Rust", std::nullopt}, {" rust", std::nullopt}, {"bash", std::nullopt},
      {"nu", std::nullopt}, {"plain", std::nullopt}, {"jsonl", std::nullopt}, {"csv", std::nullopt},
      {"", std::nullopt}, {"markdown_inline", L::MarkdownInline}, {"rust_format_args", L::RustFormatArgs},
      {"shell", L::Shell}, {"nushell", L::Nushell}, {"typescript", L::TypeScript}, {"js", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto got = Language::from_name(text);
    EXPECT_EQ(got, expected) << text;
  }
}

TEST(LanguageTable, EveryRowRoundTripsByName) {
  // The count is fixed, so adding or dropping a row means changing this number too.
  ASSERT_EQ(synhl::lang::language_table().size(), 25u);
  for (std::size_t v = 0; v < Language::count; ++v) {
    // The cast relies on the enum values running from 0 to count - 1 without gaps.
    Language l(static_cast<L::Value>(v));
    // A new language without a grammar has to be added to this list, or the check below fails for
    // it.
    bool expect_grammar = !(l == L::JsonLines || l == L::Csv || l == L::Tsv || l == L::Log || l == L::Plain ||
                            l == L::Wit);
    EXPECT_EQ(l.has_grammar(), expect_grammar) << l.debug_name();
    if (expect_grammar) {
      EXPECT_EQ(Language::from_name(l.name()), l) << l.debug_name();
      EXPECT_EQ(synhl::lang::language_spec(l).language, l);
    } else {
      // A language without a grammar still has a name, but from_name must not find it: "jsonl"
      // names JsonLines and yields nothing.
      EXPECT_FALSE(Language::from_name(l.name()).has_value()) << l.debug_name();
      EXPECT_FALSE(l.line_comment().has_value());
      EXPECT_FALSE(l.block_comment().has_value());
    }
  }
}

TEST(LanguageNames, NameVersusGrammarName) {
  const std::tuple<Language, std::string_view, std::string_view> cases[] = {
      {L::TypeScript, "typescript", "javascript"}, {L::Shell, "shell", "bash"}, {L::Nushell, "nushell", "nu"},
      {L::Rust, "rust", "rust"}, {L::MarkdownInline, "markdown_inline", "markdown_inline"},
  };
  for (const auto& [l, name, grammar] : cases) {
    EXPECT_EQ(l.name(), name);
    EXPECT_EQ(l.grammar_name(), grammar);
  }
  // Only name() is asked here, because these languages have no grammar name to return.
  const std::pair<Language, std::string_view> fixed[] = {
      {L::JsonLines, "jsonl"}, {L::Csv, "csv"}, {L::Tsv, "tsv"}, {L::Log, "log"}, {L::Plain, "plain"}};
  for (const auto& [l, name] : fixed) EXPECT_EQ(l.name(), name);
}

TEST(LanguageComments, Table) {
  using Block = std::optional<std::pair<std::string_view, std::string_view>>;
  // The two comment forms are independent: Python has only the line form, Markdown only the block
  // form, and Json neither.
  const std::tuple<Language, std::optional<std::string_view>, Block> cases[] = {
      {L::Lua, "--", Block({"--[[", "]]"})},
      {L::Rust, "//", Block({"/*", "*/"})},
      {L::Python, "#", std::nullopt},
      {L::Markdown, std::nullopt, Block({"<!--", "-->"})},
      {L::Json, std::nullopt, std::nullopt},
      {L::Diff, std::nullopt, std::nullopt},
      {L::Hcl, "#", Block({"/*", "*/"})},
      {L::Sql, "--", Block({"/*", "*/"})},
      {L::Plain, std::nullopt, std::nullopt},
  };
  for (const auto& [l, line, block] : cases) {
    EXPECT_EQ(l.line_comment(), line) << l.debug_name();
    EXPECT_EQ(l.block_comment(), block) << l.debug_name();
  }
}

TEST(LanguageSharing, Grammars) {
  EXPECT_TRUE(Language::shares_grammar(L::JavaScript, L::TypeScript));
  EXPECT_TRUE(Language::shares_grammar(L::Rust, L::Rust));
  EXPECT_FALSE(Language::shares_grammar(L::Json, L::JsonLines));
  // A language without a grammar shares none, not even with itself, so equal arguments do not
  // guarantee true.
  EXPECT_FALSE(Language::shares_grammar(L::Plain, L::Plain));
  EXPECT_FALSE(Language::shares_grammar(L::Markdown, L::MarkdownInline));
  EXPECT_TRUE(Language::path_shares_grammar("web/app.ts", L::JavaScript));
  EXPECT_FALSE(Language::path_shares_grammar("data.jsonl", L::Json));
  // A path that maps to no language gives false rather than an error.
  EXPECT_FALSE(Language::path_shares_grammar("Makefile", L::Shell));
}

TEST(LanguageContractDeathTest, LookupsWithoutARow) {
  // EXPECT_DEATH runs the call in a child process, so the test goes on after each one. Plain has a
  // message of its own, different from that of other languages without a row.
  EXPECT_DEATH(synhl::lang::language_spec(L::Plain), "plain text has no language spec");
  EXPECT_DEATH(synhl::lang::language_spec(L::Csv), "all language ids must have specs");
  EXPECT_DEATH((void)Language(L::Log).grammar_name(), "log has no tree-sitter grammar");
}

}  // namespace
