/*
 * Checks the text encodings against tables of inputs and expected results, most of them run by one
 * loop at the end of the test. The tables hold the edge cases of each format: empty input, cut-off
 * escapes, broken UTF-8, repeated names and white space beyond ASCII. Encoders and decoders are
 * also run against each other, so a change to one side alone shows up. Failure messages print the
 * input, which tells the rows of a table apart.
 */
#include "encoding/encoding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

using encoding::url::DecodeError;

TEST(HexEncode, TwoLowerCaseDigitsPerByte) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0xFF};
    EXPECT_EQ(encoding::hex_encode(bytes), "00abff");
    EXPECT_EQ(encoding::hex_encode(std::string_view("\x01\x10\x7f", 3)), "01107f");
    const std::array<std::byte, 2> b = {std::byte{0xde}, std::byte{0xad}};
    EXPECT_EQ(encoding::hex_encode(b), "dead");
    EXPECT_EQ(encoding::hex_encode(std::string_view()), "");
}

TEST(Base64Url, RoundTripAndStrictReading) {
    // The inputs of 0 to 4 bytes reach each way a text can end: full groups, one byte left and two
    // bytes left. The last row, FB FF BF, splits into 62, 63, 62, 63 and so uses both of the extra
    // letters.
    const struct {
        std::string bytes, text;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                 {std::string("\xfb\xff\xbf", 3), "-_-_"}};
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::base64url_encode(c.bytes), c.text);
        auto back = encoding::base64url_decode(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, c.bytes);
    }
    // Each of the decoder's three checks is met. "Zm9v=", "Z" and "Zm9w\n" fail on their length, 5
    // or 1; "Zm+v", "Zm/v" and "Zm9 " have the right length but a foreign character; "Zh" has set
    // bits left over.
    for (const char* bad : {"Zm9v=", "Zm+v", "Zm/v", "Z", "Zh", "Zm9 ", "Zm9w\n"})
        EXPECT_FALSE(encoding::base64url_decode(bad).has_value()) << bad;
}

TEST(UrlDecode, Table) {
    // A row either has out, and then error and kind are not looked at, or has nullopt and must
    // match both. The default kind lets the rows about bad percent signs leave it out.
    struct Case {
        std::string in;
        std::optional<std::string> out;  // nullopt: an error
        std::string error;
        DecodeError::Kind kind = DecodeError::Kind::InvalidPercent;
    };
    const std::string bad_percent = "Invalid percent encoding";
    // Indexes in the expected messages count decoded bytes, not places in the input: in
    // "ok%ED%A0%80" the fault is at 2, and in "ab%C3" too. "%E2%82A" decodes to E2 82 41, where
    // the first two bytes form the bad sequence and the "A" is not part of it. Signs as in "%+4"
    // must not pass as part of a number.
    const Case cases[] = {
        {"a+b%20c", "a b c", ""},
        {"%41%4a%4A", "AJJ", ""},
        {"%C3%A9", "\xC3\xA9", ""},
        {"%2B", "+", ""},
        {"", "", ""},
        {"caf\xC3\xA9/x?y", "caf\xC3\xA9/x?y", ""},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80", ""},
        {"100%", std::nullopt, bad_percent},
        {"%", std::nullopt, bad_percent},
        {"%4", std::nullopt, bad_percent},
        {"%zz", std::nullopt, bad_percent},
        {"%+4", std::nullopt, bad_percent},
        {"%-4", std::nullopt, bad_percent},
        {"%FF%zz", std::nullopt, bad_percent},  // the scan fails before the UTF-8 check
        {"%FF", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0", DecodeError::Kind::InvalidUtf8},
        {"a%80", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 1", DecodeError::Kind::InvalidUtf8},
        {"%C0%80", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0", DecodeError::Kind::InvalidUtf8},
        {"%E0%80%80", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0",
         DecodeError::Kind::InvalidUtf8},
        {"ok%ED%A0%80", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 2",
         DecodeError::Kind::InvalidUtf8},
        {"%F4%90%80%80", std::nullopt, "invalid utf-8 sequence of 1 bytes from index 0",
         DecodeError::Kind::InvalidUtf8},
        {"%E2%82A", std::nullopt, "invalid utf-8 sequence of 2 bytes from index 0", DecodeError::Kind::InvalidUtf8},
        {"x%F0%9F%98y", std::nullopt, "invalid utf-8 sequence of 3 bytes from index 1",
         DecodeError::Kind::InvalidUtf8},
        {"ab%C3", std::nullopt, "incomplete utf-8 byte sequence from index 2", DecodeError::Kind::IncompleteUtf8},
        {"%E2%82", std::nullopt, "incomplete utf-8 byte sequence from index 0", DecodeError::Kind::IncompleteUtf8},
        {"\xC3\xA9%F0%9F%98", std::nullopt, "incomplete utf-8 byte sequence from index 2",
         DecodeError::Kind::IncompleteUtf8},
    };
    for (const auto& c : cases) {
        auto r = encoding::url::decode(c.in);
        if (c.out) {
            // ASSERT leaves the test at once, because the next line reads the value, which must
            // not be done on an error.
            ASSERT_TRUE(r) << c.in << ": " << r.error().message();
            EXPECT_EQ(*r, *c.out) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().message(), c.error) << c.in;
            EXPECT_EQ(r.error().kind(), c.kind) << c.in;
        }
    }
}

TEST(UrlEncode, FormAndPercentTable) {
    // The two expected texts differ only where the input has a space. The row with a NUL byte
    // gives its length, since the string would otherwise end before its first byte.
    struct Case {
        std::string in, form, percent;
    } cases[] = {
        {"a b&c/\xC3\xA9", "a+b%26c%2F%C3%A9", "a%20b%26c%2F%C3%A9"},
        {"-._~", "-._~", "-._~"},
        {"AZaz09", "AZaz09", "AZaz09"},
        {"", "", ""},
        {"+%=?#", "%2B%25%3D%3F%23", "%2B%25%3D%3F%23"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::url::form_encode(c.in), c.form) << c.in;
        EXPECT_EQ(encoding::url::percent_encode(c.in), c.percent) << c.in;
        // What form_encode writes decodes back to the input (when it is UTF-8).
        auto back = encoding::url::decode(encoding::url::form_encode(c.in));
        // The row with the byte FF is encoded without complaint but is not UTF-8, so decoding it
        // back fails and there is nothing to compare.
        if (back) {
            EXPECT_EQ(*back, c.in);
        }
    }
}

TEST(IsUrl, Table) {
    // Rows cover both halves of the test around "://". The scheme must not be empty, start with a
    // digit or hold "_" or a space, while the rest must keep at least one character after
    // trimming. White space at the ends is allowed, but inside the rest it is not.
    struct Case {
        std::string in;
        bool url;
    } cases[] = {
        {" ab://cd ", true},
        {"ab://", false},
        {"://cd", false},
        {"1ab://cd", false},
        {"a+b.c-d://e", true},
        {"ab://c d", false},
        {"a://b://c", true},
        {"", false},
        {"ab:/cd", false},
        {"a_b://c", false},
        {"a b://c", false},
        {"https://example.com/x?y=1", true},
        {"\t\nab://cd\r\n", true},
        {"\xE3\x80\x80" "ab://cd\xC2\xA0", true},  // U+3000 and U+00A0 are white space
        {"ab://c\xE2\x80\x83" "d", false},           // U+2003 inside the rest
        {"ab://c\xE2\x80\xA8", true},                 // U+2028 trimmed at the end
        {"ab://\xC2\x85", false},                     // NEL trimmed leaves an empty rest
        {"\xC3\xA9://cd", false},                     // the scheme is ASCII only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::url::is_url(c.in), c.url) << "[" << c.in << "]";
        EXPECT_EQ(encoding::url::is_valid_url(c.in), c.url) << "[" << c.in << "]";
    }
}

TEST(ParseQuery, Table) {
    using Map = encoding::url::QueryMap;
    // The first row joins several rules: "b" has no "=" and is dropped, the second "a" replaces
    // the first, "%3D" becomes "=" only after the split, and "%zz" stays raw. In "x=%FF" the
    // escape itself is well formed, but the result is not UTF-8, so the raw text is kept as well.
    struct Case {
        std::string in;
        Map out;
    } cases[] = {
        {"a=1&b&a=2&c=x%3Dy&d=%zz", {{"a", "2"}, {"c", "x=y"}, {"d", "%zz"}}},
        {"=v", {{"", "v"}}},
        {"", {}},
        {"&&", {}},
        {"a=b=c", {{"a", "b=c"}}},
        {"k%20y=v+1&e=", {{"k y", "v 1"}, {"e", ""}}},
        {"x=%FF&%zz=1", {{"x", "%FF"}, {"%zz", "1"}}},
        {"q=%C3%A9t%C3%A9&", {{"q", "\xC3\xA9t\xC3\xA9"}}},
    };
    // The maps are compared as sets of pairs, so the order of names in the query plays no part.
    for (const auto& c : cases) EXPECT_EQ(encoding::url::parse_query(c.in), c.out) << c.in;
}

TEST(MimeType, Table) {
    // The rows fix that only the text after the last dot counts, in any letter case, and that an
    // unknown or empty extension gives the general binary type. The two rows beyond ASCII show
    // that lower-casing follows Unicode: one character turns into a plain "k" and matches, the
    // other leaves an extra mark and does not.
    struct Case {
        std::string path;
        std::string_view type;
    } cases[] = {
        {"IMG.JPG", "image/jpeg"},
        {"archive.tar.gz", "application/octet-stream"},
        {"file.", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"dir.old/readme", "application/octet-stream"},
        {"site.manifest", "application/json"},
        {"song.opus", "audio/ogg"},
        {"json", "application/json"},  // no dot: the whole path is the extension
        {"/srv/www/index.HTML", "text/html"},
        {"a.Tiff", "image/tiff"},
        {"icon.svg", "image/svg+xml"},
        {"notes.Zig", "text/plain"},
        {"x.wasm", "application/wasm"},
        {"clip.M\xE2\x84\xAAV", "video/x-matroska"},  // KELVIN SIGN lower-cases to "k"
        {"x.\xC4\xB0" "CO", "application/octet-stream"},  // capital I with dot lower-cases to "i" and a combining dot
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::mime_type_for_path(c.path), c.type) << c.path;
}

TEST(WhiteSpace, SplitIntoWords) {
    using Words = std::vector<std::string_view>;
    // The views point at string literals, which live as long as the program, so the table may hold
    // them without copies.
    struct Case {
        std::string_view text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"red car", {"red", "car"}},
        {"  red   car  ", {"red", "car"}},
        {"a\u00a0b\u3000c\u2028d\u0085e", {"a", "b", "c", "d", "e"}},
        {"one", {"one"}},
        {"caf\u00e9\u200bx", {"caf\u00e9\u200bx"}},  // zero-width space is no White_Space
    };
    // Views compare by their characters, not by address, so the words need not point into the same
    // literal as the text.
    for (const auto& c : cases) EXPECT_EQ(encoding::split_white_space(c.text), c.words) << c.text;
}
