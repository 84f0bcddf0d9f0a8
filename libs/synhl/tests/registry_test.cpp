// The registry and the maintenance operations, in a process of their own: the registry is
// process-wide and keeps what it loaded until the process ends, so the cases run in order.
#include "synhl/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "loglib/testing.hpp"

#include "files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace synhl::grammar;
using synhl::lang::Language;
using synhl_test::slurp;
using synhl_test::spit;
using std::chrono::seconds;

constexpr auto kNoEvent = std::chrono::milliseconds(300);
constexpr auto kEvent = std::chrono::seconds(120);

// One temporary HOME for the whole program. git is pointed at a closed local port, so nothing here
// reaches the network even on a machine that could.
class Home : public ::testing::Environment {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/synhl-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", "http.proxy", 1);
    ::setenv("GIT_CONFIG_VALUE_0", "http://127.0.0.1:9", 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  static inline fs::path dir;
};

[[maybe_unused]] ::testing::Environment* const kHome = ::testing::AddGlobalTestEnvironment(new Home);

fs::path home() { return Home::dir / ".quen"; }

// A local grammar source named `name` made of the npm json grammar (its entry point renamed), so any
// grammar name builds in a second from a path source.
fs::path json_source(const std::string& name) {
  auto dir = Home::dir / ("src-" + name);
  auto src = slurp(fs::path(SYNHL_NPM_MODULES) / "tree-sitter-json/src/parser.c");
  src = std::regex_replace(src, std::regex("tree_sitter_json\\("), "tree_sitter_" + name + "(");
  spit(dir / "src/parser.c", src);
  fs::copy(fs::path(SYNHL_NPM_MODULES) / "tree-sitter-json/src/tree_sitter", dir / "src/tree_sitter",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dir;
}

std::string entry(const std::string& name, const fs::path& source) {
  return "[[grammar]]\nname = \"" + name + "\"\nsource = { path = \"" + source.string() + "\" }\n\n";
}

// Replaces the seeded query files of `name` with one that compiles against the json language.
void json_queries(const std::string& name) {
  for (const char* kind : {"highlights", "textobjects", "symbols", "locals", "injections", "indents"}) {
    auto p = home() / "queries" / name / (std::string(kind) + ".scm");
    if (fs::exists(p)) spit(p, "(string) @string\n");
  }
}

std::vector<std::string> events_text(const common::ChannelPtr<GrammarEvent>& rx, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto e = rx->recv_for(kEvent);
    if (!e) break;
    out.push_back(e->kind == GrammarEvent::Kind::Loaded ? "Loaded(" + std::string(e->language.name()) + ")"
                                                        : "Failed(" + e->grammar + ", " + e->error + ")");
  }
  return out;
}

TEST(Registry, LanguagesWithoutGrammarDoNothing) {
  for (Language l : {Language::Plain, Language::JsonLines, Language::Csv, Language::Tsv, Language::Log}) {
    request_load(l);
    EXPECT_FALSE(is_loaded(l));
    EXPECT_FALSE(loaded(l));
    EXPECT_FALSE(finish_blocking_load(l));
    EXPECT_FALSE(ensure_for_test(l));
  }
}

TEST(Registry, ToolReportsAndRefusesBadUsage) {
  auto run = [](std::vector<std::string> args) {
    auto r = common::process::Command(SYNHL_GRAMMAR).args(args).env("HOME", (Home::dir / "tool").string())
                 .stdout_to(common::process::Stdio::Piped).stderr_to(common::process::Stdio::Piped).output();
    EXPECT_TRUE(r);
    return std::make_pair(r->status.exited ? r->status.code : -1, std::string(r->out.begin(), r->out.end()));
  };
  auto [code, out] = run({"report"});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(out.starts_with("grammar ")) << out;
  EXPECT_NE(out.find("\nrust "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25);
  EXPECT_NE(out.find(" not built\n"), std::string::npos) << out;
  EXPECT_EQ(run({"load", "no_such_grammar"}), std::make_pair(1, std::string("failed  no_such_grammar: no manifest entry\n")));
  EXPECT_EQ(run({"bogus"}).first, 2);
  EXPECT_EQ(run({}).first, 2);
}

TEST(Registry, MaintenanceOffline) {
  // A fresh home with the seeded manifest and no network: everything but the local "fl" fails in git.
  auto report = grammar_report();
  ASSERT_EQ(report.size(), 24u);
  EXPECT_EQ(report.front().grammar, "rust");
  EXPECT_EQ(report.back().grammar, "rust_format_args");
  for (const auto& r : report) {
    EXPECT_EQ(std::get<std::string>(r.abi), "not built") << r.grammar;
    for (auto k : {QueryKind::Highlights, QueryKind::Textobjects, QueryKind::Symbols, QueryKind::Locals,
                   QueryKind::Injections, QueryKind::Indents})
      EXPECT_EQ(r.status(k).kind, QueryStatus::Kind::Absent) << r.grammar;
  }
  EXPECT_EQ(grammar_list(), (std::vector<std::string>{
                                "rust", "python", "zig", "javascript", "json", "toml", "markdown", "markdown_inline",
                                "css", "html", "xml", "bash", "nu", "c", "lua", "sql", "hcl", "go", "yaml",
                                "dockerfile", "just", "diff", "fl", "rust_format_args"}));

  auto all = load_all();
  EXPECT_TRUE(all.loaded.empty());
  ASSERT_EQ(all.failed.size(), 24u);
  for (const auto& [name, error] : all.failed) {
    if (name == "fl") continue;
    EXPECT_TRUE(error.starts_with("git failed: ")) << name << ": " << error;
  }
  EXPECT_EQ(all.failed[22].first, "fl");
  EXPECT_FALSE(is_loaded(Language::Rust));
}

TEST(Registry, BackgroundLoadsEventsAndRetryWait) {
  auto clock = std::make_shared<common::ManualClock>();
  set_retry_clock(clock);
  auto rx = common::make_channel<GrammarEvent>();

  // Before init nothing starts.
  request_load(Language::Json);
  EXPECT_FALSE(rx->recv_for(kNoEvent));

  init(rx);
  spit(home() / "grammars.toml",
       entry("json", json_source("json")) + entry("javascript", json_source("javascript")));
  json_queries("javascript");

  // TypeScript shares the javascript grammar: one load, an event for each of its languages.
  request_load(Language::TypeScript);
  request_load(Language::TypeScript);  // already loading: nothing more
  EXPECT_EQ(events_text(rx, 2), (std::vector<std::string>{"Loaded(javascript)", "Loaded(typescript)"}));
  EXPECT_FALSE(rx->recv_for(kNoEvent));
  EXPECT_TRUE(is_loaded(Language::JavaScript));
  EXPECT_TRUE(is_loaded(Language::TypeScript));
  auto js = loaded(Language::TypeScript);
  ASSERT_TRUE(js);
  EXPECT_NE(js->language, nullptr);
  EXPECT_EQ(js->queries[0], "(string) @string\n");

  // A blocking load meets a background load of the same grammar and waits for it.
  request_load(Language::Json);
  EXPECT_TRUE(finish_blocking_load(Language::Json));
  EXPECT_TRUE(is_loaded(Language::Json));
  EXPECT_EQ(events_text(rx, 1), (std::vector<std::string>{"Loaded(json)"}));
  EXPECT_FALSE(rx->recv_for(kNoEvent));

  // A failing grammar: one warn entry, one Failed event.
  loglib::testing::LogCapture log;
  request_load(Language::Rust);
  EXPECT_EQ(events_text(rx, 1), (std::vector<std::string>{"Failed(rust, no manifest entry)"}));
  auto warned = log.with_message("grammar load failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("\"function\":\"{{closure}}\""), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("\"payload\":{\"error\":\"no manifest entry\",\"grammar\":\"rust\"}"), std::string::npos)
      << warned[0];
  EXPECT_FALSE(is_loaded(Language::Rust));

  // Then the background retries wait: 30 s, then 60 s.
  request_load(Language::Rust);
  EXPECT_FALSE(rx->recv_for(kNoEvent));
  clock->advance(seconds(29));
  request_load(Language::Rust);
  EXPECT_FALSE(rx->recv_for(kNoEvent));
  clock->advance(seconds(1));
  request_load(Language::Rust);
  EXPECT_EQ(events_text(rx, 1).size(), 1u);
  clock->advance(seconds(59));
  request_load(Language::Rust);
  EXPECT_FALSE(rx->recv_for(kNoEvent));
  clock->advance(seconds(1));
  request_load(Language::Rust);
  EXPECT_EQ(events_text(rx, 1).size(), 1u);

  // An explicit load ignores the wait, and a success clears it.
  auto manifest = slurp(home() / "grammars.toml");
  spit(home() / "grammars.toml", manifest + entry("rust", json_source("rust")));
  json_queries("rust");
  EXPECT_TRUE(finish_blocking_load(Language::Rust));
  EXPECT_EQ(events_text(rx, 1), (std::vector<std::string>{"Loaded(rust)"}));
  set_retry_clock(nullptr);
}

TEST(Registry, LoadAllWaitsForALoadUnderWay) {
  // A slow compiler that counts its runs: load_all must wait for the background build of python,
  // never start a second one on the same checkout.
  auto cc = Home::dir / "slow-cc";
  spit(cc, "#!/bin/sh\ncase \"$*\" in *src-python*) echo run >> " + (Home::dir / "cc-runs").string() +
                ";; esac\nsleep 2\nexec cc \"$@\"\n");
  fs::permissions(cc, fs::perms::owner_all);
  ::setenv("CC", cc.c_str(), 1);
  auto rx = common::make_channel<GrammarEvent>();
  init(rx);
  // rust, listed before python, is left to the seeded entry, which fails at once offline.
  spit(home() / "grammars.toml", entry("python", json_source("python")));
  json_queries("python");

  request_load(Language::Python);
  auto all = load_all();
  ::unsetenv("CC");
  EXPECT_NE(std::find(all.loaded.begin(), all.loaded.end(), "python"), all.loaded.end());
  EXPECT_EQ(slurp(Home::dir / "cc-runs"), "run\n");
  EXPECT_EQ(events_text(rx, 1), (std::vector<std::string>{"Loaded(python)"}));
}

TEST(Registry, RebuildRetiresLoadedGrammars) {
  // Languages handed out before a rebuild keep working; a grammar that no longer builds is not loaded.
  auto before = loaded(Language::Json);
  ASSERT_TRUE(before);
  spit(home() / "grammars.toml",
       entry("json", json_source("json")) + entry("javascript", json_source("javascript")) +
           "[[grammar]]\nname = \"rust\"\nsource = { path = \"" + (Home::dir / "gone").string() + "\" }\n\n");
  auto rebuilt = rebuild_all();
  EXPECT_EQ(rebuilt.loaded, (std::vector<std::string>{"javascript", "json"}));
  EXPECT_EQ(rebuilt.failed.size(), 22u);
  EXPECT_FALSE(is_loaded(Language::Python));
  EXPECT_FALSE(is_loaded(Language::Rust));
  EXPECT_TRUE(is_loaded(Language::Json));

  auto parser = make_parser("json", before->language);
  ASSERT_TRUE(parser);
  auto tree = synhl::ts::parse(parser->get(), "{\"a\": [1, 2]}");
  EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get())));

  // The report: built grammars show their ABI and query verdicts; kinds without a file are absent.
  auto report = grammar_report();
  ASSERT_EQ(report.size(), 24u);
  const auto& json = report[4];
  ASSERT_EQ(json.grammar, "json");
  EXPECT_EQ(std::get<std::uint32_t>(json.abi), ts_language_abi_version(before->language));
  EXPECT_EQ(json.highlights.kind, QueryStatus::Kind::Valid);
  EXPECT_GT(json.highlights.patterns, 0u);
  EXPECT_EQ(json.indents.kind, QueryStatus::Kind::Absent);
  EXPECT_EQ(std::get<std::string>(report[0].abi), "not built");

  // A broken query file of a built grammar is Invalid, not an error of the report.
  spit(home() / "queries/javascript/locals.scm", "(no_such_node) @x\n");
  EXPECT_EQ(grammar_report()[3].locals.kind, QueryStatus::Kind::Invalid);
}

}  // namespace

