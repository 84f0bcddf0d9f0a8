/*
 * Pins how the sync messages are read from and written to JSON: which shapes are accepted, the
 * exact error text with its position, and the exact output in compact and indented style. Reads go
 * through read_doc where the value matters and through read_outcome where the result is compared
 * as text, "ok" or the error message. Writes call json::to_json on the message itself, which keeps
 * the field order of the struct, or on its to_value() form, which sorts the keys. The tests share
 * just the constant tag row below and don't depend on each other's order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <pixoraserver_types/types.hpp>

#include "support.hpp"

namespace pixoraserver_types {
namespace {

using testing::outcome;
using testing::read_doc;
using testing::read_outcome;
using testing::strip_ws;

// The same row as text and as a value. The text leaves out color and deleted_at, which are the two
// nullopt members of kTagRow, so the two constants must be changed together. Its length also
// counts in expected error columns further down.
const std::string kTag = R"({"id":"t1","owner":"ann","name":"beach","rev":3})";
const TagRow kTagRow{"t1", "ann", "beach", std::nullopt, 3, std::nullopt};

// ---- answers (read by the client) ----

TEST(SyncAnswerRead, LoginResponseShapes) {
    // 300 nested lists, used below under an unknown key to show that a skipped value is not held
    // to the nesting limit that applies to a buffered row.
    const std::string deep(300, '[');
    const std::string deep_close(300, ']');
    struct C {
        std::string text;
        std::string outcome;
    };
    // Columns count from 1 and name the last character consumed when the error arose, so editing
    // an input moves its expected number. In {"token":"a","token":"a"} the second key spans
    // columns 14 to 20, hence 20; empty input has consumed nothing, hence 0. Unknown keys are
    // skipped and may repeat. A message may also be a list of its fields in order: too few
    // elements is a length error, one too many is reported as trailing characters, and a comma
    // before the closing bracket has its own message.
    for (const auto& c : std::vector<C>{
             {R"({"token":"abc"})", "ok"},
             {R"({})", "missing field `token` at line 1 column 2"},
             {"", "EOF while parsing a value at line 1 column 0"},
             {R"({"token":"a","token":"a"})", "duplicate field `token` at line 1 column 20"},
             // The duplicate is refused at the key, before its (broken) value.
             {R"({"token":"a","token":])", "duplicate field `token` at line 1 column 20"},
             {R"({"x":{},"token":"","token":)", "duplicate field `token` at line 1 column 26"},
             {R"({"x":1,"x":[2],"token":"t"})", "ok"},
             {R"({"junk":)" + deep + deep_close + R"(,"token":"t"})", "ok"},
             {R"(["t"])", "ok"},
             {R"([])", "invalid length 0, expected struct LoginResponse with 1 element at line 1 column 2"},
             {R"(["t","u"])", "trailing characters at line 1 column 6"},
             {R"(["t",])", "trailing comma at line 1 column 6"},
             {R"(["t")", "EOF while parsing a list at line 1 column 4"},
             {"null", "invalid type: null, expected struct LoginResponse at line 1 column 4"},
             {R"({"token":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
             {R"({"token":"t"} {})", "trailing characters at line 1 column 15"},
         }) {
        EXPECT_EQ(read_outcome<LoginResponse>(c.text), c.outcome) << c.text;
    }
    auto lr = read_doc<LoginResponse>(R"(["tok"])");
    ASSERT_TRUE(lr);
    EXPECT_EQ(lr->token, "tok");
}

// Null is refused for each answer type with the struct name in the message, so a copied or
// mistyped name in one reader shows up here. Column 4 is the final letter of null.
TEST(SyncAnswerRead, NullNamesEachType) {
    EXPECT_EQ(read_outcome<InviteResponse>("null"), "invalid type: null, expected struct InviteResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<RedeemResponse>("null"), "invalid type: null, expected struct RedeemResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<AdminUsersResponse>("null"),
              "invalid type: null, expected struct AdminUsersResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<AdminUser>("null"), "invalid type: null, expected struct AdminUser at line 1 column 4");
    EXPECT_EQ(read_outcome<OneTimePasswordResponse>("null"),
              "invalid type: null, expected struct OneTimePasswordResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<PushResponse>("null"), "invalid type: null, expected struct PushResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<Accepted>("null"), "invalid type: null, expected struct Accepted at line 1 column 4");
    EXPECT_EQ(read_outcome<Rejected>("null"), "invalid type: null, expected struct Rejected at line 1 column 4");
    EXPECT_EQ(read_outcome<ChangesResponse>("null"),
              "invalid type: null, expected struct ChangesResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<NotifyResponse>("null"), "invalid type: null, expected struct NotifyResponse at line 1 column 4");
    EXPECT_EQ(read_outcome<ScopeCursor>("null"), "invalid type: null, expected struct ScopeCursor at line 1 column 4");
    // For a list that is too short, the error gives the count found and the count wanted, placed
    // at the closing bracket: column 5 in ["a"].
    EXPECT_EQ(read_outcome<RedeemResponse>(R"(["a"])"),
              "invalid length 1, expected struct RedeemResponse with 2 elements at line 1 column 5");
    EXPECT_EQ(read_outcome<AdminUser>(R"(["a",1])"),
              "invalid length 2, expected struct AdminUser with 3 elements at line 1 column 7");
}

TEST(SyncAnswerRead, AdminUsers) {
    // The first user has its keys out of struct order, the second is a positional list; both forms
    // may be mixed in one sequence.
    auto ok = read_doc<AdminUsersResponse>(
        R"({"users":[{"created_at":5,"is_admin":true,"username":"ann"},["bo",6,false]]})");
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->users.size(), 2u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(ok->users[0], (AdminUser{"ann", 5, true}));
    EXPECT_EQ(ok->users[1], (AdminUser{"bo", 6, false}));
    auto empty = read_doc<AdminUsersResponse>(R"({"users":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->users.empty());
    // A wrong container is reported at its opening brace, column 10, before its contents are
    // looked at.
    EXPECT_EQ(read_outcome<AdminUsersResponse>(R"({"users":{}})"),
              "invalid type: map, expected a sequence at line 1 column 10");
    EXPECT_EQ(read_outcome<AdminUsersResponse>(R"({"users":[{"username":"a","created_at":1,"is_admin":1}]})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 53");
    // No rounding takes place: a fraction is a type error for an integer field, reported at the
    // last digit of 1.5.
    EXPECT_EQ(read_outcome<AdminUsersResponse>(R"({"users":[{"username":"a","created_at":1.5,"is_admin":true}]})"),
              "invalid type: floating point `1.5`, expected i64 at line 1 column 42");
    auto otp = read_doc<OneTimePasswordResponse>(R"({"password":"pw","username":"u"})");
    ASSERT_TRUE(otp);
    EXPECT_EQ(otp->password, "pw");
    auto redeem = read_doc<RedeemResponse>(R"({"album_id":"a","scope":"album/a"})");
    ASSERT_TRUE(redeem);
    EXPECT_EQ(redeem->scope, "album/a");
}

TEST(SyncAnswerRead, PushResponse) {
    // Four ways a rejected entry may arrive: without current, with the reason as a one-key object
    // holding null, as a list, and with current ahead of the other keys. A null current reads the
    // same as a missing one. The list ["d-4","invalid"] stops after two elements and still reads,
    // because the third, current, is optional.
    const std::string text =
        R"({"accepted":[{"idem_key":"d-1","rev":7}],"rejected":[)"
        R"({"idem_key":"d-2","reason":"guard_failed"},)"
        R"({"idem_key":"d-3","reason":{"scope_closed":null},"current":null},)"
        R"(["d-4","invalid"],)"
        R"({"current":{"row":)" + kTag + R"(,"table":"tags"},"idem_key":"d-5","reason":"role_denied"}]})";
    auto p = read_doc<PushResponse>(text);
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->accepted.size(), 1u);
    EXPECT_EQ(p->accepted[0], (Accepted{"d-1", 7}));
    ASSERT_EQ(p->rejected.size(), 4u);
    EXPECT_EQ(p->rejected[0].reason, RejectReason::GuardFailed);
    EXPECT_FALSE(p->rejected[0].current);
    EXPECT_EQ(p->rejected[1].reason, RejectReason::ScopeClosed);
    EXPECT_FALSE(p->rejected[1].current);
    EXPECT_EQ(p->rejected[2].idem_key, "d-4");
    EXPECT_FALSE(p->rejected[2].current);
    ASSERT_TRUE(p->rejected[3].current);
    EXPECT_EQ(*p->rejected[3].current, Row(kTagRow));

    struct C {
        std::string text;
        std::string outcome;
    };
    // One element is too few because reason is required, though the message still counts all 3
    // fields. Variant names are case-sensitive, so "Invalid" is unknown, and the object form of a
    // reason takes nothing but null as its content. A number where the variant should start gives
    // the general "expected value" error.
    for (const auto& c : std::vector<C>{
             {R"(["d"])", "invalid length 1, expected struct Rejected with 3 elements at line 1 column 5"},
             {R"({"idem_key":"d","reason":{"scope_closed":1}})",
              "invalid type: integer `1`, expected unit at line 1 column 42"},
             {R"({"idem_key":"d","reason":"Invalid"})",
              "unknown variant `Invalid`, expected one of `guard_failed`, `role_denied`, `scope_closed`, `invalid` "
              "at line 1 column 34"},
             {R"({"idem_key":"d","reason":7})", "expected value at line 1 column 26"},
             {R"({"idem_key":"d","reason":{"invalid":null)", "EOF while parsing an object at line 1 column 40"},
             {R"({"idem_key":"d"})", "missing field `reason` at line 1 column 16"},
         }) {
        EXPECT_EQ(read_outcome<Rejected>(c.text), c.outcome) << c.text;
    }
    // A floating point literal is refused for rev even when its value is whole.
    EXPECT_EQ(read_outcome<Accepted>(R"({"idem_key":"d","rev":5.0})"),
              "invalid type: floating point `5.0`, expected i64 at line 1 column 25");
    EXPECT_EQ(read_outcome<PushResponse>(R"({"accepted":[]})"), "missing field `rejected` at line 1 column 15");
}

TEST(SyncAnswerRead, ChangesAndNotify) {
    // The two rows differ just in member order. In the first, row comes before table, so its
    // content has to be held until the table name tells which row type to build; both must come
    // out equal.
    const std::string server =
        R"({"high_rev":9,"rows":[{"row":)" + kTag + R"(,"table":"tags"},{"table":"tags","row":)" + kTag + "}]}";
    auto c = read_doc<ChangesResponse>(server);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->high_rev, 9);
    ASSERT_EQ(c->rows.size(), 2u);
    EXPECT_EQ(c->rows[0], c->rows[1]);
    // This number is 2^63, one more than an int64_t can hold. It is an integer of the wrong size,
    // so the message says "invalid value" and not "invalid type".
    EXPECT_EQ(read_outcome<ChangesResponse>(R"({"rows":[],"high_rev":9223372036854775808})"),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41");
    // Nesting deeper than the budget inside a buffered row of "rows".
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    // The brackets start at column 22, so column 145 is the 124th of them. Four containers are
    // already open around it (answer, rows list, entry, row), which makes it the 128th level, the
    // one refused.
    EXPECT_EQ(read_outcome<ChangesResponse>(R"({"rows":[{"row":{"x":)" + deep + R"(},"table":"tags"}],"high_rev":1})"),
              "recursion limit exceeded at line 1 column 145");
    // The same depth under an unknown key of the answer is passed over.
    EXPECT_EQ(read_outcome<ChangesResponse>(R"({"x":)" + deep + R"(,"rows":[],"high_rev":1})"), "ok");
    // A row error inside the list ends the read with that error.
    EXPECT_EQ(read_outcome<ChangesResponse>(R"({"rows":[{"table":"tags","row":{"id":"t"}}],"high_rev":1})"),
              "missing field `owner` at line 1 column 41");

    auto n = read_doc<NotifyResponse>(R"({"updated":[{"high_rev":4,"scope":"user/ann"},["album/x",2]]})");
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(n->updated.size(), 2u);
    EXPECT_EQ(n->updated[0], (ScopeCursor{"user/ann", 4}));
    EXPECT_EQ(n->updated[1], (ScopeCursor{"album/x", 2}));
    EXPECT_EQ(read_outcome<NotifyResponse>(R"({"updated":null})"),
              "invalid type: null, expected a sequence at line 1 column 15");
}

// Reads from a stream instead of a string, with a body of about 21 KB, so the parser is exercised
// on a long input. Each row carries its index in id and rev, so checking rev 299 on the last one
// shows that the order and the end of the list survived.
TEST(SyncAnswerRead, StreamFromIstream) {
    std::ostringstream body;
    body << R"({"rows":[)";
    for (int i = 0; i < 300; ++i) {
        if (i) body << ',';
        body << R"({"table":"tags","row":{"id":"t)" << i << R"(","owner":"ann","name":"n","rev":)" << i << "}}";
    }
    body << R"(],"high_rev":299})";
    std::istringstream in(body.str());
    json::IstreamSource src(in);
    auto c = json::from_json<ChangesResponse>(src);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->rows.size(), 300u);
    EXPECT_EQ(c->rows[299].get_if<TagRow>()->rev, 299);
}

// ---- requests (read by the server) ----

TEST(SyncRequestRead, ChangeAndPushRequest) {
    // A missing if_null reads as an empty list, and an empty list is left out again on writing. An
    // explicit null is not taken as missing; it is an error at the end of the null.
    auto ch = read_doc<Change>(R"({"idem_key":"d-1","row":{"table":"tags","row":)" + kTag + "}}");
    ASSERT_TRUE(ch) << ch.error().message();
    EXPECT_TRUE(ch->if_null.empty());
    EXPECT_EQ(json::to_json(*ch).find("if_null"), std::string::npos);
    EXPECT_EQ(read_outcome<Change>(R"({"idem_key":"d","row":{"table":"tags","row":)" + kTag + R"(},"if_null":null})"),
              "invalid type: null, expected a sequence at line 1 column 108");
    // Here the row itself is a list of table name and content, the positional form of the object
    // used above.
    auto guarded = read_doc<Change>(
        R"({"if_null":["thumb_hash","preview_hash"],"idem_key":"d","row":["tags",)" + kTag + "]}");
    ASSERT_TRUE(guarded) << guarded.error().message();
    EXPECT_EQ(guarded->if_null, (std::vector<std::string>{"thumb_hash", "preview_hash"}));

    // A missing schema reads as 0, which tells a request without a version from one that carries
    // kSyncSchemaVersion. The changes list has no such default: it may be empty but must be
    // present.
    auto push = read_doc<PushRequest>(R"({"scope":"user/ann","changes":[]})");
    ASSERT_TRUE(push);
    EXPECT_EQ(push->schema, 0);
    EXPECT_TRUE(push->changes.empty());
    EXPECT_EQ(read_outcome<PushRequest>(R"({"schema":1,"scope":"user/ann"})"),
              "missing field `changes` at line 1 column 31");
}

TEST(SyncRequestRead, ChangesRequest) {
    auto ok = read_doc<ChangesRequest>(R"({"scope":"user/ann","table":"item_tags","since_rev":3,"limit":500})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->schema, 0);
    EXPECT_EQ(ok->table, SyncTable::ItemTags);
    EXPECT_EQ(ok->limit, 500u);
    // A table name may also be a one-key object holding null, the same alternative form that a
    // reject reason accepts.
    auto obj = read_doc<ChangesRequest>(R"({"schema":1,"scope":"s","table":{"items":null},"since_rev":0,"limit":0})");
    ASSERT_TRUE(obj) << obj.error().message();
    EXPECT_EQ(obj->table, SyncTable::Items);
    // limit is an unsigned 32-bit number, tested just past both ends: -1, and 4294967296, which is
    // one above the maximum. Zero is accepted above.
    EXPECT_EQ(read_outcome<ChangesRequest>(R"({"scope":"s","table":"items","since_rev":0,"limit":-1})"),
              "invalid value: integer `-1`, expected u32 at line 1 column 53");
    EXPECT_EQ(read_outcome<ChangesRequest>(R"({"scope":"s","table":"items","since_rev":0,"limit":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 61");
    EXPECT_EQ(read_outcome<ChangesRequest>(R"({"scope":"s","table":"photos","since_rev":0,"limit":1})"),
              "unknown variant `photos`, expected one of `items`, `albums`, `album_items`, `tags`, `item_tags`, "
              "`activity` at line 1 column 29");
}

// ---- writing ----

TEST(SyncMessageWrite, GoldenPushRequest) {
    // The two changes cover both sides of each optional member: the first has no color, deleted_at
    // or if_null and must not write their keys, the second has all three. Keys follow struct
    // order, so a reordered member changes this text.
    PushRequest p;
    p.schema = kSyncSchemaVersion;
    p.scope = "user/ann";
    p.changes.push_back(Change{"dev-1", Row(kTagRow), {}});
    p.changes.push_back(Change{"dev-2", Row(TagRow{"t2", "ann", "x", "red", 4, 99}), {"thumb_hash"}});
    const std::string compact = json::to_json(p);
    EXPECT_EQ(compact,
              R"({"schema":1,"scope":"user/ann","changes":[{"idem_key":"dev-1","row":{"table":"tags","row":)"
              R"({"id":"t1","owner":"ann","name":"beach","rev":3}}},{"idem_key":"dev-2","row":{"table":"tags",)"
              R"("row":{"id":"t2","owner":"ann","name":"x","color":"red","rev":4,"deleted_at":99}},)"
              R"("if_null":["thumb_hash"]}]})");
    const std::string indented = json::to_json(p, json::Style::Indented);
    EXPECT_EQ(indented,
              "{\n"
              "  \"schema\": 1,\n"
              "  \"scope\": \"user/ann\",\n"
              "  \"changes\": [\n"
              "    {\n"
              "      \"idem_key\": \"dev-1\",\n"
              "      \"row\": {\n"
              "        \"table\": \"tags\",\n"
              "        \"row\": {\n"
              "          \"id\": \"t1\",\n"
              "          \"owner\": \"ann\",\n"
              "          \"name\": \"beach\",\n"
              "          \"rev\": 3\n"
              "        }\n"
              "      }\n"
              "    },\n"
              "    {\n"
              "      \"idem_key\": \"dev-2\",\n"
              "      \"row\": {\n"
              "        \"table\": \"tags\",\n"
              "        \"row\": {\n"
              "          \"id\": \"t2\",\n"
              "          \"owner\": \"ann\",\n"
              "          \"name\": \"x\",\n"
              "          \"color\": \"red\",\n"
              "          \"rev\": 4,\n"
              "          \"deleted_at\": 99\n"
              "        }\n"
              "      },\n"
              "      \"if_null\": [\n"
              "        \"thumb_hash\"\n"
              "      ]\n"
              "    }\n"
              "  ]\n"
              "}");
    // The string values in p contain no whitespace, so removing it from the indented text touches
    // just the layout.
    EXPECT_EQ(strip_ws(indented), compact);
    auto back = read_doc<PushRequest>(indented);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, p);
}

TEST(SyncMessageWrite, GoldenOtherMessages) {
    struct C {
        std::string name;
        std::string compact;
        std::string indented;
        std::string got_compact;
        std::string got_indented;
    };
    // Yields the compact text first and the indented text second; add below relies on that order
    // when it fills got_compact and got_indented.
    auto both = [](const auto& v) {
        return std::pair{json::to_json(v), json::to_json(v, json::Style::Indented)};
    };
    ChangesRequest cr{kSyncSchemaVersion, "album/a", SyncTable::AlbumItems, 12, 500};
    ChangesResponse cs{{Row(kTagRow)}, 3};
    ChangesResponse empty{{}, 0};
    PushResponse pr{{Accepted{"d-1", 7}}, {Rejected{"d-2", RejectReason::RoleDenied, Row(kTagRow)},
                                            Rejected{"d-3", RejectReason::Invalid, std::nullopt}}};
    NotifyResponse nr{{ScopeCursor{"user/ann", 4}}};
    std::vector<C> cases;
    auto add = [&](std::string name, std::string compact, std::string indented, std::pair<std::string, std::string> got) {
        cases.push_back(C{std::move(name), std::move(compact), std::move(indented), got.first, got.second});
    };
    add("ChangesRequest",
        R"({"schema":1,"scope":"album/a","table":"album_items","since_rev":12,"limit":500})",
        "{\n  \"schema\": 1,\n  \"scope\": \"album/a\",\n  \"table\": \"album_items\",\n  \"since_rev\": 12,\n"
        "  \"limit\": 500\n}",
        both(cr));
    add("ChangesResponse",
        R"({"rows":[{"table":"tags","row":{"id":"t1","owner":"ann","name":"beach","rev":3}}],"high_rev":3})",
        "{\n  \"rows\": [\n    {\n      \"table\": \"tags\",\n      \"row\": {\n        \"id\": \"t1\",\n"
        "        \"owner\": \"ann\",\n        \"name\": \"beach\",\n        \"rev\": 3\n      }\n    }\n  ],\n"
        "  \"high_rev\": 3\n}",
        both(cs));
    // An empty list stays as [] on one line in indented style, with no line break between the
    // brackets.
    add("empty ChangesResponse", R"({"rows":[],"high_rev":0})", "{\n  \"rows\": [],\n  \"high_rev\": 0\n}", both(empty));
    add("PushResponse",
        R"({"accepted":[{"idem_key":"d-1","rev":7}],"rejected":[{"idem_key":"d-2","reason":"role_denied",)"
        R"("current":{"table":"tags","row":{"id":"t1","owner":"ann","name":"beach","rev":3}}},)"
        R"({"idem_key":"d-3","reason":"invalid"}]})",
        "{\n  \"accepted\": [\n    {\n      \"idem_key\": \"d-1\",\n      \"rev\": 7\n    }\n  ],\n"
        "  \"rejected\": [\n    {\n      \"idem_key\": \"d-2\",\n      \"reason\": \"role_denied\",\n"
        "      \"current\": {\n        \"table\": \"tags\",\n        \"row\": {\n          \"id\": \"t1\",\n"
        "          \"owner\": \"ann\",\n          \"name\": \"beach\",\n          \"rev\": 3\n        }\n      }\n"
        "    },\n    {\n      \"idem_key\": \"d-3\",\n      \"reason\": \"invalid\"\n    }\n  ]\n}",
        both(pr));
    add("NotifyResponse", R"({"updated":[{"scope":"user/ann","high_rev":4}]})",
        "{\n  \"updated\": [\n    {\n      \"scope\": \"user/ann\",\n      \"high_rev\": 4\n    }\n  ]\n}", both(nr));
    add("AdminUsersResponse", R"({"users":[{"username":"ann","created_at":5,"is_admin":true}]})",
        "{\n  \"users\": [\n    {\n      \"username\": \"ann\",\n      \"created_at\": 5,\n      \"is_admin\": true\n"
        "    }\n  ]\n}",
        both(AdminUsersResponse{{AdminUser{"ann", 5, true}}}));
    add("LoginResponse", R"({"token":"tok"})", "{\n  \"token\": \"tok\"\n}", both(LoginResponse{"tok"}));
    add("RedeemResponse", R"({"album_id":"a","scope":"album/a"})",
        "{\n  \"album_id\": \"a\",\n  \"scope\": \"album/a\"\n}", both(RedeemResponse{"a", "album/a"}));
    add("OneTimePasswordResponse", R"({"username":"u","password":"p"})",
        "{\n  \"username\": \"u\",\n  \"password\": \"p\"\n}", both(OneTimePasswordResponse{"u", "p"}));
    for (const auto& c : cases) {
        EXPECT_EQ(c.got_compact, c.compact) << c.name;
        EXPECT_EQ(c.got_indented, c.indented) << c.name;
    }
    // Round trips.
    EXPECT_EQ(read_doc<ChangesRequest>(json::to_json(cr)).value(), cr);
    EXPECT_EQ(read_doc<ChangesResponse>(json::to_json(cs, json::Style::Indented)).value(), cs);
    EXPECT_EQ(read_doc<PushResponse>(json::to_json(pr)).value(), pr);
    EXPECT_EQ(read_doc<NotifyResponse>(json::to_json(nr)).value(), nr);
}

// to_value() output is in byte order at every level, unlike the struct order written above:
// high_rev comes before rows, row before table, name before owner.
TEST(SyncMessageWrite, ServerValueFormsSortKeys) {
    EXPECT_EQ(json::to_json(AdminUser{"ann", 5, true}.to_value()), R"({"created_at":5,"is_admin":true,"username":"ann"})");
    EXPECT_EQ(json::to_json(OneTimePasswordResponse{"u", "p"}.to_value()), R"({"password":"p","username":"u"})");
    EXPECT_EQ(json::to_json(ScopeCursor{"s", 1}.to_value()), R"({"high_rev":1,"scope":"s"})");
    const ChangesResponse cs{{Row(kTagRow)}, 3};
    const std::string text = json::to_json(cs.to_value());
    EXPECT_EQ(text, R"({"high_rev":3,"rows":[{"row":{"id":"t1","name":"beach","owner":"ann","rev":3},"table":"tags"}]})");
    // Sorting puts row ahead of table, so reading this text back takes the path where the row
    // arrives before its type is known.
    EXPECT_EQ(read_doc<ChangesResponse>(text).value(), cs);
    const Rejected rj{"k", RejectReason::GuardFailed, std::nullopt};
    EXPECT_EQ(json::to_json(rj.to_value()), R"({"idem_key":"k","reason":"guard_failed"})");
}

// ---- outbox helpers ----

struct Entry {
    std::int64_t seq_local;
    std::string scope;
    Row row;
    std::vector<std::string> if_null;
    std::string idem_key;
    std::int64_t attempts;
};

TEST(SyncOutboxJson, ChangesForBatchKeepsOrderAndValues) {
    // The batch is not const, so nothing but the check on batch[1] below would reveal strings
    // being moved out of it.
    std::vector<Entry> batch = {
        {1, "user/ann", Row(kTagRow), {}, "dev-1", 0},
        {2, "user/ann", Row(TagRow{"t2", "ann", "n", std::nullopt, 0, std::nullopt}), {"thumb_hash"}, "dev-2", 3},
    };
    const auto changes = changes_for_batch(batch);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], (Change{"dev-1", Row(kTagRow), {}}));
    EXPECT_EQ(changes[1].idem_key, "dev-2");
    EXPECT_EQ(changes[1].if_null, std::vector<std::string>{"thumb_hash"});
    EXPECT_EQ(batch[1].idem_key, "dev-2");  // entries left as they are
    EXPECT_TRUE(changes_for_batch(std::vector<Entry>{}).empty());
}

TEST(SyncOutboxJson, StoredIfNullLists) {
    // An absent list and an empty one both read as empty, and surrounding whitespace is allowed.
    EXPECT_TRUE(read_if_null_list(std::nullopt).value().empty());
    EXPECT_TRUE(read_if_null_list("[]").value().empty());
    EXPECT_TRUE(read_if_null_list(" [ ] \n").value().empty());
    EXPECT_EQ(read_if_null_list(R"(["thumb_hash","preview_hash"])").value(),
              (std::vector<std::string>{"thumb_hash", "preview_hash"}));
    // The whole text must be a single list: after ["a"] the x at column 7 is refused, and so is a
    // second list that follows directly at column 6.
    EXPECT_EQ(outcome(read_if_null_list(R"(["a"] x)")), "trailing characters at line 1 column 7");
    EXPECT_EQ(outcome(read_if_null_list(R"(["a"][])")), "trailing characters at line 1 column 6");
    EXPECT_EQ(outcome(read_if_null_list(R"([1])")), "invalid type: integer `1`, expected a string at line 1 column 2");
    EXPECT_EQ(outcome(read_if_null_list(R"({})")), "invalid type: map, expected a sequence at line 1 column 1");
    // The reverse direction stores an empty list as nullopt, not as "[]", which read_if_null_list
    // turns back into an empty list.
    EXPECT_EQ(if_null_text({}), std::nullopt);
    EXPECT_EQ(if_null_text({"thumb_hash", "preview_hash"}), R"(["thumb_hash","preview_hash"])");
}

// The caption holds a real line break, which must be written as an escape for the text to stay on
// one line. None of the values set here contains a space, so a space found in the text could come
// just from layout. Reading it back must restore the line break.
TEST(SyncOutboxJson, RowTextIsOneCompactLine) {
    ItemRow r;
    r.id = "i";
    r.owner = "o";
    r.scope = "user/o";
    r.placehash = "p";
    r.orig_hash = "h";
    r.caption = "two\nlines";
    const std::string text = json::to_json(Row(r));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(Row::from_text(text).value(), Row(r));
}

}  // namespace
}  // namespace pixoraserver_types
