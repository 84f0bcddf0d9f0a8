/*
 * Pins how JSON text becomes a sync `Row`: the shapes accepted, the values stored, and the exact
 * wording and position of errors. Two builders wrap a record with its table name, because key
 * order picks the route: with the table known the record is decoded in place, otherwise it is
 * buffered until the name arrives. Table-driven tests compare `read_outcome` with "ok" or an error
 * text, while others inspect what `read_doc` returns. The last tests exercise the table tag
 * reader, enum conversions and key matchers directly. Many expected columns are counted from the
 * shared samples, so editing a sample shifts them.
 */
#include <gtest/gtest.h>

#include <pixoraserver_types/types.hpp>

#include "support.hpp"

namespace pixoraserver_types {
namespace {

using testing::outcome;
using testing::read_doc;
using testing::read_outcome;

// A minimal items row: every required field, no optional one.
const std::string kItem =
    R"({"id":"i1","owner":"ann","scope":"user/ann","rev":5,"kind":"photo","taken_at":1700000000,)"
    R"("orig_hash":"o1","placehash":"ph"})";
// Its length of 48 characters is built into the expected columns. For instance, `{"row":` takes 7,
// this record 48 and the closing brace 1, which gives the column 56 expected for a document with
// only a row. `color` and `deleted_at` are left out because a tag is valid without them.
const std::string kTag = R"({"id":"t1","owner":"ann","name":"beach","rev":3})";

// `extra` must bring its own leading comma, since none is added here. A key that `kItem` already
// holds would appear twice and be refused as a duplicate, so tests that vary `kind` cut the
// original member out of the result.
std::string items_row(std::string_view extra) {
    // kItem with extra members before the closing brace.
    return kItem.substr(0, kItem.size() - 1) + std::string(extra) + "}";
}

// Puts the table name first, so the reader knows the record type when it reaches the row and can
// report an error at the offending value. The pieces are joined without escaping or checking,
// which lets tests pass malformed or wrongly typed rows. For "items" the text before the row is 23
// characters long, so the record starts at column 24.
std::string as_table_first(std::string_view table, std::string_view row) {
    return R"({"table":")" + std::string(table) + R"(","row":)" + std::string(row) + "}";
}
// Puts the row first, which forces the reader to buffer it. Errors in the record's content then
// surface only once the table name is read, at the column where that name ends: a row of `7` for
// "items" fails at 7 + 1 + 16 = 24, not at column 8 where the 7 stands.
std::string as_row_first(std::string_view table, std::string_view row) {
    return R"({"row":)" + std::string(row) + R"(,"table":")" + std::string(table) + R"("})";
}

// Both key orders must give equal rows, so the in-place and buffered routes cannot drift apart for
// a plain record. The fields are then checked on one of them only, as equality covers the other.
TEST(SyncRowRead, TagsRowInEitherKeyOrder) {
    auto first = read_doc<Row>(as_table_first("tags", kTag));
    ASSERT_TRUE(first) << first.error().message();
    auto second = read_doc<Row>(as_row_first("tags", kTag));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*first, *second);
    const TagRow* tag = first->get_if<TagRow>();
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->id, "t1");
    EXPECT_EQ(tag->owner, "ann");
    EXPECT_EQ(tag->name, "beach");
    EXPECT_EQ(tag->rev, 3);
    // Keys absent from the text leave these optionals empty instead of causing a missing field
    // error.
    EXPECT_FALSE(tag->color);
    EXPECT_FALSE(tag->deleted_at);
    EXPECT_EQ(first->table(), SyncTable::Tags);
}

TEST(SyncRowRead, ItemsRowInEitherKeyOrderAndServerKeyOrder) {
    // The server's text lists keys in byte order: "row" before "table", and
    // "deleted_at" before "id" inside the record.
    const std::string server =
        R"({"row":{"deleted_at":1700000900,"favorite":false,"id":"i1","kind":"photo","orig_hash":"o1",)"
        R"("owner":"ann","placehash":"ph","rev":5,"rotation":0,"scope":"user/ann","taken_at":1700000000},)"
        R"("table":"items"})";
    auto a = read_doc<Row>(server);
    ASSERT_TRUE(a) << a.error().message();
    // This text omits `favorite` and `rotation`, while the server's text spells them out as false
    // and 0. The equality below therefore also shows that the defaults match the explicit values.
    auto b = read_doc<Row>(as_table_first("items", items_row(R"(,"deleted_at":1700000900)")));
    ASSERT_TRUE(b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->get_if<ItemRow>()->deleted_at, 1700000900);
}

// One input with its expected result. `outcome` is "ok" or the full error text including line and
// column, and `name` serves only to identify the case in a failure message.
struct Case {
    std::string name;
    std::string text;
    std::string outcome;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A non-fatal check, so one mismatch does not hide the results of the cases after it.
        EXPECT_EQ(read_outcome<Row>(c.text), c.outcome) << c.name << ": " << c.text;
    }
}

// Covers the outer object or array around the record. A duplicate key is reported where the
// repeated key ends, before its value is read: `{"table":"tags",` is 16 characters and the second
// `"table"` 7 more, hence column 23. An unknown table name stops reading at once, which is why the
// malformed row `[1,}` behind "pictures" is not what gets reported. In the array form the table
// must be a plain string; the one-key object is accepted only under the "table" key.
TEST(SyncRowRead, FramingKeysAndTheirErrors) {
    // 200 balanced brackets separate the two routes. In place, an unknown key's value is skipped
    // without a depth limit, so the case passes. Buffering does enforce one: the text before the
    // brackets is 25 characters, so column 151 is the 126th bracket, and with the outer object and
    // the record around it that is nesting level 128.
    const std::string deep_unknown = std::string(200, '[') + std::string(200, ']');
    run_cases({
        {"unknown keys in the Row object are skipped",
         R"({"x":[{"y":[1,{"z":null}]}],"table":"tags","w":"s","row":)" + kTag + R"(,"v":{}})", "ok"},
        {"unknown keys in the record are skipped",
         as_table_first("tags", R"({"id":"t1","q":{"a":[[],[{}]]},"owner":"ann","name":"n","rev":3})"), "ok"},
        {"Table is not table", R"({"Table":"tags","row":)" + kTag + "}",
         "missing field `table` at line 1 column 71"},
        {"only table", R"({"table":"tags"})", "missing field `row` at line 1 column 16"},
        {"empty object", R"({})", "missing field `table` at line 1 column 2"},
        {"only row", R"({"row":)" + kTag + "}", "missing field `table` at line 1 column 56"},
        {"second table before row", R"({"table":"tags","table":"tags","row":)" + kTag + "}",
         "duplicate field `table` at line 1 column 23"},
        {"second table after row", as_table_first("tags", kTag).insert(1, R"("table":"items",)"),
         "duplicate field `table` at line 1 column 24"},
        {"table after buffered row and a second table",
         R"({"row":)" + kTag + R"(,"table":"tags","table":"tags"})", "duplicate field `table` at line 1 column 78"},
        {"second row", R"({"table":"tags","row":)" + kTag + R"(,"row":{}})",
         "duplicate field `row` at line 1 column 76"},
        {"second buffered row", R"({"row":)" + kTag + R"(,"row":)" + kTag + R"(,"table":"tags"})",
         "duplicate field `row` at line 1 column 61"},
        {"unknown table before the row is read",
         R"({"table":"pictures","row":[1,}})",
         "unknown variant `pictures`, expected one of `items`, `albums`, `album_items`, `tags`, `item_tags`, "
         "`activity` at line 1 column 19"},
        {"table as one-key object", R"({"table":{"tags":null},"row":)" + kTag + "}", "ok"},
        {"table as one-key object, row first", R"({"row":)" + kTag + R"(,"table":{"tags":null}})", "ok"},
        {"table of another kind", R"({"table":5,"row":)" + kTag + "}", "expected value at line 1 column 10"},
        {"table as empty object", R"({"table":{},"row":)" + kTag + "}", "expected value at line 1 column 11"},
        {"table object with a further key", R"({"table":{"tags":null,"x":null},"row":)" + kTag + "}",
         "expected value at line 1 column 22"},
        {"table object with a value", R"({"table":{"tags":1},"row":)" + kTag + "}",
         "invalid type: integer `1`, expected unit at line 1 column 18"},
        {"table at the end of input", R"({"table":)", "EOF while parsing a value at line 1 column 9"},
        {"array form", R"(["tags",)" + kTag + "]", "ok"},
        {"array form with one-key object", R"([{"tags":null},)" + kTag + "]",
         "invalid type: map, expected variant identifier at line 1 column 2"},
        {"array form with a number", R"([3,)" + kTag + "]",
         "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
        {"array form of one", R"(["tags"])", "invalid length 1, expected adjacently tagged enum Row at line 1 column 8"},
        {"array form of none", R"([])", "invalid length 0, expected adjacently tagged enum Row at line 1 column 2"},
        {"array form of three", R"(["tags",)" + kTag + ",1]", "trailing characters at line 1 column 58"},
        {"array form, comma before the end", R"(["tags",)" + kTag + ",]", "trailing comma at line 1 column 58"},
        {"array form, unknown table", R"(["tag",)" + kTag + "]",
         "unknown variant `tag`, expected one of `items`, `albums`, `album_items`, `tags`, `item_tags`, `activity` "
         "at line 1 column 6"},
        {"neither object nor array", "null", "invalid type: null, expected adjacently tagged enum Row at line 1 column 4"},
        {"a string", R"("tags")",
         "invalid type: string \"tags\", expected adjacently tagged enum Row at line 1 column 6"},
        {"empty input", "", "EOF while parsing a value at line 1 column 0"},
        {"outbox text with trailing text", as_table_first("tags", kTag) + " \n x",
         "trailing characters at line 2 column 2"},
        {"outbox text with trailing whitespace", as_table_first("tags", kTag) + " \r\n\t", "ok"},
        {"deep unknown key, read in place",
         as_table_first("tags", R"({"id":"t1","junk":)" + deep_unknown + R"(,"owner":"ann","name":"n","rev":3})"),
         "ok"},
        {"deep unknown key, buffered",
         as_row_first("tags", R"({"id":"t1","junk":)" + deep_unknown + R"(,"owner":"ann","name":"n","rev":3})"),
         "recursion limit exceeded at line 1 column 151"},
        {"tags table holding an item", as_table_first("tags", kItem), "missing field `name` at line 1 column 145"},
        {"record of the wrong kind", as_table_first("items", "null"),
         "invalid type: null, expected struct ItemRow at line 1 column 27"},
        {"buffered record of the wrong kind", as_row_first("items", "7"),
         "invalid type: integer `7`, expected struct ItemRow at line 1 column 24"},
    });
}

// Covers value ranges, types and duplicate keys inside an item. Several inputs hold a single
// member, such as `{"rev":1.0}`; that is enough because a bad value is reported as soon as it is
// met, before the check for missing fields at the closing brace.
TEST(SyncRowRead, ItemFieldValues) {
    // With these wrappers the extra text starts at column 146: 23 characters of framing plus the
    // 122 of `kItem` without its brace. So `,"rotation":256` ends its number at 145 + 12 + 3 =
    // 160, the column expected below.
    auto item = [](std::string_view extra) { return as_table_first("items", items_row(extra)); };
    // `favorite` and `rotation` may be left out but may not be null, unlike `width`, which takes
    // null as absent. A null still counts as seen, so `"width":null,"width":1` is a duplicate.
    // Integer fields accept their exact limits (255 for `rotation`, 4294967295 for `width`) and
    // refuse the next value. They also refuse `1.0` and `-0`, which is read as the floating point
    // value -0.0. Some `kind` errors differ in wording between the in-place and buffered routes,
    // and both wordings are fixed here.
    run_cases({
        {"no placehash",
         as_table_first("items", R"({"id":"i","owner":"a","scope":"s","rev":1,"kind":"photo","taken_at":1,"orig_hash":"o"})"),
         "missing field `placehash` at line 1 column 109"},
        {"favorite null", item(R"(,"favorite":null)"), "invalid type: null, expected a boolean at line 1 column 161"},
        {"rotation null", item(R"(,"rotation":null)"), "invalid type: null, expected u8 at line 1 column 161"},
        {"rev 1.0", as_table_first("items", R"({"rev":1.0})"),
         "invalid type: floating point `1.0`, expected i64 at line 1 column 33"},
        {"rev as string", as_table_first("items", R"({"rev":"5"})"),
         "invalid type: string \"5\", expected i64 at line 1 column 33"},
        {"rev too large", as_table_first("items", R"({"rev":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 49"},
        {"rev -0", as_table_first("items", R"({"rev":-0})"),
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 32"},
        {"taken_at 1.5", as_table_first("items", R"({"taken_at":1.5})"),
         "invalid type: floating point `1.5`, expected i64 at line 1 column 38"},
        {"rotation 256", item(R"(,"rotation":256)"), "invalid value: integer `256`, expected u8 at line 1 column 160"},
        {"rotation -1", item(R"(,"rotation":-1)"), "invalid value: integer `-1`, expected u8 at line 1 column 159"},
        {"rotation 255", item(R"(,"rotation":255)"), "ok"},
        {"favorite 1", item(R"(,"favorite":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 158"},
        {"width max", item(R"(,"width":4294967295)"), "ok"},
        {"width too large", item(R"(,"width":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 164"},
        {"width -1", item(R"(,"width":-1)"), "invalid value: integer `-1`, expected u32 at line 1 column 156"},
        {"tz -480", item(R"(,"tz_offset_min":-480)"), "ok"},
        {"tz too small", item(R"(,"tz_offset_min":-2147483649)"),
         "invalid value: integer `-2147483649`, expected i32 at line 1 column 173"},
        {"duration negative", item(R"(,"duration_ms":-5)"),
         "invalid value: integer `-5`, expected u64 at line 1 column 162"},
        {"lat string", item(R"(,"lat":"5")"), "invalid type: string \"5\", expected f64 at line 1 column 155"},
        {"kind Photo", as_table_first("items", R"({"kind":"Photo"})"),
         "unknown variant `Photo`, expected `photo` or `video` at line 1 column 38"},
        {"kind as empty-object unit, in place", as_table_first("items", R"({"kind":{"video":{}}})"),
         "invalid type: map, expected unit at line 1 column 41"},
        {"kind as number, in place", as_table_first("items", R"({"kind":1})"),
         "expected value at line 1 column 32"},
        {"kind as number, buffered", as_row_first("items", R"({"kind":1})"),
         "invalid type: integer `1`, expected string or map at line 1 column 33"},
        {"kind with two keys, in place", as_table_first("items", R"({"kind":{"photo":null,"video":null}})"),
         "expected value at line 1 column 45"},
        {"kind with two keys, buffered", as_row_first("items", R"({"kind":{"photo":null,"video":null}})"),
         "invalid value: map, expected map with a single key at line 1 column 59"},
        {"kind unit holding a value, buffered", as_row_first("items", R"({"kind":{"video":true}})"),
         "invalid type: boolean `true`, expected unit at line 1 column 46"},
        {"duplicate id", as_table_first("items", R"({"id":"a","id":"a"})"),
         "duplicate field `id` at line 1 column 37"},
        {"duplicate after null", item(R"(,"width":null,"width":1)"), "duplicate field `width` at line 1 column 166"},
        {"duplicate id, buffered", as_row_first("items", R"({"id":"a","id":"a"})"),
         "duplicate field `id` at line 1 column 42"},
        {"ID is not id", as_table_first("items", R"({"ID":"i1","owner":"ann","scope":"user/ann","rev":5,"kind":"photo",)"
                                                 R"("taken_at":1,"orig_hash":"o1","placehash":"ph"})"),
         "missing field `id` at line 1 column 137"},
        {"unknown key holding an object with a list", item(R"(,"extra":{"list":[1,2,{"x":[]}]})"), "ok"},
    });
}

TEST(SyncRowRead, ItemDefaultsAndOptionals) {
    auto plain = read_doc<Row>(as_table_first("items", kItem));
    ASSERT_TRUE(plain) << plain.error().message();
    const ItemRow& r = *plain->get_if<ItemRow>();
    EXPECT_FALSE(r.favorite);
    EXPECT_EQ(r.rotation, 0);
    EXPECT_FALSE(r.thumb_hash);
    EXPECT_EQ(r.kind, ItemKind::Photo);

    // Null and a missing key both leave an optional empty. `lat` and `lon` are floating point but
    // accept integer text, so 5 becomes 5.0, whereas integer fields do not accept `1.0`.
    auto nulls = read_doc<Row>(as_table_first("items", items_row(R"(,"width":null,"thumb_hash":null,"lat":5,"lon":-7)")));
    ASSERT_TRUE(nulls) << nulls.error().message();
    const ItemRow& n = *nulls->get_if<ItemRow>();
    EXPECT_FALSE(n.width);
    EXPECT_FALSE(n.thumb_hash);
    EXPECT_EQ(n.lat, 5.0);
    EXPECT_EQ(n.lon, -7.0);
    // Written back, the absent thumb_hash has no key at all.
    EXPECT_EQ(json::to_json(n).find("thumb_hash"), std::string::npos);

    // A variant without data can be written as its name or as a one-key object whose value is
    // null. Both spellings must work on both routes, so the inner loop runs them with the row in
    // either position.
    for (auto [text, want] : std::vector<std::pair<std::string, ItemKind>>{
             {R"("video")", ItemKind::Video},
             {R"({"video":null})", ItemKind::Video},
             {R"({"photo":null})", ItemKind::Photo}}) {
        for (bool buffered : {false, true}) {
            // Appends the new `kind` and then removes the 15 characters of `"kind":"photo",` that
            // came from `kItem`. The offset found in `kItem` is valid in the longer text because
            // `items_row` leaves everything before the closing brace unchanged. Without the
            // removal the document would fail with a duplicate field error.
            const std::string doc = buffered ? as_row_first("items", items_row(",\"kind\":" + text).replace(
                                                                       kItem.find("\"kind\":\"photo\","), 15, ""))
                                             : as_table_first("items", items_row(",\"kind\":" + text).replace(
                                                                           kItem.find("\"kind\":\"photo\","), 15, ""));
            auto row = read_doc<Row>(doc);
            ASSERT_TRUE(row) << doc << ": " << row.error().message();
            EXPECT_EQ(row->get_if<ItemRow>()->kind, want) << doc;
        }
    }
    // An empty object as the unit value is taken only from a buffered row.
    const std::string unit_doc = items_row(R"(,"kind":{"video":{}})").replace(kItem.find("\"kind\":\"photo\","), 15, "");
    auto buffered = read_doc<Row>(as_row_first("items", unit_doc));
    ASSERT_TRUE(buffered) << buffered.error().message();
    EXPECT_EQ(buffered->get_if<ItemRow>()->kind, ItemKind::Video);
    // The column points at the inner opening brace: 23 characters of framing, 107 left of `kItem`,
    // 8 for `,"kind":`, 9 for `{"video":` and then the brace itself, 148.
    EXPECT_EQ(read_outcome<Row>(as_table_first("items", unit_doc)),
              "invalid type: map, expected unit at line 1 column 148");
}

TEST(SyncRowRead, EscapedKeysMatch) {
    auto row = read_doc<Row>(as_table_first("tags", R"({"\u0069d":"t1","owner":"ann","na\u006de":"n","rev":3})"));
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->get_if<TagRow>()->id, "t1");
    auto tbl = read_doc<Row>(R"({"t\u0061ble":"tags","row":)" + kTag + "}");
    ASSERT_TRUE(tbl) << tbl.error().message();
}

// These two records have no `scope` field, so a text that carries the key must still decode.
// `KeyMatchers` shows the same from below: both matchers return their unknown-key index for
// "scope".
TEST(SyncRowRead, ScopeKeyOfTagAndItemTagRowsIsSkipped) {
    auto tag = read_doc<Row>(as_table_first("tags", R"({"id":"t1","owner":"ann","scope":"user/ann","name":"n","rev":3})"));
    ASSERT_TRUE(tag) << tag.error().message();
    auto it = read_doc<Row>(as_table_first("item_tags", R"({"tag_id":"t","item_id":"i","scope":"x","added_at":1,"rev":2})"));
    ASSERT_TRUE(it) << it.error().message();
    EXPECT_EQ(it->get_if<ItemTagRow>()->rev, 2);
}

// A record may also be an array with values in field order. Trailing optional or defaulted values
// can be left off, so an item may stop after its 14th value, `placehash`. The length in an error
// is the position of the first required value that is missing, not the count given: three tag
// values report length 4, because `color` at index 3 may be absent and `rev` at index 4 may not.
TEST(SyncRowRead, ArrayFormsOfRecords) {
    // Fills all 24 positions, so a shift in field order shows up as a type error or in the field
    // checks further down. Dropping the closing bracket and adding `,1]` turns it into the
    // 25-value case.
    const std::string item24 =
        R"(["i1","ann","user/ann",5,"video",1700000000,-60,"f.jpg","o1","a","m","t","p","ph",640,480,1000,)"
        R"(1.5,-2.5,"cam","cap",true,1,99])";
    run_cases({
        {"items of 24 values", as_table_first("items", item24), "ok"},
        {"items of 24 values, buffered", as_row_first("items", item24), "ok"},
        {"items stopping after placehash",
         as_table_first("items", R"(["i1","ann","user/ann",5,"photo",1,null,null,"o1",null,null,null,null,"ph"])"), "ok"},
        {"items of three", as_table_first("items", R"(["i1","ann","user/ann"])"),
         "invalid length 3, expected struct ItemRow with 24 elements at line 1 column 46"},
        {"items of three, buffered", as_row_first("items", R"(["i1","ann","user/ann"])"),
         "invalid length 3, expected struct ItemRow with 24 elements at line 1 column 46"},
        {"items of 25, in place", as_table_first("items", item24.substr(0, item24.size() - 1) + ",1]"),
         "trailing characters at line 1 column 150"},
        {"items of 25, buffered", as_row_first("items", item24.substr(0, item24.size() - 1) + ",1]"),
         "invalid length 25, expected 24 elements in sequence at line 1 column 151"},
        {"tags of three", as_table_first("tags", R"(["t1","ann","beach"])"),
         "invalid length 4, expected struct TagRow with 6 elements at line 1 column 42"},
        {"item tags of four", as_table_first("item_tags", R"(["t","i",1,null])"),
         "invalid length 4, expected struct ItemTagRow with 5 elements at line 1 column 43"},
        {"activity of six", as_table_first("activity", R"(["album/x",1,"ann","join",null,null])"),
         "invalid length 6, expected struct ActivityRow with 7 elements at line 1 column 62"},
        {"activity of seven", as_table_first("activity", R"(["album/x",1,"ann","leave",null,null,7])"), "ok"},
        {"albums of five", as_table_first("albums", R"(["a","ann","Trip","user/ann",4])"), "ok"},
        {"album items of six", as_table_first("album_items", R"(["a","i","ann",1,"album/a",2])"), "ok"},
    });
    auto row = read_doc<Row>(as_table_first("items", item24));
    ASSERT_TRUE(row);
    const ItemRow& r = *row->get_if<ItemRow>();
    EXPECT_EQ(r.kind, ItemKind::Video);
    EXPECT_EQ(r.tz_offset_min, -60);
    EXPECT_EQ(r.duration_ms, 1000u);
    EXPECT_EQ(r.lon, -2.5);
    EXPECT_TRUE(r.favorite);
    EXPECT_EQ(r.rotation, 1);
    EXPECT_EQ(r.deleted_at, 99);
    auto buffered = read_doc<Row>(as_row_first("items", item24));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(*buffered, *row);
}

TEST(SyncRowRead, OtherRecordsAndActions) {
    auto act = read_doc<Row>(as_table_first(
        "activity", R"({"scope":"album/x","rev":1,"author":"bo","action":"leave","created_at":7})"));
    ASSERT_TRUE(act) << act.error().message();
    EXPECT_EQ(act->get_if<ActivityRow>()->action, ActivityAction::Leave);
    // The other required fields are missing too, yet the unknown action is what gets reported,
    // since it is met first. Names are case sensitive: "Join" is not `join`.
    auto bad = read_outcome<Row>(as_table_first("activity", R"({"action":"Join"})"));
    EXPECT_EQ(bad,
              "unknown variant `Join`, expected one of `add`, `remove`, `rename`, `join`, `leave`, `scope_closed` "
              "at line 1 column 42");
    auto album = read_doc<Row>(R"({"table":"albums","row":{"id":"a","owner":"o","title":"T","scope":"album/a","rev":2,"deleted_at":null}})");
    ASSERT_TRUE(album) << album.error().message();
    EXPECT_FALSE(album->get_if<AlbumRow>()->deleted_at);
}

// Reads a table name on its own, without a surrounding row. A successful case expects the
// variant's index as text, so the order of the tables matters: `item_tags` is 4 and `activity` is
// 5, counting from 0.
TEST(SyncRowRead, TableTagReader) {
    struct C {
        std::string text;
        std::string outcome;
    };
    for (const auto& c : std::vector<C>{
             {R"("item_tags")", "4"},
             {R"({"activity":null})", "5"},
             {R"("Items")",
              "unknown variant `Items`, expected one of `items`, `albums`, `album_items`, `tags`, `item_tags`, "
              "`activity` at line 1 column 7"},
             {R"([])", "expected value at line 1 column 1"},
             {R"({"tags":false})", "invalid type: boolean `false`, expected unit at line 1 column 13"},
             {R"()", "EOF while parsing a value at line 1 column 0"},
         }) {
        auto t = Row::read_table_tag(c.text);
        EXPECT_EQ(t ? std::to_string(t->index()) : t.error().message(), c.outcome) << c.text;
    }
}

// These conversions share the row reader's wording, but the `from_name`, `from_bytes` and
// `from_index` messages carry no line and column because no document is being parsed.
TEST(SyncRowRead, ActivityActionFromTextAndNames) {
    auto a = deserialize_activity_action(R"({"scope_closed":null})");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, ActivityAction::ScopeClosed);
    EXPECT_EQ(ActivityAction::from_name("rename").value(), ActivityAction::Rename);
    EXPECT_EQ(ActivityAction::from_name("x").error().message(),
              "unknown variant `x`, expected one of `add`, `remove`, `rename`, `join`, `leave`, `scope_closed`");
    EXPECT_EQ(ItemKind::from_name("Photo").error().message(), "unknown variant `Photo`, expected `photo` or `video`");
    // 0xFF cannot occur in UTF-8, so the message shows the replacement character U+FFFD (bytes EF
    // BF BD) in its place and stays valid text.
    const std::uint8_t raw[] = {'p', 0xFF, 'x'};
    EXPECT_EQ(ItemKind::from_bytes(raw).error().message(),
              "unknown variant `p\xEF\xBF\xBDx`, expected `photo` or `video`");
    const std::uint8_t video[] = {'v', 'i', 'd', 'e', 'o'};
    EXPECT_EQ(ItemKind::from_bytes(video).value(), ItemKind::Video);
    EXPECT_EQ(ItemKind::from_index(1).value(), ItemKind::Video);
    // Valid indexes run from 0 up to, but not including, the number of variants: with two kinds, 1
    // is the last one accepted and 2 is refused.
    EXPECT_EQ(ItemKind::from_index(2).error().message(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(ActivityAction::from_index(6).error().message(),
              "invalid value: integer `6`, expected variant index 0 <= i < 6");
    EXPECT_EQ(RejectReason::from_name("Invalid").error().message(),
              "unknown variant `Invalid`, expected one of `guard_failed`, `role_denied`, `scope_closed`, `invalid`");
    EXPECT_EQ(Role::from_name("viewer").value(), Role::Viewer);
    EXPECT_FALSE(Role::from_name("Owner"));
}

// A matcher returns the field's position, which is also its place in the array form, and one past
// the last position for an unknown key. An item has 24 fields, so `deleted_at` gives 23 and the
// wrongly cased "Id" gives 24. Adding a field to a record moves its unknown-key value as well as
// the positions after the new field.
TEST(SyncRowRead, KeyMatchers) {
    EXPECT_EQ(item_row_field("id"), 0u);
    EXPECT_EQ(item_row_field("deleted_at"), 23u);
    EXPECT_EQ(item_row_field("Id"), 24u);
    EXPECT_EQ(album_row_field("title"), 2u);
    EXPECT_EQ(album_row_field("Title"), 6u);
    EXPECT_EQ(album_item_row_field("deleted_at"), 6u);
    EXPECT_EQ(album_item_row_field("x"), 7u);
    EXPECT_EQ(tag_row_field("color"), 3u);
    EXPECT_EQ(tag_row_field("scope"), 6u);
    EXPECT_EQ(item_tag_row_field("rev"), 4u);
    EXPECT_EQ(item_tag_row_field("scope"), 5u);
    EXPECT_EQ(activity_row_field(std::string("created_at")), 6u);
    EXPECT_EQ(activity_row_field(std::string("owner")), 7u);
}

}  // namespace
}  // namespace pixoraserver_types
