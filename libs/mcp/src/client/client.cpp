/*
 * Keeps a set of named server sessions and runs request and answer operations over their
 * transports. A public operation takes the client's mutex, brings the session through the
 * initialize handshake on first use, sends its request and turns the answer into a typed result or
 * an McpError. The helpers find, ready, exchange, all_pages and those ending in _locked take no
 * lock themselves and rely on the caller holding it. Session pointers passed between them point
 * into the map, so they are good only while that lock is held.
 */
#include "mcp/client.hpp"

#include "json/writer.hpp"

#include <mutex>
#include <string>
#include <unordered_set>

namespace mcp::client {

// Lets the free functions below reach the client's members. Nothing here locks: except for mu, the
// caller must already hold the mutex, shared to read the sessions and exclusive to change them or
// use a transport. The results are references, so they must not be kept past the lock.
struct Access {
    static std::shared_mutex& mu(const McpClient& c) { return c.mu_; }
    static std::unordered_map<std::string, ServerSession>& sessions(McpClient& c) { return c.sessions_; }
    static const std::unordered_map<std::string, ServerSession>& sessions(const McpClient& c) { return c.sessions_; }
    static const transport::TransportOptions& options(const McpClient& c) { return c.options_; }
};

namespace {

using protocol::JsonRpcNotification;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;
using protocol::Value;

using Sessions = std::unordered_map<std::string, ServerSession>;

// The pointer refers to the map's own element. Adding other names does not move it, because
// unordered_map keeps elements in place on a rehash, but removing this name ends its life.
Result<ServerSession*> find(McpClient& c, const std::string& name) {
    auto& s = Access::sessions(c);
    auto it = s.find(name);
    if (it == s.end()) return std::unexpected(McpError::configuration("Server '" + name + "' not found"));
    return &it->second;
}

Result<void> add_locked(McpClient& c, const std::string& name, McpServerConfig config) {
    // Made before the map is touched, so a failure leaves a session already under this name as it
    // was. It must also precede the move of config below, since it reads config.transport and
    // config.env.
    auto t = transport::make_transport(config.transport, config.env, Access::options(c));
    if (!t) return std::unexpected(std::move(t.error()));
    ServerSession s;
    s.config = std::move(config);
    s.transport = std::move(*t);
    // A session already under this name is dropped without close, as a transport's drop says.
    Access::sessions(c).insert_or_assign(name, std::move(s));
    return {};
}

// Closes and removes the sessions one by one and goes on after a failed close, so one bad
// transport does not keep the others open. The map is empty afterwards, and the client can take
// new servers again.
Result<void> shutdown_locked(McpClient& c) {
    auto& sessions = Access::sessions(c);
    // The names are copied first because extracting an element while iterating over the map would
    // invalidate the loop's iterator.
    std::vector<std::string> names;
    names.reserve(sessions.size());
    for (const auto& [n, s] : sessions) names.push_back(n);
    Result<void> first;
    for (const auto& n : names) {
        // The node handle owns the session once it is out of the map, so the transport lives until
        // its close has returned and is destroyed at the end of this pass.
        auto node = sessions.extract(n);
        if (node.empty()) continue;
        auto st = node.mapped().transport->close();
        // While first still holds success no error has been recorded. If the second and third
        // closes both fail, the second's error is returned and the third's is dropped.
        if (!st && first) first = std::unexpected(std::move(st.error()));
    }
    return first;
}

// Does the handshake once per session: send initialize, check the answer and its version, store
// what the server said, then send the initialized notification. A failure before the flag is set
// leaves the session in the map uninitialized, so the next operation on that name starts the
// handshake again.
Result<void> initialize_locked(McpClient& c, const std::string& name) {
    auto found = find(c, name);
    if (!found) return std::unexpected(std::move(found.error()));
    ServerSession& s = **found;
    // Makes repeated calls cheap: ready runs this before each operation, and only the first
    // successful one goes to the server.
    if (s.initialized) return {};

    // The first entry of the supported list is the version offered. The server may answer with
    // another one, which is checked against the whole list below.
    protocol::InitializeRequest init{
        std::string(protocol::SUPPORTED_PROTOCOL_VERSIONS[0]),
        protocol::ClientCapabilities{protocol::SamplingCapability{}, protocol::RootsCapability{false}, std::nullopt},
        protocol::ClientInfo{std::string(CLIENT_NAME), std::string(CLIENT_VERSION), std::nullopt}};
    auto resp = s.transport->request(JsonRpcRequest::create("initialize", protocol::initialize_request_to_json(init)));
    if (!resp) return std::unexpected(std::move(resp.error()));
    // The error member is looked at before the result, so an answer carrying both counts as a
    // failure.
    if (resp->error) return std::unexpected(McpError::server("Initialize failed: " + resp->error->message));
    if (!resp->result) return std::unexpected(McpError::protocol("Missing result in initialize response"));
    auto answer = protocol::initialize_response_from_json(*resp->result);
    if (!answer) return std::unexpected(McpError::serialization(std::move(answer.error())));

    // A server may pick an older version than the one offered. Offered 2025-11-25 and answered
    // 2025-06-18, the loop finds a match and the session goes on with the older one.
    bool supported = false;
    for (std::string_view v : protocol::SUPPORTED_PROTOCOL_VERSIONS) supported = supported || v == answer->protocol_version;
    if (!supported) {
        (void)s.transport->close();
        return std::unexpected(McpError::protocol("Unsupported protocol version '" + answer->protocol_version +
                                                  "' (supported: 2025-11-25, 2025-06-18)"));
    }
    // The transport learns the agreed version before the notification below goes out, so that
    // message is already sent under it.
    s.transport->set_protocol_version(answer->protocol_version);
    s.protocol_version = answer->protocol_version;
    s.server_info = std::move(answer->server_info);
    s.capabilities = std::move(answer->capabilities);
    // Set after the version, server info and capabilities are stored, because if_initialized and
    // the list operations take the flag as proof that those are filled.
    s.initialized = true;
    return s.transport->notify(JsonRpcNotification::create("notifications/initialized", std::nullopt));
}

// Texts of one operation's failures.
struct Texts {
    // The JSON-RPC method name sent with the request. The three pointers are not owned; the
    // callers here pass string literals.
    const char* method;
    const char* failed;   // "List tools failed: "
    const char* missing;  // "Missing result in list tools response"
};

// Steps 3 to 5 of every operation: send, judge the answer, read the result.
template <class T, class Reader>
Result<T> exchange(ServerSession& s, const Texts& t, Value params, Reader&& read) {
    // Four kinds of failure stay apart for the caller: a transport error passes through unchanged,
    // an error member becomes a server error with the operation's prefix, a missing result is a
    // protocol error, and a result the reader refuses is a serialization error. With the prefix
    // "List tools failed: " and the server message "busy", the caller sees "List tools failed:
    // busy".
    auto resp = s.transport->request(JsonRpcRequest::create(t.method, std::move(params)));
    if (!resp) return std::unexpected(std::move(resp.error()));
    if (resp->error) return std::unexpected(McpError::server(t.failed + resp->error->message));
    if (!resp->result) return std::unexpected(McpError::protocol(t.missing));
    auto got = read(*resp->result);
    if (!got) return std::unexpected(McpError::serialization(std::move(got.error())));
    return std::move(*got);
}

// Initialized session, with the capability check of the list operations.
Result<ServerSession*> ready(McpClient& c, const std::string& name) {
    // The handshake runs first, so a session returned from here has its capabilities filled and
    // callers may dereference them. An unknown name already fails inside this call with find's
    // "not found" error.
    if (auto st = initialize_locked(c, name); !st) return std::unexpected(std::move(st.error()));
    return find(c, name);
}

// Every page of a list, in order. A server that repeats a cursor or never stops is cut off.
template <class Item, class Page, class Reader, class Items>
Result<std::vector<Item>> all_pages(ServerSession& s, const Texts& t, Reader&& read, Items&& items_of) {
    // Items are gathered here and handed out only when the last page has been read. A failure on a
    // later page drops the earlier ones too, so a caller never takes part of a list for the whole.
    std::vector<Item> all;
    std::optional<std::string> cursor;
    std::unordered_set<std::string> seen;
    std::size_t bytes = 0;
    // Wraps the reader to add up the size of each result, written back as JSON, before it is
    // decoded. The total therefore runs over all pages and counts the re-serialized form, not the
    // bytes that came over the wire.
    auto measured = [&](const Value& result) {
        bytes += json::to_json(result).size();
        return read(result);
    };
    for (std::size_t page = 0;; ++page) {
        // Tested before the request is sent. With a limit of 1000, pages 0 to 999 are fetched and
        // request number 1001 does not go out.
        if (page == kMaxPages) return std::unexpected(McpError::protocol("Paging stopped: more than 1000 pages"));
        // The first request has no cursor. The same parameter builder serves tools, prompts and
        // resources, since a list request here carries nothing but the cursor.
        auto got = exchange<Page>(s, t, protocol::tool_list_request_to_json(protocol::ListRequest{cursor}), measured);
        if (!got) return std::unexpected(std::move(got.error()));
        // Judged after the page has been decoded but before its items are kept. A total of exactly
        // kMaxListBytes still passes.
        if (bytes > kMaxListBytes) {
            return std::unexpected(
                McpError::protocol("Paging stopped: more than " + std::to_string(kMaxListBytes) + " bytes"));
        }
        // items_of returns a reference into the page, so the items are moved out rather than
        // copied.
        for (auto& item : items_of(*got)) all.push_back(std::move(item));
        if (!got->next_cursor) return all;
        // All cursors are remembered, not just the last, so longer loops are caught too: after
        // "a", "b", "a" the second "a" fails to insert and paging stops.
        if (!seen.insert(*got->next_cursor).second) {
            return std::unexpected(McpError::protocol("Paging stopped: cursor '" + *got->next_cursor + "' repeated"));
        }
        cursor = std::move(got->next_cursor);
    }
}

}  // namespace

// Waits for an operation still holding the mutex, then closes what is left. A destructor has no
// way to return the close error, so a caller who wants it must call shutdown_all first.
McpClient::~McpClient() {
    std::unique_lock lock(mu_);
    (void)shutdown_locked(*this);
}

// Builds a client with one session per enabled server, or none at all: if one transport cannot be
// made, those already added are closed and the error is returned. No handshake happens here; it
// waits for the first operation on each name.
Result<std::unique_ptr<McpClient>> start_servers(const McpConfig& config, transport::TransportOptions options) {
    auto c = std::make_unique<McpClient>(options);
    // Must be declared after c. On the error path locals are destroyed in reverse order, so the
    // mutex is released before the client's destructor locks it again; the other way round would
    // deadlock.
    std::unique_lock lock(Access::mu(*c));
    for (const auto& [key, server] : config.servers) {
        if (!server.enabled) continue;
        // Sessions go by the key of the config map, not by the server's own name field, so later
        // calls must use that key.
        if (auto st = add_locked(*c, key, server); !st) {
            (void)shutdown_locked(*c);
            return std::unexpected(std::move(st.error()));
        }
    }
    lock.unlock();
    return c;
}

Result<void> add_server(McpClient& c, const std::string& name, McpServerConfig config) {
    std::unique_lock lock(Access::mu(c));
    return add_locked(c, name, std::move(config));
}

// Removing an unknown name counts as success. The session leaves the map before its transport is
// closed, so the name is gone even when the close error is returned.
Result<void> remove_server(McpClient& c, const std::string& name) {
    std::unique_lock lock(Access::mu(c));
    auto node = Access::sessions(c).extract(name);
    if (node.empty()) return {};
    return node.mapped().transport->close();
}

Result<void> shutdown_all(McpClient& c) {
    std::unique_lock lock(Access::mu(c));
    return shutdown_locked(c);
}

// Lists sessions whether or not they are initialized, in the map's unspecified order.
std::vector<std::string> server_names(const McpClient& c) {
    std::shared_lock lock(Access::mu(c));
    std::vector<std::string> names;
    for (const auto& [n, s] : Access::sessions(c)) names.push_back(n);
    return names;
}

namespace {
// Runs f on the session under a shared lock, so several readers can run side by side. The
// callbacks return copies of optional members, which stay valid after the lock is gone. An unknown
// name and a session before its handshake both give nullopt, and no handshake is started.
template <class F>
auto if_initialized(const McpClient& c, const std::string& name, F&& f) -> decltype(f(std::declval<const ServerSession&>())) {
    std::shared_lock lock(Access::mu(c));
    const auto& s = Access::sessions(c);
    auto it = s.find(name);
    if (it == s.end() || !it->second.initialized) return std::nullopt;
    return f(it->second);
}
}  // namespace

std::optional<protocol::ServerInfo> server_info(const McpClient& c, const std::string& name) {
    return if_initialized(c, name, [](const ServerSession& s) { return s.server_info; });
}

std::optional<std::string> protocol_version(const McpClient& c, const std::string& name) {
    return if_initialized(c, name, [](const ServerSession& s) { return s.protocol_version; });
}

std::optional<protocol::ServerCapabilities> server_capabilities(const McpClient& c, const std::string& name) {
    return if_initialized(c, name, [](const ServerSession& s) { return s.capabilities; });
}

Result<void> initialize(McpClient& c, const std::string& name) {
    std::unique_lock lock(Access::mu(c));
    return initialize_locked(c, name);
}

// Same as initialize, which already returns at once for a session that has done its handshake.
Result<void> ensure_initialized(McpClient& c, const std::string& name) { return initialize(c, name); }

Result<std::vector<protocol::Tool>> list_tools(McpClient& c, const std::string& name) {
    // Held exclusively for the whole listing, since the session pointer must stay valid across all
    // pages. Meanwhile other operations on this client wait, even those for other servers.
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    // Checked locally, so a server that announced no tools gets no tools/list request.
    if (!(*s)->capabilities->tools) return std::unexpected(McpError::protocol("Server does not support tools"));
    return all_pages<protocol::Tool, protocol::ToolListResponse>(
        **s, Texts{"tools/list", "List tools failed: ", "Missing result in list tools response"},
        protocol::tool_list_response_from_json, [](protocol::ToolListResponse& r) -> auto& { return r.tools; });
}

Result<std::vector<protocol::Prompt>> list_prompts(McpClient& c, const std::string& name) {
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!(*s)->capabilities->prompts) return std::unexpected(McpError::protocol("Server does not support prompts"));
    return all_pages<protocol::Prompt, protocol::PromptListResponse>(
        **s, Texts{"prompts/list", "List prompts failed: ", "Missing result in list prompts response"},
        protocol::prompt_list_response_from_json, [](protocol::PromptListResponse& r) -> auto& { return r.prompts; });
}

Result<std::vector<protocol::Resource>> list_resources(McpClient& c, const std::string& name) {
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    if (!(*s)->capabilities->resources) {
        return std::unexpected(McpError::protocol("Server does not support resources"));
    }
    return all_pages<protocol::Resource, protocol::ResourceListResponse>(
        **s, Texts{"resources/list", "List resources failed: ", "Missing result in list resources response"},
        protocol::resource_list_response_from_json,
        [](protocol::ResourceListResponse& r) -> auto& { return r.resources; });
}

// Unlike the list operations this does not look at the server's capabilities; a server without
// tools answers for itself.
Result<std::vector<protocol::ToolContent>> call_tool(McpClient& c, const std::string& name, const std::string& tool,
                                                     std::optional<std::unordered_map<std::string, json::Value>> arguments) {
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    auto r = exchange<protocol::ToolCallResponse>(
        **s, Texts{"tools/call", "Tool call failed: ", "Missing result in tool call response"},
        protocol::tool_call_request_to_json(protocol::ToolCallRequest{tool, std::move(arguments)}),
        protocol::tool_call_response_from_json);
    if (!r) return std::unexpected(std::move(r.error()));
    // A tool's own failure arrives as a normal result with a flag, not as a JSON-RPC error. It is
    // turned into a server error with the first text block as the message, and the other blocks
    // are dropped. Without a text block a fixed message is used.
    if (r->is_error.value_or(false)) {
        for (const auto& block : r->content) {
            if (const auto* t = std::get_if<protocol::ToolContent::Text>(&block.block)) {
                return std::unexpected(McpError::server(t->text));
            }
        }
        return std::unexpected(McpError::server("Tool returned error"));
    }
    if (!r->content.empty()) return std::move(r->content);
    // Structured content is used only when there are no ordinary blocks. It then comes back as a
    // single text block holding its JSON, so callers deal with one shape.
    if (r->structured_content) {
        return std::vector<protocol::ToolContent>{
            protocol::ToolContent{protocol::ToolContent::Text{json::to_json(*r->structured_content)}}};
    }
    return std::vector<protocol::ToolContent>{};
}

Result<protocol::PromptGetResponse> get_prompt(McpClient& c, const std::string& name, const std::string& prompt,
                                               std::optional<std::unordered_map<std::string, std::string>> arguments) {
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    return exchange<protocol::PromptGetResponse>(
        **s, Texts{"prompts/get", "Get prompt failed: ", "Missing result in get prompt response"},
        protocol::prompt_get_request_to_json(protocol::PromptGetRequest{prompt, std::move(arguments)}),
        protocol::prompt_get_response_from_json);
}

Result<std::vector<protocol::ResourceContent>> read_resource(McpClient& c, const std::string& name,
                                                             const std::string& uri) {
    std::unique_lock lock(Access::mu(c));
    auto s = ready(c, name);
    if (!s) return std::unexpected(std::move(s.error()));
    auto r = exchange<protocol::ResourceReadResponse>(
        **s, Texts{"resources/read", "Read resource failed: ", "Missing result in read resource response"},
        protocol::resource_read_request_to_json(protocol::ResourceReadRequest{uri}),
        protocol::resource_read_response_from_json);
    if (!r) return std::unexpected(std::move(r.error()));
    // Only the contents are handed on; an empty list is a success.
    return std::move(r->contents);
}

}  // namespace mcp::client
