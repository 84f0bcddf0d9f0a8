#pragma once
// The process-wide registry of loaded grammars: background and blocking loads, the loaded grammars'
// languages and query texts, and parsers and queries made from them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace synhl::grammar
