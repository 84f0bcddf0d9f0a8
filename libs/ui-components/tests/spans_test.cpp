/*
 * Checks wrap_runs, which cuts styled runs into lines of at most n characters, and to_text_span,
 * which turns one run into a span for an element tree. The wrap cases go through shape, so that a
 * whole result compares with one nested list of strings. Colour, italic and underline are lost in
 * that form, so another test compares a full run.
 */
#include <gtest/gtest.h>

#include "ui_components/spans/spans.hpp"

namespace {

using namespace ui_components::spans;
using gfx::scene::Rgba;

StyledRun run(std::string text, bool bold = false) {
  StyledRun r;
  r.text = std::move(text);
  r.bold = bold;
  return r;
}

// Each line as its pieces' texts, with "*" before bold pieces.
std::vector<std::vector<std::string>> shape(const std::vector<Line>& lines) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : lines) {
    auto& o = out.emplace_back();
    for (const auto& r : line) o.push_back((r.bold ? "*" : "") + r.text);
  }
  return out;
}

TEST(SpanLines, Wrap) {
  using Shape = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::vector<StyledRun> runs;
    std::size_t n;
    Shape expected;
  };
  // A run is cut where the line fills: with n = 4, a bold abc leaves room for one character, so
  // defgh gives d to the first line and efgh to the second. No runs still give one empty line.
  const Case cases[] = {
      {"style kept across a cut", {run("abc", true), run("defgh")}, 4, {{"*abc", "d"}, {"efgh"}}},
      {"one long run", {run("abcdefghij", true)}, 3, {{"*abc"}, {"*def"}, {"*ghi"}, {"*j"}}},
      {"n 0 as 1", {run("abc")}, 0, {{"a"}, {"b"}, {"c"}}},
      {"no runs", {}, 5, {{}}},
      {"empty runs add nothing", {run(""), run("ab"), run(""), run("cd")}, 3, {{"ab", "c"}, {"d"}}},
      {"exact fill stays open at the end", {run("abcd")}, 4, {{"abcd"}}},
      {"exact fill closes for the next run", {run("ab"), run("cd"), run(""), run("ef", true)}, 4,
       {{"ab", "cd"}, {"*ef"}}},
      {"characters, not bytes", {run("äöüß€x")}, 2, {{"äö"}, {"üß"}, {"€x"}}},
      {"four-byte characters", {run("😀😁😂")}, 2, {{"😀😁"}, {"😂"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(wrap_runs(c.runs, c.n)), c.expected) << c.name;
}

TEST(SpanLines, PiecesKeepColourAndFlags) {
  StyledRun r{"abcdef", Rgba{1, 0, 0, 1}, false, true, true};
  const auto lines = wrap_runs({r}, 4);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1][0], (StyledRun{"ef", Rgba{1, 0, 0, 1}, false, true, true}));
}

TEST(SpanLines, ToTextSpan) {
  ui::element::FrameArena arena;
  std::string text = "héllo";
  const StyledRun r{text, Rgba{0.5f, 0.25f, 0, 1}, true, false, true};
  const auto span = to_text_span(arena, r);
  text.clear();
  EXPECT_EQ(span.text, "héllo");
  // Equal text alone would not show that the span has bytes of its own, as r is still alive here;
  // the differing address does.
  EXPECT_NE(static_cast<const void*>(span.text.data()), static_cast<const void*>(r.text.data()));
  EXPECT_EQ(span.color, (Rgba{0.5f, 0.25f, 0, 1}));
  EXPECT_FALSE(span.background);
  EXPECT_TRUE(span.bold);
  EXPECT_FALSE(span.italic);
  EXPECT_TRUE(span.underline);
  EXPECT_FALSE(span.dim);

  const auto plain = to_text_span(arena, StyledRun{"x", std::nullopt, false, true, false});
  EXPECT_FALSE(plain.color);
  EXPECT_TRUE(plain.italic);
  EXPECT_FALSE(plain.bold || plain.underline || plain.dim);
}

}  // namespace
