/*
 * Checks the UTF-8 helpers against fixed byte strings. One table drives is_valid, check and lossy
 * over the same texts, so their answers are compared row by row and must fit each other. A second
 * test encodes one code point of each width.
 */
#include "encoding/utf8.hpp"

#include <gtest/gtest.h>

using encoding::utf8::check;
using encoding::utf8::is_valid;
using encoding::utf8::lossy;

TEST(Utf8, CheckAndLossyAgreeOnATableOfTexts) {
    struct Case {
        std::string_view text;
        bool valid;
        // Bytes before the first fault: 2 for "ab\x80cd". In a valid row this and error_len are
        // not compared, because check must return nothing there.
        std::size_t valid_up_to;
        std::size_t error_len;  // 0: incomplete
        std::string_view lossy;
    };
    const Case cases[] = {
        {"", true, 0, 0, ""},
        {"plain ascii that is longer than eight bytes", true, 0, 0, "plain ascii that is longer than eight bytes"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 0, 0, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"ab\x80" "cd", false, 2, 1, "ab\xEF\xBF\xBD" "cd"},
        {"\xC0\xAF", false, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
        {"\xED\xA0\x80", false, 0, 1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
        {"\xF4\x90\x80\x80", false, 0, 1,
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // above U+10FFFF
        {"x\xE2\x82", false, 1, 0, "x\xEF\xBF\xBD"},                             // cut short: one U+FFFD
        {"\xE2\x82" "A", false, 0, 2, "\xEF\xBF\xBD" "A"},                       // maximal subpart of 2
        {"\xF0\x9F\x98" "A", false, 0, 3, "\xEF\xBF\xBD" "A"},
        {"12345678\xFF", false, 8, 1, "12345678\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(is_valid(c.text), c.valid);
        auto f = check(c.text);
        EXPECT_EQ(f.has_value(), !c.valid);
        if (f) {
            EXPECT_EQ(f->valid_up_to, c.valid_up_to);
            EXPECT_EQ(f->error_len, c.error_len);
        }
        EXPECT_EQ(lossy(c.text), c.lossy);
    }
}

TEST(Utf8, AppendWritesEachWidth) {
    std::string s;
    // These take 1, 2, 3 and 4 bytes, so the expected string is 10 bytes long; append must add to
    // what s already holds.
    for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) encoding::utf8::append(s, cp);
    EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}
