/*
 * Checks the conversion between JSON and the content blocks of tools, prompts and resources, in
 * both directions. The reading tests feed tables of JSON text and expected outcome to
 * check_reader, then parse a few inputs again to look at the stored values. The writing test
 * compares the exact JSON text and reads it back, so reader and writer have to agree on a block.
 * Blocks are variants chosen by a tag, given as a type member in an object or as the first element
 * of an array.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace mcp::protocol;
using mcp::testing::check_reader;
using mcp::testing::value;

// A block can be read from an object or from an array. In an object the order of members is free
// and unknown ones are dropped. In an array the fields follow the tag by position and surplus
// elements are an error. An empty array fails like an object without type, because there is no tag
// to find.
TEST(ToolContentRead, ObjectAndArrayForms) {
    // The lengths in the messages leave out the tag: ["image","d"] has length 1 where two are
    // needed, and ["text","a","b"] has length 2 where one is allowed. A resource link passes with
    // just uri and name, since description and mimeType may be missing at the end, although its
    // message speaks of 4 elements. The embedded resource is an array of its own without a tag, so
    // there all elements count, and five are one too many.
    check_reader(tool_content_from_json,
                 {
                     {R"({"type":"text","text":"hi","other":{"x":[1]}})", "ok"},
                     {R"({"text":"hi","type":"text"})", "ok"},
                     {R"({"type":"Text","text":"hi"})",
                      "unknown variant `Text`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
                     {R"({"type":"video"})",
                      "unknown variant `video`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
                     {R"({"type":1,"text":"hi"})", "invalid type: integer `1`, expected variant identifier"},
                     {"null", "invalid type: null, expected internally tagged enum ToolContent"},
                     {R"("text")", "invalid type: string \"text\", expected internally tagged enum ToolContent"},
                     {R"({"text":"hi"})", "missing field `type`"},
                     {"[]", "missing field `type`"},
                     // The tag is judged before the body.
                     {R"({"text":5,"type":"nope"})",
                      "unknown variant `nope`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"},
                     {R"({"type":"image","data":"AAA"})", "missing field `mimeType`"},
                     {R"({"type":"image"})", "missing field `data`"},
                     {R"({"type":"audio","data":"AAA","mimeType":"audio/wav"})", "ok"},
                     {R"({"type":"text","text":{}})", "invalid type: map, expected a string"},
                     {R"({"type":"text","text":null})", "invalid type: null, expected a string"},
                     {R"({"type":"resource_link","uri":"u","name":"n","description":null})", "ok"},
                     {R"({"type":"resource","resource":"x"})", "invalid type: string \"x\", expected struct EmbeddedResource"},
                     {R"({"type":"resource","resource":{"uri":"u"}})", "ok"},
                     {R"({"type":"resource","resource":{"text":"t"}})", "missing field `uri`"},
                     {R"({"type":"resource","resource":["u","m","t","b","x"]})",
                      "invalid length 5, expected 4 elements in sequence"},
                     {R"({"type":"resource","resource":[]})", "invalid length 0, expected struct EmbeddedResource with 4 elements"},
                     {R"(["text","hi"])", "ok"},
                     {R"(["text"])", "invalid length 0, expected struct variant ToolContent::Text with 1 element"},
                     {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
                     {R"(["image","d"])", "invalid length 1, expected struct variant ToolContent::Image with 2 elements"},
                     {R"(["audio"])", "invalid length 0, expected struct variant ToolContent::Audio with 2 elements"},
                     {R"(["resource_link","u","n"])", "ok"},
                     {R"(["resource_link","u"])",
                      "invalid length 1, expected struct variant ToolContent::ResourceLink with 4 elements"},
                     {R"(["resource_link","u","n","d","m","x"])", "invalid length 5, expected 4 elements in sequence"},
                     {R"(["resource"])", "invalid length 0, expected struct variant ToolContent::Resource with 1 element"},
                     {R"([5,"x"])", "invalid type: integer `5`, expected variant identifier"},
                 });
    // The tag may come after the fields it governs, so the reader cannot depend on seeing type
    // first. The extra member z leaves no trace in the block.
    EXPECT_EQ(tool_content_from_json(value(R"({"text":"hi","type":"text","z":1})"))->block,
              (decltype(ToolContent::block){ToolContent::Text{"hi"}}));
    // With a member given twice, the last one wins and no error is raised.
    EXPECT_EQ(tool_content_from_json(value(R"({"type":"text","text":"a","text":"b"})"))->block,
              (decltype(ToolContent::block){ToolContent::Text{"b"}}));
    // Optional fields left off the end of the array are stored as absent, not as empty strings.
    auto link = *tool_content_from_json(value(R"(["resource_link","u","n"])"));
    EXPECT_EQ(std::get<ToolContent::ResourceLink>(link.block),
              (ToolContent::ResourceLink{"u", "n", std::nullopt, std::nullopt}));
    // The inner type member belongs to the resource object, where it is just an unknown member. It
    // does not disturb the outer tag.
    auto emb = *tool_content_from_json(value(R"({"type":"resource","resource":{"uri":"u","type":"x"}})"));
    EXPECT_EQ(std::get<ToolContent::Resource>(emb.block).resource, (EmbeddedResource{"u", {}, {}, {}}));
}

// These two readers resemble the one for tools but accept different variants and fields, so a rule
// shown for one must not be assumed for the others.
TEST(PromptAndResourceContentRead, Forms) {
    // Prompts have no audio variant. Their resource is a Resource, which needs a name as well as a
    // uri, while the embedded resource of a tool needs the uri alone. As an array it must have all
    // four elements, with null written for the absent ones: ["u","n"] is refused,
    // ["u","n",null,null] is accepted.
    check_reader(prompt_content_from_json,
                 {
                     {R"({"type":"text","text":"x"})", "ok"},
                     {R"({"type":"audio"})", "unknown variant `audio`, expected one of `text`, `image`, `resource`"},
                     {"null", "invalid type: null, expected internally tagged enum PromptContent"},
                     {R"({"type":"resource","resource":{"uri":"u","name":"n"}})", "ok"},
                     {R"({"type":"resource","resource":{"uri":"u"}})", "missing field `name`"},
                     {R"({"type":"resource","resource":{"name":"n"}})", "missing field `uri`"},
                     {R"({"type":"resource","resource":5})", "invalid type: integer `5`, expected struct Resource"},
                     {R"({"type":"resource","resource":["u","n"]})",
                      "invalid length 2, expected struct Resource with 4 elements"},
                     {R"({"type":"resource","resource":["u","n",null,null]})", "ok"},
                     {R"({"type":"resource","resource":["u","n",null,null,null]})",
                      "invalid length 5, expected 4 elements in sequence"},
                     {R"(["image","d"])", "invalid length 1, expected struct variant PromptContent::Image with 2 elements"},
                     {R"(["resource"])", "invalid length 0, expected struct variant PromptContent::Resource with 1 element"},
                 });
    // Without a type, a text member selects Text and a blob member selects Blob, and with neither
    // the missing type is reported. A type that is present is still judged, so TEXT fails even
    // beside a valid text member. A blob needs its mimeType, while text in object form can do
    // without. In array form text has to spell out the absent one: ["text","t",null] is accepted,
    // ["text","t"] is not.
    check_reader(resource_content_from_json,
                 {
                     {R"({"type":"text","text":"t"})", "ok"},
                     {R"({"type":"blob","blob":"b"})", "missing field `mimeType`"},
                     // Servers send contents without "type": the member present decides.
                     {R"({"uri":"u","text":"t"})", "ok"},
                     {R"({"uri":"u","blob":"b","mimeType":"image/png"})", "ok"},
                     {R"({"uri":"u","blob":"b"})", "missing field `mimeType`"},
                     {R"({"uri":"u","text":5})", "invalid type: integer `5`, expected a string"},
                     {R"({"uri":"u"})", "missing field `type`"},
                     {R"({"uri":"u","type":"TEXT","text":"t"})", "unknown variant `TEXT`, expected `text` or `blob`"},
                     {R"({"type":"TEXT","text":"t"})", "unknown variant `TEXT`, expected `text` or `blob`"},
                     {"null", "invalid type: null, expected internally tagged enum ResourceContent"},
                     {R"(["text","t"])", "invalid length 1, expected struct variant ResourceContent::Text with 2 elements"},
                     {R"(["text","t",null])", "ok"},
                     {R"(["blob","b","m"])", "ok"},
                     {R"(["blob","b"])", "invalid length 1, expected struct variant ResourceContent::Blob with 2 elements"},
                     {R"(["text","t",null,1])", "invalid length 3, expected 2 elements in sequence"},
                 });
    // The uri is accepted but not kept, as the expected block has just the text and an absent MIME
    // type.
    auto text = *resource_content_from_json(value(R"({"type":"text","text":"t","uri":"ignored"})"));
    EXPECT_EQ(std::get<ResourceContent::Text>(text.block), (ResourceContent::Text{"t", std::nullopt}));
    // Choosing the variant by its member must not lose the other fields, so the MIME type is
    // checked along with the text.
    auto untagged = *resource_content_from_json(value(R"({"uri":"file:///a","mimeType":"text/plain","text":"t"})"));
    EXPECT_EQ(std::get<ResourceContent::Text>(untagged.block), (ResourceContent::Text{"t", "text/plain"}));
    auto blob = *resource_content_from_json(value(R"({"uri":"file:///b","mimeType":"image/png","blob":"AAAA"})"));
    EXPECT_EQ(std::get<ResourceContent::Blob>(blob.block), (ResourceContent::Blob{"AAAA", "image/png"}));
    // A listed resource refuses a longer array in its own words.
    check_reader(resource_from_json, {
                                         {R"({"uri":"u"})", "missing field `name`"},
                                         {R"({"uri":"u","name":"n","mimeType":null})", "ok"},
                                         {R"(["u","n"])", "invalid length 2, expected struct Resource with 4 elements"},
                                         {R"(["u","n",null,null,null])", "invalid length 5, expected fewer elements in array"},
                                         {"true", "invalid type: boolean `true`, expected struct Resource"},
                                     });
    // A null mimeType is accepted by the table above. This shows that it is stored as absent, not
    // as some string.
    EXPECT_FALSE(resource_from_json(value(R"({"uri":"u","name":"n","mimeType":null})"))->mime_type);
}

// Members are written in alphabetical order with type sorted among them, not put first: an image
// gives data, mimeType, type. Callers can therefore compare the output as text.
TEST(ContentWrite, SortedWithAbsentMembersLeftOut) {
    // The link occurs twice, with and without its optional fields, to show both that present ones
    // are written and that absent ones are left out rather than written as null. The embedded
    // resource shows the same one level down, and its own members are sorted too.
    struct Case {
        ToolContent block;
        std::string_view json;
    } cases[] = {
        {{ToolContent::Text{"hi"}}, R"({"text":"hi","type":"text"})"},
        {{ToolContent::Image{"AAA", "image/png"}}, R"({"data":"AAA","mimeType":"image/png","type":"image"})"},
        {{ToolContent::Audio{"AAA", "audio/wav"}}, R"({"data":"AAA","mimeType":"audio/wav","type":"audio"})"},
        {{ToolContent::ResourceLink{"u", "n", std::nullopt, std::nullopt}}, R"({"name":"n","type":"resource_link","uri":"u"})"},
        {{ToolContent::ResourceLink{"u", "n", "d", "m"}},
         R"({"description":"d","mimeType":"m","name":"n","type":"resource_link","uri":"u"})"},
        {{ToolContent::Resource{EmbeddedResource{"u", std::nullopt, "t", std::nullopt}}},
         R"({"resource":{"text":"t","uri":"u"},"type":"resource"})"},
    };
    for (const auto& c : cases) {
        const json::Value v = tool_content_to_json(c.block);
        // Compares text and not values, since a comparison of values would not have to notice a
        // different order of members.
        EXPECT_EQ(json::to_json(v), c.json);
        // Reads back the value just written. Equality with the starting block shows that no field
        // is lost, and that a member left out is read as absent again.
        EXPECT_EQ(*tool_content_from_json(v), c.block) << c.json;
    }
    // A null description read is absent, and stays out when written back.
    auto link = *tool_content_from_json(value(R"({"type":"resource_link","uri":"u","name":"n","description":null})"));
    // Reading and writing do not always give back the same JSON: the null description in the input
    // is gone from the output, because the block keeps no difference between null and missing.
    EXPECT_EQ(json::to_json(tool_content_to_json(link)), R"({"name":"n","type":"resource_link","uri":"u"})");
}

}  // namespace
