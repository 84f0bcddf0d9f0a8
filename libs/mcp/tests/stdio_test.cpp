/*
 * Runs the stdio transport against a scripted child process: each string given to start() is one
 * step the child carries out in order, such as waiting for a request, writing a raw line, or
 * exiting. A test sends requests through the transport and compares the answer, error text, or
 * queued notifications with what the script must lead to. Steps and requests have to be kept in
 * step, since a "read" or "answer" step waits for a request to arrive. The later tests look at the
 * process itself through /proc, counting descriptors and zombies and checking that grandchildren
 * have ended.
 */
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_room.hpp"
#include "mcp/transport.hpp"

namespace {

using namespace std::chrono_literals;
using mcp::McpError;
using mcp::TransportConfig;
using mcp::protocol::JsonRpcNotification;
using mcp::protocol::JsonRpcRequest;
using mcp::transport::McpTransport;
using mcp::transport::TransportOptions;

using Env = std::unordered_map<std::string, std::string>;

// The steps become the child's command line, so a script is fixed before the child runs. The 10
// second default is a ceiling for tests that expect an answer; tests about timing out pass a
// shorter one.
std::unique_ptr<McpTransport> start(std::vector<std::string> steps, Env env = {},
                                    std::optional<std::string> dir = std::nullopt,
                                    std::chrono::milliseconds timeout = 10s) {
    auto t = mcp::transport::make_transport(TransportConfig{TransportConfig::Stdio{MCP_FAKE_CHILD, std::move(steps), dir}},
                                            env, TransportOptions{timeout});
    // A failed start is recorded here with its message, and the caller then receives null.
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return t ? std::move(*t) : nullptr;
}

// The child puts the id of the request it last read in place of {id}, which lets a script be
// written before the id exists.
std::string ok_line() { return R"({"jsonrpc":"2.0","id":"{id}","result":{}})"; }

JsonRpcRequest ping() { return JsonRpcRequest::create("ping", std::nullopt); }

// Blank lines, plain text and JSON that is not an object must neither answer the request nor fail
// it. The real answers carry spaces and a CRLF ending, so they are found only if the line is
// trimmed first.
TEST(StdioTransport, LinesAreTrimmedAndJunkIsSkipped) {
    auto t = start({"read", "say:\n", "say:   \t\n", "say:plain words\n", "say:[1,2]\n", "say:\"x\"\n",
                    "say:  " + ok_line() + "  \r\n", "read", "say:" + ok_line() + "\r\n"});
    for (int i = 0; i < 2; ++i) {
        auto req = ping();
        auto r = t->request(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r->id.as_string(), req.id);
        EXPECT_EQ(json::to_json(*r->result), "{}");
    }
    ASSERT_TRUE(t->close());
}

// A notification that arrives during a request's wait must not be taken for the answer; it is kept
// for try_recv_notification() instead.
TEST(StdioTransport, NotificationsQueueApart) {
    auto t = start({"read", "say:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"a\":1}}\n",
                    "say:" + ok_line() + "\n"});
    // The outer result tells whether the transport works, the inner one whether a notification was
    // there. The child is still waiting in "read", so nothing can have come yet.
    EXPECT_FALSE(*t->try_recv_notification());
    // The child writes the notification ahead of the answer, so it is already queued when the
    // request returns.
    ASSERT_TRUE(t->request(ping()));
    auto n = t->try_recv_notification();
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->method, "notifications/message");
    EXPECT_EQ(json::to_json(*(*n)->params), R"({"a":1})");
    auto again = t->try_recv_notification();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

// The columns count to the end of the offending value: {"id":7 is 7 characters. In the row ending
// at column 45, 7 characters precede the id and 2 follow it, leaving 36 for the id itself. The two
// "big" rows sit on either side of the limit of 10 * 1024 * 1024 bytes: one byte more fails at
// once, while exactly 10485760 is passed over and the next line decides the outcome.
TEST(StdioTransport, AnswerFailures) {
    struct Case {
        std::vector<std::string> steps;
        std::string message;  // with <id> for the request's id
        McpError::Kind kind;
    } cases[] = {
        {{"read", "say:{\"jsonrpc\":\"2.0\",\"id\":\"other\",\"result\":{}}\n"},
         "Protocol error: Response ID mismatch: expected <id>, got other", McpError::Kind::Protocol},
        {{"read", "say:{\"id\":7}\n"}, "Serialization error: invalid type: integer `7`, expected a string at line 1 column 7",
         McpError::Kind::Serialization},
        {{"read", "say:{\"id\":\"{id}\"}\n"}, "Serialization error: missing field `jsonrpc` at line 1 column 45",
         McpError::Kind::Serialization},
        {{"read", "say:{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
         "Serialization error: invalid type: integer `7`, expected a string at line 1 column 23",
         McpError::Kind::Serialization},
        {{"read", "big:10485761"}, "Transport error: Message line exceeds 10485760 bytes", McpError::Kind::Transport},
        {{"read", "big:10485760", "say:{\"id\":1}\n"},
         "Serialization error: invalid type: integer `1`, expected a string at line 1 column 7",
         McpError::Kind::Serialization},
    };
    // Each case gets its own child, so lines left unread by one failure can't reach the next case.
    for (const auto& c : cases) {
        auto t = start(c.steps);
        auto req = ping();
        auto r = t->request(req);
        ASSERT_FALSE(r) << c.message;
        std::string want = c.message;
        // The id is made by ping(), after the table was built, so the expected text is completed
        // here; 4 is the length of "<id>".
        if (auto p = want.find("<id>"); p != std::string::npos) want.replace(p, 4, req.id);
        EXPECT_EQ(r.error().message(), want);
        EXPECT_EQ(r.error().kind(), c.kind);
        ASSERT_TRUE(t->close());
    }
}

TEST(StdioTransport, AFinishedChildFailsAtOnce) {
    // Invalid UTF-8 ends the reader; so does the child's exit.
    for (std::vector<std::string> steps : {std::vector<std::string>{"hex:c328ff0a", "sleep:200"},
                                           std::vector<std::string>{"exit:0"}}) {
        auto t = start(steps);
        // Gives the reader time to end before the request is made. In the first script the child
        // still sleeps at this point, so that case covers a reader that has stopped while its
        // process lives.
        std::this_thread::sleep_for(100ms);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = t->request(ping());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Transport error: Request timeout");
        // The message is that of a timeout, but the set timeout is 10 seconds; ending in under 5
        // shows that the wait was cut short.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_TRUE(t->close());  // the child has ended: closing still succeeds
        EXPECT_TRUE(t->close());
    }
}

TEST(StdioTransport, LateAnswerOfAnAbandonedRequestIsDropped) {
    // The first request gives up at 500 ms and its answer comes at about 700 ms, while the second
    // is waiting. That line bears the first id and must be passed over, not reported as a
    // mismatch, until "answer" serves the second.
    auto t = start({"read", "sleep:700", "say:" + ok_line() + "\n", "answer"}, {}, std::nullopt, 500ms);
    auto first = t->request(ping());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Transport error: Request timeout");
    auto second = ping();
    auto r = t->request(second);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->id.as_string(), second.id);
}

TEST(StdioTransport, AnOversizeLineBeforeTheAnswerLeavesLaterRequestsTheirOwnAnswers) {
    // A notification too long to read, then the first request's real answer, then three more.
    auto t = start({"read", "big:10485761", "say:" + ok_line() + "\n", "answer", "answer", "answer"});
    auto first = t->request(ping());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Transport error: Message line exceeds 10485760 bytes");
    // One leftover answer would shift every later reply by one place, so several rounds are
    // checked, not just the next.
    for (int i = 0; i < 3; ++i) {
        auto req = ping();
        auto r = t->request(req);
        ASSERT_TRUE(r) << i << ": " << r.error().message();
        EXPECT_EQ(*r->id.as_string(), req.id);
    }
    ASSERT_TRUE(t->close());
}

TEST(StdioTransport, AnswersLeftByAFailedReadOrAMismatchGoToNoLaterRequest) {
    // The line taken is not the request's answer, which comes after it; the next request still
    // gets its own.
    for (const std::string& taken : {std::string(R"({"id":7})"), std::string(R"({"jsonrpc":"2.0","id":"other","result":{}})")}) {
        // The first line fails to decode and the second decodes but has a foreign id, so both ways
        // of failing leave the real answer behind.
        auto t = start({"read", "say:" + taken + "\n", "say:" + ok_line() + "\n", "answer"});
        ASSERT_FALSE(t->request(ping()));
        auto req = ping();
        auto r = t->request(req);
        ASSERT_TRUE(r) << taken << ": " << r.error().message();
        EXPECT_EQ(*r->id.as_string(), req.id);
        ASSERT_TRUE(t->close());
    }
}

// -32601 is JSON-RPC's code for an unknown method. The refusal must repeat the id as the number
// 99, not as a string, and must be sent while our own request is still waiting, or both sides
// would wait for each other.
TEST(StdioTransport, ServerRequestsAreRefusedAndTheWaitGoesOn) {
    // The child asks us something and answers our request only once it has our refusal.
    auto t = start({"read", "say:{\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"roots/list\"}\n",
                    "check:{\"error\":{\"code\":-32601,\"message\":\"Method not found: roots/list\"},\"id\":99,\"jsonrpc\":\"2.0\"}",
                    "say:" + ok_line() + "\n"});
    auto req = ping();
    auto r = t->request(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->id.as_string(), req.id);
}

// 0 when, with 192 MiB of room beyond what this process holds, a child that first sends
// 384 MiB worth of one kind of line without reading its input is still heard: our request
// gets an answer (its own or a stray one) and the notification "done" after the flood arrives.
int survives_flood(const std::string& flood) {
    // The limit is half the size of the flood, so a transport that kept all of it would run out.
    // It holds for the whole process, which is why the caller runs this function in a process of
    // its own.
    if (!mcp::testing::limit_growth(std::size_t{192} << 20)) return 2;
    auto t = start({"read", flood + ":384:1048576", "reply:{}", "say:{\"jsonrpc\":\"2.0\",\"method\":\"done\"}\n"},
                   {}, std::nullopt, 60s);
    (void)t->request(ping());
    for (;;) {
        // Flood notifications that were kept are taken out and dropped here until "done" turns up;
        // a failed transport ends the loop with 3.
        auto n = t->try_recv_notification();
        if (!n) return 3;
        if (*n && (*n)->method == "done") return 0;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(StdioTransport, FloodsFromAChildThatDoesNotReadLeaveMemoryBounded) {
    // Large lines that nothing takes in (our refusals of its requests, which echo their ids;
    // notifications no one collects; answers to no request) must not pile up in memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* flood : {"asks", "tells", "stray"}) {
        // The function's result becomes the exit code, so 2 means the limit could not be set and 3
        // that the transport failed. _Exit skips exit handlers and static destructors, which might
        // change that code.
        EXPECT_EXIT(std::_Exit(survives_flood(flood)), testing::ExitedWithCode(0), "") << flood;
    }
}

TEST(StdioTransport, StderrFloodDoesNotBlock) {
    // 1 MiB is far more than a pipe holds by default on Linux (64 KiB). If stderr went to a pipe
    // that nobody emptied, the child would block before it reached "answer".
    auto t = start({"stderr:1048576", "answer"});
    EXPECT_TRUE(t->request(ping()));
}

TEST(StdioTransport, EnvironmentAndWorkingDirectory) {
    ::setenv("PIXORA_MCP_INHERITED", "mine", 1);
    // Each of the three steps answers one request, so the requests below must keep this order.
    auto t = start({"env:PIXORA_MCP_INHERITED", "env:PIXORA_MCP_ADDED", "cwd"},
                   Env{{"PIXORA_MCP_ADDED", "1"}}, std::filesystem::temp_directory_path().string());
    EXPECT_EQ(json::to_json(*t->request(ping())->result), R"({"value":"mine"})");
    EXPECT_EQ(json::to_json(*t->request(ping())->result), R"({"value":"1"})");
    // The child reports its directory with symbolic links resolved, so the expected path is made
    // canonical too.
    EXPECT_EQ(json::to_json(*t->request(ping())->result),
              R"({"cwd":")" + std::filesystem::canonical(std::filesystem::temp_directory_path()).string() + "\"}");
    // A variable given by the caller wins over the inherited one of the same name.
    auto r = start({"env:PIXORA_MCP_INHERITED"}, Env{{"PIXORA_MCP_INHERITED", "replaced"}});
    EXPECT_EQ(json::to_json(*r->request(ping())->result), R"({"value":"replaced"})");
}

// The failed launch has to show up in make_transport() itself, not as a timeout of the first
// request.
TEST(StdioTransport, MissingCommandIsAnIoError) {
    auto t = mcp::transport::make_transport(
        TransportConfig{TransportConfig::Stdio{"/nonexistent/pixora-mcp-server", {}, std::nullopt}}, {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), McpError::Kind::Io);
    EXPECT_EQ(t.error().message(), "IO error: No such file or directory");
}

// Listing the directory opens a descriptor that is counted as well. Each call has the same extra
// one, so comparing two counts still works.
int count_fds() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

int count_zombie_children() {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream st(e.path() / "stat");
        std::string line;
        // A process may end between the listing and this read, and many entries of /proc are not
        // processes; both are passed over.
        if (!st || !std::getline(st, line)) continue;
        // pid (comm) state ppid ...
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (state == "Z" && ppid == me) ++n;
    }
    return n;
}

TEST(StdioTransport, DroppedTransportsLeaveNoZombiesOrDescriptors) {
    const int fds = count_fds();
    for (int i = 0; i < 100; ++i) {
        auto t = start({"answer"});
        ASSERT_TRUE(t->request(ping()));
        // Odd rounds close explicitly and even ones just drop the transport, 50 of each, so both
        // ways of ending are covered.
        if (i % 2) {
            ASSERT_TRUE(t->close());
        }
    }
    // The dropped ones end once their input closes; their reader threads reap them.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // (Transports of earlier tests may still be closing theirs: the count may only fall.)
    while ((count_fds() > fds || count_zombie_children() != 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(count_fds(), fds);
    EXPECT_EQ(count_zombie_children(), 0);
}

// A server started through a launcher (a script, a package runner) is the launcher's child:
// closing the transport ends it too, instead of leaving it running with our pipes.
TEST(StdioTransport, CloseEndsTheServersOwnChildren) {
    const auto pid_file = std::filesystem::temp_directory_path() /
                          ("pixora-mcp-launcher-" + std::to_string(::getpid()));
    // A file left by an earlier process with the same pid would otherwise supply a wrong pid
    // below.
    std::filesystem::remove(pid_file);
    // The second "sh" becomes $0 and the file path $1. The shell writes the pid of its background
    // sleep and then waits, so it stays alive as the parent.
    auto t = mcp::transport::make_transport(
        TransportConfig{TransportConfig::Stdio{"sh", {"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
                                               std::nullopt}},
        {});
    ASSERT_TRUE(t);
    long pid = -1;
    for (int i = 0; i < 1000 && pid <= 0; ++i) {
        std::ifstream f(pid_file);
        // The file can exist before the pid is in it, so a failed read counts as not yet; the loop
        // tries for about 10 seconds.
        if (!(f >> pid)) pid = -1;
        if (pid <= 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(pid, 0);
    ASSERT_TRUE((*t)->close());
    auto alive = [&] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!st || !std::getline(st, line)) return false;
        const auto close = line.rfind(')');
        // A zombie counts as ended: it no longer runs, and it may stay listed until its new parent
        // reaps it.
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    };
    bool gone = false;
    // Waits about 5 seconds at most, well short of the sleep's 30, so the process ending by itself
    // is not mistaken for the effect of close().
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !alive();
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the launcher's server outlived the closed transport";
    if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::filesystem::remove(pid_file);
}

}  // namespace
