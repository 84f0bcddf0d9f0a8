// The JSON line, byte for byte: key order, escapes, number forms, payload keys.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "loglib/log.hpp"
#include "test_util.hpp"

// The module that lines from the event macros in this file carry; the expected texts in
// LoglibLogEvent repeat it.
LOGLIB_MODULE("synhl::grammar")

namespace {

using loglib::LogLevel;
using loglib::Value;

// Also fails the calling test if write_json refuses the value, so partial output is not compared
// unnoticed.
std::string json(const Value& v) {
    std::string out;
    EXPECT_TRUE(loglib::write_json(out, v));
    return out;
}

TEST(LoglibLogLine, FullLineHasFixedKeyOrderAndNoWhiteSpace) {
    // "path" is inserted before "bytes" but expected after it, because payload keys are written in
    // sorted order whatever the order of insertion.
    Value payload = Value::object();
    payload.insert("path", "/a b");
    payload.insert("bytes", 42);
    std::string line = loglib::write_entry_at(1765900000123, LogLevel::warn, "worker#12", "httplib::serve::range",
                                              "range not satisfiable", "bad range", &payload);
    EXPECT_EQ(line,
              R"({"timestamp":1765900000123,"level":"warn","thread":"worker#12","module":"httplib::serve::range",)"
              R"("function":"range not satisfiable","message":"bad range","payload":{"bytes":42,"path":"/a b"}})");
}

TEST(LoglibLogLine, PayloadKinds) {
    // The time is 999 microseconds past millisecond 1700000000999. Rounding to nearest would print
    // 1700000001000, so the expected head shows that the part is cut off.
    loglib::set_clock(std::make_shared<common::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::milliseconds{1700000000999}} +
        std::chrono::microseconds{999}));  // sub-millisecond part dropped
    const std::string head =
        R"({"timestamp":1700000000999,"level":"info","thread":"t#2","module":"m","function":"f","message":"x","payload":)";
    EXPECT_EQ(loglib::write_entry(LogLevel::info, "t#2", "m", "f", "x"), head + "null}");
    EXPECT_EQ(loglib::write_entry(LogLevel::info, "t#2", "m", "f", "x", std::string_view("a\"b")),
              head + R"("a\"b"})");
    EXPECT_EQ(loglib::write_entry(LogLevel::info, "t#2", "m", "f", "x", Value(1.0)), head + "1.0}");
    loglib::set_clock(nullptr);
}

// Consecutive entries that differ in one text each (the head is kept between
// entries of the same call site): every line carries its own texts.
TEST(LoglibLogLine, ConsecutiveEntriesEachWriteTheirOwnHead) {
    struct Case {
        LogLevel level;
        std::string thread, module, function, message;
    };
    // Each row but the last differs from the one before in one text at most, so a head kept too
    // long shows up as a wrong line. The first two rows are equal and can share a head, "msg" and
    // "msh" have the same length and differ in the last byte, and the last row returns to the
    // first after everything has changed.
    const std::vector<Case> cases = {
        {LogLevel::info, "main#1", "m", "f", "msg"},   {LogLevel::info, "main#1", "m", "f", "msg"},
        {LogLevel::warn, "main#1", "m", "f", "msg"},   {LogLevel::warn, "w#2", "m", "f", "msg"},
        {LogLevel::warn, "w#2", "m\"2", "f", "msg"},  {LogLevel::warn, "w#2", "m\"2", "g", "msg"},
        {LogLevel::warn, "w#2", "m\"2", "g", "msh"},  {LogLevel::warn, "w#2", "m\"2", "g", "msh\n"},
        {LogLevel::warn, "w#2", "m\"2", "g", ""},     {LogLevel::info, "main#1", "m", "f", "msg"},
    };
    for (const auto& c : cases) {
        // Put together afresh for each row from separately encoded parts, so it cannot inherit
        // anything from the previous entry. The module m"2 also checks that a kept head holds the
        // escaped form.
        const std::string expected = "{\"timestamp\":7,\"level\":\"" + std::string(loglib::level_name(c.level)) +
                                     "\",\"thread\":" + json(Value(c.thread)) + ",\"module\":" + json(Value(c.module)) +
                                     ",\"function\":" + json(Value(c.function)) +
                                     ",\"message\":" + json(Value(c.message)) + ",\"payload\":null}";
        EXPECT_EQ(loglib::write_entry_at(7, c.level, c.thread, c.module, c.function, c.message, nullptr), expected);
    }
}

TEST(LoglibLogLine, NegativeTimestampIsFloored) {
    // -1500 microseconds are -1.5 ms. Flooring gives -2, where plain integer division would cut
    // towards zero and give -1.
    loglib::set_clock(std::make_shared<common::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::microseconds{-1500}}));
    EXPECT_EQ(loglib::now_millis(), -2);
    std::string line = loglib::write_entry(LogLevel::error, "a", "b", "c", "d");
    EXPECT_TRUE(line.starts_with(R"({"timestamp":-2,"level":"error",)")) << line;
    loglib::set_clock(nullptr);
}

TEST(LoglibLogLine, StringEscapesAreExactlyTheRequiredOnes) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x0b", R"("\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xf0\x9f\x93\xb7\""},
    };
    for (const auto& c : cases) {
        std::string out;
        loglib::write_json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(LoglibLogLine, MessageWithLineFeedStaysOneLine) {
    // A raw line feed would split the entry in two for any reader that goes line by line, such as
    // LogCapture::lines, so it has to appear as a backslash and an n.
    std::string line = loglib::write_entry_at(0, LogLevel::info, "t", "m", "f", "two\nlines \"quoted\"", nullptr);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(R"("message":"two\nlines \"quoted\"")"), std::string::npos) << line;
}

TEST(LoglibLogLine, FloatsUseTheShortestRoundTripFormWithFractionOrExponent) {
    struct Case {
        double v;
        const char* out;
    };
    // The rows sit on both sides of the change of notation: 1e-5 is written out but 1e-6 has an
    // exponent, and 1e15 is written out with ".0" but 1e16 has an exponent. 1.2345678901234567e16
    // ends in 8 because doubles of that size are 2 apart, so the odd integer cannot be held and
    // rounds to the even neighbour. JSON has no form for NaN or infinity, hence null.
    const Case cases[] = {
        {3.0, "3.0"},
        {12.5, "12.5"},
        {1e-7, "1e-7"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.125, "0.125"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.234e-6, "1.234e-6"},
        {0.00012345, "0.00012345"},
        {1e-7 * 1.5, "1.5e-7"},
        {1500.0, "1500.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {123456789.125, "123456789.125"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        loglib::write_json_double(out, c.v);
        EXPECT_EQ(out, c.out) << c.v;
    }
    // 32-bit values keep their own shortest form.
    EXPECT_EQ(json(Value(0.1f)), "0.1");
    // 2^24, written out in full with a fraction so that it still reads as a floating-point number.
    EXPECT_EQ(json(Value(16777216.0f)), "16777216.0");
    EXPECT_EQ(json(Value(1e-7f)), "1e-7");
    // The notation changes at other sizes than for doubles: 1e-6 is written out here but has an
    // exponent as a double, and 1e13 has an exponent here while the double 1e15 is written out.
    EXPECT_EQ(json(Value(1e-6f)), "0.000001");
    EXPECT_EQ(json(Value(1e13f)), "1e13");
    EXPECT_EQ(json(Value(1e12f)), "1000000000000.0");
}

TEST(LoglibLogLine, IntegersBooleansAndNull) {
    // The two ends of the 64-bit ranges. Neither the largest unsigned value as int64_t nor its
    // exact digits as double would survive, so the pair catches a detour through either type.
    EXPECT_EQ(json(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    EXPECT_EQ(json(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(json(Value(true)), "true");
    EXPECT_EQ(json(Value(false)), "false");
    EXPECT_EQ(json(Value()), "null");
    EXPECT_EQ(json(loglib::to_value(std::optional<int>{})), "null");
    EXPECT_EQ(json(loglib::to_value(std::optional<int>{7})), "7");
    // An unsigned char is a number, while the plain char on the next line becomes a one-letter
    // string.
    EXPECT_EQ(json(loglib::to_value(static_cast<unsigned char>(200))), "200");
    EXPECT_EQ(json(loglib::to_value('x')), R"("x")");
    EXPECT_EQ(json(loglib::to_value(std::filesystem::path("/a/b c"))), R"("/a/b c")");
    const int n = 3;
    const int* none = nullptr;
    // A pointer stands for what it points to, and a null pointer for null, just as an empty
    // optional does.
    EXPECT_EQ(json(loglib::to_value(&n)), "3");
    EXPECT_EQ(json(loglib::to_value(none)), "null");
}

TEST(LoglibLogLine, ObjectsSortKeysByteWiseAndLaterDuplicatesWin) {
    Value o = Value::object();
    o.insert("b", 1);
    o.insert("a", 2);
    o.insert("c", 3);
    o.insert("\xc3\xa9", 4);  // above every ASCII key in byte order
    o.insert("Z", 5);
    // Replaces the 2 given to "a" above: the output has the key once, with 6.
    o.insert("a", 6);
    // "Z" is byte 0x5A and comes before "a" at 0x61, so the order is by byte and not alphabetical
    // without regard to case.
    EXPECT_EQ(json(o), "{\"Z\":5,\"a\":6,\"b\":1,\"c\":3,\"\xc3\xa9\":4}");

    // The key "x" has an empty list, which must come out as [] and not be dropped or turned into
    // null.
    std::map<std::string, std::vector<int>> m{{"y", {1, 2}}, {"x", {}}};
    Value nested = Value::object();
    nested.insert("list", loglib::to_value(m));
    nested.insert("empty", Value::object());
    EXPECT_EQ(json(nested), R"({"empty":{},"list":{"x":[],"y":[1,2]}})");
}

// Copies are deep and stand alone; a value moved from reads as empty.
TEST(LoglibLogLine, CopiedAndMovedValuesKeepTheirOwnParts) {
    Value o = Value::object();
    o.insert("list", loglib::to_value(std::vector<int>{1, 2}));
    o.insert("s", "text");
    Value copy = o;
    // Changes the copy alone; the check of o below would show "added" if the two shared their
    // members.
    copy.insert("added", true);
    Value assigned;
    assigned = o;
    // Replaces a string by a number under an existing key, in the assigned value and not in its
    // source.
    assigned.insert("s", 7);
    EXPECT_EQ(json(o), R"({"list":[1,2],"s":"text"})");
    EXPECT_EQ(json(copy), R"({"added":true,"list":[1,2],"s":"text"})");
    EXPECT_EQ(json(assigned), R"({"list":[1,2],"s":7})");
    Value moved = std::move(copy);
    EXPECT_EQ(json(moved), R"({"added":true,"list":[1,2],"s":"text"})");
    // The moved-from value is read on purpose: it must answer as an empty value through each
    // accessor, not hold on to its old members.
    EXPECT_TRUE(copy.members().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(copy.as_array().empty());
    EXPECT_EQ(copy.custom(), nullptr);
    EXPECT_EQ(o.find("list")->as_array().size(), 2u);
    // Looking up a key in a value that is not an object gives null, so callers need not check the
    // kind first.
    EXPECT_EQ(Value(3).find("x"), nullptr);
}

// Reports failure without writing anything, to stand for a value that cannot be serialised.
struct Refusing : loglib::CustomJson {
    bool write_json(std::string&) const override { return false; }
};
// Appends finished JSON itself; the test below expects that text in the line exactly as written,
// with no quoting.
struct Raw : loglib::CustomJson {
    bool write_json(std::string& out) const override {
        out.append("[1,2]");
        return true;
    }
};

TEST(LoglibLogLine, AValueThatRefusesReplacesTheWholeLine) {
    Value payload = Value::object();
    payload.insert("ok", 1);
    // The payload also holds a valid member, so the expected text shows that one refusal discards
    // the entire JSON line and leaves plain text with the message.
    payload.insert("bad", Value(std::make_shared<Refusing>()));
    EXPECT_EQ(loglib::write_entry_at(5, LogLevel::info, "t", "m", "f", "request failed", &payload),
              "error serializing log entry: request failed");
    Value fine(std::make_shared<Raw>());
    EXPECT_TRUE(loglib::write_entry_at(5, LogLevel::info, "t", "m", "f", "x", &fine).ends_with(R"("payload":[1,2]})"));
}

TEST(LoglibFieldKey, TableOfExpressions) {
    struct Case {
        const char* expr;
        const char* key;
    };
    // Leading ampersands, surrounding white space, quotes and parentheses leave no trace, while
    // dots and existing underscores stay. Other separators turn into one underscore, and none is
    // added where one already stands: in "x_ -y" the space and the dash both fall away after the
    // underscore, giving "x_y". In "req[0].path" the two brackets are apart, so each gives its
    // own.
    const Case cases[] = {
        {"mode.name()", "mode.name"},
        {"&bytes", "bytes"},
        {"&error.to_string()", "error.to_string"},
        {"  padded  ", "padded"},
        {"two  words", "two_words"},
        {"two__words", "two__words"},
        {"(name)", "name"},
        {"&&name", "name"},
        {"& name", "name"},
        {"\"quoted key\"", "quoted_key"},
        {"\"status\"", "status"},
        {"\"", ""},
        {"()", ""},
        {"a-b:c*d", "a_b_c_d"},
        {"x_ -y", "x_y"},
        {"req[0].path", "req_0_.path"},
        {"\xc3\xa9t\xc3\xa9 \xd9\xa3", "\xc3\xa9t\xc3\xa9_\xd9\xa3"},         // letters and an Arabic-Indic digit
        {"\xe2\x85\xab roman", "\xe2\x85\xab_roman"},                          // U+216B, a letter number
        {"\xe3\x80\x80wide\xe3\x80\x80", "wide"},                              // U+3000 is white space
        {"a\xe2\x80\x94" "b", "a_b"},                                          // em dash is neither
        {"\xe0\xa4\x95\xe0\xa4\xbe", "\xe0\xa4\x95\xe0\xa4\xbe"},              // vowel sign: alphabetic
    };
    for (const auto& c : cases) EXPECT_EQ(loglib::field_key(c.expr), c.key) << c.expr;
}

TEST(LoglibFieldKey, FunctionNameIsTheLastPathSegment) {
    EXPECT_EQ(loglib::function_name("synhl::grammar::make_parser"), "make_parser");
    EXPECT_EQ(loglib::function_name("make_parser"), "make_parser");
    // Nothing follows the last "::", so the name is empty and does not fall back to "a".
    EXPECT_EQ(loglib::function_name("a::"), "");
}

// Through the call-site macros to standard error, with a fixed clock: the
// whole line is known.
TEST(LoglibLogEvent, MacrosWriteTheCallSitesLineToStandardError) {
    auto manual = std::make_shared<common::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::milliseconds{1765929600042}});
    loglib::set_clock(manual);
    std::string addr = "127.0.0.1";
    int port = 8080;
    loglib_test::CaptureFd capture;
    // The ampersand is dropped from the key, and the pointer is followed to the string. The last
    // two fields both get the key "port", one from the literal and one from the variable's name,
    // so the later value 8081 wins over 8080.
    LOGLIB_INFO("server listening", LOGLIB_F(&addr), LOGLIB_KV("port", port), LOGLIB_KV(port, port + 1));
    LOGLIB_WARN("no payload");
    // The payload need not be an object: the vector itself becomes the JSON array.
    LOGLIB_EVENT_PAYLOAD(LogLevel::error, "one value", std::vector<double>{0.5, 2.0});
    LOGLIB_EVENT_TEXT(LogLevel::debug, "text", "it's \"text\"");
    // Names its own module, which replaces the one declared at the top of the file for this line
    // alone.
    LOGLIB_EVENT_IN("pixoraserver::server", LogLevel::trace, "elsewhere", LOGLIB_F(port));
    auto lines = loglib_test::split_lines(capture.text());
    loglib::set_clock(nullptr);
    const std::string head = R"({"timestamp":1765929600042,"level":")";
    // TestBody is the method that GoogleTest's TEST macro generates around this code, so that is
    // the function name the macros see.
    const std::string mid = R"(","thread":"main#1","module":"synhl::grammar","function":"TestBody","message":)";
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], head + "info" + mid + R"("server listening","payload":{"addr":"127.0.0.1","port":8081}})");
    EXPECT_EQ(lines[1], head + "warn" + mid + R"("no payload","payload":null})");
    EXPECT_EQ(lines[2], head + "error" + mid + R"("one value","payload":[0.5,2.0]})");
    EXPECT_EQ(lines[3], head + "debug" + mid + R"("text","payload":"it's \"text\""})");
    EXPECT_EQ(lines[4], head + "trace" +
                            R"(","thread":"main#1","module":"pixoraserver::server","function":"TestBody",)"
                            R"("message":"elsewhere","payload":{"port":8080}})");
}

// Texts given to the macros are formatted from the caller's own string: each
// kind gives the line its Value gives, escapes included.
TEST(LoglibLogEvent, TextFieldsWriteTheLineTheirValueWrites) {
    auto manual = std::make_shared<common::ManualClock>(
        std::chrono::system_clock::time_point{std::chrono::milliseconds{1765929600042}});
    loglib::set_clock(manual);
    // Holds quotes, a tab and a two-byte character, so text that needs escaping and text that must
    // pass through unchanged meet in one string.
    const std::string owned = "a \"quoted\"\tpath/\xc3\xa9";
    const std::string_view view = "view\n";
    const char array[] = "array";
    // Returns a temporary that is gone once the logging statement ends, so the line must be formed
    // before then. The control byte at its end needs an escape after 40 plain characters.
    auto made = [] { return std::string(40, 'x') + "\x01"; };
    loglib_test::CaptureFd capture;
    LOGLIB_INFO("texts", LOGLIB_F(owned), LOGLIB_F(view), LOGLIB_KV("array", array), LOGLIB_KV("made", made()),
                LOGLIB_KV("empty", std::string()));
    // The same five texts, this time turned into Value first. Module and function are spelled out
    // to match what the macro fills in, and the fixed clock gives both lines one timestamp.
    loglib::log_fields(LogLevel::info, "texts", "synhl::grammar", "TestBody",
                       loglib::Field{"owned", loglib::to_value(owned), true},
                       loglib::Field{"view", loglib::to_value(view), true},
                       loglib::Field{"array", loglib::to_value(array), true},
                       loglib::Field{"made", loglib::to_value(made()), true},
                       loglib::Field{"empty", loglib::to_value(std::string()), true});
    auto lines = loglib_test::split_lines(capture.text());
    loglib::set_clock(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
    // Equality alone would also hold if both ways made the same mistake, so two of the escaped
    // fields are compared with known text.
    EXPECT_NE(lines[0].find("\"owned\":\"a \\\"quoted\\\"\\tpath/\xc3\xa9\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("made":")" + std::string(40, 'x') + R"(\u0001")"), std::string::npos) << lines[0];
}

}  // namespace
