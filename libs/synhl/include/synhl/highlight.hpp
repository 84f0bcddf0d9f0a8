#pragma once
// The syntax state of one text: its lines, parse tree and compiled queries, and what is read from
// them: highlighted windows of lines (with embedded languages), outlines, local definitions and
// references, indentation, and tree navigation for an editor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "synhl/lang.hpp"
#include "synhl/registry.hpp"
#include "synhl/ts.hpp"

namespace synhl::highlight {

using lang::Language;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct HighlightStyle {
  std::optional<Rgb> fg;
  std::optional<Rgb> bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  friend bool operator==(const HighlightStyle&, const HighlightStyle&) = default;
};

// One captured piece of a line: byte offsets within the line, end exclusive.
struct CaptureSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::uint8_t priority = 0;
  HighlightStyle style;
};

// A piece of one line of the state's text. The view is invalidated by the next set_text, apply_edit
// or clear of the state it came from: copy what must live longer.
struct StyledSegment {
  std::string_view text;
  HighlightStyle style;
};
using Row = std::vector<StyledSegment>;

// The process-wide theme: dark (the default) or light.
void set_dark_theme(bool dark);
bool dark_theme();
// Highlighting on this thread uses `dark` while the guard lives, whatever the process-wide flag says.
class ScopedTheme {
public:
  explicit ScopedTheme(bool dark);
  ~ScopedTheme();
  ScopedTheme(const ScopedTheme&) = delete;
  ScopedTheme& operator=(const ScopedTheme&) = delete;

private:
  std::optional<bool> previous_;
};

HighlightStyle capture_style(std::string_view capture_name);
std::uint8_t capture_priority(std::string_view capture_name);
Row spans_to_segments(std::string_view line, const std::vector<CaptureSpan>& spans);
Row slice_segments(const Row& segments, std::size_t from, std::size_t to);
std::optional<Language> fence_language(std::string_view line);

std::vector<std::size_t> line_starts(std::string_view text);

void log_slow_parse(Language mode, std::size_t bytes, std::size_t lines, std::chrono::nanoseconds elapsed,
                    bool parsed_tree);
void log_slow_highlight(Language mode, std::size_t first_line, std::size_t height, std::chrono::nanoseconds elapsed,
                        bool tree_sitter);

struct OutlineItem {
  std::string label;
  std::string kind;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const OutlineItem&, const OutlineItem&) = default;
};
struct LocalDefinition {
  std::string name;
  std::string kind;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const LocalDefinition&, const LocalDefinition&) = default;
};
struct LocalSite {
  std::string kind;
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const LocalSite&, const LocalSite&) = default;
};

std::vector<OutlineItem> outline_from_lines(Language mode, std::span<const std::string_view> lines);

enum class NodeCategory : std::uint8_t { Expression = 0, Statement = 1, Definition = 2 };
bool classify_kind(std::string_view kind, NodeCategory category);

// A byte range, end exclusive.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Parser and highlights query of an embedded language.
struct InjectionGrammar {
  ts::Parser parser;
  ts::Query query;
};

class SyntaxState {
public:
  // None means Plain.
  explicit SyntaxState(std::optional<Language> language);
  SyntaxState(SyntaxState&&) noexcept = default;
  SyntaxState& operator=(SyntaxState&&) noexcept = default;

  void set_text(std::string_view text);
  // Replaces [edit.start_byte, edit.old_end_byte) of the text by `new_text` and reparses incrementally.
  // An edit that does not fit the current text is ignored.
  void apply_edit(const TSInputEdit& edit, std::string_view new_text);
  bool try_attach_grammar();
  // Gives the state a parser and its six queries from a loaded grammar (sources in QueryKind order);
  // the new parser, or null when none could be made (nothing changes then).
  ts::Parser* attach_grammar(const grammar::GrammarHandle& grammar);
  void clear();
  std::string_view line_text(std::size_t index) const;

  Language mode() const { return mode_; }
  const std::string& source() const { return source_; }
  const std::vector<std::size_t>& line_starts() const { return line_starts_; }
  std::size_t line_count() const { return line_starts_.size(); }
  const std::optional<std::string>& parse_error() const { return parse_error_; }
  bool has_parser() const { return parser_ != nullptr; }
  const TSTree* tree() const { return tree_.get(); }
  bool has_highlight_query() const { return highlight_query_.has_value(); }
  bool has_textobject_query() const { return textobject_query_.has_value(); }
  bool has_symbol_query() const { return symbol_query_.has_value(); }
  bool has_locals_query() const { return locals_query_.has_value(); }
  bool has_injection_query() const { return injection_query_.has_value(); }
  bool has_indent_query() const { return indent_query_.has_value(); }
  // The debug form: SyntaxState { mode: Rust, has_parser: true, …, source_len: 3, parse_error: None }.
  std::string debug_string() const;

  // Highlighting (the rows refer into the text).
  std::vector<Row> highlight_lines(std::size_t first_line, std::size_t height) const;
  const InjectionGrammar* injection_grammar(Language language) const;

  // Structure.
  std::vector<OutlineItem> outline(std::span<const std::string_view> lines) const;
  std::vector<LocalDefinition> definitions() const;
  std::vector<OutlineItem> definition_items() const;
  std::vector<LocalSite> definitions_named(std::string_view name) const;
  std::optional<LocalSite> variable_definition_before(std::string_view name, std::size_t line,
                                                      std::size_t column) const;
  std::vector<LocalSite> references(std::string_view name) const;
  std::optional<std::size_t> indent_level(std::size_t offset) const;
  std::vector<std::pair<std::size_t, std::size_t>> top_level_node_line_ranges(std::string_view kind) const;

  // Navigation.
  std::optional<Range> expand_selection(std::size_t start, std::size_t end) const;
  std::optional<Range> shrink_selection(std::size_t start, std::size_t end, std::size_t cursor) const;
  std::optional<Range> select_sibling(std::size_t start, std::size_t end, bool forward) const;
  std::optional<std::pair<Range, Range>> sibling_swap_ranges(std::size_t start, std::size_t end, bool forward) const;
  std::optional<Range> enclosing_node(std::size_t offset, NodeCategory category) const;
  std::optional<Range> text_object(std::string_view text, std::size_t offset,
                                   std::span<const std::string_view> capture_names) const;
  std::optional<std::size_t> matching_bracket(std::size_t offset, std::span<const std::pair<char32_t, char32_t>> pairs,
                                              bool inside) const;
  bool in_string_or_comment(std::size_t offset) const;

private:
  void refresh_parse_error();
  std::size_t line_end(std::size_t line) const;  // offset of the line's end (its line feed excluded)
  void spans_from_query(const ts::Query& query, TSNode root, std::string_view text,
                        const std::vector<std::size_t>& starts, std::size_t first, std::size_t end,
                        std::vector<std::vector<CaptureSpan>>& rows) const;
  void inline_pass(std::size_t first, std::vector<std::vector<CaptureSpan>>& spans) const;
  void injection_pass(std::size_t first, std::vector<Row>& rows) const;
  // The window's rows while the injection pass rewrites ranges of them.
  class InjectedRows;
  void highlight_injection(Language language, std::size_t start, std::size_t end, std::string_view text,
                           std::size_t first, InjectedRows& rows) const;
  void highlight_fenced_blocks(std::size_t first, std::vector<Row>& rows) const;
  void highlight_block_lines(Language language, std::size_t block_start, std::size_t block_end, std::size_t first,
                             std::vector<Row>& rows) const;
  std::optional<TSNode> node_covering(std::size_t start, std::size_t end) const;

  Language mode_;
  std::string source_;
  std::vector<std::size_t> line_starts_{0};
  std::optional<std::string> parse_error_;
  ts::Parser parser_;
  ts::Tree tree_;
  std::optional<ts::Query> highlight_query_;
  std::optional<ts::Query> textobject_query_;
  std::optional<ts::Query> symbol_query_;
  std::optional<ts::Query> locals_query_;
  std::optional<ts::Query> injection_query_;
  std::optional<ts::Query> indent_query_;
  mutable std::map<Language::Value, InjectionGrammar> injection_grammars_;
  // The injections of the current tree, longest first: found once per tree, then filtered per window.
  struct Injection {
    Language language;
    TSNode node;
  };
  struct Injections {
    std::vector<Injection> by_length;   // longest first, query order among equals
    std::vector<std::uint32_t> by_start;  // indices into by_length, ordered by start byte
    std::vector<std::size_t> max_end;     // the largest end byte among by_start[0..i]
  };
  mutable std::optional<Injections> injections_;
};

}  // namespace synhl::highlight
