/*
 * Lets one thread wait for many sockets to become readable while other threads can interrupt the
 * wait. create() registers an eventfd next to the sockets under kWakeKey; notify() makes it
 * readable, and the waiting side calls clear_wake() when it sees that key. Sockets therefore need
 * keys other than kWakeKey.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "internal.hpp"

namespace httplib::detail {

std::expected<Poller, IoError> Poller::create() {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return std::unexpected(IoError{errno});
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) {
        int e = errno;
        ::close(ep);
        return std::unexpected(IoError{e});
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeKey;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
        int err = errno;
        ::close(ev);
        ::close(ep);
        return std::unexpected(IoError{err});
    }
    return Poller(ep, ev);
}

Poller::~Poller() {
    if (evfd_ >= 0) ::close(evfd_);
    if (epfd_ >= 0) ::close(epfd_);
}

std::expected<void, IoError> Poller::arm(int fd, std::uint64_t key, bool already_registered) {
    epoll_event e{};
    // One-shot: after a report the socket stays silent until arm() is called again.
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    e.data.u64 = key;
    // If the modification fails, the socket is added afresh below.
    if (already_registered && ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) == 0) return {};
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) == 0) return {};
    return std::unexpected(IoError{errno});
}

std::expected<void, IoError> Poller::remove(int fd) {
    if (::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr) != 0) return std::unexpected(IoError{errno});
    return {};
}

int Poller::wait(std::vector<epoll_event>& out, int timeout_ms) {
    int n = ::epoll_wait(epfd_, out.data(), static_cast<int>(out.size()), timeout_ms);
    // A failed wait, such as one interrupted by a signal, looks like a timeout with no events.
    return n < 0 ? 0 : n;
}

std::expected<void, IoError> Poller::notify() {
    std::uint64_t one = 1;
    // EAGAIN means the counter is full, so a wake-up is already pending.
    if (::write(evfd_, &one, sizeof one) != sizeof one && errno != EAGAIN) return std::unexpected(IoError{errno});
    return {};
}

void Poller::clear_wake() {
    std::uint64_t v;
    // One read resets the counter, so several notifications collapse into one. Without it the
    // eventfd stays readable and later waits return at once.
    [[maybe_unused]] auto r = ::read(evfd_, &v, sizeof v);
}

}  // namespace httplib::detail
