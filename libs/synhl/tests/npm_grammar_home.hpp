#pragma once
// Real grammars for tests and benchmarks: npm grammar sources made into local git repositories
// (pinned by commit), listed in the manifest of a grammar home under a temporary HOME, and built and
// loaded through the registry.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/siphash.hpp"
#include "synhl/grammar.hpp"
#include "synhl/registry.hpp"

namespace synhl_test {

struct NpmGrammar {
  std::string name;     // grammar name
  std::string package;  // under node_modules
  std::string subpath;  // directory of the package that holds src/ ("" for the package itself)
};

inline const std::vector<NpmGrammar>& all_npm_grammars() {
  static const std::vector<NpmGrammar> g = {
      {"json", "tree-sitter-json", ""},
      {"toml", "@tree-sitter-grammars/tree-sitter-toml", ""},
      {"css", "tree-sitter-css", ""},
      {"lua", "@tree-sitter-grammars/tree-sitter-lua", ""},
      {"go", "tree-sitter-go", ""},
      {"python", "tree-sitter-python", ""},
      {"bash", "tree-sitter-bash", ""},
      {"c", "tree-sitter-c", ""},
      {"yaml", "@tree-sitter-grammars/tree-sitter-yaml", ""},
      {"html", "tree-sitter-html", ""},
      {"xml", "@tree-sitter-grammars/tree-sitter-xml", "xml"},
      {"hcl", "@tree-sitter-grammars/tree-sitter-hcl", ""},
      {"zig", "@tree-sitter-grammars/tree-sitter-zig", ""},
      {"sql", "@derekstride/tree-sitter-sql", ""},
      {"markdown", "@tree-sitter-grammars/tree-sitter-markdown", "tree-sitter-markdown"},
      {"markdown_inline", "@tree-sitter-grammars/tree-sitter-markdown", "tree-sitter-markdown-inline"},
      {"rust", "tree-sitter-rust", ""},
      {"javascript", "tree-sitter-javascript", ""},
  };
  return g;
}

inline bool run_git(const std::filesystem::path& dir, const std::vector<std::string>& args, std::string* out = nullptr) {
  auto r = common::process::Command("git").args(args).current_dir(dir)
               .env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.invalid")
               .env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.invalid")
               .stdout_to(common::process::Stdio::Piped).stderr_to(common::process::Stdio::Piped).output();
  if (!r || !r->status.success()) return false;
  if (out) out->assign(r->out.begin(), r->out.end());
  return true;
}

// A temporary HOME whose seeded grammar home lists the named npm grammars as file:// repositories.
// Restores HOME and removes the directory when it ends.
class NpmGrammarHome {
public:
  explicit NpmGrammarHome(const std::vector<std::string>& names) {
    char tmpl[] = "/tmp/synhl-grammars-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);
    if (!synhl::grammar::seed_grammar_home()) return;
    std::string manifest;
    for (const auto& g : all_npm_grammars()) {
      if (std::find(names.begin(), names.end(), g.name) == names.end()) continue;
      namespace fs = std::filesystem;
      fs::path pkg = fs::path(SYNHL_NPM_MODULES) / g.package;
      fs::path repo = dir_ / "repos" / g.name;
      fs::create_directories(repo);
      // The package's grammar directories, with the shared sources their scanners include.
      for (const char* d : {"src", "queries", "common"})
        if (fs::exists(pkg / d)) fs::copy(pkg / d, repo / d, fs::copy_options::recursive);
      if (!g.subpath.empty()) {
        fs::create_directories(repo / g.subpath);
        for (const char* d : {"src", "queries"})
          if (fs::exists(pkg / g.subpath / d))
            fs::copy(pkg / g.subpath / d, repo / g.subpath / d, fs::copy_options::recursive);
      }
      std::string head;
      if (!run_git(repo, {"init", "-q"}) || !run_git(repo, {"add", "."}) ||
          !run_git(repo, {"commit", "-q", "-m", "sources"}) || !run_git(repo, {"rev-parse", "HEAD"}, &head))
        return;
      manifest += "[[grammar]]\nname = \"" + g.name + "\"\nsource = { git = \"file://" + repo.string() +
                  "\", rev = \"" + head.substr(0, 40) + "\"" +
                  (g.subpath.empty() ? "" : ", subpath = \"" + g.subpath + "\"") + " }\n";
    }
    std::ofstream(dir_ / ".quen/grammars.toml") << manifest;
    ok_ = true;
  }
  ~NpmGrammarHome() {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  NpmGrammarHome(const NpmGrammarHome&) = delete;
  NpmGrammarHome& operator=(const NpmGrammarHome&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Builds and loads the grammars through the registry, four at a time; the first failure's text.
  // With `cache`, a library built earlier from the same pinned sources is placed in the grammar home
  // first (so each test process need not compile again), and a new build is stored there.
  std::string load(const std::vector<std::string>& names, const std::filesystem::path& cache = {}) {
    namespace fs = std::filesystem;
    std::string lock_text;
    {
      std::ifstream in(fs::path(SYNHL_NPM_MODULES) / "../package-lock.json", std::ios::binary);
      lock_text.assign(std::istreambuf_iterator<char>(in), {});
    }
    common::siphash::SipHasher13 h;
    h.write(lock_text);
    std::string key = std::to_string(h.finish());
    std::vector<std::future<std::string>> jobs;
    std::string failure;
    for (std::size_t i = 0; i < names.size(); ++i) {
      jobs.push_back(std::async(std::launch::async, [name = names[i], cache, key] {
        std::error_code ec;
        fs::path cached = cache.empty() ? fs::path() : cache / (name + "-" + key + ".so");
        fs::path lib = synhl::grammar::library_path(name);
        if (!cached.empty() && fs::exists(cached, ec)) {
          fs::create_directories(lib.parent_path(), ec);
          fs::copy_file(cached, lib, fs::copy_options::overwrite_existing, ec);
        }
        auto r = synhl::grammar::ensure_loaded(name);
        if (r && !cached.empty() && !fs::exists(cached, ec)) {
          fs::create_directories(cache, ec);
          fs::path tmp = cached;
          tmp += "." + std::to_string(::getpid());
          if (fs::copy_file(lib, tmp, ec)) fs::rename(tmp, cached, ec);
        }
        return r ? std::string() : name + ": " + r.error().message();
      }));
      if (jobs.size() == 4 || i + 1 == names.size()) {
        for (auto& j : jobs)
          if (auto f = j.get(); !f.empty() && failure.empty()) failure = f;
        jobs.clear();
      }
    }
    return failure;
  }

private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
  bool ok_ = false;
};

}  // namespace synhl_test
