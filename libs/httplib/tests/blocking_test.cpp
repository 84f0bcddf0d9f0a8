// The blocking-section marker: waiting handlers leave the busy count, so requests queued
// behind them are served by new workers while the pool stays bounded for real work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "httplib/blocking.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;

namespace {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        ++entered;
        cv.wait(lock, [&] { return open; });
    }
};

struct ReleaseAtExit {
    Gate& gate;
    ~ReleaseAtExit() { gate.release(); }
};

Router app(Gate& marked, Gate& unmarked) {
    Router r;
    auto text = [](std::string body) { return HandlerOutcome(Response::text(Status{200, "OK"}, std::move(body))); };
    (void)r.add_route("GET", "/wait", make_handler([&marked, text](const Request&, Connection&, const RouteParams&) {
                          BlockingSection section;
                          EXPECT_TRUE(section.active());
                          {
                              BlockingSection nested;  // counts once
                              EXPECT_FALSE(nested.active());
                          }
                          marked.wait();
                          return text("waited");
                      }));
    (void)r.add_route("GET", "/busy", make_handler([&unmarked, text](const Request&, Connection&, const RouteParams&) {
                          unmarked.wait();
                          return text("busy");
                      }));
    (void)r.add_route("GET", "/hello", make_handler([text](const Request&, Connection&, const RouteParams&) {
                          return text("hello");
                      }));
    return r;
}

// `n` requests to the waiting route, each on a connection of its own, once all their handlers
// have entered their wait.
// A pool of two workers that may grow to three, whose surplus ends after `idle_wait` without work.
ServerConfig small_pool(std::chrono::milliseconds idle_wait) {
    ServerConfig cfg;
    cfg.initial_workers = 2;
    cfg.max_workers = 3;
    cfg.worker_idle_wait = idle_wait;
    return cfg;
}

std::vector<Client> start_waiting(TestServer& srv, Gate& marked, int n) {
    std::vector<Client> waiting;
    for (int i = 0; i < n; ++i) {
        waiting.push_back(srv.client());
        waiting.back().send("GET /wait HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(eventually([&] { return marked.entered.load() == n; }));
    return waiting;
}

}  // namespace

TEST(HttpBlockingSection, OutsideAWorkerItDoesNothing) {
    BlockingSection s;
    EXPECT_FALSE(s.active());
}

TEST(HttpBlockingSection, WaitingHandlersDoNotHoldThePoolsWorkers) {
    Gate marked, unmarked;
    ReleaseAtExit r1{marked}, r2{unmarked};
    TestServer srv(app(marked, unmarked), small_pool(50ms));

    // Six waiting handlers, twice the pool's maximum: all of them run.
    auto waiting = start_waiting(srv, marked, 6);
    ASSERT_EQ(marked.entered.load(), 6);
    EXPECT_EQ(srv.server().stats().blocked_workers, 6u);
    // Ordinary requests are still answered while they wait.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(srv.client().get("/hello")->body, "hello");

    // Busy handlers (no marker) are still bounded by the maximum beside the waiting ones.
    std::vector<Client> busy;
    for (int i = 0; i < 5; ++i) {
        busy.push_back(srv.client());
        busy.back().send("GET /busy HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(eventually([&] { return unmarked.entered.load() == 3; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(unmarked.entered.load(), 3);
    EXPECT_LE(srv.server().stats().total_workers, 3u + 6u);

    marked.release();
    for (auto& c : waiting) EXPECT_EQ(c.response()->body, "waited");
    unmarked.release();
    for (auto& c : busy) EXPECT_EQ(c.response()->body, "busy");
    EXPECT_EQ(srv.server().stats().blocked_workers, 0u);
    // The surplus ends after its idle wait.
    EXPECT_TRUE(eventually([&] { return srv.server().stats().total_workers == 2; }));
}

TEST(HttpBlockingSection, WorkersAddedForWaitingHandlersEndWhenTheWaitsDo) {
    Gate marked, unmarked;
    ReleaseAtExit r1{marked}, r2{unmarked};
    // An idle wait far longer than the test: only the end of the waits may bring the pool back
    // within its maximum, not an idle spell of every worker (which steady traffic never leaves them).
    TestServer srv(app(marked, unmarked), small_pool(std::chrono::hours(1)));

    auto waiting = start_waiting(srv, marked, 6);
    ASSERT_EQ(marked.entered.load(), 6);
    EXPECT_GT(srv.server().stats().total_workers, 3u);
    marked.release();
    for (auto& c : waiting) EXPECT_EQ(c.response()->body, "waited");

    // Light traffic after the waits: the pool is back within its maximum and still serves.
    for (int round = 0; round < 20; ++round) EXPECT_EQ(srv.client().get("/hello")->body, "hello");
    EXPECT_TRUE(eventually([&] { return srv.server().stats().total_workers <= 3u; }));
    EXPECT_EQ(srv.client().get("/hello")->body, "hello");
}
