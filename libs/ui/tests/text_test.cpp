/*
 * Checks text measuring, wrapping and caching against two small metric functions whose advances
 * can be added up by hand. The fixture installs them and empties the caches before a test, so
 * cache sizes and hits depend on that test alone. Font 0 is measured in cells and does not use
 * those functions, while fonts 7, 8 and 9 go through them. Results are checked as expected rows
 * and offsets, as cache entries found by recomputing their key, and as equal pointers where a list
 * must be shared. A digest filter is swapped in to force key collisions or to count lookups.
 */
#include <ui/layout/text.hpp>

#include <common/siphash.hpp>
#include <gfx/font/faces.hpp>
#include <gfx/font/font.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace text = ui::layout::text;
using text::FontId;

namespace {

// Font 7: 'i' 0.25, 'W' 0.75, all else 0.5 (sums are exact). Font 8: all 0.1 (ten of them sum
// to 1.0000001 as floats).
float fixed_advance(char32_t c, FontId font) {
    if (font == 8) return 0.1f;
    if (font == 9) return static_cast<float>(gfx::font::cell_width(c));  // cells, measured the proportional way
    if (c == U'i') return 0.25f;
    if (c == U'W') return 0.75f;
    return 0.5f;
}
// Adds the advances in text order, so the string and the character function agree; font 8 relies
// on this order to build up its rounding error.
float fixed_width(std::string_view s, FontId font) {
    float w = 0.0f;
    for (char32_t c : text::code_points(s)) w += fixed_advance(c, font);
    return w;
}

class TextTest : public ::testing::Test {
   protected:
    // Cache keys hold the text, width and font but not the metric functions, so entries left by an
    // earlier test would still be hits and would also upset the size checks.
    void SetUp() override {
        text::set_metrics({&fixed_width, &fixed_advance});
        text::set_digest_filter(nullptr);
        text::clear_thread_caches();
    }
    // Runs after a failed assertion too, so a colliding or counting filter does not reach the next
    // test.
    void TearDown() override {
        text::set_digest_filter(nullptr);
        text::clear_thread_caches();
    }
};

// Returns a copy, because the pointer from wrap_text is a temporary that ends with this statement.
std::vector<std::string> lines_of(std::string_view s, float w, FontId f) { return *text::wrap_text(s, w, f); }

// The width is in the font's own unit: cells for font 0, sums of fixed_advance for the others.
struct WrapCase {
    const char* text;
    float width;
    FontId font;
    std::vector<std::string> lines;
};

TEST_F(TextTest, WrapTable) {
    // A break between words drops one space and keeps the rest on the upper row: "ab  cd" at 4
    // cells gives "ab " and "cd". Leading spaces are kept, even as a row of their own, and a long
    // indent is itself split: six spaces and "ab" at 4 give four spaces, then two spaces with
    // "ab". A word that is too long is cut, and its last piece is a normal row: "gh" and "ij" need
    // 5 cells, so at 3 they part. Widths under 1 break as 1 does: "iiii" measures 1.0 and stays
    // whole at 0.3.
    const std::vector<WrapCase> cases = {
        // cells
        {"", 10, 0, {""}},
        {"a\n", 10, 0, {"a", ""}},
        {"ab cd", 0.3f, 0, {"a", "b", "c", "d"}},
        {"ab cd", 1, 0, {"a", "b", "c", "d"}},
        {"abc def", 5, 0, {"abc", "def"}},
        {"abc def", 7, 0, {"abc def"}},
        {"a  b", 10, 0, {"a  b"}},
        {"ab  cd", 4, 0, {"ab ", "cd"}},
        {"  ab", 4, 0, {"  ab"}},
        {"  abc", 4, 0, {"  ", "abc"}},
        {"      ab", 4, 0, {"    ", "  ab"}},
        {"   ", 10, 0, {"   "}},
        {"abcdefgh ij", 3, 0, {"abc", "def", "gh", "ij"}},
        {"\u6f22 a", 1, 0, {"\u6f22", "a"}},
        {"x\r\ny", 10, 0, {"x\r", "y"}},
        {"a b\n\nc", 10, 0, {"a b", "", "c"}},
        // font 7
        {"", 10, 7, {""}},
        {"a\n", 10, 7, {"a", ""}},
        {"abc def", 3, 7, {"abc", "def"}},
        {"abc def", 3.5f, 7, {"abc def"}},
        {"WWWW", 1.5f, 7, {"WW", "WW"}},
        {"WWWWWW x", 1.5f, 7, {"WW", "WW", "WW", "x"}},
        {"ab  cd", 2.5f, 7, {"ab ", "cd"}},
        {"ab  cd", 3.5f, 7, {"ab  cd"}},
        {"  abc", 1.5f, 7, {"  ", "abc"}},
        {"  abc", 2.5f, 7, {"  abc"}},
        {"iiii ab", 0.3f, 7, {"iiii", "ab"}},
        // font 8: ten 0.1 advances fit width 1 only through the tolerance
        {"aaaaaaaaaa", 1, 8, {"aaaaaaaaaa"}},
        {"aaaaaaaaaaa", 1, 8, {"aaaaaaaaaa", "a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lines_of(c.text, c.width, c.font), c.lines)
            << "text \"" << c.text << "\" width " << c.width << " font " << c.font;
    }
}

TEST_F(TextTest, CellWidthsNeverZero) {
    // The combining accent takes a cell of its own, so the sum is 1 + 1 + 1; the wide character
    // below takes two, giving 2 + 1.
    EXPECT_EQ(text::text_width("e\u0301x", 0), 3.0f);
    EXPECT_EQ(text::text_width("\u6f22a", 0), 3.0f);
    const auto cps = text::code_points("e\u0301x");
    // There is one stop more than there are characters, since the position before the first one
    // counts.
    EXPECT_EQ(text::caret_stops(cps, 0), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(text::text_width("iW", 7), 1.0f);
}

TEST_F(TextTest, FitPrefix) {
    EXPECT_EQ(text::fit_prefix("abcd", 2.9f, 0), 2u);
    EXPECT_EQ(text::fit_prefix("abcd", -1.0f, 0), 0u);
    // A NaN width fits nothing, like a negative one, while a huge width stops at the end of the
    // text.
    EXPECT_EQ(text::fit_prefix("abcd", std::numeric_limits<float>::quiet_NaN(), 0), 0u);
    EXPECT_EQ(text::fit_prefix("abcd", 1e30f, 0), 4u);
    // The result counts bytes, not characters: the first wide character uses 2 of the 3 cells, the
    // second would need 4, and the one that fits is three bytes long.
    EXPECT_EQ(text::fit_prefix("\u6f22\u6f22", 3.0f, 0), 3u);
    EXPECT_EQ(text::fit_prefix("aaaaaaaaaa", 1.0f, 8), 10u);
    EXPECT_EQ(text::fit_prefix("aaaaaaaaaaa", 1.0f, 8), 10u);
    EXPECT_EQ(text::fit_prefix("iWa", 1.0f, 7), 2u);
    // Unlike wrapping, fitting has no minimum of one character: "i" needs 0.25, so 0.2 yields 0.
    EXPECT_EQ(text::fit_prefix("iWa", 0.2f, 7), 0u);
    EXPECT_EQ(text::fit_prefix("i\u00e9a", 0.75f, 7), 3u);  // byte end after the two-byte character
    EXPECT_EQ(text::fit_prefix("", 5.0f, 7), 0u);
}

TEST_F(TextTest, ExtentStopsAndCharWraps) {
    EXPECT_EQ(text::text_extent("", 0, 1), (text::Extent{0, 1}));
    // The last argument scales the width but not the line count: the widest line has 3 cells,
    // times 2 is 6, over 2 lines. A trailing newline, as in the next case, counts as one more
    // line.
    EXPECT_EQ(text::text_extent("ab\ncde", 0, 2), (text::Extent{6, 2}));
    EXPECT_EQ(text::text_extent("ab\n", 7, 1), (text::Extent{1, 2}));
    EXPECT_EQ(text::caret_stops({}, 0), std::vector<float>{0});
    EXPECT_EQ(text::caret_stops(text::code_points("iW"), 7), (std::vector<float>{0, 0.25f, 1.0f}));

    using Spans = text::Spans;
    // Empty input still gives one empty span, matching wrap_text, which returns one empty line.
    EXPECT_EQ(*text::wrap_chars({}, 10, 0), (Spans{{0, 0}}));
    // Spans are half-open character ranges. The space at index 3 lies in neither of them, so the
    // end of one span need not be the start of the next.
    EXPECT_EQ(*text::wrap_chars(text::code_points("abc def"), 3, 0), (Spans{{0, 3}, {4, 7}}));
    EXPECT_EQ(*text::wrap_chars(text::code_points("abc def"), 7, 0), (Spans{{0, 7}}));
    EXPECT_EQ(*text::wrap_chars(text::code_points("abcdefg"), 3, 0), (Spans{{0, 3}, {3, 6}, {6, 7}}));
    // A character wider than the row still gets a row to itself; otherwise the walk could not
    // advance.
    EXPECT_EQ(*text::wrap_chars(text::code_points("\u6f22"), 0.5f, 0), (Spans{{0, 1}}));
    EXPECT_EQ(*text::wrap_chars(text::code_points("aaaaaaaaaa"), 1, 8), (Spans{{0, 10}}));
    EXPECT_EQ(text::wrapped_row_count("abc def\n", 7, 0), 3u);  // width 3: two rows, then an empty line
}

// Cell metrics take their own integer walk; proportional metrics whose advances are the cell
// widths must break and place carets the same way.
TEST_F(TextTest, CellWrapsMatchTheProportionalWalk) {
    // The fixed seed makes a failing round repeatable, and the round number in the message
    // identifies it.
    std::mt19937 rng(7);
    // The space is listed twice to make word breaks more frequent among wide, combining and
    // accented characters.
    const char32_t alphabet[] = {U'a', U'b', U'W', U' ', U' ', U'\u4e2d', U'\u0301', U'\u00e9', U'\uff21', U'x'};
    for (int round = 0; round < 400; ++round) {
        std::vector<char32_t> cps(rng() % 90);
        for (auto& c : cps) c = alphabet[rng() % std::size(alphabet)];
        // Widths run from 0 to 23 cells, and each third round adds half a cell, which the integer
        // walk must treat as no extra room.
        const float width = static_cast<float>(rng() % 24) + (round % 3 == 0 ? 0.5f : 0.0f);
        EXPECT_EQ(*text::wrap_chars(cps, width, 0), *text::wrap_chars(cps, width, 9)) << "round " << round;
        EXPECT_EQ(text::caret_stops(cps, 0), text::caret_stops(cps, 9)) << "round " << round;
    }
}

TEST_F(TextTest, CaretAfterEllipsis) {
    const auto abc = text::code_points("abc");
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 2, 0.5f, 0), 2u);
    // The caret goes to the nearest character edge: with one-cell characters, 0.4 stays at 0, 0.6
    // moves to 1 and 1.6 to 2. Positions past the end give the length.
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 0, 0.4f, 0), 0u);
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 0, 0.6f, 0), 1u);
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 0, 1.6f, 0), 2u);
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 0, 9.0f, 0), 3u);
    EXPECT_EQ(text::fit_chars_after_ellipsis(abc, 1, 1.4f, 0), 2u);  // ellipsis 1, then "c" from index 2
    EXPECT_EQ(text::fit_chars_after_ellipsis({}, 0, 3.0f, 0), 0u);
}

TEST_F(TextTest, FaceRegistries) {
    // Links from or to face 0, and from a face to itself, are ignored, so face 41 still has no
    // bold face afterwards. The fixture does not undo links, so tests that add them need face
    // numbers of their own.
    gfx::font::link_bold_face(0, 41);
    gfx::font::link_bold_face(41, 0);
    gfx::font::link_bold_face(41, 41);
    // The second member is true when the style was asked for but no face is linked for it; the
    // font then stays the same.
    EXPECT_EQ(text::bold_face(41, true), (text::Face{41, true}));
    EXPECT_FALSE(text::registered_bold_face(41).has_value());
    gfx::font::link_bold_face(41, 42);
    gfx::font::link_bold_face(41, 43);
    // The later link to 43 replaces the one to 42. Bold and italic links are separate, so italic
    // still finds nothing until 44 is linked.
    EXPECT_EQ(text::bold_face(41, true), (text::Face{43, false}));
    EXPECT_EQ(text::bold_face(41, false), (text::Face{41, false}));
    EXPECT_EQ(text::italic_face(41, true), (text::Face{41, true}));
    gfx::font::link_italic_face(41, 44);
    EXPECT_EQ(text::italic_face(41, true), (text::Face{44, false}));
}

// Terminal metrics cannot be turned off again: they are checked in a child process.
void terminal_child() {
    // Linked beforehand to show that terminal metrics pass over it: bold_face must answer 51
    // itself with the flag set, not 52.
    gfx::font::link_bold_face(51, 52);
    text::set_terminal_metrics();
    // Fonts 7 and 8 must now measure in cells: "iW" is 2 instead of 0.25 + 0.75, and 'i' in font 8
    // is 1 instead of 0.1.
    const bool ok = text::text_width("iW", 7) == 2.0f && text::bold_face(51, true) == text::Face{51, true} &&
                    *text::wrap_text("ab cd", 3, 7) == text::Lines{"ab", "cd"} &&
                    text::fit_prefix("abcd", 2.9f, 7) == 2u && text::char_width(U'i', 8) == 1.0f;
    // The exit code is what carries the result to the parent process.
    std::exit(ok ? 0 : 1);
}

TEST_F(TextTest, TerminalMetricsInChild) {
    EXPECT_EXIT(terminal_child(), ::testing::ExitedWithCode(0), "");
    // The switch was made in the child, so this process must still be on its normal metrics.
    EXPECT_FALSE(text::terminal_metrics());
}

TEST_F(TextTest, DigestsAreSipHashOfTheArgumentBytes) {
    // The key's bytes are the text, an 0xFF end mark, the four bytes of the width and the two of
    // the font, low byte first. 0xFF does not occur in UTF-8, so the end of the text is
    // unambiguous. Here 2.5 is 0x40200000, stored as 00 00 20 40, and font 7 is 07 00.
    std::string b = "ab\xFF";
    const auto w = std::bit_cast<std::uint32_t>(2.5f);
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>((w >> (8 * k)) & 0xFF));
    b += std::string("\x07\x00", 2);
    EXPECT_EQ(text::string_key("ab", 2.5f, 7), common::siphash::siphash13(b));

    // Character keys begin with an eight-byte count instead of using an end mark: 8 + 2 × 4 + 4 +
    // 2 = 22 bytes. The length is passed explicitly because the literal contains zero bytes.
    std::string c("\x02\0\0\0\0\0\0\0" "A\0\0\0" "\x00\xF6\x01\x00" "\x00\x00\x80\x3F" "\x03\x00", 22);
    const std::vector<char32_t> cps = {U'A', 0x1F600};
    EXPECT_EQ(text::chars_key(cps, 1.0f, 3), common::siphash::siphash13(c));

    EXPECT_EQ(text::char_key(U'A', 0x0102), common::siphash::siphash13(std::string("A\0\0\0\x02\x01", 6)));

    (void)text::wrap_text("hello", 5, 7);
    EXPECT_TRUE(text::cache_contains(text::CacheKind::text_wrap, text::string_key("hello", 5, 7)));
    // Wrapping also stored the width of the whole text, under a key whose width field is 0.
    EXPECT_TRUE(text::cache_contains(text::CacheKind::width, text::string_key("hello", 0, 7)));
}

TEST_F(TextTest, PurgeKeepsRecentEntries) {
    for (char32_t k = 0; k < 4096; ++k) (void)text::cached_char_advance(0x10000 + k, 7);
    EXPECT_EQ(text::cache_size(text::CacheKind::advance), 4096u);
    (void)text::cached_char_advance(0x20000, 7);
    // The cache holds 4096 entries. One more insertion first drops the older half, so 2048 + 1
    // remain: offsets 0 to 2047 are gone and 2048 is the oldest left.
    EXPECT_EQ(text::cache_size(text::CacheKind::advance), 2049u);
    EXPECT_FALSE(text::cache_contains(text::CacheKind::advance, text::char_key(0x10000 + 2047, 7)));
    EXPECT_TRUE(text::cache_contains(text::CacheKind::advance, text::char_key(0x10000 + 2048, 7)));

    text::clear_thread_caches();
    for (char32_t k = 0; k < 4096; ++k) (void)text::cached_char_advance(0x10000 + k, 7);
    (void)text::cached_char_advance(0x10000, 7);  // a hit restamps the oldest entry
    (void)text::cached_char_advance(0x20000, 7);
    EXPECT_EQ(text::cache_size(text::CacheKind::advance), 2049u);
    // The hit made 0x10000 recent, so the dropped half now starts at 0x10001 and reaches one entry
    // further, to offset 2048.
    EXPECT_TRUE(text::cache_contains(text::CacheKind::advance, text::char_key(0x10000, 7)));
    EXPECT_FALSE(text::cache_contains(text::CacheKind::advance, text::char_key(0x10001, 7)));
}

TEST_F(TextTest, HitsShareTheList) {
    const auto a = text::wrap_text("abc def", 3, 7);
    const auto b = text::wrap_text("abc def", 3, 7);
    // Equal pointers show that the second call returned the cached list; equal contents would not
    // prove that.
    EXPECT_EQ(a.get(), b.get());
    const auto c = text::wrap_text("abc def", 3.5f, 7);  // width is part of the key, exactly
    EXPECT_NE(a.get(), c.get());
}

std::uint64_t one_digest(std::uint64_t) { return 42; }

// A buffer rewritten in place between lookups (the same address and length, other bytes) gets
// the lines of its new text; the same text in another buffer shares the first list.
TEST_F(TextTest, ReusedBuffersNeverAnswerWithTheirOldText) {
    for (FontId font : {FontId{0}, FontId{7}}) {
        std::string buf = "aaa bbb";
        // Holding this pointer lets the later checks compare against the very same list.
        const auto first = text::wrap_text(buf, 3, font);
        EXPECT_EQ(*first, (std::vector<std::string>{"aaa", "bbb"}));
        buf = "ccc ddd";
        EXPECT_EQ(*text::wrap_text(buf, 3, font), (std::vector<std::string>{"ccc", "ddd"}));
        EXPECT_EQ(*text::wrap_text(buf, 7, font), (std::vector<std::string>{"ccc ddd"})) << "width stays in the key";
        buf = "aaa bbb";
        EXPECT_EQ(text::wrap_text(buf, 3, font).get(), first.get());
        const std::string other = "aaa bbb";
        EXPECT_EQ(text::wrap_text(other, 3, font).get(), first.get());
        // Each pass adds three entries: "aaa bbb" at 3, and "ccc ddd" at 3 and at 7. The caches
        // are not cleared between the passes, so font 7 brings the total to 6.
        EXPECT_EQ(text::cache_size(text::CacheKind::text_wrap), font == 0 ? 3u : 6u);

        std::string edges = "iW";
        EXPECT_EQ(text::fit_prefix(edges, 0.3f, 7), 1u);
        edges = "Wi";
        EXPECT_EQ(text::fit_prefix(edges, 0.3f, 7), 0u);

        std::vector<char32_t> cps = {U'a', U' ', U'b'};
        EXPECT_EQ(text::wrap_chars(cps, 1, font)->size(), 2u);
        cps = {U'a', U'b', U'c'};
        // At width 1 a row holds one cell character, or two of font 7 at 0.5 each.
        const text::Spans want = font == 0 ? text::Spans{{0, 1}, {1, 2}, {2, 3}} : text::Spans{{0, 2}, {2, 3}};
        EXPECT_EQ(*text::wrap_chars(cps, 1, font), want);
    }
}

TEST_F(TextTest, ForcedCollisionsNeverAnswerForAnotherText) {
    // With one digest for all keys, a hit is right only if the stored text and arguments are
    // compared too.
    text::set_digest_filter(&one_digest);
    EXPECT_EQ(lines_of("abc def", 3, 0), (text::Lines{"abc", "def"}));
    EXPECT_EQ(lines_of("x", 3, 0), (text::Lines{"x"}));
    EXPECT_EQ(lines_of("abc def", 3, 0), (text::Lines{"abc", "def"}));
    EXPECT_EQ(text::fit_prefix("abcdef", 10, 7), 6u);
    EXPECT_EQ(text::fit_prefix("ab", 10, 7), 2u);
    // There is one edge per character, without the leading 0 that caret_stops adds.
    EXPECT_EQ(text::char_edges("ab", 7)->size(), 2u);
    EXPECT_EQ(*text::wrap_chars(text::code_points("abc def"), 3, 0), (text::Spans{{0, 3}, {4, 7}}));
    EXPECT_EQ(*text::wrap_chars(text::code_points("ab"), 3, 0), (text::Spans{{0, 2}}));
    // The three wraps share one digest, so each replaced the entry before it.
    EXPECT_EQ(text::cache_size(text::CacheKind::text_wrap), 1u);
}

// Work counters for the long-input cases: every cache lookup passes the digest filter, and the
// proportional seam reports how many bytes it was asked to measure.
std::uint64_t g_lookups = 0;
std::uint64_t g_measured = 0;
// Returns the digest unchanged, so caching works as usual while being counted.
std::uint64_t counting_digest(std::uint64_t d) {
    ++g_lookups;
    return d;
}
float counting_width(std::string_view s, FontId font) {
    g_measured += s.size();
    return fixed_width(s, font);
}

// A pasted or synced text with one unbreakable run (a word, an indent) is broken with work that
// grows with its length, not with its length times its line count, and the edge cache does not
// keep a copy of every remaining tail.
TEST_F(TextTest, LongRunsBreakInLinearWork) {
    constexpr std::size_t n = 20'000;
    const std::string word(n, 'a');
    const std::string indented = std::string(n, ' ') + "x";
    const std::vector<char32_t> chars(n, U'a');
    struct Case {
        const char* name;
        std::function<std::size_t()> run;
        std::size_t rows;
    };
    // A row of width 10 holds 20 characters of 0.5, so the run alone fills 20,000 / 20 = 1,000
    // rows; a short text before or after it adds one.
    const std::vector<Case> cases = {
        {"word", [&] { return text::wrap_text(word, 10, 7)->size(); }, n / 20},
        {"word after text", [&] { return text::wrap_text("ab " + word, 10, 7)->size(); }, n / 20 + 1},
        {"indent", [&] { return text::wrap_text(indented, 10, 7)->size(); }, n / 20 + 1},
        {"chars", [&] { return text::wrap_chars(chars, 10, 7)->size(); }, n / 20},
        {"chars after text", [&] { return text::wrap_chars(text::code_points("ab " + word), 10, 7)->size(); },
         n / 20 + 1},
    };
    text::set_metrics({&counting_width, &fixed_advance});
    text::set_digest_filter(&counting_digest);
    for (const Case& c : cases) {
        // Some cases share text, and a warm cache would hide the work being counted.
        text::clear_thread_caches();
        g_lookups = g_measured = 0;
        EXPECT_EQ(c.run(), c.rows) << c.name;
        // The limit is 160,000. Measuring the remaining tail again for each of 1,000 rows would
        // come to about 10 million bytes.
        EXPECT_LT(g_lookups + g_measured, 8 * n) << c.name;
        EXPECT_LE(text::cache_size(text::CacheKind::edges), 2u) << c.name;
    }
    text::set_metrics({&fixed_width, &fixed_advance});
}

// The same in cells: a long run of wide characters, one to a row, every row its own character.
TEST_F(TextTest, LongCellRunsBreakWhole) {
    constexpr std::size_t n = 100'000;
    std::string word;
    for (std::size_t k = 0; k < n; ++k) word += "\u6f22";
    const auto lines = text::wrap_text(word, 2, 0);
    // Each character is 2 cells wide and three bytes long, so a cut inside one would show up in
    // the row comparisons below.
    ASSERT_EQ(lines->size(), n);
    EXPECT_EQ(lines->front(), "\u6f22");
    EXPECT_EQ(lines->back(), "\u6f22");
    const auto spaced = text::wrap_text(std::string(n, ' ') + "x", 2, 0);
    // Two spaces fill a row, which gives 50,000 rows, and the "x" takes one more.
    ASSERT_EQ(spaced->size(), n / 2 + 1);
    EXPECT_EQ(spaced->back(), "x");
}

// Many long texts in a row (1 MB captions scrolled past) keep only the most recent of them: the
// copies of their bytes, edges and lines stay within a budget instead of one entry each.
TEST_F(TextTest, LongTextsAreNotAllKept) {
    constexpr std::size_t n = 1 << 20, texts = 40;
    struct Case {
        const char* name;
        text::CacheKind kind;
        std::function<void(const std::string&)> use;
        // Must rebuild the key that the use function looks up. Edges do not depend on the width
        // given to fit_prefix, so their key has width 0.
        std::function<std::uint64_t(const std::string&)> key;
    };
    const std::vector<Case> cases = {
        {"edges", text::CacheKind::edges, [](const std::string& s) { (void)text::fit_prefix(s, 10, 7); },
         [](const std::string& s) { return text::string_key(s, 0, 7); }},
        {"lines", text::CacheKind::text_wrap, [](const std::string& s) { (void)text::wrap_text(s, 10, 7); },
         [](const std::string& s) { return text::string_key(s, 10, 7); }},
        {"spans", text::CacheKind::char_wrap,
         [](const std::string& s) { (void)text::wrap_chars(text::code_points(s), 10, 0); },
         [](const std::string& s) { return text::chars_key(text::code_points(s), 10, 0); }},
    };
    for (const Case& c : cases) {
        text::clear_thread_caches();
        std::string s;
        for (std::size_t k = 0; k < texts; ++k) {
            s = std::string(n, static_cast<char>('a' + k % 26));
            // The fill letter repeats after 26 texts, so the number is what keeps text 0 and text
            // 26 apart.
            s += std::to_string(k);
            // A space at each eighth position makes seven-letter words; stopping at n leaves the
            // number intact.
            for (std::size_t i = 7; i < n; i += 8) s[i] = ' ';
            c.use(s);
        }
        EXPECT_LT(text::cache_size(c.kind), texts / 2) << c.name;
        // The string still holds the last text used, which must be kept however large it is.
        EXPECT_TRUE(text::cache_contains(c.kind, c.key(s))) << c.name << ": the latest text stays";
    }
}

TEST_F(TextTest, ListsOutliveTheirThreads) {
    // Sized before the threads start, so each one writes its own element and the vector never
    // moves.
    std::vector<text::LinesPtr> held(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &held] {
            text::set_digest_filter(nullptr);
            held[static_cast<std::size_t>(t)] = text::wrap_text("abc def " + std::to_string(t), 3, 0);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        // The threads have ended by now, so the held pointers alone must keep the lists alive.
        EXPECT_EQ(*held[static_cast<std::size_t>(t)], (text::Lines{"abc", "def", std::to_string(t)}));
    }
}

}  // namespace
