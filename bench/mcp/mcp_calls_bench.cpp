// 2,000 "echo" tool calls through our client against the SDK's servers, over
// standard I/O and over streamable HTTP, beside the SDK's own Client making the
// same calls to the same servers, in one run. Prints calls/s and the ratios
// (above 1: ours faster). Needs the SDK fixture: it installs it when missing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/process.hpp"
#include "mcp/client.hpp"

namespace {

// Measures tool calls per second for two clients over two transports. For each transport, ours
// drives our client in this process and sdk runs a node script that prints its own rate. The
// fixture has to be installed first, and the HTTP server has to print its port before either
// client can be given the address. A rate of 0 stands for a failed run.
constexpr int kCalls = 2000;

// Reads one byte at a time, so nothing after the newline is taken from the pipe. End of file or an
// error also ends the line.
std::string read_line(int fd) {
    std::string line;
    char ch;
    while (::read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
}

double ours(mcp::McpServerConfig config) {
    mcp::client::McpClient c;
    if (!mcp::client::add_server(c, "s", std::move(config))) return 0;
    using Args = std::unordered_map<std::string, json::Value>;
    // One call before the clock starts keeps first-call costs out of the rate and shows that the
    // tool answers.
    if (!mcp::client::call_tool(c, "s", "echo", Args{{"text", json::Value("warm")}})) return 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        auto r = mcp::client::call_tool(c, "s", "echo", Args{{"text", json::Value("call " + std::to_string(i))}});
        if (!r) {
            std::printf("  ! call failed: %s\n", r.error().message().c_str());
            return 0;
        }
    }
    // Calls run one after another, so 2,000 calls in 0.5 s give 4,000 calls/s.
    return kCalls / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double sdk(const std::vector<std::string>& args) {
    common::process::Command cmd("node");
    cmd.arg(std::string(MCP_NODE_DIR) + "/sdk_calls.mjs").args(args);
    auto out = cmd.output();
    if (!out || !out->status.success()) return 0;
    // stod reads the leading number and ignores the newline after it. It throws if the script
    // printed no number.
    return std::stod(std::string(out->out.begin(), out->out.end()));
}

void row(const char* what, double a, double b) {
    std::printf("  %-22s ours %8.1f calls/s   SDK Client %8.1f calls/s   ours/SDK %5.2f\n", what, a, b, a / b);
}

}  // namespace

int main() {
    common::process::Command setup("sh");
    setup.arg(std::string(MCP_NODE_SRC) + "/setup.sh").arg(MCP_NODE_SRC).arg(MCP_NODE_DIR);
    if (auto st = setup.status(); !st || !st->success()) {
        std::printf("cannot install the SDK fixture\n");
        return 1;
    }
    std::printf("MCP calls benchmark: %d tools/call each, our client against the SDK's Client\n", kCalls);

    mcp::McpServerConfig stdio;
    stdio.name = "stdio";
    stdio.transport = mcp::TransportConfig{
        mcp::TransportConfig::Stdio{"node", {std::string(MCP_NODE_DIR) + "/stdio_server.mjs"}, std::nullopt}};
    const double so = ours(stdio);
    const double ss = sdk({"stdio", std::to_string(kCalls)});
    row("standard I/O", so, ss);

    common::process::Command server("node");
    // Stdout must be piped, because the port is read from it.
    server.arg(std::string(MCP_NODE_DIR) + "/http_server.mjs").stdout_to(common::process::Stdio::Piped);
    auto child = server.spawn();
    if (!child) return 1;
    // Waits until the server has written its first line, which goes into the address as the port.
    // Both clients then use this one server.
    const std::string url = "http://127.0.0.1:" + read_line(child->stdout_pipe().get()) + "/mcp";
    mcp::McpServerConfig http;
    http.name = "http";
    http.transport = mcp::TransportConfig{mcp::TransportConfig::Http{url, {}, std::nullopt}};
    const double ho = ours(http);
    const double hs = sdk({"http", std::to_string(kCalls), url});
    row("streamable HTTP (SSE)", ho, hs);
    std::printf("\ntarget: at or ahead of the SDK (ratio >= 1)\n");
    return 0;
}
