/*
 * Wraps a POSIX TCP socket and turns each failing system call into an error value carrying its
 * errno. A stream comes from connect(), or takes over another's descriptor by move, and fd_ is -1
 * while it owns none. Reads and writes come in a waiting form and a _nowait form; the waiting ones
 * are bounded by the timeouts set on the socket. File bodies go out piece by piece, either through
 * a caller's buffer or by sendfile, and failures there say whether the file or the socket was at
 * fault.
 */
#include "httplib/connection.hpp"
#include "httplib/blocking.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace httplib {

std::string IoError::message() const { return std::system_category().message(code); }

// A blocking recv or send whose socket timeout expires fails with EAGAIN, so that code counts as a
// timeout here. The _nowait calls return the same code when the socket is merely not ready.
bool IoError::timed_out() const { return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT; }

// Generic version for connections without a kernel shortcut: one pread into `buf`, then write_all.
// At most buf.size() bytes move per call, so with count 100000 and a 16384-byte buffer the caller
// gets 16384 back and must call again with a higher offset.
std::expected<std::size_t, SendFileFailure> Connection::send_file_piece(int file_fd, std::uint64_t offset,
                                                                        std::size_t count, std::span<char> buf) {
    std::size_t n = std::min(count, buf.size());
    ssize_t got;
    do {
        // pread takes an explicit offset and leaves the descriptor's own file position alone.
        got = ::pread(file_fd, buf.data(), n, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(SendFileFailure{SendFileFailure::Side::Read, IoError{errno}});
    // Zero means end of file, or that nothing was asked for; a caller looping until `count` is
    // reached has to stop on it.
    if (got == 0) return 0;
    if (auto w = write_all(std::string_view(buf.data(), static_cast<std::size_t>(got))); !w)
        return std::unexpected(SendFileFailure{SendFileFailure::Side::Write, w.error().error});
    return static_cast<std::size_t>(got);
}

std::string format_socket_address(const void* p) {
    const auto* ss = static_cast<const sockaddr_storage*>(p);
    char host[INET6_ADDRSTRLEN] = {};
    if (ss->ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(ss);
        if (!inet_ntop(AF_INET, &a->sin_addr, host, sizeof host)) return "unknown";
        return fmt::format("{}:{}", host, ntohs(a->sin_port));
    }
    if (ss->ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(ss);
        if (!inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host)) return "unknown";
        return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
    }
    return "unknown";
}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        // Closing first releases the descriptor held so far; the self-check above keeps this from
        // closing the very one being moved.
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void TcpStream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Resetting to -1 makes a second close() harmless; otherwise it could close an unrelated
        // descriptor that has since been given the same number.
        fd_ = -1;
    }
}

// Tries the resolved addresses in the resolver's order and returns the first that connects. If
// none does, the error is that of the last attempt.
std::expected<TcpStream, IoError> TcpStream::connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
        // getaddrinfo has its own error codes, which are not errno values, so a failed lookup is
        // reported under one fixed errno.
        return std::unexpected(IoError{EHOSTUNREACH});
    }
    int last = ECONNREFUSED;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            ::freeaddrinfo(res);
            return TcpStream(fd);
        }
        // Saved before the close below, which may overwrite errno.
        last = errno;
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return std::unexpected(IoError{last});
}

// Returns as soon as some bytes are there, not when `buf` is full. For a non-empty buffer, 0 means
// the peer has finished sending.
std::expected<std::size_t, IoError> TcpStream::read_some(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(IoError{errno});
    }
}

// With nothing to read this fails with EAGAIN, which keeps "no data yet" distinct from the 0 of a
// closed peer.
std::expected<std::size_t, IoError> TcpStream::read_nowait(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(IoError{errno});
    }
}

// May take just part of `bytes`; the caller keeps the rest and sends it later.
std::expected<std::size_t, IoError> TcpStream::write_nowait(std::string_view bytes) {
    for (;;) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(IoError{errno});
    }
}

// Sends the pieces in order as if they were one string, gathering up to 64 per sendmsg. On failure
// `written` tells how many bytes the kernel had accepted. The waiting pass relies on a socket in
// blocking mode: with O_NONBLOCK set, a full socket is returned as an error.
std::expected<void, WriteFailure> TcpStream::write_all(std::span<const std::string_view> pieces) {
    // sendmsg rather than writev: MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
    constexpr std::size_t kMaxIov = 64;
    std::size_t written = 0;
    std::size_t idx = 0;     // first piece not fully written
    std::size_t offset = 0;  // bytes of pieces[idx] already written
    // Without waiting while the socket takes the bytes; once it is full, the wait for the peer
    // to read is a PeerWait.
    PeerWait wait;
    bool waiting = false;
    while (idx < pieces.size()) {
        iovec iov[kMaxIov];
        std::size_t cnt = 0;
        for (std::size_t i = idx; i < pieces.size() && cnt < kMaxIov; ++i) {
            std::size_t skip = (i == idx) ? offset : 0;
            // Skips empty pieces, so they take no iovec slot.
            if (pieces[i].size() == skip) continue;
            iov[cnt].iov_base = const_cast<char*>(pieces[i].data() + skip);
            iov[cnt].iov_len = pieces[i].size() - skip;
            ++cnt;
        }
        // Nothing but empty pieces is left, so the job is done.
        if (cnt == 0) break;
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = cnt;
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (waiting ? 0 : MSG_DONTWAIT));
        if (n < 0) {
            if (errno == EINTR) continue;
            // The first full-socket report switches to blocking sends and starts the PeerWait.
            // Once `waiting` is set, the same errno means the write timeout ran out, and it falls
            // through to the error.
            if (!waiting && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waiting = true;
                wait.begin();
                continue;
            }
            return std::unexpected(WriteFailure{IoError{errno}, written});
        }
        written += static_cast<std::size_t>(n);
        std::size_t left = static_cast<std::size_t>(n);
        // Advances past what was sent. With pieces "abc" and "de" and n = 4, the first uses 3 and
        // leaves 1, so idx becomes 1 and offset 1, and the next pass starts at "e".
        while (idx < pieces.size()) {
            std::size_t rest = pieces[idx].size() - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++idx;
            offset = 0;
        }
    }
    return {};
}

std::expected<std::size_t, SendFileFailure> TcpStream::send_file_piece(int file_fd, std::uint64_t offset,
                                                                       std::size_t count, std::span<char>) {
    // The kernel copies page cache to socket; no user-space buffer is touched.
    off_t off = static_cast<off_t>(offset);
    std::size_t sent = 0;
    while (sent < count) {
        // The kernel moves `off` forward by the amount sent, so a repeated call continues where
        // the last one stopped.
        ssize_t n = ::sendfile(fd_, file_fd, &off, count - sent);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            // EIO / EINVAL / EOVERFLOW come from the file side; the rest from the socket.
            bool read_side = (e == EIO || e == EINVAL || e == EOVERFLOW || e == ESPIPE || e == EBADF);
            if (sent > 0 && !read_side) return sent;  // report the part that went out; the next call fails
            return std::unexpected(
                SendFileFailure{read_side ? SendFileFailure::Side::Read : SendFileFailure::Side::Write, IoError{e}});
        }
        if (n == 0) break;  // file shorter than expected
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// Splits milliseconds into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500000. A
// zero duration turns the timeout off.
static std::expected<void, IoError> set_timeout(int fd, int opt, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(IoError{errno});
    return {};
}

std::expected<void, IoError> TcpStream::set_read_timeout(std::chrono::milliseconds t) {
    return set_timeout(fd_, SO_RCVTIMEO, t);
}

std::expected<void, IoError> TcpStream::set_write_timeout(std::chrono::milliseconds t) {
    return set_timeout(fd_, SO_SNDTIMEO, t);
}

std::expected<void, IoError> TcpStream::set_nodelay(bool on) {
    int v = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return std::unexpected(IoError{errno});
    return {};
}

// While on, the kernel holds back partial segments so that head and body can share packets;
// turning it off releases them. The result is ignored because corking affects packet layout, not
// the bytes delivered.
void TcpStream::set_cork(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

std::expected<void, IoError> TcpStream::set_nonblocking(bool on) {
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0) return std::unexpected(IoError{errno});
    // Changes one bit and keeps the other status flags; the second fcntl is skipped when the mode
    // is already right.
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && ::fcntl(fd_, F_SETFL, want) != 0) return std::unexpected(IoError{errno});
    return {};
}

// Signals end of data to the peer while reading stays possible, and fd_ stays open until close().
void TcpStream::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string TcpStream::peer_label() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    return format_socket_address(&ss);
}

std::string TcpStream::local_label() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown";
    return format_socket_address(&ss);
}

}  // namespace httplib
