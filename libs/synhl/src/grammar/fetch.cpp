#include <atomic>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/durable.hpp"
#include "common/process.hpp"
#include "encoding/utf8.hpp"
#include "grammar/files.hpp"
#include "synhl/grammar.hpp"

namespace synhl::grammar {
namespace {

namespace fs = std::filesystem;

std::map<std::string, BuildStage, std::less<>>& stages() {
  static auto* m = new std::map<std::string, BuildStage, std::less<>>();
  return *m;
}

std::string_view trim_space(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimmed_lossy(const std::vector<std::uint8_t>& bytes) {
  return std::string(trim_space(encoding::utf8::lossy(std::span<const std::uint8_t>(bytes))));
}

std::atomic<std::int64_t> g_git_deadline_ms{ProgramDeadlines{}.git.count()};
std::atomic<std::int64_t> g_compile_deadline_ms{ProgramDeadlines{}.compile.count()};

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

bool is_timeout(const std::error_code& ec) { return ec == std::make_error_code(std::errc::timed_out); }

std::string compiler() {
  const char* cc = std::getenv("CC");
  if (cc != nullptr && encoding::utf8::is_valid(cc)) return cc;
  return "cc";
}

// Copies the repository's own .scm files when the grammar has no highlights query yet. Best effort:
// a failure here never fails the build.
void copy_repository_queries(const fs::path& home, std::string_view name, const fs::path& root,
                             const std::optional<std::string>& subpath) {
  std::error_code ec;
  auto dest = home / "queries" / std::string(name);
  if (fs::exists(dest / "highlights.scm", ec)) return;
  std::vector<fs::path> candidates{root / "queries"};
  if (subpath) candidates.push_back(root / *subpath / "queries");
  for (const auto& c : candidates) {
    if (!fs::is_directory(c, ec)) continue;
    fs::create_directories(dest, ec);
    if (ec) return;
    for (const auto& entry : fs::directory_iterator(c, ec)) {
      if (entry.path().extension() != ".scm") continue;
      // Only regular files of the checkout itself: a link could point anywhere on this machine.
      std::error_code stat_ec;
      if (!entry.is_regular_file(stat_ec) || entry.is_symlink(stat_ec)) continue;
      if (auto size = entry.file_size(stat_ec); stat_ec || size > detail::kMaxQueryFileBytes) continue;
      std::error_code copy_ec;
      fs::copy_file(entry.path(), dest / entry.path().filename(), fs::copy_options::overwrite_existing, copy_ec);
    }
    return;
  }
}

}  // namespace

std::mutex& registry_lock() {
  static auto* m = new std::mutex();
  return *m;
}

void set_build_stage(std::string_view grammar_name, BuildStage stage) {
  std::lock_guard lock(registry_lock());
  stages().insert_or_assign(std::string(grammar_name), stage);
}

void clear_build_stage_locked(std::string_view grammar_name) {
  if (auto it = stages().find(grammar_name); it != stages().end()) stages().erase(it);
}

std::vector<std::pair<std::string, BuildStage>> build_stages() {
  std::lock_guard lock(registry_lock());
  return {stages().begin(), stages().end()};
}

void set_program_deadlines(ProgramDeadlines deadlines) {
  g_git_deadline_ms.store(deadlines.git.count());
  g_compile_deadline_ms.store(deadlines.compile.count());
}

ProgramDeadlines program_deadlines() {
  return {std::chrono::milliseconds(g_git_deadline_ms.load()), std::chrono::milliseconds(g_compile_deadline_ms.load())};
}

namespace {

// A full object id (SHA-1 or SHA-256) names one commit whatever the server's refs say; anything
// else (a branch, a tag, an abbreviated id) is resolved by the server.
bool is_full_commit_id(std::string_view rev) {
  if (rev.size() != 40 && rev.size() != 64) return false;
  for (char c : rev)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool same_commit_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<void, GrammarError> run_git(const fs::path& directory, const std::vector<std::string>& arguments) {
  const auto deadline = program_deadlines().git;
  auto out = common::process::Command("git")
                 .args(arguments)
                 .current_dir(directory)
                 // A manifest URL may otherwise name a transport helper or a command ("ext::") that git
                 // runs; this list overrides any configuration that allows them.
                 .env("GIT_ALLOW_PROTOCOL", "https:http:ssh:git:file")
                 // Variables inherited from a caller working in another repository would point the
                 // init, fetch and checkout at that repository and its work tree.
                 .env("GIT_DIR", ".git")
                 .env("GIT_WORK_TREE", ".")
                 .env("GIT_INDEX_FILE", ".git/index")
                 .env("GIT_OBJECT_DIRECTORY", ".git/objects")
                 .env("GIT_COMMON_DIR", ".git")
                 .stdout_to(common::process::Stdio::Piped)
                 .stderr_to(common::process::Stdio::Piped)
                 .deadline(deadline)
                 .output();
  if (!out && is_timeout(out.error()))
    return std::unexpected(GrammarError::git(fmt::format("git {} timed out after {}", arguments.empty() ? "" : arguments[0],
                                                         duration_text(deadline))));
  if (!out) return std::unexpected(GrammarError::git("failed to run git: " + out.error().message()));
  if (!out->status.success()) return std::unexpected(GrammarError::git(trimmed_lossy(out->err)));
  return {};
}

std::expected<void, GrammarError> fetch_grammar_source(std::string_view grammar_name) {
  auto source = parse_grammar_manifest(grammar_name);
  if (!source) return std::unexpected(source.error());
  const auto home = grammar_home();
  const auto& subpath =
      std::visit([](const auto& s) -> const std::optional<std::string>& { return s.subpath; }, *source);
  fs::path root = std::holds_alternative<PathSource>(*source) ? std::get<PathSource>(*source).path
                                                              : home / "build" / std::string(grammar_name);
  fs::path src_dir = subpath ? root / *subpath / "src" : root / "src";
  fs::path parser = src_dir / "parser.c";
  std::error_code ec;

  if (std::holds_alternative<PathSource>(*source)) {
    if (!fs::exists(parser, ec))
      return std::unexpected(GrammarError::compile("local grammar source has no " + parser.string()));
  } else {
    const auto& git = std::get<GitSource>(*source);
    set_build_stage(grammar_name, BuildStage::Fetching);
    // The sources built are those of the pinned checkout, never a directory outside it.
    if (subpath) {
      const fs::path sub(*subpath);
      bool leaves = sub.has_root_path();
      for (const auto& part : sub) leaves |= part == "..";
      if (leaves) return std::unexpected(GrammarError::git("manifest subpath leaves the checkout: " + *subpath));
    }
    // A checkout someone else could have put or changed would be compiled and then loaded.
    for (const auto& dir : {home, home / "build", root})
      if (auto own = detail::make_dir_private(dir); !own) return std::unexpected(GrammarError::git(own.error()));
    // A value starting with "-" would reach git as an option.
    for (const auto* value : {&git.url, git.rev ? &*git.rev : nullptr})
      if (value != nullptr && value->starts_with('-'))
        return std::unexpected(GrammarError::git("manifest value begins with '-': " + *value));
    // Checked before an existing checkout is reused too: such an entry never builds.
    if (git.rev && !is_full_commit_id(*git.rev))
      return std::unexpected(GrammarError::git("manifest rev is not a full commit id: " + *git.rev));
    if (!fs::exists(parser, ec)) {
      if (fs::exists(root, ec)) {
        fs::remove_all(root, ec);
        if (ec) return std::unexpected(GrammarError::git(ec.message()));
      }
      fs::create_directories(root, ec);
      if (ec) return std::unexpected(GrammarError::git(ec.message()));
      if (auto r = run_git(root, {"init", "-q"}); !r) return r;
      if (auto r = run_git(root, {"remote", "add", "origin", git.url}); !r) return r;
      if (!git.rev) {
        if (auto r = run_git(root, {"fetch", "-q", "--depth", "1", "origin", "HEAD"}); !r) return r;
        if (auto r = run_git(root, {"checkout", "-q", "FETCH_HEAD"}); !r) return r;
      } else {
        if (!run_git(root, {"fetch", "-q", "--depth", "1", "origin", *git.rev}))
          if (auto r = run_git(root, {"fetch", "-q", "origin"}); !r) return r;
        if (auto r = run_git(root, {"checkout", "-q", *git.rev}); !r) return r;
        // The checkout is reused by later builds, so it must hold the pinned commit and nothing else.
        // A checkout of a commit id leaves HEAD detached, holding that id.
        auto head = detail::read_text(root / ".git" / "HEAD");
        if (!head || !same_commit_id(trim_space(*head), *git.rev)) {
          fs::remove_all(root, ec);
          return std::unexpected(GrammarError::git("checkout is not at the pinned commit " + *git.rev));
        }
      }
      if (!fs::exists(parser, ec)) return std::unexpected(GrammarError::no_parser_source());
    }
  }

  set_build_stage(grammar_name, BuildStage::Compiling);
  fs::create_directories(home / "grammars", ec);
  if (ec) return std::unexpected(GrammarError::compile(ec.message()));
  for (const auto& dir : {home, home / "grammars"})
    if (auto own = detail::make_dir_private(dir); !own) return std::unexpected(GrammarError::compile(own.error()));
  // The compiler writes the library in place; until it has finished, a marker beside it says the
  // file is unfinished, so a load never opens what a failed, killed or interrupted compile left.
  const auto library = library_path(grammar_name);
  const auto marker = unfinished_build_marker(grammar_name);
  if (auto marked = detail::write_replace(marker, ""); !marked)
    return std::unexpected(GrammarError::compile(marked.error()));
  auto failed = [&](std::string text) {
    // The marker stays: a compiler process that outlives the kill may still write the library.
    fs::remove(library, ec);
    return std::unexpected(GrammarError::compile(std::move(text)));
  };
  common::process::Command cc(compiler());
  // Relative paths get "./" so none can be taken for an option.
  using common::process::path_arg;
  cc.args({"-shared", "-fPIC", "-O2", "-I", path_arg(src_dir), path_arg(parser)});
  if (fs::exists(src_dir / "scanner.c", ec)) {
    cc.arg(path_arg(src_dir / "scanner.c"));
  } else if (fs::exists(src_dir / "scanner.cc", ec)) {
    cc.arg(path_arg(src_dir / "scanner.cc")).arg("-lstdc++");
  }
  cc.arg("-o").arg(path_arg(library));
  const auto deadline = program_deadlines().compile;
  auto out = cc.stdout_to(common::process::Stdio::Piped)
                 .stderr_to(common::process::Stdio::Piped)
                 .deadline(deadline)
                 .output();
  if (!out && is_timeout(out.error())) return failed("compiler timed out after " + duration_text(deadline));
  if (!out) return failed("failed to run compiler: " + out.error().message());
  if (!out->status.success()) return failed(trimmed_lossy(out->err));
  // Whatever the umask, a library only this user can change (a load refuses any other).
  fs::permissions(library, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  if (ec) return failed(ec.message());
  // On disk before the marker goes, so a power loss cannot leave an unmarked, unwritten library.
  if (auto synced = common::sync_to_disk(library); !synced) return failed(synced.error().message());
  if (!fs::remove(marker, ec) && ec) return failed(ec.message());

  copy_repository_queries(home, grammar_name, root, subpath);
  return {};
}

}  // namespace synhl::grammar
