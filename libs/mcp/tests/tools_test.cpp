/*
 * Checks how tool, prompt and resource messages are turned from JSON into structs and back. The
 * reader tables go through check_reader, which parses each text and compares the reader's error,
 * or "ok", with the expected string, so the wording of errors is part of what is fixed here.
 * Messages may come as objects or as positional arrays, and the two forms differ in which fields
 * may be left out. The writer checks compare whole JSON strings, which works because keys come out
 * sorted and absent optional fields are omitted.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace mcp::protocol;
using mcp::testing::check_reader;
using mcp::testing::value;

TEST(ToolMessagesRead, Tables) {
    // A missing "nextCursor" is fine in an object, but the array form must give its place, if only
    // as null: [[]] fails and [[],null] passes. An error inside one tool fails the whole list, and
    // its text is passed on without saying which entry it was.
    check_reader(tool_list_response_from_json,
                 {
                     {R"({"tools":[]})", "ok"},
                     {R"({"tools":[],"nextCursor":null})", "ok"},
                     {R"({"nextCursor":"x"})", "missing field `tools`"},
                     {R"({"tools":{}})", "invalid type: map, expected a sequence"},
                     {R"({"tools":[{"name":"a","inputSchema":{}},{"name":2}]})",
                      "invalid type: integer `2`, expected a string"},
                     {R"([[]])", "invalid length 1, expected struct ToolListResponse with 2 elements"},
                     {R"([[],null])", "ok"},
                     {R"([[],null,1])", "invalid length 3, expected fewer elements in array"},
                 });
    // The number in a too-short error is the position of the first place that can't be left out,
    // not always the array's length. ["a"] has one element, yet place 1 may be missing and place 2
    // may not, so it reports 2, just as ["a",null] does. Places 4 and 5 may be missing again, so
    // four elements are enough. In the object form a null "inputSchema" counts as present; leaving
    // it out is an error.
    check_reader(tool_from_json,
                 {
                     {R"({"name":"a"})", "missing field `inputSchema`"},
                     {R"({"name":"a","inputSchema":null})", "ok"},
                     {R"({"name":1,"inputSchema":{}})", "invalid type: integer `1`, expected a string"},
                     {R"({"inputSchema":{}})", "missing field `name`"},
                     {R"(["a",null,null,{}])", "ok"},
                     {R"([])", "invalid length 0, expected struct Tool with 6 elements"},
                     {R"(["a"])", "invalid length 2, expected struct Tool with 6 elements"},
                     {R"(["a",null])", "invalid length 2, expected struct Tool with 6 elements"},
                     {R"(["a",null,null])", "invalid length 3, expected struct Tool with 6 elements"},
                     {R"(["a",null,null,{},null,null])", "ok"},
                     {R"(["a",null,null,{},null,null,null])", "invalid length 7, expected fewer elements in array"},
                     {"5", "invalid type: integer `5`, expected struct Tool"},
                 });
    // "content" may be absent but not null. In the array form places 0 and 1 may be missing and
    // place 2 may not, so both [] and [[]] report length 2. Past the end the real length is given,
    // as with the 4 of the last row.
    check_reader(tool_call_response_from_json,
                 {
                     {"{}", "ok"},
                     {R"({"isError":"true"})", "invalid type: string \"true\", expected a boolean"},
                     {R"({"content":null})", "invalid type: null, expected a sequence"},
                     {R"({"content":[{"type":"text","text":"a"},{"type":"x"}]})",
                      "unknown variant `x`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
                     {R"([[],null,true])", "ok"},
                     {R"([[]])", "invalid length 2, expected struct ToolCallResponse with 3 elements"},
                     {R"([])", "invalid length 2, expected struct ToolCallResponse with 3 elements"},
                     {R"([[],null,null,1])", "invalid length 4, expected fewer elements in array"},
                 });
    // A missing "content" reads as an empty list, while the two other fields stay unset, which is
    // different from being false or null.
    auto empty = *tool_call_response_from_json(value("{}"));
    EXPECT_TRUE(empty.content.empty());
    EXPECT_FALSE(empty.structured_content || empty.is_error);
    EXPECT_EQ(tool_call_response_from_json(value("[[],null,true]"))->is_error, true);

    // Null means two things here: for the required input schema it is a value and is kept, for the
    // optional fields it is the same as absent. The unknown member "x" is ignored.
    auto tool = *tool_from_json(value(R"({"name":"a","inputSchema":null,"outputSchema":null,"title":null,"x":1})"));
    EXPECT_EQ(tool.input_schema, json::Value());
    EXPECT_FALSE(tool.output_schema || tool.title);
    // Following from that, the null schema is written back and the other nulls are not.
    EXPECT_EQ(json::to_json(tool_to_json(tool)), R"({"inputSchema":null,"name":"a"})");
    // Shows that the fourth place of the array form is the input schema, with the name in the
    // first.
    auto positional = *tool_from_json(value(R"(["a",null,null,{}])"));
    EXPECT_EQ(positional.name, "a");
    EXPECT_EQ(json::to_json(positional.input_schema), "{}");
}

TEST(ToolMessagesWrite, Requests) {
    // No cursor means no member at all, rather than "cursor":null.
    EXPECT_EQ(json::to_json(tool_list_request_to_json({})), "{}");
    EXPECT_EQ(json::to_json(tool_list_request_to_json({"p2"})), R"({"cursor":"p2"})");
    EXPECT_EQ(json::to_json(tool_call_request_to_json({"x", std::nullopt})), R"({"name":"x"})");
    // The map has no fixed order, so the writer must sort the names to give a repeatable text.
    // Sorting is by byte value, which puts the capital of "Mid" before "alpha". A null argument is
    // still sent.
    ToolCallRequest call{"x", std::unordered_map<std::string, json::Value>{
                                  {"zeta", json::Value(1)}, {"alpha", value(R"({"b":1,"a":2})")}, {"Mid", json::Value()}}};
    EXPECT_EQ(json::to_json(tool_call_request_to_json(call)),
              R"({"arguments":{"Mid":null,"alpha":{"a":2,"b":1},"zeta":1},"name":"x"})");
}

TEST(ToolCallRequestRead, ServerSide) {
    // Arguments may be absent or null in an object, but the array form needs the second place
    // filled: ["x"] fails where {"name":"x"} passes. A list is refused even though it is valid
    // JSON, since arguments are looked up by name.
    check_reader(tool_call_request_from_json,
                 {
                     {R"({"name":"x"})", "ok"},
                     {R"({"name":"x","arguments":null})", "ok"},
                     {R"({"name":"x","arguments":{"a":1}})", "ok"},
                     {R"({"name":"x","arguments":[1]})", "invalid type: sequence, expected a map"},
                     {R"({"arguments":{}})", "missing field `name`"},
                     {R"({"name":5})", "invalid type: integer `5`, expected a string"},
                     {R"(["x",{"a":1}])", "ok"},
                     {R"(["x"])", "invalid length 1, expected struct ToolCallRequest with 2 elements"},
                     {R"(["x",null,1])", "invalid length 3, expected fewer elements in array"},
                     {"null", "invalid type: null, expected struct ToolCallRequest"},
                 });
    // The repeated "q" is settled by value(), which keeps the last one while parsing, so the
    // reader sees two members, "q" and "n".
    auto r = *tool_call_request_from_json(value(R"({"name":"x","arguments":{"q":"a","q":"b","n":[1]}})"));
    ASSERT_TRUE(r.arguments);
    EXPECT_EQ(r.arguments->size(), 2u);
    EXPECT_EQ(r.arguments->at("q"), json::Value("b"));
}

TEST(ToolResultFromJson, IndentedTextAndStructuredContent) {
    // The six-line example: keys sorted, two spaces per level, no final line break.
    json::Object o;
    // Set in the order b, a, so that the sorted text below can't come from insertion order.
    o.set("b", json::Value(1));
    o.set("a", json::Value(json::Value::Array{json::Value(true)}));
    auto r = tool_result_from_json(json::Value(std::move(o)));
    ASSERT_EQ(r.content.size(), 1u);
    // The text block is the whole value as indented JSON, for clients that read text; the
    // structured field carries the same value unformatted.
    EXPECT_EQ(std::get<ToolContent::Text>(r.content[0].block).text, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
    // A result made from a value leaves the error flag unset, so the writer below puts out no
    // "isError" member.
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(json::to_json(*r.structured_content), R"({"a":[true],"b":1})");

    // Values that are not filled objects have edge cases of their own: an empty object stays "{}"
    // with no line break inside, and a string keeps its quotes and escapes. So a"b becomes "a\"b"
    // in the text, and that is escaped once more when the message is written.
    struct Case {
        json::Value in;
        std::string text;
        std::string written;
    } cases[] = {
        {json::Value(5), "5", R"({"content":[{"text":"5","type":"text"}],"structuredContent":5})"},
        {json::Value(json::Object{}), "{}", R"({"content":[{"text":"{}","type":"text"}],"structuredContent":{}})"},
        {json::Value(), "null", R"({"content":[{"text":"null","type":"text"}],"structuredContent":null})"},
        {json::Value("a\"b"), "\"a\\\"b\"",
         R"({"content":[{"text":"\"a\\\"b\"","type":"text"}],"structuredContent":"a\"b"})"},
    };
    for (auto& c : cases) {
        auto res = tool_result_from_json(c.in);
        EXPECT_EQ(std::get<ToolContent::Text>(res.content[0].block).text, c.text);
        EXPECT_EQ(json::to_json(tool_call_response_to_json(res)), c.written);
        // A null "structuredContent" is written, but reads back as absent.
        if (!c.in.is_null()) {
            EXPECT_EQ(*tool_call_response_from_json(tool_call_response_to_json(res)), res);
        }
    }
    // A failure carries its message as text and has no structured value; the member is then left
    // out instead of being written as null.
    ToolCallResponse failed{{ToolContent{ToolContent::Text{"not found: x"}}}, std::nullopt, true};
    EXPECT_EQ(json::to_json(tool_call_response_to_json(failed)),
              R"({"content":[{"text":"not found: x","type":"text"}],"isError":true})");
}

TEST(PromptAndResourceMessages, ReadAndWrite) {
    // The wrong type sits two levels down, in an argument of a prompt, and its error still comes
    // out unchanged as the error of the list.
    check_reader(prompt_list_response_from_json,
                 {
                     {R"({"prompts":[{"name":"p"}]})", "ok"},
                     {R"({"prompts":[{"name":"p","arguments":[{"name":"a","required":"yes"}]}]})",
                      "invalid type: string \"yes\", expected a boolean"},
                     {R"([[]])", "invalid length 1, expected struct PromptListResponse with 2 elements"},
                     {R"([[],null,1])", "invalid length 3, expected fewer elements in array"},
                 });
    // Four prompts cover the four states of "arguments": absent, null, empty and filled.
    auto list = *prompt_list_response_from_json(value(R"({"prompts":[{"name":"p"},{"name":"q","arguments":null},
        {"name":"r","arguments":[]},{"name":"s","arguments":[{"name":"a"}]}]})"));
    // Absent and null both read as no list, whereas [] below reads as a list with nothing in it;
    // callers can tell these apart.
    EXPECT_FALSE(list.prompts[0].description || list.prompts[0].arguments || list.prompts[1].arguments);
    EXPECT_EQ(list.prompts[2].arguments, std::vector<PromptArgument>{});
    EXPECT_FALSE(list.prompts[3].arguments->at(0).required);
    // The array form must reach the last place, here the arguments, although an object with just a
    // name is accepted.
    check_reader(prompt_from_json, {{R"(["p",null])", "invalid length 2, expected struct Prompt with 3 elements"}});
    check_reader(prompt_argument_from_json, {{R"(["a"])", "invalid length 1, expected struct PromptArgument with 3 elements"}});
    // The role is free text, so "any role" passes. The description may be missing from an object,
    // but the messages may not.
    check_reader(prompt_get_response_from_json,
                 {
                     {R"({"messages":[]})", "ok"},
                     {R"({"description":"d"})", "missing field `messages`"},
                     {R"({"messages":[{"role":"any role","content":{"type":"text","text":"t"}}]})", "ok"},
                     {R"([[]])", "invalid length 1, expected struct PromptGetResponse with 2 elements"},
                 });
    // Fields are checked in order, so {} names "role" first and "content" is named once the role
    // is there. A null content gets as far as the content reader and fails with that reader's
    // message.
    check_reader(prompt_message_from_json,
                 {
                     {"{}", "missing field `role`"},
                     {R"({"role":"user"})", "missing field `content`"},
                     {R"({"role":"user","content":null})", "invalid type: null, expected internally tagged enum PromptContent"},
                     {R"(["user"])", "invalid length 1, expected struct PromptMessage with 2 elements"},
                 });
    // The role is kept just as it came. The content here is itself an array, with its type in the
    // first place and the text in the second.
    EXPECT_EQ(prompt_message_from_json(value(R"({"role":"narrator","content":["text","t"]})"))->role, "narrator");
    // The length 5 in the second row belongs to the inner resource, not to the response: five
    // places are one too many for a resource.
    check_reader(resource_list_response_from_json,
                 {
                     {R"({"resources":[{"uri":"u","name":"n"}],"nextCursor":"c"})", "ok"},
                     {R"({"resources":[["u","n",null,null,null]]})", "invalid length 5, expected fewer elements in array"},
                     {R"([[]])", "invalid length 1, expected struct ResourceListResponse with 2 elements"},
                 });
    // With a single field the two brackets are easy to mix up: [[]] is a response with an empty
    // list, while [] is a response with its one place missing.
    check_reader(resource_read_response_from_json,
                 {
                     {"{}", "missing field `contents`"},
                     {"[[]]", "ok"},
                     {"[]", "invalid length 0, expected struct ResourceReadResponse with 1 element"},
                     {"[[],1]", "invalid length 2, expected fewer elements in array"},
                     {R"({"contents":[{"type":"blob","blob":"b","mimeType":"m"},{"type":"text","text":"t"}]})", "ok"},
                 });

    EXPECT_EQ(json::to_json(prompt_list_request_to_json({})), "{}");
    EXPECT_EQ(json::to_json(resource_list_request_to_json({"c"})), R"({"cursor":"c"})");
    EXPECT_EQ(json::to_json(prompt_get_request_to_json({"p", std::nullopt})), R"({"name":"p"})");
    // The three names differ in case and are given out of order; by byte value "B" comes first,
    // then "a" and "b". Prompt arguments are strings, so the numbers are written in quotes.
    PromptGetRequest get{"p", std::unordered_map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"B", "3"}}};
    EXPECT_EQ(json::to_json(prompt_get_request_to_json(get)), R"({"arguments":{"B":"3","a":"1","b":"2"},"name":"p"})");
    EXPECT_EQ(json::to_json(resource_read_request_to_json({"file:///x"})), R"({"uri":"file:///x"})");
}

}  // namespace
