/*
 * Checks the text that the JSON writer produces, mostly byte for byte and often by parsing it
 * back. The tests go from whole documents in both styles to string escapes, numbers and key order,
 * and end with a full round trip. Two of them build the expected text by a second, slower route: a
 * small escaper written in the test, and a document first rendered to text and then escaped.
 * Output is appended to a caller's string, so several checks start from a string that already
 * holds something.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.hpp"

namespace json {
namespace {

// Members added with push_back come out in the order they were added, here x before empty_list.
// Empty containers stay on one line even in the indented style, both as members and as the whole
// document.
TEST(JsonWriter, CompactAndIndentedStyles) {
    Object inner;
    inner.push_back("x", Value(1));
    inner.push_back("empty_list", Value(Value::Array{}));
    inner.push_back("empty_map", Value(Object{}));
    Object doc;
    doc.push_back("a", Value(Value::Array{Value(1), Value("two"), Value(inner)}));
    doc.push_back("b", Value(nullptr));
    const Value v(doc);
    EXPECT_EQ(to_json(v), R"({"a":[1,"two",{"x":1,"empty_list":[],"empty_map":{}}],"b":null})");
    EXPECT_EQ(to_json(v, Style::Indented),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    \"two\",\n"
              "    {\n"
              "      \"x\": 1,\n"
              "      \"empty_list\": [],\n"
              "      \"empty_map\": {}\n"
              "    }\n"
              "  ],\n"
              "  \"b\": null\n"
              "}");
    EXPECT_EQ(to_json(Value(Object{}), Style::Indented), "{}");
    EXPECT_EQ(to_json(Value(Value::Array{}), Style::Indented), "[]");
}

TEST(JsonWriter, StringEscapes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x1b", "\"\\u001b\""},
        {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x98\x80", "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(Value(c.in)), c.out);
        // Parsing the output back shows that the escapes also mean the original bytes to the
        // reader.
        auto back = parse(c.out);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back->as_string(), c.in);
    }
}

// Strings written after other text, long and short, with escapes at the ends, side by side
// and in long plain runs: each is the text before it, then the string escaped, nothing more.
TEST(JsonWriter, EscapedStringsAppendExactly) {
    // The escape group lands at i = 0, 97, 194 and so on up to 1940, which puts three escapes side
    // by side between plain runs of 96 × 11 = 1056 bytes.
    std::string big;
    for (int i = 0; i < 2000; ++i) big += i % 97 == 0 ? "\n\"\x01" : "plain text ";
    const std::vector<std::string> ins = {"", "\"", "\"\"", "x\n", "\ny", big, std::string(5000, 'z'), "\t" + big + "\r"};
    // The reference escaper works one byte at a time. It has no short forms for backspace and form
    // feed, which the writer prints as \b and \f, so inputs containing them would need two more
    // branches here.
    auto escaped = [](const std::string& s) {
        std::string out = "\"";
        // Unsigned, because with a signed char the bytes of non-ASCII text would be negative and
        // fall under the 0x20 test.
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') out += std::string("\\") + static_cast<char>(c);
            else if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    // Both strings grow through the whole loop, so a comparison also covers what earlier rounds
    // wrote.
    std::string out = "prefix:";
    std::string want = out;
    for (const auto& in : ins) {
        json::append_escaped(out, in);
        want += escaped(in);
        ASSERT_EQ(out, want);
    }
}

// A document written inside a string is byte for byte its text escaped as a string's body,
// in both styles: nested containers, empty ones, keys and strings that need escapes (escaped
// twice), non-ASCII text, numbers and literals.
TEST(JsonWriter, DocumentWrittenInsideAStringIsItsTextEscaped) {
    Object inner;
    inner.push_back("caption", Value("Beach \"day\"\n\ttab \\ \x01 \xc3\xa9"));
    inner.push_back("key \"quoted\"\n", Value(-3));
    inner.push_back("f", Value(2.5));
    inner.push_back("none", Value(nullptr));
    inner.push_back("yes", Value(true));
    inner.push_back("empty_list", Value(Value::Array{}));
    inner.push_back("empty_map", Value(Object{}));
    Value::Array items;
    for (int i = 0; i < 40; ++i) items.push_back(Value(inner));
    Object doc;
    doc.push_back("items", Value(std::move(items)));
    doc.push_back("plain", Value(std::string(300, 'p')));
    // Besides the big document, the list has an empty array, a bare string and a number, so the
    // top level is not always an object.
    const std::vector<Value> docs = {Value(doc), Value(inner), Value(Value::Array{}), Value("\"s\""), Value(7)};
    for (const Value& v : docs) {
        for (Style style : {Style::Compact, Style::Indented}) {
            // Expected text takes two steps: render the value, then escape the result. For the
            // string "s" with its quotes, the rendered text is "\"s\"", which turns into
            // \"\\\"s\\\"\" inside a string.
            std::string want = "<";
            append_escaped_body(want, to_json(v, style), false);
            std::string got = "<";
            Writer w(got, style, Writer::InString{});
            w.value(v);
            ASSERT_EQ(got, want);

            // As a member of an enclosing document, and of one that is itself inside a string.
            for (bool nested : {false, true}) {
                std::string direct;
                std::string via_text;
                // Writers a and b get the same calls except for the "text" member. With nested
                // set, the enclosing document is itself escaped, so the inner one is escaped once
                // more.
                Writer a = nested ? Writer(direct, Style::Indented, Writer::InString{}) : Writer(direct);
                Writer b = nested ? Writer(via_text, Style::Indented, Writer::InString{}) : Writer(via_text);
                a.begin_object();
                b.begin_object();
                a.key("text");
                b.key("text");
                // The inner document has its own style, independent of the enclosing writer's, so
                // compact inside indented is covered too.
                a.document_string(v, style);
                b.string(to_json(v, style));
                // A further member shows that the writer goes on with the right comma and
                // indentation after the embedded document.
                a.key("after");
                b.key("after");
                a.int64(1);
                b.int64(1);
                a.end_object();
                b.end_object();
                ASSERT_EQ(direct, via_text);
            }
        }
    }
}

// Whole doubles keep ".0", so 45.0 reads back as a float and not as an integer. NaN and infinity
// have no JSON form and are written as null, which is why they skip the read back.
TEST(JsonWriter, NumbersKeepTheirForms) {
    struct Case {
        double in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {1.0, "1.0"},   {0.0, "0.0"},       {-0.0, "-0.0"},  {45.0, "45.0"},     {0.5, "0.5"},
        {-12.25, "-12.25"}, {0.1, "0.1"},   {1e300, "1e+300"}, {1e-7, "1e-07"},  {123456789.0, "123456789.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(Value(c.in)), c.out);
        if (std::isfinite(c.in)) {
            auto back = parse(c.out);
            ASSERT_TRUE(back);
            ASSERT_TRUE(back->as_float()) << c.out;
            // Equality treats -0.0 and 0.0 as the same, so the sign of zero is checked by the text
            // comparison above.
            EXPECT_EQ(*back->as_float(), c.in);
        }
    }
    EXPECT_EQ(to_json(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(to_json(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

// Byte order puts "Zed" first, since Z (0x5A) sorts before the lowercase letters. Setting
// created_at again replaces 5 with 6 instead of adding a second member.
TEST(JsonWriter, ObjectSetKeepsKeysInByteOrder) {
    Object o;
    o.set("username", Value("u"));
    o.set("created_at", Value(5));
    o.set("is_admin", Value(false));
    o.set("Zed", Value(1));
    o.set("created_at", Value(6));
    EXPECT_EQ(to_json(Value(o)), R"({"Zed":1,"created_at":6,"is_admin":false,"username":"u"})");
}

TEST(JsonWriter, RoundTripThroughTheReader) {
    // Already in the writer's compact form, so it must come back byte for byte. The value of e is
    // the largest unsigned 64-bit integer, beyond the signed range.
    const std::string doc =
        R"({"a":[1,-2,3.5,true,false,null,"s\n"],"b":{"c":{"d":[]}},"e":18446744073709551615,"f":-0.0})";
    auto v = parse(doc);
    ASSERT_TRUE(v);
    EXPECT_EQ(to_json(*v), doc);
    // The indented text differs, so here the parsed values are compared instead.
    auto again = parse(to_json(*v, Style::Indented));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace json
