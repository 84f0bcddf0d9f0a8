// Tree navigation for an editor: selections, siblings, enclosing nodes, text objects and brackets.
#include <algorithm>

#include "highlight/internal.hpp"
#include "synhl/highlight.hpp"

namespace synhl::highlight {
namespace {

// Answers an editor's questions about the syntax tree at a byte offset or selection. The methods
// mostly start at the smallest node covering the position and climb through its parents until one
// fits; text_object instead runs a query over the whole tree. Ranges are half-open byte ranges,
// and with no tree or no fitting node the answer is nullopt, or false from in_string_or_comment.
// Node kinds are judged by words in their names, so the same tests serve many grammars. This limit
// bounds how many siblings the bracket search looks at in each scan.
constexpr int kScanLimit = 16;

// Clamps instead of wrapping, so an offset too large for the parser's 32-bit type does not turn
// into a small one.
std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX)); }
std::size_t start_of(TSNode n) { return ts_node_start_byte(n); }
std::size_t end_of(TSNode n) { return ts_node_end_byte(n); }
// A node without bytes gives nothing, so methods that return this never select an empty range.
std::optional<Range> range_of(TSNode n) {
  if (start_of(n) == end_of(n)) return std::nullopt;
  return Range{start_of(n), end_of(n)};
}
bool contains(TSNode n, std::size_t s, std::size_t e) { return start_of(n) <= s && end_of(n) >= e; }

std::optional<TSNode> non_null(TSNode n) {
  if (ts_node_is_null(n)) return std::nullopt;
  return n;
}

// Looks for the words anywhere in the kind, whereas is_any wants the whole kind to be equal.
bool contains_any(std::string_view kind, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return kind.find(w) != kind.npos; });
}
bool is_any(std::string_view kind, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), kind) != words.end();
}

// The kinds sibling_swap_ranges prefers to move, so that a swap takes a whole statement, argument
// or pair and not a name inside it.
bool movable(std::string_view kind) {
  return classify_kind(kind, NodeCategory::Statement) || classify_kind(kind, NodeCategory::Definition) ||
         kind.find("expression") != kind.npos ||
         is_any(kind, {"call", "pair", "arguments", "match_arm", "pair_pattern", "argument_list", "field_definition",
                       "field_declaration"});
}

// The smallest named node at an offset. When only the root covers it (the offset lies between nodes,
// for example just past the end of one), the position one byte earlier is used.
std::optional<TSNode> named_at(TSNode root, std::size_t offset) {
  auto node = non_null(ts_node_named_descendant_for_byte_range(root, u32(offset), u32(offset)));
  if (offset > 0 && (!node || ts_node_eq(*node, root))) {
    if (auto before = non_null(ts_node_named_descendant_for_byte_range(root, u32(offset - 1), u32(offset - 1))))
      return before;
  }
  return node;
}

}  // namespace

// Categories overlap: "function_declaration" is a statement by its ending and a definition by
// "function", and "return_expression" is both an expression and a statement.
bool classify_kind(std::string_view kind, NodeCategory category) {
  switch (category) {
    case NodeCategory::Expression:
      return kind.find("expression") != kind.npos || is_any(kind, {"call", "arguments", "argument_list"});
    case NodeCategory::Statement:
      return kind.find("statement") != kind.npos ||
             is_any(kind, {"const_item", "declaration", "static_item", "let_declaration", "break_expression",
                           "return_expression", "continue_expression"}) ||
             (kind.size() >= 12 && kind.ends_with("_declaration"));
    case NodeCategory::Definition:
      return contains_any(kind, {"function", "method", "class", "struct", "enum", "trait", "impl"}) ||
             kind == "type_declaration";
  }
  return false;
}

std::optional<TSNode> SyntaxState::node_covering(std::size_t start, std::size_t end) const {
  if (!tree_) return std::nullopt;
  // The lookup uses the last selected byte, since `end` is one past it: 4 to 9 looks up bytes 4 to
  // 8. For an empty selection it falls back to `start`. The climb below then makes sure the node
  // holds the full range.
  std::size_t last = std::max(start, end == 0 ? 0 : end - 1);
  auto node = non_null(ts_node_named_descendant_for_byte_range(ts_tree_root_node(tree_.get()), u32(start), u32(last)));
  while (node && !contains(*node, start, end)) node = non_null(ts_node_parent(*node));
  return node;
}

// Climbs past each node with exactly the selected range, so repeated calls keep growing even where
// a parent spans the same bytes as its child. With the whole root selected there is nothing left
// to return.
std::optional<Range> SyntaxState::expand_selection(std::size_t start, std::size_t end) const {
  auto node = node_covering(start, end);
  while (node && start_of(*node) == start && end_of(*node) == end) node = non_null(ts_node_parent(*node));
  if (!node) return std::nullopt;
  return range_of(*node);
}

// Selects a named child of the covering node, preferring the one at the cursor and otherwise the
// last that ends before it. For selection 0 to 10 with children 1 to 3 and 5 to 9, cursor 4 gives
// 1 to 3.
std::optional<Range> SyntaxState::shrink_selection(std::size_t start, std::size_t end, std::size_t cursor) const {
  if (!tree_) return std::nullopt;
  std::size_t last = std::max(start, end == 0 ? 0 : end - 1);
  auto node = non_null(ts_node_named_descendant_for_byte_range(ts_tree_root_node(tree_.get()), u32(start), u32(last)));
  while (node) {
    if (!contains(*node, start, end)) {
      node = non_null(ts_node_parent(*node));
      continue;
    }
    std::uint32_t n = ts_node_named_child_count(*node);
    if (n == 0) return std::nullopt;
    std::optional<TSNode> chosen, last_before;
    for (std::uint32_t i = 0; i < n; ++i) {
      TSNode c = ts_node_named_child(*node, i);
      // The node may be larger than the selection, and a child that sticks out of it would not be
      // a shrink.
      if (start_of(c) < start || end_of(c) > end) continue;
      // Both ends count, so a cursor on the border of two adjoining children takes the earlier
      // one.
      if (start_of(c) <= cursor && cursor <= end_of(c)) {
        chosen = c;
        break;
      }
      if (end_of(c) <= cursor) last_before = c;
    }
    if (!chosen) chosen = last_before;
    if (!chosen) return std::nullopt;
    return range_of(*chosen);
  }
  return std::nullopt;
}

// Going forward, a node without a next sibling passes the question up to its parents, so the
// selection can leave the enclosing node. Going backward only the node itself is asked, and then
// the enclosing node is selected.
std::optional<Range> SyntaxState::select_sibling(std::size_t start, std::size_t end, bool forward) const {
  auto node = node_covering(start, end);
  if (!node) return std::nullopt;
  if (forward) {
    while (node) {
      if (auto s = non_null(ts_node_next_named_sibling(*node))) return range_of(*s);
      node = non_null(ts_node_parent(*node));
    }
    return std::nullopt;
  }
  if (auto s = non_null(ts_node_prev_named_sibling(*node))) return range_of(*s);
  auto parent = non_null(ts_node_parent(*node));
  // Parents with the same range are passed over, as selecting one would change nothing.
  while (parent && start_of(*parent) == start_of(*node) && end_of(*parent) == end_of(*node))
    parent = non_null(ts_node_parent(*parent));
  if (!parent) return std::nullopt;
  return range_of(*parent);
}

// The first range is the element and the second its neighbour in the asked direction, so going
// backward the second lies earlier in the text.
std::optional<std::pair<Range, Range>> SyntaxState::sibling_swap_ranges(std::size_t start, std::size_t end,
                                                                        bool forward) const {
  if (!tree_) return std::nullopt;
  std::optional<TSNode> element;
  if (start < end) {
    // A selection names the element itself, so its kind is not checked.
    element = node_covering(start, end);
  } else {
    auto node = named_at(ts_tree_root_node(tree_.get()), start);
    std::optional<TSNode> remembered;
    while (node) {
      auto parent = non_null(ts_node_parent(*node));
      // The root has no siblings to swap with, so the climb ends before considering it.
      if (!parent) break;
      bool has_sibling = !ts_node_is_null(ts_node_next_named_sibling(*node)) ||
                         !ts_node_is_null(ts_node_prev_named_sibling(*node));
      if (has_sibling) {
        if (movable(ts_node_type(*node))) {
          element = node;
          break;
        }
        // Overwritten at each level, so if no movable kind turns up the outermost node with a
        // sibling is used.
        remembered = node;
      }
      node = parent;
    }
    if (!element) element = remembered;
  }
  if (!element) return std::nullopt;
  auto sibling = non_null(forward ? ts_node_next_named_sibling(*element) : ts_node_prev_named_sibling(*element));
  if (!sibling) return std::nullopt;
  auto a = range_of(*element), b = range_of(*sibling);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::optional<Range> SyntaxState::enclosing_node(std::size_t offset, NodeCategory category) const {
  if (!tree_) return std::nullopt;
  auto node = named_at(ts_tree_root_node(tree_.get()), offset);
  while (node) {
    // The climb goes outward, so the innermost node of the category wins.
    if (classify_kind(ts_node_type(*node), category)) return range_of(*node);
    node = non_null(ts_node_parent(*node));
  }
  return std::nullopt;
}

// Goes through every match in the tree and keeps the shortest capture with a wanted name that
// holds the offset. An offset just past the end still counts: at 40, a capture of 20 to 40 beats
// one of 0 to 100.
std::optional<Range> SyntaxState::text_object(std::string_view text, std::size_t offset,
                                               std::span<const std::string_view> capture_names) const {
  if (!tree_ || !textobject_query_ || capture_names.empty()) return std::nullopt;
  std::optional<Range> best;
  const ts::Query& q = *textobject_query_;
  q.for_each_match(ts_tree_root_node(tree_.get()), text, std::nullopt, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view name = q.capture_name(m.captures[i].index);
      if (std::find(capture_names.begin(), capture_names.end(), name) == capture_names.end()) continue;
      TSNode n = m.captures[i].node;
      std::size_t s = start_of(n), e = end_of(n);
      if (!(s <= offset && offset <= e)) continue;
      if (!best || e - s < best->end - best->start) best = Range{s, e};
    }
  });
  return best;
}

namespace {

// (start byte, the character when the node spans exactly one byte).
std::pair<std::size_t, std::optional<char32_t>> char_token(TSNode n, std::string_view text) {
  std::size_t s = start_of(n);
  if (end_of(n) != s + 1 || s >= text.size()) return {s, std::nullopt};
  // Going through unsigned char keeps a byte of 0x80 or more from becoming a huge character value.
  return {s, static_cast<char32_t>(static_cast<unsigned char>(text[s]))};
}

// Scans up to 16 siblings of `from` in one direction for the partner of a bracket at depth 0.
std::optional<std::size_t> scan(TSNode from, bool backward, char32_t open, char32_t close, std::string_view text) {
  int depth = 0;
  TSNode n = from;
  for (int i = 0; i < kScanLimit; ++i) {
    n = backward ? ts_node_prev_sibling(n) : ts_node_next_sibling(n);
    if (ts_node_is_null(n)) return std::nullopt;
    auto [s, c] = char_token(n, text);
    // A sibling that is not exactly one byte long ends the scan, so a partner is found only across
    // single-byte tokens.
    if (!c) return std::nullopt;
    char32_t target = backward ? open : close;
    char32_t same = backward ? close : open;
    // Going back from the last bracket of "(())", the next ")" raises the depth to 1, the first
    // "(" met lowers it to 0, and the one after that is the partner.
    if (*c == target) {
      if (depth == 0) return s;
      --depth;
    } else if (*c == same) {
      ++depth;
    }
  }
  return std::nullopt;
}

}  // namespace

// Tries the node at the offset and then its parents. With `inside` false the offset must be on a
// bracket; with it true, an offset between two brackets leads to the closer.
std::optional<std::size_t> SyntaxState::matching_bracket(std::size_t offset,
                                                         std::span<const std::pair<char32_t, char32_t>> pairs,
                                                         bool inside) const {
  if (!tree_) return std::nullopt;
  auto node = non_null(ts_node_descendant_for_byte_range(ts_tree_root_node(tree_.get()), u32(offset), u32(offset)));
  while (node) {
    // 1. A node wrapped in a pair.
    if (ts_node_is_named(*node) && ts_node_child_count(*node) >= 2) {
      TSNode f = ts_node_child(*node, 0), l = ts_node_child(*node, ts_node_child_count(*node) - 1);
      auto [fs, fc] = char_token(f, source_);
      auto [ls, lc] = char_token(l, source_);
      if (fc && lc && fs <= offset && offset <= ls &&
          std::any_of(pairs.begin(), pairs.end(), [&](auto p) { return p.first == *fc && p.second == *lc; })) {
        // For "(a + b)" at byte 0, offset 6 gives 0 and offset 0 gives 6, while offset 3 gives 6
        // only when `inside` is set.
        if (offset == ls) return fs;
        if (inside || offset == fs) return ls;
      }
    }
    auto [s, c] = char_token(*node, source_);
    if (c) {
      // 2. A closing bracket: look back for its opener.
      for (auto p : pairs)
        if (p.second == *c) {
          if (auto r = scan(*node, true, p.first, p.second, source_)) return r;
          break;
        }
      // 3. An opening bracket: look ahead for its closer.
      for (auto p : pairs)
        if (p.first == *c) {
          if (auto r = scan(*node, false, p.first, p.second, source_)) return r;
          break;
        }
    }
    if (inside) {
      // 4. The closer of the pair around the cursor among the next siblings.
      TSNode n = *node;
      for (int i = 0; i < kScanLimit; ++i) {
        n = ts_node_next_sibling(n);
        if (ts_node_is_null(n)) break;
        auto [ns, nc] = char_token(n, source_);
        // Longer siblings are skipped here, not treated as the end as in scan, but they still use
        // up the limit.
        if (!nc) continue;
        for (auto p : pairs)
          if (p.second == *nc) {
            // The closer is accepted only if a scan back from it finds an opener.
            if (scan(n, true, p.first, p.second, source_)) return ns;
            break;
          }
      }
    } else if (ts_node_is_named(*node)) {
      // Without `inside` the search ends at the first named node that gave no answer, so a cursor
      // on ordinary text does not jump to brackets further out.
      return std::nullopt;
    }
    node = non_null(ts_node_parent(*node));
  }
  return std::nullopt;
}

bool SyntaxState::in_string_or_comment(std::size_t offset) const {
  if (!tree_) return false;
  // Asking for the byte after the offset, and not an empty range, leaves out a string that ends
  // exactly here. The end of the source cuts this short.
  std::size_t to = std::min(offset + 1, source_.size());
  auto node = non_null(ts_node_descendant_for_byte_range(ts_tree_root_node(tree_.get()), u32(offset), u32(to)));
  while (node) {
    // Lowered in a copy, so kinds that grammars write with capitals match as well.
    std::string kind = ts_node_type(*node);
    for (char& ch : kind)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Parents are tested too, so a smaller node within a string, such as an escape sequence, also
    // counts.
    if (contains_any(kind, {"string", "comment", "char_literal", "character_literal"})) return true;
    node = non_null(ts_node_parent(*node));
  }
  return false;
}

}  // namespace synhl::highlight
