/*
 * Checks how read_record fills a struct from JSON and how its failures are worded, both when
 * reading straight from text and when reading an already parsed Value. A RecordSpec names the
 * fields and says which may be absent; read_record then hands a callback the index of a field, and
 * the callback reads the value into the matching member. The helpers in_place and buffered reduce
 * a run to "ok" or an error message, which one large table compares. The remaining tests cover
 * what absent fields keep, arrays that must be complete, and whole numbers read as doubles.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "json/json.hpp"
#include "test_support.hpp"

namespace json {
namespace {

using testing::both_inputs;

// A small record with one field of every kind the record helpers read.
struct Sample {
    std::string name;
    std::int64_t i64 = 0;
    std::optional<std::int32_t> i32;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    // Plain rather than optional, so a document without u8 leaves the value set before the read,
    // while an explicit null is an error.
    std::uint8_t u8 = 0;
    std::optional<double> f64;
    bool flag = false;
    std::vector<std::string> list;
};

// Position in this table is the index the callback gets: 0 is name, 8 is list. Adding or moving an
// entry means changing the switch in sample_field to match, as well as the count 9 in the expected
// length messages. Optional fields may be absent or null; Defaulted ones may be absent but reject
// null.
constexpr Field kSampleFields[] = {
    {"name", Presence::Required},  {"i64", Presence::Required}, {"i32", Presence::Optional},
    {"u32", Presence::Optional},   {"u64", Presence::Optional}, {"u8", Presence::Defaulted},
    {"f64", Presence::Optional},   {"flag", Presence::Defaulted}, {"list", Presence::Defaulted},
};
// The string is quoted in errors as the expected type, as in "invalid type: null, expected struct
// Sample".
const RecordSpec kSample{"struct Sample", kSampleFields};

// Shared by both input kinds, Reader and const ValueInput. The member's type sets the accepted
// range, so 256 is refused for u8 though it would fit i32.
template <class In>
Result<void> sample_field(Sample& s, std::size_t i, In&& in) {
    switch (i) {
        case 0: return read_into(in, s.name);
        case 1: return read_into(in, s.i64);
        case 2: return read_into(in, s.i32);
        case 3: return read_into(in, s.u32);
        case 4: return read_into(in, s.u64);
        case 5: return read_into(in, s.u8);
        case 6: return read_into(in, s.f64);
        case 7: return read_into(in, s.flag);
        case 8: return read_into(in, s.list);
    }
    return {};
}

// The lambda runs six times, once on the text and once for each of five chunk sizes, so the Sample
// is made inside it; one made outside would carry values from run to run.
std::string in_place(std::string_view text) {
    return both_inputs(text, [](Reader& r) -> std::string {
        Sample s;
        auto st = read_record(r, kSample, [&](std::size_t i, Reader& rr) { return sample_field(s, i, rr); });
        if (!st) return st.error().message();
        // A record that was read without error still has to pass finish() before the outcome
        // counts as "ok".
        if (auto fin = r.finish(); !fin) return fin.error().message();
        return "ok";
    });
}

std::string buffered(std::string_view text) {
    auto v = parse(text);
    if (!v) return v.error().message();
    Sample s;
    auto st = read_record(ValueInput{*v, Position{9, 9}}, kSample,
                          [&](std::size_t i, const ValueInput& in) { return sample_field(s, i, in); });
    return st ? std::string("ok") : st.error().message();
}

// Two messages are needed because positions differ and sometimes the wording does too: with ten
// array elements, reading text stops at column 39, where the tenth begins, while the parsed array
// already knows its length is 10.
struct Case {
    std::string text;
    std::string in_place;
    std::string buffered;  // same text, at the given position 9:9
};

// Columns count from 1. In {"name":"n","i64":1.0} the number fills columns 19 to 21 and the error
// names 21, its last character; a wrong container is reported at its opening bracket instead.
// Integers split by size: 9223372036854775808 is too big for i64 but still an integer, hence
// "invalid value", whereas 18446744073709551616 exceeds 64 bits and becomes a floating point,
// hence "invalid type".
TEST(JsonRecord, FieldValueRulesInPlaceAndBuffered) {
    const std::vector<Case> cases = {
        {R"({"name":"n","i64":1})", "ok", "ok"},
        {R"({"i64":1})", "missing field `name` at line 1 column 9", "missing field `name` at line 9 column 9"},
        {R"({"name":"n","name":"m","i64":1})", "duplicate field `name` at line 1 column 18",
         "duplicate field `name` at line 9 column 9"},
        {R"({"name":5,"i64":1})", "invalid type: integer `5`, expected a string at line 1 column 9",
         "invalid type: integer `5`, expected a string at line 9 column 9"},
        {R"({"name":"n","i64":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 21",
         "invalid type: floating point `1.0`, expected i64 at line 9 column 9"},
        {R"({"name":"n","i64":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 20",
         "invalid type: floating point `-0.0`, expected i64 at line 9 column 9"},
        {R"({"name":"n","i64":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 37",
         "invalid value: integer `9223372036854775808`, expected i64 at line 9 column 9"},
        {R"({"name":"n","i64":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 21",
         "invalid type: string \"1\", expected i64 at line 9 column 9"},
        {R"({"name":"n","i64":null})", "invalid type: null, expected i64 at line 1 column 22",
         "invalid type: null, expected i64 at line 9 column 9"},
        {R"({"name":"n","i64":1,"i32":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 37",
         "invalid value: integer `-2147483649`, expected i32 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u32":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36",
         "invalid value: integer `4294967296`, expected u32 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u32":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 28",
         "invalid value: integer `-1`, expected u32 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 28",
         "invalid value: integer `-1`, expected u64 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u64":18446744073709551616})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 46",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 28",
         "invalid value: integer `256`, expected u8 at line 9 column 9"},
        {R"({"name":"n","i64":1,"u8":null})", "invalid type: null, expected u8 at line 1 column 29",
         "invalid type: null, expected u8 at line 9 column 9"},
        {R"({"name":"n","i64":1,"f64":true})", "invalid type: boolean `true`, expected f64 at line 1 column 30",
         "invalid type: boolean `true`, expected f64 at line 9 column 9"},
        {R"({"name":"n","i64":1,"flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 28",
         "invalid type: integer `1`, expected a boolean at line 9 column 9"},
        {R"({"name":"n","i64":1,"list":null})", "invalid type: null, expected a sequence at line 1 column 31",
         "invalid type: null, expected a sequence at line 9 column 9"},
        {R"({"name":"n","i64":1,"list":{}})", "invalid type: map, expected a sequence at line 1 column 28",
         "invalid type: map, expected a sequence at line 9 column 9"},
        {R"({"name":"n","i64":1,"i32":null,"u32":null,"u64":null,"f64":null,"other":[{"x":[]}]})", "ok", "ok"},
        {R"(["n",1])", "ok", "ok"},
        {R"(["n"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5",
         "invalid length 1, expected struct Sample with 9 elements at line 9 column 9"},
        {R"(["n",1,null,null,null,0,null,false,[],"x"])", "trailing characters at line 1 column 39",
         "invalid length 10, expected 9 elements in sequence at line 9 column 9"},
        {R"(["n",1,null,null,null,0,null,false,[],])", "trailing comma at line 1 column 39",
         "trailing comma at line 1 column 39"},
        {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4",
         "invalid type: null, expected struct Sample at line 9 column 9"},
        {R"("s")", "invalid type: string \"s\", expected struct Sample at line 1 column 3",
         "invalid type: string \"s\", expected struct Sample at line 9 column 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(in_place(c.text), c.in_place) << c.text;
        EXPECT_EQ(buffered(c.text), c.buffered) << c.text;
    }
}

// Three elements fill indexes 0 to 2, and the fields after them are not Required, so the array may
// stop there.
TEST(JsonRecord, DefaultsAndOptionalsAfterAShortArray) {
    Reader r(R"(["n",-4,-300])");
    Sample s;
    // Set to something other than the member's initial 0, so that the check below can tell "left
    // alone" from "reset to zero".
    s.u8 = 9;
    auto st = read_record(r, kSample, [&](std::size_t i, Reader& rr) { return sample_field(s, i, rr); });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.i64, -4);
    EXPECT_EQ(s.i32, -300);
    EXPECT_FALSE(s.u32);
    EXPECT_EQ(s.u8, 9);  // left as the record's default
}

// The same short array is read under two specs that differ in one flag. The missing label is
// Optional, so the loose spec accepts ["s"].
TEST(JsonRecord, ArrayFormThatNeedsEveryField) {
    static constexpr Field fields[] = {{"session", Presence::Required}, {"label", Presence::Optional}};
    const RecordSpec loose{"struct Finish", fields};
    // The third member makes the array form demand both elements, with null still allowed for
    // label. The object form is unaffected and may leave label out.
    const RecordSpec strict{"struct Finish", fields, true};
    for (auto [spec, text, want] : std::vector<std::tuple<const RecordSpec*, std::string, std::string>>{
             {&loose, R"(["s"])", "ok"},
             {&strict, R"(["s"])", "invalid length 1, expected struct Finish with 2 elements at line 1 column 5"},
             {&strict, R"(["s",null])", "ok"},
             {&strict, R"({"session":"s"})", "ok"},
         }) {
        Reader r(text);
        std::string session;
        std::optional<std::string> label;
        // With two fields, index 0 is session and the other index can only be label.
        auto st = read_record(r, *spec, [&](std::size_t i, Reader& rr) {
            return i == 0 ? read_into(rr, session) : read_into(rr, label);
        });
        EXPECT_EQ(st ? std::string("ok") : st.error().message(), want) << text;
    }
}

// Integers convert to double, negative ones included, and 2.5e1 gives 25. These values are exact
// in binary, so plain equality is enough.
TEST(JsonRecord, FloatsTakeAnyNumber) {
    for (auto [text, want] : std::vector<std::pair<std::string, double>>{
             {R"({"name":"n","i64":1,"f64":5})", 5.0},
             {R"({"name":"n","i64":1,"f64":-5})", -5.0},
             {R"({"name":"n","i64":1,"f64":2.5e1})", 25.0}}) {
        Reader r(text);
        Sample s;
        auto st = read_record(r, kSample, [&](std::size_t i, Reader& rr) { return sample_field(s, i, rr); });
        ASSERT_TRUE(st);
        EXPECT_EQ(s.f64, want);
    }
}

}  // namespace
}  // namespace json
