// The initialize handshake's records.
#include <array>

#include "json/record.hpp"
#include "mcp/protocol.hpp"
#include "read_util.hpp"

namespace mcp::protocol {

namespace {

using namespace detail;

// Every record here: extra array elements fail with "fewer elements in array".
constexpr RecordSpec spec(std::string_view expecting, std::span<const Field> fields) {
    // Keeps both flags alike for the records here. The field tables are namespace constants, so
    // the spans passed in do not dangle.
    return RecordSpec{expecting, fields, false, true};
}

constexpr std::array<Field, 0> kNoFields{};
constexpr std::array kRootsFields{Field{"listChanged", D}};
// read_record hands its callback a field's position in the table, so the order here fixes the
// index that read_resources tests: 0 is subscribe, 1 is listChanged.
constexpr std::array kResourcesFields{Field{"subscribe", D}, Field{"listChanged", D}};
constexpr std::array kListChangedFields{Field{"listChanged", D}};
constexpr std::array kClientCapsFields{Field{"sampling", O}, Field{"roots", O}, Field{"elicitation", O}};
// Positions 0 to 4 match the cases of read_server_caps. A field added at the end would land in its
// default branch and be read as completions unless it gets a case of its own.
constexpr std::array kServerCapsFields{Field{"resources", O}, Field{"tools", O}, Field{"prompts", O},
                                       Field{"logging", O}, Field{"completions", O}};
constexpr std::array kInfoFields{Field{"name", R}, Field{"version", R}, Field{"title", O}};
constexpr std::array kInitRequestFields{Field{"protocolVersion", R}, Field{"capabilities", R}, Field{"clientInfo", R}};
constexpr std::array kInitResponseFields{Field{"protocolVersion", R}, Field{"capabilities", R},
                                         Field{"serverInfo", R}};

// A capability without members: any object, or the empty array.
template <class T>
Result<void> read_empty(const Value& v, std::string_view expecting, T&) {
    // There are no fields to hand over, so the callback stores nothing and the target keeps its
    // defaults; the call only checks the shape of v.
    return json::read_record(in(v), spec(expecting, kNoFields),
                             [](std::size_t, const ValueInput&) -> Result<void> { return {}; });
}

// An optional member record: null is absent.
template <class T, class F>
Result<void> read_opt(const Value& v, std::optional<T>& out, F&& read) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Reads into a local first, so out keeps its old value when the member record fails. On
    // success out is set even if the record held no members.
    T t{};
    if (auto st = read(v, t); !st) return st;
    out = std::move(t);
    return {};
}

// Takes no expecting text, unlike read_list_changed, so its signature fits read_opt and decode
// without a lambda.
Result<void> read_roots(const Value& v, RootsCapability& out) {
    return json::read_record(in(v), spec("struct RootsCapability", kRootsFields),
                             [&](std::size_t, const ValueInput& f) { return read_bool(f.value, out.list_changed); });
}

Result<void> read_resources(const Value& v, ResourcesCapability& out) {
    return json::read_record(in(v), spec("struct ResourcesCapability", kResourcesFields),
                             [&](std::size_t i, const ValueInput& f) {
                                 return read_bool(f.value, i == 0 ? out.subscribe : out.list_changed);
                             });
}

// The table has one field, so the index is ignored. T needs only a list_changed member, which lets
// tools and prompts share this reader while expecting keeps their record names apart.
template <class T>
Result<void> read_list_changed(const Value& v, std::string_view expecting, T& out) {
    return json::read_record(in(v), spec(expecting, kListChangedFields),
                             [&](std::size_t, const ValueInput& f) { return read_bool(f.value, out.list_changed); });
}

// Each member goes through read_opt, so sampling, roots and elicitation may be null. The lambdas
// bind the record name that read_empty needs, since read_opt passes just the value and the target.
Result<void> read_client_caps(const Value& v, ClientCapabilities& out) {
    return json::read_record(
        in(v), spec("struct ClientCapabilities", kClientCapsFields),
        [&](std::size_t i, const ValueInput& f) -> Result<void> {
            switch (i) {
                case 0:
                    return read_opt(f.value, out.sampling, [](const Value& x, SamplingCapability& c) {
                        return read_empty(x, "struct SamplingCapability", c);
                    });
                case 1: return read_opt(f.value, out.roots, read_roots);
                default:
                    return read_opt(f.value, out.elicitation, [](const Value& x, ElicitationCapability& c) {
                        return read_empty(x, "struct ElicitationCapability", c);
                    });
            }
        });
}

// Resources has a reader of its own because it carries subscribe besides listChanged; tools and
// prompts share read_list_changed, logging and completions share read_empty.
Result<void> read_server_caps(const Value& v, ServerCapabilities& out) {
    return json::read_record(
        in(v), spec("struct ServerCapabilities", kServerCapsFields),
        [&](std::size_t i, const ValueInput& f) -> Result<void> {
            switch (i) {
                case 0: return read_opt(f.value, out.resources, read_resources);
                case 1:
                    return read_opt(f.value, out.tools, [](const Value& x, ToolsCapability& c) {
                        return read_list_changed(x, "struct ToolsCapability", c);
                    });
                case 2:
                    return read_opt(f.value, out.prompts, [](const Value& x, PromptsCapability& c) {
                        return read_list_changed(x, "struct PromptsCapability", c);
                    });
                case 3:
                    return read_opt(f.value, out.logging, [](const Value& x, LoggingCapability& c) {
                        return read_empty(x, "struct LoggingCapability", c);
                    });
                default:
                    return read_opt(f.value, out.completions, [](const Value& x, CompletionsCapability& c) {
                        return read_empty(x, "struct CompletionsCapability", c);
                    });
            }
        });
}

// Serves both ClientInfo and ServerInfo, which have the same three members; expecting carries the
// record name.
template <class Info>
Result<void> read_info(const Value& v, std::string_view expecting, Info& out) {
    return json::read_record(in(v), spec(expecting, kInfoFields), [&](std::size_t i, const ValueInput& f) {
        switch (i) {
            case 0: return read_str(f.value, out.name);
            case 1: return read_str(f.value, out.version);
            default: return read_opt_str(f.value, out.title);
        }
    });
}

// Members are pushed in alphabetical key order: name, title, version. A missing title is left out,
// not written as null.
template <class Info>
Value info_to_json(const Info& i) {
    json::Object o;
    o.push_back("name", Value(i.name));
    if (i.title) o.push_back("title", Value(*i.title));
    o.push_back("version", Value(i.version));
    return Value(std::move(o));
}

// Writes listChanged even when it is false, so a capability written this way is never an empty
// object.
Value list_changed_to_json(bool list_changed) {
    json::Object o;
    o.push_back("listChanged", Value(list_changed));
    return Value(std::move(o));
}

}  // namespace

// The members differ when absent: elicitation is left out, while roots and sampling are still
// written, with a default Value(). With none set, the object therefore has the two keys roots and
// sampling. On the way back, read_opt takes a null as absent.
Value client_capabilities_to_json(const ClientCapabilities& c) {
    json::Object o;
    if (c.elicitation) o.push_back("elicitation", Value(json::Object{}));
    o.push_back("roots", c.roots ? list_changed_to_json(c.roots->list_changed) : Value());
    o.push_back("sampling", c.sampling ? Value(json::Object{}) : Value());
    return Value(std::move(o));
}

// Here an absent capability is left out altogether, so a record with none set gives an empty
// object. Completions and logging have no settings and are written as {} when present. Keys go in
// alphabetical order.
Value server_capabilities_to_json(const ServerCapabilities& c) {
    json::Object o;
    if (c.completions) o.push_back("completions", Value(json::Object{}));
    if (c.logging) o.push_back("logging", Value(json::Object{}));
    if (c.prompts) o.push_back("prompts", list_changed_to_json(c.prompts->list_changed));
    if (c.resources) {
        // Built in place because list_changed_to_json writes a single flag; both flags are
        // written, false included.
        json::Object r;
        r.push_back("listChanged", Value(c.resources->list_changed));
        r.push_back("subscribe", Value(c.resources->subscribe));
        o.push_back("resources", Value(std::move(r)));
    }
    if (c.tools) o.push_back("tools", list_changed_to_json(c.tools->list_changed));
    return Value(std::move(o));
}

Value client_info_to_json(const ClientInfo& i) { return info_to_json(i); }
Value server_info_to_json(const ServerInfo& i) { return info_to_json(i); }

// The wire names differ from the member names: client_info becomes clientInfo, protocol_version
// becomes protocolVersion. The same names stand in kInitRequestFields and must stay equal for a
// request to read back.
Value initialize_request_to_json(const InitializeRequest& r) {
    json::Object o;
    o.push_back("capabilities", client_capabilities_to_json(r.capabilities));
    o.push_back("clientInfo", client_info_to_json(r.client_info));
    o.push_back("protocolVersion", Value(r.protocol_version));
    return Value(std::move(o));
}

// Alphabetical keys put protocolVersion before serverInfo, whereas in the request it comes after
// clientInfo.
Value initialize_response_to_json(const InitializeResponse& r) {
    json::Object o;
    o.push_back("capabilities", server_capabilities_to_json(r.capabilities));
    o.push_back("protocolVersion", Value(r.protocol_version));
    o.push_back("serverInfo", server_info_to_json(r.server_info));
    return Value(std::move(o));
}

// Decodes the record on its own; initialize_request_from_json calls read_client_caps directly, so
// both paths keep the same rules.
Decoded<ClientCapabilities> client_capabilities_from_json(const Value& v) {
    return decode<ClientCapabilities>(v, read_client_caps);
}

Decoded<ServerCapabilities> server_capabilities_from_json(const Value& v) {
    return decode<ServerCapabilities>(v, read_server_caps);
}

Decoded<RootsCapability> roots_capability_from_json(const Value& v) { return decode<RootsCapability>(v, read_roots); }

Decoded<ResourcesCapability> resources_capability_from_json(const Value& v) {
    return decode<ResourcesCapability>(v, read_resources);
}

Decoded<ClientInfo> client_info_from_json(const Value& v) {
    return decode<ClientInfo>(v, [](const Value& x, ClientInfo& out) {
        return read_info(x, "struct ClientInfo", out);
    });
}

Decoded<ServerInfo> server_info_from_json(const Value& v) {
    return decode<ServerInfo>(v, [](const Value& x, ServerInfo& out) {
        return read_info(x, "struct ServerInfo", out);
    });
}

Decoded<InitializeRequest> initialize_request_from_json(const Value& v) {
    InitializeRequest r;
    auto st = json::read_record(in(v), spec("struct InitializeRequest", kInitRequestFields),
                                [&](std::size_t i, const ValueInput& f) -> Result<void> {
                                    switch (i) {
                                        // Kept as sent, with no comparison against the supported
                                        // versions; negotiate_version does that.
                                        case 0: return read_str(f.value, r.protocol_version);
                                        // Not through read_opt: a null here is not taken as absent
                                        // but goes to read_client_caps like other values.
                                        case 1: return read_client_caps(f.value, r.capabilities);
                                        default: return read_info(f.value, "struct ClientInfo", r.client_info);
                                    }
                                });
    // The callback fills r one field at a time, so a failure can leave r partly filled; that is
    // why st travels with it.
    return decoded(std::move(st), std::move(r));
}

// The cases follow kInitResponseFields: 0 protocolVersion, 1 capabilities, and serverInfo in the
// default branch.
Decoded<InitializeResponse> initialize_response_from_json(const Value& v) {
    InitializeResponse r;
    auto st = json::read_record(in(v), spec("struct InitializeResponse", kInitResponseFields),
                                [&](std::size_t i, const ValueInput& f) -> Result<void> {
                                    switch (i) {
                                        case 0: return read_str(f.value, r.protocol_version);
                                        case 1: return read_server_caps(f.value, r.capabilities);
                                        default: return read_info(f.value, "struct ServerInfo", r.server_info);
                                    }
                                });
    return decoded(std::move(st), std::move(r));
}

}  // namespace mcp::protocol
