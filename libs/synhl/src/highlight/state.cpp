// The syntax state of a text: lines, parser, tree and queries.
#include <atomic>

#include "common/clock.hpp"
#include "highlight/internal.hpp"
#include "loglib/log.hpp"
#include "synhl/highlight.hpp"

namespace synhl::highlight {

// The result has at least one entry, and a final line break opens an empty last line: "a\nb\n"
// gives 0, 2, 4. An empty text gives the single start 0.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> out{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') out.push_back(i + 1);
  return out;
}

std::chrono::steady_clock::time_point detail::now() { return loglib::clock().steady_now(); }

namespace {

// "1250ms": whole milliseconds of the duration.
std::string millis_text(std::chrono::nanoseconds elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The remainder is below one second, so 1.25 s splits into 1 s and 250,000,000 ns and gives 1000
  // + 250 = "1250ms". Fractions of a millisecond are cut off, not rounded.
  auto nanos = (elapsed - secs).count();
  return std::to_string(secs.count() * 1000 + nanos / 1'000'000) + "ms";
}

}  // namespace

void log_slow_parse(Language mode, std::size_t bytes, std::size_t lines, std::chrono::nanoseconds elapsed,
                    bool parsed_tree) {
  // The threshold comes first, so a normal parse costs one comparison and builds no payload.
  if (elapsed < std::chrono::milliseconds(100)) return;
  if (!loglib::level_enabled(loglib::LogLevel::warn)) return;
  loglib::Value payload = loglib::Value::object();
  payload.insert("bytes", std::to_string(bytes));
  payload.insert("elapsed", millis_text(elapsed));
  payload.insert("lines", std::to_string(lines));
  payload.insert("mode.name", mode.name());
  payload.insert("parsed_tree", parsed_tree ? "true" : "false");
  loglib::emit_line(loglib::write_entry(loglib::LogLevel::warn, loglib::thread_label(), "synhl::highlight",
                                        "log_slow_parse", "slow syntax parse", payload));
}

void log_slow_highlight(Language mode, std::size_t first_line, std::size_t height, std::chrono::nanoseconds elapsed,
                        bool tree_sitter) {
  if (elapsed < std::chrono::milliseconds(10)) return;
  if (!loglib::level_enabled(loglib::LogLevel::warn)) return;
  loglib::Value payload = loglib::Value::object();
  payload.insert("elapsed", millis_text(elapsed));
  // The logged line number is one higher than the argument: 0 is written as "1".
  payload.insert("first_line", std::to_string(first_line + 1));
  payload.insert("height", std::to_string(height));
  payload.insert("mode.name", mode.name());
  payload.insert("tree_sitter", tree_sitter ? "true" : "false");
  loglib::emit_line(loglib::write_entry(loglib::LogLevel::warn, loglib::thread_label(), "synhl::highlight",
                                        "log_slow_highlight", "slow syntax highlight", payload));
}

// Without a language the state is plain text. If the grammar is not loaded yet, loading is
// requested and parser_ stays null until try_attach_grammar() succeeds.
SyntaxState::SyntaxState(std::optional<Language> language) : mode_(language.value_or(Language::Plain)) {
  if (!mode_.has_grammar()) return;
  if (auto g = grammar::loaded(mode_)) {
    attach_grammar(*g);
  } else {
    grammar::request_load(mode_);
  }
}

ts::Parser* SyntaxState::attach_grammar(const grammar::GrammarHandle& g) {
  auto parser = grammar::make_parser(mode_.name(), g.language);
  // Returning before any member is touched leaves an earlier parser and its queries in place on
  // failure.
  if (!parser) return nullptr;
  parser_ = std::move(*parser);
  injections_.reset();
  // The order must match that of g.queries, because the loop pairs both by index.
  std::optional<ts::Query>* members[] = {&highlight_query_, &textobject_query_, &symbol_query_,
                                         &locals_query_,    &injection_query_,  &indent_query_};
  for (std::size_t i = 0; i < 6; ++i) {
    // Resetting first ensures that a query the new grammar lacks does not remain from an earlier
    // one.
    members[i]->reset();
    if (g.queries[i]) *members[i] = grammar::compile_query(mode_.name(), g.language, *g.queries[i]);
  }
  return &parser_;
}

// Returns true just when this call attached the parser. It does not parse: a text stored earlier
// gets its tree from the next set_text() or apply_edit().
bool SyntaxState::try_attach_grammar() {
  if (parser_ || !mode_.has_grammar()) return false;
  auto g = grammar::loaded(mode_);
  if (!g) return false;
  attach_grammar(*g);
  return parser_ != nullptr;
}

// Derives parse_error_ from the current tree, so it has to run after each parse that replaces
// tree_.
void SyntaxState::refresh_parse_error() {
  if (tree_ && ts_node_has_error(ts_tree_root_node(tree_.get()))) {
    parse_error_ = "syntax tree contains errors";
  } else {
    parse_error_.reset();
  }
}

void SyntaxState::set_text(std::string_view text) {
  auto started = detail::now();
  injections_.reset();
  // A language without a grammar keeps no copy of the text; the state is left as for an empty one,
  // with a single line start.
  if (!mode_.has_grammar()) {
    tree_.reset();
    source_.clear();
    line_starts_.assign(1, 0);
    parse_error_.reset();
    return;
  }
  // Text and line starts are stored even while the parser is missing, and apply_edit() keeps them
  // current until a grammar is attached.
  source_.assign(text);
  line_starts_ = highlight::line_starts(source_);
  bool parsed = false;
  if (parser_) {
    tree_ = ts::parse(parser_.get(), source_);
    refresh_parse_error();
    parsed = true;
  }
  log_slow_parse(mode_, text.size(), line_starts_.size(), detail::now() - started, parsed);
}

// The edit's start and old end refer to the text before the change, and new_text must be exactly
// what the edit's new end describes. Otherwise the tree and source_ would drift apart.
void SyntaxState::apply_edit(const TSInputEdit& edit, std::string_view new_text) {
  if (!mode_.has_grammar()) return;
  // Nothing has been set yet, so there is nothing to edit. An empty text that was parsed does have
  // a tree and passes, which lets insertion into it work.
  if (source_.empty() && !tree_) return;
  // An edit that does not describe a range of the current text would read or write outside it.
  if (edit.start_byte > edit.old_end_byte || edit.old_end_byte > source_.size()) return;
  injections_.reset();
  source_.replace(edit.start_byte, edit.old_end_byte - edit.start_byte, new_text);
  line_starts_ = highlight::line_starts(source_);
  if (!parser_) return;
  if (tree_) {
    // Shifts the old nodes to their new positions before the parser reuses them; without this,
    // unchanged parts would be matched at stale offsets. The old tree stays alive until the
    // assignment below replaces it.
    ts_tree_edit(tree_.get(), &edit);
    tree_ = ts::parse(parser_.get(), source_, tree_.get());
  } else {
    tree_ = ts::parse(parser_.get(), source_);
  }
  refresh_parse_error();
}

// Drops the text and everything derived from it but keeps the language, parser and queries, so
// set_text() can parse again at once.
void SyntaxState::clear() {
  injections_.reset();
  tree_.reset();
  source_.clear();
  line_starts_.assign(1, 0);
  parse_error_.reset();
}

std::size_t SyntaxState::line_end(std::size_t line) const {
  return line + 1 < line_starts_.size() ? line_starts_[line + 1] - 1 : source_.size();
}

// The view points into source_ and becomes invalid once the text is set, edited or cleared. An
// index past the last line gives an empty view.
std::string_view SyntaxState::line_text(std::size_t index) const {
  if (index >= line_starts_.size()) return {};
  std::size_t s = line_starts_[index];
  return std::string_view(source_).substr(s, line_end(index) - s);
}

std::string SyntaxState::debug_string() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out = "SyntaxState { mode: ";
  out += mode_.debug_name();
  out += ", has_parser: ";
  out += b(parser_ != nullptr);
  out += ", has_tree: ";
  out += b(tree_ != nullptr);
  out += ", has_highlight_query: ";
  out += b(highlight_query_.has_value());
  out += ", has_textobject_query: ";
  out += b(textobject_query_.has_value());
  out += ", has_symbol_query: ";
  out += b(symbol_query_.has_value());
  out += ", has_locals_query: ";
  out += b(locals_query_.has_value());
  out += ", has_injection_query: ";
  out += b(injection_query_.has_value());
  out += ", has_indent_query: ";
  out += b(indent_query_.has_value());
  // Prints the length rather than the text itself, which keeps the string short for large sources.
  out += ", source_len: " + std::to_string(source_.size());
  out += ", parse_error: ";
  out += parse_error_ ? "Some(\"" + *parse_error_ + "\")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace synhl::highlight
