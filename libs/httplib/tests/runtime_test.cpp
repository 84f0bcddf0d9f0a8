// The server runtime on real sockets: keep-alive and parking, expiry on an injected
// clock, pool growth and shrinkage, overload, handler failures, start-up and signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <common/clock.hpp>

#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;

namespace {

// A gate that blocking handlers wait on until the test opens it.
// Opens its gate when the test ends, even after a failed assertion, so that no worker
// is left blocked when the server shuts down.
struct Gate;
struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit();
};

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void wait() {
        entered.fetch_add(1);
        std::unique_lock l(mu);
        cv.wait(l, [&] { return open; });
    }
    void release() {
        {
            std::lock_guard l(mu);
            open = true;
        }
        cv.notify_all();
    }
};

OpenAtExit::~OpenAtExit() { gate.release(); }

Router app(Gate* gate = nullptr) {
    Router r;
    auto add = [&](std::string m, std::string p, RouteHandlerPtr h) { EXPECT_TRUE(r.add_route(m, p, std::move(h))); };
    add("GET", "/hello", make_handler([](const Request&, Connection&, const RouteParams&) {
            return Response::text(Status{200, "OK"}, "hello");
        }));
    add("GET", "/own-keep-alive", make_handler([](const Request&, Connection&, const RouteParams&) {
            Response r = Response::text(Status{200, "OK"}, "x");
            r.headers.emplace_back("keep-ALIVE", "timeout=3");
            return r;
        }));
    add("GET", "/close", make_handler([](const Request&, Connection&, const RouteParams&) {
            Response r = Response::text(Status{200, "OK"}, "bye");
            r.headers.emplace_back("Connection", "close");
            return r;
        }));
    add("GET", "/throw", make_handler([](const Request&, Connection&, const RouteParams&) -> Response {
            throw std::runtime_error("boom");
        }));
    add("GET", "/fail", make_handler([](const Request& req, Connection&, const RouteParams&) {
            return HandlerOutcome::error(std::string(req.query_param("text").value_or("store: disk full")));
        }));
    add("GET", "/bad-response", make_handler([](const Request&, Connection&, const RouteParams&) {
            Response r = Response::text(Status{200, "OK"}, "abc");
            r.headers.emplace_back("Content-Length", "3");
            return r;
        }));
    add("GET", "/handled", make_handler([](const Request&, Connection& conn, const RouteParams&) -> HandlerOutcome {
            (void)conn.write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return Handled{};
        }));
    if (gate)
        add("GET", "/block", make_handler([gate](const Request&, Connection&, const RouteParams&) {
                gate->wait();
                return Response::text(Status{200, "OK"}, "done");
            }));
    return r;
}

}  // namespace

TEST(HttpKeepAlive, Http11StaysOpenWithTimeoutHeaderAndIsServedAgainAfterParking) {
    TestServer srv(app());
    Client client = srv.client();
    auto r = client.get("/hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nKeep-Alive: timeout=10\r\n"
              "Content-Length: 5\r\nConnection: keep-alive\r\n\r\nhello");
    // Parked with the monitor, not held by a worker.
    ASSERT_TRUE(eventually([&] { return srv.server().stats().parked == 1; }));
    EXPECT_TRUE(eventually([&] {
        auto st = srv.server().stats();
        return st.idle_workers == st.total_workers;
    }));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get("/hello")->body, "hello");
}

TEST(HttpKeepAlive, ResponsesThatDecideThemselves) {
    TestServer srv(app());
    Client client = srv.client();
    auto own = client.get("/own-keep-alive");
    int count = 0;
    for (auto& [k, v] : own->headers) count += iequals(k, "keep-alive");
    EXPECT_EQ(count, 1);
    EXPECT_EQ(own->header("keep-alive"), "timeout=3");
    auto handled = client.get("/handled");
    EXPECT_EQ(handled->body, "ok");
    auto closing = client.get("/close", "Connection: keep-alive\r\n");
    EXPECT_EQ(closing->header("connection"), "close");
    EXPECT_FALSE(closing->header("keep-alive"));
    EXPECT_TRUE(client.closed_within(5s));
}

TEST(HttpKeepAlive, Http10IsAnsweredAndClosed) {
    TestServer srv(app());
    Client client = srv.client();
    client.send("GET /hello HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.read_rest(),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: "
              "close\r\n\r\nhello");
    Client ka = srv.client();
    ka.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = ka.response();
    EXPECT_EQ(r->header("keep-alive"), "timeout=10");
    EXPECT_EQ(ka.get("/hello")->code(), 200);
}

TEST(HttpKeepAlive, ParkedConnectionsExpireOnTheInjectedClock) {
    auto clock = std::make_shared<common::ManualClock>();
    ServerConfig cfg;
    cfg.clock = clock;
    cfg.monitor_wait = 5ms;
    TestServer srv(app(), cfg);
    Client idle = srv.client();
    ASSERT_EQ(idle.get("/hello")->code(), 200);
    ASSERT_TRUE(eventually([&] { return srv.server().stats().parked == 1; }));

    clock->advance(9s);
    EXPECT_TRUE(idle.silent_for(50ms));  // still parked after 9 s
    EXPECT_EQ(srv.server().stats().parked, 1u);

    clock->advance(1s);
    EXPECT_TRUE(idle.closed_within(5s));
    EXPECT_TRUE(eventually([&] { return srv.server().stats().parked == 0; }));
}

TEST(HttpKeepAlive, ClientClosingItsParkedConnectionCostsNoWorkerTurn) {
    TestServer srv(app());
    LogCapture log;
    {
        Client c = srv.client();
        ASSERT_EQ(c.get("/hello")->code(), 200);
        ASSERT_TRUE(eventually([&] { return srv.server().stats().parked == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return srv.server().stats().parked == 0; }));
    // A worker turn on it would have logged the closed connection.
    EXPECT_TRUE(log.with_message("http client closed connection").empty());
}

TEST(HttpPool, GrowsToItsMaximumUnderLoadAndShrinksWhenIdle) {
    Gate gate;
    ServerConfig cfg;
    cfg.initial_workers = 2;
    cfg.max_workers = 4;
    cfg.worker_idle_wait = 50ms;
    TestServer srv(app(&gate), cfg);
    OpenAtExit guard{gate};
    EXPECT_TRUE(eventually([&] { return srv.server().stats().total_workers == 2; }));

    std::vector<Client> clients;
    for (int i = 0; i < 6; ++i) {
        clients.push_back(srv.client());
        clients.back().send("GET /block HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return gate.entered.load() == 4; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gate.entered.load(), 4);  // two wait in the queue
    EXPECT_EQ(srv.server().stats().total_workers, 4u);
    EXPECT_EQ(srv.server().stats().queued_jobs, 2u);

    gate.release();
    for (auto& c : clients) EXPECT_EQ(c.response()->body, "done");
    // Surplus workers end after their idle wait; the initial two stay.
    ASSERT_TRUE(eventually([&] { return srv.server().stats().total_workers == 2; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(srv.server().stats().total_workers, 2u);
    EXPECT_EQ(srv.client().get("/hello")->code(), 200);
}

TEST(HttpPool, FullQueueAnswersServerIsOverloaded) {
    Gate gate;
    ServerConfig cfg;
    cfg.initial_workers = 1;
    cfg.max_workers = 1;
    cfg.queue_capacity = 2;
    TestServer srv(app(&gate), cfg);
    OpenAtExit guard{gate};
    Client busy = srv.client();
    busy.send("GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return gate.entered.load() == 1; }));
    // Only requests whose heads are complete wait for a worker.
    Client q1 = srv.client(), q2 = srv.client();
    q1.send("GET /hello HTTP/1.1\r\n\r\n");
    q2.send("GET /hello HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return srv.server().stats().queued_jobs == 2; }));
    Client refused = srv.client();
    refused.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.read_rest(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 20\r\n"
              "Connection: close\r\n\r\nServer is overloaded");
    gate.release();
    EXPECT_EQ(busy.response()->body, "done");
    EXPECT_EQ(q1.response()->body, "hello");
    EXPECT_EQ(q2.response()->body, "hello");
}

TEST(HttpFailures, ThrowingHandlerIsAnswered500AndTheServerGoesOn) {
    ServerConfig cfg;
    cfg.initial_workers = 1;
    cfg.max_workers = 1;  // the same worker must survive and take the next job
    TestServer srv(app(), cfg);
    LogCapture log;
    Client c = srv.client();
    c.send("GET /throw HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.read_rest(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 21\r\nConnection: close\r\n\r\nInternal Server Error");
    auto events = log.with_message("http route handler panicked");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("\"level\":\"error\""), std::string::npos);
    EXPECT_NE(events[0].find("\"payload\":{\"method\":\"GET\",\"route\":\"/throw\"}"), std::string::npos) << events[0];
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    EXPECT_EQ(srv.server().stats().total_workers, 1u);
}

TEST(HttpFailures, HandlerErrorTextsAndWriterErrors) {
    TestServer srv(app());
    struct Case {
        std::string target;
        const char* message;  // expected warn event, or nullptr for none
    };
    std::vector<Case> cases = {
        {"/fail", "http route handler failed"},
        {"/fail?text=token+check%3A+401+Unauthorized", nullptr},
        {"/fail?text=token+check%3A+401+unauthorized", "http route handler failed"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.target);
        LogCapture log;
        Client client = srv.client();
        client.send("GET " + c.target + " HTTP/1.1\r\n\r\n");
        auto answer = client.read_rest();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
        EXPECT_TRUE(answer.ends_with("Connection: close\r\n\r\nInternal Server Error"));
        auto ev = log.with_message("http route handler failed");
        EXPECT_EQ(ev.size(), c.message ? 1u : 0u);
        if (!ev.empty()) {
            EXPECT_NE(ev[0].find("\"route\":\"/fail\""), std::string::npos);
        }
    }
    LogCapture log;
    Client client = srv.client();
    client.send("GET /bad-response HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_rest(), "");  // refused before anything was written, then closed
    auto ev = log.with_message("failed to write http response");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("duplicate Content-Length header"), std::string::npos);
}

TEST(HttpStartUp, EventNamesTheBoundAddressAndBindFailuresAreReported) {
    LogCapture log;
    TestServer srv(app());
    auto ev = log.with_message("server is listening");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("\"payload\":\"127.0.0.1:" + std::to_string(srv.port()) + "\""), std::string::npos) << ev[0];

    ServerConfig cfg;
    cfg.bind_address = "127.0.0.1";
    auto again = server_runtime::Server::bind(srv.port(), cfg, Router());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "failed to bind to port " + std::to_string(srv.port()) + " due to error Address already in use");
}

// Another thread asks for the figures while run() is still starting: the queues they
// count must already exist, not be made by run() beside that read (ThreadSanitizer
// reports a data race on them in the build of scripts/tsan.sh otherwise).
TEST(HttpStartUp, StatsAreReadableWhileTheServerStarts) {
    TestServer srv(app());
    EXPECT_EQ(srv.server().stats().queued_jobs, 0u);
    // Once it answers, run() has surely passed its start; nothing but the socket orders
    // the two threads.
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    EXPECT_EQ(srv.server().stats().queued_jobs, 0u);
}

TEST(HttpSignals, PeerVanishingMidAnswerDoesNotRaiseSigpipe) {
    // Restore the default action to prove the writer itself never raises it.
    TestServer srv(app());
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    auto [client, server] = socket_pair();
    client.close();
    std::string big(1 << 20, 'x');
    Request req;
    req.method = "GET";
    Response resp = Response::text(Status{200, "OK"}, big);
    bool failed = false;
    for (int i = 0; i < 5 && !failed; ++i) {
        Response copy = Response::text(Status{200, "OK"}, big);
        failed = !write_response_head(server, req, copy);
    }
    EXPECT_TRUE(failed);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(HttpAccept, RunningOutOfDescriptorsBacksOffInsteadOfSpinning) {
    ServerConfig cfg;
    cfg.accept_backoff_max = 50ms;
    TestServer srv(app(), cfg);
    Client warm = srv.client();
    ASSERT_EQ(warm.get("/hello")->code(), 200);

    // The client's socket exists before the descriptors run out; name lookups in a
    // plain connect would need descriptors of their own.
    int client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(srv.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    // Use up every descriptor a lowered limit allows.
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    LogCapture log;
    std::vector<int> held{probe};
    for (int fd; (fd = ::dup(probe)) >= 0;) held.push_back(fd);
    ASSERT_EQ(::connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::vector<Client> waiting;
    waiting.emplace_back(TcpStream(client_fd));  // the server cannot accept it yet
    std::this_thread::sleep_for(300ms);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    auto errors = log.with_message("tcp listener error");
    // A spinning loop would log thousands of times in 300 ms; backing off logs a handful.
    EXPECT_GE(errors.size(), 1u);
    EXPECT_LE(errors.size(), 20u);
    if (!errors.empty()) {
        EXPECT_NE(errors[0].find("Too many open files"), std::string::npos);
    }
    // Once descriptors are free again, the waiting connection is served.
    EXPECT_EQ(waiting[0].get("/hello")->body, "hello");
}

TEST(HttpKeepAlive, ManyClientsEachServedManyTimesOnTheirOwnConnection) {
    ServerConfig cfg;
    cfg.max_workers = 4;
    TestServer srv(app(), cfg);
    constexpr int kClients = 24, kRequests = 60;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t)
        threads.emplace_back([&] {
            Client c = srv.client();
            for (int i = 0; i < kRequests; ++i) {
                // Every third round sends two requests in one write.
                if (i % 3 == 0) {
                    c.send("GET /hello HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\n\r\n");
                    auto a = c.response(), b = c.response();
                    if (a && b && a->body == "hello" && b->body == "hello") ok.fetch_add(1);
                } else if (auto r = c.get("/hello"); r && r->body == "hello") {
                    ok.fetch_add(1);
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kClients * kRequests);
    EXPECT_LE(srv.server().stats().total_workers, 4u);
}

// A stop ends the server even while a client keeps its kept-alive connection busy, each next
// request coming in while the worker that answered the last one still waits for it.
TEST(HttpShutdown, EndsWhileAClientKeepsAskingOnItsConnection) {
    ServerConfig cfg;
    cfg.bind_address = "127.0.0.1";
    cfg.keep_alive_linger = std::chrono::seconds(30);
    auto bound = server_runtime::Server::bind(0, cfg, app());
    ASSERT_TRUE(bound) << bound.error();
    server_runtime::Server& srv = *bound;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        (void)srv.run();
        ended.store(true);
    });
    Client client(srv.port());
    ASSERT_EQ(client.get("/hello")->body, "hello");
    srv.shutdown();
    // The client asks again and again until its connection is closed or the server has
    // ended; a stop that waits for the client to go away never ends here.
    for (int i = 0; i < 500 && !ended.load(); ++i) {
        auto r = client.get("/hello");
        if (!r) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    client.stream().shutdown_write();
    (void)client.read_rest();
    runner.join();
}
