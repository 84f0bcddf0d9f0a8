// Reading the API's request bodies and writing its answer bodies.

#include <gtest/gtest.h>

#include <string>

#include <json/writer.hpp>
#include <pixoraserver_types/api.hpp>

#include "pixoraserver_server/responses.hpp"

namespace types = pixoraserver_types;
using types::LoginRequest;

namespace {

// The reader's message, or "" when the body reads.
template <class T>
std::string read_error(const std::string& body) {
    // T can't be deduced from the argument, so each caller names the request type whose reader it
    // wants to run.
    auto v = types::read_request_body<T>(body);
    return v ? std::string() : v.error().message();
}

// Builds a RegisterFinishRequest body nested to the given depth. The deep value goes either into
// credential, which the reader reads, or into extra, a member the request doesn't have and the
// reader skips.
std::string nested(int levels, bool skipped) {
    // `levels` counts the body itself: the credential object is level 2.
    std::string inner;
    // The body and the object around "a" take two levels, so levels - 2 arrays remain. For 4
    // levels, inner is "[[]]".
    for (int i = 0; i < levels - 2; ++i) inner += "[";
    for (int i = 0; i < levels - 2; ++i) inner += "]";
    // With two levels or fewer inner is empty, and {"a":} would not be valid JSON, so a plain {}
    // stands in.
    const std::string deep = levels > 2 ? "{\"a\":" + inner + "}" : "{}";
    if (skipped) return R"({"session":"s","credential":{},"extra":)" + deep + "}";
    return R"({"session":"s","credential":)" + deep + "}";
}

}  // namespace

TEST(Bodies, LoginRequestForms) {
    struct Case {
        std::string body;
        std::string error;  // prefix of the reader's message; empty: reads
    };
    // Positions in the expected messages count characters from 1 and point at the closing bracket:
    // the object without device_name is 31 characters long, the two-element array 9. Entries
    // without a position match on the start of the message alone.
    const Case cases[] = {
        {R"({"username":"a","password":"p","device_name":"d"})", ""},
        {R"({"device_name":"d","password":"p","username":"a"})", ""},
        {R"({"username":"a","password":"p","device_name":"d","remember":{"x":[1,2,{}]}})", ""},
        {R"(["a","p","d"])", ""},
        {"{\"username\":\"a\",\"password\":\"p\",\"device_name\":\"d\"}\n", ""},
        {" \t\r\n[\"a\",\"p\",\"d\"] \n", ""},
        {R"({"username":"a","password":"p"})", "missing field `device_name` at line 1 column 31"},
        {R"({"username":"a","username":"a","password":"p","device_name":"d"})", "duplicate field `username`"},
        {R"(["a","p"])", "invalid length 2, expected struct LoginRequest with 3 elements at line 1 column 9"},
        {R"(["a","p","d","e"])", "trailing characters"},
        {R"(["a","p","d",])", "trailing comma"},
        {R"({"username":"a","password":"p","device_name":"d"} {})", "trailing characters at line 1 column"},
        {R"({"username":"a","password":"p","device_name":"d"}{"username":"b"})", "trailing characters"},
        {R"("a")", "invalid type: string \"a\", expected struct LoginRequest"},
        {"null", "invalid type: null, expected struct LoginRequest"},
        {"17", "invalid type: integer `17`, expected struct LoginRequest"},
        {R"({"username":1,"password":"p","device_name":"d"})", "invalid type: integer `1`, expected a string"},
        {R"({"username":null,"password":"p","device_name":"d"})", "invalid type: null, expected a string"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        const auto err = read_error<LoginRequest>(c.body);
        // Every string starts with the empty prefix, so a case that should read needs an exact
        // comparison; starts_with would let any error pass.
        if (c.error.empty())
            EXPECT_EQ(err, "") << c.body;
        else
            EXPECT_TRUE(err.starts_with(c.error)) << c.body << " gave " << err;
    }
    // The table only shows that the array form reads. This checks that each element lands in the
    // right member by position.
    auto v = types::read_request_body<LoginRequest>(R"(["alice","pw","laptop"])");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (LoginRequest{"alice", "pw", "laptop"}));
}

TEST(Bodies, ArrayFormNeedsEveryMemberEvenOptionalOnes) {
    EXPECT_TRUE(read_error<types::BeginRequest>("[]").starts_with(
        "invalid length 0, expected struct BeginRequest with 1 element at"));
    // label and name are optional in the object form but the array must still give them.
    EXPECT_TRUE(read_error<types::RegisterFinishRequest>(R"(["s",{}])").starts_with(
        "invalid length 2, expected struct RegisterFinishRequest with 4 elements"));
    // A null fills the place of label, so the array has its four elements and reads.
    EXPECT_EQ(read_error<types::RegisterFinishRequest>(R"(["s",{},null,"n"])"), "");
    auto v = types::read_request_body<types::RegisterFinishRequest>(R"({"session":"s","credential":{"id":"x"}})");
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->label);
    EXPECT_FALSE(v->name);
    // The request itself may come as an array, but its credential may not: it has to be an object.
    EXPECT_TRUE(read_error<types::RegisterFinishRequest>(R"({"session":"s","credential":[]})")
                    .starts_with("invalid type: sequence, expected a map"));
}

TEST(Bodies, NestingLimitCountsOnlyReadValues) {
    // 127 levels are the body, the credential object and 125 arrays, the deepest that still reads.
    // One more array makes 128 and is refused.
    EXPECT_EQ(read_error<types::RegisterFinishRequest>(nested(127, false)), "");
    EXPECT_TRUE(read_error<types::RegisterFinishRequest>(nested(128, false)).starts_with("recursion limit exceeded"));
    // A skipped member is not bound by the limit.
    EXPECT_EQ(read_error<types::RegisterFinishRequest>(nested(400, true)), "");
}

TEST(Bodies, InviteBodyRoleAbsentForms) {
    // An empty body counts as no role here, while the login reader answers the same input with an
    // EOF error.
    for (std::string body : {R"({"role":null})", "{}", ""}) {
        auto v = types::read_invite_body(body);
        ASSERT_TRUE(v) << body;
        EXPECT_FALSE(v->role) << body;
    }
    // The role comes back as sent, capital letter included.
    auto v = types::read_invite_body(R"({"role":"Owner"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->role, "Owner");
}

TEST(Bodies, AnswerShapes) {
    // Members without a value are left out, not written as null. The rest keep the order status,
    // username, token, message.
    EXPECT_EQ(json::to_json(types::PollResponse{"pending", {}, {}, {}}), R"({"status":"pending"})");
    EXPECT_EQ(json::to_json(types::PollResponse{"error", {}, {}, std::string("boom")}),
              R"({"status":"error","message":"boom"})");
    EXPECT_EQ(json::to_json(types::PollResponse{"done", std::string("bob"), std::string("t"), {}}),
              R"({"status":"done","username":"bob","token":"t"})");
    EXPECT_EQ(json::to_json(types::SessionMetaResponse{"login", {}}), R"({"mode":"login"})");

    // Runs a value through json_response and takes the bytes out of the response, so the checks
    // below see the body a handler would send.
    const auto body = [](const json::Value& v) {
        auto r = pixoraserver::server::json_response(pixoraserver::server::status(200), v);
        return std::move(r.body).into_bytes().value();
    };
    // Going through to_value, the keys come out in alphabetical order, not in the order of the
    // initializer: username is given first here but written last.
    EXPECT_EQ(body(types::AdminUser{"zed", 1700000000, true}.to_value()),
              R"({"created_at":1700000000,"is_admin":true,"username":"zed"})");
    EXPECT_EQ(body(types::OneTimePasswordResponse{"u", "p"}.to_value()), R"({"password":"p","username":"u"})");
    // The error code is written as a lower-case name with underscores, so RateLimited becomes
    // rate_limited.
    EXPECT_EQ(body(types::ApiError{types::ErrorCode::RateLimited, "m"}.to_value()),
              R"({"code":"rate_limited","message":"m"})");
}
