// Embedded languages: injections named by the grammar's injections query, and fenced code in Markdown.
#include <algorithm>
#include <map>
#include <memory>

#include "highlight/internal.hpp"
#include "synhl/highlight.hpp"

namespace synhl::highlight {
namespace {

// Restyles the parts of already styled rows that hold another language, by parsing those bytes
// with that language's grammar and laying its capture spans over them. injection_pass finds the
// injections through a query on the whole tree, keeps them, and hands those that reach the window
// to highlight_injection, which edits rows through LinePieces. highlight_fenced_blocks instead
// finds blocks by reading fence lines, and highlight_block_lines replaces their rows whole. Both
// paths take parser and query from injection_grammar; while it gives null, the rows keep the
// styles they had. Offsets and columns are bytes, and `first` is the document line of rows[0].
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// The pieces of a row within byte ranges given in ascending order, each the same as
// slice_segments gives for it, in one pass over the row: a long line with many pieces is not
// walked again from its start for every one of them.
class RowSlicer {
public:
  explicit RowSlicer(const Row& row) : row_(row) {}

  // With segments of 4, 3 and 5 bytes, append(out, 5, 9) skips the first, then adds the last 2
  // bytes of the second and the first 2 of the third. A `from` lower than in an earlier call would
  // miss the segments already passed.
  void append(Row& out, std::size_t from, std::size_t to) {
    // Segments that end by `from` end before every later range too.
    while (next_ < row_.size() && at_ + row_[next_].text.size() <= from) at_ += row_[next_++].text.size();
    // The walk uses its own position, because the last segment it reaches may also hold the start
    // of the next range.
    std::size_t s = at_;
    for (std::size_t k = next_; k < row_.size() && s < to; ++k) {
      const StyledSegment& seg = row_[k];
      const std::size_t e = s + seg.text.size();
      const std::size_t lo = std::max(s, from), hi = std::min(e, to);
      if (lo < hi) out.push_back({seg.text.substr(lo - s, hi - lo), seg.style});
      s = e;
    }
  }

private:
  // Held by reference, so the row must outlive the slicer and stay unchanged.
  const Row& row_;
  std::size_t next_ = 0;  // first segment that may still reach into a range
  std::size_t at_ = 0;    // where it starts
};

// A line's pieces by their start offset, for rewriting one range after another: each rewrite
// touches only the pieces of its own range, however many the line holds.
class LinePieces {
public:
  explicit LinePieces(const Row& row) {
    std::size_t at = 0;
    for (const StyledSegment& seg : row) {
      // An empty segment would take the same key as the one after it, and the map would then
      // refuse the one that has text.
      if (!seg.text.empty()) pieces_.emplace_hint(pieces_.end(), at, seg);
      at += seg.text.size();
    }
  }

  // The pieces within [from, to), taken out of the line; a piece that crosses either end is split.
  Row take(std::size_t from, std::size_t to) {
    // Both cuts come before the lookups, so that the two bounds fall exactly on piece starts.
    // Taking [3, 7) from one piece of 10 bytes leaves [0, 3) and [7, 10) in the line.
    split(from);
    split(to);
    auto lo = pieces_.lower_bound(from), hi = pieces_.lower_bound(to);
    Row out;
    for (auto it = lo; it != hi; ++it) out.push_back(it->second);
    pieces_.erase(lo, hi);
    return out;
  }

  // Pieces laid out from `at` on, into a range that take emptied.
  void put(std::size_t at, const Row& row) {
    for (const StyledSegment& seg : row) {
      // emplace leaves an existing key alone, so a piece put where another still starts would be
      // lost; hence the range must be taken first.
      if (!seg.text.empty()) pieces_.emplace(at, seg);
      at += seg.text.size();
    }
  }

  // Map order gives the pieces from left to right. Their offsets are dropped, so the row is right
  // only when each take was followed by a put of the same total length.
  Row row() const {
    Row out;
    out.reserve(pieces_.size());
    for (const auto& [at, seg] : pieces_) out.push_back(seg);
    return out;
  }

private:
  void split(std::size_t at) {
    // The piece before the first one that starts after `at` is the only one that can contain it. A
    // cut on a piece's edge or past the last piece changes nothing.
    auto it = pieces_.upper_bound(at);
    if (it == pieces_.begin()) return;
    --it;
    const std::size_t start = it->first;
    StyledSegment& seg = it->second;
    if (at <= start || at >= start + seg.text.size()) return;
    // The tail is built before the piece is shortened, since both are cut from the same text.
    StyledSegment rest{seg.text.substr(at - start), seg.style};
    seg.text = seg.text.substr(0, at - start);
    pieces_.emplace_hint(std::next(it), at, rest);
  }

  // Start byte within the line to piece; pieces do not overlap.
  std::map<std::size_t, StyledSegment> pieces_;
};

// Accepts a bare fence too, which fence_language turns down for having no word, so that closing
// fences are seen.
bool is_fence_line(std::string_view line) {
  auto t = trim_start(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

// Overwrites each substitution with spaces of the same length, so offsets in `text` still match
// the document: "${x}" becomes four spaces. Line breaks stay, which keeps the line count.
// `node_start` is the document byte where `text` begins, and it is passed down unchanged through
// the recursion.
void blank_template_substitutions(TSNode node, std::size_t node_start, std::string& text) {
  std::uint32_t n = ts_node_child_count(node);
  for (std::uint32_t i = 0; i < n; ++i) {
    TSNode child = ts_node_child(node, i);
    if (std::string_view(ts_node_type(child)) != "template_substitution") {
      blank_template_substitutions(child, node_start, text);
      continue;
    }
    std::size_t s = ts_node_start_byte(child) - node_start;
    std::size_t e = std::min<std::size_t>(ts_node_end_byte(child) - node_start, text.size());
    for (std::size_t k = s; k < e; ++k)
      if (text[k] != '\n') text[k] = ' ';
  }
}

}  // namespace

// Rows touched by an injection are held as LinePieces until the pass ends.
class SyntaxState::InjectedRows {
public:
  explicit InjectedRows(std::vector<Row>& rows) : rows_(rows), pieces_(rows.size()) {}
  std::size_t size() const { return rows_.size(); }
  // Builds the pieces on first use. From then on the row itself is out of date until finish, so
  // every rewrite of that line has to go through here.
  LinePieces& line(std::size_t r) {
    if (!pieces_[r]) pieces_[r] = std::make_unique<LinePieces>(rows_[r]);
    return *pieces_[r];
  }
  // Writes the rewritten lines back into the rows.
  void finish() {
    for (std::size_t r = 0; r < rows_.size(); ++r)
      if (pieces_[r]) rows_[r] = pieces_[r]->row();
  }

private:
  std::vector<Row>& rows_;
  // One entry for each row, null while the row is untouched; finish skips those.
  std::vector<std::unique_ptr<LinePieces>> pieces_;
};

// Reads the language from the first word after the fence marks: "```{.Python}" is stripped to
// "Python", lowered to "python" and found in the table. Only the ends are stripped, so
// "rust,ignore" stays one word and gives nothing.
std::optional<Language> fence_language(std::string_view line) {
  auto t = trim_start(line);
  if (t.size() < 3 || !(t.starts_with("```") || t.starts_with("~~~"))) return std::nullopt;
  t.remove_prefix(3);
  // The first run of non-white-space characters.
  t = trim_start(t);
  std::size_t end = 0;
  while (end < t.size() && !is_space(t[end])) ++end;
  // With a fence longer than three marks the rest of them stand at the front of this word, and the
  // stripping below removes them: "````rust" still gives "rust".
  std::string_view word = t.substr(0, end);
  auto keep = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  std::string w(word);
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Alias {
    std::string_view word;
    Language::Value language;
  };
  // Compared with a word already in lower case, so an entry with a capital letter would not match.
  static constexpr Alias kAliases[] = {
      {"h", Language::C},           {"c", Language::C},          {"rs", Language::Rust},
      {"rust", Language::Rust},     {"py", Language::Python},    {"python", Language::Python},
      {"js", Language::JavaScript}, {"javascript", Language::JavaScript},
      {"ts", Language::TypeScript}, {"typescript", Language::TypeScript},
      {"zig", Language::Zig},       {"json", Language::Json},    {"jsonl", Language::Json},
      {"toml", Language::Toml},     {"md", Language::Markdown},  {"markdown", Language::Markdown},
      {"css", Language::Css},       {"html", Language::Html},    {"xml", Language::Xml},
      {"sh", Language::Shell},      {"bash", Language::Shell},   {"shell", Language::Shell},
      {"nu", Language::Nushell},    {"nushell", Language::Nushell},
      {"lua", Language::Lua},       {"sql", Language::Sql},      {"tf", Language::Hcl},
      {"hcl", Language::Hcl},       {"go", Language::Go},        {"diff", Language::Diff},
      {"patch", Language::Diff},    {"dockerfile", Language::Dockerfile},
  };
  for (const Alias& a : kAliases)
    if (a.word == w) return Language(a.language);
  return std::nullopt;
}

// Returns the cached parser and query of a language, building them on first use. Failures are not
// cached: each later call tries again, which is how a grammar that was still to be loaded gets
// picked up.
const InjectionGrammar* SyntaxState::injection_grammar(Language language) const {
  if (auto it = injection_grammars_.find(language.value()); it != injection_grammars_.end()) return &it->second;
  auto g = grammar::loaded(language);
  if (!g) {
    grammar::request_load(language);
    return nullptr;
  }
  const auto& source = g->queries[static_cast<std::size_t>(grammar::QueryKind::Highlights)];
  if (!source) return nullptr;
  auto parser = grammar::make_parser(language.name(), g->language);
  if (!parser) return nullptr;
  auto query = grammar::compile_query(language.name(), g->language, *source);
  if (!query) return nullptr;
  auto [it, _] = injection_grammars_.emplace(language.value(), InjectionGrammar{std::move(*parser), std::move(*query)});
  return &it->second;
}

// Needs a parsed tree and an injection query; both are used without a check.
void SyntaxState::injection_pass(std::size_t first, std::vector<Row>& rows) const {
  auto len = [](TSNode n) { return ts_node_end_byte(n) - ts_node_start_byte(n); };
  // The cached injections hold nodes of tree_, so they must be dropped whenever that tree is
  // replaced.
  if (!injections_) {
    // The whole tree's injections, found once for this tree; windows then only filter them.
    std::vector<Injection> found;
    const ts::Query& q = *injection_query_;
    q.for_each_match(ts_tree_root_node(tree_.get()), source_, std::nullopt, [&](const ts::Match& m) {
      std::optional<std::string_view> name;
      // A language set as a property of the pattern rules out the captured one, even when the
      // property has no value; such a match is then dropped for want of a name.
      bool has_property = false;
      for (const auto& p : q.properties(m.pattern))
        if (p.key == "injection.language") {
          has_property = true;
          if (p.value) name = *p.value;
          break;
        }
      if (!has_property) {
        // Here the document itself names the language. Only the first such capture counts, and
        // text that is not UTF-8 leaves the match without a name.
        for (std::uint16_t i = 0; i < m.capture_count; ++i)
          if (q.capture_name(m.captures[i].index) == "injection.language") {
            auto t = ts::node_text(m.captures[i].node, source_);
            if (detail::is_utf8(t)) name = t;
            break;
          }
      }
      if (!name) return;
      auto language = Language::from_name(*name);
      if (!language) {
        // Dressing the name as a fence line reuses the aliases and stripping of fence_language:
        // "js" is looked up as "```js" and gives JavaScript.
        std::string fence = "```";
        fence.append(*name);
        language = fence_language(fence);
      }
      if (!language || *language == Language::MarkdownInline) return;
      // A match with several content captures gives one injection for each, and each is parsed on
      // its own.
      for (std::uint16_t i = 0; i < m.capture_count; ++i)
        if (q.capture_name(m.captures[i].index) == "injection.content")
          found.push_back({*language, m.captures[i].node});
    });
    // An injection nested in another is shorter, so it is applied later and its styles win. Equal
    // lengths keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(),
                     [&](const Injection& a, const Injection& b) { return len(a.node) > len(b.node); });
    Injections all;
    all.by_start.resize(found.size());
    for (std::uint32_t i = 0; i < found.size(); ++i) all.by_start[i] = i;
    std::stable_sort(all.by_start.begin(), all.by_start.end(), [&](std::uint32_t a, std::uint32_t b) {
      return ts_node_start_byte(found[a].node) < ts_node_start_byte(found[b].node);
    });
    // max_end[k] is the greatest end among the first k + 1 injections by start. For [0, 50), [10,
    // 20) and [30, 40) it is 50 each time, so a window from byte 45 does not stop the search at
    // the third and miss the first.
    std::size_t running = 0;
    for (std::uint32_t i : all.by_start) {
      running = std::max<std::size_t>(running, ts_node_end_byte(found[i].node));
      all.max_end.push_back(running);
    }
    // Moved only now, as the sorting and the running maximum above still read `found`.
    all.by_length = std::move(found);
    injections_ = std::move(all);
  }
  // Injections that end before the window or start after it leave its rows alone: those that reach
  // into it are picked by start byte, then applied longest first.
  std::size_t end_line = first + rows.size();
  std::size_t from = line_starts_[first];
  std::size_t to = end_line < line_starts_.size() ? line_starts_[end_line] : source_.size();
  const Injections& all = *injections_;
  auto after = std::partition_point(all.by_start.begin(), all.by_start.end(), [&](std::uint32_t i) {
    return ts_node_start_byte(all.by_length[i].node) <= to;
  });
  std::vector<std::uint32_t> picked;
  for (std::size_t k = static_cast<std::size_t>(after - all.by_start.begin()); k-- > 0;) {
    // No injection at or before this place in start order reaches the window, so the walk back can
    // end.
    if (all.max_end[k] < from) break;
    // One that merely touches the window is picked as well; highlight_injection finds no bytes of
    // it to restyle.
    if (ts_node_end_byte(all.by_length[all.by_start[k]].node) >= from) picked.push_back(all.by_start[k]);
  }
  // The numbers are positions in by_length, so sorting them brings back the longest-first order.
  std::sort(picked.begin(), picked.end());
  InjectedRows rewritten(rows);
  for (std::uint32_t index : picked) {
    const Injection& inj = all.by_length[index];
    std::size_t s = ts_node_start_byte(inj.node), e = ts_node_end_byte(inj.node);
    bool is_template = std::string_view(ts_node_type(inj.node)) == "template_string";
    if (is_template) {
      std::string text(ts::node_text(inj.node, source_));
      // The backticks become spaces instead of being removed, so that offsets in `text` keep
      // matching the document.
      if (!text.empty() && text.front() == '`') text.front() = ' ';
      if (!text.empty() && text.back() == '`') text.back() = ' ';
      blank_template_substitutions(inj.node, s, text);
      // An empty text has nothing to style, but the substitutions below are still highlighted.
      if (!detail::is_utf8(text)) text.clear();
      highlight_injection(inj.language, s, e, text, first, rewritten);
      std::uint32_t n = ts_node_child_count(inj.node);
      for (std::uint32_t i = 0; i < n; ++i) {
        TSNode child = ts_node_child(inj.node, i);
        // "${" and "}" take three bytes, so a substitution of that length or less has no code. One
        // at bytes 10 to 15, such as "${ab}", gives 12 to 14.
        if (std::string_view(ts_node_type(child)) != "template_substitution" || len(child) <= 3) continue;
        std::size_t cs = ts_node_start_byte(child) + 2, ce = ts_node_end_byte(child) - 1;
        highlight_injection(Language::JavaScript, cs, ce, std::string_view(source_).substr(cs, ce - cs), first,
                            rewritten);
      }
    } else {
      highlight_injection(inj.language, s, e, ts::node_text(inj.node, source_), first, rewritten);
    }
  }
  rewritten.finish();
}

// `text` stands for the document bytes [start, end), so its lines must pair with the lines of that
// range. Captured parts get the new style, and the bytes between them keep the pieces they had.
void SyntaxState::highlight_injection(Language language, std::size_t start, std::size_t end, std::string_view text,
                                      std::size_t first, InjectedRows& rows) const {
  if (start >= end || rows.size() == 0) return;
  auto line_of = [&](std::size_t byte) {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), byte);
    return static_cast<std::size_t>(it - line_starts_.begin()) - 1;
  };
  std::size_t start_line = line_of(start), end_line = line_of(end);
  std::size_t start_col = start - line_starts_[start_line], end_col = end - line_starts_[end_line];
  std::size_t from = std::max(start_line, first);
  std::size_t to = std::min(end_line, first + rows.size() - 1);
  if (from > to) return;
  // Asked for only once the range is known to meet the window, so injections elsewhere do not
  // request a grammar.
  const InjectionGrammar* g = injection_grammar(language);
  if (!g) return;
  // The whole text is parsed even if the window shows only part of it, so visible lines are read
  // in their full context.
  ts::Tree tree = ts::parse(g->parser.get(), text);
  if (!tree) return;
  std::vector<std::size_t> starts = highlight::line_starts(text);
  std::vector<std::vector<CaptureSpan>> spans(end_line - start_line + 1);
  // Lines of `text` beyond the document range (a text shorter or longer than the range) are dropped.
  std::vector<std::vector<CaptureSpan>> text_spans(starts.size());
  spans_from_query(g->query, ts_tree_root_node(tree.get()), text, starts, 0, starts.size(), text_spans);
  for (std::size_t k = 0; k < spans.size() && k < text_spans.size(); ++k) spans[k] = std::move(text_spans[k]);
  for (std::size_t d = from; d <= to; ++d) {
    std::size_t k = d - start_line;
    std::string_view line = line_text(d);
    std::size_t v = line.size();
    // The first line of `text` begins at start_col of its document line, so span columns there
    // count from `a`, which is added back when the pieces are cut.
    std::size_t a = d == start_line ? start_col : 0;
    std::size_t b = d == end_line ? end_col : v;
    std::size_t region_end = std::min(b, v);
    // A range that ends at column 0 of its last line has no bytes on that line.
    if (!(a < b && a < v)) continue;
    // Only the region's own pieces are taken out and laid back: a line with many injections is
    // not copied whole for every one of them.
    LinePieces& pieces = rows.line(d - first);
    Row old = pieces.take(a, region_end);
    std::size_t region = region_end - a;
    std::vector<const CaptureSpan*> kept;
    // A span reaching past the region is dropped, not clipped, and empty spans must go because
    // cover requires start < end.
    for (const CaptureSpan& s : spans[k])
      if (s.start < s.end && s.end <= region) kept.push_back(&s);
    if (kept.empty()) {
      // take has already removed these pieces, so they must go back even when there is nothing to
      // draw.
      pieces.put(a, old);
      continue;
    }
    Row out;
    // cover emits its pieces from left to right, the order the slicer depends on.
    RowSlicer uncovered(old);
    detail::cover(region, kept, [&](std::size_t x, std::size_t y, const CaptureSpan* s) {
      if (s) {
        out.push_back({line.substr(a + x, y - x), s->style});
      } else {
        uncovered.append(out, x, y);
      }
    });
    pieces.put(a, out);
  }
}

// Walks the window as a switch: a fence with a known language opens a block, and the next fence
// line closes it. A fence whose word is not known opens nothing.
void SyntaxState::highlight_fenced_blocks(std::size_t first, std::vector<Row>& rows) const {
  std::size_t r = rows.size();
  std::optional<Language> open;
  std::size_t block_start = 0;
  // Looks upward for the nearest fence line to learn whether the window starts inside a block. One
  // with a known language means it does; otherwise the window starts outside.
  for (std::size_t i = first; i-- > 0;) {
    if (is_fence_line(line_text(i))) {
      if (auto l = fence_language(line_text(i))) {
        open = l;
        block_start = i + 1;
      }
      break;
    }
  }
  for (std::size_t i = first; i < first + r; ++i) {
    std::string_view line = line_text(i);
    if (!is_fence_line(line)) continue;
    if (!open) {
      if (auto l = fence_language(line)) {
        open = l;
        block_start = i + 1;
      }
    } else {
      // The range leaves out both fence lines, and a block without lines is skipped.
      if (block_start < i) highlight_block_lines(*open, block_start, i, first, rows);
      open.reset();
    }
  }
  // A block still open at the end of the window is highlighted up to the last row.
  if (open && block_start < first + r) highlight_block_lines(*open, block_start, first + r, first, rows);
}

void SyntaxState::highlight_block_lines(Language language, std::size_t block_start, std::size_t block_end,
                                        std::size_t first, std::vector<Row>& rows) const {
  std::size_t from = std::max(block_start, first);
  std::size_t to = std::min(block_end, first + rows.size());
  if (from >= to) return;
  std::string joined;
  for (std::size_t i = from; i < to; ++i) {
    // A line break goes between lines only, so line i - from of the joined text is document line i
    // and columns need no shift.
    if (i > from) joined.push_back('\n');
    joined.append(line_text(i));
  }
  const InjectionGrammar* g = injection_grammar(language);
  if (!g) return;
  ts::Tree tree = ts::parse(g->parser.get(), joined);
  if (!tree) return;
  std::vector<std::size_t> starts = highlight::line_starts(joined);
  std::vector<std::vector<CaptureSpan>> spans(starts.size());
  spans_from_query(g->query, ts_tree_root_node(tree.get()), joined, starts, 0, starts.size(), spans);
  for (std::size_t i = from; i < to; ++i) {
    std::string_view line = line_text(i);
    std::vector<const CaptureSpan*> kept;
    for (const CaptureSpan& s : spans[i - from])
      if (s.start < s.end && s.end <= line.size()) kept.push_back(&s);
    Row out;
    if (kept.empty()) {
      // With no spans the line becomes one piece with the default style.
      out.push_back({line, {}});
    } else {
      detail::cover(line.size(), kept, [&](std::size_t x, std::size_t y, const CaptureSpan* s) {
        out.push_back({line.substr(x, y - x), s ? s->style : HighlightStyle{}});
      });
    }
    rows[i - first] = std::move(out);
  }
}

}  // namespace synhl::highlight
