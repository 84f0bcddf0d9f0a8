// Slow and silent clients on real sockets: requests are gathered by the monitor, so no
// worker waits on a client still sending its head or body; a head has a deadline from its
// first byte, a body a minimum rate, and silent connections follow the idle rule.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include <common/clock.hpp>

#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;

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
