/*
 * Works out where the grammar files live and what the manifest there says about a grammar. Paths
 * start from grammar_home, which joins HOME with a directory name that can be replaced once; the
 * library and build marker paths are derived from it on each call. parse_grammar_manifest checks
 * the name, reads grammars.toml and turns the matching entry into a local path or a git source.
 * The wording of errors and query kinds is also kept here.
 */
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "grammar/files.hpp"
#include "synhl/grammar.hpp"

namespace synhl::grammar {
namespace {

std::mutex g_home_name_mutex;
bool g_home_name_set = false;
std::string g_home_name = ".quen";

std::string home_dir_name() {
  std::lock_guard lock(g_home_name_mutex);
  return g_home_name;
}

}  // namespace

std::string_view query_kind_name(QueryKind kind) {
  switch (kind) {
    case QueryKind::Highlights: return "highlights";
    case QueryKind::Textobjects: return "textobjects";
    case QueryKind::Symbols: return "symbols";
    case QueryKind::Locals: return "locals";
    case QueryKind::Injections: return "injections";
    case QueryKind::Indents: return "indents";
  }
  return "highlights";
}

std::string GrammarError::message() const {
  switch (kind_) {
    case Kind::NotBuilt: return "not built";
    case Kind::LoadFailed: return "dlopen failed: " + text_;
    case Kind::MissingSymbol: return "missing language symbol: " + text_;
    case Kind::AbiUnsupported: return fmt::format("grammar ABI {} outside supported 13..=15", abi_);
    case Kind::NoManifestEntry: return "no manifest entry";
    case Kind::Git: return "git failed: " + text_;
    case Kind::NoParserSource: return "grammar source has no src/parser.c";
    case Kind::Compile: return "compile failed: " + text_;
    case Kind::ParserInit: return "tree-sitter parser init failed: " + text_;
    case Kind::InvalidQuery: return fmt::format("invalid {}.scm: {}", query_kind_name(query_kind_), text_);
  }
  return {};
}

std::filesystem::path grammar_home() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives a relative path, which then depends on the current directory.
  if (home == nullptr || *home == '\0') return std::filesystem::path(home_dir_name());
  return std::filesystem::path(home) / home_dir_name();
}

void set_home_dir_name(std::string name) {
  std::lock_guard lock(g_home_name_mutex);
  // The first call wins and later ones are ignored. Paths computed before it still name the
  // default directory, so it belongs ahead of other grammar work.
  if (g_home_name_set) return;
  g_home_name_set = true;
  g_home_name = std::move(name);
}

std::filesystem::path library_path(std::string_view grammar_name) {
  return grammar_home() / "grammars" / (std::string(grammar_name) + ".so");
}

std::filesystem::path unfinished_build_marker(std::string_view grammar_name) {
  auto path = library_path(grammar_name);
  // Appended to the full file name: the grammar json gives json.so.building next to json.so.
  path += ".building";
  return path;
}

bool is_grammar_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::expected<GrammarSource, GrammarError> parse_grammar_manifest(std::string_view grammar_name) {
  // The name becomes file names under the grammar home; no entry may take it elsewhere.
  if (!is_grammar_name(grammar_name)) return std::unexpected(GrammarError::no_manifest_entry());
  auto text = detail::read_text(grammar_home() / "grammars.toml");
  // Manifest errors use the Git kind, so the message starts with "git failed: cannot read
  // manifest" even for a local grammar.
  if (!text) return std::unexpected(GrammarError::git("cannot read manifest: " + text.error()));
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(GrammarError::git("bad manifest: " + detail::toml_error_text(e)));
  }
  const toml::array* grammars = root["grammar"].as_array();
  if (grammars == nullptr) return std::unexpected(GrammarError::no_manifest_entry());
  const toml::table* entry = nullptr;
  // The first entry with the name wins; elements that are not tables or lack a string name are
  // passed over.
  for (const auto& node : *grammars) {
    const auto* t = node.as_table();
    if (t == nullptr) continue;
    auto name = (*t)["name"].value<std::string>();
    if (name && *name == grammar_name) {
      entry = t;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(GrammarError::no_manifest_entry());
  const toml::table* source = (*entry)["source"].as_table();
  if (source == nullptr) return std::unexpected(GrammarError::no_manifest_entry());
  auto subpath = (*source)["subpath"].value<std::string>();
  // A path takes precedence, so git and rev are ignored when both are given.
  if (auto path = (*source)["path"].value<std::string>()) return PathSource{*path, subpath};
  auto git = (*source)["git"].value<std::string>();
  if (!git) return std::unexpected(GrammarError::no_manifest_entry());
  return GitSource{*git, (*source)["rev"].value<std::string>(), subpath};
}

}  // namespace synhl::grammar
