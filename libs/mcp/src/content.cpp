// Content blocks: internally tagged by "type", in object or array form.
#include <array>

#include "json/record.hpp"
#include "mcp/protocol.hpp"
#include "read_util.hpp"

namespace mcp::protocol {

namespace {

using namespace detail;

// In these tables a field's position is the index handed to the reading callbacks, and also its
// place in the array form. Reordering or inserting an entry means changing the matching switch or
// index test as well.
constexpr std::array kTextFields{Field{"text", R}};
constexpr std::array kDataFields{Field{"data", R}, Field{"mimeType", R}};
constexpr std::array kLinkFields{Field{"uri", R}, Field{"name", R}, Field{"description", O}, Field{"mimeType", O}};
constexpr std::array kResourceBlockFields{Field{"resource", R}};
constexpr std::array kResourceTextFields{Field{"text", R}, Field{"mimeType", P}};
constexpr std::array kResourceBlobFields{Field{"blob", R}, Field{"mimeType", R}};
constexpr std::array kEmbeddedFields{Field{"uri", R}, Field{"mimeType", O}, Field{"text", O}, Field{"blob", O}};
constexpr std::array kResourceFields{Field{"uri", R}, Field{"name", R}, Field{"description", P},
                                     Field{"mimeType", P}};

constexpr RecordSpec kEmbeddedSpec{"struct EmbeddedResource", kEmbeddedFields};
// A listed resource and the payload of a prompt's resource block differ only
// in how a longer array is reported.
constexpr RecordSpec kResourceListedSpec{"struct Resource", kResourceFields, false, true};
constexpr RecordSpec kResourceInBlockSpec{"struct Resource", kResourceFields};

// The index of a tag becomes Tagged::variant, which the decoders switch on. In the tool list
// "image" is 1 and "resource" is 4, while in the prompt list "resource" is 2, so an index is
// meaningful only with its own list.
constexpr std::array<std::string_view, 5> kToolTags{"text", "image", "audio", "resource_link", "resource"};
constexpr std::array<std::string_view, 3> kPromptTags{"text", "image", "resource"};
constexpr std::array<std::string_view, 2> kResourceTags{"text", "blob"};

// Text and blob are read independently of each other. The callback does not insist on exactly one
// of them, so users of an EmbeddedResource should be ready for both or neither.
Result<void> read_embedded(const Value& v, EmbeddedResource& out) {
    return json::read_record(in(v), kEmbeddedSpec, [&](std::size_t i, const ValueInput& f) {
        switch (i) {
            case 0: return read_str(f.value, out.uri);
            case 1: return read_opt_str(f.value, out.mime_type);
            case 2: return read_opt_str(f.value, out.text);
            default: return read_opt_str(f.value, out.blob);
        }
    });
}

// The spec is a parameter because listed resources and prompt blocks share the fields but not the
// handling of longer arrays. Uri and name must be strings, and the other two go through the
// optional reader.
Result<void> read_resource(const Value& v, const RecordSpec& spec, Resource& out) {
    return json::read_record(in(v), spec, [&](std::size_t i, const ValueInput& f) {
        switch (i) {
            case 0: return read_str(f.value, out.uri);
            case 1: return read_str(f.value, out.name);
            case 2: return read_opt_str(f.value, out.description);
            default: return read_opt_str(f.value, out.mime_type);
        }
    });
}

// The tag and the body of a block. The object form's body is the object
// itself ("type" is no member of any variant, so it is skipped); the array
// form's body is every element after the tag.
struct Tagged {
    // Index into the tag list given to read_tag.
    std::size_t variant = 0;
    // Not owned: points at the caller's value for an object, or at rest for an array. Null means
    // no tag has been recognized, which resource_content_from_json uses as its sign to try
    // read_tag.
    const Value* body = nullptr;
    Value rest;  // the array form's body
};

// Finds the tag and separates it from the body without reading the fields. For ["text", "hi"] the
// tag is "text", the variant 0 and the body ["hi"]; for an object the body is the whole object, so
// v must outlive the result. Other kinds of value are refused under enum_name.
Result<Tagged> read_tag(const Value& v, std::string_view enum_name, std::span<const std::string_view> tags) {
    const Value* tag = nullptr;
    Tagged t;
    if (const json::Object* o = v.as_object()) {
        tag = o->find("type");
        t.body = &v;
    } else if (const Value::Array* a = v.as_array()) {
        if (!a->empty()) {
            tag = &a->front();
            // Copies the elements after the tag, so that the record reader finds the first field
            // at position 0.
            t.rest = Value(Value::Array(a->begin() + 1, a->end()));
            t.body = &t.rest;
        }
    } else {
        return std::unexpected(data_error(json::msg::invalid_type(v.describe(), enum_name)));
    }
    // Covers an object without "type" as well as an empty array, which leaves tag null; both get
    // the same message.
    if (!tag) return std::unexpected(data_error(json::msg::missing_field("type")));
    const std::string* name = tag->as_string();
    if (!name) return std::unexpected(data_error(json::msg::invalid_type(tag->describe(), "variant identifier")));
    // Exact comparison against a handful of tags. An unknown one is reported together with the
    // list of those accepted.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (tags[i] == *name) {
            t.variant = i;
            return t;
        }
    }
    return std::unexpected(data_error(json::msg::unknown_variant(*name, tags)));
}

// The array form's `body` points into `rest`, which moves with the Tagged:
// callers point it again once the Tagged has reached its place.
template <class F>
Result<void> read_body(const Tagged& t, std::string_view expecting, std::span<const Field> fields, F&& read_field) {
    // The spec lives only for this call. It uses the two-argument form, without the extra flags
    // that kResourceListedSpec sets.
    const RecordSpec spec{expecting, fields};
    return json::read_record(in(*t.body), spec, std::forward<F>(read_field));
}

}  // namespace

// Decodes one block of a tool result in two steps: read_tag picks the variant, then the matching
// case reads the body with that variant's fields. Each case leaves its outcome in st, and the
// value and the status are joined once at the end. The input v must stay alive throughout, since
// an object's body is v itself.
Decoded<ToolContent> tool_content_from_json(const Value& v) {
    auto t = read_tag(v, "internally tagged enum ToolContent", kToolTags);
    if (!t) return std::unexpected(t.error().text());
    Tagged& tg = *t;
    // For an array, body may still hold the address of rest from before the Tagged was moved into
    // the Result. Without this line read_body could follow a pointer to a destroyed object.
    if (v.is_array()) tg.body = &tg.rest;
    ToolContent c;
    Result<void> st;
    switch (tg.variant) {
        case 0: {
            ToolContent::Text x;
            // The callback writes into x by reference, so x can be moved into the block only after
            // the read. The move happens even if the read failed; st carries the failure on to the
            // end.
            st = read_body(tg, "struct variant ToolContent::Text", kTextFields,
                           [&](std::size_t, const ValueInput& f) { return read_str(f.value, x.text); });
            c.block = std::move(x);
            break;
        }
        // Image and audio have the same two fields and differ only in the name used for errors and
        // the alternative built afterwards. Index 0 is the data and 1 the MIME type, as in
        // kDataFields.
        case 1:
        case 2: {
            std::string data, mime;
            st = read_body(tg, tg.variant == 1 ? "struct variant ToolContent::Image" : "struct variant ToolContent::Audio",
                           kDataFields,
                           [&](std::size_t i, const ValueInput& f) { return read_str(f.value, i == 0 ? data : mime); });
            if (tg.variant == 1) c.block = ToolContent::Image{std::move(data), std::move(mime)};
            else c.block = ToolContent::Audio{std::move(data), std::move(mime)};
            break;
        }
        case 3: {
            ToolContent::ResourceLink x;
            // The cases follow kLinkFields: uri and name go through the plain string reader,
            // description and mimeType through the optional one.
            st = read_body(tg, "struct variant ToolContent::ResourceLink", kLinkFields,
                           [&](std::size_t i, const ValueInput& f) {
                               switch (i) {
                                   case 0: return read_str(f.value, x.uri);
                                   case 1: return read_str(f.value, x.name);
                                   case 2: return read_opt_str(f.value, x.description);
                                   default: return read_opt_str(f.value, x.mime_type);
                               }
                           });
            c.block = std::move(x);
            break;
        }
        // Reached for index 4, "resource". An unknown tag cannot get here, because read_tag has
        // already refused it.
        default: {
            ToolContent::Resource x;
            st = read_body(tg, "struct variant ToolContent::Resource", kResourceBlockFields,
                           [&](std::size_t, const ValueInput& f) { return read_embedded(f.value, x.resource); });
            c.block = std::move(x);
            break;
        }
    }
    // st starts as success and is overwritten by the case that ran, so it describes exactly one
    // read.
    return decoded(std::move(st), std::move(c));
}

// Goes the same way as tool_content_from_json with a shorter tag list: "audio" and
// "resource_link", which a tool may return, are unknown variants here.
Decoded<PromptContent> prompt_content_from_json(const Value& v) {
    auto t = read_tag(v, "internally tagged enum PromptContent", kPromptTags);
    if (!t) return std::unexpected(t.error().text());
    Tagged& tg = *t;
    // Needed for the array form after the move of the Tagged, as in tool_content_from_json.
    if (v.is_array()) tg.body = &tg.rest;
    PromptContent c;
    Result<void> st;
    switch (tg.variant) {
        case 0: {
            PromptContent::Text x;
            st = read_body(tg, "struct variant PromptContent::Text", kTextFields,
                           [&](std::size_t, const ValueInput& f) { return read_str(f.value, x.text); });
            c.block = std::move(x);
            break;
        }
        case 1: {
            PromptContent::Image x;
            st = read_body(tg, "struct variant PromptContent::Image", kDataFields, [&](std::size_t i, const ValueInput& f) {
                return read_str(f.value, i == 0 ? x.data : x.mime_type);
            });
            c.block = std::move(x);
            break;
        }
        default: {
            PromptContent::Resource x;
            st = read_body(tg, "struct variant PromptContent::Resource", kResourceBlockFields,
                           [&](std::size_t, const ValueInput& f) {
                               // The payload here is a Resource with uri and name, whereas a
                               // tool's resource block holds an EmbeddedResource with text or
                               // blob. The two readers are not interchangeable.
                               return read_resource(f.value, kResourceInBlockSpec, x.resource);
                           });
            c.block = std::move(x);
            break;
        }
    }
    return decoded(std::move(st), std::move(c));
}

namespace {
// MCP servers send resource contents as {"uri", "mimeType"?, "text"} or {…, "blob"}, without
// a "type": such an entry is the variant whose member it holds.
std::optional<Tagged> untagged_resource_content(const Value& v) {
    // Declines arrays and anything with a "type" member by returning nullopt, so that an explicit
    // tag wins over guessing from the members.
    const json::Object* o = v.as_object();
    if (!o || o->find("type")) return std::nullopt;
    Tagged t;
    // Text is tried first, so an entry holding both "text" and "blob" is read as text. The numbers
    // match the order of kResourceTags. An entry with neither is left to read_tag, which then
    // reports the missing "type".
    if (o->find("text")) t.variant = 0;
    else if (o->find("blob")) t.variant = 1;
    else return std::nullopt;
    // The body is the whole entry. Its "uri" is in neither field table, so it is passed over like
    // "type" and does not reach the ResourceContent.
    t.body = &v;
    return t;
}
}  // namespace

Decoded<ResourceContent> resource_content_from_json(const Value& v) {
    // At this point t holds a value in either case, which makes the look at body on the next line
    // valid. An empty Tagged stands for an entry that was not recognized. The body found by the
    // untagged path points at v and not at rest, so moving the Tagged does no harm.
    Result<Tagged> t = untagged_resource_content(v).value_or(Tagged{});
    if (!t->body) t = read_tag(v, "internally tagged enum ResourceContent", kResourceTags);
    // Can fail only if read_tag ran, since the untagged path yields a value.
    if (!t) return std::unexpected(t.error().text());
    Tagged& tg = *t;
    if (v.is_array()) tg.body = &tg.rest;
    ResourceContent c;
    Result<void> st;
    // Both ways of finding the variant meet here, so tagged and untagged entries are read by the
    // same code from now on.
    if (tg.variant == 0) {
        ResourceContent::Text x;
        st = read_body(tg, "struct variant ResourceContent::Text", kResourceTextFields,
                       [&](std::size_t i, const ValueInput& f) {
                           // For text the MIME type goes through the optional reader, while the
                           // blob branch reads it as a plain string.
                           return i == 0 ? read_str(f.value, x.text) : read_opt_str(f.value, x.mime_type);
                       });
        c.block = std::move(x);
    } else {
        ResourceContent::Blob x;
        st = read_body(tg, "struct variant ResourceContent::Blob", kResourceBlobFields,
                       [&](std::size_t i, const ValueInput& f) {
                           return read_str(f.value, i == 0 ? x.blob : x.mime_type);
                       });
        c.block = std::move(x);
    }
    return decoded(std::move(st), std::move(c));
}

Decoded<EmbeddedResource> embedded_resource_from_json(const Value& v) {
    return decode<EmbeddedResource>(v, read_embedded);
}

Decoded<Resource> resource_from_json(const Value& v) {
    // Uses the listed spec, unlike the resource block of a prompt. The lambda is there to fix that
    // argument, as decode passes only the value and the target.
    return decode<Resource>(v, [](const Value& x, Resource& out) {
        return read_resource(x, kResourceListedSpec, out);
    });
}

// Members are pushed in alphabetical order of their keys, and absent ones are left out rather than
// written as null. A resource with text but no blob or MIME type gives "text" and then "uri". Keep
// the order when adding a member if the output is to stay sorted.
Value embedded_resource_to_json(const EmbeddedResource& r) {
    json::Object o;
    if (r.blob) o.push_back("blob", Value(*r.blob));
    if (r.mime_type) o.push_back("mimeType", Value(*r.mime_type));
    if (r.text) o.push_back("text", Value(*r.text));
    o.push_back("uri", Value(r.uri));
    return Value(std::move(o));
}

// Writes the object form, including for blocks that were read from an array. Each branch puts
// "type" at its alphabetical place among its own members, which is why it is not pushed once in
// front. The tags written must match kToolTags for tool_content_from_json to read the result back.
Value tool_content_to_json(const ToolContent& c) {
    json::Object o;
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, ToolContent::Text>) {
                o.push_back("text", Value(b.text));
                o.push_back("type", Value("text"));
            } else if constexpr (std::is_same_v<B, ToolContent::Image> || std::is_same_v<B, ToolContent::Audio>) {
                o.push_back("data", Value(b.data));
                o.push_back("mimeType", Value(b.mime_type));
                o.push_back("type", Value(std::is_same_v<B, ToolContent::Image> ? "image" : "audio"));
            } else if constexpr (std::is_same_v<B, ToolContent::ResourceLink>) {
                if (b.description) o.push_back("description", Value(*b.description));
                if (b.mime_type) o.push_back("mimeType", Value(*b.mime_type));
                o.push_back("name", Value(b.name));
                o.push_back("type", Value("resource_link"));
                o.push_back("uri", Value(b.uri));
            } else {
                // The final branch takes whatever the tests above did not match, at present the
                // Resource block. A new alternative of the variant needs its own test before it.
                o.push_back("resource", embedded_resource_to_json(b.resource));
                o.push_back("type", Value("resource"));
            }
        },
        c.block);
    return Value(std::move(o));
}

}  // namespace mcp::protocol
