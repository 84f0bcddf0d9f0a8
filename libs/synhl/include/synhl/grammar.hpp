#pragma once
// The grammar home: where grammar sources, compiled grammars and query files live, the manifest
// that says where each grammar comes from, and seeding of the defaults.
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>
#include <vector>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace synhl::grammar {

// The six query kinds, in their fixed order.
enum class QueryKind : std::uint8_t { Highlights, Textobjects, Symbols, Locals, Injections, Indents };
std::string_view query_kind_name(QueryKind kind);

class GrammarError {
public:
  enum class Kind : std::uint8_t {
    NotBuilt, LoadFailed, MissingSymbol, AbiUnsupported, NoManifestEntry, Git, NoParserSource, Compile,
    ParserInit, InvalidQuery,
  };

  static GrammarError not_built() { return GrammarError(Kind::NotBuilt); }
  static GrammarError load_failed(std::string t) { return GrammarError(Kind::LoadFailed, std::move(t)); }
  static GrammarError missing_symbol(std::string t) { return GrammarError(Kind::MissingSymbol, std::move(t)); }
  static GrammarError abi_unsupported(std::uint32_t abi) {
    GrammarError e(Kind::AbiUnsupported);
    e.abi_ = abi;
    return e;
  }
  static GrammarError no_manifest_entry() { return GrammarError(Kind::NoManifestEntry); }
  static GrammarError git(std::string t) { return GrammarError(Kind::Git, std::move(t)); }
  static GrammarError no_parser_source() { return GrammarError(Kind::NoParserSource); }
  static GrammarError compile(std::string t) { return GrammarError(Kind::Compile, std::move(t)); }
  static GrammarError parser_init(std::string t) { return GrammarError(Kind::ParserInit, std::move(t)); }
  static GrammarError invalid_query(QueryKind kind, std::string message) {
    GrammarError e(Kind::InvalidQuery, std::move(message));
    e.query_kind_ = kind;
    return e;
  }

  Kind kind() const { return kind_; }
  // The variant's own text (for InvalidQuery, the message).
  const std::string& text() const { return text_; }
  std::uint32_t abi() const { return abi_; }
  QueryKind query_kind() const { return query_kind_; }
  std::string message() const;
  friend bool operator==(const GrammarError&, const GrammarError&) = default;

private:
  explicit GrammarError(Kind k, std::string t = {}) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::uint32_t abi_ = 0;
  QueryKind query_kind_ = QueryKind::Highlights;
};

struct GitSource {
  std::string url;
  std::optional<std::string> rev;
  std::optional<std::string> subpath;
  friend bool operator==(const GitSource&, const GitSource&) = default;
};
struct PathSource {
  std::filesystem::path path;
  std::optional<std::string> subpath;
  friend bool operator==(const PathSource&, const PathSource&) = default;
};
using GrammarSource = std::variant<GitSource, PathSource>;

// $HOME/.quen, or ".quen" relative to the working directory when HOME is unset or empty.
// Resolved on every call.
std::filesystem::path grammar_home();
// Replaces ".quen"; only the first call has an effect.
void set_home_dir_name(std::string name);
// grammars/<name>.so under the grammar home.
std::filesystem::path library_path(std::string_view grammar_name);
// Present beside the library from the start of its compile until the compile has succeeded; a
// library with this marker is unfinished and never opened.
std::filesystem::path unfinished_build_marker(std::string_view grammar_name);

// Whether `name` can name a grammar: the tail of the C symbol "tree_sitter_<name>" (letters, digits
// and '_'), so also a plain file name under the grammar home.
bool is_grammar_name(std::string_view name);
// Reads the manifest anew and finds the first entry named `grammar_name`; a name that cannot name
// a grammar has no entry.
std::expected<GrammarSource, GrammarError> parse_grammar_manifest(std::string_view grammar_name);

// 64-bit FNV-1a as 16 lowercase hex digits.
std::string seed_fingerprint(std::string_view bytes);

struct SeedQuery {
  std::string_view relative_path;  // "<dir>/<kind>.scm"
  std::string_view content;
};
// The 57 seeded query files, in seeding order.
std::span<const SeedQuery> seed_queries();
std::string_view seed_manifest();

// Creates the home, writes or extends the manifest and writes or refreshes the seeded query files
// without touching files the user has edited. The error is the first failure's text.
std::expected<void, std::string> seed_grammar_home();
std::filesystem::path seed_hash_path(const std::filesystem::path& queries_dir, std::string_view relative_path);
std::expected<void, std::string> record_seed_hash(const std::filesystem::path& queries_dir,
                                                  std::string_view relative_path, std::string_view content);

// How far a grammar's load has got, recorded under its name while the load runs.
enum class BuildStage : std::uint8_t { Fetching = 0, Compiling = 1, Loading = 2 };
// The registry's one lock; it guards the stage record and the registry. Held only for map work,
// never while git, the compiler or the dynamic loader run.
std::mutex& registry_lock();
void set_build_stage(std::string_view grammar_name, BuildStage stage);
// The caller holds registry_lock().
void clear_build_stage_locked(std::string_view grammar_name);
std::vector<std::pair<std::string, BuildStage>> build_stages();

// How long one git command and one compiler run may take before they are killed and the build
// fails with a "timed out" error (retried later like any failed load).
struct ProgramDeadlines {
  std::chrono::milliseconds git{std::chrono::seconds(120)};
  std::chrono::milliseconds compile{std::chrono::seconds(300)};
};
// Process-wide; tests shorten them.
void set_program_deadlines(ProgramDeadlines deadlines);
ProgramDeadlines program_deadlines();

// Runs git with `arguments` in `directory`, capturing its output, within the git deadline.
std::expected<void, GrammarError> run_git(const std::filesystem::path& directory,
                                          const std::vector<std::string>& arguments);
// Fetches (for a git source) and compiles the grammar into library_path(grammar_name), and copies
// the repository's query files when none are there yet.
std::expected<void, GrammarError> fetch_grammar_source(std::string_view grammar_name);

}  // namespace synhl::grammar
