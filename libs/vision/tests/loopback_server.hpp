/*
 * Lets a test play the remote side of an HTTP exchange and inspect what the client sent. One
 * background thread serves connections strictly one after another, so a stalling reply also delays
 * the next client. The test thread queues replies with push and reads requests, both under the
 * mutex the server thread uses. Push a reply before the client connects: an empty script answers
 * 500.
 */
#pragma once
// A scripted HTTP server on 127.0.0.1 (port 0): each accepted connection reads one request and
// gets the next scripted reply byte for byte, optionally followed by a stall, then is closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vision_test {

struct Reply {
    std::string bytes;
    int stall_ms = 0;  // kept open this long after the bytes, then closed
};

class LoopbackServer {
public:
    LoopbackServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        // Port 0 lets the kernel choose a free port, which is read back here before url can be
        // used.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() {
        // The thread must end before the socket closes, or it would poll a descriptor number that
        // may already be reused.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    void push(Reply r) {
        std::lock_guard lk(mu_);
        script_.push_back(std::move(r));
    }
    std::vector<std::string> requests() {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout makes the loop look at stop_ even when nobody connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // Waits for the end of the headers only; body bytes are recorded just if they arrived
            // in the same reads.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            Reply r;
            {
                std::lock_guard lk(mu_);
                // Recorded before the reply is sent, so a client holding its answer finds its
                // request here.
                requests_.push_back(req);
                if (!script_.empty()) {
                    r = std::move(script_.front());
                    script_.pop_front();
                } else {
                    r.bytes = "HTTP/1.1 500 No Script\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                }
            }
            std::size_t off = 0;
            while (off < r.bytes.size()) {
                // MSG_NOSIGNAL turns a client that hung up into an error return instead of a
                // SIGPIPE that ends the test program.
                ssize_t n = ::send(c, r.bytes.data() + off, r.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            // Sleeps in short steps so the destructor can cut a long stall.
            for (int waited = 0; waited < r.stall_ms && !stop_; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::deque<Reply> script_;
    std::vector<std::string> requests_;
};

}  // namespace vision_test
