/*
 * Tests how a Cursor walks over UTF-8 text and how the trim helpers cut it. Several tests drive
 * one cursor through a chain of calls, so an expectation depends on the bytes taken by the calls
 * before it and their order matters. A read that does not match is expected to leave the position
 * where it was.
 */
#include <gtest/gtest.h>

#include "content_parser/cursor.hpp"

namespace {

using content_parser::Cursor;
using content_parser::ParseError;

TEST(Cursor, Identifiers) {
    Cursor c("a_b-1c rest", 10);
    EXPECT_EQ(c.ident_start(), U'a');
    EXPECT_EQ(c.ident_rest(), "_b-1c");
    // The base 10 plus the six bytes taken so far: one by ident_start and five by ident_rest.
    EXPECT_EQ(c.absolute(), 16u);
    // The last literal is split in two because a hex escape takes every hex digit that follows it,
    // and the letter a is one.
    for (const char* s : {"1a", "-a", "\xc3\xa9" "a"}) {
        Cursor d(s, 0);
        EXPECT_FALSE(d.ident_start().has_value()) << s;
        EXPECT_EQ(d.pos(), 0u);
    }
}

TEST(Cursor, WordsBlanksAndEnd) {
    Cursor c("  one  two", 0);
    EXPECT_EQ(c.word(), "one");
    EXPECT_EQ(c.rest(), "  two");
    EXPECT_EQ(c.word(), "two");
    EXPECT_FALSE(c.word().has_value());
    Cursor blanks(" \t ", 0);
    EXPECT_FALSE(blanks.word().has_value());
    // A no-break space ends a word and counts as white space at the end.
    Cursor nbsp("x\xc2\xa0y", 0);
    EXPECT_EQ(nbsp.word(), "x");
    Cursor tail("  \xc2\xa0", 0);
    EXPECT_TRUE(tail.at_end());
    tail.skip_blanks();
    EXPECT_EQ(tail.rest(), "\xc2\xa0");
    EXPECT_EQ(tail.next_char(), U'\u00a0');
    EXPECT_FALSE(tail.peek().has_value());
}

TEST(Cursor, EatAndSlices) {
    Cursor c("-->", 0);
    EXPECT_FALSE(c.eat("->"));
    EXPECT_TRUE(c.eat("--"));
    EXPECT_EQ(c.rest(), ">");
    const std::string_view parent = "abc def";
    const auto sub = Cursor::sub(parent, parent.substr(4), 100);
    // Base 100 plus the four bytes that stand before "def" in the parent.
    EXPECT_EQ(sub.base(), 104u);
    EXPECT_EQ(sub.slice(1, 3), "ef");
    EXPECT_DEATH(Cursor::sub(parent.substr(2), parent, 0), "subslice must come from parent");
}

TEST(ParseError, DisplayText) {
    EXPECT_EQ((ParseError{"}", "end of input", 7}).message(), "parse error at pos 7: expected }, found end of input");
}

TEST(Trim, UnicodeWhiteSpace) {
    EXPECT_EQ(content_parser::trim("\xe3\x80\x80 a b\t\xc2\xa0"), "a b");
    EXPECT_EQ(content_parser::trim_end("  a  "), "  a");
    EXPECT_EQ(content_parser::code_points("h\xc3\xa9llo"), 5u);
    EXPECT_EQ(content_parser::first_code_points("h\xc3\xa9llo", 2), "h\xc3\xa9");
}

}  // namespace
