#pragma once
// Helpers shared by the httplib tests: real loopback sockets, a server on an ephemeral
// port, a small HTTP client that reads answers byte-exactly, and captured log lines.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <loglib/testing.hpp>

#include "httplib/connection.hpp"
#include "httplib/router.hpp"
#include "httplib/server_runtime.hpp"

namespace httplib::test {

// A connected pair of loopback TCP sockets: (client, server side).
std::pair<TcpStream, TcpStream> socket_pair();

// Reads until the peer closes (or `timeout`), returning everything.
std::string read_until_close(TcpStream& s, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct ParsedResponse {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // exact bytes of this answer
    std::optional<std::string> header(std::string_view name) const;
    int code() const;
};

// Reads one answer (Content-Length, chunked, or until close when neither); nothing on EOF.
// `head_only` for answers to HEAD.
std::optional<ParsedResponse> read_response(TcpStream& s, std::string& buffer, bool head_only = false);

class Client {
public:
    explicit Client(std::uint16_t port);
    explicit Client(TcpStream connected);
    Client(Client&&) = default;
    TcpStream& stream() { return stream_; }
    void send(std::string_view bytes);
    std::optional<ParsedResponse> response(bool head_only = false);
    // A GET with the given extra header lines ("Name: value\r\n"...).
    std::optional<ParsedResponse> get(std::string_view target, std::string_view extra = {});
    // True when the peer has closed (within `wait`).
    bool closed_within(std::chrono::milliseconds wait);
    // True when nothing (no byte, no EOF) arrives within `wait`.
    bool silent_for(std::chrono::milliseconds wait);
    std::string read_rest() { return buffer_ + read_until_close(stream_); }

private:
    TcpStream stream_;
    std::string buffer_;
};

// A running server on 127.0.0.1 and an ephemeral port.
class TestServer {
public:
    explicit TestServer(Router router, ServerConfig cfg = {});
    ~TestServer();
    std::uint16_t port() const { return port_; }
    server_runtime::Server& server() { return *server_; }
    Client client() { return Client(port_); }

private:
    std::optional<server_runtime::Server> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Polls `cond` every millisecond until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Log lines written from now on (the test binary logs at debug level to a file).
// What a test logged, read back from the process's debug log.
using LogCapture = loglib::testing::LogCapture;

// The canned plain-text answer bytes.
std::string canned(std::string_view status_line, std::string_view body);

}  // namespace httplib::test
