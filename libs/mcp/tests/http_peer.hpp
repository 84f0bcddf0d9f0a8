#pragma once
// A loopback HTTP peer for the tests of the HTTP users of the library.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mcp::testing {

// A loopback HTTP peer that records each request and plays scripted answers,
// one connection per exchange. An answer of "" keeps the connection silent.
class Peer {
public:
    struct Seen {
        std::string method;
        std::string target;  // the request target: path and query
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [n, v] : headers) {
                if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
            }
            return std::nullopt;
        }
        std::size_t count(std::string_view name) const {
            std::size_t k = 0;
            for (const auto& [n, v] : headers) k += strcasecmp(n.c_str(), std::string(name).c_str()) == 0;
            return k;
        }
    };

    Peer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return origin() + "/mcp"; }
    void answer(std::string raw) {
        std::lock_guard l(mu_);
        script_.push_back(std::move(raw));
    }
    std::vector<Seen> seen() {
        std::lock_guard l(mu_);
        return seen_;
    }

    static std::string reply(int status, std::string body, std::string extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
    }

private:
    void run() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string in;
            char buf[65536];
            std::size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            if (head_end == std::string::npos) {
                ::close(c);
                continue;
            }
            Seen s;
            std::string_view head(in.data(), head_end);
            s.method = std::string(head.substr(0, head.find(' ')));
            {
                const auto sp = head.find(' ');
                s.target = std::string(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
            }
            std::size_t length = 0;
            for (std::size_t p = head.find("\r\n"); p != std::string_view::npos;) {
                const std::size_t q = head.find("\r\n", p + 2);
                std::string_view line = head.substr(p + 2, q == std::string_view::npos ? std::string_view::npos : q - p - 2);
                const auto colon = line.find(':');
                std::string name(line.substr(0, colon));
                std::string value(line.substr(colon + 2));
                if (strcasecmp(name.c_str(), "content-length") == 0) length = std::stoul(value);
                s.headers.emplace_back(std::move(name), std::move(value));
                p = q;
            }
            s.body = in.substr(head_end + 4);
            while (s.body.size() < length) {
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                s.body.append(buf, static_cast<std::size_t>(n));
            }
            std::string out;
            {
                std::lock_guard l(mu_);
                seen_.push_back(std::move(s));
                if (!script_.empty()) {
                    out = std::move(script_.front());
                    script_.pop_front();
                } else {
                    out = reply(500, "no script");
                }
            }
            if (out.empty()) {
                held_.push_back(c);  // silent
                continue;
            }
            for (std::size_t done = 0; done < out.size();) {
                const ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::deque<std::string> script_;
    std::vector<Seen> seen_;
    std::vector<int> held_;
};


}  // namespace mcp::testing
