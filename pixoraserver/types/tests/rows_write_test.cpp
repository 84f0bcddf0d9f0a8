/*
 * Pins the exact JSON text that the row types serialize to, and checks that this text reads back
 * to equal rows. A record written alone gives a flat object, while the same record held in a Row
 * is wrapped as a "table" name plus a "row" object. The two item builders return fresh values, so
 * a test can alter its copy without touching the others. Reading goes through read_doc, which
 * parses the text directly and again as a stream in chunks of 1, 3 and 64, so a successful read
 * also covers tokens split between chunks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <pixoraserver_types/types.hpp>

#include "support.hpp"

namespace pixoraserver_types {
namespace {

using testing::read_doc;
using testing::strip_ws;

// Gives a value to each optional key the item writer can emit, so the golden text built from it
// shows the complete key order. A field added here changes both golden strings in the first test.
ItemRow full_item() {
    ItemRow r;
    r.id = "item-1";
    r.owner = "ann";
    r.scope = "user/ann";
    r.rev = 42;
    r.kind = ItemKind::Video;
    r.taken_at = 1700000000;
    r.tz_offset_min = -300;
    r.filename = "DCIM/clip.mov";
    r.orig_hash = "o";
    r.avif_hash = "a";
    r.mkv_hash = "m";
    r.thumb_hash = "t";
    r.preview_hash = "p";
    r.placehash = "ph";
    r.width = 1920;
    r.height = 1080;
    r.duration_ms = 12345;
    // Zero is a present value: the key must still be written, and as 0.0 rather than 0.
    r.lat = 0.0;
    r.lon = -122.5;
    // The quotes here and the newline in the caption make the golden text exercise escaping too.
    r.camera = "Cam \"X\"";
    r.caption = "line\nnext";
    r.favorite = true;
    r.rotation = 3;
    r.deleted_at = 1700000500;
    return r;
}

// Leaves the remaining optional fields unset, which the writer shows by omitting their keys.
// Favorite and rotation are not set here either, yet they are written with their defaults, false
// and 0.
ItemRow bare_item() {
    ItemRow r;
    r.id = "i1";
    r.owner = "ann";
    r.scope = "user/ann";
    r.rev = 5;
    r.kind = ItemKind::Photo;
    r.taken_at = 1700000000;
    r.orig_hash = "o1";
    r.placehash = "ph";
    return r;
}

TEST(SyncRowWrite, GoldenItemRowCompactAndIndented) {
    const Row row(full_item());
    EXPECT_EQ(json::to_json(row),
              R"({"table":"items","row":{"id":"item-1","owner":"ann","scope":"user/ann","rev":42,"kind":"video",)"
              R"("taken_at":1700000000,"tz_offset_min":-300,"filename":"DCIM/clip.mov","orig_hash":"o",)"
              R"("avif_hash":"a","mkv_hash":"m","thumb_hash":"t","preview_hash":"p","placehash":"ph","width":1920,)"
              R"("height":1080,"duration_ms":12345,"lat":0.0,"lon":-122.5,"camera":"Cam \"X\"","caption":"line\nnext",)"
              R"("favorite":true,"rotation":3,"deleted_at":1700000500}})");
    // The indented style uses two spaces per level, one space after each colon and no newline
    // after the final brace. Keys and their order match the compact text.
    EXPECT_EQ(json::to_json(row, json::Style::Indented),
              "{\n"
              "  \"table\": \"items\",\n"
              "  \"row\": {\n"
              "    \"id\": \"item-1\",\n"
              "    \"owner\": \"ann\",\n"
              "    \"scope\": \"user/ann\",\n"
              "    \"rev\": 42,\n"
              "    \"kind\": \"video\",\n"
              "    \"taken_at\": 1700000000,\n"
              "    \"tz_offset_min\": -300,\n"
              "    \"filename\": \"DCIM/clip.mov\",\n"
              "    \"orig_hash\": \"o\",\n"
              "    \"avif_hash\": \"a\",\n"
              "    \"mkv_hash\": \"m\",\n"
              "    \"thumb_hash\": \"t\",\n"
              "    \"preview_hash\": \"p\",\n"
              "    \"placehash\": \"ph\",\n"
              "    \"width\": 1920,\n"
              "    \"height\": 1080,\n"
              "    \"duration_ms\": 12345,\n"
              "    \"lat\": 0.0,\n"
              "    \"lon\": -122.5,\n"
              "    \"camera\": \"Cam \\\"X\\\"\",\n"
              "    \"caption\": \"line\\nnext\",\n"
              "    \"favorite\": true,\n"
              "    \"rotation\": 3,\n"
              "    \"deleted_at\": 1700000500\n"
              "  }\n"
              "}");
}

// An unset optional leaves no key at all, not a null: eight keys come from the assigned fields and
// two from the defaults of favorite and rotation. The record is written without a Row, so there is
// no "table" wrapper.
TEST(SyncRowWrite, BareItemHasTenKeys) {
    EXPECT_EQ(json::to_json(bare_item()),
              R"({"id":"i1","owner":"ann","scope":"user/ann","rev":5,"kind":"photo","taken_at":1700000000,)"
              R"("orig_hash":"o1","placehash":"ph","favorite":false,"rotation":0})");
}

// One case: a row with the exact text expected in each style. The row member is copy-initialized,
// so the cases below rely on each record type converting implicitly to Row.
struct Golden {
    Row row;
    std::string compact;
    std::string indented;
};

TEST(SyncRowWrite, GoldenOtherRecords) {
    // These records are filled by position, so reordering the fields of a type would shift values
    // here. Each std::nullopt yields no key: act writes five keys, while act_full, with item_id
    // and detail filled in, writes seven.
    AlbumRow album{"a1", "ann", "Trip", "album/a1", 7, 1700000001};
    AlbumItemRow ai{"a1", "i1", "bo", 1700000002, "album/a1", 8, std::nullopt};
    TagRow tag{"t1", "ann", "beach", std::nullopt, 3, std::nullopt};
    ItemTagRow it{"t1", "i1", 1700000003, 1700000004, 9};
    ActivityRow act{"album/a1", 4, "bo", ActivityAction::Join, std::nullopt, std::nullopt, 1700000005};
    ActivityRow act_full{"album/a1", 5, "ann", ActivityAction::Rename, "i1", "New title", 1700000006};
    const std::vector<Golden> cases = {
        {album, R"({"table":"albums","row":{"id":"a1","owner":"ann","title":"Trip","scope":"album/a1","rev":7,"deleted_at":1700000001}})",
         "{\n  \"table\": \"albums\",\n  \"row\": {\n    \"id\": \"a1\",\n    \"owner\": \"ann\",\n    \"title\": \"Trip\",\n"
         "    \"scope\": \"album/a1\",\n    \"rev\": 7,\n    \"deleted_at\": 1700000001\n  }\n}"},
        {ai, R"({"table":"album_items","row":{"album_id":"a1","item_id":"i1","added_by":"bo","added_at":1700000002,"scope":"album/a1","rev":8}})",
         "{\n  \"table\": \"album_items\",\n  \"row\": {\n    \"album_id\": \"a1\",\n    \"item_id\": \"i1\",\n"
         "    \"added_by\": \"bo\",\n    \"added_at\": 1700000002,\n    \"scope\": \"album/a1\",\n    \"rev\": 8\n  }\n}"},
        {tag, R"({"table":"tags","row":{"id":"t1","owner":"ann","name":"beach","rev":3}})",
         "{\n  \"table\": \"tags\",\n  \"row\": {\n    \"id\": \"t1\",\n    \"owner\": \"ann\",\n    \"name\": \"beach\",\n"
         "    \"rev\": 3\n  }\n}"},
        {it, R"({"table":"item_tags","row":{"tag_id":"t1","item_id":"i1","added_at":1700000003,"removed_at":1700000004,"rev":9}})",
         "{\n  \"table\": \"item_tags\",\n  \"row\": {\n    \"tag_id\": \"t1\",\n    \"item_id\": \"i1\",\n"
         "    \"added_at\": 1700000003,\n    \"removed_at\": 1700000004,\n    \"rev\": 9\n  }\n}"},
        {act, R"({"table":"activity","row":{"scope":"album/a1","rev":4,"author":"bo","action":"join","created_at":1700000005}})",
         "{\n  \"table\": \"activity\",\n  \"row\": {\n    \"scope\": \"album/a1\",\n    \"rev\": 4,\n    \"author\": \"bo\",\n"
         "    \"action\": \"join\",\n    \"created_at\": 1700000005\n  }\n}"},
        {act_full,
         R"({"table":"activity","row":{"scope":"album/a1","rev":5,"author":"ann","action":"rename","item_id":"i1","detail":"New title","created_at":1700000006}})",
         "{\n  \"table\": \"activity\",\n  \"row\": {\n    \"scope\": \"album/a1\",\n    \"rev\": 5,\n    \"author\": \"ann\",\n"
         "    \"action\": \"rename\",\n    \"item_id\": \"i1\",\n    \"detail\": \"New title\",\n    \"created_at\": 1700000006\n  }\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_json(c.row), c.compact);
        EXPECT_EQ(json::to_json(c.row, json::Style::Indented), c.indented);
        // Compares the two expected texts with each other, not the writer's output, so a typo in
        // one literal shows up. Spaces inside strings survive the stripping, as in "New title".
        EXPECT_EQ(strip_ws(c.indented), c.compact);
        // Both texts read back to the same row.
        auto a = read_doc<Row>(c.compact);
        // Stops the test before the dereference below, since a failed result holds an error and no
        // row.
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(*a, c.row);
        auto b = read_doc<Row>(c.indented);
        ASSERT_TRUE(b) << b.error().message();
        EXPECT_EQ(*b, c.row);
    }
}

TEST(SyncRowWrite, ValueForms) {
    ItemRow r = bare_item();
    r.tz_offset_min = -300;
    // With deleted_at unset, rotation is the last key, which is why the text searched for below
    // ends in a closing brace.
    r.rotation = 255;
    const std::string text = json::to_json(r);
    EXPECT_NE(text.find(R"("tz_offset_min":-300,)"), std::string::npos);
    EXPECT_NE(text.find(R"("rotation":255})"), std::string::npos);

    r.lat = 0.0;
    EXPECT_NE(json::to_json(r).find(R"("lat":0.0,)"), std::string::npos);
    // JSON has no form for NaN or infinity, so a set but non-finite coordinate is written as null
    // with its key kept, unlike an unset one, whose key is dropped. The round trip is therefore
    // lossy: both come back unset.
    r.lat = std::numeric_limits<double>::quiet_NaN();
    r.lon = std::numeric_limits<double>::infinity();
    EXPECT_NE(json::to_json(r).find(R"("lat":null,"lon":null,)"), std::string::npos);
    // Read back, a null coordinate is absent.
    auto back = read_doc<ItemRow>(json::to_json(r));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->lat);
    EXPECT_FALSE(back->lon);
}

TEST(SyncRowWrite, StringEscapes) {
    struct C {
        std::string caption;
        std::string written;
    };
    const std::vector<C> cases = {
        {"say \"hi\"\\\n\t", R"("say \"hi\"\\\n\t")"},
        {"esc\x1b", R"("esc\u001b")"},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x8c\x8a",
         "\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xf0\x9f\x8c\x8a\""},
    };
    for (const auto& c : cases) {
        ItemRow r = bare_item();
        r.caption = c.caption;
        const std::string text = json::to_json(r);
        EXPECT_NE(text.find("\"caption\":" + c.written), std::string::npos) << text;
        auto back = read_doc<ItemRow>(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->caption, c.caption);
    }
    ItemRow r = bare_item();
    // A forward slash may legally be escaped in JSON; the writer leaves it bare.
    r.filename = "2024/05/a.jpg";
    EXPECT_NE(json::to_json(r).find(R"("filename":"2024/05/a.jpg")"), std::string::npos);
}

TEST(SyncRowWrite, KeyOrderRules) {
    TagRow tag{"t1", "ann", "n", std::nullopt, 3, std::nullopt};
    EXPECT_EQ(json::to_json(tag), R"({"id":"t1","owner":"ann","name":"n","rev":3})");
    ItemTagRow it{"t", "i", 1, 2, 3};
    EXPECT_EQ(json::to_json(it), R"({"tag_id":"t","item_id":"i","added_at":1,"removed_at":2,"rev":3})");
    AlbumItemRow ai{"a", "i", "bo", 1, "album/a", 2, std::nullopt};
    const std::string ai_text = json::to_json(ai);
    EXPECT_LT(ai_text.find("added_at"), ai_text.find("scope"));
    ActivityRow act{"album/a", 1, "bo", ActivityAction::Add, std::nullopt, std::nullopt, 9};
    // Parsing keeps the keys in text order, so indexing into the object reveals the order in which
    // they were written.
    auto v = json::parse(json::to_json(act));
    ASSERT_TRUE(v);
    const json::Object& o = *v->as_object();
    // Must hold before the indexing below, which reaches o[4]. The five keys are scope, rev,
    // author, action and created_at, as item_id and detail are unset.
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].first, "scope");
    EXPECT_EQ(o[1].first, "rev");
    EXPECT_EQ(o[4].first, "created_at");
}

TEST(SyncRowWrite, WriteThenReadRoundTrips) {
    std::vector<Row> rows = {Row(full_item()), Row(bare_item())};
    ItemRow odd = full_item();
    odd.lat = -0.0;
    odd.lon = 1e-300;
    // The largest 32-bit unsigned value; the next two lines use the largest unsigned and the
    // smallest signed 64-bit values. Integers of that size would lose digits if they passed
    // through a double, which is exact only up to 2^53.
    odd.width = 4294967295u;
    odd.duration_ms = 18446744073709551615ull;
    odd.rev = std::numeric_limits<std::int64_t>::min();
    // The explicit length of 6 is needed because the text starts with a NUL byte; without it the
    // string would end there and be empty.
    odd.caption = std::string("\0\x01\x7f/\\\"", 6);
    rows.push_back(Row(odd));
    rows.push_back(Row(ActivityRow{"album/x", 1, "a", ActivityAction::ScopeClosed, "i", "d", 2}));
    for (const auto& row : rows) {
        for (auto style : {json::Style::Compact, json::Style::Indented}) {
            auto back = read_doc<Row>(json::to_json(row, style));
            ASSERT_TRUE(back) << back.error().message();
            EXPECT_EQ(*back, row);
        }
    }
}

// Going through to_value sorts keys by byte at both levels, so "row" comes before "table" and
// "favorite" leads the item, whereas the direct writer puts "table" and "id" first. Reading it
// back shows that Row accepts its payload before the table name that tells which record type it
// is.
TEST(SyncRowWrite, GenericValueFormListsKeysInByteOrder) {
    const std::string text = json::to_json(Row(bare_item()).to_value());
    EXPECT_EQ(text,
              R"({"row":{"favorite":false,"id":"i1","kind":"photo","orig_hash":"o1","owner":"ann","placehash":"ph",)"
              R"("rev":5,"rotation":0,"scope":"user/ann","taken_at":1700000000},"table":"items"})");
    auto back = read_doc<Row>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Row(bare_item()));
}

}  // namespace
}  // namespace pixoraserver_types
