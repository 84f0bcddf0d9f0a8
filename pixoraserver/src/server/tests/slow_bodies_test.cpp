// Uploads whose bodies arrive slowly, with and without a live token, on a real server:
// no worker waits for a body, so the server goes on answering everyone else, and a
// bearer route refuses a client without a live token from the head alone.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib/connection.hpp>

#include "pixoraserver_server/routes.hpp"
#include "support.hpp"

using server_test::bearer;
using server_test::http;
using server_test::LiveServer;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kDeclared = 16 * 1024 * 1024;  // the server's body limit

// A blob chunk upload that declares the largest body, sending only the given first bytes.
httplib::TcpStream start_upload(std::uint16_t port, const std::string& token, std::size_t first_bytes) {
    auto s = httplib::TcpStream::connect("127.0.0.1", port);
    if (!s) throw std::runtime_error("connect failed");
    (void)s->set_read_timeout(5s);
    const std::string head = "PUT /api/blobs/" + std::string(64, 'a') +
                             "?class=orig&offset=0 HTTP/1.1\r\nHost: t\r\n" + bearer(token) +
                             "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
    if (!s->write_all(head + std::string(first_bytes, 'b'))) throw std::runtime_error("send failed");
    return std::move(*s);
}

bool readable_now(httplib::TcpStream& s) {
    pollfd p{s.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// One answer: its head and its Content-Length of body, or what came before the peer
// closed or fell silent for `silence`.
std::string read_answer(httplib::TcpStream& s, std::chrono::milliseconds silence) {
    (void)s.set_read_timeout(silence);
    std::string out;
    char buf[4096];
    for (;;) {
        if (auto end = out.find("\r\n\r\n"); end != std::string::npos) {
            auto at = out.find("Content-Length: ");
            if (at != std::string::npos && at < end &&
                out.size() >= end + 4 + std::stoul(out.substr(at + 16, out.find("\r\n", at) - at - 16)))
                return out;
        }
        auto n = s.read_some(std::span<char>(buf, sizeof buf));
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

}  // namespace

TEST(SlowBodies, SlowAndPacedUploadsHoldNoWorker) {
    // About 500 client sockets and their server sides.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 2048 && lim.rlim_max >= 2048) {
        lim.rlim_cur = 2048;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    LiveServer live;
    server_test::add_user(live.state(), "alice", "password of alice");
    const std::string token = server_test::sign_in(live.port(), "alice", "password of alice");

    // 200 uploads trickling a byte at a time, most without a live token; 32 with one,
    // pacing about 1.5 KB/s, above the floor, into the largest body.
    std::vector<httplib::TcpStream> unsigned_slow, signed_slow, paced;
    for (int i = 0; i < 200; ++i) {
        if (i % 10 == 0)
            signed_slow.push_back(start_upload(live.port(), token, 1));
        else
            unsigned_slow.push_back(start_upload(live.port(), "garbage-" + std::to_string(i), 1));
    }
    for (int i = 0; i < 32; ++i) paced.push_back(start_upload(live.port(), token, 1500));

    std::atomic<bool> stop{false};
    std::atomic<unsigned> most_workers{0};
    std::size_t paced_bytes = 1500;  // sent on each paced connection; read after the join
    std::thread pacer([&] {
        const std::string piece(150, 'p');
        while (!stop.load()) {
            for (auto& s : signed_slow) (void)s.write_all("s");
            for (auto& s : paced) (void)s.write_all(piece);
            paced_bytes += piece.size();
            unsigned seen = most_workers.load(), now = live.http_stats().total_workers;
            while (now > seen && !most_workers.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // Everyone else is answered meanwhile: an open page and a bearer route.
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        auto a = i % 2 ? http(live.port(), "GET", "/passkey")
                       : http(live.port(), "GET", "/api/blobs/" + std::string(64, 'c'), {}, bearer(token));
        if (a.code == (i % 2 ? 200 : 404)) ++answered;
    }
    stop = true;
    pacer.join();
    EXPECT_EQ(answered, 100);
    EXPECT_LE(most_workers.load(), 16u);

    // Without a live token: refused from the head and closed, the body never read.
    for (auto& s : unsigned_slow) {
        SCOPED_TRACE(&s - unsigned_slow.data());
        std::string rest = read_answer(s, 500ms);  // answered long since
        EXPECT_TRUE(rest.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << rest.substr(0, 80);
        EXPECT_NE(rest.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_NE(rest.find("unknown or revoked token"), std::string::npos);
        EXPECT_EQ(read_answer(s, 2s), "");  // then closed
    }
    // With one: still being gathered (none answered yet), and no worker is busy with them.
    for (auto& s : paced) EXPECT_FALSE(readable_now(s));
    auto st = live.http_stats();
    EXPECT_GE(st.parked, paced.size());
    bool idle = false;
    for (int i = 0; i < 5000 && !idle; ++i) {
        auto now = live.http_stats();
        idle = now.idle_workers == now.total_workers;
        if (!idle) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(idle);

    // A gathered body reaches the handler whole.
    auto& last = paced.back();
    ASSERT_TRUE(last.write_all(std::string(kDeclared - paced_bytes, 'z')));
    std::string answer = read_answer(last, 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    EXPECT_TRUE(answer.ends_with("{\"staged\":" + std::to_string(kDeclared) + "}")) << answer;
}

// Every route that demands a bearer token checks it from the head; the open routes and
// the MCP endpoint (whose tokens are its own) do not.
TEST(SlowBodies, BearerRowsCheckTheirHeads) {
    server_test::TestState ts;
    auto router = pixoraserver::server::build_routes(ts.state);
    ASSERT_TRUE(router);
    const std::set<std::string> open = {
        "POST /api/auth/login",          "POST /api/passkey/session",     "POST /api/passkey/register/begin",
        "POST /api/passkey/register/finish", "POST /api/passkey/login/begin", "POST /api/passkey/login/finish",
        "GET /api/passkey/session/{id}", "GET /api/passkey/session/{id}/meta", "GET /passkey/",
        "GET /passkey",                  "POST /mcp",
    };
    for (const auto& r : router->routes()) {
        const std::string row = r.method + " " + r.pattern;
        EXPECT_EQ(static_cast<bool>(r.options.head_check), !open.contains(row)) << row;
    }
}
