// Outline, local definitions and references, indentation and top-level ranges.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "highlight/internal.hpp"
#include "loglib/perf_span.hpp"
#include "synhl/highlight.hpp"

namespace synhl::highlight {
namespace {

// Tests ASCII white space by value, without the locale. Bytes of a multi-byte UTF-8 character are
// 0x80 or above and do not match, so trimming cannot cut through a character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Counts bytes, which here equals characters because is_space accepts ASCII alone. The line-based
// scanners can therefore use the result directly as a column.
std::size_t leading_space(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && is_space(s[n])) ++n;
  return n;
}

// The run of letters, digits (any script) and "_" at the start of `s`, after leading white space.
std::string_view identifier(std::string_view s) {
  s.remove_prefix(leading_space(s));
  std::size_t i = 0;
  while (i < s.size()) {
    // Decoding moves a copy of the position, so "i" stays at the end of the last accepted
    // character when the next one is rejected. An ill-formed byte decodes to U+FFFD, which is no
    // word character and ends the run.
    std::size_t next = i;
    if (!detail::is_word_char(detail::next_char(s, next))) break;
    i = next;
  }
  return s.substr(0, i);
}

// Recognises a declaration by the keyword that opens the line, after indentation. "  class Foo {"
// gives label "Foo", kind "class" and column 2. A keyword further along the line is not looked
// for.
std::optional<OutlineItem> generic_line(std::string_view line, std::size_t index) {
  std::size_t col = leading_space(line);
  std::string_view t = line.substr(col);
  if (t.size() <= 2) return std::nullopt;
  std::string_view kind;
  std::size_t skip = 0;
  if (t.starts_with("fn ")) {
    kind = "fn", skip = 3;
  } else if (t.size() > 8 && t.starts_with("function ")) {
    kind = "fn", skip = 9;
  } else if (t.size() < 6) {
    return std::nullopt;
  } else if (t.starts_with("class ")) {
    kind = "class", skip = 6;
  } else if (t.size() >= 7 && t.starts_with("struct ")) {
    kind = "struct", skip = 7;
  } else {
    return std::nullopt;
  }
  auto label = identifier(t.substr(skip));
  // An anonymous "function (x)" has no word character after the keyword and yields no item.
  if (label.empty()) return std::nullopt;
  return OutlineItem{std::string(label), std::string(kind), index, col};
}

// Strips modifiers until none is left, then looks up the item keyword. The column comes from the
// untouched line, so it points at the first modifier: "    pub(crate) async fn run()" gives label
// "run", kind "fn" and column 4.
std::optional<OutlineItem> rust_line(std::string_view line, std::size_t index) {
  std::size_t col = leading_space(line);
  std::string_view t = line;
  while (true) {
    t.remove_prefix(leading_space(t));
    if (t.starts_with("pub ")) {
      t.remove_prefix(4);
    } else if (t.starts_with("pub(")) {
      auto close = t.find(')');
      // In "pub(crate) fn f" the bracket closes at 9 and position 10 must be a blank; dropping
      // close + 2 = 11 bytes leaves "fn f". On a break, "pub(" stays in front, no keyword matches
      // and the line yields nothing.
      if (close == std::string_view::npos || close + 1 >= t.size() || t[close + 1] != ' ') break;
      t.remove_prefix(close + 2);
    } else if (t.starts_with("async ")) {
      t.remove_prefix(6);
    } else if (t.starts_with("unsafe ")) {
      t.remove_prefix(7);
    } else if (t.starts_with("extern ")) {
      t.remove_prefix(7);
      std::string_view rest = t.substr(leading_space(t));
      // The ABI string is optional. After "extern "C" fn f" the rest is " fn f", and the next
      // round of the loop drops the blank.
      if (rest.starts_with('"')) {
        auto close = rest.find('"', 1);
        if (close != std::string_view::npos) t = rest.substr(close + 1);
      }
    } else if (t.starts_with("const ") && t.substr(6).substr(leading_space(t.substr(6))).starts_with("fn ")) {
      // "const" counts as a modifier just when "fn" follows. "const MAX: u32" keeps it, so that
      // the table below can report a constant.
      t.remove_prefix(6);
    } else {
      break;
    }
  }
  // Each prefix ends in a blank, so a longer word such as "structure" is not taken for "struct".
  // The second member is the kind that goes into the item.
  static constexpr std::pair<std::string_view, std::string_view> kKeywords[] = {
      {"fn ", "fn"},       {"struct ", "struct"}, {"enum ", "enum"},   {"trait ", "trait"},
      {"impl ", "impl"},   {"type ", "type"},     {"const ", "const"}, {"static ", "static"},
      {"mod ", "mod"},     {"macro_rules! ", "macro"},
  };
  for (auto [prefix, kind] : kKeywords) {
    if (!t.starts_with(prefix)) continue;
    auto label = identifier(t.substr(prefix.size()));
    if (label.empty()) return std::nullopt;
    return OutlineItem{std::string(label), std::string(kind), index, col};
  }
  return std::nullopt;
}

// Collects Markdown headings in both forms: a line opened by "#" marks, and a text line underlined
// with "=" or "-". The one state carried between lines is whether a code fence is open.
std::vector<OutlineItem> headings(std::span<const std::string_view> lines) {
  std::vector<OutlineItem> out;
  bool in_code = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t col = leading_space(line);
    std::string_view t = line.substr(col);
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      in_code = !in_code;
      continue;
    }
    // Inside a fence a line such as "# install" is sample code, not a heading.
    if (in_code) continue;
    std::size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    // The length test must come before t[hashes], which would otherwise read past a line made up
    // of "#" marks. "#tag" fails for lack of white space, and seven marks exceed the deepest
    // level.
    if (hashes >= 1 && hashes <= 6 && hashes < t.size() && is_space(t[hashes])) {
      // A closing run of marks is not part of the title: "## Setup ##" gives "Setup" with kind
      // "h2". The second trim removes the blank that stood before the closing run.
      std::string_view title = trim(t.substr(hashes));
      while (!title.empty() && title.back() == '#') title.remove_suffix(1);
      title = trim(title);
      if (!title.empty()) {
        std::string kind = "h";
        // One digit is enough because hashes is between 1 and 6 here.
        kind.push_back(static_cast<char>('0' + hashes));
        out.push_back({std::string(title), std::move(kind), i, col});
        continue;
      }
    }
    // An underline turns the line above it into a heading, so the item carries index i - 1.
    // "Title" over "=====" gives an "h1", over "-----" an "h2". With a blank line above, "---" is
    // no underline and is skipped.
    if (i > 0 && !trim(lines[i - 1]).empty()) {
      std::string_view u = trim(line);
      auto only = [&](char c) { return std::all_of(u.begin(), u.end(), [c](char x) { return x == c; }); };
      // The length is tested first because all_of holds for an empty range, which would make a
      // blank line pass as an underline.
      if (u.size() >= 3 && (only('=') || only('-')))
        out.push_back({std::string(trim(lines[i - 1])), only('=') ? "h1" : "h2", i - 1, leading_space(lines[i - 1])});
    }
  }
  return out;
}

// Turns a tree-sitter byte column into a character column. In "é = 1" the "=" is at byte 3 but at
// character 2, since "é" takes two bytes. A column past the end of the line is cut to its length.
std::size_t chars_before(std::string_view line, std::size_t byte_column) {
  return detail::count_chars(line.substr(0, std::min(byte_column, line.size())));
}

}  // namespace

std::vector<OutlineItem> outline_from_lines(Language mode, std::span<const std::string_view> lines) {
  std::vector<OutlineItem> out;
  if (mode == Language::Markdown) return headings(lines);
  if (mode != Language::Rust && grammar::is_loaded(mode)) return out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (auto item = mode == Language::Rust ? rust_line(lines[i], i) : generic_line(lines[i], i)) out.push_back(*item);
  return out;
}

// Takes items from the symbol query's captures and falls back to the line scanners when there is
// no tree or query, or when the query yields no usable item.
std::vector<OutlineItem> SyntaxState::outline(std::span<const std::string_view> lines) const {
  if (!tree_ || !symbol_query_) return outline_from_lines(mode_, lines);
  // Declared outside the block below because "text" may become a view into it and is used until
  // the matching ends.
  std::string joined;
  std::string_view text = source_;
  if (source_.empty()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) joined.push_back('\n');
      joined.append(lines[i]);
    }
    text = joined;
  }
  std::vector<OutlineItem> items;
  const ts::Query& q = *symbol_query_;
  q.for_each_match(ts_tree_root_node(tree_.get()), text, std::nullopt, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view name = q.capture_name(m.captures[i].index);
      // The prefix "symbol." has 7 characters, and what follows becomes the kind:
      // "symbol.function" gives "function".
      if (name.size() < 7 || !name.starts_with("symbol.")) continue;
      TSNode node = m.captures[i].node;
      std::string_view t = ts::node_text(node, text);
      if (!detail::is_utf8(t)) continue;
      std::string_view label = trim(t);
      while (!label.empty() && label.back() == '#') label.remove_suffix(1);
      label = trim(label);
      // Keeps the first line of a node that spans several. Without a line break, find returns npos
      // and substr keeps the whole label. Trimming again removes, for example, a "\r" left before
      // the break.
      label = label.substr(0, label.find('\n'));
      label = trim(label);
      if (label.empty()) continue;
      TSPoint p = ts_node_start_point(node);
      // The row is checked against the caller's lines, which may be fewer than the tree has rows;
      // the column is then 0.
      std::size_t column = p.row < lines.size() ? chars_before(lines[p.row], p.column) : 0;
      items.push_back({std::string(label), std::string(name.substr(7)), p.row, column});
    }
  });
  // The first of each group of equal items stays; a hash set keeps this linear in the item count.
  auto hash = [&](std::size_t i) {
    const OutlineItem& it = items[i];
    std::size_t h = std::hash<std::string>{}(it.label);
    // Folds kind, line and column into the label's hash. A collision costs time but drops nothing,
    // because the set confirms it with a full comparison.
    for (std::size_t v : {std::hash<std::string>{}(it.kind), it.line, it.column})
      h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  };
  auto equal = [&](std::size_t a, std::size_t b) { return items[a] == items[b]; };
  // The set holds indices, and both functors read "items" by reference. The items must therefore
  // stay unchanged for as long as the set is searched.
  std::unordered_set<std::size_t, decltype(hash), decltype(equal)> seen(items.size(), hash, equal);
  std::vector<char> first(items.size(), 0);
  // The flags are completed before any item is moved out. Moving in this loop would empty labels
  // that later duplicates still have to be compared with.
  for (std::size_t i = 0; i < items.size(); ++i) first[i] = seen.insert(i).second;
  std::vector<OutlineItem> out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (first[i]) out.push_back(std::move(items[i]));
  if (!out.empty()) return out;
  return outline_from_lines(mode_, lines);
}

// Runs the locals query over the whole tree and returns the definitions in match order. Nothing is
// cached, so each call to this method, or to a helper built on it, repeats the query.
std::vector<LocalDefinition> SyntaxState::definitions() const {
  std::vector<LocalDefinition> out;
  if (!tree_ || !locals_query_ || source_.empty()) return out;
  const ts::Query& q = *locals_query_;
  q.for_each_match(ts_tree_root_node(tree_.get()), source_, std::nullopt, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view name = q.capture_name(m.captures[i].index);
      // "local.definition." has 17 characters, so "local.definition.variable" gives the kind
      // "variable". Imports are left out.
      if (name.size() <= 16 || !name.starts_with("local.definition.") || name == "local.definition.import") continue;
      TSNode node = m.captures[i].node;
      std::string_view t = ts::node_text(node, source_);
      if (t.empty() || !detail::is_utf8(t)) continue;
      TSPoint p = ts_node_start_point(node);
      std::size_t column = p.row < line_starts_.size() ? chars_before(line_text(p.row), p.column) : 0;
      LocalDefinition d{std::string(t), std::string(name.substr(17)), p.row, column};
      // Several captures can name the same node; the first one decides the kind. The comparison is
      // with the last kept entry alone, so it catches repeats that directly follow each other.
      if (!out.empty() && out.back().line == d.line && out.back().column == d.column) continue;
      out.push_back(std::move(d));
    }
  });
  return out;
}

std::vector<OutlineItem> SyntaxState::definition_items() const {
  std::vector<OutlineItem> out;
  for (auto& d : definitions()) out.push_back({std::move(d.name), std::move(d.kind), d.line, d.column});
  return out;
}

std::vector<LocalSite> SyntaxState::definitions_named(std::string_view name) const {
  std::vector<LocalSite> out;
  for (auto& d : definitions())
    if (d.name == name) out.push_back({std::move(d.kind), d.line, d.column});
  return out;
}

// Finds the last variable definition that starts at or before the given position, with column
// counted in characters. A definition exactly at the position counts.
std::optional<LocalSite> SyntaxState::variable_definition_before(std::string_view name, std::size_t line,
                                                                 std::size_t column) const {
  std::optional<LocalSite> best;
  for (auto& site : definitions_named(name)) {
    // Accepts "variable" and dotted forms such as "variable.parameter", but not a kind that merely
    // begins with the same letters.
    if (site.kind != "variable" && !site.kind.starts_with("variable.")) continue;
    if (site.line > line || (site.line == line && site.column > column)) continue;
    // Pairs compare by line first, then by column. With ">=" the later entry wins when two share a
    // position.
    if (!best || std::pair(site.line, site.column) >= std::pair(best->line, best->column)) best = std::move(site);
  }
  return best;
}

std::vector<LocalSite> SyntaxState::references(std::string_view name) const {
  std::vector<LocalSite> out;
  if (!tree_ || !locals_query_ || source_.empty()) return out;
  const ts::Query& q = *locals_query_;
  q.for_each_match(ts_tree_root_node(tree_.get()), source_, std::nullopt, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view cname = q.capture_name(m.captures[i].index);
      // The suffix is optional here, unlike in definitions(): "local.reference" has 15 characters,
      // and the bare name gives an empty kind.
      if (cname.size() < 15 || !cname.starts_with("local.reference")) continue;
      TSNode node = m.captures[i].node;
      if (ts::node_text(node, source_) != name) continue;
      TSPoint p = ts_node_start_point(node);
      LocalSite s{std::string(cname.substr(15)), p.row, chars_before(line_text(p.row), p.column)};
      if (!out.empty() && out.back().line == s.line && out.back().column == s.column) continue;
      out.push_back(std::move(s));
    }
  });
  return out;
}

// Counts the "indent" captures whose nodes contain the offset: two nested ones around it give 2.
// No value means that the level cannot be told without a tree or a suitable query, which differs
// from a level of 0.
std::optional<std::size_t> SyntaxState::indent_level(std::size_t offset) const {
  if (!tree_ || !indent_query_ || !indent_query_->has_capture("indent")) return std::nullopt;
  if (source_.empty()) return 0;
  offset = std::min(offset, source_.size());
  std::size_t count = 0;
  const ts::Query& q = *indent_query_;
  auto at = static_cast<std::uint32_t>(offset);
  q.for_each_match(ts_tree_root_node(tree_.get()), source_, std::pair{at, at + 1}, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      if (q.capture_name(m.captures[i].index) != "indent") continue;
      TSNode n = m.captures[i].node;
      // A match touching the requested byte can also hold captured nodes elsewhere, so each node
      // is tested again. The end is exclusive: a node covering bytes 4 to 10 contains 9 but not
      // 10.
      if (ts_node_start_byte(n) <= offset && offset < ts_node_end_byte(n)) ++count;
    }
  });
  return count;
}

// Looks at the direct children of the root and returns zero-based first and last rows. Nodes that
// begin and end on the same row are left out.
std::vector<std::pair<std::size_t, std::size_t>> SyntaxState::top_level_node_line_ranges(std::string_view kind) const {
  auto span = loglib::PerfSpan::start(loglib::LogLevel::trace, "top_level_node_line_ranges", "synhl::highlight",
                                      "top_level_node_line_ranges", "libs/synhl/src/highlight", 666);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!tree_) return out;
  // The cursor owns memory that ts_tree_cursor_delete must release, so a return added between here
  // and that call has to release it too.
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree_.get()));
  // This fails on a root without children and leaves the cursor on the root, which must not be
  // tested as if it were a child.
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode n = ts_tree_cursor_current_node(&cursor);
      std::size_t s = ts_node_start_point(n).row, e = ts_node_end_point(n).row;
      if (std::string_view(ts_node_type(n)) == kind && s < e) out.emplace_back(s, e);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

}  // namespace synhl::highlight
