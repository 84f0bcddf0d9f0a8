// Highlighted code blocks and their cache, over real grammars.
#include "ui_components/markdown/highlight.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "grammar_fixture.hpp"
#include "synhl/registry.hpp"

namespace {

using namespace ui_components::markdown::highlight;
using synhl::lang::Language;

// The pointer exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment, so it must not be deleted here. JSON is listed
// apart from the other two because the last test needs it to be still unloaded.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new synhl_test::GrammarEnvironment({"python", "rust"}, {"json"}));

// Turns 0xRRGGBB into channels from 0 to 1 with full opacity; a channel of 0x33 (51) becomes 0.2.
gfx::Rgba colour(std::uint32_t hex) {
  return {((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f, 1.0f};
}

// Finds the first run whose whole text equals the argument, so it depends on where the grammar
// splits the line. A nullopt without a recorded failure means the run exists but has no colour.
// The line index is not checked; callers make sure the line is there.
std::optional<gfx::Rgba> colour_of(const HighlightedCode& code, std::size_t line, std::string_view text) {
  for (const auto& run : (*code)[line])
    if (run.text == text) return run.colour;
  ADD_FAILURE() << "no run " << text;
  return std::nullopt;
}

// Compares a line's text without depending on how it was split into runs.
std::string joined(const std::vector<CodeRun>& line) {
  std::string out;
  for (const auto& r : line) out += r.text;
  return out;
}

TEST(CodeHighlight, LabelsAndLines) {
  // The result is an optional around a shared handle to the lines, hence the double dereference
  // further down.
  auto by_name = highlight_code("def f():\n    return 1\n", "python", false);
  ASSERT_TRUE(by_name);
  ASSERT_EQ((*by_name)->size(), 2u);
  EXPECT_EQ(joined((**by_name)[0]), "def f():");
  EXPECT_EQ(joined((**by_name)[1]), "    return 1");
  EXPECT_EQ(colour_of(*by_name, 0, "def"), colour(0xbb9af7));  // light false: the dark palette
  auto by_extension = highlight_code("x = 'a'", "py", true);
  ASSERT_TRUE(by_extension);
  EXPECT_EQ(colour_of(*by_extension, 0, "'a'"), colour(0x587539));
  // An unknown or empty label gives no result, while empty code under a known label succeeds with
  // zero lines.
  EXPECT_FALSE(highlight_code("x", "nosuchlanguage", false));
  EXPECT_FALSE(highlight_code("x", "", false));
  auto empty = highlight_code("", "rust", false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());
  // "a" and "a\n" are both one line.
  EXPECT_EQ((*highlight_code("let a = 1;\n", "rust", false))->size(), 1u);
}

TEST(CodeHighlight, CacheSharesAndSeparatesThemes) {
  auto a = highlight_code("fn shared() {}", "rust", false);
  auto b = highlight_code("fn shared() {}", "rust", false);
  ASSERT_TRUE(a && b);
  // Equal addresses prove that the second call got the cached object and not an equal copy.
  EXPECT_EQ(a->get(), b->get());
  auto light = highlight_code("fn shared() {}", "rust", true);
  ASSERT_TRUE(light);
  EXPECT_NE(light->get(), a->get());
  EXPECT_EQ(colour_of(*a, 0, "fn"), colour(0xbb9af7));
  EXPECT_EQ(colour_of(*light, 0, "fn"), colour(0x9854f1));
}

TEST(CodeHighlight, CacheEmptiesAt128Entries) {
  // The cache is shared by the whole process, so the loop only tops up what earlier tests left. It
  // must run at least twice for "let v = 1;" to be the hit expected below.
  for (int i = 0; cache_size() < 128; ++i) highlight_code("let v = " + std::to_string(i) + ";", "rust", false);
  EXPECT_EQ(cache_size(), 128u);
  auto held = highlight_code("let v = 1;", "rust", false);  // a hit: nothing changes
  EXPECT_EQ(cache_size(), 128u);
  // The 129th entry empties the whole cache instead of pushing out one entry, so only the new one
  // remains.
  highlight_code("fn one_more() {}", "rust", false);
  EXPECT_EQ(cache_size(), 1u);
  // A value handed out stays valid after it leaves the cache.
  ASSERT_TRUE(held);
  EXPECT_EQ(joined((**held)[0]), "let v = 1;");
}

TEST(CodeHighlight, CollidingKeysNeverShowAnotherBlock) {
  // Passing the key in forces a collision that could not practically be produced through the hash.
  const std::uint64_t key = 42;
  auto first = highlight_code_with_key(key, "let first = 1;", "rust", false);
  auto second = highlight_code_with_key(key, "let second = 2;", "rust", false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(joined((**first)[0]), "let first = 1;");
  EXPECT_EQ(joined((**second)[0]), "let second = 2;");
  // The same code under another label or theme is no hit either.
  auto python = highlight_code_with_key(key, "let second = 2;", "python", false);
  ASSERT_TRUE(python);
  EXPECT_NE(python->get(), second->get());
  // The latest block under a contested key is still served from the cache.
  auto again = highlight_code_with_key(key, "let second = 2;", "python", false);
  EXPECT_EQ(again->get(), python->get());
}

// The hashed bytes are the code, 0xff, the label, 0xff and one byte for the theme. 0xff never
// occurs in valid UTF-8, so text cannot shift between code and label and give the same bytes.
// Python's hash is signed, hence the modulo.
TEST(CodeHighlight, KeyIsSipHash13WithZeroKeys) {
  // PYTHONHASHSEED=0 python3 -c 'print(hash(b"print(1)\xffpython\xff\x01") % 2**64)'
  EXPECT_EQ(cache_key("print(1)", "python", true), 15611230144899312288ull);
}

TEST(CodeHighlight, RunsFromSegments) {
  // The style lists foreground, background, bold, italic, underline. A background alone must not
  // become the text colour.
  synhl::highlight::StyledSegment bg_only{"x", {std::nullopt, synhl::highlight::Rgb{1, 2, 3}, true, false, true}};
  CodeRun run = to_code_run(bg_only);
  EXPECT_EQ(run.text, "x");
  EXPECT_EQ(run.colour, std::nullopt);
  EXPECT_TRUE(run.bold && run.underline && !run.italic);
  synhl::highlight::StyledSegment fg{"y", {synhl::highlight::Rgb{255, 0, 51}, std::nullopt, false, true, false}};
  EXPECT_EQ(to_code_run(fg).colour, (gfx::Rgba{1.0f, 0.0f, 0.2f, 1.0f}));
}

TEST(CodeHighlight, TwoThreadsWithOppositeThemes) {
  auto worker = [](bool light, std::atomic<int>& wrong) {
    for (int i = 0; i < 200; ++i) {
      // Both threads ask for the same 20 sources, ten times each, so they meet on the same code
      // and differ only in theme. A mix-up would show the other palette's colour for "fn".
      auto code = highlight_code("fn t" + std::to_string(i % 20) + "() {}", "rust", light);
      if (!code || colour_of(*code, 0, "fn") != colour(light ? 0x9854f1 : 0xbb9af7)) ++wrong;
    }
  };
  std::atomic<int> wrong{0};
  std::thread a(worker, true, std::ref(wrong)), b(worker, false, std::ref(wrong));
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CodeHighlight, NoneUntilLoadedThenLines) {
  auto events = common::make_channel<synhl::grammar::GrammarEvent>();
  synhl::grammar::init(events);
  // With the grammar not loaded yet, the call returns nothing instead of waiting.
  EXPECT_FALSE(highlight_code("{\"a\": 1}", "json", false));
  auto event = events->recv_for(std::chrono::seconds(120));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, synhl::grammar::GrammarEvent::Kind::Loaded);
  EXPECT_EQ(event->language, Language::Json);
  // The same code, label and theme as the failed call above, so a miss must not be remembered in
  // the cache.
  auto code = highlight_code("{\"a\": 1}", "json", false);
  ASSERT_TRUE(code);
  EXPECT_EQ(joined((**code)[0]), "{\"a\": 1}");
}

}  // namespace
