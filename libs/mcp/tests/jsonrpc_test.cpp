/*
 * Checks JSON-RPC messages in both directions, down to the exact text. On the serving side
 * parse_request turns a body into a request, a notification or a ready error response, and the
 * builders write answers. On the client side from_json reads records and to_json writes them. The
 * two readers differ on purpose in these tables: parse_request lets the last of repeated keys win
 * and checks the version text, while from_json rejects a record's repeated fields and accepts
 * another version text. Rows compare whole messages, so a changed wording, column or check order
 * shows up as a failure.
 */
#include <gtest/gtest.h>

#include <set>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"

namespace {

using namespace mcp::protocol;
using mcp::jsonrpc::IncomingNotification;
using mcp::jsonrpc::IncomingRequest;
using mcp::jsonrpc::parse_request;

// Reads test input with sorted keys, the last of repeated keys winning, so that text written from
// it is predictable. Bad input marks the test as failed but does not stop it: the caller goes on
// with a null Value.
Value parse(std::string_view text) {
    auto v = json::parse(text, json::ObjectKeys::SortedLastWins);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

// ---- parse_request ----

TEST(ParseRequest, ErrorResponsesEchoTheRightIdWithTheRightText) {
    // The rows fix the order of the checks after parsing: object, then version, then method, then
    // the kind of the id. A body with two faults reports the earlier one, so id true with version
    // "1.0" gets the version text and id [1] with a null method gets the missing-method text.
    const std::string batch = "Invalid request: expected a JSON-RPC object (batching is not supported)";
    const std::string version = "Invalid request: jsonrpc must be \"2.0\"";
    const std::string missing = "Invalid request: missing method";
    const std::string bad_id = "Invalid request: id must be a string or number";
    struct Case {
        std::string body;
        int code;
        // The id is echoed as it came, even true or [1], when an earlier check fails. Only when
        // the id itself is the fault does the answer carry null, as it does when the body is no
        // object or cannot be parsed.
        std::string id;       // the echoed id as JSON text
        std::string message;  // exact, or the beginning for parse errors
    } cases[] = {
        {"", -32700, "null", "Parse error: EOF while parsing a value at line 1 column 0"},
        {" \n\t ", -32700, "null", "Parse error: EOF while parsing a value at line 2 column 2"},
        {R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"b"})", -32700, "null",
         "Parse error: trailing characters at line 1 column 32"},
        {R"({"jsonrpc":"2.0",})", -32700, "null", "Parse error: trailing comma at line 1 column 18"},
        {"[]", -32600, "null", batch},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, "null", batch},
        {R"("x")", -32600, "null", batch},
        {"null", -32600, "null", batch},
        {"5", -32600, "null", batch},
        {"true", -32600, "null", batch},
        {R"({"id":7,"method":"ping"})", -32600, "7", version},
        {R"({"jsonrpc":"1.0","id":7,"method":"ping"})", -32600, "7", version},
        {R"({"jsonrpc":2,"id":7,"method":"ping"})", -32600, "7", version},
        {R"({"jsonrpc":2.0,"id":7,"method":"ping"})", -32600, "7", version},
        {R"({"jsonrpc":" 2.0","id":7,"method":"ping"})", -32600, "7", version},
        {R"({"jsonrpc":"1.0","id":true,"method":"ping"})", -32600, "true", version},
        {R"({"jsonrpc":"1.0","method":"ping"})", -32600, "null", version},
        {R"({"jsonrpc":"2.0","id":"a"})", -32600, "\"a\"", missing},
        {R"({"jsonrpc":"2.0","id":"a","method":5})", -32600, "\"a\"", missing},
        {R"({"jsonrpc":"2.0","id":[1],"method":null})", -32600, "[1]", missing},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", -32600, "null", bad_id},
        {R"({"jsonrpc":"2.0","id":[],"method":"ping"})", -32600, "null", bad_id},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, "null", bad_id},
        {R"({"JSONRPC":"2.0","id":1,"method":"ping"})", -32600, "1", version},
    };
    for (const auto& c : cases) {
        auto got = parse_request(c.body);
        // An accepted body has no error to read, so the test must stop here before error() is
        // used.
        ASSERT_FALSE(got) << c.body;
        const JsonRpcResponse& r = got.error();
        EXPECT_EQ(r.jsonrpc, "2.0");
        // A response carries either a result or an error; a rejected body must leave the result
        // absent, not null.
        EXPECT_FALSE(r.result);
        ASSERT_TRUE(r.error) << c.body;
        EXPECT_EQ(r.error->code, c.code) << c.body;
        EXPECT_EQ(r.error->message, c.message) << c.body;
        EXPECT_FALSE(r.error->data);
        // Comparing JSON text keeps kinds apart: the number 7 is written 7, the string "7" keeps
        // its quotes.
        EXPECT_EQ(json::to_json(r.id), c.id) << c.body;
    }
}

// An id member that is present and not null makes a message a request; with no id, or a null one,
// it is a notification. An empty method name is still a name, and unknown members such as "extra"
// are ignored.
TEST(ParseRequest, RequestsAndNotifications) {
    struct Case {
        std::string body;
        bool request;
        // Left empty for notifications, whose branch below does not look at it.
        std::string id;      // JSON text of the id (requests)
        std::string method;
        // No JSON text is empty, so "" can stand for an absent member while "null" means one that
        // was present with the value null.
        std::string params;  // JSON text, or "" when absent
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1", "ping", ""},
        {R"({"jsonrpc":"2.0","id":"abc","method":"tools/list","params":{}})", true, "\"abc\"", "tools/list", "{}"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", true, "1.5", "x", ""},
        {R"({"jsonrpc":"2.0","id":-3,"method":"x"})", true, "-3", "x", ""},
        {R"({"jsonrpc":"2.0","id":1,"method":"","params":null})", true, "1", "", "null"},
        {R"({"jsonrpc":"2.0","id":null,"method":"notifications/initialized"})", false, "", "notifications/initialized",
         ""},
        {R"({"jsonrpc":"2.0","method":"n","params":null})", false, "", "n", "null"},
        {R"({"method":"m","jsonrpc":"2.0","extra":[1,{"x":2}],"id":"q"})", true, "\"q\"", "m", ""},
        // A repeated key keeps its last value, at any depth; objects come out sorted.
        {R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1,"id":2,"method":"a","method":"b",
             "params":{"z":1,"a":{"k":1,"k":2},"z":3}})",
         true, "2", "b", R"({"a":{"k":2},"z":3})"},
    };
    for (const auto& c : cases) {
        auto got = parse_request(c.body);
        // The streamed part runs only when the assertion fails, which is the one time error() may
        // be read.
        ASSERT_TRUE(got) << c.body << " -> " << got.error().to_json();
        std::optional<Value> params;
        if (c.request) {
            // get_if yields null when the variant holds the other kind, so a misclassified message
            // fails the assertion instead of throwing.
            auto* r = std::get_if<IncomingRequest>(&*got);
            ASSERT_NE(r, nullptr) << c.body;
            EXPECT_EQ(json::to_json(r->id), c.id);
            EXPECT_EQ(r->method, c.method);
            params = r->params;
        } else {
            auto* n = std::get_if<IncomingNotification>(&*got);
            ASSERT_NE(n, nullptr) << c.body;
            EXPECT_EQ(n->method, c.method);
            params = n->params;
        }
        // Absent and null params must stay distinct: an empty optional becomes "", an optional
        // holding a null Value becomes "null". In the repeated-key row, z is 1 and then 3 and k is
        // 1 and then 2, which leaves {"a":{"k":2},"z":3}.
        EXPECT_EQ(params ? json::to_json(*params) : std::string(), c.params) << c.body;
    }
    // The id keeps its kind: a number stays a number, a string a string.
    auto num = parse_request(R"({"jsonrpc":"2.0","id":1.5,"method":"x"})");
    // std::get throws if the message was taken for a notification, which also fails the test.
    EXPECT_TRUE(std::get<IncomingRequest>(*num).id.is_number());
    auto str = parse_request(R"({"jsonrpc":"2.0","id":"7","method":"x"})");
    EXPECT_TRUE(std::get<IncomingRequest>(*str).id.is_string());
}

// Builder output has its keys in alphabetical order at both levels: error, id, jsonrpc, and inside
// the error code before message. Absent members such as data are left out, while a null result or
// a null id is written.
TEST(ResponseBuilders, WriteSortedObjects) {
    using namespace mcp::jsonrpc;
    EXPECT_EQ(success_response(Value(1), Value(json::Object{})).to_json(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(success_response(Value("a"), Value()).to_json(), R"({"id":"a","jsonrpc":"2.0","result":null})");
    // A default Value is null, the id to answer with when the request's own id is not known.
    EXPECT_EQ(error_response(Value(), -32602, "bad").to_json(),
              R"({"error":{"code":-32602,"message":"bad"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(method_not_found(Value(1.5), "foo").to_json(),
              R"({"error":{"code":-32601,"message":"Method not found: foo"},"id":1.5,"jsonrpc":"2.0"})");
}

// ---- the client's records read from text ----

TEST(JsonRpcResponseRead, ObjectAndArrayForms) {
    // The reader takes an object or an array whose elements stand for the fields in order. An
    // object may leave out result and error and may carry unknown members. An array must have
    // exactly four elements, so an absent result or error is given there as null. The id must be a
    // string, and the version text is not compared.
    struct Case {
        std::string text;
        // Columns point at the last character read. In the row with two ids the second key covers
        // characters 27 to 30, hence column 30. The code rows test both ends of the 32-bit range:
        // 2147483647 passes and 2147483648 is refused.
        std::string outcome;  // "ok" or the whole error message
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":"x","result":{}})", "ok"},
        {R"({"jsonrpc":"2.0","id":"x","result":null})", "ok"},
        {R"({"jsonrpc":"2.0","id":"x"})", "ok"},
        {R"({"jsonrpc":"1.0","id":"x","result":1,"error":{"code":1,"message":"m"}})", "ok"},
        {R"({"id":"x","jsonrpc":"2.0","other":[1,2,{"a":null}],"result":5})", "ok"},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})",
         "invalid type: integer `1`, expected a string at line 1 column 23"},
        {R"({"jsonrpc":"2.0","id":null,"result":{}})",
         "invalid type: null, expected a string at line 1 column 26"},
        {R"({"id":"x","result":{}})", "missing field `jsonrpc` at line 1 column 22"},
        {R"({"jsonrpc":"2.0","id":"x","id":"y"})", "duplicate field `id` at line 1 column 30"},
        {R"({"jsonrpc":"2.0","id":"x","result":1,"result":2})", "duplicate field `result` at line 1 column 45"},
        {R"(["2.0","x",{},null])", "ok"},
        {R"(["2.0","x",null,{"code":-1,"message":"m","data":null}])", "ok"},
        {R"(["2.0","x",null,[-1,"m",null]])", "ok"},
        {R"(["2.0","x"])", "invalid length 2, expected struct JsonRpcResponse with 4 elements at line 1 column 11"},
        {R"(["2.0","x",{}])", "invalid length 3, expected struct JsonRpcResponse with 4 elements at line 1 column 14"},
        {R"(["2.0","x",{},null,1])", "trailing characters at line 1 column 20"},
        {R"("x")", "invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3"},
        {R"({"jsonrpc":"2.0","id":"x"} x)", "trailing characters at line 1 column 28"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":2147483647,"message":"m"}})", "ok"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":-2147483648,"message":"m"}})", "ok"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":2147483648,"message":"m"}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 52"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":1.5,"message":"m"}})",
         "invalid type: floating point `1.5`, expected i32 at line 1 column 45"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":1}})", "missing field `message` at line 1 column 44"},
        {R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"code":2,"message":"m"}})",
         "duplicate field `code` at line 1 column 50"},
        {R"({"jsonrpc":"2.0","id":"x","error":[1]})",
         "invalid length 1, expected struct JsonRpcError with 3 elements at line 1 column 37"},
    };
    for (const auto& c : cases) {
        auto got = JsonRpcResponse::from_json(c.text);
        EXPECT_EQ(got ? std::string("ok") : got.error().message(), c.outcome) << c.text;
    }

    // Repeated keys are an error only among the record's own fields. Inside the free-form result
    // the last one wins and keys are sorted, so b is 1 and then 3 and the text is {"a":2,"b":3}.
    auto arr = JsonRpcResponse::from_json(R"(["2.0","x",{"b":1,"a":2,"b":3},null])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->id, Value("x"));
    EXPECT_EQ(json::to_json(*arr->result), R"({"a":2,"b":3})");
    // The null in fourth place reads as no error.
    EXPECT_FALSE(arr->error);
    auto err = JsonRpcResponse::from_json(R"({"jsonrpc":"2.0","id":"x","result":null,"error":{"code":-32601,"message":"no","data":[1]}})");
    ASSERT_TRUE(err);
    // A null result reads as absent, so a reader cannot tell it from a missing member.
    EXPECT_FALSE(err->result);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(err->error, (JsonRpcError{-32601, "no", Value(Value::Array{Value(1)})}));
}

// Same reading rules as for responses, with three fields: the array form needs all three, the
// version text may be anything, and a repeated method is an error at the end of its second key.
TEST(JsonRpcNotificationRead, Forms) {
    struct Case {
        std::string text;
        std::string outcome;
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"p":1}})", "ok"},
        {R"({"jsonrpc":"x","method":"m"})", "ok"},
        {R"({"jsonrpc":"2.0","method":"m","params":null})", "ok"},
        {R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
        {R"({"jsonrpc":"2.0","method":"m","method":"n"})", "duplicate field `method` at line 1 column 38"},
        {R"(["2.0","m",null])", "ok"},
        {R"(["2.0","m"])", "invalid length 2, expected struct JsonRpcNotification with 3 elements at line 1 column 11"},
        {"1", "invalid type: integer `1`, expected struct JsonRpcNotification at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto got = JsonRpcNotification::from_json(c.text);
        EXPECT_EQ(got ? std::string("ok") : got.error().message(), c.outcome) << c.text;
    }
    // Null params become absent here, whereas parse_request keeps them as a null value.
    auto n = JsonRpcNotification::from_json(R"({"jsonrpc":"2.0","method":"m","params":null})");
    EXPECT_FALSE(n->params);
}

// ---- writing ----

TEST(JsonRpcWrite, RequestKeepsRecordOrderAndNotificationLeavesOutParams) {
    // The record's own members keep the order jsonrpc, id, method, params. Only the params are
    // sorted, because the parse helper sorted them. The id is fresh on each run, so the expected
    // text is put together around r.id.
    JsonRpcRequest r = JsonRpcRequest::create("tools/call", parse(R"({"name":"x","arguments":{"b":1,"a":2}})"));
    EXPECT_EQ(r.to_json(), R"({"jsonrpc":"2.0","id":")" + r.id +
                               R"(","method":"tools/call","params":{"arguments":{"a":2,"b":1},"name":"x"}})");
    JsonRpcRequest bare = JsonRpcRequest::create("ping", std::nullopt);
    EXPECT_EQ(bare.to_json(), R"({"jsonrpc":"2.0","id":")" + bare.id + R"(","method":"ping"})");
    EXPECT_EQ(JsonRpcNotification::create("notifications/initialized", std::nullopt).to_json(),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // An optional holding a null Value is present and gets written; only std::nullopt leaves the
    // member out.
    EXPECT_EQ(JsonRpcNotification::create("n", Value()).to_json(), R"({"jsonrpc":"2.0","method":"n","params":null})");
}

// A version 4 UUID in text form has 36 characters in groups of 8, 4, 4, 4 and 12. With hyphens at
// indexes 8 and 13, the version digit sits at index 14.
TEST(JsonRpcWrite, EveryRequestHasAFreshVersion4Id) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        const std::string id = JsonRpcRequest::create("ping", std::nullopt).id;
        // The length is asserted first, because the checks below index into the string.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_EQ(id.substr(14, 1), "4");
        // insert reports false in second when the id was already in the set, so one repeat among
        // the 50 fails.
        EXPECT_TRUE(ids.insert(id).second);
    }
}

// What one side writes the other must read back as an equal record. The writer sorts the members
// and the object reader does not depend on their order. The result used is an object, since a null
// one would come back as absent.
TEST(JsonRpcWrite, ResponseRoundTripsThroughTheClientReader) {
    auto ok = JsonRpcResponse::success("id-1", parse(R"({"tools":[]})"));
    auto back = JsonRpcResponse::from_json(ok.to_json());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ok);
    auto bad = JsonRpcResponse::failure("id-2", JsonRpcError{-32602, "bad", parse("[1]")});
    EXPECT_EQ(bad.to_json(), R"({"error":{"code":-32602,"data":[1],"message":"bad"},"id":"id-2","jsonrpc":"2.0"})");
    EXPECT_EQ(*JsonRpcResponse::from_json(bad.to_json()), bad);
}

}  // namespace
