// The TOML server list. toml++ stays inside this file.
#include "mcp/config.hpp"

#include <fmt/format.h>

#include <array>
#include <toml++/toml.h>

#include "encoding/encoding.hpp"
#include "json/error.hpp"

namespace mcp {

namespace {

// A reason of the layout, with the place of the node it concerns when known.
using Reason = std::unexpected<std::string>;
// A reader's result or a plain text reason. The text already carries the position, and
// parse_config wraps it in an McpError once at the end.
template <class T>
using Read = std::expected<T, std::string>;

// Adds the position when the node has one. A line of 0 means the node has no place in a source
// text, since lines count from 1; then, as with a null node, the reason is returned unchanged.
std::string place(const toml::node* n, std::string reason) {
    if (n && n->source().begin.line > 0) {
        return fmt::format("{} at line {} column {}", reason, n->source().begin.line, n->source().begin.column);
    }
    return reason;
}

// Names the value found for use in error texts. The as_ calls cannot give null here, because each
// case has already fixed the type. Dates, times and date-times share the last answer.
std::string describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return json::msg::found_string(n.as_string()->get());
        case toml::node_type::integer: return json::msg::found_integer(n.as_integer()->get());
        case toml::node_type::floating_point: return json::msg::found_float(n.as_floating_point()->get());
        case toml::node_type::boolean: return json::msg::found_bool(n.as_boolean()->get());
        case toml::node_type::array: return json::msg::found_sequence();
        case toml::node_type::table: return json::msg::found_map();
        default: return "datetime";
    }
}

// Returns std::unexpected rather than a Read, so the same call can end a reader of any result
// type.
Reason invalid_type(const toml::node& n, std::string_view expected) {
    return Reason(place(&n, json::msg::invalid_type(describe(n), expected)));
}

// A missing field has no node of its own, so the position given is that of the table or array that
// should hold it.
Reason missing(const toml::node* where, std::string_view field) {
    return Reason(place(where, json::msg::missing_field(field)));
}

// No conversion is done: a number written without quotes is refused, not turned into text.
Read<std::string> read_string(const toml::node& n) {
    if (const auto* s = n.as_string()) return s->get();
    return invalid_type(n, "a string");
}

Read<bool> read_bool(const toml::node& n) {
    if (const auto* b = n.as_boolean()) return b->get();
    return invalid_type(n, "a boolean");
}

// Reads a table whose values must all be strings. The first value of another type ends the reading
// with that value's position, and nothing of the map is returned. Keys cannot clash in emplace,
// because TOML refuses duplicate keys in a table.
Read<std::unordered_map<std::string, std::string>> read_string_map(const toml::node& n) {
    const toml::table* t = n.as_table();
    if (!t) return invalid_type(n, "a map");
    std::unordered_map<std::string, std::string> m;
    for (auto&& [k, v] : *t) {
        auto s = read_string(v);
        if (!s) return Reason(std::move(s.error()));
        m.emplace(std::string(k.str()), std::move(*s));
    }
    return m;
}

Read<std::vector<std::string>> read_args(const toml::node& n) {
    const toml::array* a = n.as_array();
    if (!a) return invalid_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) {
        auto s = read_string(e);
        if (!s) return Reason(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

// TOML integers are signed 64-bit, so the sign is the only range to check and the cast cannot lose
// anything. 5000 is accepted, -1 is an invalid value, and 5000.0 is an invalid type because it is
// a float.
Read<std::uint64_t> read_u64(const toml::node& n) {
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, "u64");
    if (i->get() < 0) return Reason(place(&n, json::msg::invalid_value(json::msg::found_integer(i->get()), "u64")));
    return static_cast<std::uint64_t>(i->get());
}

// Accepts a table of named flags or an array of flags by position. Flags that are not given keep
// the defaults of ConfiguredCapabilities, and other keys in a table are ignored.
Read<ConfiguredCapabilities> read_capabilities(const toml::node& n) {
    ConfiguredCapabilities c;
    // Runs in parallel with kNames below: entry i of both must mean the same flag. The order is
    // also the meaning of the array form, so changing it would change how existing configs are
    // read.
    std::array<bool*, 5> flags{&c.resources, &c.tools, &c.prompts, &c.sampling, &c.roots};
    static constexpr std::array<std::string_view, 5> kNames{"resources", "tools", "prompts", "sampling", "roots"};
    if (const toml::table* t = n.as_table()) {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (const toml::node* v = t->get(kNames[i])) {
                auto b = read_bool(*v);
                if (!b) return Reason(std::move(b.error()));
                *flags[i] = *b;
            }
        }
        return c;
    }
    if (const toml::array* a = n.as_array()) {
        // Up to five flags in field order; further elements are not looked at.
        for (std::size_t i = 0; i < kNames.size() && i < a->size(); ++i) {
            // For [true, false] the loop sets resources to true and tools to false, then stops at
            // the array's end; the other three keep their defaults.
            auto b = read_bool(*a->get(i));
            if (!b) return Reason(std::move(b.error()));
            *flags[i] = *b;
        }
        return c;
    }
    return invalid_type(n, "struct ConfiguredCapabilities");
}

// The two kinds' fields, by name (table) or by position (array after the tag).
struct KindFields {
    // Slot meaning depends on the kind: command, args, working_dir for stdio, and url, headers,
    // timeout_ms for http. Null means not given. The pointers lead into the parsed tree and do not
    // own anything.
    const toml::node* f[3] = {nullptr, nullptr, nullptr};
};

// Turns the three slots into a transport, with 0 for stdio and anything else for http, matching
// read_tag. Fields are checked in slot order and the first problem is returned, so a missing
// command is reported before a wrong args. The where node gives missing fields their position.
Read<TransportConfig> read_kind(std::size_t kind, const KindFields& k, const toml::node& where) {
    if (kind == 0) {
        TransportConfig::Stdio s;
        if (!k.f[0]) return missing(&where, "command");
        auto cmd = read_string(*k.f[0]);
        if (!cmd) return Reason(std::move(cmd.error()));
        s.command = std::move(*cmd);
        // Required even when there is nothing to pass: a command without arguments needs an
        // explicit empty array.
        if (!k.f[1]) return missing(&where, "args");
        auto args = read_args(*k.f[1]);
        if (!args) return Reason(std::move(args.error()));
        s.args = std::move(*args);
        if (k.f[2]) {
            auto wd = read_string(*k.f[2]);
            if (!wd) return Reason(std::move(wd.error()));
            s.working_dir = std::move(*wd);
        }
        return TransportConfig{std::move(s)};
    }
    TransportConfig::Http h;
    if (!k.f[0]) return missing(&where, "url");
    auto url = read_string(*k.f[0]);
    if (!url) return Reason(std::move(url.error()));
    h.url = std::move(*url);
    if (k.f[1]) {
        auto headers = read_string_map(*k.f[1]);
        if (!headers) return Reason(std::move(headers.error()));
        h.headers = std::move(*headers);
    }
    // Without a value the timeout stays at the default of TransportConfig::Http.
    if (k.f[2]) {
        auto t = read_u64(*k.f[2]);
        if (!t) return Reason(std::move(t.error()));
        h.timeout_ms = *t;
    }
    return TransportConfig{std::move(h)};
}

// Returns the index in kTags, which read_transport and read_kind compare with 0 for stdio, so the
// order of the tags matters. The match is exact, which makes "HTTP" an unknown variant.
Read<std::size_t> read_tag(const toml::node& n) {
    static constexpr std::array<std::string_view, 2> kTags{"stdio", "http"};
    const auto* s = n.as_string();
    if (!s) return invalid_type(n, "variant identifier");
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (s->get() == kTags[i]) return i;
    }
    return Reason(place(&n, json::msg::unknown_variant(s->get(), kTags)));
}

// Accepts a table with a "type" key or an array that starts with the tag. Both forms are brought
// into the same three slots, so read_kind need not know which one was written.
Read<TransportConfig> read_transport(const toml::node& n) {
    static constexpr std::string_view kStdio[3] = {"command", "args", "working_dir"};
    static constexpr std::string_view kHttp[3] = {"url", "headers", "timeout_ms"};
    if (const toml::table* t = n.as_table()) {
        const toml::node* tag = t->get("type");
        if (!tag) return missing(&n, "type");
        auto kind = read_tag(*tag);
        if (!kind) return Reason(std::move(kind.error()));
        KindFields k;
        // get returns null for an absent key, which is how a field is marked as not given. Keys
        // that belong to the other kind are not looked up and so are ignored.
        for (int i = 0; i < 3; ++i) k.f[i] = t->get(*kind == 0 ? kStdio[i] : kHttp[i]);
        return read_kind(*kind, k, n);
    }
    if (const toml::array* a = n.as_array()) {
        if (a->empty()) return missing(&n, "type");
        auto kind = read_tag(*a->get(0));
        if (!kind) return Reason(std::move(kind.error()));
        // The number of elements after the tag. It cannot wrap around, because an empty array has
        // already returned above.
        const std::size_t body = a->size() - 1;
        // Stdio needs command and args, http only the url. An array of "stdio" and a command has a
        // body of 1, less than 2, and is refused with its length before a field is read.
        const std::size_t required = *kind == 0 ? 2 : 1;
        if (body < required) {
            return Reason(place(&n, json::msg::invalid_length(
                                        body, json::msg::struct_with_elements(*kind == 0
                                                                                  ? "struct variant TransportConfig::Stdio"
                                                                                  : "struct variant TransportConfig::Http",
                                                                              3))));
        }
        KindFields k;
        // Shifts by one to step over the tag: element 1 goes to slot 0, so for http the url lands
        // where read_kind expects it.
        for (std::size_t i = 0; i < 3 && i < body; ++i) k.f[i] = a->get(i + 1);
        auto out = read_kind(*kind, k, n);
        // Tested after the fields, so a wrong field is reported in preference to the surplus. An
        // http array with four elements after the tag is refused here even if the first three are
        // good.
        if (out && body > 3) return Reason(place(&n, json::msg::invalid_length(body, "3 elements in sequence")));
        return out;
    }
    return invalid_type(n, "internally tagged enum TransportConfig");
}

// Reads one server from a table by key or an array by position, first collecting the nodes into f
// and then reading them in one common way. Name and transport are required; capabilities, env and
// enabled keep the defaults of McpServerConfig when absent.
Read<McpServerConfig> read_server(const toml::node& n) {
    const toml::node* f[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    if (const toml::table* t = n.as_table()) {
        static constexpr std::string_view kNames[5] = {"name", "transport", "capabilities", "env", "enabled"};
        for (int i = 0; i < 5; ++i) f[i] = t->get(kNames[i]);
    } else if (const toml::array* a = n.as_array()) {
        // The first two positions are the required fields, so a shorter array cannot be complete.
        // The missing checks further down therefore concern the table form.
        if (a->size() < 2) {
            return Reason(place(&n, json::msg::invalid_length(
                                        a->size(), json::msg::struct_with_elements("struct McpServerConfig", 5))));
        }
        // Elements after the fifth are not looked at.
        for (std::size_t i = 0; i < 5 && i < a->size(); ++i) f[i] = a->get(i);
    } else {
        return invalid_type(n, "struct McpServerConfig");
    }
    McpServerConfig s;
    if (!f[0]) return missing(&n, "name");
    auto name = read_string(*f[0]);
    if (!name) return Reason(std::move(name.error()));
    s.name = std::move(*name);
    if (!f[1]) return missing(&n, "transport");
    auto transport = read_transport(*f[1]);
    if (!transport) return Reason(std::move(transport.error()));
    s.transport = std::move(*transport);
    if (f[2]) {
        auto caps = read_capabilities(*f[2]);
        if (!caps) return Reason(std::move(caps.error()));
        s.capabilities = *caps;
    }
    if (f[3]) {
        auto env = read_string_map(*f[3]);
        if (!env) return Reason(std::move(env.error()));
        s.env = std::move(*env);
    }
    if (f[4]) {
        auto enabled = read_bool(*f[4]);
        if (!enabled) return Reason(std::move(enabled.error()));
        s.enabled = *enabled;
    }
    return s;
}

// Reads the "servers" table and ignores other keys at the top level. One unreadable server fails
// the whole config. An empty table is accepted and gives a config without servers.
Read<McpConfig> read_config(const toml::table& root) {
    const toml::node* servers = root.get("servers");
    // Reported without a position, as it concerns the document as a whole.
    if (!servers) return Reason(json::msg::missing_field("servers"));
    const toml::table* t = servers->as_table();
    if (!t) return invalid_type(*servers, "a map");
    McpConfig c;
    for (auto&& [key, node] : *t) {
        auto s = read_server(node);
        if (!s) return Reason(std::move(s.error()));
        // The table key becomes the map key, while the server keeps its own name field. The two
        // are not compared and may differ.
        c.servers.emplace(std::string(key.str()), std::move(*s));
    }
    return c;
}

}  // namespace

// Checks what the types alone cannot express: a name that is not empty, and for the transport in
// use a command that is not empty or a well-formed URL. Only the active alternative is looked at.
std::expected<void, McpError> McpServerConfig::validate() const {
    if (name.empty()) return std::unexpected(McpError::configuration("server name cannot be empty"));
    if (const auto* s = std::get_if<TransportConfig::Stdio>(&transport.kind)) {
        if (s->command.empty()) {
            return std::unexpected(McpError::configuration("command cannot be empty for stdio transport"));
        }
    } else if (const auto* h = std::get_if<TransportConfig::Http>(&transport.kind)) {
        if (!encoding::url::is_valid_url(h->url)) {
            return std::unexpected(McpError::configuration("invalid URL '" + h->url + "'"));
        }
    }
    return {};
}

// Stops at the first server that fails and puts its map key in front of the reason, since the
// inner message does not say which server it concerns. Disabled servers are checked as well.
std::expected<void, McpError> McpConfig::validate() const {
    for (const auto& [key, server] : servers) {
        if (auto st = server.validate(); !st) {
            return std::unexpected(McpError::configuration("Server '" + key + "': " + st.error().message()));
        }
    }
    return {};
}

namespace config {

// Works in three stages: TOML syntax, layout, then values. The first two fail as toml_parse errors
// and the last as a configuration error, so a caller can tell unreadable text from readable but
// unusable settings. The result holds its own copies and does not depend on the text.
std::expected<McpConfig, McpError> parse_config(std::string_view text) {
    toml::table root;
    try {
        // toml::parse throws on bad syntax. The specific handler must come first, because
        // parse_error derives from std::exception and the general one would swallow its position.
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return std::unexpected(
            McpError::toml_parse(fmt::format("{} at line {} column {}", e.description(), at.line, at.column)));
    } catch (const std::exception& e) {
        return std::unexpected(McpError::toml_parse(e.what()));
    }
    // The readers hold bare pointers into root while they work, so root has to stay alive until
    // this returns.
    auto c = read_config(root);
    if (!c) return std::unexpected(McpError::toml_parse(std::move(c.error())));
    if (auto st = c->validate(); !st) return std::unexpected(std::move(st.error()));
    return std::move(*c);
}

}  // namespace config
}  // namespace mcp
