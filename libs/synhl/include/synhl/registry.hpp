#pragma once
// The process-wide registry of loaded grammars: background and blocking loads, the loaded grammars'
// languages and query texts, and parsers and queries made from them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/clock.hpp"

#include "common/channel.hpp"
#include "synhl/grammar.hpp"
#include "synhl/lang.hpp"
#include "synhl/loader.hpp"
#include "synhl/ts.hpp"

namespace synhl::grammar {

struct GrammarEvent {
  enum class Kind : std::uint8_t { Loaded, Failed };
  Kind kind = Kind::Loaded;
  lang::Language language = lang::Language::Plain;  // Loaded
  std::string grammar;                               // Failed
  std::string error;                                 // Failed: the error's display text
};

// The registry's answer for a loaded grammar: its language (valid for the rest of the process) and a
// copy of its query texts.
struct GrammarHandle {
  const TSLanguage* language = nullptr;
  QuerySources queries;
};

// Stores the event sender (replacing an earlier one) and seeds the grammar home.
void init(common::ChannelPtr<GrammarEvent> sender);
// Starts a background load unless the grammar is loaded or loading, or init has not run.
void request_load(lang::Language language);
// Blocks until the grammar is loaded (by this call or a load already under way); false on failure.
bool finish_blocking_load(lang::Language language);
bool ensure_for_test(lang::Language language);
std::expected<void, GrammarError> ensure_loaded(std::string_view grammar_name);
bool is_loaded(lang::Language language);
std::optional<GrammarHandle> loaded(lang::Language language);

// `name` is the language name, used in log entries only.
std::optional<ts::Parser> make_parser(std::string_view name, const TSLanguage* language);
std::optional<ts::Query> compile_query(std::string_view name, const TSLanguage* language, std::string_view text);

// After a failed background load, `request_load` of that grammar starts nothing for a while (30 s,
// doubling up to 30 min), so a grammar that cannot be fetched or built is not retried on every frame.
// Explicit loads ignore the wait; a successful load clears it.
inline constexpr std::chrono::seconds kRetryFirst{30};
inline constexpr std::chrono::seconds kRetryMax{30 * 60};
// The clock of that wait (the system clock unless a test sets another; null restores it).
void set_retry_clock(std::shared_ptr<common::Clock> clock);

// Maintenance over every grammar at once. All three block and may run git and the compiler for many
// grammars: run them on a worker thread.

// The grammar names of the language table, in table order, each once.
std::vector<std::string> grammar_list();

struct LoadAllResult {
  std::vector<std::string> loaded;
  std::vector<std::pair<std::string, std::string>> failed;  // grammar name, error display text
};

struct QueryStatus {
  enum class Kind : std::uint8_t { Valid, Invalid, Absent };
  Kind kind = Kind::Absent;
  std::uint32_t patterns = 0;  // Valid only
  friend bool operator==(const QueryStatus&, const QueryStatus&) = default;
};

struct GrammarReport {
  QueryStatus highlights, textobjects, symbols, locals, injections, indents;
  std::variant<std::uint32_t, std::string> abi;  // the ABI version, or the error's display text
  std::string grammar;
  const QueryStatus& status(QueryKind kind) const;
};

// Loads every grammar of the list (seeding first). A grammar being loaded elsewhere is waited for, and
// none is loaded twice at once.
LoadAllResult load_all();
// Retires every loaded grammar (their languages stay valid), deletes the built libraries and the
// checkouts once no load is running, seeds, and loads every grammar again.
LoadAllResult rebuild_all();
// The state of every grammar and its query files; builds, fetches and registers nothing.
std::vector<GrammarReport> grammar_report();

}  // namespace synhl::grammar
