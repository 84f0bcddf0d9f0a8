#pragma once
// Library-private glue: the log calls of the library, the query decoder and the
// readiness poller.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/epoll.h>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"

namespace httplib::detail {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

using Field = std::pair<std::string_view, std::string_view>;

bool log_enabled(Level level);
// Payload null.
void log_null(Level level, std::string_view module, std::string_view function, std::string_view message);
// Payload a JSON string.
void log_text(Level level, std::string_view module, std::string_view function, std::string_view message,
              std::string_view text);
// Payload an object of text values.
void log_fields(Level level, std::string_view module, std::string_view function, std::string_view message,
                std::initializer_list<Field> fields);
// The parser's debug event for one request head.
void log_request_debug(const Request& req);

// encoding::url::parse_query.
std::map<std::string, std::string> parse_query(std::string_view query);

// epoll over sockets plus an eventfd that wakes a wait from another thread.
class Poller {
public:
    static constexpr std::uint64_t kWakeKey = 0;

    static std::expected<Poller, IoError> create();
    Poller(Poller&& o) noexcept : epfd_(o.epfd_), evfd_(o.evfd_) { o.epfd_ = o.evfd_ = -1; }
    Poller(const Poller&) = delete;
    ~Poller();

    // Registers (or re-arms) a socket for one readability report under `key`.
    std::expected<void, IoError> arm(int fd, std::uint64_t key, bool already_registered);
    std::expected<void, IoError> remove(int fd);
    // Waits at most `timeout_ms`; fills `out` (capacity = batch size).
    int wait(std::vector<epoll_event>& out, int timeout_ms);
    std::expected<void, IoError> notify();
    void clear_wake();

private:
    Poller(int epfd, int evfd) : epfd_(epfd), evfd_(evfd) {}
    int epfd_ = -1;
    int evfd_ = -1;
};

}  // namespace httplib::detail
