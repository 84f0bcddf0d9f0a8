#include "synhl/registry.hpp"

#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "loglib/log.hpp"

namespace synhl::grammar {
namespace {

constexpr std::string_view kModule = "synhl::grammar";

struct Registry {
  std::optional<common::ChannelPtr<GrammarEvent>> notifier;
  std::vector<GrammarLibrary> retired;
  std::map<std::string, GrammarLibrary, std::less<>> libraries;
  std::map<std::string, QuerySources, std::less<>> query_sources;
  std::set<std::string, std::less<>> pending;
};

// Never destroyed: languages handed out point into its libraries until the process ends.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::condition_variable& load_finished() {
  static std::condition_variable* cv = new std::condition_variable();
  return *cv;
}

// The caller holds the lock.
void insert_locked(std::string_view name, LoadedGrammar&& g) {
  Registry& r = registry();
  if (auto it = r.libraries.find(name); it != r.libraries.end()) {
    r.retired.push_back(std::move(it->second));
    it->second = std::move(g.library);
  } else {
    r.libraries.emplace(std::string(name), std::move(g.library));
  }
  r.query_sources.insert_or_assign(std::string(name), std::move(g.queries));
}

// The caller holds the lock.
void send_loaded_locked(std::string_view name, const common::ChannelPtr<GrammarEvent>& sender) {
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
  if (!loglib::level_enabled(loglib::LogLevel::warn)) return;
  loglib::Value payload = loglib::Value::object();
  payload.insert(std::string(k1), v1);
  payload.insert(std::string(k2), v2);
  loglib::log_event(loglib::LogLevel::warn, message, kModule, function, payload);
}

void background_load(std::string name, common::ChannelPtr<GrammarEvent> sender) {
  auto result = ensure_loaded(name);
  {
    std::lock_guard lock(registry_lock());
    registry().pending.erase(name);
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

}  // namespace

void init(common::ChannelPtr<GrammarEvent> sender) {
  {
    std::lock_guard lock(registry_lock());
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
    std::lock_guard lock(registry_lock());
    Registry& r = registry();
    if (!r.notifier) return;
    if (r.libraries.contains(name) || r.pending.contains(name)) return;
    r.pending.insert(name);
    sender = *r.notifier;
  }
  try {
    std::thread(background_load, name, std::move(sender)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: forget the request so that a later one can try again.
    std::lock_guard lock(registry_lock());
    registry().pending.erase(name);
  }
}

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
