#pragma once
// MCP messages and their JSON forms.
//
// JSON values here come from json::parse(..., ObjectKeys::SortedLastWins) or are
// built with json::Object::set: one member per key, keys in ascending byte
// order. Records read from a value are read by member name (object form) or by
// position (array form); the readers return the record or the reader's error
// text, without a position. The JSON-RPC envelopes that travel as text
// (JsonRpcResponse, JsonRpcNotification) are read straight from the text, so a
// repeated member is refused and positions are appended.
//
// Writers return JSON values (objects sorted by key) and never fail; the one
// exception to sorted output is JsonRpcRequest, written in record order.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace mcp::protocol {

using json::Value;

// A record read from a JSON value, or the reader's error text.
template <class T>
using Decoded = std::expected<T, std::string>;

// ---------------------------------------------------------------- JSON-RPC

inline constexpr std::string_view JSONRPC_VERSION = "2.0";

// Written by the client: "jsonrpc", "id", "method", "params", in this order.
struct JsonRpcRequest {
    std::string jsonrpc;
    std::string id;
    std::string method;
    std::optional<Value> params;

    // "2.0", a fresh UUID v4 id, the method and the params as given.
    static JsonRpcRequest create(std::string method, std::optional<Value> params);

    void serialize(json::Writer& w) const;
    std::string to_json() const;  // compact, one line
};

// Written and read by the client.
struct JsonRpcNotification {
    std::string jsonrpc;
    std::string method;
    std::optional<Value> params;

    static JsonRpcNotification create(std::string method, std::optional<Value> params);

    void serialize(json::Writer& w) const;
    std::string to_json() const;
    // A whole text; positions appended to errors.
    static json::Result<JsonRpcNotification> from_json(std::string_view text);
    static json::Result<JsonRpcNotification> deserialize(json::Reader& r);

    bool operator==(const JsonRpcNotification&) const = default;
};

struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<Value> data;

    Value to_value() const;
    static json::Result<JsonRpcError> deserialize(json::Reader& r);

    bool operator==(const JsonRpcError&) const = default;
};

// Written by the server (any id, null included), read by the client (a text id).
struct JsonRpcResponse {
    std::string jsonrpc;
    Value id;
    std::optional<Value> result;
    std::optional<JsonRpcError> error;

    static JsonRpcResponse success(std::string id, Value result);
    static JsonRpcResponse failure(std::string id, JsonRpcError error);

    // The object value: members in key order ("error", "id", "jsonrpc", "result").
    Value to_value() const;
    std::string to_json() const;
    static json::Result<JsonRpcResponse> from_json(std::string_view text);
    static json::Result<JsonRpcResponse> deserialize(json::Reader& r);

    bool operator==(const JsonRpcResponse&) const = default;
};

// ------------------------------------------------ initialization (handshake)

inline constexpr std::array<std::string_view, 2> SUPPORTED_PROTOCOL_VERSIONS = {"2025-11-25", "2025-06-18"};

struct SamplingCapability {
    bool operator==(const SamplingCapability&) const = default;
};
struct ElicitationCapability {
    bool operator==(const ElicitationCapability&) const = default;
};
struct LoggingCapability {
    bool operator==(const LoggingCapability&) const = default;
};
struct CompletionsCapability {
    bool operator==(const CompletionsCapability&) const = default;
};
struct RootsCapability {
    bool list_changed = false;
    bool operator==(const RootsCapability&) const = default;
};
struct ResourcesCapability {
    bool subscribe = false;
    bool list_changed = false;
    bool operator==(const ResourcesCapability&) const = default;
};
struct ToolsCapability {
    bool list_changed = false;
    bool operator==(const ToolsCapability&) const = default;
};
struct PromptsCapability {
    bool list_changed = false;
    bool operator==(const PromptsCapability&) const = default;
};

struct ClientCapabilities {
    std::optional<SamplingCapability> sampling;
    std::optional<RootsCapability> roots;
    std::optional<ElicitationCapability> elicitation;
    bool operator==(const ClientCapabilities&) const = default;
};

struct ServerCapabilities {
    std::optional<ResourcesCapability> resources;
    std::optional<ToolsCapability> tools;
    std::optional<PromptsCapability> prompts;
    std::optional<LoggingCapability> logging;
    std::optional<CompletionsCapability> completions;
    bool operator==(const ServerCapabilities&) const = default;
};

struct ClientInfo {
    std::string name;
    std::string version;
    std::optional<std::string> title;
    bool operator==(const ClientInfo&) const = default;
};

struct ServerInfo {
    std::string name;
    std::string version;
    std::optional<std::string> title;
    bool operator==(const ServerInfo&) const = default;
};

struct InitializeRequest {
    std::string protocol_version;
    ClientCapabilities capabilities;
    ClientInfo client_info;
    bool operator==(const InitializeRequest&) const = default;
};

struct InitializeResponse {
    std::string protocol_version;
    ServerCapabilities capabilities;
    ServerInfo server_info;
    bool operator==(const InitializeResponse&) const = default;
};

// "sampling" and "roots" always (null when absent), "elicitation" only when present.
Value client_capabilities_to_json(const ClientCapabilities& c);
// Present members only: a client refuses null for a capability.
Value server_capabilities_to_json(const ServerCapabilities& c);
Value client_info_to_json(const ClientInfo& i);
Value server_info_to_json(const ServerInfo& i);
Value initialize_request_to_json(const InitializeRequest& r);
Value initialize_response_to_json(const InitializeResponse& r);

Decoded<ClientCapabilities> client_capabilities_from_json(const Value& v);
Decoded<ServerCapabilities> server_capabilities_from_json(const Value& v);
Decoded<RootsCapability> roots_capability_from_json(const Value& v);
Decoded<ResourcesCapability> resources_capability_from_json(const Value& v);
Decoded<ClientInfo> client_info_from_json(const Value& v);
Decoded<ServerInfo> server_info_from_json(const Value& v);
Decoded<InitializeRequest> initialize_request_from_json(const Value& v);
Decoded<InitializeResponse> initialize_response_from_json(const Value& v);

// ------------------------------------------------------------ content blocks

struct EmbeddedResource {
    std::string uri;
    std::optional<std::string> mime_type;
    std::optional<std::string> text;
    std::optional<std::string> blob;
    bool operator==(const EmbeddedResource&) const = default;
};

// A resource descriptor: an element of a resource list, and the payload of a
// prompt's resource block.
struct Resource {
    std::string uri;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> mime_type;
    bool operator==(const Resource&) const = default;
};

struct ToolContent {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        std::string data;
        std::string mime_type;
        bool operator==(const Image&) const = default;
    };
    struct Audio {
        std::string data;
        std::string mime_type;
        bool operator==(const Audio&) const = default;
    };
    struct ResourceLink {
        std::string uri;
        std::string name;
        std::optional<std::string> description;
        std::optional<std::string> mime_type;
        bool operator==(const ResourceLink&) const = default;
    };
    struct Resource {
        EmbeddedResource resource;
        bool operator==(const Resource&) const = default;
    };
    std::variant<Text, Image, Audio, ResourceLink, Resource> block;
    bool operator==(const ToolContent&) const = default;
};

struct PromptContent {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        std::string data;
        std::string mime_type;
        bool operator==(const Image&) const = default;
    };
    struct Resource {
        protocol::Resource resource;
        bool operator==(const Resource&) const = default;
    };
    std::variant<Text, Image, Resource> block;
    bool operator==(const PromptContent&) const = default;
};

struct ResourceContent {
    struct Text {
        std::string text;
        std::optional<std::string> mime_type;
        bool operator==(const Text&) const = default;
    };
    struct Blob {
        std::string blob;
        std::string mime_type;
        bool operator==(const Blob&) const = default;
    };
    std::variant<Text, Blob> block;
    bool operator==(const ResourceContent&) const = default;
};

Decoded<ToolContent> tool_content_from_json(const Value& v);
Decoded<PromptContent> prompt_content_from_json(const Value& v);
Decoded<ResourceContent> resource_content_from_json(const Value& v);
Decoded<EmbeddedResource> embedded_resource_from_json(const Value& v);
// A resource list's element: a longer array fails with "fewer elements in array".
Decoded<Resource> resource_from_json(const Value& v);

Value tool_content_to_json(const ToolContent& c);
Value embedded_resource_to_json(const EmbeddedResource& r);

// ------------------------------------------------------------------ tools

struct Tool {
    std::string name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    Value input_schema;
    std::optional<Value> output_schema;
    std::optional<Value> annotations;
    bool operator==(const Tool&) const = default;
};

// The params of the three list methods.
struct ListRequest {
    std::optional<std::string> cursor;
    bool operator==(const ListRequest&) const = default;
};
using ToolListRequest = ListRequest;
using PromptListRequest = ListRequest;
using ResourceListRequest = ListRequest;

struct ToolListResponse {
    std::vector<Tool> tools;
    std::optional<std::string> next_cursor;
    bool operator==(const ToolListResponse&) const = default;
};

struct ToolCallRequest {
    std::string name;
    std::optional<std::unordered_map<std::string, Value>> arguments;
    bool operator==(const ToolCallRequest&) const = default;
};

struct ToolCallResponse {
    std::vector<ToolContent> content;
    std::optional<Value> structured_content;
    std::optional<bool> is_error;
    bool operator==(const ToolCallResponse&) const = default;
};

Value tool_list_request_to_json(const ToolListRequest& r);
Value tool_call_request_to_json(const ToolCallRequest& r);
Decoded<ToolListResponse> tool_list_response_from_json(const Value& v);
Decoded<Tool> tool_from_json(const Value& v);
Decoded<ToolCallResponse> tool_call_response_from_json(const Value& v);
// The params of "tools/call" as the server reads them; the argument values are
// moved out of the given value.
Decoded<ToolCallRequest> tool_call_request_from_json(Value v);

// The server's side of the same messages.
Value tool_to_json(const Tool& t);
Value tool_list_response_to_json(const ToolListResponse& r);
Value tool_call_response_to_json(const ToolCallResponse& r);
// The same, taking the text blocks and the structured content instead of copying them.
Value tool_call_response_to_json(ToolCallResponse&& r);

// A successful tool result: one text block with the value as indented JSON
// (keys sorted), and the value itself as "structuredContent".
ToolCallResponse tool_result_from_json(Value v);

// ----------------------------------------------------- prompts and resources

struct PromptArgument {
    std::string name;
    std::optional<std::string> description;
    std::optional<bool> required;
    bool operator==(const PromptArgument&) const = default;
};

struct Prompt {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::vector<PromptArgument>> arguments;
    bool operator==(const Prompt&) const = default;
};

struct PromptListResponse {
    std::vector<Prompt> prompts;
    std::optional<std::string> next_cursor;
    bool operator==(const PromptListResponse&) const = default;
};

struct PromptGetRequest {
    std::string name;
    std::optional<std::unordered_map<std::string, std::string>> arguments;
    bool operator==(const PromptGetRequest&) const = default;
};

struct PromptMessage {
    std::string role;
    PromptContent content;
    bool operator==(const PromptMessage&) const = default;
};

struct PromptGetResponse {
    std::vector<PromptMessage> messages;
    std::optional<std::string> description;
    bool operator==(const PromptGetResponse&) const = default;
};

struct ResourceListResponse {
    std::vector<Resource> resources;
    std::optional<std::string> next_cursor;
    bool operator==(const ResourceListResponse&) const = default;
};

struct ResourceReadRequest {
    std::string uri;
    bool operator==(const ResourceReadRequest&) const = default;
};

struct ResourceReadResponse {
    std::vector<ResourceContent> contents;
    bool operator==(const ResourceReadResponse&) const = default;
};

Value prompt_list_request_to_json(const PromptListRequest& r);
Value prompt_get_request_to_json(const PromptGetRequest& r);
Value resource_list_request_to_json(const ResourceListRequest& r);
Value resource_read_request_to_json(const ResourceReadRequest& r);

Decoded<PromptListResponse> prompt_list_response_from_json(const Value& v);
Decoded<Prompt> prompt_from_json(const Value& v);
Decoded<PromptArgument> prompt_argument_from_json(const Value& v);
Decoded<PromptGetResponse> prompt_get_response_from_json(const Value& v);
Decoded<PromptMessage> prompt_message_from_json(const Value& v);
Decoded<ResourceListResponse> resource_list_response_from_json(const Value& v);
Decoded<ResourceReadResponse> resource_read_response_from_json(const Value& v);

}  // namespace mcp::protocol
