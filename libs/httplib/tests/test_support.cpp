/*
 * Gives tests real loopback connections, a server running on its own thread, and a client that
 * splits answers into their parts. Bytes go from the socket through fill into a buffer the caller
 * keeps, and read_response cuts one whole answer off its front. What arrived beyond that answer
 * stays there, so answers sent back to back must be read with the same buffer. The client's checks
 * for a closed or quiet connection ask the socket only, not that buffer.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <common/private_dir.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <loglib/loglib.hpp>

namespace httplib::test {


std::pair<TcpStream, TcpStream> socket_pair() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the kernel picks a free one and getsockname writes it back into
    // a.
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("listen failed");
    // The kernel completes the handshake through the listen queue, so one thread can connect first
    // and accept afterwards.
    auto c = TcpStream::connect("127.0.0.1", ntohs(a.sin_port));
    if (!c) throw std::runtime_error("connect failed");
    int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(l);
    TcpStream client = std::move(*c), server(s);
    (void)client.set_read_timeout(std::chrono::seconds(5));
    (void)server.set_read_timeout(std::chrono::seconds(5));
    return {std::move(client), std::move(server)};
}

std::string read_until_close(TcpStream& s, std::chrono::milliseconds timeout) {
    (void)s.set_read_timeout(timeout);
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = s.read_some(std::span<char>(buf, sizeof buf));
        // A failed read ends the loop just as a close does; the caller gets what came before it.
        if (!n || *n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

std::optional<std::string> ParsedResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

int ParsedResponse::code() const { return std::atoi(status_line.c_str() + 9); }

namespace {

bool fill(TcpStream& s, std::string& buffer) {
    char buf[65536];
    auto n = s.read_some(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) return false;
    buffer.append(buf, *n);
    return true;
}

}  // namespace

std::optional<ParsedResponse> read_response(TcpStream& s, std::string& buffer, bool head_only) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(s, buffer)) return std::nullopt;
    ParsedResponse r;
    // This view points into buffer, which a later fill may reallocate, so status line and headers
    // are copied out before the body is read.
    std::string_view head(buffer.data(), end);
    auto eol = head.find("\r\n");
    r.status_line = std::string(head.substr(0, eol));
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        auto c = line.find(':');
        r.headers.emplace_back(std::string(line.substr(0, c)), std::string(trim_ows(line.substr(c + 1))));
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
    }
    // An offset, unlike a pointer, stays valid while buffer grows.
    std::size_t pos = end + 4;
    if (head_only) {
        // nothing more
    } else if (auto cl = r.header("content-length")) {
        std::size_t n = std::stoull(*cl);
        // If the stream ends early, the body is returned short, and pos is capped at the buffer's
        // end.
        while (buffer.size() < pos + n)
            if (!fill(s, buffer)) break;
        r.body = buffer.substr(pos, n);
        pos = std::min(buffer.size(), pos + n);
    } else if (auto te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
            std::size_t le;
            while ((le = buffer.find("\r\n", pos)) == std::string::npos)
                if (!fill(s, buffer)) return std::nullopt;
            // Sizes are hexadecimal: "1a" gives 26. Parsing stops at the first other character,
            // such as the ";" of a chunk extension.
            std::size_t size = std::stoull(buffer.substr(pos, le - pos), nullptr, 16);
            pos = le + 2;
            // The extra 2 covers the line break after the chunk's data; the closing "0\r\n\r\n"
            // passes through here too.
            while (buffer.size() < pos + size + 2)
                if (!fill(s, buffer)) return std::nullopt;
            r.body += buffer.substr(pos, size);
            pos += size + 2;
            if (size == 0) break;
        }
    } else {
        while (fill(s, buffer)) {
        }
        r.body = buffer.substr(pos);
        pos = buffer.size();
    }
    r.raw = buffer.substr(0, pos);
    buffer.erase(0, pos);
    return r;
}

Client::Client(std::uint16_t port) {
    auto c = TcpStream::connect("127.0.0.1", port);
    if (!c) throw std::runtime_error("connect failed: " + c.error().message());
    stream_ = std::move(*c);
    (void)stream_.set_read_timeout(std::chrono::seconds(5));
}

Client::Client(TcpStream connected) : stream_(std::move(connected)) {
    (void)stream_.set_read_timeout(std::chrono::seconds(5));
}

void Client::send(std::string_view bytes) {
    if (!stream_.write_all(bytes)) throw std::runtime_error("send failed");
}

std::optional<ParsedResponse> Client::response(bool head_only) { return read_response(stream_, buffer_, head_only); }

std::optional<ParsedResponse> Client::get(std::string_view target, std::string_view extra) {
    // Each line in extra must bring its own line break, since the last one here is the blank line
    // that ends the head.
    send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n{}\r\n", target, extra));
    return response();
}

bool Client::closed_within(std::chrono::milliseconds wait) {
    pollfd p{stream_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char b;
    // Peeking leaves the byte for later reads; unread data therefore counts as not closed, while a
    // reset counts as closed.
    ssize_t n = ::recv(stream_.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool Client::silent_for(std::chrono::milliseconds wait) {
    pollfd p{stream_.fd(), POLLIN, 0};
    // End of stream also makes the socket readable, so a close is not silence.
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

TestServer::TestServer(Router router, ServerConfig cfg) {
    cfg.bind_address = "127.0.0.1";
    auto s = server_runtime::Server::bind(0, std::move(cfg), std::move(router));
    if (!s) throw std::runtime_error(s.error());
    server_.emplace(std::move(*s));
    port_ = server_->port();
    // The thread uses server_ through this, so the server must be in place before it starts.
    thread_ = std::thread([this] { (void)server_->run(); });
}

TestServer::~TestServer() {
    server_->shutdown();
    thread_.join();
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested at least once, even with a limit of zero.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}


std::string canned(std::string_view status_line, std::string_view body) {
    return fmt::format("{}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status_line, body.size(), body);
}

}  // namespace httplib::test
