#pragma once
// Scripted servers on 127.0.0.1 for the HTTP client's tests: an httplib server whose
// answers a test scripts and which records every request, and a raw socket server for
// answers that no HTTP server would give (a head cut short, silence).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"
#include "httplib/response.hpp"
#include "httplib/router.hpp"
#include "httplib/server_runtime.hpp"

namespace pixorafe::sync::testing {

struct Recorded {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (k.size() == name.size() && strncasecmp(k.c_str(), std::string(name).c_str(), k.size()) == 0) return v;
        return std::nullopt;
    }
};

class ScriptedServer {
public:
    using Script = std::function<httplib::HandlerOutcome(const httplib::Request&, httplib::Connection&)>;

    // On `port` when given (a server coming back where it was), else on a free one.
    explicit ScriptedServer(Script script, std::uint16_t port = 0) : script_(std::make_shared<Script>(std::move(script))) {
        httplib::Router router;
        auto self = this;
        (void)router.set_fallback(httplib::make_handler(
            [self](const httplib::Request& req, httplib::Connection& conn, const httplib::RouteParams&) {
                Recorded r{req.method, req.target, req.headers, req.body, {}};
                if (auto* tcp = dynamic_cast<httplib::TcpStream*>(&conn)) r.peer = tcp->peer_label();
                {
                    std::lock_guard lock(self->mu_);
                    self->requests_.push_back(r);
                }
                return (*self->script_)(req, conn);
            }));
        httplib::ServerConfig cfg;
        cfg.bind_address = "127.0.0.1";
        cfg.max_body_bytes = 64 * 1024 * 1024;
        auto s = httplib::server_runtime::Server::bind(port, std::move(cfg), std::move(router));
        if (!s) throw std::runtime_error(s.error());
        server_.emplace(std::move(*s));
        port_ = server_->port();
        thread_ = std::thread([this] { (void)server_->run(); });
    }
    ~ScriptedServer() {
        server_->shutdown();
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Recorded> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::set<std::string> peers() const {
        std::set<std::string> out;
        for (const auto& r : requests()) out.insert(r.peer);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }

private:
    std::shared_ptr<Script> script_;
    mutable std::mutex mu_;
    std::vector<Recorded> requests_;
    std::optional<httplib::server_runtime::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

inline httplib::Response json_answer(std::uint16_t status, std::string body) {
    return httplib::Response::json_bytes_with_status(httplib::Status{status, "Status"}, std::move(body));
}

// Accepts connections one after the other and hands each socket to `session`, which
// closes it when done.
class RawServer {
public:
    explicit RawServer(std::function<void(int fd)> session) : session_(std::move(session)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("raw server bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stop_) {
                    if (c >= 0) ::close(c);
                    return;
                }
                session_(c);
            }
        });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::uint16_t port() const { return port_; }

    // Reads the request head (up to the blank line).
    static std::string read_head(int fd) {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
        return head;
    }
    static void write_all(int fd, std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    std::function<void(int)> session_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on which nothing listens, held bound (without listening) while the object lives:
// no other socket on the machine can take it meanwhile, not even as the local end of an
// outgoing connection, which could otherwise connect to itself. Connecting is refused.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("closed port bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    ~ClosedPort() { release(); }
    std::uint16_t port() const { return port_; }
    // Frees the port for a server that comes back on it.
    void release() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens for the rest of the test program.
inline std::uint16_t closed_port() {
    static std::mutex mu;
    static std::deque<ClosedPort> held;
    std::lock_guard lock(mu);
    return held.emplace_back().port();
}

}  // namespace pixorafe::sync::testing
