#pragma once
// Byte streams to a client: the abstract Connection that the parser, the writer
// and route handlers use, and TcpStream, its POSIX socket form.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace httplib {

// A failed system call on a connection, by its errno.
struct IoError {
    int code = 0;
    // The system's own text for the error.
    std::string message() const;
    // What a socket read time-out produces (EAGAIN / EWOULDBLOCK).
    bool timed_out() const;
};

// A gathered write that failed after `written` bytes went out.
struct WriteFailure {
    IoError error;
    std::size_t written = 0;
};

// Where a file piece could not be sent.
struct SendFileFailure {
    enum class Side { Read, Write };
    Side side = Side::Write;
    IoError error;
};

class Connection {
public:
    virtual ~Connection() = default;

    // One read of at most buf.size() bytes; 0 is the end of the stream.
    virtual std::expected<std::size_t, IoError> read_some(std::span<char> buf) = 0;

    // Writes every byte of every piece, in order, with as few system calls as the
    // transport allows (one gathered write for small answers).
    virtual std::expected<void, WriteFailure> write_all(std::span<const std::string_view> pieces) = 0;

    std::expected<void, WriteFailure> write_all(std::string_view bytes) {
        std::string_view one[1] = {bytes};
        return write_all(std::span<const std::string_view>(one));
    }

    // Sends up to `count` bytes of the open file `file_fd` from `offset`; returns
    // how many went out (0: the file ended early). The default reads through `buf`.
    virtual std::expected<std::size_t, SendFileFailure> send_file_piece(int file_fd, std::uint64_t offset,
                                                                        std::size_t count, std::span<char> buf);

    // Holds back partial segments while corked, so a head and the body after it leave in
    // full segments; uncorking sends what is pending. A no-op where it means nothing.
    virtual void set_cork(bool) {}

    // Set by a handler whose own answer fell short of the length its head announced: the
    // peer cannot tell where another answer would begin, so the runtime closes the
    // connection instead of reading the next request on it.
    void mark_answer_cut_short() { cut_short_ = true; }
    bool answer_cut_short() const { return cut_short_; }

private:
    bool cut_short_ = false;
};

// Peer or local socket address as "a.b.c.d:port" or "[v6]:port".
std::string format_socket_address(const void* sockaddr_storage_ptr);

class TcpStream final : public Connection {
public:
    TcpStream() = default;
    explicit TcpStream(int fd) : fd_(fd) {}
    TcpStream(TcpStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    TcpStream& operator=(TcpStream&& o) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() override { close(); }

    // A blocking connection to host:port (used by tests and tools).
    static std::expected<TcpStream, IoError> connect(const std::string& host, std::uint16_t port);

    std::expected<std::size_t, IoError> read_some(std::span<char> buf) override;
    std::expected<void, WriteFailure> write_all(std::span<const std::string_view> pieces) override;
    using Connection::write_all;
    std::expected<std::size_t, SendFileFailure> send_file_piece(int file_fd, std::uint64_t offset, std::size_t count,
                                                                std::span<char> buf) override;

    std::expected<void, IoError> set_read_timeout(std::chrono::milliseconds t);
    std::expected<void, IoError> set_write_timeout(std::chrono::milliseconds t);
    std::expected<void, IoError> set_nodelay(bool on);
    void set_cork(bool on) override;
    std::expected<void, IoError> set_nonblocking(bool on);
    // Reads what is there without waiting; 0 means the peer has closed.
    std::expected<std::size_t, IoError> read_nowait(std::span<char> buf);
    // Writes what the socket takes without waiting; returns how much that was.
    std::expected<std::size_t, IoError> write_nowait(std::string_view bytes);
    // Half-closes the sending side.
    void shutdown_write();

    // "ip:port" of the peer, or "unknown".
    std::string peer_label() const;
    std::string local_label() const;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

}  // namespace httplib
