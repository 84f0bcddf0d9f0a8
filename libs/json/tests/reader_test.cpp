/*
 * Pins down what the JSON reader accepts, the values it builds, and the exact text and position of
 * its errors. Many tests hand a text and a small lambda to both_inputs, which runs the lambda over
 * the different kinds of input and compares them; the test then checks the result that comes back.
 * Lambdas often turn failures into strings, so that success and error pass through one comparison.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "json/json.hpp"
#include "test_support.hpp"

namespace json {
namespace {

using testing::both_inputs;
using testing::outcome;

// Reads one whole document into a tree; "ok" or the error message.
std::string parse_outcome(std::string_view text) {
    // The lambda may run more than once, each time on a reader at the start of the text, so it
    // keeps nothing between runs.
    return both_inputs(text, [](Reader& r) -> std::string {
        auto v = r.read_value();
        if (!v) return v.error().message();
        // Reading a value stops at its end; finish is what rejects the second number in "1 2".
        auto st = r.finish();
        return st ? std::string("ok") : st.error().message();
    });
}

// The message is compared whole, so a right text with a wrong position fails too.
struct SyntaxCase {
    std::string input;
    std::string message;
};

TEST(JsonReaderSyntax, EveryErrorTextWithItsPosition) {
    // The brackets are never closed, so the case also shows that the nesting limit is reported
    // before the missing end of the text.
    const std::string nest128(128, '[');
    const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"fals e", "expected ident at line 1 column 5"},
        {"[,1]", "expected value at line 1 column 2"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"[1e]", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n x", "trailing characters at line 2 column 2"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {nest128, "recursion limit exceeded at line 1 column 128"},
        {"{\n  \"a\": [1,\n    2 3]\n}", "expected `,` or `]` at line 3 column 7"},
    };
    for (const auto& c : cases) {
        // The input goes into the failure text because the loop itself does not tell which case
        // failed.
        EXPECT_EQ(parse_outcome(c.input), c.message) << "input: " << c.input;
    }
}

// Reading any value would accept the 5, so this text needs a direct call of read_string. The two
// blanks are passed over first, which puts the digit at column 3.
TEST(JsonReaderSyntax, ExpectedDoubleQuoteWhenAStringIsRequired) {
    auto got = both_inputs("  5", [](Reader& r) { return outcome(r.read_string()); });
    EXPECT_EQ(got, "expected `\"` at line 1 column 3");
}

TEST(JsonReaderSyntax, AllTwentyOneTextsAreDistinctAndReachable) {
    // Each text above maps to one code; together the cases reach all 21.
    std::set<std::string_view> texts;
    // The cast relies on the codes running from 0 to kSyntaxCount - 1 without gaps. Two codes with
    // the same text would make the set smaller than the count.
    for (std::size_t i = 0; i < kSyntaxCount; ++i) texts.insert(syntax_text(static_cast<Syntax>(i)));
    EXPECT_EQ(texts.size(), kSyntaxCount);
    EXPECT_TRUE(texts.contains("expected `\"`"));
    EXPECT_TRUE(texts.contains("control character (\\u0000-\\u001F) found while parsing a string"));
    // Each of these 20 inputs is meant to reach a code of its own; the string request after the
    // loop adds the last one. An input that slipped to another's code would leave the set one
    // short.
    const std::vector<std::string> inputs = {
        "[", "{", "\"", "", "{\"a\" 1}", "[1 2]", "{\"a\":1 2}", "tx", "x", "\"\\x\"", "01", "1e999",
        "\"\xff\"", "\"\x01\"", "{1}", "\"\\ud800\\u0041\"", "[1,]", "1 1", "\"\\ud800\"", std::string(200, '[')};
    std::set<Syntax> reached;
    for (const auto& in : inputs) {
        Reader r(in);
        auto v = r.read_value();
        // finish runs only after a value was read; otherwise the read error is carried over into
        // the void result. "1 1" gets its error from finish, "[" from the read.
        Result<void> st = v ? r.finish() : Result<void>(std::unexpected(v.error()));
        ASSERT_FALSE(st) << in;
        // An error need not carry a syntax code, so this is checked before the dereference below.
        // The assertion ends the test instead of reading an empty result.
        ASSERT_TRUE(st.error().syntax_code()) << in;
        reached.insert(*st.error().syntax_code());
    }
    Reader r("1");
    auto s = r.read_string();
    ASSERT_FALSE(s);
    reached.insert(*s.error().syntax_code());
    EXPECT_EQ(reached.size(), kSyntaxCount);
}

// The 127th open level is still accepted and the 128th is refused at its opening bracket. Arrays
// and objects draw on the same limit, so both are tried.
TEST(JsonReaderSyntax, NestingBudgetIs127Levels) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(parse_outcome(ok), "ok");
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse_outcome(deep), "recursion limit exceeded at line 1 column 128");
    std::string objs;
    // Each round adds five bytes, so the brace that opens level 128 is byte 127 * 5 + 1 = 636, the
    // column expected below.
    for (int i = 0; i < 128; ++i) objs += "{\"a\":";
    EXPECT_EQ(parse_outcome(objs), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReaderSkip, PassesOverDeepValuesWithoutLimitOrRecursion) {
    // Far deeper than any stack would allow for a recursive walk.
    const std::size_t depth = 200000;
    // The key wanted comes after the deep value, so the right answer also shows that the skip
    // stopped exactly at its end.
    std::string doc = "{\"skip\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"k\":7}";
    auto got = both_inputs(doc, [](Reader& r) -> std::string {
        if (auto st = r.begin_object(); !st) return st.error().message();
        std::string out;
        // Each round takes the key's value, read or skipped, before it asks for the next key.
        for (;;) {
            // The result has two layers: the outer one fails on an error, the inner one is empty
            // at the end of the object.
            auto key = r.next_key();
            if (!key) return key.error().message();
            if (!*key) break;
            if (**key == "k") {
                auto n = r.read_number();
                if (!n) return n.error().message();
                out = std::to_string(n->u);
            } else if (auto st = r.skip_value(); !st) {
                // The array is 200000 levels deep, far over the 127 that read_value allows, and
                // must still pass without the limit error.
                return st.error().message();
            }
        }
        return out;
    });
    EXPECT_EQ(got, "7");
}

// Skipping builds no value but still checks brackets, separators, literals, numbers, escapes and
// control characters, with the same texts as a real read. Code that skips unknown members
// therefore still notices a broken document.
TEST(JsonReaderSkip, SkippedValuesMustBeWellFormed) {
    const std::vector<SyntaxCase> cases = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1 x}", "expected `,` or `}` at line 1 column 8"},
        {"[\"\\q\"]", "invalid escape at line 1 column 4"},
        {"[tru]", "expected ident at line 1 column 5"},
        {"[-]", "invalid number at line 1 column 3"},
        {"[[[", "EOF while parsing a list at line 1 column 3"},
        {"{\"a\":{", "EOF while parsing an object at line 1 column 6"},
        {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"[{,}]", "key must be a string at line 1 column 3"},
        // Skipping does not decode strings, so bad UTF-8 passes.
        {"[\"\xff\"]", "ok"},
    };
    for (const auto& c : cases) {
        auto got = both_inputs(c.input, [](Reader& r) {
            // finish is not called, so text after the value would go unnoticed; none of the cases
            // has any.
            auto st = r.skip_value();
            return st ? std::string("ok") : st.error().message();
        });
        EXPECT_EQ(got, c.message) << c.input;
    }
}

// The kind follows from the text: whole numbers without a minus are Unsigned, those with one are
// Signed, and a fraction, an exponent or a size beyond 64 bits gives Float.
TEST(JsonReaderValues, NumbersKeepTheirKinds) {
    struct Case {
        std::string text;
        Value expected;
    };
    // The pairs sit on the borders: 18446744073709551615 is the largest unsigned value and one
    // more becomes a double; -9223372036854775808 is the smallest signed value and one less does
    // too. "-0" is a Float because an integer cannot hold its sign. 1e-400 quietly becomes zero,
    // whereas 1e400 is an error in the syntax cases.
    const std::vector<Case> cases = {
        {"5", Value(std::uint64_t{5})},
        {"-5", Value(std::int64_t{-5})},
        {"0", Value(std::uint64_t{0})},
        {"-0", Value(-0.0)},
        {"1.0", Value(1.0)},
        {"1E2", Value(100.0)},
        {"2.5e-1", Value(0.25)},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615ULL})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value(-9223372036854775809.0)},
        {"1e-400", Value(0.0)},
        {"123456789012345678901234567890", Value(1.2345678901234568e29)},
    };
    for (const auto& c : cases) {
        auto v = both_inputs(c.text, [](Reader& r) { return r.read_value(); });
        ASSERT_TRUE(v) << c.text << ": " << v.error().message();
        // Checked apart from the value, so a number of the right size but the wrong kind is named
        // as such.
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.text;
        EXPECT_EQ(*v, c.expected) << c.text;
    }
    // In floating point -0.0 equals 0.0, so a plain comparison would not notice a lost sign; the
    // sign bit does.
    auto neg0 = parse("-0");
    ASSERT_TRUE(neg0);
    EXPECT_TRUE(std::signbit(*neg0->as_float()));
}

TEST(JsonReaderValues, StringsDecodeEscapesAndKeepUtf8) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"("plain")", "plain"},
        {R"("a\"b\\c\/d")", "a\"b\\c/d"},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string("\0", 1)},
        {"\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\"", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {std::string(1, '"').append(10000, 'x').append("\\n").append(5000, 'y').append(1, '"'),
         std::string(10000, 'x') + "\n" + std::string(5000, 'y')},
    };
    for (const auto& c : cases) {
        auto s = both_inputs(c.text, [](Reader& r) -> Result<std::string> {
            auto v = r.read_string();
            if (!v) return std::unexpected(v.error());
            // Copied into a string of its own, so that the result does not depend on the reader
            // after the lambda returns.
            return std::string(*v);
        });
        ASSERT_TRUE(s) << c.text << ": " << s.error().message();
        EXPECT_EQ(*s, c.expected);
    }
}

// By default the reader neither sorts nor merges: four members in the text stay four, in the same
// order. The last key is written as an escape and must be stored decoded, as "c".
TEST(JsonReaderValues, ObjectsKeepTextOrderAndRepeatedKeys) {
    auto v = parse(R"({"b":1,"a":[true,false,null],"b":"x","\u0063":{}})");
    ASSERT_TRUE(v);
    const Object* o = v->as_object();
    ASSERT_TRUE(o);
    ASSERT_EQ(o->size(), 4u);
    EXPECT_EQ((*o)[0].first, "b");
    EXPECT_EQ((*o)[1].first, "a");
    EXPECT_EQ((*o)[2].first, "b");
    EXPECT_EQ((*o)[3].first, "c");
    // find returns the first of the repeated keys, so b is 1 and not "x". The sorted form below
    // keeps the last one instead.
    EXPECT_EQ(*o->find("b"), Value(std::uint64_t{1}));
}

// These words end up inside "invalid type" messages, so a change here changes error texts too.
TEST(JsonReaderValues, DescribeUsesTheErrorWords) {
    EXPECT_EQ(Value().describe(), "null");
    EXPECT_EQ(Value(true).describe(), "boolean `true`");
    // A plain int that is not negative is described like any unsigned number, without a trace of
    // its C++ type.
    EXPECT_EQ(Value(5).describe(), "integer `5`");
    EXPECT_EQ(Value(-5).describe(), "integer `-5`");
    // The ".0" keeps a whole double apart from an integer in the message.
    EXPECT_EQ(Value(1.0).describe(), "floating point `1.0`");
    EXPECT_EQ(Value(-0.0).describe(), "floating point `-0.0`");
    EXPECT_EQ(Value("a\"b\n\x1b").describe(), "string \"a\\\"b\\n\\u{1b}\"");
    EXPECT_EQ(Value(Value::Array{}).describe(), "sequence");
    EXPECT_EQ(Value(Object{}).describe(), "map");
}

// For a scalar the position is its last byte, because it is read whole to be described: "null"
// gives column 4. An array is known by its bracket alone, so "[1]" gives column 1.
TEST(JsonReaderPull, InvalidTypeDescribesWhatWasFound) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"null", "invalid type: null, expected a map at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected a map at line 1 column 4"},
        {" 12", "invalid type: integer `12`, expected a map at line 1 column 3"},
        {"-3", "invalid type: integer `-3`, expected a map at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected a map at line 1 column 3"},
        {"\"q\\\"\"", "invalid type: string \"q\\\"\", expected a map at line 1 column 5"},
        {"[1]", "invalid type: sequence, expected a map at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto got = both_inputs(c.text, [](Reader& r) { return outcome(r.begin_object()); });
        EXPECT_EQ(got, c.message);
    }
}

TEST(JsonReaderPull, VariantNamesAsStringOrOneKeyObject) {
    // Static storage lets the lambda below use the names without capturing them.
    static constexpr std::string_view kNames[] = {"photo", "video"};
    struct Case {
        std::string text;
        std::string outcome;
    };
    // A name stands for its index in kNames and may come as a string or as the only key of an
    // object whose value is null. Case matters, so "Photo" is unknown. In the object with two keys
    // the error is at the comma, byte 14, since only a closing brace may follow the null.
    const std::vector<Case> cases = {
        {R"("video")", "1"},
        {R"({"video":null})", "1"},
        {R"( { "photo" : null } )", "0"},
        {R"("Photo")", "unknown variant `Photo`, expected `photo` or `video` at line 1 column 7"},
        {R"({"video":{}})", "invalid type: map, expected unit at line 1 column 10"},
        {R"({"video":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({})", "expected value at line 1 column 2"},
        {R"({"video":null,"x":null})", "expected value at line 1 column 14"},
        {R"(5)", "expected value at line 1 column 1"},
        {R"([])", "expected value at line 1 column 1"},
        {R"({"video")", "EOF while parsing an object at line 1 column 8"},
        {R"({"video":null)", "EOF while parsing an object at line 1 column 13"},
        {R"()", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto got = both_inputs(c.text, [](Reader& r) -> std::string {
            auto i = r.read_variant(kNames);
            if (!i) return i.error().message();
            // The object form opens a level, which must be closed again on return, or later reads
            // would start with less of the nesting limit left.
            if (r.depth() != 0) return "depth not given back";
            return std::to_string(*i);
        });
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

// The tree parsed straight from the text is the yardstick; the other two sources must give an
// equal one.
TEST(JsonReaderInputs, IstreamAndCallbackSourcesReadTheSame) {
    const std::string doc = "{\"a\": [1, 2.5, \"x\\u00e9\"], \"b\": {\"c\": null}}\n";
    auto expected = parse(doc);
    ASSERT_TRUE(expected);
    std::istringstream in(doc);
    IstreamSource src(in);
    auto from_stream = parse(src);
    ASSERT_TRUE(from_stream);
    EXPECT_EQ(*from_stream, *expected);

    std::size_t pos = 0;
    // One byte per call is the hardest split: each number, escape and literal is cut at every
    // place it can be.
    CallbackSource cb([&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
        // A count of zero tells the reader that the input has ended; it is not an error.
        if (pos >= doc.size()) return 0;
        buf[0] = doc[pos++];
        return 1;
    });
    auto from_cb = parse(cb);
    ASSERT_TRUE(from_cb);
    EXPECT_EQ(*from_cb, *expected);
}

TEST(JsonReaderInputs, AFailingInputGivesItsOwnTextWithoutPosition) {
    int calls = 0;
    // The first call gives an open bracket and the next one fails, so the failure comes in the
    // middle of a value. It must not turn into the end-of-text error for an unfinished list.
    CallbackSource cb([&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
        if (calls++ == 0) {
            buf[0] = '[';
            return 1;
        }
        return std::unexpected(std::string("connection reset"));
    });
    auto v = parse(cb);
    ASSERT_FALSE(v);
    // The kind sets a failed input apart from malformed JSON, and the message is the callback's
    // own text with no line or column added.
    EXPECT_EQ(v.error().kind(), ReadError::Kind::Io);
    EXPECT_EQ(v.error().message(), "connection reset");
}

TEST(JsonReaderInputs, LimitedSourceStopsAtItsCap) {
    // The document has 2 + 100 + 2 = 104 bytes, so a cap of 50 falls inside the string.
    const std::string doc = "[\"" + std::string(100, 'x') + "\"]";
    TextSource inner(doc, 7);
    LimitedSource capped(inner, 50, "body over 50 bytes");
    auto v = parse(capped);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), ReadError::Kind::Io);
    EXPECT_EQ(v.error().message(), "body over 50 bytes");

    TextSource inner2(doc, 7);
    // A cap of exactly the document's size still lets it through; only going beyond the cap is an
    // error.
    LimitedSource roomy(inner2, doc.size(), "too big");
    EXPECT_TRUE(parse(roomy));
}

// Nothing is expected by name here: the test fails only where the inputs disagree. Sound documents
// and broken ones are mixed, since errors and their positions must agree as well.
TEST(JsonReaderInputs, TextAndStreamAgreeOnACorpus) {
    const std::vector<std::string> corpus = {
        R"({"rows":[{"table":"tags","row":{"id":"t","owner":"o","name":"n","rev":3}}],"high_rev":3})",
        "[1, -2, 3.25, 1e10, true, false, null, \"s\", [], {}]",
        "{\n\t\"k\" :\r\n [ 1 , 2 ] }",
        "\"\xe2\x82\xac \\ud83d\\ude00\"",
        "[1, 2", "{\"a\":\"b\"]", "[\"\\uD834\\uDD1E\", 0.1e-2, -0.0]", "[01]", "{\"a\":1}x",
    };
    for (const auto& doc : corpus) {
        parse_outcome(doc);  // both_inputs compares all inputs
    }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// The sorted mode reaches every level, including objects inside arrays. Byte order puts "Z" before
// "z", the empty key first, and the key that starts with byte C3 after "e".
TEST(JsonReaderValues, SortedLastWinsKeepsOneMemberPerKeyInByteOrder) {
    struct Case {
        std::string text;
        std::string as_read;
        std::string sorted;
    } cases[] = {
        {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
        {R"({"z":{"y":1,"x":2,"y":3},"Z":[{"k":1,"k":2}]})", R"({"z":{"y":1,"x":2,"y":3},"Z":[{"k":1,"k":2}]})",
         R"({"Z":[{"k":2}],"z":{"x":2,"y":3}})"},
        {R"({"\u00e9":1,"e":2,"":3})", "{\"\xc3\xa9\":1,\"e\":2,\"\":3}", "{\"\":3,\"e\":2,\"\xc3\xa9\":1}"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {"[{}]", "[{}]", "[{}]"},
    };
    for (const auto& c : cases) {
        auto plain = testing::both_inputs(c.text, [](Reader& r) { return r.read_value(); });
        auto sorted = testing::both_inputs(c.text, [](Reader& r) { return r.read_value(ObjectKeys::SortedLastWins); });
        // Both results are dereferenced below, so a failed read has to end the test here.
        ASSERT_TRUE(plain && sorted) << c.text;
        EXPECT_EQ(to_json(*plain), c.as_read);
        EXPECT_EQ(to_json(*sorted), c.sorted);
        // The same option goes through parse as well, a separate way in that must give the same
        // text.
        EXPECT_EQ(to_json(*parse(c.text, ObjectKeys::SortedLastWins)), c.sorted);
    }
}

}  // namespace
}  // namespace json

namespace json {
namespace {

// Text input reads whole values by a quicker way than stream input; both must
// give the same trees, errors and positions, and leave the reader in the same
// place, at every depth a value is read from.
TEST(JsonReaderValues, TextInputReadsValuesAsStreamInputDoes) {
    // The loop writes 40 members with 20 different keys in falling order, so each key comes twice,
    // and k00 a third time at the end. Sorted, k19 keeps 19 rather than 39 and k00 keeps "last".
    // At 41 members the object is also beyond the 16 that stable_sort_short handles by insertion.
    std::string wide = "{";
    for (int i = 40; i > 0; --i) wide += fmt::format("\"k{:02d}\":{},", i % 20, i);
    wide += "\"k00\":\"last\"}";
    // The numbers sit at the edge of 64 bits: 10000000000000000000 has 20 digits and fits,
    // 99999999999999999999 has 20 and does not. The rest are broken numbers, surrogates, byte
    // sequences, literals and separators, where two ways of reading could easily differ in text or
    // column.
    const std::vector<std::string> docs = {
        wide,
        "[9999999999999999999, 10000000000000000000, 99999999999999999999, 12345678901234567890.5]",
        "[-9223372036854775808, -9223372036854775809, -0, -0.0, 0e0, 1E+2, 1e-400, 1e400, -1e400]",
        "[0.1, 1.7976931348623157e308, 4.9e-324, 123456789012345678901234567890e-10]",
        "[1.]", "[1.e5]", "[-]", "[-a]", "[00]", "[1e]", "[1e+]", "[.5]", "[+1]",
        R"(["\ud83d\ude00", "\ud83d", "\ude00", "\ud83dx", "\u12", "\q"])",
        "[\"\xc3\xa9\\n\xc3\", 1]",
        "[\"\xc3\\u00a9\"]",
        "[\"ok\", \"\xff\"]",
        "[\"a\tb\"]",
        "{\"a\"\n:\n[1,\n2],\n\"b\":\r\n{}  }\n\n",
        "[tru]", "[nul]", "[falsey]", "{\"a\":1,}", "[1,]", "{,}", "[1 2]", "{\"a\" 1}", "{1:2}",
        "  \n [ \n",
    };
    for (const auto& doc : docs) {
        for (auto keys : {ObjectKeys::AsRead, ObjectKeys::SortedLastWins}) {
            // The value as the whole document, then what follows it.
            both_inputs(doc, [keys](Reader& r) -> std::string {
                auto v = r.read_value(keys);
                if (!v) return v.error().message();
                // Taken before finish, which passes over blanks and would hide a difference in
                // where the value ended.
                const Position at = r.position();
                auto st = r.finish();
                return fmt::format("{} at {}:{} then {}", to_json(*v), at.line, at.column, outcome(st));
            });
            // The value as an array's second element, after a line break.
            both_inputs("[0,\n" + doc + "\n, 5 x]", [keys](Reader& r) -> std::string {
                if (auto st = r.begin_array(); !st) return st.error().message();
                (void)r.next_element();
                if (auto st = r.skip_value(); !st) return st.error().message();
                (void)r.next_element();
                auto v = r.read_value(keys);
                if (!v) return v.error().message();
                auto more = r.next_element();
                if (!more) return more.error().message();
                // A second value after the document shows that the reader was left in the right
                // place; a wrong place would change this value or its error.
                auto n = r.read_value(keys);
                if (!n) return n.error().message();
                // The stray x stands where close_array needs a bracket, so its outcome is part of
                // the comparison too.
                return fmt::format("{} {} then {}", to_json(*v), to_json(*n), outcome(r.close_array()));
            });
        }
    }
}

TEST(JsonReaderValues, NestingBudgetCountsFromWhereTheValueIsRead) {
    // Two levels are open when the value is read: 125 more fit, 126 do not.
    for (int inner : {125, 126}) {
        // The object and the outer array take two of the 127 levels, which leaves 125 for the
        // brackets inside.
        const std::string doc = "{\"a\":[" + std::string(inner, '[') + std::string(inner, ']') + "]}";
        const std::string got = both_inputs(doc, [](Reader& r) -> std::string {
            (void)r.begin_object();
            (void)r.next_key();
            (void)r.begin_array();
            (void)r.next_element();
            auto v = r.read_value();
            return v ? std::string("ok") : v.error().message();
        });
        // The text before the inner brackets is six bytes long, so the 126th of them is byte 6 +
        // 126 = 132.
        EXPECT_EQ(got, inner == 125 ? "ok" : "recursion limit exceeded at line 1 column 132") << inner;
    }
}

}  // namespace
}  // namespace json
