// Reading the newest lines back: budgets, blank lines, 64 KiB chunk
// boundaries (also inside a UTF-8 character) and the ".old" file.

#include <gtest/gtest.h>

#include <cerrno>

#include "loglib/writer.hpp"
#include "test_util.hpp"

namespace {

using loglib_test::TempDir;
using loglib_test::write_file;

constexpr std::size_t kChunk = 65536;

std::vector<std::string> recent(const std::string& path, std::uint64_t budget) {
    auto r = loglib::read_recent_lines(path, budget);
    EXPECT_TRUE(r.has_value());
    return r.value_or(std::vector<std::string>{});
}

TEST(LoglibReadTail, NewestFirstSkippingBlankLinesWhichDoNotCount) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    // "\xe3\x80\x80" (ideographic space) and "\xc2\xa0" are white space too.
    write_file(path, "one\n\n   \ntwo\n\t\r\n\xe3\x80\x80\xc2\xa0\nthree\n");
    auto r = loglib::read_tail_lines(path, 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lines, (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_EQ(r->bytes, 11u);
    EXPECT_FALSE(r->refused);
}

TEST(LoglibReadTail, BudgetStopsAtTheFirstLineThatDoesNotFit) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    write_file(path, "a\nbb\n" + std::string(50, 'L') + "\nccc\ndddd");  // no final line feed
    struct Case {
        std::uint64_t budget;
        std::vector<std::string> lines;
        bool refused;
    };
    const Case cases[] = {
        {0, {}, false},
        {3, {}, true},                   // "dddd" alone is over
        {4, {"dddd"}, true},
        {7, {"dddd", "ccc"}, true},      // the long line ends it, though "bb" would fit
        {56, {"dddd", "ccc"}, true},
        {57, {"dddd", "ccc", std::string(50, 'L')}, true},
        {60, {"dddd", "ccc", std::string(50, 'L'), "bb", "a"}, false},
    };
    for (const auto& c : cases) {
        auto r = loglib::read_tail_lines(path, c.budget);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->lines, c.lines) << c.budget;
        EXPECT_EQ(r->refused, c.refused) << c.budget;
    }
}

TEST(LoglibReadTail, LinesAcrossChunkBoundariesComeBackWhole) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    // A 3-byte character (U+20AC) split by the last chunk's start, a line
    // longer than two chunks, and a boundary falling right on a line feed.
    const std::string euro = "\xe2\x82\xac";
    std::string last = "tail";
    std::string huge(2 * kChunk + 100, 'h');
    // From the euro sign's first byte to the end of the file: kChunk + 1 bytes,
    // so the last chunk starts at its second byte.
    const std::size_t needed = kChunk + 1;
    std::string filler(needed - (euro.size() + 1 + 1 + last.size() + 1), 'f');
    std::string split_line = "x" + euro + filler + "y";
    std::string content = "first\n" + huge + "\n" + split_line + "\n" + last + "\n";
    const std::size_t euro_at = content.size() - needed;
    ASSERT_EQ(content.substr(euro_at, 3), euro);
    write_file(path, content);

    auto lines = recent(path, 1'000'000);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], last);
    EXPECT_EQ(lines[1], split_line);  // decoded whole, no replacement characters
    EXPECT_EQ(lines[2], huge);
    EXPECT_EQ(lines[3], "first");

    // Boundary exactly after a line feed.
    std::string exact = "before\n" + std::string(kChunk - 1, 'e') + "\n";
    write_file(path, exact);
    EXPECT_EQ(recent(path, 1'000'000), (std::vector<std::string>{std::string(kChunk - 1, 'e'), "before"}));
}

TEST(LoglibReadTail, InvalidUtf8BecomesReplacementCharacters) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    write_file(path, "ok \xff end\n\xe2\x82 cut\n");
    EXPECT_EQ(recent(path, 1000), (std::vector<std::string>{"\xef\xbf\xbd cut", "ok \xef\xbf\xbd end"}));
}

TEST(LoglibReadTail, ALongLineOverTheBudgetStopsWithoutReadingTheRestOfTheFile) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    write_file(path, "older\n" + std::string(3 * kChunk, 'z') + "\nnewest\n");
    auto r = loglib::read_tail_lines(path, 100);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lines, std::vector<std::string>{"newest"});
    EXPECT_TRUE(r->refused);
}

TEST(LoglibReadRecent, MissingFileIsEmptyOtherErrorsAreReported) {
    TempDir dir;
    EXPECT_TRUE(recent(dir.str() + "/missing.jsonl", 100).empty());
    auto tail = loglib::read_tail_lines(dir.str() + "/missing.jsonl", 100);
    ASSERT_FALSE(tail.has_value());
    EXPECT_EQ(tail.error().errnum(), ENOENT);
    // A directory cannot be read as a file.
    auto r = loglib::read_recent_lines(dir.str(), 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().errnum(), EISDIR);
}

TEST(LoglibReadRecent, ContinuesIntoTheOldFileWithWhatIsLeftOfTheBudget) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    write_file(path, "new1\nnew2\n");
    write_file(path + ".old", "old1\nold2\nold3\n");
    EXPECT_EQ(recent(path, 100), (std::vector<std::string>{"new2", "new1", "old3", "old2", "old1"}));
    EXPECT_EQ(recent(path, 12), (std::vector<std::string>{"new2", "new1", "old3"}));
    // A refusal in the current file stops there.
    write_file(path, "0123456789\nnew\n");
    EXPECT_EQ(recent(path, 12), std::vector<std::string>{"new"});
    // Only the .old file exists.
    std::filesystem::remove(path);
    EXPECT_EQ(recent(path, 100), (std::vector<std::string>{"old3", "old2", "old1"}));
    EXPECT_TRUE(recent(path, 0).empty());
}

}  // namespace
