/*
 * Turns a grammar name into an open parser library with checked query texts, building the library
 * first when it is absent, unfinished or out of date. load_or_build drives the steps: load_library
 * opens the file and calls its language function, check_parser tries the language on a parser,
 * read_queries merges the .scm files and validate_queries compiles them against that language. An
 * existing library that fails to load, or queries that fail to compile, lead to a rebuild and
 * another attempt before an error is returned. The open handle and the language travel together in
 * GrammarLibrary, which releases both.
 */
#include "synhl/loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <tree_sitter/api.h>

#include "grammar/files.hpp"
#include "loglib/log.hpp"

LOGLIB_MODULE("synhl::grammar")

namespace synhl::grammar {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view query_error_name(TSQueryError e) {
  switch (e) {
    case TSQueryErrorSyntax: return "syntax error";
    case TSQueryErrorNodeType: return "invalid node type";
    case TSQueryErrorField: return "invalid field name";
    case TSQueryErrorCapture: return "invalid capture";
    case TSQueryErrorStructure: return "impossible pattern";
    case TSQueryErrorLanguage: return "incompatible language";
    default: return "query error";
  }
}

std::string dl_error() {
  const char* e = ::dlerror();
  return e ? e : "unknown error";
}

}  // namespace

GrammarLibrary::GrammarLibrary(GrammarLibrary&& o) noexcept
    : handle_(std::exchange(o.handle_, nullptr)), language_(std::exchange(o.language_, nullptr)) {}

GrammarLibrary& GrammarLibrary::operator=(GrammarLibrary&& o) noexcept {
  // Without this test a self-move would release the library and keep nothing.
  if (this != &o) {
    reset();
    handle_ = std::exchange(o.handle_, nullptr);
    language_ = std::exchange(o.language_, nullptr);
  }
  return *this;
}

GrammarLibrary::~GrammarLibrary() { reset(); }

void GrammarLibrary::reset() {
  // The language points into the mapped library, so it must be let go before dlclose can unmap it.
  if (language_ != nullptr) ts_language_delete(std::exchange(language_, nullptr));
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

std::expected<GrammarLibrary, GrammarError> load_library(std::string_view grammar_name,
                                                         const std::filesystem::path& path) {
  // Opening a library runs its code: only one that nobody but this user can have placed or changed.
  for (const auto& p : {path, path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()})
    if (auto own = detail::check_private(p); !own) return std::unexpected(GrammarError::load_failed(own.error()));
  void* handle = nullptr;
  // RTLD_NOLOAD loads nothing: it yields a handle only if the library is already open. That handle
  // counts as one more reference, which the dlclose below gives back.
  if (void* earlier = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    // A library opened from this path earlier is still open (libraries handed out stay open), and
    // the loader would return it again whatever the file now holds. Open the new file through a
    // fresh name instead; the link is removed at once, the mapping stays.
    ::dlclose(earlier);
    static std::atomic<std::uint64_t> counter{0};
    auto link = path;
    link += fmt::format(".load-{}-{}", ::getpid(), counter++);
    std::error_code ec;
    // A hard link gives the current file a name the loader has not seen, without copying its data.
    // Where a link cannot be made, a copy serves the same end.
    std::filesystem::create_hard_link(path, link, ec);
    if (ec) std::filesystem::copy_file(path, link, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(GrammarError::load_failed(ec.message()));
    handle = ::dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::filesystem::remove(link, ec);
  } else {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) return std::unexpected(GrammarError::load_failed(dl_error()));
  ::dlerror();
  // For the grammar json the symbol is tree_sitter_json, so the manifest name must match the name
  // the parser was generated with.
  auto symbol = "tree_sitter_" + std::string(grammar_name);
  void* fn = ::dlsym(handle, symbol.c_str());
  if (fn == nullptr) {
    // Read before dlclose, which can replace the pending message.
    auto text = dl_error();
    ::dlclose(handle);
    return std::unexpected(GrammarError::missing_symbol(text));
  }
  const TSLanguage* language = reinterpret_cast<const TSLanguage* (*)()>(fn)();
  // Takes over the handle and the language, so the early return below closes the library too.
  GrammarLibrary library(handle, language);
  std::uint32_t abi = ts_language_abi_version(language);
  // 13, 14 and 15 pass. GrammarError::message spells out the same range, so both must change
  // together.
  if (abi < 13 || abi > 15) return std::unexpected(GrammarError::abi_unsupported(abi));
  return library;
}

// load_library tests a fixed ABI range; this asks the linked tree-sitter runtime itself, which
// refuses a language it cannot run.
std::expected<void, GrammarError> check_parser(const TSLanguage* language) {
  TSParser* parser = ts_parser_new();
  bool ok = ts_parser_set_language(parser, language);
  ts_parser_delete(parser);
  if (!ok)
    return std::unexpected(GrammarError::parser_init(
        fmt::format("incompatible language version {}", ts_language_abi_version(language))));
  return {};
}

// Returns the query text of one grammar and kind, with each inherits line replaced by the texts of
// the grammars it lists. An unreadable, oversized or non-UTF-8 file yields nullopt; as an
// inherited item it simply adds nothing.
std::optional<std::string> read_query(const std::filesystem::path& queries_dir, std::string_view grammar_name,
                                      QueryKind kind, std::set<std::string, std::less<>>& visited) {
  // visited covers the whole recursion, so a cycle ends here and a grammar reached by two routes
  // contributes its text once.
  if (!visited.insert(std::string(grammar_name)).second) return std::nullopt;
  auto text = detail::read_text(queries_dir / std::string(grammar_name) /
                                    (std::string(query_kind_name(kind)) + ".scm"),
                                detail::kMaxQueryFileBytes);
  if (!text) return std::nullopt;
  std::string out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto t = line;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    if (t.starts_with(';')) {
      t.remove_prefix(1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      // For "; inherits: c,cpp" the list is "c,cpp": the text of c is added, then that of cpp, at
      // this point in the output. Such a line may stand anywhere in the file.
      if (t.starts_with("inherits:")) {
        auto list = trim(t.substr(9));
        for (;;) {
          auto comma = list.find(',');
          auto item = trim(list.substr(0, comma));
          if (!item.empty())
            if (auto inc = read_query(queries_dir, item, kind, visited)) out += *inc + "\n";
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
        continue;
      }
    }
    out += line;
    out += '\n';
  }
  return out;
}

QuerySources read_queries(std::string_view grammar_name) {
  QuerySources sources;
  auto dir = grammar_home() / "queries";
  for (std::size_t k = 0; k < sources.size(); ++k) {
    // A fresh set for each kind; a shared one would already hold the grammar name after the first
    // kind and leave the others empty.
    std::set<std::string, std::less<>> visited;
    // The slot index is the QueryKind value, so the order of the enum decides which file fills
    // which slot.
    sources[k] = read_query(dir, grammar_name, static_cast<QueryKind>(k), visited);
  }
  return sources;
}

std::expected<void, GrammarError> validate_queries(const TSLanguage* language, const QuerySources& sources) {
  for (std::size_t k = 0; k < sources.size(); ++k) {
    if (!sources[k]) continue;
    const auto& text = *sources[k];
    std::uint32_t offset = 0;
    TSQueryError error = TSQueryErrorNone;
    // Compiled only to find errors: the query is freed at once and the caller keeps the text. The
    // first kind that fails ends the check.
    TSQuery* query = ts_query_new(language, text.data(), static_cast<std::uint32_t>(text.size()), &offset, &error);
    if (query != nullptr) {
      ts_query_delete(query);
      continue;
    }
    // Row and column (both from 1) of the offending byte.
    std::size_t row = 1, col = 1;
    // For "(a)\n(b" and offset 5 the loop passes the newline at 3 and one more byte, giving row 2,
    // column 2. Rows count in the merged text, inherited lines included.
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
      if (text[i] == '\n') { ++row; col = 1; } else { ++col; }
    }
    return std::unexpected(GrammarError::invalid_query(
        static_cast<QueryKind>(k), fmt::format("{} at row {}, column {}", query_error_name(error), row, col)));
  }
  return {};
}

namespace {

// A missing file counts as not newer, which lets stale list scanner files a grammar may not have.
// Equal times are not newer either.
bool newer_than(const std::filesystem::path& file, std::filesystem::file_time_type than) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(file, ec);
  return !ec && t > than;
}

// A local grammar whose sources changed after its library was built.
bool stale(std::string_view grammar_name, const std::filesystem::path& library) {
  auto source = parse_grammar_manifest(grammar_name);
  // A git source, or no usable manifest entry, means not stale, so an existing library is opened
  // without a rebuild.
  if (!source || !std::holds_alternative<PathSource>(*source)) return false;
  const auto& p = std::get<PathSource>(*source);
  auto src = p.subpath ? p.path / *p.subpath / "src" : p.path / "src";
  std::error_code ec;
  auto built = std::filesystem::last_write_time(library, ec);
  if (ec) return false;
  for (const char* f : {"parser.c", "scanner.c", "scanner.cc"})
    if (newer_than(src / f, built)) return true;
  return false;
}

void warn_rebuild(std::string_view message, std::string_view grammar_name, const GrammarError& error) {
  if (!loglib::level_enabled(loglib::LogLevel::warn)) return;
  const std::string grammar(grammar_name);
  const std::string text = error.message();
  loglib::log_fields(loglib::LogLevel::warn, message, loglib_module_path, "load_or_build",
                     loglib::Field{"grammar", loglib::to_value(grammar), true},
                     loglib::Field{"&error.to_string()", loglib::to_value(text), false});
}

std::expected<GrammarLibrary, GrammarError> rebuild_and_open(std::string_view grammar_name,
                                                             const std::filesystem::path& library) {
  std::error_code ec;
  // Deleting the file first makes the compiler create a new one, so an old library still mapped in
  // this process keeps its contents.
  std::filesystem::remove(library, ec);
  if (auto built = fetch_grammar_source(grammar_name); !built) return std::unexpected(built.error());
  set_build_stage(grammar_name, BuildStage::Loading);
  return load_library(grammar_name, library);
}

}  // namespace

// A stale library is rebuilt and goes on to the shared open step; a missing or unfinished one is
// built and opened in its own branch, where a failure is returned directly; a current one is
// opened as it is. Build stages are set along the way and not cleared here.
std::expected<LoadedGrammar, GrammarError> load_or_build(std::string_view grammar_name) {
  if (!is_grammar_name(grammar_name)) return std::unexpected(GrammarError::no_manifest_entry());
  const auto library_file = library_path(grammar_name);
  for (const auto& dir : {grammar_home(), library_file.parent_path()})
    if (auto own = detail::make_dir_private(dir); !own) return std::unexpected(GrammarError::load_failed(own.error()));
  std::error_code ec;
  // An unfinished build counts as no library: what it left is compiled again, never opened.
  bool exists = std::filesystem::exists(library_file, ec) &&
                !std::filesystem::exists(unfinished_build_marker(grammar_name), ec);
  std::optional<GrammarLibrary> library;
  if (exists && stale(grammar_name, library_file)) {
    if (loglib::level_enabled(loglib::LogLevel::info))
      loglib::log_event(loglib::LogLevel::info, "rebuilding stale local grammar", loglib_module_path,
                        "load_or_build", loglib::to_value(std::string(grammar_name)));
    std::filesystem::remove(library_file, ec);
    if (auto built = fetch_grammar_source(grammar_name); !built) return std::unexpected(built.error());
  } else if (!exists) {
    if (auto built = fetch_grammar_source(grammar_name); !built) return std::unexpected(built.error());
    set_build_stage(grammar_name, BuildStage::Loading);
    auto opened = load_library(grammar_name, library_file);
    if (!opened) return std::unexpected(opened.error());
    library.emplace(std::move(*opened));
  }
  if (!library) {
    set_build_stage(grammar_name, BuildStage::Loading);
    auto opened = load_library(grammar_name, library_file);
    if (!opened) {
      warn_rebuild("rebuilding grammar after load error", grammar_name, opened.error());
      // One retry only: a failure of the rebuilt library is final.
      opened = rebuild_and_open(grammar_name, library_file);
      if (!opened) return std::unexpected(opened.error());
    }
    library.emplace(std::move(*opened));
  }
  if (auto p = check_parser(library->language()); !p) return std::unexpected(p.error());
  auto queries = read_queries(grammar_name);
  auto valid = validate_queries(library->language(), queries);
  if (valid) return LoadedGrammar{std::move(*library), std::move(queries)};

  warn_rebuild("rebuilding grammar after query validation error", grammar_name, valid.error());
  // The first library stays open until the second attempt ends.
  auto second = rebuild_and_open(grammar_name, library_file);
  if (!second) return std::unexpected(second.error());
  if (auto p = check_parser(second->language()); !p) return std::unexpected(p.error());
  // Read again, since the build may have copied .scm files from the repository.
  queries = read_queries(grammar_name);
  valid = validate_queries(second->language(), queries);
  if (!valid) return std::unexpected(valid.error());
  return LoadedGrammar{std::move(*second), std::move(queries)};
}

}  // namespace synhl::grammar
