// Highlighting a window of lines: capture styles, spans per line and segments.
#include <algorithm>
#include <atomic>

#include "highlight/internal.hpp"
#include "synhl/highlight.hpp"

namespace synhl::highlight {
namespace {

// Theme for threads without an override. Relaxed order is enough, since the flag publishes no
// other data.
std::atomic<bool> g_dark{true};
// Set by ScopedTheme; while it has a value it wins over g_dark on this thread only.
thread_local std::optional<bool> t_dark;

bool dark_now() { return t_dark.value_or(g_dark.load(std::memory_order_relaxed)); }

struct Colour {
  Rgb light, dark;
};
constexpr Colour kRed{{0xf5, 0x2a, 0x65}, {0xf7, 0x76, 0x8e}};
constexpr Colour kYellow{{0x8c, 0x6c, 0x3e}, {0xe0, 0xaf, 0x68}};
constexpr Colour kGreen{{0x58, 0x75, 0x39}, {0x9e, 0xce, 0x6a}};
constexpr Colour kBlue{{0x2e, 0x7d, 0xe9}, {0x7a, 0xa2, 0xf7}};
constexpr Colour kCyan{{0x00, 0x71, 0x97}, {0x7d, 0xcf, 0xff}};
constexpr Colour kOrange{{0xb1, 0x5c, 0x00}, {0xff, 0x9e, 0x64}};
constexpr Colour kPurple{{0x98, 0x54, 0xf1}, {0xbb, 0x9a, 0xf7}};
constexpr Colour kGrey{{0x96, 0x99, 0xa3}, {0x4a, 0x52, 0x70}};
constexpr Colour kForeground{{0x34, 0x3b, 0x58}, {0xc0, 0xca, 0xf5}};
constexpr Colour kCodeBg{{0xe1, 0xe2, 0xe7}, {0x0b, 0x0e, 0x16}};
constexpr Colour kInlineCodeBg{{0xe1, 0xe2, 0xe7}, {0x10, 0x13, 0x1d}};

enum Flags : std::uint8_t { kNone = 0, kBold = 1, kItalic = 2, kUnderline = 4 };

// Style of one capture name. A null colour leaves that part of the style unset.
struct Entry {
  std::string_view name;
  std::uint8_t priority;
  const Colour* fg;
  const Colour* bg;
  std::uint8_t flags;
};

// Matched against the whole capture name before kFirstSegment is tried. There is no row for plain
// `text`, `diff` or `markup` in either table, so a name such as text.other gets no style.
constexpr Entry kExact[] = {
    {"none", 0, nullptr, nullptr, kNone},
    {"text.uri", 80, &kBlue, nullptr, kUnderline},
    {"text.title", 90, &kYellow, nullptr, kBold},
    {"text.strong", 80, nullptr, nullptr, kBold},
    {"text.emphasis", 80, nullptr, nullptr, kItalic},
    {"text.literal", 80, &kOrange, nullptr, kNone},
    {"text.reference", 80, &kBlue, nullptr, kNone},
    {"diff.plus", 95, &kGreen, nullptr, kNone},
    {"diff.minus", 95, &kRed, nullptr, kNone},
    {"markup.raw.block", 85, &kCyan, &kCodeBg, kNone},
    {"markup.raw.inline", 85, &kOrange, &kInlineCodeBg, kNone},
};

// Matched against the part of a capture name before its first dot.
constexpr Entry kFirstSegment[] = {
    {"string", 100, &kGreen, nullptr, kNone},      {"comment", 100, &kGrey, nullptr, kItalic},
    {"type", 90, &kYellow, nullptr, kNone},        {"function", 90, &kBlue, nullptr, kNone},
    {"method", 90, &kBlue, nullptr, kNone},        {"keyword", 90, &kPurple, nullptr, kNone},
    {"constructor", 90, &kCyan, nullptr, kNone},   {"number", 80, &kOrange, nullptr, kNone},
    {"float", 80, &kOrange, nullptr, kNone},       {"boolean", 80, &kOrange, nullptr, kNone},
    {"constant", 80, &kOrange, nullptr, kNone},    {"tag", 70, &kRed, nullptr, kNone},
    {"field", 70, &kCyan, nullptr, kNone},         {"property", 70, &kCyan, nullptr, kNone},
    {"attribute", 70, &kYellow, nullptr, kNone},   {"operator", 60, &kCyan, nullptr, kNone},
    {"punctuation", 60, &kGrey, nullptr, kNone},   {"special", 60, &kBlue, nullptr, kNone},
    {"label", 20, &kPurple, nullptr, kNone},       {"module", 20, &kBlue, nullptr, kNone},
    {"namespace", 20, &kBlue, nullptr, kNone},     {"variable", 10, &kForeground, nullptr, kNone},
};

// The most specific table comes first: text.title is found whole, while function.method.call falls
// back to `function`. A name without a dot is its own first segment.
const Entry* lookup(std::string_view name) {
  for (const Entry& e : kExact)
    if (e.name == name) return &e;
  std::string_view first = name.substr(0, name.find('.'));
  for (const Entry& e : kFirstSegment)
    if (e.name == first) return &e;
  return nullptr;
}

}  // namespace

void set_dark_theme(bool dark) { g_dark.store(dark, std::memory_order_relaxed); }
// Reports the process-wide setting and ignores a ScopedTheme on the calling thread.
bool dark_theme() { return g_dark.load(std::memory_order_relaxed); }

// Saves the override it replaces, so scopes can nest. It must be destroyed on the thread that
// created it, innermost first, because the value is thread-local.
ScopedTheme::ScopedTheme(bool dark) : previous_(t_dark) { t_dark = dark; }
ScopedTheme::~ScopedTheme() { t_dark = previous_; }

HighlightStyle capture_style(std::string_view name) {
  HighlightStyle s;
  const Entry* e = lookup(name);
  if (!e) return s;
  bool dark = dark_now();
  if (e->fg) s.fg = dark ? e->fg->dark : e->fg->light;
  if (e->bg) s.bg = dark ? e->bg->dark : e->bg->light;
  s.bold = (e->flags & kBold) != 0;
  s.italic = (e->flags & kItalic) != 0;
  s.underline = (e->flags & kUnderline) != 0;
  return s;
}

std::uint8_t capture_priority(std::string_view name) {
  const Entry* e = lookup(name);
  // Unknown captures get 20, the same as label and above the 10 of variable, although
  // capture_style leaves them unstyled.
  return e ? e->priority : 20;
}


// Turns the possibly overlapping spans of one line into a row of segments. Offsets are bytes from
// the start of the line.
Row spans_to_segments(std::string_view line, const std::vector<CaptureSpan>& spans) {
  Row out;
  // An empty line becomes a row without segments, not a row with one empty segment.
  if (line.empty()) return out;
  std::vector<const CaptureSpan*> kept;
  // Empty spans and spans reaching past the line are dropped, so the substr below stays in range.
  for (const CaptureSpan& s : spans)
    if (s.start < s.end && s.end <= line.size()) kept.push_back(&s);
  if (kept.empty()) {
    out.push_back({line, {}});
    return out;
  }
  detail::cover(line.size(), kept, [&](std::size_t x, std::size_t y, const CaptureSpan* s) {
    // A null span marks a stretch that no capture covers; it keeps its text with the default
    // style.
    out.push_back({line.substr(x, y - x), s ? s->style : HighlightStyle{}});
  });
  return out;
}

// Cuts the bytes [from, to) out of a row, counted across all its segments, and keeps each style.
// For segments `let` and ` x`, the slice 2 to 4 yields `t` and a space. An empty or reversed range
// yields an empty row.
Row slice_segments(const Row& segments, std::size_t from, std::size_t to) {
  Row out;
  std::size_t at = 0;
  for (const StyledSegment& seg : segments) {
    std::size_t s = at, e = at + seg.text.size();
    at = e;
    std::size_t a = std::max(s, from), b = std::min(e, to);
    if (a < b) out.push_back({seg.text.substr(a - s, b - a), seg.style});
  }
  return out;
}

void SyntaxState::spans_from_query(const ts::Query& query, TSNode root, std::string_view text,
                                   const std::vector<std::size_t>& starts, std::size_t first, std::size_t end,
                                   std::vector<std::vector<CaptureSpan>>& rows) const {
  // `rows` holds the lines [first, end) of `text`, whose lines begin at `starts`.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
  // A window over the whole text needs no byte range, so the query then runs unrestricted.
  if (first != 0 || end != starts.size()) {
    std::size_t from = first < starts.size() ? starts[first] : 0;
    std::size_t to = end < starts.size() ? starts[end] : text.size();
    // tree-sitter offsets are 32 bits wide; max() keeps the range from running backwards.
    range = {static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(std::max(from, to))};
  }
  // Style and priority per capture name, looked up once per call (the theme is fixed for the call).
  std::vector<std::optional<std::pair<std::uint8_t, HighlightStyle>>> styles(query.capture_count());
  query.for_each_match(root, text, range, [&](const ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      const TSQueryCapture& c = m.captures[i];
      std::size_t ns = ts_node_start_byte(c.node), ne = ts_node_end_byte(c.node);
      // A match may involve nodes that start before or end after the window, so its rows are
      // clamped. A node wholly outside gives r0 > r1 and the loop below does not run.
      std::size_t r0 = std::max<std::size_t>(ts_node_start_point(c.node).row, first);
      std::size_t r1 = std::min<std::size_t>(ts_node_end_point(c.node).row, end == 0 ? 0 : end - 1);
      // With no lines wanted r1 is 0, and the loop could otherwise index an empty `rows`.
      if (end == 0) continue;
      auto& entry = styles[c.index];
      // A node spanning several lines leaves one span on each. In `ab\ncd`, a node over bytes 1 to
      // 5 gives 1 to 2 on the first line and 0 to 2 on the second.
      for (std::size_t r = r0; r <= r1; ++r) {
        std::size_t ls = starts[r];
        // The minus one leaves out the newline that precedes the next line's start.
        std::size_t le = r + 1 < starts.size() ? starts[r + 1] - 1 : text.size();
        std::size_t len = le - ls;
        std::size_t s = ns > ls ? ns - ls : 0;
        std::size_t e = std::min(ne > ls ? ne - ls : 0, len);
        // Happens, for example, when a node ends at column 0 of a line and covers none of its
        // text.
        if (s >= e) continue;
        if (!entry) {
          std::string_view name = query.capture_name(c.index);
          entry.emplace(capture_priority(name), capture_style(name));
        }
        rows[r - first].push_back({s, e, entry->first, entry->second});
      }
    }
  });
}

// Adds the captures of the separate inline Markdown grammar to the spans already gathered, so it
// must run before they are turned into segments.
void SyntaxState::inline_pass(std::size_t first, std::vector<std::vector<CaptureSpan>>& spans) const {
  auto g = grammar::loaded(Language::MarkdownInline);
  if (!g) {
    // Starts a background load and gives up for now; inline styles appear in a later call, once
    // the grammar is registered.
    grammar::request_load(Language::MarkdownInline);
    return;
  }
  const auto& source = g->queries[static_cast<std::size_t>(grammar::QueryKind::Highlights)];
  if (!source) return;
  auto query = ts::Query::compile(g->language, *source, nullptr);
  if (!query) return;
  auto parser = grammar::make_parser("markdown_inline", g->language);
  if (!parser) return;
  for (std::size_t r = 0; r < spans.size(); ++r) {
    std::string_view line = line_text(first + r);
    // Each line is parsed alone, so node offsets are already relative to the line. Inline markup
    // that continues on the next line is not seen as one construct.
    ts::Tree tree = ts::parse(parser->get(), line);
    if (!tree) continue;
    query->for_each_match(ts_tree_root_node(tree.get()), line, std::nullopt, [&](const ts::Match& m) {
      for (std::uint16_t i = 0; i < m.capture_count; ++i) {
        const TSQueryCapture& c = m.captures[i];
        std::size_t s = ts_node_start_byte(c.node), e = ts_node_end_byte(c.node);
        if (s >= e || e > line.size()) continue;
        std::string_view name = query->capture_name(c.index);
        spans[r].push_back({s, e, capture_priority(name), capture_style(name)});
      }
    });
  }
}

// Returns one row for each line that exists in the window. With a tree and a highlight query the
// order is spans, segments, injections, fenced blocks; otherwise the lines are plain.
std::vector<Row> SyntaxState::highlight_lines(std::size_t first_line, std::size_t height) const {
  auto started = detail::now();
  std::vector<Row> rows;
  if (source_.empty()) return rows;
  std::size_t count = line_starts_.size();
  // Capping the height at the line count first keeps a huge height from overflowing the sum. With
  // 10 lines, a start of 8 and a height of 5, `end` is 10 and two rows result.
  std::size_t end = std::min(count, first_line + std::min(height, count));
  std::size_t n = first_line < end ? end - first_line : 0;
  if (tree_ && highlight_query_) {
    std::vector<std::vector<CaptureSpan>> spans(n);
    if (n > 0)
      spans_from_query(*highlight_query_, ts_tree_root_node(tree_.get()), source_, line_starts_, first_line, end,
                       spans);
    if (mode_ == Language::Markdown) inline_pass(first_line, spans);
    rows.reserve(n);
    for (std::size_t r = 0; r < n; ++r) rows.push_back(spans_to_segments(line_text(first_line + r), spans[r]));
    // Works on finished rows, not on spans, and so has to follow the conversion above.
    if (injection_query_ && n > 0) injection_pass(first_line, rows);
    if (mode_ == Language::Markdown) highlight_fenced_blocks(first_line, rows);
    log_slow_highlight(mode_, first_line, height, detail::now() - started, true);
    return rows;
  }
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) rows.push_back(Row{{line_text(first_line + r), {}}});
  // Fenced blocks are handled even when the Markdown text itself has no tree or query yet.
  if (mode_ == Language::Markdown) highlight_fenced_blocks(first_line, rows);
  log_slow_highlight(mode_, first_line, height, detail::now() - started, false);
  return rows;
}

}  // namespace synhl::highlight
