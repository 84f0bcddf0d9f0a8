/*
 * Checks how TOML text becomes an McpConfig or an McpError with an exact message. The tests keep
 * two stages of parse_config apart: reading the layout, whose failures are of kind TomlParse and
 * often carry a line and column, and validating the values, whose failures are of kind
 * Configuration and name the server's key. Messages are compared word for word, so a changed
 * wording in the parser shows up here. The last test fixes the prefix that an error kind puts
 * before its detail.
 */
#include <gtest/gtest.h>

#include "mcp/config.hpp"

namespace {

using mcp::McpConfig;
using mcp::McpError;
using mcp::TransportConfig;
using mcp::config::parse_config;

// Reduces a parse to one string that a table can hold. It drops the parsed values, so a row with
// "ok" proves acceptance and nothing about what was stored.
std::string outcome(std::string_view text) {
    auto c = parse_config(text);
    return c ? std::string("ok") : c.error().message();
}

// The body of a transport table without its header, so it has to come right after a line such as
// [servers.a.transport]. The empty args must be written out, as leaving them out is an error.
constexpr std::string_view kStdio = R"(type = "stdio"
command = "srv"
args = []
)";

TEST(ParseConfig, LayoutTable) {
    struct Case {
        std::string text;
        std::string outcome;  // "ok", or the message (its beginning when `prefix`)
        // Set where the row leaves the end of the message open, such as the position, or the
        // parser's own wording of a syntax error.
        bool prefix = false;
    } cases[] = {
        {"", "TOML parse error: missing field `servers`"},
        {"other = 1\n", "TOML parse error: missing field `servers`"},
        {"servers = {}\nother = [1, \"x\"]\n", "ok"},
        {"[[servers]]\nname = \"a\"\n", "TOML parse error: invalid type: sequence, expected a map at line 1 column 1"},
        {"servers = 5\n", "TOML parse error: invalid type: integer `5`, expected a map at line 1 column 11"},
        {"[servers.a]\nname = \"A\"\n", "TOML parse error: missing field `transport` at line 1 column 1"},
        {"[servers.a.transport]\n" + std::string(kStdio), "TOML parse error: missing field `name`", true},
        {"[servers.a]\nname = \"A\"\ntransport = \"stdio\"\n",
         "TOML parse error: invalid type: string \"stdio\", expected internally tagged enum TransportConfig at line 3 column 13"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"STDIO\"\ncommand = \"x\"\nargs = []\n",
         "TOML parse error: unknown variant `STDIO`, expected `stdio` or `http` at line 4 column 8"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ncommand = \"x\"\nargs = []\n",
         "TOML parse error: missing field `type` at line 3 column 1"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"stdio\"\ncommand = \"x\"\n",
         "TOML parse error: missing field `args` at line 3 column 1"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"stdio\"\nargs = []\n",
         "TOML parse error: missing field `command` at line 3 column 1"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\n",
         "TOML parse error: missing field `url` at line 3 column 1"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\nurl = \"http://h/mcp\"\ntimeout_ms = 0\n", "ok"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\nurl = \"http://h/mcp\"\ntimeout_ms = -1\n",
         "TOML parse error: invalid value: integer `-1`, expected u64 at line 6 column 14"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\nurl = \"http://h/mcp\"\ntimeout_ms = 1.5\n",
         "TOML parse error: invalid type: floating point `1.5`, expected u64 at line 6 column 14"},
        {"[servers.a]\nname = \"A\"\nenv = { N = 1 }\n[servers.a.transport]\n" + std::string(kStdio),
         "TOML parse error: invalid type: integer `1`, expected a string at line 3 column 13"},
        {"[servers.a]\nname = \"A\"\nenabled = \"yes\"\n[servers.a.transport]\n" + std::string(kStdio),
         "TOML parse error: invalid type: string \"yes\", expected a boolean at line 3 column 11"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\nurl = \"http://h\"\nheaders = { X = 2 }\n",
         "TOML parse error: invalid type: integer `2`, expected a string at line 6 column 17"},
        {"[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"stdio\"\ncommand = \"x\"\nargs = \"--v\"\n",
         "TOML parse error: invalid type: string \"--v\", expected a sequence at line 6 column 8"},
        {"[servers.a]\nname = \"A\"\ncapabilities = { tools = 1 }\n[servers.a.transport]\n" + std::string(kStdio),
         "TOML parse error: invalid type: integer `1`, expected a boolean", true},
        {"[servers.a]\nname = \"A\"\ncapabilities = \"all\"\n[servers.a.transport]\n" + std::string(kStdio),
         "TOML parse error: invalid type: string \"all\", expected struct ConfiguredCapabilities", true},
        {"servers = { a = 5 }\n", "TOML parse error: invalid type: integer `5`, expected struct McpServerConfig", true},
        // A key twice is a TOML syntax error.
        {"[servers.a]\nname = \"A\"\nname = \"B\"\n", "TOML parse error: ", true},
        {"servers = {\n", "TOML parse error: ", true},
        // Array forms.
        {"servers = { a = [\"A\", [\"stdio\", \"srv\", []]] }\n", "ok"},
        {"servers = { a = [\"A\", [\"stdio\", \"srv\", [], \"/tmp\"], [true], {}, false, \"ignored\"] }\n", "ok"},
        {"servers = { a = [\"A\"] }\n",
         "TOML parse error: invalid length 1, expected struct McpServerConfig with 5 elements", true},
        {"servers = { a = [\"A\", [\"stdio\", \"srv\"]] }\n",
         "TOML parse error: invalid length 1, expected struct variant TransportConfig::Stdio with 3 elements", true},
        {"servers = { a = [\"A\", [\"http\"]] }\n",
         "TOML parse error: invalid length 0, expected struct variant TransportConfig::Http with 3 elements", true},
        {"servers = { a = [\"A\", [\"http\", \"http://h\", {}, 5, 6]] }\n",
         "TOML parse error: invalid length 4, expected 3 elements in sequence", true},
        {"servers = { a = [\"A\", []] }\n", "TOML parse error: missing field `type`", true},
        {"servers = { a = [\"A\", [\"http\", \"http://h\"]] }\n", "ok"},
    };
    for (const auto& c : cases) {
        const std::string got = outcome(c.text);
        if (c.prefix) {
            // substr cuts at the end of a shorter string instead of throwing, so a message shorter
            // than the expected beginning shows up as a plain mismatch.
            EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.text << "\n-> " << got;
        } else {
            EXPECT_EQ(got, c.outcome) << c.text;
        }
    }
}

// Goes on from acceptance to the stored values: what was written, what defaults fill in, and which
// keys are dropped.
TEST(ParseConfig, ValuesAndDefaults) {
    // Keys that mean nothing where they stand are scattered over the levels: title at the top,
    // unknown in a server, other among the capabilities. Each transport also has a key that
    // belongs to the other type, url under stdio and command under http. None of them may cause an
    // error.
    auto c = parse_config(R"(
title = "ignored"
[servers.files]
name = "Files"
unknown = 1
[servers.files.transport]
type = "stdio"
command = "files-server"
args = ["--root", "."]
url = "ignored for stdio"
env = { IGNORED = "x" }
[servers.files.env]
LOG = "1"

[servers.remote]
name = "Remote"
enabled = false
[servers.remote.transport]
type = "http"
url = "  https://example.com/mcp  "
timeout_ms = 5000
command = "ignored"
[servers.remote.capabilities]
tools = true
other = "ignored"
)");
    // Has to stop the test on failure, as the lines below reach into the parsed config.
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_EQ(c->servers.size(), 2u);
    const auto& files = c->servers.at("files");
    EXPECT_EQ(files.name, "Files");
    // A server without an enabled key is on.
    EXPECT_TRUE(files.enabled);
    EXPECT_EQ(files.capabilities, mcp::ConfiguredCapabilities{});
    // Just LOG is expected: the IGNORED entry stands in the transport's own env table and must not
    // leak into the server's.
    EXPECT_EQ(files.env, (std::unordered_map<std::string, std::string>{{"LOG", "1"}}));
    // std::get throws when the variant holds another type, so this line also checks that type =
    // "stdio" chose the right one.
    const auto& stdio = std::get<TransportConfig::Stdio>(files.transport.kind);
    EXPECT_EQ(stdio.command, "files-server");
    EXPECT_EQ(stdio.args, (std::vector<std::string>{"--root", "."}));
    EXPECT_FALSE(stdio.working_dir);

    const auto& remote = c->servers.at("remote");
    EXPECT_FALSE(remote.enabled);
    EXPECT_TRUE(remote.env.empty());
    // Tools is the second of the five flags. Naming one flag leaves the other four false.
    EXPECT_EQ(remote.capabilities, (mcp::ConfiguredCapabilities{false, true, false, false, false}));
    const auto& http = std::get<TransportConfig::Http>(remote.transport.kind);
    EXPECT_EQ(http.url, "  https://example.com/mcp  ");  // stored as written
    EXPECT_TRUE(http.headers.empty());
    EXPECT_EQ(http.timeout_ms, 5000u);

    // env inside the transport table is not the server's environment; args empty vs missing.
    auto empty_args = parse_config("[servers.a]\nname = \"A\"\n[servers.a.transport]\n" + std::string(kStdio));
    ASSERT_TRUE(empty_args);
    EXPECT_TRUE(std::get<TransportConfig::Stdio>(empty_args->servers.at("a").transport.kind).args.empty());
    auto zero = parse_config("[servers.a]\nname = \"A\"\n[servers.a.transport]\ntype = \"http\"\nurl = \"x://y\"\ntimeout_ms = 0\n");
    EXPECT_EQ(std::get<TransportConfig::Http>(zero->servers.at("a").transport.kind).timeout_ms, 0u);
    // An empty servers table is a valid config with no servers, unlike a document that has no
    // servers key, which is refused in the layout table.
    auto none = parse_config("servers = {}\n");
    EXPECT_TRUE(none->servers.empty());

    // The same fields by position. The fourth transport element is the working directory, and the
    // three capability flags given fill the first three of five, with the rest false.
    auto arrays = parse_config("servers = { a = [\"A\", [\"stdio\", \"srv\", [\"-v\"], \"/tmp\"], [true, false, true], { K = \"v\" }, false] }\n");
    ASSERT_TRUE(arrays) << arrays.error().message();
    const auto& a = arrays->servers.at("a");
    EXPECT_EQ(std::get<TransportConfig::Stdio>(a.transport.kind),
              (TransportConfig::Stdio{"srv", {"-v"}, std::string("/tmp")}));
    EXPECT_EQ(a.capabilities, (mcp::ConfiguredCapabilities{true, false, true, false, false}));
    EXPECT_EQ(a.env.at("K"), "v");
    EXPECT_FALSE(a.enabled);

    // Two servers may share a display name.
    auto twins = parse_config("servers = { a = [\"Same\", [\"stdio\", \"x\", []]], b = [\"Same\", [\"stdio\", \"y\", []]] }\n");
    EXPECT_EQ(twins->servers.size(), 2u);
}

// Validation runs on a config whose layout is already sound, so the texts here have the required
// fields and fail, if at all, on their contents.
TEST(ParseConfig, Validation) {
    // Key and display name differ in case, h and H, so the messages show that a server is reported
    // by its key.
    auto http = [](std::string_view url) {
        return "[servers.h]\nname = \"H\"\n[servers.h.transport]\ntype = \"http\"\nurl = \"" + std::string(url) + "\"\n";
    };
    // With both name and command empty, the name is reported, so it is checked first. A name of
    // one space passes, as just the empty string is refused. Blanks around a URL are tolerated,
    // but one inside it is not, nor is a scheme starting with a digit or a URL with nothing after
    // the slashes. The prefix occurs twice because the inner error's full message becomes the
    // detail of the outer one.
    struct Case {
        std::string text;
        std::string outcome;
    } cases[] = {
        {"[servers.files]\nname = \"\"\n[servers.files.transport]\n" + std::string(kStdio),
         "Configuration error: Server 'files': Configuration error: server name cannot be empty"},
        {"[servers.files]\nname = \" \"\n[servers.files.transport]\n" + std::string(kStdio), "ok"},
        {"[servers.files]\nname = \"\"\n[servers.files.transport]\ntype = \"stdio\"\ncommand = \"\"\nargs = []\n",
         "Configuration error: Server 'files': Configuration error: server name cannot be empty"},
        {"[servers.files]\nname = \"F\"\n[servers.files.transport]\ntype = \"stdio\"\ncommand = \"\"\nargs = []\n",
         "Configuration error: Server 'files': Configuration error: command cannot be empty for stdio transport"},
        {http("mcp-endpoint"), "Configuration error: Server 'h': Configuration error: invalid URL 'mcp-endpoint'"},
        {http("http://"), "Configuration error: Server 'h': Configuration error: invalid URL 'http://'"},
        {http("1http://h"), "Configuration error: Server 'h': Configuration error: invalid URL '1http://h'"},
        {http("http:// h"), "Configuration error: Server 'h': Configuration error: invalid URL 'http:// h'"},
        {http("  http://h  "), "ok"},
        {http("ftp://files.example"), "ok"},
    };
    for (const auto& c : cases) {
        auto got = parse_config(c.text);
        EXPECT_EQ(got ? std::string("ok") : got.error().message(), c.outcome) << c.text;
        // The kind is looked at just for rows that failed, since a successful parse has no error
        // to ask.
        if (!got && c.outcome.starts_with("Configuration")) {
            EXPECT_EQ(got.error().kind(), McpError::Kind::Configuration);
        }
    }
    // Several invalid servers: exactly one of them is reported.
    auto two = parse_config("servers = { a = [\"\", [\"stdio\", \"x\", []]], b = [\"B\", [\"stdio\", \"\", []]] }\n");
    // Server a has an empty name and b an empty command. Either may be met first, so both messages
    // are accepted and the test does not tie the parser to an order of servers.
    ASSERT_FALSE(two);
    const std::string m = two.error().message();
    EXPECT_TRUE(m == "Configuration error: Server 'a': Configuration error: server name cannot be empty" ||
                m == "Configuration error: Server 'b': Configuration error: command cannot be empty for stdio transport")
        << m;
    // The counterpart to the kind check above: a layout failure is of kind TomlParse, not
    // Configuration.
    EXPECT_EQ(parse_config("").error().kind(), McpError::Kind::TomlParse);
}

// Callers see message(), which is the kind's prefix, a colon and a space, then the detail. The
// tests in this directory compare whole messages, so changing a prefix here means changing their
// expected texts as well.
TEST(McpError, Texts) {
    using K = McpError::Kind;
    struct Case {
        K kind;
        std::string_view text;
    } cases[] = {
        {K::Configuration, "Configuration error: d"}, {K::Connection, "Connection error: d"},
        {K::Protocol, "Protocol error: d"},           {K::Transport, "Transport error: d"},
        {K::Authentication, "Authentication error: d"}, {K::Server, "Server error: d"},
        {K::Http, "HTTP error: d"},                   {K::Serialization, "Serialization error: d"},
        {K::Io, "IO error: d"},                       {K::TomlParse, "TOML parse error: d"},
    };
    for (const auto& c : cases) EXPECT_EQ(McpError(c.kind, "d").message(), c.text);
}

}  // namespace
