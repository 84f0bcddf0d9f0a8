/*
 * Runs the grammar loader against real files: inherited queries, library ownership and ABI checks,
 * replaced libraries, query validation and rebuilding. Each test gets a temporary HOME, and the
 * `.quen` directory under it is the grammar home that the loader works in. Libraries are compiled
 * during the tests from the npm json parser, so a C compiler and those sources must be present.
 * Failures come back as values, and many checks compare their message text literally.
 */
#include "synhl/loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <tree_sitter/api.h>

#include "common/process.hpp"

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synhl::grammar;

using synhl_test::slurp;
using synhl_test::spit;

// HOME belongs to the whole process, so two tests of this fixture must not run at once in the same
// process.
class Loader : public ::testing::Test {
protected:
  void SetUp() override {
    // old_home_ stays empty when HOME was unset, which lets TearDown unset it again instead of
    // leaving it as an empty string.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/synhl-load-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
    fs::remove_all(dir_);
  }
  fs::path queries() const { return dir_ / ".quen/queries"; }

  // The npm json grammar compiled with its ABI changed to `abi`, exporting tree_sitter_<symbol>.
  fs::path build_json(int abi, const std::string& symbol) {
    auto src = slurp(fs::path(SYNHL_NPM_MODULES) / "tree-sitter-json/src/parser.c");
    // The pattern accepts any number, so the ABI is replaced whatever version the npm package
    // declares.
    src = std::regex_replace(src, std::regex("#define LANGUAGE_VERSION [0-9]+"),
                             "#define LANGUAGE_VERSION " + std::to_string(abi));
    // The opening parenthesis in the pattern limits the renaming to the function itself and leaves
    // longer names that begin the same way alone.
    src = std::regex_replace(src, std::regex("tree_sitter_json\\("), "tree_sitter_" + symbol + "(");
    // Each pair of ABI and symbol has its own directory, such as "abi14json". A second call with
    // the same pair in one test would throw, because the copy below does not overwrite files.
    auto dir = dir_ / ("abi" + std::to_string(abi) + symbol);
    spit(dir / "parser.c", src);
    fs::copy(fs::path(SYNHL_NPM_MODULES) / "tree-sitter-json/src/tree_sitter", dir / "tree_sitter",
             fs::copy_options::recursive);
    auto lib = dir / "lib.so";
    auto out = common::process::Command("cc")
                   .args({"-shared", "-fPIC", "-O0", "-I", dir.string(), (dir / "parser.c").string(), "-o",
                          lib.string()})
                   .stderr_to(common::process::Stdio::Piped)
                   .output();
    // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns a path. After a failed compile the path is still returned, with no
    // library behind it.
    EXPECT_TRUE(out && out->status.success()) << std::string(out->err.begin(), out->err.end());
    return lib;
  }

  fs::path dir_;
  std::optional<std::string> old_home_;
};

TEST_F(Loader, ReadQueryResolvesInherits) {
  // The CRLF and the missing final newline are deliberate: the expected text has plain newlines,
  // ends the last line, and adds one blank line after the inherited part.
  spit(queries() / "ecma/highlights.scm", "(a) @string\r\n(b) @comment");
  spit(queries() / "javascript/highlights.scm", "; JS\n; inherits: ecma\n(c) @type\n");
  // "_javascript" has no file and adds nothing, not even a blank line, while "ecma" after it is
  // still read.
  spit(queries() / "javascript/locals.scm", "; JS\n; inherits: _javascript,ecma\n");
  spit(queries() / "ecma/locals.scm", "(x) @local.scope\n");
  // a and b inherit each other. Reading a brings in b, whose reference back to a adds nothing, so
  // the result is b's line, a blank line and a's line.
  spit(queries() / "a/highlights.scm", ";inherits:b\n(a) @type\n");
  spit(queries() / "b/highlights.scm", "; inherits: a\n(b) @type\n");
  // Without the leading semicolon the line is ordinary query text and is kept as it is.
  spit(queries() / "plain/highlights.scm", "inherits: ecma\n");
  spit(queries() / "empty/highlights.scm", "");

  struct Case {
    std::string grammar;
    QueryKind kind;
    // nullopt stands for a missing file, and an empty string for a file that exists but is empty.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"javascript", QueryKind::Highlights, "; JS\n(a) @string\n(b) @comment\n\n(c) @type\n"},
      {"javascript", QueryKind::Locals, "; JS\n(x) @local.scope\n\n"},
      {"a", QueryKind::Highlights, "(b) @type\n\n(a) @type\n"},
      {"plain", QueryKind::Highlights, "inherits: ecma\n"},
      {"empty", QueryKind::Highlights, ""},
      {"javascript", QueryKind::Indents, std::nullopt},
      {"missing", QueryKind::Highlights, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts with a new set, so grammars visited in one case cannot affect the next.
    std::set<std::string, std::less<>> visited;
    EXPECT_EQ(read_query(queries(), c.grammar, c.kind, visited), c.expected) << c.grammar;
  }
  ::setenv("HOME", dir_.c_str(), 1);
  auto sources = read_queries("javascript");
  // Slots follow the query kind: 0 is highlights and 3 is locals, both written above for
  // javascript. Slot 1 belongs to a kind with no file here.
  EXPECT_TRUE(sources[0].has_value());
  EXPECT_FALSE(sources[1].has_value());
  EXPECT_TRUE(sources[3].has_value());
}

// A library is code run unchecked once opened, so one that another user may have put there or
// changed is never opened, and nothing is built in a grammar home that another user owns.
TEST_F(Loader, LibraryOthersCouldHavePlacedIsNotOpened) {
  // Built once and kept outside the grammar home, because every case deletes that home and copies
  // this library in again.
  const auto good = build_json(14, "json");
  const auto home = dir_ / ".quen";
  const uid_t other = 65534;
  const bool root = ::geteuid() == 0;  // only root can hand files to another user
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool needs_root;
  };
  const Case cases[] = {
      {"library writable by others", [&] { fs::permissions(library_path("json"), fs::perms(0666)); }, false},
      {"library writable by its group", [&] { fs::permissions(library_path("json"), fs::perms(0775)); }, false},
      {"library of another user", [&] { ASSERT_EQ(::chown(library_path("json").c_str(), other, other), 0); }, true},
      {"grammars of another user", [&] { ASSERT_EQ(::chown((home / "grammars").c_str(), other, other), 0); }, true},
      {"home of another user", [&] { ASSERT_EQ(::chown(home.c_str(), other, other), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without root the ownership cases are skipped, so a passing run does not show that they were
    // checked.
    if (c.needs_root && !root) continue;
    fs::remove_all(home);
    fs::create_directories(home / "grammars");
    fs::copy_file(good, library_path("json"));
    // A failed ASSERT inside the lambda returns from the lambda only. The failure is recorded, and
    // the loop still goes on to the load.
    c.arrange();
    EXPECT_FALSE(load_or_build("json"));
  }

  // A grammar home of this user that others could write to is closed to them before it is used.
  fs::remove_all(home);
  fs::create_directories(home / "grammars");
  fs::copy_file(good, library_path("json"));
  fs::permissions(home, fs::perms(0777));
  fs::permissions(home / "grammars", fs::perms(0777));
  auto loaded = load_or_build("json");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // 022 selects the write bits of group and others: 0777 has both, and 0755 would have neither.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms(022), fs::perms::none);
  EXPECT_EQ(fs::status(home / "grammars").permissions() & fs::perms(022), fs::perms::none);
}

TEST_F(Loader, AbiRangeAndSymbol) {
  // 12 and 16 lie just outside the supported range, so both of its ends are tested.
  for (int abi : {12, 13, 14, 15, 16}) {
    auto lib = build_json(abi, "json");
    auto loaded = load_library("json", lib);
    if (abi >= 13 && abi <= 15) {
      ASSERT_TRUE(loaded) << abi << ": " << loaded.error().message();
      EXPECT_TRUE(check_parser(loaded->language()));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), "grammar ABI " + std::to_string(abi) + " outside supported 13..=15");
    }
  }
  // This file opens normally but exports tree_sitter_other, so loading it as "json" fails at the
  // symbol lookup, and the error names the symbol that was wanted.
  auto other = build_json(14, "other");
  auto missing = load_library("json", other);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GrammarError::Kind::MissingSymbol);
  EXPECT_NE(missing.error().message().find("tree_sitter_json"), std::string::npos);
  auto absent = load_library("json", dir_ / "nothing.so");
  ASSERT_FALSE(absent);
  // Only the prefix is compared, because the rest of the text comes from the system.
  EXPECT_TRUE(absent.error().message().starts_with("dlopen failed: "));
}

// dlopen can hand back a library that is already open when asked for the same path again, so a
// rebuilt file needs care to be seen as new.
TEST_F(Loader, RebuiltLibraryIsOpenedWhileTheOldOneStaysOpen) {
  auto path = dir_ / "grammars-json.so";
  fs::copy_file(build_json(14, "json"), path);
  auto old = load_library("json", path);
  ASSERT_TRUE(old);
  // Removing the file first gives the copy a new inode. Writing over it in place would change the
  // file that the open library is still mapped from.
  fs::remove(path);  // as a rebuild does
  fs::copy_file(build_json(13, "json"), path);
  auto fresh = load_library("json", path);
  ASSERT_TRUE(fresh);
  // Both versions must be usable side by side, the old one still reporting 14 and the new one 13.
  EXPECT_EQ(ts_language_abi_version(old->language()), 14u);
  EXPECT_EQ(ts_language_abi_version(fresh->language()), 13u);
  EXPECT_TRUE(fs::exists(path));
  // Loading must leave no file with ".load-" in its name beside the library.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".load-"), std::string::npos) << e.path();
}

TEST_F(Loader, ValidateQueriesNamesKindRowAndColumn) {
  auto lib = build_json(14, "json");
  auto loaded = load_library("json", lib);
  ASSERT_TRUE(loaded);
  QuerySources ok;
  ok[0] = "(string) @string\n";
  EXPECT_TRUE(validate_queries(loaded->language(), ok));
  QuerySources bad = ok;
  // Rows and columns count from 1. The bad name is on the second line after two spaces and a
  // parenthesis, which gives row 2, column 4.
  bad[3] = "(pair)\n  (no_such_node) @x\n";
  auto r = validate_queries(loaded->language(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid locals.scm: invalid node type at row 2, column 4");
  bad[3] = "(pair";
  EXPECT_TRUE(validate_queries(loaded->language(), bad).error().message().starts_with("invalid locals.scm: syntax error"));
}

}  // namespace

namespace {

// The steps build on each other: each one starts from the library and queries that the previous
// one left, so their order matters.
TEST_F(Loader, LoadOrBuildLocalGrammarStaleAndBrokenQueries) {
  ASSERT_TRUE(seed_grammar_home());
  auto src = dir_ / "json-src";
  fs::create_directories(src);
  fs::copy(fs::path(SYNHL_NPM_MODULES) / "tree-sitter-json/src", src / "src", fs::copy_options::recursive);
  spit(dir_ / ".quen/grammars.toml", "[[grammar]]\nname = \"json\"\nsource = { path = \"" + src.string() + "\" }\n");

  {
    auto first = load_or_build("json");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->queries[0].has_value());
    EXPECT_FALSE(first->queries[5].has_value());
  }
  auto built_at = fs::last_write_time(library_path("json"));

  // Unchanged sources: the library is used as it is.
  ASSERT_TRUE(load_or_build("json"));
  // The library's modification time shows whether it was built: unchanged here, and different
  // after the edit below.
  EXPECT_EQ(fs::last_write_time(library_path("json")), built_at);

  // An edited parser makes the library stale.
  fs::last_write_time(src / "src/parser.c", built_at + std::chrono::seconds(5));
  ASSERT_TRUE(load_or_build("json"));
  EXPECT_NE(fs::last_write_time(library_path("json")), built_at);

  // A broken highlights query: one rebuild, then the query's error.
  spit(queries() / "json/highlights.scm", "(no_such_node) @string\n");
  ::testing::internal::CaptureStderr();
  auto broken = load_or_build("json");
  auto logged = ::testing::internal::GetCapturedStderr();
  // The log line is searched in two pieces because the thread value between them varies.
  EXPECT_NE(logged.find("\"level\":\"warn\",\"thread\":"), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"module\":\"synhl::grammar\",\"function\":\"load_or_build\","
                        "\"message\":\"rebuilding grammar after query validation error\","
                        "\"payload\":{\"error.to_string\":\"invalid highlights.scm: invalid node type at row 1, "
                        "column 2\",\"grammar\":\"json\"}}"),
            std::string::npos)
      << logged;
  ASSERT_FALSE(broken);
  // The caller gets the same text as the warning, since a rebuild cannot mend a query that names
  // an unknown node.
  EXPECT_EQ(broken.error().message(), "invalid highlights.scm: invalid node type at row 1, column 2");

  // A library present from earlier that cannot be opened is rebuilt.
  spit(queries() / "json/highlights.scm", "(string) @string\n");
  fs::remove(library_path("json"));  // a new file: the open library keeps its own
  spit(library_path("json"), "not a library");
  // The time lies an hour ahead so that the file does not count as stale. Only the failure to open
  // it can then cause the rebuild.
  fs::last_write_time(library_path("json"), fs::file_time_type::clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(load_or_build("json"));

  // A build that never finished (the process ended while the compiler ran) leaves its mark: the file
  // at the library's path is not opened but built again.
  built_at = fs::file_time_type::clock::now() + std::chrono::hours(2);
  fs::last_write_time(library_path("json"), built_at);
  // `+=` appends to the file name without a separator, so the mark sits beside the library with
  // ".building" after its full name.
  spit(fs::path(library_path("json")) += ".building", "");
  ASSERT_TRUE(load_or_build("json"));
  // The library was dated two hours ahead, newer than its sources, so a changed time means that
  // the mark alone forced the build.
  EXPECT_NE(fs::last_write_time(library_path("json")), built_at);
  // A finished build has to remove the mark, or every later load would build again.
  EXPECT_FALSE(fs::exists(fs::path(library_path("json")) += ".building"));
}

}  // namespace
