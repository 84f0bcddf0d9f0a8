// The syntax state, window highlighting and embedded languages over real grammars.
#include "synhl/highlight.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "grammar_fixture.hpp"
#include "loglib/log.hpp"

namespace {

using namespace synhl::highlight;
using synhl::lang::Language;

// The initialiser runs before main, so the environment is registered before any test starts; gtest
// takes ownership of it. The first list is loaded up front, while json is held back until a test
// calls load_deferred().
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new synhl_test::GrammarEnvironment(
    {"rust", "javascript", "css", "html", "markdown", "markdown_inline", "python"}, {"json"}));

// Takes a colour as 0xRRGGBB. Each cast keeps the low eight bits: 0x9854f1 gives 0x98, 0x54 and
// 0xf1.
Rgb rgb(std::uint32_t hex) { return {std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex)}; }

// A row as "text|fg" pieces ("-" for no colour), for compact expectations.
std::string show(const Row& row) {
  // Only text and foreground appear, for example "[ab|000001][cd|-]". Background, bold, italic and
  // underline need checks of their own.
  std::string out;
  for (const auto& s : row) {
    char buf[16] = "-";
    if (s.style.fg) std::snprintf(buf, sizeof buf, "%02x%02x%02x", s.style.fg->r, s.style.fg->g, s.style.fg->b);
    out += "[" + std::string(s.text) + "|" + buf + "]";
  }
  return out;
}

std::string joined(const Row& row) {
  std::string out;
  for (const auto& s : row) out += s.text;
  return out;
}

// The style of the segment holding byte `col` of the row.
HighlightStyle style_at(const Row& row, std::size_t col) {
  // Holds the byte offset at which the current segment starts. With segments "ab" and "cd", column
  // 2 fails 2 < 2, moves the offset to 2 and then matches 2 < 4. A column past the row gives the
  // default style.
  std::size_t at = 0;
  for (const auto& s : row) {
    if (col < at + s.text.size()) return s.style;
    at += s.text.size();
  }
  return {};
}

// Looks at the first occurrence of the piece and only at the colour of its first byte, so a piece
// that also occurs earlier in the line needs a longer search text or style_at.
std::optional<Rgb> fg_of(const Row& row, std::string_view piece) {
  std::string line = joined(row);
  auto at = line.find(piece);
  // An ASSERT can't be used in a function that returns a value, so the failure is recorded here
  // and the return below stops the lookup.
  EXPECT_NE(at, std::string::npos) << piece << " in " << line;
  if (at == std::string::npos) return std::nullopt;
  return style_at(row, at).fg;
}

// Every row's segments concatenate to its line.
void expect_rows_cover(const SyntaxState& s, const std::vector<Row>& rows, std::size_t first) {
  // The argument first is the line number of rows[0], so a window that starts further down can be
  // checked too.
  for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_EQ(joined(rows[r]), s.line_text(first + r)) << "row " << r;
}

// Capturing starts on construction and ends in take(). gtest permits one stderr capture at a time,
// so each object has to be taken before the next is created.
struct CapturedLog {
  CapturedLog() { ::testing::internal::CaptureStderr(); }
  std::string take() { return ::testing::internal::GetCapturedStderr(); }
};

// A clock whose monotonic time moves `step` on every reading.
class SteppingClock final : public common::Clock {
public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  // The first reading is base plus one step, the second base plus two, so two successive readings
  // always differ by exactly one step.
  std::chrono::steady_clock::time_point steady_now() const override { return base_ + step_ * ++count_; }
  // Returns at once, so code that sleeps through this clock does not delay the test.
  void sleep_for(std::chrono::nanoseconds) override {}

private:
  std::chrono::nanoseconds step_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Mutable because steady_now() is const in the interface and still has to count its calls.
  mutable std::int64_t count_ = 0;
};

// ---- Syntax state ----

TEST(SyntaxStateTest, LineStartsAndLineText) {
  SyntaxState s(Language::Rust);
  s.set_text("a\nb\n");
  // The line feed at the end opens a third, empty line whose start, 4, equals the text's length.
  EXPECT_EQ(s.line_starts(), (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(s.line_text(1), "b");
  EXPECT_EQ(s.line_text(2), "");
  // A line number past the end gives an empty text, not an error.
  EXPECT_EQ(s.line_text(7), "");
  s.set_text("a\r\nb");
  // Only the line feed separates lines; a carriage return stays part of the text.
  EXPECT_EQ(s.line_text(0), "a\r");
  EXPECT_EQ(s.line_text(1), "b");
  EXPECT_EQ(line_starts(""), (std::vector<std::size_t>{0}));
  s.set_text("");
  // Even an empty text is parsed, and it counts as one line.
  EXPECT_NE(s.tree(), nullptr);
  EXPECT_EQ(s.line_count(), 1u);
}

TEST(SyntaxStateTest, LanguagesWithoutGrammarKeepNoText) {
  SyntaxState plain(std::nullopt);
  EXPECT_EQ(plain.mode(), Language::Plain);
  plain.set_text("abc");
  // No grammar can ever arrive for this mode, so the text is dropped. A language that merely waits
  // for its grammar keeps it.
  EXPECT_EQ(plain.source().size(), 0u);
  EXPECT_EQ(plain.line_count(), 1u);
  // No rows at all, not even plain ones: a caller has to print such text itself.
  EXPECT_TRUE(plain.highlight_lines(0, 10).empty());
  EXPECT_FALSE(plain.try_attach_grammar());
}

TEST(SyntaxStateTest, ParseErrorIsSetAndCleared) {
  SyntaxState s(Language::Rust);
  s.set_text("fn main( {");
  // tree-sitter builds a tree for broken input too, so this message is the sign of a syntax error,
  // not a missing tree.
  EXPECT_EQ(s.parse_error(), std::optional<std::string>("syntax tree contains errors"));
  s.set_text("fn main() {}");
  EXPECT_EQ(s.parse_error(), std::nullopt);
}

TEST(SyntaxStateTest, DebugForm) {
  SyntaxState s(Language::Rust);
  s.set_text("fn (");
  // The whole string is compared, so a new field or a changed order shows up here. The length 4 is
  // the bytes of "fn (".
  EXPECT_EQ(s.debug_string(),
            "SyntaxState { mode: Rust, has_parser: true, has_tree: true, has_highlight_query: true, "
            "has_textobject_query: true, has_symbol_query: true, has_locals_query: true, has_injection_query: true, "
            "has_indent_query: true, source_len: 4, parse_error: Some(\"syntax tree contains errors\") }");
  SyntaxState p(std::nullopt);
  EXPECT_EQ(p.debug_string(),
            "SyntaxState { mode: Plain, has_parser: false, has_tree: false, has_highlight_query: false, "
            "has_textobject_query: false, has_symbol_query: false, has_locals_query: false, "
            "has_injection_query: false, has_indent_query: false, source_len: 0, parse_error: None }");
}

TEST(SyntaxStateTest, WaitingForGrammarThenAttachOnce) {
  // Json is in the held-back list, so the state knows its language but has no parser yet.
  SyntaxState s(Language::Json);
  EXPECT_FALSE(s.has_parser());
  s.set_text("{\"a\": 1}\n");
  EXPECT_EQ(s.source(), "{\"a\": 1}\n");
  EXPECT_EQ(s.tree(), nullptr);
  EXPECT_FALSE(s.try_attach_grammar());  // not loaded yet
  // Plain rows while waiting: one default segment per line, an empty one for the empty line.
  auto rows = s.highlight_lines(0, 5);
  // Five lines were asked for and two exist: the object and the empty line after its line feed.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(show(rows[0]), "[{\"a\": 1}|-]");
  EXPECT_EQ(show(rows[1]), "[|-]");

  ASSERT_EQ(synhl_test::load_deferred(), "");
  // True only for the call that attaches the grammar, so a caller can use it as the signal to set
  // the text again.
  EXPECT_TRUE(s.try_attach_grammar());
  EXPECT_FALSE(s.try_attach_grammar());
  EXPECT_EQ(s.tree(), nullptr);  // attaching does not parse
  // The kept source is handed back in, since parsing happens when a text is set.
  s.set_text(s.source());
  EXPECT_NE(s.tree(), nullptr);
}

TEST(SyntaxStateTest, FailingIndentsQueryLeavesOnlyThatQueryOut) {
  SyntaxState s(Language::Rust);
  auto g = synhl::grammar::loaded(Language::Rust);
  ASSERT_TRUE(g);
  // The last closing parenthesis is missing, so this query can't be compiled.
  g->queries[static_cast<std::size_t>(synhl::grammar::QueryKind::Indents)] = "((block) @indent";
  // Started after the state was built, so the output holds only what attaching writes.
  CapturedLog log;
  s.attach_grammar(*g);
  std::string out = log.take();
  EXPECT_NE(out.find("\"message\":\"invalid syntax query\""), std::string::npos) << out;
  EXPECT_FALSE(s.has_indent_query());
  // The queries are compiled independently: one failure costs its own feature and nothing else.
  EXPECT_TRUE(s.has_highlight_query() && s.has_textobject_query() && s.has_symbol_query() && s.has_locals_query() &&
              s.has_injection_query());
}

TEST(SyntaxStateTest, ApplyEdit) {
  SyntaxState s(Language::Rust);
  // Nothing to edit yet.
  s.apply_edit(TSInputEdit{0, 0, 3, {0, 0}, {0, 0}, {0, 3}}, "abc");
  // Without a text set first, an edit is dropped and not taken as the first text.
  EXPECT_EQ(s.source(), "");
  s.set_text("fn a() {}\n");
  // "a" → "bb"
  s.apply_edit(TSInputEdit{3, 4, 5, {0, 3}, {0, 4}, {0, 5}}, "bb");
  // Bytes 3 to 4 were replaced by two bytes, so the new end is 3 + 2 = 5, as the edit states.
  EXPECT_EQ(s.source(), "fn bb() {}\n");
  EXPECT_EQ(s.parse_error(), std::nullopt);
  auto root = ts_tree_root_node(s.tree());
  // The text is now 11 bytes long with its line feed; a root ending there shows the tree was
  // parsed again from the new text.
  EXPECT_EQ(ts_node_end_byte(root), 11u);
  // Insert a new line: lines follow.
  s.apply_edit(TSInputEdit{11, 11, 13, {1, 0}, {1, 0}, {2, 0}}, "x\n");
  // The lines now start at 0, 11 and 13.
  EXPECT_EQ(s.line_count(), 3u);
  EXPECT_TRUE(s.parse_error());
  // Edits that do not fit the text are ignored.
  std::string before = s.source();
  // The old end, 2, lies before the start, 5.
  s.apply_edit(TSInputEdit{5, 2, 6, {0, 5}, {0, 2}, {0, 6}}, "z");
  // The old end, 400, lies past the 13 bytes of text.
  s.apply_edit(TSInputEdit{0, 400, 1, {0, 0}, {9, 0}, {0, 1}}, "z");
  EXPECT_EQ(s.source(), before);
}

TEST(SyntaxStateTest, SlowParseLogThreshold) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string expected;  // "" = nothing written
  };
  // The limit itself counts as slow: 99.9 ms writes nothing, 100 ms does. Longer times stay in
  // milliseconds and are not turned into seconds.
  const Case cases[] = {
      {std::chrono::microseconds(99'900), ""},
      {std::chrono::milliseconds(100), "100ms"},
      {std::chrono::milliseconds(1250), "1250ms"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, because take() ends the one before.
    CapturedLog log;
    log_slow_parse(Language::Rust, 12, 3, c.elapsed, true);
    std::string out = log.take();
    if (c.expected.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("\"level\":\"warn\""), std::string::npos);
      // Payload values are written as strings, numbers and booleans included, with the keys in
      // alphabetical order.
      EXPECT_NE(out.find("\"module\":\"synhl::highlight\",\"function\":\"log_slow_parse\",\"message\":\"slow syntax "
                         "parse\",\"payload\":{\"bytes\":\"12\",\"elapsed\":\"" +
                         c.expected + "\",\"lines\":\"3\",\"mode.name\":\"rust\",\"parsed_tree\":\"true\"}"),
                std::string::npos)
          << out;
    }
  }
}

TEST(SyntaxStateTest, SetTextIsTimedThroughTheClock) {
  // Each reading is 100 ms after the last, so one reading before the parse and one after it give
  // exactly the limit for the slow-parse log, however fast the real parse is.
  loglib::set_clock(std::make_shared<SteppingClock>(std::chrono::milliseconds(100)));
  SyntaxState s(Language::Rust);
  CapturedLog log;
  s.set_text("fn a() {}");
  std::string out = log.take();
  // The clock is shared by the whole process, so it is put back before the next test runs.
  loglib::set_clock(common::system_clock());
  EXPECT_NE(out.find("\"elapsed\":\"100ms\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"parsed_tree\":\"true\""), std::string::npos) << out;
}

TEST(RegistryTest, LanguagesWithoutGrammar) {
  // These modes have no grammar of their own, so a load request is harmless and every query about
  // it answers no.
  for (Language l : {Language::Plain, Language::JsonLines, Language::Csv, Language::Tsv, Language::Log}) {
    synhl::grammar::request_load(l);
    EXPECT_FALSE(synhl::grammar::is_loaded(l));
    EXPECT_FALSE(synhl::grammar::loaded(l));
    EXPECT_FALSE(synhl::grammar::finish_blocking_load(l));
    EXPECT_FALSE(synhl::grammar::ensure_for_test(l));
  }
  // TypeScript shares the JavaScript grammar.
  EXPECT_TRUE(synhl::grammar::is_loaded(Language::TypeScript));
  EXPECT_TRUE(synhl::grammar::finish_blocking_load(Language::TypeScript));
  auto ts = synhl::grammar::loaded(Language::TypeScript);
  ASSERT_TRUE(ts);
  // Both modes hand out the same tree-sitter language pointer.
  EXPECT_EQ(ts->language, synhl::grammar::loaded(Language::JavaScript)->language);
  EXPECT_TRUE(ts->queries[0]);
}

// ---- Highlighting ----

TEST(HighlightTest, CaptureTables) {
  // An empty colour means that the capture sets none in that theme.
  struct Case {
    std::string name;
    std::uint8_t priority;
    std::optional<std::uint32_t> light, dark;
    bool bold = false, italic = false, underline = false;
  };
  // Names are matched by table, not by cutting off suffixes one by one: "keyword.function" is
  // styled as "keyword", yet "text.title.1" does not inherit from "text.title". Names without an
  // entry get priority 20 and no style, while "none" itself has priority 0.
  const Case cases[] = {
      {"keyword", 90, 0x9854f1, 0xbb9af7},
      {"keyword.function", 90, 0x9854f1, 0xbb9af7},
      {"string.special", 100, 0x587539, 0x9ece6a},
      {"comment", 100, 0x9699a3, 0x4a5270, false, true},
      {"type.builtin", 90, 0x8c6c3e, 0xe0af68},
      {"constructor", 90, 0x007197, 0x7dcfff},
      {"tag", 70, 0xf52a65, 0xf7768e},
      {"punctuation.bracket", 60, 0x9699a3, 0x4a5270},
      {"constant.numeric", 80, 0xb15c00, 0xff9e64},
      {"variable", 10, 0x343b58, 0xc0caf5},
      {"label", 20, 0x9854f1, 0xbb9af7},
      {"text.uri", 80, 0x2e7de9, 0x7aa2f7, false, false, true},
      {"text.title", 90, 0x8c6c3e, 0xe0af68, true},
      {"text.strong", 80, std::nullopt, std::nullopt, true},
      {"text.emphasis", 80, std::nullopt, std::nullopt, false, true},
      {"diff.plus", 95, 0x587539, 0x9ece6a},
      {"diff.minus", 95, 0xf52a65, 0xf7768e},
      {"none", 0, std::nullopt, std::nullopt},
      {"none.more", 20, std::nullopt, std::nullopt},
      {"text.title.1", 20, std::nullopt, std::nullopt},
      {"markup.heading", 20, std::nullopt, std::nullopt},
      {"escape", 20, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture_priority(c.name), c.priority) << c.name;
    for (bool dark : {false, true}) {
      // The theme lasts for one pass of the loop, so each name is checked in both palettes without
      // touching the process-wide flag.
      ScopedTheme theme(dark);
      HighlightStyle st = capture_style(c.name);
      auto want = dark ? c.dark : c.light;
      EXPECT_EQ(st.fg, want ? std::optional<Rgb>(rgb(*want)) : std::nullopt) << c.name << " dark " << dark;
      EXPECT_EQ(st.bg, std::nullopt) << c.name;
      EXPECT_EQ(std::tuple(st.bold, st.italic, st.underline), std::tuple(c.bold, c.italic, c.underline)) << c.name;
    }
  }
  // The two raw-markup entries carry a background.
  ScopedTheme light(false);
  EXPECT_EQ(capture_style("markup.raw.block").bg, rgb(0xe1e2e7));
  EXPECT_EQ(capture_style("markup.raw.block").fg, rgb(0x007197));
  EXPECT_EQ(capture_priority("markup.raw.inline"), 85);
  {
    // A nested theme replaces the outer one until its scope ends.
    ScopedTheme dark(true);
    EXPECT_EQ(capture_style("markup.raw.inline").bg, rgb(0x10131d));
    EXPECT_EQ(capture_style("markup.raw.block").bg, rgb(0x0b0e16));
  }
}

TEST(HighlightTest, ProcessWideFlagAndThreadTheme) {
  // The flag is the fallback. A ScopedTheme overrides it on its thread and, once gone, lets the
  // flag show through again.
  set_dark_theme(false);
  EXPECT_EQ(capture_style("keyword").fg, rgb(0x9854f1));
  {
    ScopedTheme dark(true);
    EXPECT_EQ(capture_style("keyword").fg, rgb(0xbb9af7));
  }
  // The flag stays dark after this test, so tests that check palette colours should set a
  // ScopedTheme of their own.
  set_dark_theme(true);
  EXPECT_EQ(capture_style("keyword").fg, rgb(0xbb9af7));
}

TEST(HighlightTest, SpansToSegments) {
  // A span is start, end, priority and style, with the end not included. The line is cut at every
  // span border and neighbours of the same style are not joined, which is why "cd" and "ef" below
  // stay separate pieces of one colour.
  HighlightStyle a{rgb(1), {}, false, false, false}, b{rgb(2), {}, false, false, false};
  // Equal priorities: the later span wins; a higher priority wins whatever its place.
  EXPECT_EQ(show(spans_to_segments("abcdef", {{0, 4, 90, a}, {2, 6, 90, b}})),
            "[ab|000001][cd|000002][ef|000002]");
  // The losing span has no say in the colour but still cuts the line at 2 and 4.
  EXPECT_EQ(show(spans_to_segments("abcdef", {{0, 6, 100, a}, {2, 4, 20, b}})), "[ab|000001][cd|000001][ef|000001]");
  // Spans beyond the line or empty are dropped; no spans: one default segment.
  EXPECT_EQ(show(spans_to_segments("abc", {{1, 9, 90, a}, {2, 2, 90, b}})), "[abc|-]");
  // An empty line gives no segment at all, unlike a line with text and no usable span, which gives
  // one default segment.
  EXPECT_TRUE(spans_to_segments("", {{0, 0, 90, a}}).empty());
  // Bytes 1 to 5 of the line: the outer pieces "ab" and "ef" are cut down to "b" and "e", and
  // styles are kept.
  EXPECT_EQ(show(slice_segments(spans_to_segments("abcdef", {{2, 4, 90, a}}), 1, 5)), "[b|-][cd|000001][e|-]");
}

TEST(HighlightTest, RustWindow) {
  ScopedTheme dark(true);
  SyntaxState s(Language::Rust);
  // In the second line the string literal fills bytes 14 to 19, including both quotes and the
  // two-character escape; the column loop below relies on that. The comment begins behind code and
  // ends in front of code.
  s.set_text("fn main() {\n    let foo = \"a\\nb\";\n\n    /* one\n  two\n three */ let x = MAX;\n}\n");
  auto rows = s.highlight_lines(0, 100);
  // The request for 100 lines is cut to the 8 that exist, the last being the empty one after the
  // final line feed.
  ASSERT_EQ(rows.size(), 8u);
  expect_rows_cover(s, rows, 0);
  EXPECT_EQ(fg_of(rows[0], "fn"), rgb(0xbb9af7));
  EXPECT_EQ(fg_of(rows[0], "main"), rgb(0x7aa2f7));
  // The escape (priority 20) loses against the string (100): all of the literal stays green.
  for (std::size_t col = 14; col < 20; ++col) EXPECT_EQ(style_at(rows[1], col).fg, rgb(0x9ece6a)) << col;
  // The #match? predicates decide: foo is a plain variable, MAX a constructor (90 beats constant 80).
  EXPECT_EQ(fg_of(rows[1], "foo"), rgb(0xc0caf5));
  EXPECT_EQ(fg_of(rows[5], "MAX"), rgb(0x7dcfff));
  // An empty line on the tree path is an empty row.
  EXPECT_TRUE(rows[2].empty());
  // A block comment over three lines, clipped per row.
  EXPECT_EQ(show(rows[3]), "[    |-][/* one|4a5270]");
  // The indentation is coloured as well, since it lies inside the comment.
  EXPECT_EQ(show(rows[4]), "[  two|4a5270]");
  EXPECT_TRUE(style_at(rows[5], 0).italic);
  // The search text starts with the space, so this checks the first byte of the row.
  EXPECT_EQ(fg_of(rows[5], " three */"), rgb(0x4a5270));
  EXPECT_EQ(fg_of(rows[5], "let"), rgb(0xbb9af7));
  EXPECT_TRUE(rows[7].empty());

  // Windows: the middle, past the end, beyond the last line.
  auto mid = s.highlight_lines(3, 2);
  ASSERT_EQ(mid.size(), 2u);
  // Row 0 of a window is the line the window starts at, and it looks the same as in a full run.
  EXPECT_EQ(show(mid[0]), show(rows[3]));
  EXPECT_EQ(s.highlight_lines(6, 100).size(), 2u);
  // A start equal to the line count is already past the end.
  EXPECT_TRUE(s.highlight_lines(8, 3).empty());
  EXPECT_TRUE(s.highlight_lines(100, 3).empty());
  // An empty text counts as one line, yet highlighting it returns no rows.
  SyntaxState empty(Language::Rust);
  empty.set_text("");
  EXPECT_TRUE(empty.highlight_lines(0, 5).empty());
}

TEST(HighlightTest, LightPalette) {
  ScopedTheme light(false);
  SyntaxState s(Language::Rust);
  s.set_text("fn x() {}");
  EXPECT_EQ(fg_of(s.highlight_lines(0, 1)[0], "fn"), rgb(0x9854f1));
}

TEST(HighlightTest, PredicatesFilterAnyOf) {
  // Python marks self and cls through #any-of?; other identifiers are plain variables. Both end up in the
  // variable colour, so the capture list itself is checked.
  auto g = synhl::grammar::loaded(Language::Python);
  ASSERT_TRUE(g);
  // All four patterns match any identifier, so only the predicates decide which captures remain.
  auto q = synhl::grammar::compile_query("python", g->language, "((identifier) @keyword (#any-of? @keyword \"self\" \"cls\"))\n"
                                                                 "((identifier) @string (#not-any-of? @string \"self\" \"cls\"))\n"
                                                                 "((identifier) @constant (#eq? @constant \"x\"))\n"
                                                                 "((identifier) @type (#not-match? @type \"^[sx]\"))\n");
  ASSERT_TRUE(q);
  SyntaxState s(Language::Python);
  std::string text = "self.y = x + cls";
  s.set_text(text);
  std::vector<std::string> seen;
  // No range is given, so the whole tree is searched.
  q->for_each_match(ts_tree_root_node(s.tree()), text, std::nullopt, [&](const synhl::ts::Match& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i)
      seen.push_back(std::string(q->capture_name(m.captures[i].index)) + ":" +
                     std::string(synhl::ts::node_text(m.captures[i].node, text)));
  });
  // Sorted so that the check does not depend on the order in which matches arrive.
  std::sort(seen.begin(), seen.end());
  // The identifiers are self, y, x and cls. The first pattern keeps self and cls, the second x and
  // y, the third x; the fourth drops the names starting with s or x and keeps y and cls. That
  // makes seven captures.
  EXPECT_EQ(seen, (std::vector<std::string>{"constant:x", "keyword:cls", "keyword:self", "string:x", "string:y",
                                            "type:cls", "type:y"}));
}

TEST(HighlightTest, PlainPathWhileGrammarIsMissing) {
  SyntaxState s(Language::Toml);  // no manifest entry: never loads
  s.set_text("a = 1\n\nb = 2");
  auto rows = s.highlight_lines(0, 10);
  // Two line feeds make three lines, the last without an end of its own.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(show(rows[0]), "[a = 1|-]");
  EXPECT_EQ(show(rows[1]), "[|-]");
  EXPECT_EQ(show(rows[2]), "[b = 2|-]");
}

TEST(HighlightTest, MarkdownInlinePass) {
  ScopedTheme dark(true);
  SyntaxState s(Language::Markdown);
  s.set_text("# Title\n\nSome **bold** and `code` here.\n");
  auto rows = s.highlight_lines(0, 10);
  ASSERT_EQ(rows.size(), 4u);
  expect_rows_cover(s, rows, 0);
  // Byte 2 is the first letter of the title, behind the mark and the space.
  EXPECT_TRUE(style_at(rows[0], 2).bold);
  EXPECT_EQ(style_at(rows[0], 2).fg, rgb(0xe0af68));
  std::string line = joined(rows[2]);
  auto bold = style_at(rows[2], line.find("bold"));
  EXPECT_TRUE(bold.bold);
  // Strong text changes the weight only, so the colour stays unset.
  EXPECT_EQ(bold.fg, std::nullopt);
  auto code = style_at(rows[2], line.find("code"));
  EXPECT_EQ(code.fg, rgb(0xff9e64));
  // Inline code carries a background as well as a colour, so a renderer has to honour both.
  EXPECT_EQ(code.bg, rgb(0x10131d));
  // The word in front of the bold part shows that the style does not spread over the whole line.
  EXPECT_FALSE(style_at(rows[2], 0).bold);
}

TEST(HighlightTest, SlowHighlightLogThreshold) {
  {
    CapturedLog log;
    // Just below the limit: 9.999 ms writes nothing, 10 ms does.
    log_slow_highlight(Language::Markdown, 4, 60, std::chrono::microseconds(9'999), true);
    EXPECT_EQ(log.take(), "");
  }
  CapturedLog log;
  // The line is passed counting from 0 and logged counting from 1, so 4 appears as "5".
  log_slow_highlight(Language::Markdown, 4, 60, std::chrono::milliseconds(10), false);
  std::string out = log.take();
  EXPECT_NE(out.find("\"function\":\"log_slow_highlight\",\"message\":\"slow syntax highlight\",\"payload\":{"
                     "\"elapsed\":\"10ms\",\"first_line\":\"5\",\"height\":\"60\",\"mode.name\":\"markdown\","
                     "\"tree_sitter\":\"false\"}"),
            std::string::npos)
      << out;
}

// ---- Embedded languages ----

TEST(InjectionTest, HtmlStyleAsCss) {
  ScopedTheme dark(true);
  SyntaxState s(Language::Html);
  // The rules sit on a line of their own, so that row can take its colours only from the CSS
  // inside the style element.
  s.set_text("<p>x</p>\n<style>\na { color: red; }\n</style>\n");
  auto rows = s.highlight_lines(0, 10);
  expect_rows_cover(s, rows, 0);
  EXPECT_EQ(fg_of(rows[0], "p"), rgb(0xf7768e));       // HTML tag
  EXPECT_EQ(fg_of(rows[1], "style"), rgb(0xf7768e));
  EXPECT_EQ(fg_of(rows[2], "a"), rgb(0xf7768e));       // CSS tag selector
  EXPECT_EQ(fg_of(rows[2], "{"), rgb(0x4a5270));       // CSS bracket
  EXPECT_EQ(fg_of(rows[2], "red"), rgb(0xff9e64));     // CSS plain value
  EXPECT_EQ(fg_of(rows[2], "color"), rgb(0xc0caf5));   // CSS property
}

TEST(InjectionTest, TemplateStringAsCssWithSubstitutions) {
  ScopedTheme dark(true);
  SyntaxState s(Language::JavaScript);
  // The template holds a substitution with an expression and an empty one, which are treated
  // differently below.
  s.set_text("const s = css`a { color: ${c}; } ${} b`;\n");
  auto rows = s.highlight_lines(0, 1);
  ASSERT_EQ(rows.size(), 1u);
  expect_rows_cover(s, rows, 0);
  std::string line = joined(rows[0]);
  EXPECT_EQ(fg_of(rows[0], "color"), rgb(0xc0caf5));                 // CSS property
  EXPECT_EQ(style_at(rows[0], line.find("a {")).fg, rgb(0xf7768e));  // CSS tag selector
  // The blanked "${" keeps the template string's colour; the expression is JavaScript.
  EXPECT_EQ(style_at(rows[0], line.find("${c")).fg, rgb(0x9ece6a));
  // Searching for "c}" lands on the expression inside the braces and not on an earlier c in the
  // line.
  EXPECT_EQ(style_at(rows[0], line.find("c}")).fg, rgb(0xc0caf5));
  // The empty substitution is left as the string.
  EXPECT_EQ(style_at(rows[0], line.find("${}") + 2).fg, rgb(0x9ece6a));
}

TEST(InjectionTest, WindowInsideAnInjection) {
  // The tag and the opening backtick lie above the window; the CSS inside it is still highlighted.
  ScopedTheme dark(true);
  SyntaxState s(Language::JavaScript);
  s.set_text("const s = css`\n  a { color: red; }\n  p { margin: 0; }\n`;\n");
  // The window is the single line with the second rule, so the injection has to be found from a
  // node that starts above it.
  auto rows = s.highlight_lines(2, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(fg_of(rows[0], "p"), rgb(0xf7768e));
  EXPECT_EQ(fg_of(rows[0], "margin"), rgb(0xc0caf5));
  EXPECT_EQ(fg_of(rows[0], "0"), rgb(0xff9e64));
}

TEST(InjectionTest, NestedInjectionsShorterWins) {
  ScopedTheme dark(true);
  SyntaxState s(Language::JavaScript);
  auto g = synhl::grammar::loaded(Language::JavaScript);
  ASSERT_TRUE(g);
  // Only the injections query is exchanged; parsing and highlighting stay those of JavaScript.
  auto& injections = g->queries[static_cast<std::size_t>(synhl::grammar::QueryKind::Injections)];
  // The whole statement as Rust (a string literal: green); the string's content alone as Rust (the
  // keyword fn: purple). A language property without a value is ignored.
  const std::string outer = "((expression_statement) @injection.content (#set! injection.language \"rust\"))\n";
  // Covers the 2 bytes between the quotes, while the outer pattern covers the 5 bytes of the whole
  // statement.
  const std::string inner = "((string_fragment) @injection.content (#set! injection.language \"rust\"))\n";
  const std::string valueless = "((string) @injection.content (#set! injection.language))\n";
  struct Case {
    std::string query;
    std::uint32_t fn_colour;
  };
  // The last two cases list the same patterns in opposite order and expect the same colour, so the
  // length of the range decides and not the place in the query.
  const Case cases[] = {
      {outer, 0x9ece6a},
      {inner + outer + valueless, 0xbb9af7},
      {outer + inner, 0xbb9af7},
  };
  for (const auto& c : cases) {
    injections = c.query;
    // The changed query takes effect when it is attached, and the text is set afterwards because
    // attaching does not parse.
    s.attach_grammar(*g);
    s.set_text("\"fn\";\n");
    auto rows = s.highlight_lines(0, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(fg_of(rows[0], "fn"), rgb(c.fn_colour)) << c.query << show(rows[0]);
    // The opening quote lies outside the inner range, so it keeps the string colour in every case.
    EXPECT_EQ(style_at(rows[0], 0).fg, rgb(0x9ece6a));
  }
}

// The style of every byte of a row: rows that split a line into different pieces compare alike.
std::vector<HighlightStyle> byte_styles(const Row& row) {
  // One entry for each byte; an empty segment adds nothing.
  std::vector<HighlightStyle> out;
  for (const auto& seg : row) out.insert(out.end(), seg.text.size(), seg.style);
  return out;
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(InjectionTest, LongLineStylesEachPartAsAlone) {
  // One line of many HTML elements beside style elements of many rules, or beside many short style
  // elements: every byte is styled as when its part stands alone on the line.
  ScopedTheme dark(true);
  // 3000 elements of 8 bytes make 24000 bytes of HTML, and the style element below adds about
  // 39000 bytes of CSS.
  const std::string tags = repeated("<b>x</b>", 3000);
  const std::string style = "<style>" + repeated("a{color:red} ", 3000) + "</style>";
  const std::string tag = "<b>x</b>", short_style = "<style>a{color:red}</style>";
  std::vector<std::string> many;
  // Alternates the two short parts, giving 6000 parts on a single line.
  for (int i = 0; i < 3000; ++i) many.insert(many.end(), {tag, short_style});
  const std::vector<std::vector<std::string>> cases = {{tags, style}, {style, tags}, {tags, style, tags, style}, many};
  // Keeps the styles of each distinct part, so the case with 6000 parts highlights only two texts
  // on their own.
  std::map<std::string, std::vector<HighlightStyle>> alone_styles;
  for (const auto& parts : cases) {
    std::string line;
    std::vector<HighlightStyle> want;
    for (const auto& part : parts) {
      line += part;
      // Inserts an empty entry if the part is new and tells so; the entry is then filled in place.
      auto [it, fresh] = alone_styles.try_emplace(part);
      if (fresh) {
        SyntaxState alone(Language::Html);
        alone.set_text(part + "\n");
        it->second = byte_styles(alone.highlight_lines(0, 1).at(0));
      }
      want.insert(want.end(), it->second.begin(), it->second.end());
    }
    SyntaxState s(Language::Html);
    s.set_text(line + "\n");
    const auto rows = s.highlight_lines(0, 1);
    ASSERT_EQ(rows.size(), 1u);
    expect_rows_cover(s, rows, 0);
    const auto got = byte_styles(rows[0]);
    // Equal sizes are required before the loop below, which bounds its index by one vector and
    // reads both.
    ASSERT_EQ(got.size(), want.size());
    // Only the first differing byte is reported; a check for each byte could print tens of
    // thousands of failures.
    std::size_t first_difference = 0;
    while (first_difference < got.size() && got[first_difference] == want[first_difference]) ++first_difference;
    EXPECT_EQ(first_difference, got.size()) << "parts: " << parts.size();
  }
  // The CSS inside really is highlighted.
  const auto& css = alone_styles.at(short_style);
  // The opening tag takes bytes 0 to 6, so the selector is byte 7; "{color:" fills 8 to 14 and the
  // value starts at 15.
  EXPECT_EQ(css.at(7).fg, rgb(0xf7768e));   // the CSS tag selector a
  EXPECT_EQ(css.at(15).fg, rgb(0xff9e64));  // red
  EXPECT_EQ(alone_styles.at(style).at(7).fg, rgb(0xf7768e));
}

TEST(InjectionTest, FencedCode) {
  ScopedTheme dark(true);
  SyntaxState s(Language::Markdown);
  s.set_text(
      "Intro\n"        // 0
      "```rust\n"      // 1
      "fn a() {}\n"    // 2
      "\n"             // 3
      "let x = 1;\n"   // 4
      "```\n"          // 5
      "```foo\n"       // 6
      "fn b() {}\n"    // 7
      "```\n"          // 8
      "~~~ {.python}\n"  // 9
      "def f(): pass\n"  // 10
      "```\n"          // 11
      "```rust\n"      // 12
      "fn open() {}\n" // 13
      "struct S;");    // 14
  auto rows = s.highlight_lines(0, 100);
  // The last line has no line feed, so no empty row follows it.
  ASSERT_EQ(rows.size(), 15u);
  expect_rows_cover(s, rows, 0);
  EXPECT_EQ(fg_of(rows[2], "fn"), rgb(0xbb9af7));
  // Inside a fenced block an empty line becomes one empty segment, while elsewhere on the tree
  // path it is an empty row.
  EXPECT_EQ(show(rows[3]), "[|-]");  // an empty line inside a block: one empty segment
  EXPECT_EQ(fg_of(rows[4], "let"), rgb(0xbb9af7));
  // An unknown info word opens no block: Markdown's own code style stays.
  EXPECT_EQ(fg_of(rows[7], "fn"), rgb(0x7dcfff));
  // The background shows that the row still has the raw-block style, not merely a similar text
  // colour.
  EXPECT_EQ(style_at(rows[7], 0).bg, rgb(0x0b0e16));
  // Tildes open a block as backticks do, and the language is found inside the braces.
  EXPECT_EQ(fg_of(rows[10], "def"), rgb(0xbb9af7));
  // An unclosed block runs to the window's end.
  EXPECT_EQ(fg_of(rows[13], "fn"), rgb(0xbb9af7));
  // The block still counts on the last line, which ends the text without a closing fence.
  EXPECT_EQ(fg_of(rows[14], "struct"), rgb(0xbb9af7));

  // A window that starts inside the rust block: the fence is found above it.
  auto window = s.highlight_lines(4, 1);
  ASSERT_EQ(window.size(), 1u);
  EXPECT_EQ(fg_of(window[0], "let"), rgb(0xbb9af7));
  EXPECT_EQ(fg_of(window[0], "1"), rgb(0xff9e64));
  // Inside the unknown block, after its opening fence: the nearest fence names no language.
  EXPECT_EQ(fg_of(s.highlight_lines(7, 1)[0], "fn"), rgb(0x7dcfff));
}

TEST(InjectionTest, PlainMarkdownStillHighlightsFences) {
  // Without a tree the fenced-code pass still runs on the plain rows.
  SyntaxState s(Language::Markdown);
  auto g = synhl::grammar::loaded(Language::Markdown);
  ASSERT_TRUE(g);
  // Without a highlights query the rows come out plain, which leaves the fenced-code pass as the
  // only source of colour.
  g->queries[static_cast<std::size_t>(synhl::grammar::QueryKind::Highlights)].reset();
  s.attach_grammar(*g);
  s.set_text("```rust\nfn a() {}\n```\n");
  ScopedTheme dark(true);
  auto rows = s.highlight_lines(0, 5);
  // The fence line is not part of the code, so it stays without colour.
  EXPECT_EQ(show(rows[0]), "[```rust|-]");
  EXPECT_EQ(fg_of(rows[1], "fn"), rgb(0xbb9af7));
}

TEST(InjectionTest, FenceLanguage) {
  struct Case {
    std::string line;
    std::optional<Language> expected;
  };
  // Only the first word after the fence counts, in any letter case, and the fence may be indented.
  // Braces, a dot or round brackets around the word are dropped, but "rust,ignore" is taken whole
  // and matches nothing. Two backticks are no fence. "jsonl" gives Json, since JsonLines has no
  // grammar.
  const Case cases[] = {
      {"```{.python}", Language::Python}, {"````rust", Language::Rust},    {"```rust,ignore", std::nullopt},
      {"  ~~~ JS extra", Language::JavaScript}, {"```", std::nullopt},    {"``rust", std::nullopt},
      {"```h", Language::C},              {"```jsonl", Language::Json},   {"```patch", Language::Diff},
      {"```sh", Language::Shell},         {"```tf", Language::Hcl},       {"```ts", Language::TypeScript},
      {"```nu", Language::Nushell},       {"```md", Language::Markdown},  {"```Dockerfile", Language::Dockerfile},
      {"```yaml", std::nullopt},          {"```plain", std::nullopt},     {"``` (rust)", Language::Rust}, {"```--rust--", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fence_language(c.line), c.expected) << c.line;
}


// ---- synhl-cat ----

namespace golden {

// Binary mode keeps the bytes as they are. A file that can't be opened gives an empty string, so a
// missing golden file shows up as a difference.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SynhlCatTest, Goldens) {
  struct Case {
    std::vector<std::string> args;
    std::string golden;
  };
  // This path and that of the program are macros, so the build has to define both.
  const std::string data = SYNHL_TEST_DATA;
  const Case cases[] = {
      {{data + "/small.rs"}, "small.rs.ansi"},
      {{data + "/small.rs", "--light", "--from", "6", "--height", "3"}, "small.rs.light.ansi"},
      {{data + "/fence.md"}, "fence.md.ansi"},
      {{data + "/fence.md", "--outline"}, "fence.md.outline"},
  };
  for (const auto& c : cases) {
    // The grammar home is this program's (HOME is inherited).
    auto out = common::process::Command(SYNHL_CAT).args(c.args).stdout_to(common::process::Stdio::Piped)
                   .stderr_to(common::process::Stdio::Piped).output();
    // First that the program could be run, then that it ended with success; only then is its
    // output worth comparing.
    ASSERT_TRUE(out && out->status.success()) << c.golden;
    EXPECT_EQ(std::string(out->out.begin(), out->out.end()), read(data + "/" + c.golden)) << c.golden;
  }
  // An option without its value has to end in a failure status.
  auto bad = common::process::Command(SYNHL_CAT).args({"--from"}).stdout_to(common::process::Stdio::Piped)
                 .stderr_to(common::process::Stdio::Piped).output();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->status.success());
}

// A file of a language without a grammar (plain text, C++) is printed as it is, within --from and
// --height, instead of not at all; a folder is refused, where reading it once aborted the program.
TEST(SynhlCatTest, PlainFilesAndFolders) {
  namespace fs = std::filesystem;
  // The process id keeps test programs running side by side out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("synhl-cat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before the program reads it.
  std::ofstream(dir / "notes.txt", std::ios::binary) << "one\ntwo\nthree";
  std::ofstream(dir / "main.cpp", std::ios::binary) << "int main() { return 0; }\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string folder = (dir / "sub").string();
  fs::create_directories(folder);
  // Each line is printed with a line feed, so "three" gains one and the empty last line of
  // main.cpp shows as an extra one. --from counts from 0: 1 starts at "two", and 5, past the end,
  // prints nothing and still succeeds.
  const Case cases[] = {
      {{(dir / "notes.txt").string()}, 0, "one\ntwo\nthree\n", ""},
      {{(dir / "notes.txt").string(), "--from", "1", "--height", "1"}, 0, "two\n", ""},
      {{(dir / "notes.txt").string(), "--from", "5"}, 0, "", ""},
      {{(dir / "main.cpp").string()}, 0, "int main() { return 0; }\n\n", ""},
      {{folder}, 1, "", "synhl-cat: cannot read " + folder + "\n"},
  };
  for (const auto& c : cases) {
    // Adds the path to failure messages, as the checks below are the same for each case.
    SCOPED_TRACE(c.args.front());
    auto r = common::process::Command(SYNHL_CAT).args(c.args).stdout_to(common::process::Stdio::Piped)
                 .stderr_to(common::process::Stdio::Piped).output();
    ASSERT_TRUE(r);
    // A program ended by a signal would have no meaningful exit code, so a normal exit is checked
    // first.
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, c.status);
    EXPECT_EQ(std::string(r->out.begin(), r->out.end()), c.out);
    // Compared in full for the good cases too, so they must leave stderr empty.
    EXPECT_EQ(std::string(r->err.begin(), r->err.end()), c.err);
  }
  fs::remove_all(dir);
}

}  // namespace golden

}  // namespace
