/*
 * Checks the fuzzy library's three matchers and its Unicode helpers against fixed expectations.
 * The matcher tests are table driven: a case struct holds inputs and the expected result, a
 * PrintTo overload names it, and one parameterised body runs for every row. The three matchers
 * treat text differently: is_subsequence lower-cases character by character, substring_score
 * lower-cases the whole text and counts bytes, and edit_distance_match compares words byte for
 * byte. A row moved from one table to another can therefore need another expected value. The tests
 * share no state, so their order does not matter.
 */
#include "fuzzy/fuzzy.hpp"
#include "fuzzy/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- is_subsequence

struct SubsequenceCase {
    // Printed both as the parameter's value and after a failed expectation, so it has to stay
    // readable even when the row holds ill-formed bytes.
    const char* what;
    std::string query;
    std::string candidate;
    bool expected;
};

// Test names show the case's description rather than its bytes.
void PrintTo(const SubsequenceCase& c, std::ostream* os) { *os << c.what; }

// The empty fixture only binds the parameter type. TEST_P and INSTANTIATE_TEST_SUITE_P refer to it
// by name, so a rename has to reach all three places.
class IsSubsequence : public testing::TestWithParam<SubsequenceCase> {};

TEST_P(IsSubsequence, MatchesLowerCasedCharactersInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(fuzzy::is_subsequence(c.query, c.candidate), c.expected) << c.what;
}

// Literals such as "a\xff" "b" are split on purpose: a hex escape takes in every hex digit that
// follows, so an unsplit \xffb would be read as one oversized escape. The sigma rows depend on the
// lack of context: each capital sigma becomes σ even at a word's end, so the query σ matches ΟΔΟΣ
// and ς does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsSubsequence,
    testing::Values(
        SubsequenceCase{"empty query, empty candidate", "", "", true},
        SubsequenceCase{"empty query", "", "FooBar", true},
        SubsequenceCase{"letters in order, case ignored", "fb", "FooBar", true},
        SubsequenceCase{"upper-case query", "FB", "foobar", true},
        SubsequenceCase{"letters out of order", "bf", "FooBar", false},
        SubsequenceCase{"each query letter takes its own candidate letter", "aa", "a", false},
        SubsequenceCase{"candidate shorter than query", "abc", "ab", false},
        // Character by character, a capital sigma has no context and becomes U+03C3.
        SubsequenceCase{"sigma against capital sigma", "σ", "ΟΔΟΣ", true},
        SubsequenceCase{"final sigma against capital sigma", "ς", "ΟΔΟΣ", false},
        SubsequenceCase{"final sigma against final sigma", "ς", "οδος", true},
        SubsequenceCase{"whole Greek word", "οδοσ", "ΟΔΟΣ", true},
        SubsequenceCase{"Cyrillic", "пвт", "ПРИВЕТ", true},
        // U+0130 lower-cases to two characters: "i" and U+0307 combining dot above.
        SubsequenceCase{"dotted capital I gives i", "i", "İstanbul", true},
        SubsequenceCase{"dotted capital I gives the combining dot too", "i\u0307s", "İstanbul", true},
        SubsequenceCase{"dotted capital I as the query", "İ", "i\u0307", true},
        SubsequenceCase{"dotless i is not the lower case of I", "ı", "I", false},
        SubsequenceCase{"title-case digraph", "ǆ", "ǅ", true},
        SubsequenceCase{"Kelvin sign lower-cases to k", "k", "\u212A", true},
        SubsequenceCase{"outside the BMP (Deseret)", "𐐨", "𐐀", true},
        // Lower-casing is not case folding: sharp s stays one character.
        SubsequenceCase{"sharp s is not ss", "ss", "ß", false},
        SubsequenceCase{"SS lower-cases to ss", "ss", "SS", true},
        SubsequenceCase{"ill-formed byte equals the same byte", "\xff", "a\xff" "b", true},
        SubsequenceCase{"ill-formed byte equals no other byte", "\xff", "a\xfe" "b", false},
        SubsequenceCase{"truncated sequence in the candidate is skipped", "ab", "a\xe2\x82" "b", true}));

// ---------------------------------------------------------------- substring_score

struct ScoreCase {
    const char* what;
    std::string candidate;
    std::string query;
    // An empty optional means no match, which is not the same as 0: an empty query, or a substring
    // found at byte 10000 or later, is a match that scores 0.
    std::optional<std::uint32_t> expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as ScoreCase.
void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.what; }

class SubstringScore : public testing::TestWithParam<ScoreCase> {};

// The candidate comes first here, while is_subsequence takes the query first. Both are strings, so
// swapped arguments would still compile and only show up as wrong results.
TEST_P(SubstringScore, ScoresByBytePosition) {
    const auto& c = GetParam();
    EXPECT_EQ(fuzzy::substring_score(c.candidate, c.query), c.expected) << c.what;
}

// A substring scores 10000 minus its byte offset in the lower-cased candidate, not below 0: İX
// becomes i, a two-byte combining dot and x, so x sits at byte 3 and scores 9997. Without a
// substring, the subsequence rows expect 100 for the first character plus 100 minus the gap, at
// least 0, for the next one: 日 and テ are separated by two three-byte characters, giving 100 + 94 =
// 194.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstringScore,
    testing::Values(
        ScoreCase{"substring at byte 3", "FooBar", "bar", 9997},
        ScoreCase{"subsequence f then b after a gap of 2", "FooBar", "fb", 198},
        ScoreCase{"first occurrence counts", "Foo", "o", 9999},
        ScoreCase{"no match", "FooBar", "xyz", std::nullopt},
        ScoreCase{"empty query", "FooBar", "", 0},
        ScoreCase{"empty query, empty candidate", "", "", 0},
        ScoreCase{"empty candidate", "", "a", std::nullopt},
        ScoreCase{"whole candidate", "FooBar", "foobar", 10000},
        ScoreCase{"order matters", "ba", "ab", std::nullopt},
        ScoreCase{"gap of 99 bytes adds 1", "a" + std::string(99, '-') + "b", "ab", 101},
        ScoreCase{"gap of 100 bytes adds 0", "a" + std::string(100, '-') + "b", "ab", 100},
        ScoreCase{"gap over 100 bytes adds 0", "a" + std::string(150, '-') + "b", "ab", 100},
        // Whole-text lower-casing: the last capital sigma becomes the final sigma.
        ScoreCase{"final sigma query finds the capital word", "ΟΔΟΣ", "οδος", 10000},
        ScoreCase{"capital query finds the small word", "οδος", "ΟΔΟΣ", 10000},
        ScoreCase{"non-final sigma is not found at the word's end", "ΟΔΟΣ", "σ", std::nullopt},
        ScoreCase{"sigma at the start of a word", "ΣΟΦΙΑ", "σ", 10000},
        ScoreCase{"final sigma inside a text, byte 4", "ΟΔΟΣ ΚΑΙ", "ος κ", 9996},
        ScoreCase{"two-byte letters before the match", "ÄÖÜbar", "BAR", 9994},
        ScoreCase{"dotted capital I lower-cases to three bytes", "İX", "x", 9997},
        ScoreCase{"gaps are counted in bytes (Greek)", "ΑΒΓ", "αγ", 198},
        ScoreCase{"gaps are counted in bytes (Japanese)", "日本語テキスト", "日テ", 194},
        // Far from the start the score reaches 0 and stays there while still matching.
        ScoreCase{"substring at byte 9999", std::string(9999, '-') + "ab", "ab", 1},
        ScoreCase{"substring at byte 10000", std::string(10000, '-') + "ab", "ab", 0},
        ScoreCase{"substring beyond byte 10000", std::string(20000, '-') + "ab", "ab", 0},
        // Texts where each position repeats a long partial match of the query.
        ScoreCase{"long run then the query's last letter", std::string(5000, 'a') + "b", std::string(300, 'a') + "b",
                  10000 - 4700},
        ScoreCase{"long run without the query's last letter", std::string(5000, 'a'), std::string(300, 'a') + "b",
                  std::nullopt},
        ScoreCase{"repeated pair then the query's end", [] {
                      std::string c;
                      // Builds 6000 bytes of pairs, and the final "abc" brings the candidate to
                      // 6003 bytes.
                      for (int i = 0; i < 3000; ++i) c += "ab";
                      return c + "abc";
                  }(),
                  [] {
                      std::string q;
                      // The query is 401 bytes long and its c occurs only at the candidate's end,
                      // so the match starts at 6003 - 401 = 5602. Starts at earlier pairs match up
                      // to 400 bytes before failing on the c.
                      for (int i = 0; i < 200; ++i) q += "ab";
                      return q + "c";
                  }(),
                  10000 - 5602}));

// Guards the order between the two kinds of match: a substring that starts 40 bytes in must still
// beat a long, nearly adjacent subsequence of the same query.
TEST(SubstringScoreRanking, NearSubstringOutranksEverySubsequence) {
    // A 50-character query that is a perfect adjacent subsequence scores 5000 at most.
    const std::string query(50, 'q');
    std::string interleaved;
    // The dash after each letter keeps the query from occurring as a substring, which forces the
    // subsequence score.
    for (char ch : query) interleaved += std::string{ch} + "-";
    const auto subsequence = fuzzy::substring_score(interleaved, query);
    const auto substring = fuzzy::substring_score(std::string(40, '-') + query, query);
    ASSERT_TRUE(subsequence && substring);
    // The first letter gives 100 and each of the 49 others follows a gap of one byte, giving 99:
    // 4951 in total.
    EXPECT_EQ(*subsequence, 100u + 49u * 99u);
    EXPECT_EQ(*substring, 9960u);
    EXPECT_GT(*substring, *subsequence);
}

// ---------------------------------------------------------------- edit_distance_match

struct EditCase {
    const char* what;
    std::string query;
    std::vector<std::string> candidates;
    std::optional<std::size_t> index;  // none: no result
    // Not read when index is empty, because the test returns first; such rows just put 0 here.
    std::size_t distance;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.what; }

class EditDistanceMatch : public testing::TestWithParam<EditCase> {};

// The distance counts whole words inserted, deleted or replaced, not characters. The presence
// check has to be an ASSERT, since the lines after it dereference the result.
TEST_P(EditDistanceMatch, PicksNearestWordSequence) {
    const auto& c = GetParam();
    const auto got = fuzzy::edit_distance_match(c.query, std::span<const std::string>(c.candidates));
    if (!c.index) {
        EXPECT_FALSE(got.has_value()) << c.what;
        return;
    }
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->index, *c.index) << c.what;
    EXPECT_EQ(got->candidate, c.candidates[*c.index]) << c.what;
    EXPECT_EQ(got->distance, c.distance) << c.what;
}

// Turning "a b c" into "b c d" costs 2, dropping a and adding d, where replacing word by word
// would cost 3. With equal distances the lowest index wins. In the zero-width space row the query
// is a single word, so reaching "open file" takes one replacement and one insertion, also 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditDistanceMatch,
    testing::Values(
        EditCase{"first of two at distance 1 wins", "open file", {"open folder", "open file now", "file open"}, 0, 1},
        EditCase{"case counts", "open file", {"Open File"}, 0, 2},
        EditCase{"empty list", "open file", {}, std::nullopt, 0},
        EditCase{"empty query against empty candidate", "", {"", "a"}, 0, 0},
        EditCase{"empty query against words", "", {"a b"}, 0, 2},
        EditCase{"a later equal distance does not replace", "x", {"x y", "x z"}, 0, 1},
        EditCase{"a later smaller distance replaces", "a b c", {"x", "a b", "a b c"}, 2, 0},
        EditCase{"no threshold", "a b c d", {"w x y z"}, 0, 4},
        EditCase{"deletion and insertion", "a b c", {"b c d"}, 0, 2},
        EditCase{"runs and ends of spaces make no empty words", "  open   file  ", {"open file"}, 0, 0},
        EditCase{"tabs and line breaks are white space", "open\tfile\r\n", {"open file"}, 0, 0},
        EditCase{"ideographic space and no-break space", "open\u3000file", {"open\u00A0file"}, 0, 0},
        EditCase{"line separator and next line", "open\u2028file\u0085", {"open file"}, 0, 0},
        EditCase{"em space and narrow no-break space", "\u2003open\u202Ffile", {"open file"}, 0, 0},
        EditCase{"zero-width space is not white space", "open\u200Bfile", {"open file"}, 0, 2},
        EditCase{"zero-width space joins a word", "open\u200Bfile", {"open file", "open\u200Bfile"}, 1, 0},
        EditCase{"Greek words compare byte for byte", "ΟΔΟΣ ΚΑΙ", {"οδος και", "ΟΔΟΣ και"}, 1, 1}));

TEST(EditDistanceMatchViews, AcceptsViewsAndPointsIntoTheList) {
    const std::vector<std::string_view> candidates{"open folder", "open file"};
    const auto got = fuzzy::edit_distance_match("open file", candidates);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->index, 1u);
    EXPECT_EQ(got->distance, 0u);
    // Compares addresses rather than text: the result views the caller's characters, so it must
    // not be used after they are gone.
    EXPECT_EQ(got->candidate.data(), candidates[1].data());
}

TEST(Unicode, LowerCase) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ABC xyz", "abc xyz"},
        {"ÄB", "äb"},
        {"ΟΔΟΣ", "οδος"},      // final sigma in context
        {"ΣΑ", "σα"},           // not at a word end
        {"İ", "i\u0307"},      // full mapping, root locale
        {"\xff A", "\xff a"}, // an ill-formed byte is kept
        {"", ""},
    };
    // Shared by all the cases on purpose: each call must replace what the previous one left. The
    // empty input comes last, when the buffer still holds text, and so shows that it gets cleared.
    std::string reused;
    for (const auto& c : cases) {
        EXPECT_EQ(fuzzy::unicode::lower_text(c.in), c.out) << c.in;
        fuzzy::unicode::lower_text_into(c.in, reused);
        EXPECT_EQ(reused, c.out) << c.in;
    }
}

TEST(Unicode, WhiteSpace) {
    using fuzzy::unicode::trim_white_space;
    // Only the ends are trimmed; the space between a and b stays.
    EXPECT_EQ(trim_white_space(" \t\u00a0a b\u3000\n"), "a b");
    EXPECT_EQ(trim_white_space("\u2003"), "");
    EXPECT_EQ(trim_white_space("x\u200b"), "x\u200b");  // zero width space is not White_Space
    // The result is the byte length of the white space character at that offset, 3 for U+3000 in
    // UTF-8, and 0 when none starts there.
    EXPECT_EQ(fuzzy::unicode::white_space_at("a\u3000", 1), 3u);
    EXPECT_EQ(fuzzy::unicode::white_space_at("a\u3000", 0), 0u);
    EXPECT_EQ(fuzzy::unicode::white_space_at("\xe3\x80", 0), 0u);  // cut short
    EXPECT_TRUE(fuzzy::unicode::is_white_space(U'\u0085'));
    EXPECT_FALSE(fuzzy::unicode::is_white_space(U'\U0010FFFF'));
}

}  // namespace
