// Tool, prompt and resource messages.
#include <array>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "mcp/protocol.hpp"
#include "read_util.hpp"

namespace mcp::protocol {

namespace {

using namespace detail;

// In the array form of these messages only the positions marked O or D may be left out.
constexpr std::array kToolFields{Field{"name", R},        Field{"title", O},        Field{"description", P},
                                 Field{"inputSchema", R}, Field{"outputSchema", O}, Field{"annotations", O}};
// nextCursor is marked P, so it may be missing from the object form but not from the array form: a
// last page written as an array is [[], null], not [[]].
constexpr std::array kToolListFields{Field{"tools", R}, Field{"nextCursor", P}};
// The last position is marked P, so the array form has to carry all three, for example [[], null,
// null].
constexpr std::array kToolResultFields{Field{"content", D}, Field{"structuredContent", O}, Field{"isError", P}};

constexpr RecordSpec kToolSpec{"struct Tool", kToolFields, false, true};
constexpr RecordSpec kToolListSpec{"struct ToolListResponse", kToolListFields, false, true};
constexpr RecordSpec kToolResultSpec{"struct ToolCallResponse", kToolResultFields, false, true};

// Prompts and resources: every position of the array form must be given.
constexpr std::array kPromptListFields{Field{"prompts", R}, Field{"nextCursor", O}};
// In the array form an optional position is left empty with null, as in ["a", null, null]; the
// readers below turn that null into an unset field.
constexpr std::array kPromptFields{Field{"name", R}, Field{"description", O}, Field{"arguments", O}};
constexpr std::array kPromptArgumentFields{Field{"name", R}, Field{"description", O}, Field{"required", O}};
constexpr std::array kPromptGetFields{Field{"messages", R}, Field{"description", O}};
constexpr std::array kPromptMessageFields{Field{"role", R}, Field{"content", R}};
constexpr std::array kResourceListFields{Field{"resources", R}, Field{"nextCursor", O}};
constexpr std::array kResourceReadFields{Field{"contents", R}};

constexpr RecordSpec kPromptListSpec{"struct PromptListResponse", kPromptListFields, true, true};
constexpr RecordSpec kPromptSpec{"struct Prompt", kPromptFields, true, true};
constexpr RecordSpec kPromptArgumentSpec{"struct PromptArgument", kPromptArgumentFields, true, true};
constexpr RecordSpec kPromptGetSpec{"struct PromptGetResponse", kPromptGetFields, true, true};
constexpr RecordSpec kPromptMessageSpec{"struct PromptMessage", kPromptMessageFields, true, true};
constexpr RecordSpec kResourceListSpec{"struct ResourceListResponse", kResourceListFields, true, true};
constexpr RecordSpec kResourceReadSpec{"struct ResourceReadResponse", kResourceReadFields, true, true};

// Has the shape that decode expects: it fills a Tool it is given and reports only success or
// failure. The case numbers are positions in kToolFields, so the table and this switch must be
// edited together.
Result<void> read_tool(const Value& v, Tool& t) {
    return json::read_record(in(v), kToolSpec, [&](std::size_t i, const ValueInput& f) -> Result<void> {
        switch (i) {
            case 0: return read_str(f.value, t.name);
            case 1: return read_opt_str(f.value, t.title);
            case 2: return read_opt_str(f.value, t.description);
            // The schema is kept as raw JSON and not checked here. A null is stored as a null
            // value, while the two optional values below turn null into unset.
            case 3: t.input_schema = f.value; return {};
            case 4: read_opt_value(f.value, t.output_schema); return {};
            default: read_opt_value(f.value, t.annotations); return {};
        }
    });
}

// Without a cursor the result is an empty object, not null, which asks for the first page.
Value list_request_to_json(const ListRequest& r) {
    json::Object o;
    if (r.cursor) o.push_back("cursor", Value(*r.cursor));
    return Value(std::move(o));
}

// A page of a listing: its elements, then the cursor of the next page.
template <class Page, class T, class F>
Decoded<Page> list_page_from_json(const Value& v, const RecordSpec& spec, std::vector<T> Page::*items, F&& elem) {
    // Shared by the three listings, which differ only in the element type, the element reader and
    // the member that items points to. It counts on each spec having the elements at position 0
    // and the cursor at position 1.
    Page r;
    auto st = json::read_record(in(v), spec, [&](std::size_t i, const ValueInput& f) {
        if (i == 0) return read_list(f.value, r.*items, elem);
        return read_opt_str(f.value, r.next_cursor);
    });
    return decoded(std::move(st), std::move(r));
}

}  // namespace

// ---- tools ----

Value tool_list_request_to_json(const ToolListRequest& r) { return list_request_to_json(r); }
Value prompt_list_request_to_json(const PromptListRequest& r) { return list_request_to_json(r); }
Value resource_list_request_to_json(const ResourceListRequest& r) { return list_request_to_json(r); }

// The members are appended in ascending key order, arguments before name, as in the other writers
// here. A new member belongs at its sorted place, not at the end.
Value tool_call_request_to_json(const ToolCallRequest& r) {
    json::Object o;
    // The arguments live in an unordered map, so map_to_object sorts them; without that the output
    // could differ from run to run for the same call.
    if (r.arguments) o.push_back("arguments", map_to_object(*r.arguments, [](const Value& v) { return v; }));
    o.push_back("name", Value(r.name));
    return Value(std::move(o));
}

Decoded<Tool> tool_from_json(const Value& v) { return decode<Tool>(v, read_tool); }

Decoded<ToolListResponse> tool_list_response_from_json(const Value& v) {
    return list_page_from_json(v, kToolListSpec, &ToolListResponse::tools, tool_from_json);
}

// A null isError gives an unset flag, so a server that said false can still be told apart from one
// that said nothing.
Decoded<ToolCallResponse> tool_call_response_from_json(const Value& v) {
    ToolCallResponse r;
    auto st = json::read_record(in(v), kToolResultSpec, [&](std::size_t i, const ValueInput& f) -> Result<void> {
        switch (i) {
            case 0: return read_list(f.value, r.content, tool_content_from_json);
            case 1: read_opt_value(f.value, r.structured_content); return {};
            default: return read_opt_bool(f.value, r.is_error);
        }
    });
    return decoded(std::move(st), std::move(r));
}

// Takes its argument by value because it empties it. The object and array forms are walked by
// hand, and the errors are worded through the same json::msg helpers.
Decoded<ToolCallRequest> tool_call_request_from_json(Value v) {
    ToolCallRequest r;
    // The argument values are moved out rather than copied: a call may carry a large body.
    auto take_args = [&](Value& a) -> Result<void> {
        // Null means no arguments and leaves the field unset, whereas an empty object gives a
        // present but empty map.
        if (a.is_null()) {
            r.arguments.reset();
            return {};
        }
        json::Object* o = a.as_object();
        if (!o) return type_error(a, "a map");
        std::unordered_map<std::string, Value> m;
        m.reserve(o->size());
        // If a key occurs twice the later value replaces the earlier one. Each value is left
        // moved-from, which is fine because v is not read again.
        for (auto& [k, val] : *o) m.insert_or_assign(k, std::move(val));
        r.arguments = std::move(m);
        return {};
    };
    // Starts out as success, so an empty object reaches the missing name check below with nothing
    // else having failed.
    Result<void> st;
    if (json::Object* o = v.as_object()) {
        bool have_name = false;
        // Members are handled in the order they appear and the first bad one stops the loop.
        // Unknown keys are skipped without an error.
        for (auto& [k, val] : *o) {
            if (k == "name") {
                if (st = read_str(val, r.name); !st) break;
                have_name = true;
            } else if (k == "arguments") {
                if (st = take_args(val); !st) break;
            }
        }
        // Reported only if nothing failed before, so a wrongly typed member is named in preference
        // to the missing name.
        if (st && !have_name) st = std::unexpected(data_error(json::msg::missing_field("name")));
    } else if (Value::Array* a = v.as_array()) {
        // The elements present are read before the length is judged, so a wrong type wins over a
        // wrong count. [5] complains about the number, ["a"] about a length of 1, and ["a", null,
        // 1] about a length of 3. Exactly two elements pass, with null standing for no arguments.
        const std::size_t n = a->size();
        if (n >= 1) st = read_str((*a)[0], r.name);
        if (st && n >= 2) st = take_args((*a)[1]);
        if (st && n < 2) {
            st = std::unexpected(data_error(
                json::msg::invalid_length(n, json::msg::struct_with_elements("struct ToolCallRequest", 2))));
        }
        if (st && n > 2) st = std::unexpected(data_error(json::msg::invalid_length(n, "fewer elements in array")));
    } else {
        st = type_error(v, "struct ToolCallRequest");
    }
    // On failure the partly filled request is dropped and only the error text goes out.
    return decoded(std::move(st), std::move(r));
}

// Optional members that are unset are left out rather than written as null. The appends follow
// ascending key order, which is why the required inputSchema and name stand between the optional
// ones.
Value tool_to_json(const Tool& t) {
    json::Object o;
    if (t.annotations) o.push_back("annotations", *t.annotations);
    if (t.description) o.push_back("description", Value(*t.description));
    o.push_back("inputSchema", t.input_schema);
    o.push_back("name", Value(t.name));
    if (t.output_schema) o.push_back("outputSchema", *t.output_schema);
    if (t.title) o.push_back("title", Value(*t.title));
    return Value(std::move(o));
}

Value tool_list_response_to_json(const ToolListResponse& r) {
    json::Object o;
    if (r.next_cursor) o.push_back("nextCursor", Value(*r.next_cursor));
    Value::Array tools;
    tools.reserve(r.tools.size());
    for (const Tool& t : r.tools) tools.push_back(tool_to_json(t));
    o.push_back("tools", Value(std::move(tools)));
    return Value(std::move(o));
}

// Used when the caller keeps the response, so its values are copied. The content member is written
// even when the list is empty.
Value tool_call_response_to_json(const ToolCallResponse& r) {
    json::Object o;
    Value::Array content;
    content.reserve(r.content.size());
    for (const ToolContent& c : r.content) content.push_back(tool_content_to_json(c));
    o.push_back("content", Value(std::move(content)));
    if (r.is_error) o.push_back("isError", Value(*r.is_error));
    if (r.structured_content) o.push_back("structuredContent", *r.structured_content);
    return Value(std::move(o));
}

// The overload for a response that is no longer needed: it moves the large strings and the
// structured value instead of copying them. Its output is meant to match the const overload, so a
// change to the members or their order has to be made in both.
Value tool_call_response_to_json(ToolCallResponse&& r) {
    json::Object o;
    Value::Array content;
    content.reserve(r.content.size());
    for (ToolContent& c : r.content) {
        // Text blocks are assembled here so that their string can be moved out. The layout of a
        // text block is thus fixed in this place too and must follow tool_content_to_json; all
        // other kinds still go through that function.
        if (auto* text = std::get_if<ToolContent::Text>(&c.block)) {
            json::Object block;
            block.push_back("text", Value(std::move(text->text)));
            block.push_back("type", Value("text"));
            content.emplace_back(std::move(block));
        } else {
            content.push_back(tool_content_to_json(c));
        }
    }
    o.push_back("content", Value(std::move(content)));
    if (r.is_error) o.push_back("isError", Value(*r.is_error));
    if (r.structured_content) o.push_back("structuredContent", std::move(*r.structured_content));
    return Value(std::move(o));
}

ToolCallResponse tool_result_from_json(Value v) {
    // The indented writer cannot fail, so the compact fallback is never needed.
    std::string text = json::to_json(v, json::Style::Indented);
    ToolCallResponse r;
    // The same result is given twice, as indented text for clients that read only content and as
    // the value itself for those that read structuredContent.
    r.content.push_back(ToolContent{ToolContent::Text{std::move(text)}});
    r.structured_content = std::move(v);
    return r;
}

// ---- prompts and resources ----

Value prompt_get_request_to_json(const PromptGetRequest& r) {
    json::Object o;
    // Prompt arguments are plain strings, so each is wrapped in a Value, while the arguments of a
    // tool call are already JSON. The keys are sorted here as well.
    if (r.arguments) o.push_back("arguments", map_to_object(*r.arguments, [](const std::string& s) { return Value(s); }));
    o.push_back("name", Value(r.name));
    return Value(std::move(o));
}

Value resource_read_request_to_json(const ResourceReadRequest& r) {
    json::Object o;
    o.push_back("uri", Value(r.uri));
    return Value(std::move(o));
}

// A null description or required flag is accepted and becomes unset; only the name must be a
// string.
Decoded<PromptArgument> prompt_argument_from_json(const Value& v) {
    PromptArgument a;
    auto st = json::read_record(in(v), kPromptArgumentSpec, [&](std::size_t i, const ValueInput& f) {
        switch (i) {
            case 0: return read_str(f.value, a.name);
            case 1: return read_opt_str(f.value, a.description);
            default: return read_opt_bool(f.value, a.required);
        }
    });
    return decoded(std::move(st), std::move(a));
}

// Keeps apart a prompt that says nothing about arguments and one that lists none: null leaves the
// field unset, while [] gives an empty list.
Decoded<Prompt> prompt_from_json(const Value& v) {
    Prompt p;
    auto st = json::read_record(in(v), kPromptSpec, [&](std::size_t i, const ValueInput& f) -> Result<void> {
        switch (i) {
            case 0: return read_str(f.value, p.name);
            case 1: return read_opt_str(f.value, p.description);
            default: {
                if (f.value.is_null()) {
                    p.arguments.reset();
                    return {};
                }
                // Read into a local list first and moved over only on success, because read_list
                // may stop halfway with some elements already added.
                std::vector<PromptArgument> args;
                if (auto s = read_list(f.value, args, prompt_argument_from_json); !s) return s;
                p.arguments = std::move(args);
                return {};
            }
        }
    });
    return decoded(std::move(st), std::move(p));
}

// The first prompt that cannot be read fails the whole page, so a caller never gets a list with
// entries silently missing.
Decoded<PromptListResponse> prompt_list_response_from_json(const Value& v) {
    return list_page_from_json(v, kPromptListSpec, &PromptListResponse::prompts, prompt_from_json);
}

// The role is taken as any string, without a check against known roles. The content goes through
// read_nested, which turns the plain error text of its reader back into a record error.
Decoded<PromptMessage> prompt_message_from_json(const Value& v) {
    PromptMessage m;
    auto st = json::read_record(in(v), kPromptMessageSpec, [&](std::size_t i, const ValueInput& f) {
        if (i == 0) return read_str(f.value, m.role);
        return read_nested(f.value, m.content, prompt_content_from_json);
    });
    return decoded(std::move(st), std::move(m));
}

// Position 0 is the messages and anything else the description, as in kPromptGetFields. An error
// in a nested message passes up through prompt_message_from_json and read_list, and one bad
// message fails the response.
Decoded<PromptGetResponse> prompt_get_response_from_json(const Value& v) {
    PromptGetResponse r;
    auto st = json::read_record(in(v), kPromptGetSpec, [&](std::size_t i, const ValueInput& f) {
        if (i == 0) return read_list(f.value, r.messages, prompt_message_from_json);
        return read_opt_str(f.value, r.description);
    });
    return decoded(std::move(st), std::move(r));
}

Decoded<ResourceListResponse> resource_list_response_from_json(const Value& v) {
    return list_page_from_json(v, kResourceListSpec, &ResourceListResponse::resources, resource_from_json);
}

Decoded<ResourceReadResponse> resource_read_response_from_json(const Value& v) {
    ResourceReadResponse r;
    // The index is ignored because the spec has a single field. A second field in
    // kResourceReadFields would need a test on it here, or its value would be read as the
    // contents.
    auto st = json::read_record(in(v), kResourceReadSpec, [&](std::size_t, const ValueInput& f) {
        return read_list(f.value, r.contents, resource_content_from_json);
    });
    return decoded(std::move(st), std::move(r));
}

}  // namespace mcp::protocol
