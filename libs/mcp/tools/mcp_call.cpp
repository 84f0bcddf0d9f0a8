// mcp-call --config FILE --server NAME (--list | --call TOOL [--args JSON])
// Lists the tools of one configured server, or calls one, and prints the
// result as JSON, one tool or content block per line.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/client.hpp"
#include "mcp/config.hpp"

namespace {

// Status 2 marks a malformed command line; failures after the arguments are accepted go through
// fail() and exit with 1, so scripts can tell them apart.
int usage() {
    std::fputs("usage: mcp-call --config FILE --server NAME (--list | --call TOOL [--args JSON])\n", stderr);
    return 2;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "mcp-call: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path, server, tool, args;
    bool list = false, have_args = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it. The next
        // argument is taken whatever it looks like: "--server --list" names a server "--list" and
        // does not set list.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--config") {
            if (!value(config_path)) return usage();
        } else if (a == "--server") {
            if (!value(server)) return usage();
        } else if (a == "--list") {
            list = true;
        } else if (a == "--call") {
            if (!value(tool)) return usage();
        } else if (a == "--args") {
            if (!value(args)) return usage();
            // Kept apart from the text so that an empty --args value still reaches the JSON parser
            // instead of counting as absent.
            have_args = true;
        } else {
            return usage();
        }
    }
    // The comparison demands exactly one of --list and --call: with both it is true == true, with
    // neither false == false, and each ends in usage. An empty tool name counts as no --call.
    if (config_path.empty() || server.empty() || list == !tool.empty() || (list && have_args)) return usage();

    std::ifstream in(config_path, std::ios::binary);
    if (!in) return fail("cannot read " + config_path + ": " + std::strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    auto config = mcp::config::parse_config(text.str());
    if (!config) return fail(config.error().message());
    auto it = config->servers.find(server);
    if (it == config->servers.end()) return fail("no server '" + server + "' in " + config_path);

    mcp::client::McpClient client;
    if (auto st = mcp::client::add_server(client, server, it->second); !st) return fail(st.error().message());

    if (list) {
        auto tools = mcp::client::list_tools(client, server);
        if (!tools) return fail(tools.error().message());
        for (const auto& t : *tools) std::puts(json::to_json(mcp::protocol::tool_to_json(t)).c_str());
        return 0;
    }
    // Stays empty without --args, while --args {} passes a present but empty map.
    std::optional<std::unordered_map<std::string, json::Value>> arguments;
    if (have_args) {
        auto v = json::parse(args, json::ObjectKeys::SortedLastWins);
        if (!v) return fail("--args: " + v.error().message());
        json::Object* o = v->as_object();
        if (!o) return fail("--args: expected a JSON object");
        arguments.emplace();
        // emplace keeps the first of two equal keys, so duplicates must be settled by the parser's
        // key mode beforehand.
        for (auto& [k, val] : *o) arguments->emplace(k, std::move(val));
    }
    auto content = mcp::client::call_tool(client, server, tool, std::move(arguments));
    if (!content) return fail(content.error().message());
    // A result without blocks prints nothing and still exits with 0.
    for (const auto& block : *content) std::puts(json::to_json(mcp::protocol::tool_content_to_json(block)).c_str());
    return 0;
}
