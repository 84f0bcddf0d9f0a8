/*
 * Paints a Markdown block tree as a page image in one pass from top to bottom. Page records
 * drawing commands in units of character cells and keeps the current row; each block draws there
 * and moves the row down by what it used, and nested blocks get a larger x and a smaller width.
 * Inline content passes through flow, which splits it at forced breaks, then lines, which wraps it
 * and finds the span behind each character, then span, which draws one run. The height is known
 * only at the end, so paint_document calls finish last to turn cells of 8 by 16 pixels into the
 * picture.
 */
#include "mathtool_doc.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>

#include "gfx/scene/offscreen.hpp"
#include "synhl/lang.hpp"
#include "synhl/registry.hpp"
#include "ui_components/markdown.hpp"
#include "ui_components/markdown/highlight.hpp"
#include "ui_components/math/render.hpp"

namespace mathtool_doc {

namespace {

namespace md = ui_components::markdown;
namespace mb = ui_components::markdown::blocks;
namespace um = ui_components::math;
using gfx::scene::Rgba;

constexpr Rgba kPaper{1, 1, 1, 1}, kInk{0.07f, 0.07f, 0.09f, 1}, kMuted{0.42f, 0.44f, 0.48f, 1};
constexpr Rgba kAccent{0.1f, 0.35f, 0.8f, 1}, kCodeInk{0.62f, 0.32f, 0.0f, 1};
constexpr Rgba kPanel{0.93f, 0.94f, 0.96f, 1}, kRule{0.72f, 0.74f, 0.8f, 1};
constexpr float kMathScale = 1;  // one cell row per em, as the native view sets formulas
// In units of a cell, so its size depends on the direction: one pixel of a row's 16, but only half
// a pixel of a column's 8.
constexpr float kHairline = 1.0f / 16;
// One cell of an inline formula while its line's words are wrapped (a private-use character: never
// a space, so a formula breaks like a word).
constexpr std::string_view kMathCell = "\xEE\x80\x80";

// Shared by headings and paragraphs. An image turns into its label, since no picture is loaded
// here.
md::SpanOptions span_options() {
  md::SpanOptions o;
  o.image_label = [](std::string_view d) { return "[image: " + std::string(d) + "]"; };
  o.render_math = false;  // the sources: formulas are painted
  return o;
}

// Length of a UTF-8 sequence judged by its first byte alone; a stray continuation byte counts as
// 1. Callers cap the result at the bytes that are left, so a cut-off sequence does not run past
// the end.
std::size_t utf8_len(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// A code point of a wrapped line and the span it came from (-1: a space between spans).
struct Cell {
  // A view into the wrapped line, so a cell must not outlive that line.
  std::string_view bytes;
  int owner;
};

// Holds the scene and the row cursor. The drawing helpers text, rect and formula leave the cursor
// where it is; the block and line functions move it on, so the order of calls decides the layout.
class Page {
 public:
  explicit Page(std::size_t columns) : columns_(columns) { scene_.clear_colour = kPaper; }

  void blocks(const std::vector<md_parser::Block>& bs, std::size_t x, std::size_t width, bool tight) {
    for (std::size_t i = 0; i < bs.size(); ++i) {
      // A blank row goes between neighbours only, not before the first or after the last. List
      // items ask for tight spacing and get none.
      if (i > 0 && !tight) ++row_;
      block(bs[i], x, width);
    }
  }

  // Call it after the last block, when row_ equals the height used. 80 columns give 640 pixels of
  // width, and 10 rows with a margin of 1 give 176 of height.
  um::Picture finish(std::size_t bottom_margin) {
    um::Picture out;
    out.width = static_cast<std::uint32_t>(columns_ * 8);
    out.height = static_cast<std::uint32_t>((row_ + bottom_margin) * 16);
    out.pixels = gfx::scene::render_to_pixels(scene_, out.width, out.height);
    return out;
  }

  // The next free row, and at the end the page's height. It is public so that the top margin can
  // be set before the first block.
  std::size_t row_ = 0;

 private:
  void block(const md_parser::Block& b, std::size_t x, std::size_t width) {
    // Overload resolution picks the node function for the block's type, so a type added to the
    // variant needs an overload here to compile.
    std::visit([&](const auto& n) { node(n, x, width); }, b.node);
  }

  void node(const md_parser::Heading& h, std::size_t x, std::size_t width) {
    flow(md::inline_spans(h.content, {}, span_options()), x, width, kAccent, true);
    // flow has already moved past the heading, so the rule lies on the bottom pixel of its last
    // line and takes no row of its own.
    if (h.level <= 2)
      rect(static_cast<float>(x), static_cast<float>(row_) - kHairline, static_cast<float>(width), kHairline,
           h.level == 1 ? kAccent : kRule);
  }

  void node(const md_parser::Paragraph& p, std::size_t x, std::size_t width) {
    flow(md::inline_spans(p.content, {}, span_options()), x, width, kInk, false);
  }

  void node(const md_parser::BlockQuote& q, std::size_t x, std::size_t width) {
    const std::size_t top = row_;
    // The widths are unsigned, so a plain width - 2 would wrap round in a narrow column; one cell
    // is the least that is passed on.
    blocks(q.blocks, x + 2, width > 2 ? width - 2 : 1, false);
    // The bar comes after the content because only then is its height, row_ - top, known.
    rect(static_cast<float>(x) + 0.25f, static_cast<float>(top), 0.25f, static_cast<float>(row_ - top), kRule);
  }

  void node(const md_parser::CodeBlock& c, std::size_t x, std::size_t width) {
    std::vector<std::vector<md::highlight::CodeRun>> lines;
    // Without highlighting, the source is split at newlines into runs with no colour. A final
    // newline adds no line: "a\n" gives one, "a\n\nb" gives three.
    if (auto h = highlighted(c)) {
      lines = **h;
    } else {
      std::string_view rest = c.code;
      while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        lines.push_back({md::highlight::CodeRun{std::string(rest.substr(0, nl)), std::nullopt}});
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
    }
    // Recorded before the text so that the text lies on top. The two extra rows are the padding
    // above and below the code, which the two lone row increments step over.
    rect(static_cast<float>(x), static_cast<float>(row_), static_cast<float>(width),
         static_cast<float>(lines.size() + 2), kPanel);
    ++row_;
    // Long lines are cut at the panel's inner edge: code is not wrapped.
    const std::size_t inner = width > 2 ? width - 2 : 0;
    for (const auto& line : lines) {
      std::size_t col = 0;
      for (const auto& run : line) {
        if (col >= inner) break;
        const std::size_t n = mb::char_count(run.text);
        // The break above keeps inner - col from wrapping round. With 10 inner cells and runs of 6
        // and 7, the second run shows 4 characters; col then becomes 13 and a third run is
        // skipped.
        const std::string shown = run.text.substr(0, mb::char_prefix_len(run.text, inner - col));
        text(x + 1 + col, shown, run.colour.value_or(kInk), run.bold, run.italic, run.underline);
        col += n;
      }
      ++row_;
    }
    ++row_;
  }

  void node(const md_parser::BulletList& l, std::size_t x, std::size_t width) { list(l.items, x, width, false); }
  void node(const md_parser::OrderedList& l, std::size_t x, std::size_t width) { list(l.items, x, width, true); }

  void node(const md_parser::ThematicBreak&, std::size_t x, std::size_t width) {
    rect(static_cast<float>(x), static_cast<float>(row_) + 0.5f, static_cast<float>(width), kHairline, kRule);
    ++row_;
  }

  void node(const md_parser::Table& t, std::size_t x, std::size_t width) {
    const std::size_t n = t.header.size();
    // Returns before n - 1 is computed below, which would wrap round for an empty header.
    if (n == 0) return;
    const auto plain = [](const md_parser::TableCell& cell) {
      return md::inline_plain_text(cell, md::SpanOptions{});  // formulas as linear text in cells
    };
    std::vector<std::string> header;
    for (const auto& h : t.header) header.push_back(plain(h));
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : t.rows) {
      rows.emplace_back();
      for (const auto& c : r) rows.back().push_back(plain(c));
    }
    // Three cells separate neighbouring columns. In a width of 78 with 3 columns that takes 6 and
    // leaves 72 to share out; if the width is too small for the gaps and a cell each, the budget
    // falls to one cell per column.
    const std::size_t gaps = 3 * (n - 1);
    const auto widths = mb::column_widths(header, rows, n, width > gaps + n ? width - gaps : n);
    std::size_t total = gaps;
    for (auto w : widths) total += w;
    // Remembered for the column rules, which are drawn once the rows have set the table's height.
    const std::size_t top = row_;
    table_row(header, widths, t.alignments, x, true);
    rect(static_cast<float>(x), static_cast<float>(row_) + 0.5f, static_cast<float>(total), kHairline, kRule);
    ++row_;
    for (const auto& r : rows) table_row(r, widths, t.alignments, x, false);
    // Column rules through every line, the header rule's included.
    std::size_t cx = x;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      cx += widths[i];
      // Centred in the three-cell gap: with x = 1 and a first width of 5 the line sits at 7.5 and
      // the next column starts at 9. Twice the hairline makes one full pixel across an 8-pixel
      // cell.
      rect(static_cast<float>(cx) + 1.5f - kHairline, static_cast<float>(top), 2 * kHairline,
           static_cast<float>(row_ - top), kRule);
      cx += 3;
    }
  }

  void node(const md_parser::HtmlBlock& h, std::size_t x, std::size_t width) {
    for (const auto& line : mb::wrap_words(md::strip_tags(h.text), width)) {
      text(x, line, kMuted, false, false, false);
      ++row_;
    }
  }

  void node(const md_parser::MathBlock& m, std::size_t x, std::size_t width) {
    // Centred when it fits: 20 columns in 78 start 29 cells in. A wider formula starts at the left
    // edge. It takes at least one row, so the next block cannot land on the same one.
    const auto [cols, rows] = um::measure_cells(m.text, kMathScale);
    formula(m.text, x + (width > cols ? (width - cols) / 2 : 0), row_);
    row_ += std::max<std::size_t>(rows, 1);
  }

  void list(const std::vector<md_parser::ListItem>& items, std::size_t x, std::size_t width, bool ordered) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Numbers count from 1 by position in the list. A task item shows its box in place of the
      // bullet or number.
      std::string marker = ordered ? std::to_string(i + 1) + "." : std::string("\xE2\x80\xA2");
      if (items[i].checked) marker = *items[i].checked ? "[x]" : "[ ]";
      // Counted in characters rather than bytes, because the bullet takes several bytes, plus one
      // for the space. The indent is worked out per item, so "10." pushes its content one cell
      // further than "9.".
      const std::size_t m = mb::char_count(marker) + 1;
      const std::size_t top = row_;
      // Leaves the row where it is, so the item's first block starts on the marker's line.
      text(x, marker, items[i].checked ? kAccent : kMuted, false, false, false);
      blocks(items[i].blocks, x + m, width > m ? width - m : 1, true);
      // An item without content has not moved the cursor, and the next marker would be drawn over
      // this one.
      if (row_ == top) ++row_;
    }
  }

  void table_row(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
                 const std::vector<md_parser::TableAlign>& alignments, std::size_t x, bool bold) {
    // Each cell becomes a list of lines and the row is as tall as the longest list. The loop below
    // relies on one entry for each column width.
    const auto wrapped = mb::wrap_row(cells, widths);
    std::size_t height = 1;
    for (const auto& c : wrapped) height = std::max(height, c.size());
    for (std::size_t line = 0; line < height; ++line) {
      std::size_t cx = x;
      for (std::size_t i = 0; i < widths.size(); ++i) {
        // A cell with fewer lines than the row is filled with blanks, and a column without an
        // alignment takes value 0.
        const std::string_view cell = line < wrapped[i].size() ? std::string_view(wrapped[i][line]) : "";
        const auto align = i < alignments.size() ? alignments[i] : md_parser::TableAlign{0};
        text(cx, mb::pad_cell(cell, widths[i], align), kInk, bold, false, false);
        cx += widths[i] + 3;
      }
      ++row_;
    }
  }

  // Spans wrapped to `width`: a formula one row tall flows with the words; a taller one (or one
  // wider than the column) takes its own line, as does the text after a hard break.
  void flow(const std::vector<md::InlineSpan>& spans, std::size_t x, std::size_t width, Rgba colour, bool bold) {
    // Spans gathered since the last forced break; they are wrapped together, so words run on
    // across changes of style.
    std::vector<md::InlineSpan> chunk;
    for (const auto& s : spans) {
      if (s.style.math) {
        const auto [cols, rows] = um::measure_cells(s.text, kMathScale);
        if (rows > 1 || cols > width) {
          // Text waiting from before the formula is drawn first, which keeps the reading order.
          lines(chunk, x, width, colour, bold);
          chunk.clear();
          formula(s.text, x, row_);
          row_ += std::max<std::size_t>(rows, 1);
          continue;
        }
        chunk.push_back(s);
        continue;
      }
      std::string_view rest = s.text;
      // Each newline ends a line: "a\nb" draws what has gathered up to "a" and leaves "b" to open
      // the next chunk.
      for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
        chunk.push_back({std::string(rest.substr(0, nl)), s.link, s.style});
        lines(chunk, x, width, colour, bold);
        chunk.clear();
      }
      chunk.push_back({std::string(rest), s.link, s.style});
    }
    lines(chunk, x, width, colour, bold);
  }

  void lines(const std::vector<md::InlineSpan>& chunk, std::size_t x, std::size_t width, Rgba colour, bool bold) {
    // The chunk as one text for wrap_words; `owners` names the span of each non-space code point in
    // order, which wrapping keeps.
    std::string all;
    std::vector<int> owners;
    std::vector<std::uint32_t> math_cols(chunk.size(), 0);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const auto& s = chunk[i];
      if (s.style.math) {
        math_cols[i] = um::measure_cells(s.text, kMathScale).first;
        // A formula 3 columns wide becomes 3 placeholders, each owned by its span, so wrapping
        // reserves just the room it needs.
        for (std::uint32_t c = 0; c < math_cols[i]; ++c) {
          all += kMathCell;
          owners.push_back(static_cast<int>(i));
        }
        continue;
      }
      for (std::size_t b = 0; b < s.text.size();) {
        const std::size_t len = std::min(utf8_len(static_cast<unsigned char>(s.text[b])), s.text.size() - b);
        // A space or tab gets no owner entry. Wrapping may drop spaces at line ends, and the count
        // of other characters still fits.
        if (s.text[b] == ' ' || s.text[b] == '\t') {
          all += ' ';
        } else {
          all.append(s.text, b, len);
          owners.push_back(static_cast<int>(i));
        }
        b += len;
      }
    }
    // Runs on across the lines of the chunk and must not restart on each, since the owners are
    // listed for the text as a whole.
    std::size_t next = 0;
    // Marks formulas already painted, so one whose placeholders end up in more than one run is
    // still painted once.
    std::vector<bool> drawn(chunk.size(), false);
    for (const auto& line : mb::wrap_words(all, width)) {
      std::vector<Cell> cells;
      for (std::size_t b = 0; b < line.size();) {
        const std::size_t len = std::min(utf8_len(static_cast<unsigned char>(line[b])), line.size() - b);
        const std::string_view bytes(line.data() + b, len);
        // "ab cd" with a word from each of two spans gives the owners 0, 0, -1, 1, 1. The bounds
        // check leaves surplus characters without an owner.
        cells.push_back({bytes, bytes == " " ? -1 : (next < owners.size() ? owners[next++] : -1)});
        b += len;
      }
      // A space inside one span keeps its style (underlines and panels run on).
      for (std::size_t i = 1; i + 1 < cells.size(); ++i) {
        if (cells[i].owner != -1) continue;
        std::size_t j = i;
        while (j < cells.size() && cells[j].owner == -1) ++j;
        // The owners 0, -1, 0 become 0, 0, 0, while 0, -1, 1 stay as they are, so a gap between
        // two different spans is left plain.
        if (j < cells.size() && cells[i - 1].owner == cells[j].owner)
          for (std::size_t k = i; k < j; ++k) cells[k].owner = cells[i - 1].owner;
        // Goes on after the gap. j is greater than i here, so the loop's own step lands on cell j.
        i = j - 1;
      }
      for (std::size_t i = 0; i < cells.size();) {
        // Neighbouring cells with the same owner are joined and drawn as one run. Each cell stands
        // for one column, so index i is also the offset from x.
        std::size_t j = i;
        std::string run;
        while (j < cells.size() && cells[j].owner == cells[i].owner) run += cells[j++].bytes;
        const int o = cells[i].owner;
        // A run without an owner is a space between spans and shows the bare background.
        if (o >= 0) span(chunk[static_cast<std::size_t>(o)], run, x + i, j - i, colour, bold, drawn[o]);
        i = j;
      }
      ++row_;
    }
  }

  // `drawn` is vector<bool>'s proxy for one element, so assigning to it changes the caller's
  // vector.
  void span(const md::InlineSpan& s, const std::string& run, std::size_t x, std::size_t cols, Rgba colour, bool bold,
            std::vector<bool>::reference drawn) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(row_), w = static_cast<float>(cols);
    if (s.style.math) {
      // The run holds only placeholders here; the formula is painted from its source instead.
      if (!drawn) formula(s.text, x, row_);
      drawn = true;
      return;
    }
    if (s.style.code) rect(fx, fy, w, 1, kPanel);
    const bool accent = s.style.link || s.style.image;
    // The first match decides: code, then link or image, then strikethrough, then the block's own
    // colour. A struck-out link therefore keeps the accent, and its line is drawn in that colour
    // too.
    const Rgba ink = s.style.code ? kCodeInk : accent ? kAccent : s.style.strikethrough ? kMuted : colour;
    text(x, run, ink, bold || s.style.strong, s.style.emphasis, accent);
    if (s.style.strikethrough) rect(fx, fy + 0.5f, w, kHairline, ink);
  }

  // nullopt sends the code block down the plain path, for a missing or empty language as well as
  // for one that is unknown or whose grammar does not load.
  std::optional<md::highlight::HighlightedCode> highlighted(const md_parser::CodeBlock& c) {
    if (!c.lang || c.lang->empty()) return std::nullopt;
    if (auto h = md::highlight::highlight_code(c.code, *c.lang, true)) return h;
    // A process of its own: load the grammar now (from the grammar home) rather than in the background.
    const auto language = synhl::lang::Language::from_name(*c.lang);
    if (!language || !synhl::grammar::ensure_loaded(language->grammar_name())) return std::nullopt;
    // Tried again now that the grammar is loaded; the first attempt may have failed only for want
    // of it.
    return md::highlight::highlight_code(c.code, *c.lang, true);
  }

  // Draws on the current row, so callers move row_ themselves afterwards. An empty string adds no
  // command.
  void text(std::size_t x, std::string s, Rgba colour, bool bold, bool italic, bool underline) {
    if (s.empty()) return;
    gfx::scene::cmd::Text t;
    t.text = std::move(s);
    t.pos = {static_cast<float>(x), static_cast<float>(row_)};
    t.colour = colour;
    t.bold = bold;
    t.italic = italic;
    t.underline = underline;
    scene_.commands.push_back(gfx::scene::SceneCommand{std::move(t)});
  }

  void rect(float x, float y, float w, float h, Rgba colour) { scene_.fill_rect({x, y, w, h}, colour); }

  // Takes its row as a parameter and does not move the cursor; the caller adds the height. The ink
  // is fixed, so a formula in a heading does not take the accent colour.
  void formula(const std::string& src, std::size_t x, std::size_t y) {
    auto path = um::formula_path(src, kMathScale, static_cast<float>(x), static_cast<float>(y));
    if (!path.empty()) scene_.fill_path(std::move(path), kInk);
  }

  // Commands are kept in the order they are added, which is why panels are filled before the text
  // that goes on them.
  gfx::scene::Scene scene_;
  std::size_t columns_;
};

}  // namespace

um::Picture paint_document(const std::vector<md_parser::Block>& blocks, std::size_t columns) {
  // The lower limit keeps cols - 2 below from wrapping round and leaves at least 6 columns for
  // content.
  const std::size_t cols = std::max<std::size_t>(columns, 8);
  Page page(cols);
  page.row_ = 1;  // a margin row above, one below and one column each side
  page.blocks(blocks, 1, cols - 2, false);
  return page.finish(1);
}

}  // namespace mathtool_doc
