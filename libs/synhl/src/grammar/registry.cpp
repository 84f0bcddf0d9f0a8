/*
 * Holds the process-wide table of loaded tree-sitter grammars with their query texts and runs the
 * loads that fill it. The table is guarded by registry_lock(), which is dropped while a grammar is
 * built or opened. A load marks its grammar pending, builds, then registers the result, unmarks it
 * and wakes the threads waiting on load_finished(). request_load does this on a detached thread
 * and reports through the channel given to init, while the blocking entry points return the
 * outcome to their caller. A library taken out of the table moves to a retired list, so language
 * pointers already handed out stay usable.
 */
#include "synhl/registry.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "loglib/log.hpp"

namespace synhl::grammar {
namespace {

constexpr std::string_view kModule = "synhl::grammar";

// Back-off of one grammar: background requests are ignored before `until`, and `next` is the wait
// that the following failure will impose.
struct Retry {
  std::chrono::steady_clock::time_point until;
  std::chrono::seconds next{kRetryFirst};
};

struct Registry {
  // Empty until init() runs; request_load drops requests while it is.
  std::optional<common::ChannelPtr<GrammarEvent>> notifier;
  // Replaced or dropped libraries stay open here, because a TSLanguage pointer taken from loaded()
  // may still be in use by a parser or query.
  std::vector<GrammarLibrary> retired;
  std::map<std::string, GrammarLibrary, std::less<>> libraries;
  std::map<std::string, QuerySources, std::less<>> query_sources;
  // Grammars with a load under way. load_waiting and finish_blocking_load block while their
  // grammar is listed, and rebuild_all blocks until the set is empty.
  std::set<std::string, std::less<>> pending;
  std::map<std::string, Retry, std::less<>> retry;  // grammars whose background load failed
  std::shared_ptr<common::Clock> clock = common::system_clock();
};

// Never destroyed: languages handed out point into its libraries until the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Waited on with registry_lock() and shared by all grammars, so a wake-up may concern another one.
// It is never destroyed, since a detached load may still notify it while the process is shutting
// down.
std::condition_variable& load_finished() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}

// The caller holds the lock.
void insert_locked(std::string_view name, LoadedGrammar&& g) {
  Registry& r = registry();
  if (auto it = r.libraries.find(name); it != r.libraries.end()) {
    // Destroying the old library here would close code that live languages point into.
    r.retired.push_back(std::move(it->second));
    it->second = std::move(g.library);
  } else {
    r.libraries.emplace(std::string(name), std::move(g.library));
  }
  r.query_sources.insert_or_assign(std::string(name), std::move(g.queries));
  // A success forgets the back-off, so a later failure starts again at kRetryFirst.
  if (auto it = r.retry.find(name); it != r.retry.end()) r.retry.erase(it);
}

// The caller holds the lock.
void note_failure_locked(std::string_view name) {
  Registry& r = registry();
  // try_emplace leaves an existing entry alone, which lets the wait grow from failure to failure.
  // With a first wait of w the waits are w, 2w, 4w and so on, until kRetryMax caps them.
  auto it = r.retry.try_emplace(std::string(name)).first;
  std::chrono::seconds wait = it->second.next;
  it->second.until = r.clock->steady_now() + wait;
  it->second.next = std::min(wait * 2, std::chrono::seconds(kRetryMax));
}

// The caller holds the lock.
void send_loaded_locked(std::string_view name, const common::ChannelPtr<GrammarEvent>& sender) {
  // Several languages can share one grammar, so each matching row gets its own event.
  for (const auto& row : lang::language_table())
    if (row.grammar == name) {
      GrammarEvent e;
      e.kind = GrammarEvent::Kind::Loaded;
      e.language = row.language;
      sender->send(std::move(e));  // a receiver that is gone is no concern of ours
    }
}

void warn(std::string_view function, std::string_view message, std::string_view k1, std::string_view v1,
          std::string_view k2, std::string_view v2) {
  // Checked first so that no payload is built when warnings are off.
  if (!loglib::level_enabled(loglib::LogLevel::warn)) return;
  loglib::Value payload = loglib::Value::object();
  payload.insert(std::string(k1), v1);
  payload.insert(std::string(k2), v2);
  loglib::log_event(loglib::LogLevel::warn, message, kModule, function, payload);
}

// Body of the thread started by request_load, which has already marked the name pending. On
// success ensure_loaded registers the library before the name is unmarked below.
void background_load(std::string name, common::ChannelPtr<GrammarEvent> sender) {
  auto result = ensure_loaded(name);
  {
    // Unmarking and noting the failure share one lock scope. Otherwise a request arriving between
    // the two would find the grammar neither pending nor backing off and start another load at
    // once.
    std::lock_guard lock(registry_lock());
    registry().pending.erase(name);
    if (!result) note_failure_locked(name);
  }
  load_finished().notify_all();
  if (result) {
    std::lock_guard lock(registry_lock());
    send_loaded_locked(name, sender);
  } else {
    std::string text = result.error().message();
    warn("{{closure}}", "grammar load failed", "error", text, "grammar", name);
    GrammarEvent e;
    e.kind = GrammarEvent::Kind::Failed;
    e.grammar = name;
    e.error = std::move(text);
    sender->send(std::move(e));
  }
}

// Finishes the load of a grammar the caller has marked pending: builds and opens it without the lock,
// then registers it, unmarks it and wakes the waiters. No log entry, no event.
std::expected<void, GrammarError> load_marked(const std::string& name) {
  auto built = load_or_build(name);
  // Starts out as success; only a failed build overwrites it. The failure is not noted in `retry`,
  // so blocking loads neither lengthen nor respect the back-off.
  std::expected<void, GrammarError> out;
  {
    // Unmarking and registering happen under one lock, so a woken waiter finds the grammar either
    // loaded or free for it to take over.
    std::lock_guard lock(registry_lock());
    clear_build_stage_locked(name);
    registry().pending.erase(name);
    if (built)
      insert_locked(name, std::move(*built));
    else
      out = std::unexpected(built.error());
  }
  load_finished().notify_all();
  return out;
}

// Waits for a load of the grammar under way, then loads it unless that load succeeded. Marking it
// pending keeps every other load of it away meanwhile, so git and cc never run twice on one checkout.
std::expected<void, GrammarError> load_waiting(const std::string& name) {
  {
    std::unique_lock lock(registry_lock());
    Registry& r = registry();
    // Every wake-up checks both conditions again, because it may be spurious or belong to another
    // grammar. A grammar that is neither loaded nor pending has failed or was never tried, and
    // this thread then loads it.
    while (true) {
      if (r.libraries.contains(name)) return {};
      if (!r.pending.contains(name)) break;
      load_finished().wait(lock);
    }
    // Marked under the same lock as the check, so only one of several woken waiters takes over the
    // load.
    r.pending.insert(name);
  }
  return load_marked(name);
}

}  // namespace

// A null clock restores the system clock. Waits already noted keep the `until` computed from the
// previous clock.
void set_retry_clock(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(registry_lock());
  registry().clock = clock ? std::move(clock) : common::system_clock();
}

namespace {
// The report's members in QueryKind order.
constexpr QueryStatus GrammarReport::* kStatusMembers[] = {
    &GrammarReport::highlights, &GrammarReport::textobjects, &GrammarReport::symbols,
    &GrammarReport::locals,     &GrammarReport::injections,  &GrammarReport::indents};
}  // namespace

const QueryStatus& GrammarReport::status(QueryKind kind) const {
  // The cast relies on kStatusMembers following QueryKind; a mismatch would compile and return the
  // status of another kind.
  return this->*kStatusMembers[static_cast<std::size_t>(kind)];
}

std::vector<std::string> grammar_list() {
  std::vector<std::string> names;
  for (const auto& row : lang::language_table()) {
    if (row.grammar.empty()) continue;
    // The linear search keeps the order of the language table while dropping grammars that several
    // languages share.
    if (std::find(names.begin(), names.end(), row.grammar) == names.end()) names.emplace_back(row.grammar);
  }
  return names;
}

// Blocks until every grammar has been tried; one failure is recorded and does not stop the rest.
LoadAllResult load_all() {
  (void)seed_grammar_home();
  LoadAllResult result;
  for (auto& name : grammar_list()) {
    if (auto r = load_waiting(name))
      result.loaded.push_back(std::move(name));
    else
      result.failed.emplace_back(std::move(name), r.error().message());
  }
  return result;
}

LoadAllResult rebuild_all() {
  const std::vector<std::string> names = grammar_list();
  {
    // Nothing may be building while its checkout and library are deleted: wait for every load under
    // way, then hold every grammar as pending until its own rebuild has run.
    std::unique_lock lock(registry_lock());
    Registry& r = registry();
    // The wait returns with the lock held, so no load can start between seeing the set empty and
    // marking all names below.
    load_finished().wait(lock, [&] { return r.pending.empty(); });
    for (const auto& name : names) r.pending.insert(name);
    // Handed-out languages outlive the deletion of their files because the libraries move to
    // `retired` still open.
    for (auto& [name, library] : r.libraries) r.retired.push_back(std::move(library));
    r.libraries.clear();
    r.query_sources.clear();
  }
  // The error_code overloads keep a filesystem error from throwing, which would leave every name
  // pending and block later loads for good.
  std::error_code ec;
  std::filesystem::remove_all(grammar_home() / "grammars", ec);
  std::filesystem::remove_all(grammar_home() / "build", ec);
  (void)seed_grammar_home();
  LoadAllResult result;
  // Names are released one by one as load_marked finishes, so a waiter for an early grammar need
  // not sit out the whole rebuild.
  for (const auto& name : names) {
    if (auto r = load_marked(name))
      result.loaded.push_back(name);
    else
      result.failed.emplace_back(name, r.error().message());
  }
  return result;
}

// Inspects without building or registering: a grammar that is not in the table is opened only for
// its own step.
std::vector<GrammarReport> grammar_report() {
  (void)seed_grammar_home();
  std::vector<GrammarReport> reports;
  for (auto& name : grammar_list()) {
    GrammarReport report;
    const TSLanguage* language = nullptr;
    {
      // The lock covers just the lookup. The pointer stays valid afterwards because registered
      // libraries are never closed.
      std::lock_guard lock(registry_lock());
      if (auto it = registry().libraries.find(name); it != registry().libraries.end())
        language = it->second.language();
    }
    std::optional<GrammarLibrary> opened;  // closed again at the end of this grammar's step
    if (language == nullptr) {
      const auto path = library_path(name);
      std::error_code ec;
      // A leftover marker means a build did not run to its end, so the library file is treated as
      // not built even if it exists.
      if (!std::filesystem::exists(path, ec) || std::filesystem::exists(unfinished_build_marker(name), ec)) {
        report.abi = GrammarError::not_built().message();
      } else if (auto lib = load_library(name, path); !lib) {
        report.abi = lib.error().message();
      } else {
        opened.emplace(std::move(*lib));
        language = opened->language();
      }
    }
    // `abi` holds either the error text set above or, once a language is at hand, its version
    // number.
    if (language != nullptr) report.abi = static_cast<std::uint32_t>(ts_language_abi_version(language));
    const QuerySources sources = read_queries(name);
    for (std::size_t k = 0; k < sources.size(); ++k) {
      // Keeps its default when there is no language to compile against or no source for this kind.
      QueryStatus status;
      if (language != nullptr && sources[k]) {
        if (auto q = ts::Query::compile(language, *sources[k], nullptr))
          status = {QueryStatus::Kind::Valid, q->pattern_count()};
        else
          status.kind = QueryStatus::Kind::Invalid;
      }
      report.*kStatusMembers[k] = status;
    }
    report.grammar = std::move(name);
    reports.push_back(std::move(report));
  }
  return reports;
}

void init(common::ChannelPtr<GrammarEvent> sender) {
  {
    std::lock_guard lock(registry_lock());
    // Stored before seeding, so requests are accepted even when seeding fails; that failure is
    // only logged.
    registry().notifier = std::move(sender);
  }
  if (auto seeded = seed_grammar_home(); !seeded && loglib::level_enabled(loglib::LogLevel::warn))
    loglib::log_event_text(loglib::LogLevel::warn, "failed to seed ~/.quen", kModule, "init", seeded.error());
}

void request_load(lang::Language language) {
  if (!language.has_grammar()) return;
  std::string name(language.grammar_name());
  common::ChannelPtr<GrammarEvent> sender;
  {
    // All checks and the marking share one lock scope, so two callers cannot both start a thread
    // for the same grammar.
    std::lock_guard lock(registry_lock());
    Registry& r = registry();
    if (!r.notifier) return;
    if (r.libraries.contains(name) || r.pending.contains(name)) return;
    // With a failure at 100 s and a wait of 5 s, requests are dropped until the clock reads 105 s.
    if (auto it = r.retry.find(name); it != r.retry.end() && r.clock->steady_now() < it->second.until) return;
    r.pending.insert(name);
    sender = *r.notifier;
  }
  try {
    // The name is copied into the thread, not moved, because the handler below still needs it.
    std::thread(background_load, name, std::move(sender)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: forget the request so that a later one can try again.
    std::lock_guard lock(registry_lock());
    registry().pending.erase(name);
  }
}

// Does not wait on `pending`: background_load calls this for a name that is itself marked, so such
// a wait would never end.
std::expected<void, GrammarError> ensure_loaded(std::string_view grammar_name) {
  {
    std::lock_guard lock(registry_lock());
    if (registry().libraries.contains(grammar_name)) return {};
  }
  auto built = load_or_build(grammar_name);
  std::lock_guard lock(registry_lock());
  clear_build_stage_locked(grammar_name);
  if (!built) return std::unexpected(built.error());
  insert_locked(grammar_name, std::move(*built));
  return {};
}

// Loads on the calling thread after any load under way, and returns true once the grammar is
// registered. A failure is logged but, unlike in background_load, sends no event and sets no
// back-off.
bool finish_blocking_load(lang::Language language) {
  if (!language.has_grammar()) return false;
  std::string name(language.grammar_name());
  {
    std::unique_lock lock(registry_lock());
    Registry& r = registry();
    while (true) {
      if (r.libraries.contains(name)) return true;
      if (!r.pending.contains(name)) break;
      load_finished().wait(lock);
    }
    r.pending.insert(name);
  }
  auto built = load_or_build(name);
  std::unique_lock lock(registry_lock());
  clear_build_stage_locked(name);
  registry().pending.erase(name);
  if (!built) {
    warn("finish_blocking_load", "grammar load failed", "error.to_string", built.error().message(),
         "grammar.to_string", name);
    lock.unlock();
    load_finished().notify_all();
    return false;
  }
  insert_locked(name, std::move(*built));
  // The lock is released so that woken waiters can proceed, then taken again because the notifier
  // is shared state.
  lock.unlock();
  load_finished().notify_all();
  lock.lock();
  if (registry().notifier) send_loaded_locked(name, *registry().notifier);
  return true;
}

bool ensure_for_test(lang::Language language) {
  if (!language.has_grammar()) return false;
  (void)seed_grammar_home();
  auto r = ensure_loaded(language.grammar_name());
  if (r) return true;
  warn("ensure_for_test", "grammar load failed (test)", "error.to_string", r.error().message(), "id.grammar_name",
       language.grammar_name());
  return false;
}

bool is_loaded(lang::Language language) {
  if (!language.has_grammar()) return false;
  std::lock_guard lock(registry_lock());
  return registry().libraries.contains(language.grammar_name());
}

// Never starts a load; an empty result means the language has no grammar or it is not registered
// at this moment.
std::optional<GrammarHandle> loaded(lang::Language language) {
  if (!language.has_grammar()) return std::nullopt;
  std::lock_guard lock(registry_lock());
  Registry& r = registry();
  auto it = r.libraries.find(language.grammar_name());
  if (it == r.libraries.end()) return std::nullopt;
  GrammarHandle h;
  h.language = it->second.language();
  if (auto q = r.query_sources.find(language.grammar_name()); q != r.query_sources.end()) h.queries = q->second;
  return h;
}

std::optional<ts::Parser> make_parser(std::string_view name, const TSLanguage* language) {
  ts::Parser p(ts_parser_new());
  // tree-sitter refuses a language whose ABI version lies outside the range it supports; the
  // parser is then given up and the caller gets nothing.
  if (!ts_parser_set_language(p.get(), language)) {
    std::string error = "Incompatible language version " + std::to_string(ts_language_abi_version(language)) +
                        ". Expected minimum 13, maximum 15";
    warn("make_parser", "failed to initialize tree-sitter parser", "error.to_string", error, "name", name);
    return std::nullopt;
  }
  return p;
}

std::optional<ts::Query> compile_query(std::string_view name, const TSLanguage* language, std::string_view text) {
  std::string error;
  auto q = ts::Query::compile(language, text, &error);
  if (!q) warn("compile_query", "invalid syntax query", "error.to_string", error, "name", name);
  return q;
}

}  // namespace synhl::grammar
