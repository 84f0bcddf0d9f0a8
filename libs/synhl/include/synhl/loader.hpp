#pragma once
// Opening a compiled grammar and reading its query files.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "synhl/grammar.hpp"

struct TSLanguage;

namespace synhl::grammar {

// An open grammar library and the language it exports. The language is valid while the library is
// open; releasing this releases the language, then closes the library.
class GrammarLibrary {
public:
  GrammarLibrary(void* handle, const TSLanguage* language) : handle_(handle), language_(language) {}
  GrammarLibrary(GrammarLibrary&& o) noexcept;
  GrammarLibrary& operator=(GrammarLibrary&& o) noexcept;
  GrammarLibrary(const GrammarLibrary&) = delete;
  GrammarLibrary& operator=(const GrammarLibrary&) = delete;
  ~GrammarLibrary();

  const TSLanguage* language() const { return language_; }

private:
  void reset();
  void* handle_ = nullptr;
  const TSLanguage* language_ = nullptr;
};

// The six query texts, indexed by QueryKind, after "inherits" resolution; absent without a file.
using QuerySources = std::array<std::optional<std::string>, 6>;

std::expected<GrammarLibrary, GrammarError> load_library(std::string_view grammar_name,
                                                         const std::filesystem::path& path);
std::expected<void, GrammarError> check_parser(const TSLanguage* language);
std::optional<std::string> read_query(const std::filesystem::path& queries_dir, std::string_view grammar_name,
                                      QueryKind kind, std::set<std::string, std::less<>>& visited);
QuerySources read_queries(std::string_view grammar_name);
struct LoadedGrammar {
  GrammarLibrary library;
  QuerySources queries;
};
// Builds the grammar when its library is missing or (for a local source) stale, opens it and
// validates its queries, rebuilding once after a load or query failure. Blocking.
std::expected<LoadedGrammar, GrammarError> load_or_build(std::string_view grammar_name);

std::expected<void, GrammarError> validate_queries(const TSLanguage* language, const QuerySources& sources);

}  // namespace synhl::grammar
