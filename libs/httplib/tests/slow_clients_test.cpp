// Slow and silent clients on real sockets: requests are gathered by the monitor, so no
// worker waits on a client still sending its head or body; a head has a deadline from its
// first byte, a body a minimum rate, and silent connections follow the idle rule.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include <common/clock.hpp>
#include <fmt/format.h>

#include "httplib/serve_range.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Router app() {
    Router r;
    auto hello = make_handler([](const Request&, Connection&, const RouteParams&) {
        return Response::text(Status{200, "OK"}, "hello");
    });
    auto size = make_handler([](const Request& req, Connection&, const RouteParams&) {
        return Response::text(Status{200, "OK"}, std::to_string(req.body.size()));
    });
    EXPECT_TRUE(r.add_route("GET", "/hello", hello));
    EXPECT_TRUE(r.add_route("POST", "/upload", size));
    return r;
}

// A server on a clock that only the test moves, with checks frequent enough that a
// moved clock is noticed within milliseconds.
struct SlowSetup {
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    ServerConfig cfg;
    explicit SlowSetup(unsigned max_workers = 16) {
        cfg.clock = clock;
        cfg.monitor_wait = 5ms;
        cfg.body_check_interval = 5ms;
        cfg.max_workers = max_workers;
        cfg.initial_workers = std::min(2u, max_workers);
    }
};

bool no_worker_busy(server_runtime::Server& srv) {
    auto st = srv.stats();
    return st.idle_workers == st.total_workers;
}

const std::string k408 = canned("HTTP/1.1 408 Request Timeout", "Request Timeout");

}  // namespace

TEST(HttpSlowClients, HeadMustCompleteWithinItsDeadlineHoweverItTrickles) {
    SlowSetup setup(1);  // a single worker: anything holding it would starve the others
    TestServer srv(app(), setup.cfg);
    LogCapture log;
    Client slow = srv.client();
    slow.send("GET /hello HTTP/1.1\r\nX-Slow: ");
    std::this_thread::sleep_for(50ms);  // its first byte is taken at the starting instant
    for (int second = 0; second < 19; ++second) {
        setup.clock->advance(1s);
        slow.send("a");  // every byte is progress, but none moves the deadline
        EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    }
    EXPECT_TRUE(slow.silent_for(50ms));
    EXPECT_TRUE(eventually([&] { return no_worker_busy(srv.server()); }));

    // 20 s after its first byte (a second more in case the test ran ahead of the monitor).
    setup.clock->advance(2s);
    EXPECT_EQ(slow.read_rest(), k408);
    std::vector<std::string> events;
    ASSERT_TRUE(eventually([&] { return !(events = log.with_message("http request parse failed")).empty(); }));
    EXPECT_NE(events[0].find("\"error\":\"failed to read request timed out: Connection timed out\""),
              std::string::npos)
        << events[0];
    EXPECT_NE(events[0].find("\"kind\":\"timeout\""), std::string::npos);
}

TEST(HttpSlowClients, SilentConnectionsHoldNoWorkerAndEndAtTheIdleLimit) {
    SlowSetup setup(1);
    TestServer srv(app(), setup.cfg);
    std::vector<Client> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(srv.client());
    ASSERT_TRUE(eventually([&] { return srv.server().stats().parked >= 20; }));
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    EXPECT_TRUE(eventually([&] { return no_worker_busy(srv.server()); }));

    setup.clock->advance(9s);
    EXPECT_TRUE(silent[0].silent_for(50ms));
    setup.clock->advance(1s);
    for (auto& c : silent) EXPECT_EQ(c.read_rest(), "");  // closed without an answer
}

TEST(HttpSlowClients, PipelinedPartialHeadIsFinishedByTheMonitor) {
    SlowSetup setup(1);
    TestServer srv(app(), setup.cfg);
    Client client = srv.client();
    client.send("GET /hello HTTP/1.1\r\n\r\nGET /hel");
    EXPECT_EQ(client.response()->body, "hello");
    // The second head is incomplete: the one worker stays free for others meanwhile.
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    setup.clock->advance(15s);  // past the idle limit, within the head's deadline
    client.send("lo HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.response()->body, "hello");
}

TEST(HttpSlowClients, BodyBelowTheMinimumRateIsAnswered408) {
    SlowSetup setup(1);
    TestServer srv(app(), setup.cfg);
    std::string chunk(11 * 1024, 'b');

    // Enough bytes in every window (11 KiB each 5 s): accepted, however long it takes.
    Client steady = srv.client();
    steady.send("POST /upload HTTP/1.1\r\nContent-Length: " + std::to_string(5 * chunk.size()) + "\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
        steady.send(chunk);
        std::this_thread::sleep_for(20ms);  // read before the clock moves
        setup.clock->advance(5s);
        // The monitor gathers the body: the one worker serves others meanwhile.
        if (i < 4) {
            EXPECT_EQ(srv.client().get("/hello")->body, "hello");
        }
    }
    EXPECT_EQ(steady.response()->body, std::to_string(5 * chunk.size()));
    ASSERT_TRUE(eventually([&] { return no_worker_busy(srv.server()); }));

    // 800 bytes a second: under the minimum in any window of 10 s.
    LogCapture log;
    Client slow = srv.client();
    slow.send("POST /upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(20ms);
        setup.clock->advance(5s);
        (void)slow.stream().write_all(std::string(4000, 'b'));  // fails once the server has closed
    }
    EXPECT_EQ(slow.read_rest(), k408);
    std::vector<std::string> events;
    ASSERT_TRUE(eventually([&] { return !(events = log.with_message("http request parse failed")).empty(); }));
    EXPECT_NE(events[0].find("\"error\":\"failed to read body timed out: body arriving slower than 10240 bytes per "
                             "10000 ms\""),
              std::string::npos)
        << events[0];
    // The worker is free again.
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
}

TEST(HttpSlowClients, HundredsOfTricklingAndSilentClientsLeaveTheServerAnswering) {
    // 400 client sockets and their 400 server sides.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
        lim.rlim_cur = 2048;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    SlowSetup setup;  // the server's 16 workers
    TestServer srv(app(), setup.cfg);
    LogCapture log;
    std::vector<Client> silent, trickling;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(srv.client());
        trickling.push_back(srv.client());
        trickling.back().send("GET /hello HTTP/1.1\r\nX-Slow: ");
    }

    std::atomic<bool> stop{false};
    std::atomic<unsigned> most_workers{0};
    std::thread trickler([&] {
        while (!stop.load()) {
            for (auto& c : trickling) c.send("a");
            auto st = srv.server().stats();
            unsigned seen = most_workers.load();
            while (st.total_workers > seen && !most_workers.compare_exchange_weak(seen, st.total_workers)) {
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    std::vector<double> ms;
    Client kept = srv.client();
    for (int i = 0; i < 200; ++i) {
        auto start = std::chrono::steady_clock::now();
        std::optional<ParsedResponse> r;
        if (i % 2 == 0) {
            r = kept.get("/hello");
        } else {
            Client fresh = srv.client();
            r = fresh.get("/hello");
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(r && r->body == "hello") << i;
        std::this_thread::sleep_for(2ms);  // spread over many trickling rounds
    }
    stop = true;
    trickler.join();
    std::sort(ms.begin(), ms.end());
    double p99 = ms[ms.size() * 99 / 100];
    EXPECT_LT(p99, 100.0) << "median " << ms[ms.size() / 2] << " ms, slowest " << ms.back() << " ms";
    EXPECT_LE(most_workers.load(), 16u);
    EXPECT_TRUE(eventually([&] { return no_worker_busy(srv.server()); }));

    // 20 s later every trickling head has run out of time and every silent connection
    // has been idle too long.
    setup.clock->advance(20s);
    for (auto& c : trickling) EXPECT_TRUE(c.read_rest().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    for (auto& c : silent) EXPECT_EQ(c.read_rest(), "");
}

namespace {

// An upload route that takes only "Bearer good", checked from the head, and counts what
// its handler and its check see.
struct Guarded {
    std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);

    Router router() const {
        Router r = app();
        RouteOptions opts;
        opts.head_check = [checks = checks](const Request& head) -> std::optional<Response> {
            checks->fetch_add(1);
            if (head.header("authorization") == std::optional<std::string_view>("Bearer good")) return std::nullopt;
            Response no = Response::text(Status{401, "Unauthorized"}, "no");
            no.headers.emplace_back("Connection", "keep-alive");  // replaced: a refusal always closes
            return no;
        };
        opts.max_body_bytes = 1 << 20;
        auto put = make_handler([handled = handled](const Request& req, Connection&, const RouteParams&) {
            handled->fetch_add(1);
            if (req.header("authorization") != std::optional<std::string_view>("Bearer good"))
                return Response::text(Status{401, "Unauthorized"}, "handler says no");
            return Response::text(Status{200, "OK"}, std::to_string(req.body.size()) + ":" + req.body.substr(0, 8));
        });
        EXPECT_TRUE(r.add_route("PUT", "/blob/{hash}", put, opts));
        return r;
    }
};

std::string put_head(std::string_view token, std::string_view framing) {
    return "PUT /blob/abc HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + std::string(token) + "\r\n" +
           std::string(framing) + "\r\n";
}

}  // namespace

TEST(HttpSlowBodies, HeadCheckRefusesBeforeTheBodyAndLetsTheRestBeGathered) {
    SlowSetup setup(1);  // one worker: a body read inside it would starve the rest
    Guarded g;
    TestServer srv(g.router(), setup.cfg);

    // A refused head: answered and closed, the handler never runs, the body is never awaited.
    Client refused = srv.client();
    refused.send(put_head("bad", "Content-Length: 500000\r\n") + "xy");
    auto a = refused.response();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code(), 401);
    EXPECT_EQ(a->header("connection"), "close");
    EXPECT_EQ(a->body, "no");
    EXPECT_TRUE(refused.closed_within(2s));
    EXPECT_EQ(g.handled->load(), 0);

    // An accepted head, its body trickling (Content-Length and chunked): the one worker
    // serves others meanwhile, and the handler gets each body whole.
    Client by_length = srv.client(), chunked = srv.client();
    by_length.send(put_head("good", "Content-Length: 30000\r\n") + std::string(10000, 'L'));
    chunked.send(put_head("good", "Transfer-Encoding: chunked\r\n") + "2710\r\n" + std::string(5000, 'C'));
    ASSERT_TRUE(eventually([&] { return g.checks->load() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(srv.client().get("/hello")->body, "hello");
        by_length.send(std::string(10000, 'L'));
        chunked.send(std::string(i < 1 ? 5000 : 0, 'C') + (i == 1 ? "\r\n0\r\n\r\n" : ""));
        std::this_thread::sleep_for(20ms);
        setup.clock->advance(5s);
    }
    EXPECT_EQ(by_length.response()->body, "30000:LLLLLLLL");
    EXPECT_EQ(chunked.response()->body, "10000:CCCCCCCC");
    EXPECT_EQ(g.checks->load(), 3);

    // A body that came whole with its head needs no check: the handler answers as it
    // always did, and the connection stays open.
    Client whole = srv.client();
    whole.send(put_head("bad", "Content-Length: 4\r\n") + "body");
    a = whole.response();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code(), 401);
    EXPECT_EQ(a->body, "handler says no");
    EXPECT_EQ(whole.get("/hello")->body, "hello");
    EXPECT_EQ(g.checks->load(), 3);

    // The route's own limit, below the server's, is applied before anything is read.
    Client big = srv.client();
    big.send(put_head("good", "Content-Length: 1048577\r\n"));
    EXPECT_EQ(big.read_rest(), canned("HTTP/1.1 413 Payload Too Large", "Payload Too Large"));
}

TEST(HttpSlowBodies, PipelinedRequestWithAPartialBodyGoesBackToTheMonitor) {
    SlowSetup setup(1);
    TestServer srv(app(), setup.cfg);
    Client client = srv.client();
    client.send("GET /hello HTTP/1.1\r\n\r\nPOST /upload HTTP/1.1\r\nContent-Length: 6\r\n\r\nabc");
    EXPECT_EQ(client.response()->body, "hello");
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");  // the worker is not waiting for "def"
    client.send("def");
    EXPECT_EQ(client.response()->body, "6");
}

namespace {

// How many files of this process are request bodies spooled to disk.
int open_spool_files() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.filename().string().starts_with("httplib-body-")) ++n;
    }
    return n;
}

}  // namespace

TEST(HttpSlowBodies, LargeBodiesAreSpooledToAFileAndReachTheHandlerExact) {
    SlowSetup setup(1);
    setup.cfg.body_spool_bytes = 4096;
    Router r = app();
    ASSERT_TRUE(r.add_route("POST", "/echo", make_handler([](const Request& req, Connection&, const RouteParams&) {
                                return Response::text(Status{200, "OK"}, req.body);
                            })));
    TestServer srv(std::move(r), setup.cfg);
    std::string body(100000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);

    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "content-length");
        Client client = srv.client();
        client.send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") +
                    (chunked ? "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", body.size())
                             : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
        for (std::size_t off = 0; off < body.size(); off += 30000) {
            client.send(std::string_view(body).substr(off, 30000));
            std::this_thread::sleep_for(20ms);
            // Past the threshold and still arriving: on disk, not in memory (once the server has
            // read what was sent, which a busy machine may delay past the pause).
            if (chunked || off + 30000 < body.size()) {
                EXPECT_TRUE(eventually([] { return open_spool_files() == 1; }));
            }
        }
        if (chunked) client.send("\r\n0\r\n\r\n");
        auto a = client.response();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->body == body) << a->body.size();
        EXPECT_TRUE(eventually([] { return open_spool_files() == 0; }));
    }
}

// Clients that ask for large answers and never read them: every worker would wait on one up
// to the write time-out, and nobody else would be answered meanwhile.
TEST(HttpSlowReaders, ClientsThatNeverReadTheirAnswersLeaveTheServerAnswering) {
    SlowSetup setup(2);
    const fs::path dir = fs::temp_directory_path() / fmt::format("httplib-slow-readers-{}", ::getpid());
    fs::create_directories(dir);
    constexpr std::size_t kBig = 48u << 20;  // past what the sockets of both ends hold
    {
        std::ofstream f(dir / "big", std::ios::binary);
        f.seekp(kBig - 1);
        f.put('x');
    }
    Router r = app();
    ASSERT_TRUE(r.add_route("GET", "/memory", make_handler([](const Request&, Connection&, const RouteParams&) {
                                return Response::text(Status{200, "OK"}, std::string(kBig, 'm'));
                            })));
    ASSERT_TRUE(r.add_route("GET", "/file", make_handler([&](const Request& req, Connection& conn,
                                                             const RouteParams&) -> HandlerOutcome {
                                (void)serve::range::serve_file_with_range(conn, req, dir / "big",
                                                                          "application/octet-stream", std::nullopt, {});
                                return Handled{};
                            })));
    {
        TestServer srv(std::move(r), setup.cfg);
        for (const char* path : {"/memory", "/file"}) {
            SCOPED_TRACE(path);
            std::vector<Client> stuck;
            for (int i = 0; i < 3; ++i) {
                stuck.push_back(srv.client());
                stuck.back().send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path));
            }
            std::this_thread::sleep_for(300ms);  // each fills its socket and waits on its reader
            for (int i = 0; i < 3; ++i) {
                auto a = srv.client().get("/hello");
                ASSERT_TRUE(a) << "no answer while " << stuck.size() << " readers stall";
                EXPECT_EQ(a->body, "hello");
            }
        }
    }
    fs::remove_all(dir);
}

// Many connections each sending part of a large body: together they hold no more than the
// common bound in memory; past it each body moves to its file, and every one still arrives whole.
TEST(HttpSlowBodies, BodiesInMemoryTogetherStayWithinTheCommonBound) {
    SlowSetup setup;
    setup.cfg.body_memory_bytes = 1u << 20;
    Router r = app();
    ASSERT_TRUE(r.add_route("POST", "/echo", make_handler([](const Request& req, Connection&, const RouteParams&) {
                                return Response::text(Status{200, "OK"}, req.body);
                            })));
    TestServer srv(std::move(r), setup.cfg);
    constexpr std::size_t kPart = 300u << 10, kBody = 2 * kPart;
    std::vector<std::string> bodies;
    std::vector<Client> clients;
    for (int i = 0; i < 8; ++i) {
        bodies.emplace_back(kBody, static_cast<char>('a' + i));
        clients.push_back(srv.client());
        clients.back().send(fmt::format("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kBody));
        clients.back().send(std::string_view(bodies.back()).substr(0, kPart));
    }
    ASSERT_TRUE(eventually([&] { return open_spool_files() > 0; }));
    std::this_thread::sleep_for(100ms);  // everything sent has been read
    // One read past the bound at most: the body that crossed it moves to its file.
    EXPECT_LE(srv.server().stats().body_bytes_held, setup.cfg.body_memory_bytes + kPart);
    for (int i = 0; i < 8; ++i) {
        clients[i].send(std::string_view(bodies[i]).substr(kPart));
        auto a = clients[i].response();
        ASSERT_TRUE(a);
        EXPECT_TRUE(a->body == bodies[i]) << i << ": " << a->body.size();
    }
    EXPECT_TRUE(eventually([&] { return srv.server().stats().body_bytes_held == 0; }));
}
