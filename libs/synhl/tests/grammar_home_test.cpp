/*
 * Checks how a grammar home directory is filled from built-in seed data and how grammar sources
 * are then looked up in its manifest. The fixture points HOME at a temporary directory, so
 * seeding, lookups and the helpers that read and write files all meet in the same tree on disk. A
 * typical test prepares files, runs the seeding, then compares bytes. Query files are judged
 * through a stored fingerprint beside them, which separates a user's edit from an outdated seed,
 * while the manifest is only ever extended. HOME belongs to the whole process, so it must be
 * restored after each test.
 */
#include "synhl/grammar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <toml++/toml.h>

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synhl::grammar;

using synhl_test::slurp;
using synhl_test::spit;

// A miss is recorded as a non-fatal failure and yields an empty string, so the calling test runs
// on but is still reported as failed.
std::string seed_text(std::string_view rel) {
  for (const auto& q : seed_queries())
    if (q.relative_path == rel) return std::string(q.content);
  ADD_FAILURE() << "no seeded file " << rel;
  return {};
}

// Every test runs with HOME pointing at a fresh temporary directory.
class GrammarHome : public ::testing::Test {
protected:
  void SetUp() override {
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/synhl-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set at all has to be unset again; setting it to an empty string
    // would be a different state for later tests.
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(dir_);
  }
  // Built from dir_ and not from grammar_home(), so that tests compare the library against a path
  // worked out independently.
  fs::path home() const { return dir_ / ".quen"; }
  fs::path queries() const { return home() / "queries"; }
  fs::path manifest() const { return home() / "grammars.toml"; }

  // Every regular file under the home with its content.
  std::map<std::string, std::string> snapshot() const {
    // The map is sorted by relative path, so two snapshots compare equal whatever order the
    // directory iterator delivers. Directories themselves are not recorded.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(home()))
      if (e.is_regular_file()) files[fs::relative(e.path(), home()).string()] = slurp(e.path());
    return files;
  }

  fs::path dir_;
  // Empty when HOME was not set before the test.
  std::optional<std::string> old_home_;
};

TEST_F(GrammarHome, HomeFollowsHomeVariable) {
  EXPECT_EQ(grammar_home(), home());
  EXPECT_EQ(library_path("rust"), home() / "grammars" / "rust.so");
  ::unsetenv("HOME");
  // With HOME unset or empty the result is a relative path, which resolves against the current
  // directory.
  EXPECT_EQ(grammar_home(), fs::path(".quen"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(grammar_home(), fs::path(".quen"));
}

// In a child process: the name is process-wide.
TEST_F(GrammarHome, HomeDirNameIsSetOnce) {
  // The child's exit code carries the result: 0 only if the first name, ".other", survived the
  // second call. The empty pattern accepts whatever the child prints to stderr.
  EXPECT_EXIT(
      {
        (void)grammar_home();  // a lookup before the first set does not fix the name
        set_home_dir_name(".other");
        set_home_dir_name(".third");
        std::exit(grammar_home() == dir_ / ".other" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SeedFingerprint, Fnv1a64) {
  // Hashing no bytes leaves the FNV-1a 64-bit starting value, written as 16 lower-case hex digits.
  EXPECT_EQ(seed_fingerprint(""), "cbf29ce484222325");
  EXPECT_EQ(seed_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(seed_fingerprint("foobar"), "85944171f73967e8");
}

TEST(GrammarErrorText, EveryVariant) {
  // Whole messages are compared, so the wording and the place of the inserted argument are both
  // fixed here.
  const std::pair<GrammarError, std::string> cases[] = {
      {GrammarError::not_built(), "not built"},
      {GrammarError::load_failed("x"), "dlopen failed: x"},
      {GrammarError::missing_symbol("tree_sitter_x"), "missing language symbol: tree_sitter_x"},
      {GrammarError::abi_unsupported(12), "grammar ABI 12 outside supported 13..=15"},
      {GrammarError::no_manifest_entry(), "no manifest entry"},
      {GrammarError::git("boom"), "git failed: boom"},
      {GrammarError::no_parser_source(), "grammar source has no src/parser.c"},
      {GrammarError::compile("err"), "compile failed: err"},
      {GrammarError::parser_init("v"), "tree-sitter parser init failed: v"},
      {GrammarError::invalid_query(QueryKind::Locals, "bad"), "invalid locals.scm: bad"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST_F(GrammarHome, FirstRunWritesSeedAndSecondChangesNothing) {
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(slurp(manifest()), seed_manifest());
  EXPECT_TRUE(fs::is_directory(home() / "grammars"));
  // Seeding creates the folder for built libraries but builds none.
  EXPECT_TRUE(fs::is_empty(home() / "grammars"));
  // The number is fixed on purpose: adding or dropping a seeded query file means changing it here
  // and in the two counts below.
  ASSERT_EQ(seed_queries().size(), 57u);
  for (const auto& q : seed_queries()) {
    EXPECT_EQ(slurp(queries() / q.relative_path), q.content) << q.relative_path;
    // The record is the bare fingerprint, with no line feed after it.
    EXPECT_EQ(slurp(seed_hash_path(queries(), q.relative_path)), seed_fingerprint(q.content));
  }
  // Counting what is on disk catches extra files, which the loop over the seed list can't see.
  std::size_t files = 0, records = 0;
  for (const auto& e : fs::recursive_directory_iterator(queries())) {
    if (!e.is_regular_file()) continue;
    (e.path().extension() == ".hash" ? records : files)++;
  }
  EXPECT_EQ(files, 57u);
  EXPECT_EQ(records, 57u);

  // The comparison covers names and contents, not timestamps.
  auto before = snapshot();
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(GrammarHome, SeedManifestHasTheEntries) {
  auto root = toml::parse(seed_manifest());
  const auto* arr = root["grammar"].as_array();
  ASSERT_NE(arr, nullptr);
  std::vector<std::string> names;
  for (const auto& n : *arr) names.push_back(*n.as_table()->get("name")->value<std::string>());
  // The order counts as well as the names: the merge tests expect rust to be the first block and
  // python the second.
  const std::vector<std::string> expected{"rust", "python", "zig", "javascript", "typescript", "json", "toml",
                                          "markdown", "markdown_inline", "css", "html", "xml", "bash", "nu", "c",
                                          "lua", "sql", "hcl", "go", "yaml", "dockerfile", "just", "diff",
                                          "rust_format_args", "fl"};
  EXPECT_EQ(names, expected);
}

// A git entry without a full commit id would build whatever its default branch holds today.
TEST_F(GrammarHome, SeededGitEntriesArePinnedToFullCommits) {
  ASSERT_TRUE(seed_grammar_home());
  auto root = toml::parse(seed_manifest());
  const auto* arr = root["grammar"].as_array();
  ASSERT_NE(arr, nullptr);
  std::map<std::string, GitSource> git;
  for (const auto& n : *arr) {
    const std::string name = *n.as_table()->get("name")->value<std::string>();
    // The lookup reads the manifest on disk, not the seed text parsed above, which is why the home
    // is seeded first.
    auto source = parse_grammar_manifest(name);
    ASSERT_TRUE(source) << name << ": " << source.error().message();
    if (!std::holds_alternative<GitSource>(*source)) continue;
    const auto& g = std::get<GitSource>(*source);
    ASSERT_TRUE(g.rev) << name << " has no rev";
    // Length and alphabet together demand a full lower-case id: a shortened id fails the length, a
    // branch name fails one or the other.
    EXPECT_EQ(g.rev->size(), 40u) << name << ": " << *g.rev;
    EXPECT_EQ(g.rev->find_first_not_of("0123456789abcdef"), std::string::npos) << name << ": " << *g.rev;
    git.emplace(name, g);
  }
  // 24 of the 25 entries come from git; the remaining one, fl, is a path source and was skipped
  // above.
  EXPECT_EQ(git.size(), 24u);
  ASSERT_TRUE(git.contains("markdown") && git.contains("markdown_inline"));
  // Both markdown grammars come from one repository at one commit, so their entries have to be
  // moved together.
  EXPECT_EQ(git.at("markdown").url, git.at("markdown_inline").url);
  EXPECT_EQ(git.at("markdown").rev, git.at("markdown_inline").rev);
}

TEST_F(GrammarHome, MergeAppendsMissingBlocksOnly) {
  const std::string user = "[[grammar]]\nname = \"rust\"\nsource = { git = \"file:///elsewhere\" }";
  spit(manifest(), user);  // no line feed at the end
  ASSERT_TRUE(seed_grammar_home());
  auto text = slurp(manifest());
  // The user's bytes stay untouched in front. The first line feed ends the unfinished line and the
  // second makes a blank line; rust is already there, so the first block added is python.
  ASSERT_TRUE(text.starts_with(user + "\n\n[[grammar]]\nname = \"python\""));
  EXPECT_FALSE(text.ends_with("\n"));
  auto root = toml::parse(text);
  const auto* arr = root["grammar"].as_array();
  ASSERT_NE(arr, nullptr);
  // One entry of the user's plus 24 added ones.
  EXPECT_EQ(arr->size(), 25u);
  auto rust = parse_grammar_manifest("rust");
  ASSERT_TRUE(rust);
  EXPECT_EQ(std::get<GitSource>(*rust).url, "file:///elsewhere");
  // Each appended block is the seed's entry without the comments that introduce the next one.
  EXPECT_EQ(text.find("# Path sources"), std::string::npos);
  // Counts headers in the raw text as a second check beside the parsed array. Searching on from at
  // + 1 keeps the same header from being found twice.
  std::size_t blocks = 0;
  for (auto at = text.find("[[grammar]]"); at != std::string::npos; at = text.find("[[grammar]]", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 25u);

  // Nothing further to add: the file stays as it is.
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(slurp(manifest()), text);
}

TEST_F(GrammarHome, MergeAfterLineFeedUsesOneSeparator) {
  // This text already ends its last line, so a single line feed is enough for the blank line. An
  // entry with a path source claims its name just as a git entry does.
  std::string user = "[[grammar]]\nname = \"rust\"\nsource = { path = \"/x\" }\n";
  spit(manifest(), user);
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_TRUE(slurp(manifest()).starts_with(user + "\n[[grammar]]\nname = \"python\""));
}

TEST_F(GrammarHome, MergeOfEmptyManifestAddsAllBlocks) {
  spit(manifest(), "");
  ASSERT_TRUE(seed_grammar_home());
  auto text = slurp(manifest());
  // An empty file has no closing line feed either, so it gets both separators and starts with two
  // empty lines.
  EXPECT_TRUE(text.starts_with("\n\n[[grammar]]\nname = \"rust\""));
  EXPECT_EQ(toml::parse(text)["grammar"].as_array()->size(), 25u);
}

TEST_F(GrammarHome, TomlErrorWritesNothing) {
  // The header lacks its second closing bracket, so the parser fails on the first line.
  spit(manifest(), "[[grammar]\nname = ");
  auto r = seed_grammar_home();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(manifest()), "[[grammar]\nname = ");
  // The folder exists, as is_empty would throw otherwise, but a broken manifest stops the run
  // before any query file is written.
  EXPECT_TRUE(fs::is_empty(queries()));
}

TEST_F(GrammarHome, UserEditsSurviveAndDeletedFilesReturn) {
  ASSERT_TRUE(seed_grammar_home());
  auto edited = queries() / "rust/highlights.scm";
  // Only the query file changes. Its record still holds the seed's fingerprint, and that mismatch
  // marks the file as edited.
  spit(edited, "(identifier) @variable\n");
  auto record_before = slurp(seed_hash_path(queries(), "rust/highlights.scm"));
  ASSERT_TRUE(seed_grammar_home());
  // The second run matters: had the first one recorded the edited text as a seed, this one would
  // take the file for outdated and replace it.
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(slurp(edited), "(identifier) @variable\n");
  EXPECT_EQ(slurp(seed_hash_path(queries(), "rust/highlights.scm")), record_before);

  // The record stays behind, and the missing file is still written again.
  fs::remove(edited);
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(slurp(edited), seed_text("rust/highlights.scm"));
}

TEST_F(GrammarHome, OlderSeedIsReplaced) {
  ASSERT_TRUE(seed_grammar_home());
  // A file holding an earlier seed text, whose record says so.
  const std::string older = "(line_comment) @comment\n";
  spit(queries() / "go/highlights.scm", older);
  // File and record agree with each other but not with the current seed, which marks an untouched
  // older seed. The spaces and line feed show that a record is trimmed before it is compared.
  spit(seed_hash_path(queries(), "go/highlights.scm"), "  " + seed_fingerprint(older) + "\n");
  ASSERT_TRUE(seed_grammar_home());
  EXPECT_EQ(slurp(queries() / "go/highlights.scm"), seed_text("go/highlights.scm"));
  EXPECT_EQ(slurp(seed_hash_path(queries(), "go/highlights.scm")), seed_fingerprint(seed_text("go/highlights.scm")));
}

TEST_F(GrammarHome, LegacyFingerprintsAreReplaced) {
  const std::pair<std::string, std::string> legacy[] = {
      {"css/highlights.scm",
       "(comment) @comment\n(string_value) @string\n(color_value) @constant\n(property_name) @property\n"
       "(tag_name) @tag\n"},
      {"ecma/highlights.scm", "(comment) @comment\n(string) @string\n(number) @number\n(identifier) @variable\n"},
  };
  for (const auto& [rel, text] : legacy) spit(queries() / rel, text);  // no records
  // The same text that is replaced under css is kept under json: path and text have to match
  // together.
  spit(queries() / "json/highlights.scm", legacy[0].second);        // not a legacy path: an edit
  ASSERT_TRUE(seed_grammar_home());
  for (const auto& [rel, text] : legacy) EXPECT_EQ(slurp(queries() / rel), seed_text(rel)) << rel;
  EXPECT_EQ(slurp(queries() / "json/highlights.scm"), legacy[0].second);
}

TEST_F(GrammarHome, NonUtf8QueryFileStopsSeeding) {
  // Neither byte can occur in UTF-8.
  spit(queries() / "ecma/highlights.scm", "\xff\xfe");
  auto r = seed_grammar_home();
  ASSERT_FALSE(r);
  // The run fails as a whole instead of passing over the bad file, so its neighbour in the same
  // folder is not written.
  EXPECT_FALSE(fs::exists(queries() / "ecma/locals.scm"));
}

TEST_F(GrammarHome, ManifestLookups) {
  auto missing = parse_grammar_manifest("rust");
  ASSERT_FALSE(missing);
  // An unreadable manifest is reported through the git variant, not as a missing entry.
  EXPECT_TRUE(missing.error().message().starts_with("git failed: cannot read manifest: ")) << missing.error().message();

  ASSERT_TRUE(seed_grammar_home());
  auto ts = parse_grammar_manifest("typescript");
  ASSERT_TRUE(ts);
  ASSERT_TRUE(std::holds_alternative<GitSource>(*ts));
  EXPECT_EQ(std::get<GitSource>(*ts).subpath, "typescript");
  auto fl = parse_grammar_manifest("fl");
  ASSERT_TRUE(fl);
  EXPECT_TRUE(std::holds_alternative<PathSource>(*fl));
  EXPECT_EQ(parse_grammar_manifest("cobol").error(), GrammarError::no_manifest_entry());

  // Entries with wrong types do not spoil the rest of the manifest: the block whose name is a
  // number is passed over and later blocks are still found.
  spit(manifest(),
       "[[grammar]]\nname = 7\n"
       "[[grammar]]\nname = \"both\"\nsource = { path = \"/src\", git = \"file:///g\", subpath = 3 }\n"
       "[[grammar]]\nname = \"both\"\nsource = { git = \"file:///later\" }\n"
       "[[grammar]]\nname = \"git\"\nsource = { git = \"file:///g\", rev = \"abc\", subpath = \"sub\" }\n"
       "[[grammar]]\nname = \"nosource\"\n"
       "[[grammar]]\nname = \"badgit\"\nsource = { git = 1, path = 2 }\n");
  auto both = parse_grammar_manifest("both");
  ASSERT_TRUE(both);
  // Three rules in one result: the first of two equal names wins, path wins over git, and a
  // subpath that is not a string counts as absent.
  EXPECT_EQ(*both, GrammarSource(PathSource{"/src", std::nullopt}));
  auto git = parse_grammar_manifest("git");
  ASSERT_TRUE(git);
  EXPECT_EQ(*git, GrammarSource(GitSource{"file:///g", "abc", "sub"}));
  EXPECT_EQ(parse_grammar_manifest("nosource").error().kind(), GrammarError::Kind::NoManifestEntry);
  // A source whose git and path are both numbers is treated like no entry at all.
  EXPECT_EQ(parse_grammar_manifest("badgit").error().kind(), GrammarError::Kind::NoManifestEntry);

  spit(manifest(), "grammar = 3\n");
  // Valid TOML of the wrong shape means no entry, whereas the syntax error below is reported as a
  // bad manifest.
  EXPECT_EQ(parse_grammar_manifest("rust").error().kind(), GrammarError::Kind::NoManifestEntry);
  spit(manifest(), "[[grammar\n");
  EXPECT_TRUE(parse_grammar_manifest("rust").error().message().starts_with("git failed: bad manifest: "));
}

// Seeding from two threads at once: both runs succeed and leave no temporary file behind.
TEST_F(GrammarHome, ConcurrentSeedsDoNotShareTemporaryFiles) {
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(home());
    ASSERT_TRUE(seed_grammar_home());
    // Make every query file look like an older seed, so both runs rewrite all of them.
    for (const auto& q : seed_queries()) {
      // Text and record agree on content that differs from the seed, the state in which seeding
      // replaces a file.
      spit(queries() / q.relative_path, "; old\n");
      ASSERT_TRUE(record_seed_hash(queries(), q.relative_path, "; old\n"));
    }
    // Each thread writes only its own result, and both are read after the joins.
    std::expected<void, std::string> a, b;
    std::thread ta([&] { a = seed_grammar_home(); });
    std::thread tb([&] { b = seed_grammar_home(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    for (const auto& q : seed_queries()) ASSERT_EQ(slurp(queries() / q.relative_path), q.content);
    for (const auto& e : fs::recursive_directory_iterator(home()))
      ASSERT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

}  // namespace
