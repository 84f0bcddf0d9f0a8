#include "synhl/grammar.hpp"
#include "synhl/loader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/process.hpp"

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synhl::grammar;

using synhl_test::slurp;
using synhl_test::spit;

void git(const fs::path& dir, std::vector<std::string> args) {
  auto out = common::process::Command("/usr/bin/git")
                 .args(args)
                 .current_dir(dir)
                 .env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid")
                 .env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid")
                 .stdout_to(common::process::Stdio::Piped)
                 .stderr_to(common::process::Stdio::Piped)
                 .output();
  ASSERT_TRUE(out && out->status.success()) << args[0];
}

std::string git_head(const fs::path& dir) {
  auto out = common::process::Command("/usr/bin/git").args({"rev-parse", "HEAD"}).current_dir(dir)
                 .stdout_to(common::process::Stdio::Piped).output();
  std::string s(out->out.begin(), out->out.end());
  return s.substr(0, 40);
}

// Saves and restores the environment variables a test changes.
class EnvGuard {
public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

private:
  void remember(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Fetch : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/synhl-fetch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.set("HOME", dir_.string());
    for (const char* v : {"CC", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"}) env_.unset(v);
    // Wrappers that record each run's arguments, one line per run.
    bin_ = dir_ / "bin";
    write_script(bin_ / "git", "#!/bin/sh\nprintf '%s ' \"$@\" >> " + (dir_ / "git.log").string() +
                                   "\necho >> " + (dir_ / "git.log").string() + "\nexec /usr/bin/git \"$@\"\n");
    write_script(bin_ / "reccc", "#!/bin/sh\nprintf '%s ' \"$@\" >> " + (dir_ / "cc.log").string() +
                                     "\necho >> " + (dir_ / "cc.log").string() + "\nexec cc \"$@\"\n");
    env_.set("PATH", bin_.string() + ":" + std::string(std::getenv("PATH")));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write_script(const fs::path& p, const std::string& text) {
    spit(p, text);
    ::chmod(p.c_str(), 0755);
  }

  // A repository holding a compilable grammar "demo"; returns the commit id.
  std::string make_repo(const fs::path& repo, std::string_view subdir = "", bool scanner_cc = false) {
    fs::path base = subdir.empty() ? repo : repo / subdir;
    spit(base / "src/parser.c", "int tree_sitter_demo(void) { return 14; }\n");
    if (scanner_cc) spit(base / "src/scanner.cc", "extern \"C\" int demo_scanner() { return 1; }\n");
    spit(repo / "queries/highlights.scm", "(identifier) @variable\n");
    spit(repo / "queries/README.md", "not a query\n");
    git(repo, {"init", "-q"});
    git(repo, {"add", "."});
    git(repo, {"commit", "-q", "-m", "grammar"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "later"});  // the pin is not the tip
    auto out = common::process::Command("/usr/bin/git").args({"rev-parse", "HEAD~1"}).current_dir(repo)
                   .stdout_to(common::process::Stdio::Piped).output();
    return std::string(out->out.begin(), out->out.begin() + 40);
  }

  void write_manifest(const std::string& body) { spit(dir_ / ".quen/grammars.toml", body); }
  // The one grammar "demo" from the git repository `repo` at `rev`; `more` goes into its source.
  void write_demo_manifest(const fs::path& repo, const std::string& rev, const std::string& more = "") {
    write_manifest("[[grammar]]\nname = \"demo\"\nsource = { git = \"file://" + repo.string() + "\", rev = \"" + rev +
                   "\"" + more + " }\n");
  }
  std::vector<std::string> log(const char* name) {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / name));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  fs::path home() const { return dir_ / ".quen"; }

  fs::path dir_, bin_;
  EnvGuard env_;
};

TEST_F(Fetch, ShallowFetchOfThePinnedCommitBuilds) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  auto r = fetch_grammar_source("demo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(library_path("demo")));
  auto root = home() / "build/demo";
  EXPECT_EQ(git_head(root), rev);
  EXPECT_EQ(log("git.log"), (std::vector<std::string>{
                                "init -q ", "remote add origin file://" + repo.string() + " ",
                                "fetch -q --depth 1 origin " + rev + " ", "checkout -q " + rev + " "}));
  EXPECT_EQ(slurp(home() / "queries/demo/highlights.scm"), "(identifier) @variable\n");
  EXPECT_FALSE(fs::exists(home() / "queries/demo/README.md"));
  bool compiling = false;
  for (const auto& [name, stage] : build_stages()) compiling |= name == "demo" && stage == BuildStage::Compiling;
  EXPECT_TRUE(compiling);
  std::lock_guard lock(registry_lock());
  clear_build_stage_locked("demo");
}

TEST_F(Fetch, RefusedShallowFetchFallsBackToFullFetch) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  // Protocol version 0 cannot fetch a commit by its id.
  env_.set("GIT_CONFIG_COUNT", "1");
  env_.set("GIT_CONFIG_KEY_0", "protocol.version");
  env_.set("GIT_CONFIG_VALUE_0", "0");
  auto r = fetch_grammar_source("demo");
  ASSERT_TRUE(r) << r.error().message();
  auto lines = log("git.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "fetch -q origin ");
  EXPECT_EQ(git_head(home() / "build/demo"), rev);
}

// Only a full commit id pins the sources: a branch, a tag or an abbreviated id names whatever the
// server answers, so none of them is fetched or built. A checkout that lands on another commit
// than the pinned one is not built either.
TEST_F(Fetch, OnlyTheFullPinnedCommitIsBuilt) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  git(repo, {"branch", "pinned-branch", rev});
  git(repo, {"tag", "v1", rev});
  git(repo, {"branch", "tip", "HEAD"});
  const std::string entry = "[[grammar]]\nname = \"demo\"\nsource = { git = \"file://" + repo.string() + "\", rev = \"";
  const std::string cases[] = {"pinned-branch", "v1", rev.substr(0, 12), rev + "0", "HEAD", std::string(40, 'g')};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    fs::remove_all(home() / "build");
    fs::remove(dir_ / "git.log");
    write_manifest(entry + c + "\" }\n");
    auto r = fetch_grammar_source("demo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "git failed: manifest rev is not a full commit id: " + c);
    EXPECT_FALSE(fs::exists(library_path("demo")));
    EXPECT_FALSE(fs::exists(dir_ / "git.log"));
  }

  // Nor does a checkout already there (from an earlier build) make such an entry build.
  write_manifest(entry + rev + "\" }\n");
  ASSERT_TRUE(fetch_grammar_source("demo"));
  fs::remove(library_path("demo"));
  write_manifest(entry + "pinned-branch\" }\n");
  EXPECT_EQ(fetch_grammar_source("demo").error().message(),
            "git failed: manifest rev is not a full commit id: pinned-branch");
  EXPECT_FALSE(fs::exists(library_path("demo")));

  // A git (or a server) that checks out another commit than the one asked for.
  write_script(bin_ / "git", "#!/bin/sh\nif [ \"$1\" = checkout ]; then /usr/bin/git fetch -q origin && "
                                 "exec /usr/bin/git checkout -q origin/tip; fi\nexec /usr/bin/git \"$@\"\n");
  fs::remove_all(home() / "build");
  write_manifest(entry + rev + "\" }\n");
  auto r = fetch_grammar_source("demo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git failed: checkout is not at the pinned commit " + rev))
      << r.error().message();
  EXPECT_FALSE(fs::exists(library_path("demo")));
  // The wrong checkout is not kept for reuse by a later build.
  EXPECT_FALSE(fs::exists(home() / "build/demo/src/parser.c"));
}

TEST_F(Fetch, CompilerArgumentsWithSubpathAndCxxScanner) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo, "typescript", true);
  write_demo_manifest(repo, rev, ", subpath = \"typescript\"");
  env_.set("CC", "reccc");
  auto r = fetch_grammar_source("demo");
  ASSERT_TRUE(r) << r.error().message();
  auto src = (home() / "build/demo/typescript/src").string();
  EXPECT_EQ(log("cc.log"), (std::vector<std::string>{"-shared -fPIC -O2 -I " + src + " " + src + "/parser.c " + src +
                                                     "/scanner.cc -lstdc++ -o " + library_path("demo").string() +
                                                     " "}));
  // The root's queries come before the subpath's.
  EXPECT_TRUE(fs::exists(home() / "queries/demo/highlights.scm"));
}

TEST_F(Fetch, CheckoutReusedWhileItHasAParserThenRefetched) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  ASSERT_TRUE(fetch_grammar_source("demo"));
  fs::remove(dir_ / "git.log");
  write_manifest("[[grammar]]\nname = \"demo\"\nsource = { git = \"file:///nowhere\", rev = \"" +
                 std::string(40, 'a') + "\" }\n");
  ASSERT_TRUE(fetch_grammar_source("demo"));
  EXPECT_FALSE(fs::exists(dir_ / "git.log"));  // no git at all

  // A checkout without its parser (an interrupted fetch) is deleted and fetched again.
  fs::remove(home() / "build/demo/src/parser.c");
  spit(home() / "build/demo/leftover", "x");
  auto r = fetch_grammar_source("demo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git failed: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(home() / "build/demo/leftover"));
}

TEST_F(Fetch, Failures) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  const std::string entry = "[[grammar]]\nname = \"demo\"\nsource = { git = \"file://" + repo.string() + "\", rev = \"";

  write_manifest(entry + "-uinjected\" }\n");
  EXPECT_EQ(fetch_grammar_source("demo").error().message(), "git failed: manifest value begins with '-': -uinjected");
  write_manifest("[[grammar]]\nname = \"demo\"\nsource = { git = \"--upload-pack=x\" }\n");
  EXPECT_EQ(fetch_grammar_source("demo").error().message(),
            "git failed: manifest value begins with '-': --upload-pack=x");
  EXPECT_FALSE(fs::exists(dir_ / "git.log"));

  write_manifest(entry + rev + "\" }\n");
  {
    EnvGuard no_git;
    no_git.set("PATH", (dir_ / "empty").string());
    auto r = fetch_grammar_source("demo");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("git failed: failed to run git: ")) << r.error().message();
  }

  // A URL naming a transport helper ("<helper>::<address>") or a command transport runs a program
  // of the URL's choosing; only the plain network and file transports are used.
  write_script(bin_ / "git-remote-planted", "#!/bin/sh\ntouch " + (dir_ / "helper-ran").string() + "\nexit 1\n");
  for (const std::string& url : {std::string("planted::somewhere"), "ext::sh -c touch% " + (dir_ / "helper-ran").string()}) {
    SCOPED_TRACE(url);
    EnvGuard allow_ext;
    allow_ext.set("GIT_CONFIG_COUNT", "1");
    allow_ext.set("GIT_CONFIG_KEY_0", "protocol.allow");
    allow_ext.set("GIT_CONFIG_VALUE_0", "always");
    fs::remove_all(home() / "build/demo");
    fs::remove(dir_ / "helper-ran");
    write_manifest("[[grammar]]\nname = \"demo\"\nsource = { git = \"" + url + "\", rev = \"" + rev + "\" }\n");
    auto r = fetch_grammar_source("demo");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("git failed: ")) << r.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "helper-ran"));
  }
  write_manifest(entry + rev + "\" }\n");

  EXPECT_EQ(fetch_grammar_source("other").error().kind(), GrammarError::Kind::NoManifestEntry);

  // A broken parser: the compiler's own message is the error.
  spit(home() / "build/demo/src/parser.c", "int tree_sitter_demo(void) { return }\n");
  auto r = fetch_grammar_source("demo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("compile failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("error"), std::string::npos);

  // A repository without a parser.
  auto empty_repo = dir_ / "empty-repo";
  spit(empty_repo / "grammar.js", "x");
  git(empty_repo, {"init", "-q"});
  git(empty_repo, {"add", "."});
  git(empty_repo, {"commit", "-q", "-m", "x"});
  write_manifest("[[grammar]]\nname = \"nop\"\nsource = { git = \"file://" + empty_repo.string() + "\" }\n");
  EXPECT_EQ(fetch_grammar_source("nop").error(), GrammarError::no_parser_source());

  write_manifest("[[grammar]]\nname = \"local\"\nsource = { path = \"" + (dir_ / "local").string() + "\" }\n");
  EXPECT_EQ(fetch_grammar_source("local").error().message(),
            "compile failed: local grammar source has no " + (dir_ / "local/src/parser.c").string());
  spit(dir_ / "local/src/parser.c", "int tree_sitter_local(void) { return 14; }\n");
  ASSERT_TRUE(fetch_grammar_source("local"));
  EXPECT_TRUE(fs::exists(library_path("local")));
  EXPECT_FALSE(fs::exists(home() / "build/local"));
}

// A compiler that fails or is killed after it has begun writing its output leaves nothing at the
// library's path for a later load to open, and no earlier library is mistaken for the new one.
TEST_F(Fetch, UnfinishedCompileLeavesNoLibrary) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  const auto saved = program_deadlines();
  set_program_deadlines({saved.git, std::chrono::milliseconds(300)});
  // Each script writes part of its output (the argument after "-o") and then fails or stalls.
  const std::string write_part = "#!/bin/sh\nwhile [ \"$1\" != -o ]; do shift; done\nprintf 'ELF-part' > \"$2\"\n";
  const std::string endings[] = {"exit 1\n", "exec sleep 30\n"};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(fetch_grammar_source("demo"));  // an earlier, good library
    write_script(bin_ / "partcc", write_part + ending);
    env_.set("CC", "partcc");
    ASSERT_FALSE(fetch_grammar_source("demo"));
    EXPECT_FALSE(fs::exists(library_path("demo")));
    env_.unset("CC");
  }
  set_program_deadlines(saved);
}

// The repository's query files are copied as what they are: a link is not followed out of the
// checkout, and a file too large to be a query is left behind rather than read on every load.
TEST_F(Fetch, RepositoryQueriesAreCopiedOnlyAsBoundedFiles) {
  auto repo = dir_ / "repo";
  spit(dir_ / "secret", "private\n");
  spit(repo / "src/parser.c", "int tree_sitter_demo(void) { return 14; }\n");
  spit(repo / "queries/locals.scm", "(identifier) @local.reference\n");
  spit(repo / "queries/textobjects.scm", std::string(4 * 1024 * 1024 + 1, ';'));
  fs::create_symlink(dir_ / "secret", repo / "queries/highlights.scm");
  git(repo, {"init", "-q"});
  git(repo, {"add", "."});
  git(repo, {"commit", "-q", "-m", "grammar"});
  write_demo_manifest(repo, git_head(repo));
  auto r = fetch_grammar_source("demo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(home() / "queries/demo/locals.scm"), "(identifier) @local.reference\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / "queries/demo/highlights.scm")));
  EXPECT_FALSE(fs::exists(home() / "queries/demo/textobjects.scm"));

  // A query file of that size put there by other means counts as absent.
  spit(home() / "queries/demo/indents.scm", std::string(4 * 1024 * 1024 + 1, ';'));
  EXPECT_FALSE(read_queries("demo")[5].has_value());
  EXPECT_TRUE(read_queries("demo")[3].has_value());
}

// A grammar name is the tail of a C symbol and a subpath names a directory inside the checkout;
// neither can point the build (which deletes and compiles what it finds there) anywhere else.
TEST_F(Fetch, NamesAndSubpathsStayInsideTheGrammarHome) {
  spit(dir_ / "outside/src/parser.c", "int tree_sitter_demo(void) { return 14; }\n");
  struct Case {
    std::string name;
    std::string subpath;
  } cases[] = {
      {"../victim", ""},
      {"demo", "../../../outside"},
      {"demo", (dir_ / "outside").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.subpath);
    spit(home() / "victim/keep", "x");
    fs::create_directories(home() / "build/demo");  // left by an earlier, interrupted fetch
    write_manifest("[[grammar]]\nname = \"" + c.name + "\"\nsource = { git = \"file:///nowhere\", rev = \"" +
                   std::string(40, 'a') + "\"" + (c.subpath.empty() ? "" : ", subpath = \"" + c.subpath + "\"") +
                   " }\n");
    EXPECT_FALSE(fetch_grammar_source(c.name));
    EXPECT_FALSE(load_or_build(c.name));
    EXPECT_TRUE(fs::exists(home() / "victim/keep"));
    EXPECT_FALSE(fs::exists(library_path(c.name)));
  }
}

// A program started from inside another repository's tooling inherits variables that point git at
// that repository; the fetch must still work on its own checkout and leave the other one alone.
TEST_F(Fetch, InheritedGitVariablesDoNotRedirectTheCheckout) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  const std::pair<const char*, const char*> redirects[] = {
      {"GIT_DIR", "other.git"}, {"GIT_WORK_TREE", "other-tree"}, {"GIT_INDEX_FILE", "other-index"},
      {"GIT_OBJECT_DIRECTORY", "other-objects"}, {"GIT_COMMON_DIR", "other-common"}};
  for (const auto& [name, target] : redirects) env_.set(name, (dir_ / target).string());
  auto r = fetch_grammar_source("demo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(slurp(home() / "build/demo/.git/HEAD"), rev + "\n");
  for (const auto& [name, target] : redirects) EXPECT_FALSE(fs::exists(dir_ / target)) << name;
}

// A stalled git or compiler is killed at its deadline; the grammar fails with a clear error.
TEST_F(Fetch, StalledProgramsTimeOut) {
  auto repo = dir_ / "repo";
  auto rev = make_repo(repo);
  write_demo_manifest(repo, rev);
  const auto saved = program_deadlines();
  set_program_deadlines({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  struct Case {
    const char* git_fetch;  // what the git wrapper does for "fetch"
    const char* cc;         // the compiler's script
    const char* message;
  } cases[] = {
      {"exec sleep 30", "exec cc \"$@\"", "git failed: git fetch timed out after 300 ms"},
      {"exec /usr/bin/git \"$@\"", "exec sleep 30", "compile failed: compiler timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove_all(home() / "build/demo");
    write_script(bin_ / "git", std::string("#!/bin/sh\nif [ \"$1\" = fetch ]; then ") + c.git_fetch +
                                   "; fi\nexec /usr/bin/git \"$@\"\n");
    write_script(bin_ / "slowcc", std::string("#!/bin/sh\n") + c.cc + "\n");
    env_.set("CC", "slowcc");
    auto r = fetch_grammar_source("demo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  set_program_deadlines(saved);
  EXPECT_EQ(program_deadlines().git, std::chrono::seconds(120));
  EXPECT_EQ(program_deadlines().compile, std::chrono::seconds(300));
}

}  // namespace
