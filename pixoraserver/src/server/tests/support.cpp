/*
 * Gives the server tests a temporary directory, a server running on its own thread, a raw socket
 * client and direct database queries. TestState opens a state inside a TempDir, and LiveServer
 * runs a server over that state, its constructor returning only once the port is known. Requests
 * then go through http(), which sends one request and splits the answer, while the query helpers
 * read the same database through connections of their own. LiveServer's mutex guards the pointer
 * to the running server, which the server thread sets and clears and stop() uses. Most helpers
 * throw on a failed setup step.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <json/reader.hpp>
#include <sqlite3.h>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/tokens.hpp"

namespace server_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/pixoraserver-test.XXXXXX";
    // mkdtemp replaces the X's inside templ itself, so path_ may only be taken from it afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// Names match without regard to case, so "content-type" finds "Content-Type"; of repeated headers
// the first received wins.
std::optional<std::string> Answer::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        // Equal lengths keep the index into name within bounds below.
        if (k.size() != name.size()) continue;
        bool eq = true;
        for (std::size_t i = 0; i < k.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                eq = false;
        if (eq) return v;
    }
    return std::nullopt;
}

Answer http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
            std::string_view extra) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    // The extra lines sit just before the blank line that ends the head, so each must bring its
    // own line ending.
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      std::string(extra) + "\r\n" + std::string(body);
    std::size_t off = 0;
    while (off < req.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test process.
        const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        // A failed send doesn't end the exchange: the server may have answered before taking the
        // whole body, and that answer is still read.
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    Answer a;
    char buf[65536];
    for (;;) {
        // Reads until the peer closes, which the "Connection: close" in the request asks for;
        // Content-Length is not consulted.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        a.raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto head_end = a.raw.find("\r\n\r\n");
    // Without a complete head, code stays 0 and only raw is filled.
    if (head_end == std::string::npos) return a;
    const std::string head = a.raw.substr(0, head_end);
    a.body = a.raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    a.status_line = head.substr(0, pos);
    // In "HTTP/1.1 404 Not Found" the code is the three characters from offset 9, hence the
    // minimum length of 12.
    if (a.status_line.size() >= 12) a.code = std::stoi(a.status_line.substr(9, 3));
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        // The last header line has no line ending, because head was cut before the blank line, so
        // it runs to the end of the string.
        const std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        a.headers.emplace_back(line.substr(0, colon), v);
    }
    return a;
}

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token) + "\r\n"; }

// The header declares dir before state, so the directory exists before the state opens in it and
// is removed only after this reference to the state is gone.
TestState::TestState(std::shared_ptr<common::Clock> clock) {
    auto s = pixoraserver::server::ServerState::open(dir.path() / "data", dir.path() / "blobs", std::nullopt,
                                                      std::move(clock));
    if (!s) throw std::runtime_error(s.error().message());
    state = std::move(*s);
}

LiveServer::LiveServer(std::shared_ptr<common::Clock> clock,
                       std::optional<pixoraserver::server::handlers::sync::PollLimits> limits)
    : ts_(std::move(clock)) {
    // Set before the thread starts, so the server never runs with other limits.
    if (limits) ts_.state->polls.limits = *limits;
    std::promise<std::pair<pixoraserver::server::RunningServer*, std::uint16_t>> bound;
    auto fut = bound.get_future();
    pixoraserver::server::RunOptions opts;
    opts.bind_address = "127.0.0.1";
    opts.sweep = false;
    // Runs on the server thread. server_ is set before the promise is fulfilled, so the pointer is
    // in place when the constructor returns.
    opts.on_bound = [this, &bound](pixoraserver::server::RunningServer& s) {
        {
            std::lock_guard lock(mu_);
            server_ = &s;
        }
        bound.set_value({&s, s.port()});
    };
    // Clearing the pointer under the lock keeps a later stop() from calling shutdown() on a server
    // that has ended.
    opts.on_stopped = [this] {
        std::lock_guard lock(mu_);
        server_ = nullptr;
    };
    // Port 0 lets the system pick a free one. An error is recorded as a test failure rather than
    // thrown, since an exception leaving a thread ends the process.
    thread_ = std::thread([this, opts] {
        auto r = pixoraserver::server::run_server(ts_.state, 0, opts);
        if (!r) ADD_FAILURE() << r.error();
    });
    port_ = fut.get().second;
}

LiveServer::~LiveServer() { stop(); }

void LiveServer::stop() {
    // After the first join the thread is no longer joinable, so a test may call stop() itself and
    // the destructor's call then does nothing.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mu_);
        if (server_) server_->shutdown();
    }
    // Joined with the lock released: on_stopped takes the same mutex, and waiting here while
    // holding it would deadlock.
    thread_.join();
}

void add_user(const pixoraserver::server::ServerState& state, const std::string& name, const std::string& password) {
    auto r = pixoraserver::server::handlers::auth::create_user_record(state.db, name, password);
    if (!r) throw std::runtime_error(r.error().message());
}

std::string device_token_for(LiveServer& live, const std::string& user) {
    (void)pixoraserver::server::handlers::auth::create_user_record(live.state().db, user, "password of " + user);
    auto t = pixoraserver::server::auth::issue_device_token(live.state().db, user, "device", "test");
    if (!t) throw std::runtime_error(t.error().message());
    return *t;
}

// Name and password are pasted into the JSON as they are, so they must need no escaping.
std::string sign_in(std::uint16_t port, const std::string& name, const std::string& password) {
    const auto a = http(port, "POST", "/api/auth/login",
                        R"({"username":")" + name + R"(","password":")" + password + R"(","device_name":"test"})");
    if (a.code != 200) throw std::runtime_error("sign-in failed: " + a.raw);
    auto v = json::parse(a.body);
    if (!v || !v->find("token") || !v->find("token")->as_string()) throw std::runtime_error("no token: " + a.body);
    return *v->find("token")->as_string();
}

namespace {
sqlite_migrate::Statement prepared(sqlite_migrate::Connection& conn, const std::string& sql, const std::string& arg) {
    auto st = conn.prepare(sql);
    if (!st) throw std::runtime_error(st.error().text());
    // Only the first parameter is bound, and only when the SQL has a placeholder, so plain queries
    // can leave arg out.
    if (sql.find('?') != std::string::npos) (void)st->bind(1, arg);
    return std::move(*st);
}
}  // namespace

std::int64_t query_int(const pixoraserver::repo::Db& db, const std::string& sql, const std::string& arg) {
    auto conn = pixoraserver::repo::db::connect(db);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto st = prepared(*conn, sql, arg);
    auto row = st.step();
    // No row and a failed step both give 0, as does an SQL NULL, so a result of 0 alone doesn't
    // prove that a row exists.
    if (!row || !*row) return 0;
    return sqlite3_column_int64(st.raw(), 0);
}

std::optional<std::string> query_text(const pixoraserver::repo::Db& db, const std::string& sql, const std::string& arg) {
    auto conn = pixoraserver::repo::db::connect(db);
    if (!conn) throw std::runtime_error(conn.error().message());
    auto st = prepared(*conn, sql, arg);
    auto row = st.step();
    if (!row || !*row) return std::nullopt;
    // SQLite returns a null pointer as the text of a NULL column, from which no std::string can be
    // built; an empty text still comes back as an empty string.
    if (sqlite3_column_type(st.raw(), 0) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0)));
}

}  // namespace server_test
