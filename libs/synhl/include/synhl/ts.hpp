#pragma once
// Owning handles for the tree-sitter runtime's objects, and compiled queries whose text predicates
// (#eq?, #match?, #any-of? and their not-/any- forms) and #set! properties are evaluated here, since
// the C runtime leaves them to its caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace synhl::ts {

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct CursorDeleter {
  void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};
using Parser = std::unique_ptr<TSParser, ParserDeleter>;
using Tree = std::unique_ptr<TSTree, TreeDeleter>;
using QueryCursor = std::unique_ptr<TSQueryCursor, CursorDeleter>;

// Parses `text` from scratch, or incrementally against `old` (already edited).
Tree parse(TSParser* parser, std::string_view text, const TSTree* old = nullptr);

class Query;

// One match that passed its predicates: the pattern and its captures in delivery order.
struct Match {
  std::uint32_t pattern;
  const TSQueryCapture* captures;
  std::uint16_t capture_count;
};

// A compiled query with its predicates prepared once (regular expressions compiled in UTF mode).
// Used by one thread at a time.
class Query {
public:
  struct Property {
    std::string key;
    std::optional<std::string> value;
  };

  // The runtime's error text on failure.
  static std::optional<Query> compile(const TSLanguage* language, std::string_view source, std::string* error);

  Query(Query&&) noexcept;
  Query& operator=(Query&&) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query();

  const TSQuery* raw() const { return query_; }
  std::string_view capture_name(std::uint32_t id) const { return capture_names_[id]; }
  std::uint32_t capture_count() const { return static_cast<std::uint32_t>(capture_names_.size()); }
  std::uint32_t pattern_count() const { return ts_query_pattern_count(query_); }
  // The #set! properties of a pattern, in the order written.
  const std::vector<Property>& properties(std::uint32_t pattern) const;
  bool has_capture(std::string_view name) const;

  // Whether the match's text predicates hold, `text` being the text its nodes index.
  bool predicates_hold(const TSQueryMatch& match, std::string_view text) const;

  // Runs the query over `node` (limited to [start, end) when given) and calls `fn` for every match whose
  // predicates hold, with `text` as the predicate text.
  template <typename Fn>
  void for_each_match(TSNode node, std::string_view text, std::optional<std::pair<std::uint32_t, std::uint32_t>> range,
                      Fn&& fn) const {
    QueryCursor cursor(ts_query_cursor_new());
    if (range) ts_query_cursor_set_byte_range(cursor.get(), range->first, range->second);
    ts_query_cursor_exec(cursor.get(), query_, node);
    TSQueryMatch m;
    while (ts_query_cursor_next_match(cursor.get(), &m)) {
      if (!predicates_hold(m, text)) continue;
      fn(Match{m.pattern_index, m.captures, m.capture_count});
    }
  }

  struct Predicate;

private:
  Query() = default;
  TSQuery* query_ = nullptr;
  std::vector<std::string> capture_names_;
  std::vector<std::vector<Predicate>> predicates_;
  std::vector<std::vector<Property>> properties_;
};

// The text of a node within `text`, clamped to it.
std::string_view node_text(TSNode node, std::string_view text);

}  // namespace synhl::ts
