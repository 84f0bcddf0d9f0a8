#pragma once
// The running server: listener, a worker pool that grows on demand and shrinks when
// idle, and a monitor (the event loop) that holds every connection that is not being
// served: it gathers request heads and bodies without blocking and parks idle keep-alive
// connections in one poller. A worker only ever gets a complete request (or, for a route
// that checks its head, the head alone, which it answers or hands back for the body), so
// a slow or silent client never holds one while it sends its request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <common/clock.hpp>
#include <common/process.hpp>

#include "httplib/connection.hpp"
#include "httplib/request.hpp"
#include "httplib/request_parser.hpp"
#include "httplib/router.hpp"

namespace httplib {

struct ServerConfig {
    std::string name = "httplib";
    unsigned initial_workers = 2;
    unsigned max_workers = 16;
    std::uint64_t max_body_bytes = 16 * 1024 * 1024;
    // A body the monitor gathers moves to a private temporary file whenever more than
    // this much of it waits in memory, so that many large uploads arriving at once cost
    // disk rather than memory; a worker reads it back once it is whole (0: never).
    std::uint64_t body_spool_bytes = 1024 * 1024;
    // What the bodies being gathered may hold in memory together: past it, a body moves to
    // its file as soon as 16 KiB of it waits, so that many connections each sending part of
    // a body cannot fill the memory (0: no common bound).
    std::uint64_t body_memory_bytes = 64 * 1024 * 1024;
    // Sent as "Keep-Alive: timeout=" and the idle limit of a parked connection.
    std::uint64_t keep_alive_secs = 10;
    // Read and write time-out of a connection in a worker; the longest silence while a
    // body arrives.
    std::uint64_t socket_timeout_secs = 120;
    // A request head must be complete this long after its first byte, else 408.
    std::chrono::milliseconds head_timeout{20000};
    // A body must arrive at no less than body_min_bytes per body_rate_window, measured
    // over windows at least that long, else 408 (0 turns the minimum off).
    std::uint64_t body_min_bytes = 10 * 1024;
    std::chrono::milliseconds body_rate_window{10000};
    // How often a worker's blocking reads wake (the read time-out it sets).
    std::chrono::milliseconds body_check_interval{1000};

    // The address the listener binds (all IPv4 interfaces unless told otherwise).
    std::string bind_address = "0.0.0.0";

    // Seams; the defaults are the server's values.
    std::size_t queue_capacity = 1000;                        // job and keep-alive queues
    std::chrono::milliseconds monitor_wait{1000};             // longest poller wait
    std::chrono::milliseconds worker_idle_wait{60000};        // surplus workers end after this
    std::optional<std::chrono::milliseconds> socket_timeout;  // overrides socket_timeout_secs
    std::chrono::milliseconds accept_backoff_max{1000};       // longest pause after EMFILE and kin
    // After an answer, while no other request waits for a worker, the worker waits this
    // long for the connection's next request itself before handing the connection to the
    // monitor: a client that sends requests back to back then costs no hand-over between
    // threads per request (0: hand over at once).
    std::chrono::microseconds keep_alive_linger{2000};
    // Park instants, sweeps, head deadlines and body rates; system clock if null.
    std::shared_ptr<common::Clock> clock;
};

namespace server_runtime {

// The body bytes one request holds in memory, counted into a total shared by every request
// of a server for as long as it lives.
class HeldBytes {
public:
    HeldBytes() = default;
    ~HeldBytes() { set(0); }
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;
    // Counted into `total` from now on (set once, before the first `set`).
    void attach(std::shared_ptr<std::atomic<std::uint64_t>> total) { total_ = std::move(total); }
    void set(std::uint64_t n) {
        if (!total_) return;
        if (n > n_) total_->fetch_add(n - n_);
        else total_->fetch_sub(n_ - n);
        n_ = n;
    }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> total_;
    std::uint64_t n_ = 0;
};

// A request whose head has been read: its body is being gathered by the monitor, its
// route's head check is due on a worker, or it is complete and waits for a worker.
struct IncomingRequest {
    Request request;  // the body is filled in once complete
    std::optional<request_parser::BodyCollector> body;  // while the body is gathered
    std::optional<request_parser::PaceMeter> pace;
    // Once a large body has come in part: a private temporary file (already unlinked)
    // holding its first `body->spilled()` bytes, or after completion `spilled` bytes.
    common::process::UniqueFd spool;
    std::uint64_t spilled = 0;
    const RouteOptions* route = nullptr;  // the matched route's options, if any
    bool check_due = false;               // the route's head check runs before the body is read
    HeldBytes held;                       // what of the body is in memory
};

// One accepted stream and the bytes already read from it for the next request.
struct ClientConnection {
    TcpStream stream;
    std::string pending;
    bool configured = false;  // time-outs set
    bool registered = false;  // known to the poller
    bool served = false;      // at least one request was read from it
    // While with the monitor: the poller key it is armed under and since when it waits
    // for a request (accepted or parked).
    std::uint64_t key = 0;
    std::chrono::steady_clock::time_point parked_at{};
    // While a head is being gathered: when its first byte came, and how much of
    // `pending` has been searched for its end.
    std::optional<std::chrono::steady_clock::time_point> head_since;
    std::size_t scanned = 0;
    // After a canned error answer: input is read and dropped until this instant (or the
    // peer closes, or enough was dropped), so that closing does not reset the answer away.
    std::optional<std::chrono::steady_clock::time_point> linger_until;
    std::size_t drained = 0;
    // Set from the moment a head is complete until a worker takes the request.
    std::unique_ptr<IncomingRequest> incoming;
};

// A complete plain-text answer with "Connection: close"; a write failure is ignored.
void write_canned_response(Connection& conn, std::string_view status_line, std::string_view body);

// The peer's "ip:port", or "unknown".
std::string peer_label(const TcpStream& stream);

// Logs a failed parse: debug for a closed connection, warn for the rest.
void record_parse_error(const TcpStream& stream, const ParseError& error);

// Writes the 500 answer; returns `reason`, or "write_failed".
std::string write_internal_server_error(Connection& conn, const Request& req, std::string reason);

class Server {
public:
    struct Stats {
        unsigned total_workers = 0;
        unsigned idle_workers = 0;
        unsigned blocked_workers = 0;  // inside a BlockingSection
        std::size_t parked = 0;  // held by the monitor: idle, sending a head, or lingering
        std::size_t queued_jobs = 0;
        std::uint64_t body_bytes_held = 0;  // in memory, of the requests read so far
    };

    // Binds config.bind_address:port (0 picks a free port); the error is
    // "failed to bind to port {} due to error {}".
    static std::expected<Server, std::string> bind(std::uint16_t port, ServerConfig config, Router router);

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // The bound port and "ip:port".
    std::uint16_t port() const;
    std::string local_address() const;

    // Starts the monitor and the initial workers, then accepts until shutdown().
    // Returns once every thread of the server has ended.
    std::expected<void, std::string> run();
    // Stops accepting, closes the queues and the parked connections. Any thread.
    void shutdown();

    Stats stats() const;

    struct State;

private:
    explicit Server(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

// Binds 0.0.0.0:port (or config.bind_address) and serves on the calling thread until
// the server stops.
std::expected<void, std::string> start_server_with_config(std::uint16_t port, ServerConfig config, Router router);

}  // namespace server_runtime
}  // namespace httplib
