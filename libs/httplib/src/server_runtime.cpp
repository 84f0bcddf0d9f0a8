#include "httplib/server_runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <common/channel.hpp>
#include <common/private_dir.hpp>
#include <fmt/format.h>

#include "httplib/blocking.hpp"
#include "httplib/request_parser.hpp"
#include "internal.hpp"

namespace httplib::server_runtime {

namespace {

constexpr std::string_view kModule = "httplib::server_runtime";
using detail::Level;
using ConnPtr = std::shared_ptr<ClientConnection>;

}  // namespace

struct Server::State {
    ServerConfig cfg;
    std::shared_ptr<const Router> router;
    std::shared_ptr<common::Clock> clock;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::string address;

    std::unique_ptr<common::Channel<ConnPtr>> job_queue;
    std::unique_ptr<common::Channel<ConnPtr>> keepalive_queue;
    std::unique_ptr<detail::Poller> poller;

    std::atomic<unsigned> total{0};
    std::atomic<unsigned> idle{0};
    // Workers inside a BlockingSection: alive but not busy, so not counted against max_workers.
    std::atomic<unsigned> blocked{0};
    std::atomic<std::size_t> parked{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    // Poller keys; 0 is the wake-up key, so they start at 1 and are never reused.
    std::atomic<std::uint64_t> next_key{1};
    // Body bytes in memory, over every request being read or waiting for a worker.
    std::shared_ptr<std::atomic<std::uint64_t>> body_bytes_held = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Threads of this server still alive (workers and the monitor).
    std::atomic<int> threads{0};

    ~State() {
        if (listen_fd >= 0) ::close(listen_fd);
    }

    request_parser::BodyPace pace;

    std::chrono::milliseconds socket_timeout() const {
        return cfg.socket_timeout ? *cfg.socket_timeout : std::chrono::milliseconds(cfg.socket_timeout_secs * 1000);
    }
    // A worker's reads wake at least every body_check_interval to check the body's pace;
    // never after 0, which would make them wait for ever.
    std::chrono::milliseconds read_timeout() const {
        auto t = socket_timeout();
        if (!body_pace()) return t;
        const auto ms1 = std::chrono::milliseconds(1);
        return std::clamp(cfg.body_check_interval, ms1, std::max(t, ms1));
    }
    const request_parser::BodyPace* body_pace() const { return cfg.body_min_bytes > 0 ? &pace : nullptr; }
};

namespace {

void thread_ended(Server::State& s) {
    s.threads.fetch_sub(1);
    s.threads.notify_all();
}

}  // namespace

// ---- small operations

void write_canned_response(Connection& conn, std::string_view status_line, std::string_view body) {
    std::string head = fmt::format(
        "{}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status_line, body.size());
    std::string_view pieces[] = {head, body};
    (void)conn.write_all(std::span<const std::string_view>(pieces));
}

std::string peer_label(const TcpStream& stream) { return stream.peer_label(); }

void record_parse_error(const TcpStream& stream, const ParseError& error) {
    if (error.kind() == ParseError::Kind::ConnectionClosed) {
        if (!detail::log_enabled(Level::Debug)) return;
        std::string msg = error.message(), peer = peer_label(stream);
        detail::log_fields(Level::Debug, kModule, "record_parse_error", "http client closed connection",
                           {{"error", msg}, {"peer", peer}});
        return;
    }
    if (!detail::log_enabled(Level::Warn)) return;
    std::string msg = error.message(), peer = peer_label(stream);
    detail::log_fields(Level::Warn, kModule, "record_parse_error", "http request parse failed",
                       {{"error", msg}, {"kind", error.kind_name()}, {"peer", peer}});
}

std::string write_internal_server_error(Connection& conn, const Request& req, std::string reason) {
    Response r = Response::text(Status{500, "Internal Server Error"}, "Internal Server Error");
    r.headers.emplace_back("Connection", "close");
    auto w = write_response_head(conn, req, r);
    if (!w) {
        if (detail::log_enabled(Level::Warn)) {
            std::string e = w.error().message();
            detail::log_fields(Level::Warn, kModule, "write_internal_server_error",
                               "failed to write internal server error response", {{"error", e}});
        }
        return "write_failed";
    }
    return reason;
}

// ---- worker

namespace {

// After a canned error answer the client may still be sending (an oversized head or
// body). Closing with unread bytes makes the kernel reset the connection, which can
// destroy the answer before the client reads it; so the sending side is shut and the
// monitor reads and drops a bounded amount for a short while before closing.
constexpr std::chrono::milliseconds kLinger{500};
constexpr std::size_t kLingerBytes = 1u << 20;
// The most body bytes the monitor takes from one connection per readiness report, so
// that a fast sender cannot hold the event loop from the others.
constexpr std::size_t kReadBudget = 256u << 10;
// Past the common memory bound, a body holding this much moves to its file.
constexpr std::size_t kSpoolWhenOver = 16u << 10;

void start_linger(Server::State& s, ClientConnection& c) {
    c.stream.shutdown_write();
    c.pending.clear();
    c.head_since.reset();
    c.incoming.reset();
    c.linger_until = s.clock->steady_now() + kLinger;
    c.drained = 0;
}

// The canned answer from the event loop, which must never wait on a client: what the
// socket does not take at once is dropped (a fresh answer of this size always fits).
void write_canned_nowait(TcpStream& stream, std::string_view status_line, std::string_view body) {
    std::string bytes = fmt::format(
        "{}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status_line, body.size(), body);
    (void)stream.write_nowait(bytes);
}

// ---- reading a request, without blocking: used by the monitor and by a worker that
// finds the next request already buffered

enum class Admission {
    Serve,    // complete: for a worker to run
    Check,    // the route's head check is due (on a worker) before the body is read
    Gather,   // the body is still arriving: the monitor gathers it
    Refused,  // answered with a canned error: the connection lingers
    Closed,   // broken: drop it
};

// A failure while the request is read: logged; with a canned answer, that answer is
// written without waiting and the connection lingers.
Admission refuse(Server::State& s, ClientConnection& c, const ParseError& e) {
    record_parse_error(c.stream, e);
    c.incoming.reset();
    auto a = e.canned_answer();
    if (!a) return Admission::Closed;
    write_canned_nowait(c.stream, a->first, a->second);
    start_linger(s, c);
    return Admission::Refused;
}

// Moves the body bytes held in memory to the request's spool file, made on first use.
// Without a file, or when a write fails, the body stays in memory (and it is logged).
void spool(IncomingRequest& in) {
    if (!in.spool) {
        auto path = common::private_temp_file("httplib-body-");
        int err = 0;
        if (path) {
            in.spool = common::process::UniqueFd(::open(path->c_str(), O_RDWR | O_CLOEXEC));
            err = errno;
            std::error_code ec;
            std::filesystem::remove(*path, ec);  // the open file is all that is needed
        }
        if (!in.spool) {
            detail::log_text(Level::Warn, kModule, "monitor", "failed to make request body spool file",
                             path ? std::system_category().message(err) : path.error());
            return;
        }
    }
    if (!in.body->spill(in.spool.get()))
        detail::log_text(Level::Warn, kModule, "monitor", "failed to write request body spool file",
                         std::system_category().message(errno));
}

// A complete body that was spooled in part: its file's bytes, then those held since.
std::expected<void, std::string> load_spooled(IncomingRequest& in) {
    std::string body;
    body.resize(static_cast<std::size_t>(in.spilled) + in.request.body.size());
    std::size_t off = 0;
    while (off < in.spilled) {
        ssize_t n = ::pread(in.spool.get(), body.data() + off, static_cast<std::size_t>(in.spilled) - off,
                            static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(n == 0 ? std::string("spool file ended early")
                                                  : std::system_category().message(errno));
        off += static_cast<std::size_t>(n);
    }
    std::memcpy(body.data() + off, in.request.body.data(), in.request.body.size());
    in.request.body = std::move(body);
    in.spool.reset();
    return {};
}

// Takes the body bytes now in `pending`.
Admission feed_body(Server::State& s, ClientConnection& c) {
    auto& in = *c.incoming;
    auto step = in.body->take(c.pending);
    if (!step) return refuse(s, c, step.error());
    in.held.set(in.body->held());
    if (*step == request_parser::ChunkProgress::Incomplete) {
        const std::size_t held = in.body->held();
        const bool over = s.cfg.body_memory_bytes > 0 && s.body_bytes_held->load() > s.cfg.body_memory_bytes;
        if (s.cfg.body_spool_bytes > 0 && (held >= s.cfg.body_spool_bytes || (over && held >= kSpoolWhenOver))) {
            spool(in);
            in.held.set(in.body->held());
        }
        // Everything read went to the body: the read buffer of a waiting connection keeps no memory.
        if (c.pending.empty()) std::string().swap(c.pending);
        return in.check_due ? Admission::Check : Admission::Gather;
    }
    in.spilled = in.body->spilled();
    in.request.body = in.body->take_body();
    in.body.reset();
    in.pace.reset();
    in.check_due = false;  // nothing is left to spare: the handler authorises as always
    return Admission::Serve;
}

// `pending` starts with a complete head of `head_len` bytes: parses it, finds its route's
// needs and takes what of its body has already come.
Admission admit(Server::State& s, ClientConnection& c, std::size_t head_len) {
    c.scanned = 0;
    c.head_since.reset();
    auto head = request_parser::parse_head(std::string_view(c.pending.data(), head_len));
    if (!head) return refuse(s, c, head.error());
    // A request without a body needs nothing of its route here.
    const bool bodiless = head->framing == request_parser::BodyFraming::Length && head->length == 0;
    const RouteOptions* route = bodiless ? nullptr : s.router->options_for(head->request.method, head->request.path);
    const std::uint64_t limit = route && route->max_body_bytes ? *route->max_body_bytes : s.cfg.max_body_bytes;
    auto body = request_parser::BodyCollector::start(*head, limit);
    if (!body) return refuse(s, c, body.error());
    c.pending.erase(0, head_len);
    auto in = std::make_unique<IncomingRequest>();
    in->held.attach(s.body_bytes_held);
    in->request = std::move(head->request);
    in->route = route;
    in->check_due = route && route->head_check;
    in->body.emplace(std::move(*body));
    const std::size_t already = c.pending.size();
    c.incoming = std::move(in);
    auto next = feed_body(s, c);
    if (next == Admission::Gather || next == Admission::Check) c.incoming->pace.emplace(s.pace, already);
    return next;
}

void worker(std::shared_ptr<Server::State> sp);

// Starts one worker thread; `total` has already been raised for it.
bool start_worker_thread(const std::shared_ptr<Server::State>& sp) {
    sp->threads.fetch_add(1);
    try {
        std::thread(worker, sp).detach();
        return true;
    } catch (const std::exception& e) {
        sp->total.fetch_sub(1);
        thread_ended(*sp);
        detail::log_text(Level::Error, kModule, "spawn_worker", "failed to start worker thread", e.what());
        return false;
    }
}

bool spawn_worker(const std::shared_ptr<Server::State>& sp) {
    sp->total.fetch_add(1);
    return start_worker_thread(sp);
}

// Called before a connection is queued, by the monitor and by workers: adds a worker
// when the work already waiting is at least the number of idle workers, so that neither
// a burst of requests nor kept-alive connections coming back can queue behind busy
// handlers while the pool is below its maximum. The compare-and-swap keeps the pool
// within max_workers with several spawners.
void maybe_grow(const std::shared_ptr<Server::State>& sp) {
    auto& s = *sp;
    if (s.job_queue->size() < s.idle.load()) return;
    unsigned t = s.total.load();
    while (t < s.cfg.max_workers + s.blocked.load()) {
        if (s.total.compare_exchange_weak(t, t + 1)) {
            start_worker_thread(sp);
            return;
        }
    }
}

// A worker that enters a blocking section leaves the busy count, and the pool grows at
// once when work is waiting for it.
class PoolBlockingHook final : public detail::BlockingHook {
public:
    explicit PoolBlockingHook(const std::shared_ptr<Server::State>& sp) : sp_(sp) {}
    void enter() override {
        sp_->blocked.fetch_add(1);
        maybe_grow(sp_);
    }
    void leave() override { sp_->blocked.fetch_sub(1); }

private:
    const std::shared_ptr<Server::State>& sp_;
};

// One request on one connection, whose head is already complete in `pending`. Returns
// the connection when it stays open, or when it is to linger after a canned answer.
ConnPtr worker_turn(Server::State& s, ConnPtr conn) {
    auto& c = *conn;
    if (!c.configured) {
        // The values never change, so once per connection is enough.
        if (auto r = c.stream.set_write_timeout(s.socket_timeout()); !r && detail::log_enabled(Level::Warn)) {
            std::string e = r.error().message();
            detail::log_fields(Level::Warn, kModule, "worker", "failed to set http write timeout", {{"error", e}});
        }
        if (auto r = c.stream.set_read_timeout(s.read_timeout()); !r && detail::log_enabled(Level::Warn)) {
            std::string e = r.error().message();
            detail::log_fields(Level::Warn, kModule, "worker", "failed to set http read timeout", {{"error", e}});
        }
        // Bodies written in several pieces must not wait for the peer's delayed ACK.
        (void)c.stream.set_nodelay(true);
        c.configured = true;
    }

    // A connection reaches a worker with a complete request or a head whose route's check
    // is due (both through admit()), or with a head that declares no body.
    if (!c.incoming) {
        auto len = request_parser::find_head_end(c.pending, c.scanned);
        if (len == 0) return nullptr;
        switch (admit(s, c, len)) {
            case Admission::Serve:
            case Admission::Check: break;
            case Admission::Gather:
            case Admission::Refused: return conn;
            case Admission::Closed: return nullptr;
        }
    }
    if (c.incoming->check_due) {
        IncomingRequest& in = *c.incoming;
        in.check_due = false;
        std::optional<Response> refusal;
        try {
            refusal = in.route->head_check(in.request);
        } catch (...) {
            detail::log_fields(Level::Error, kModule, "worker", "http route handler panicked",
                               {{"method", in.request.method}, {"route", route_label(in.request.path)}});
            write_internal_server_error(c.stream, in.request, "handler_panic");
            return nullptr;
        }
        if (!refusal) return conn;  // the monitor gathers the body
        // Refused: answered, and closed without the body (drained briefly, unread).
        std::erase_if(refusal->headers, [](const Header& h) { return iequals(h.first, "connection"); });
        refusal->headers.emplace_back("Connection", "close");
        if (auto w = write_response_head(c.stream, in.request, *refusal); !w) {
            if (detail::log_enabled(Level::Warn)) {
                std::string e = w.error().message(), route = route_label(in.request.path);
                detail::log_fields(Level::Warn, kModule, "worker", "failed to write http response",
                                   {{"method", in.request.method}, {"route", route}, {"error", e}});
            }
            return nullptr;
        }
        start_linger(s, c);
        return conn;
    }
    if (c.incoming->spool) {
        if (auto r = load_spooled(*c.incoming); !r) {
            detail::log_fields(Level::Warn, kModule, "worker", "failed to read request body spool file",
                               {{"error", r.error()}});
            write_internal_server_error(c.stream, c.incoming->request, "spool_failed");
            return nullptr;
        }
    }
    std::optional<Request> req(std::move(c.incoming->request));
    c.incoming.reset();
    c.served = true;
    const std::string& method = req->method;
    std::string route = route_label(req->path);

    std::optional<HandlerOutcome> outcome;
    try {
        outcome.emplace(s.router->dispatch_route(*req, c.stream));
    } catch (...) {
        detail::log_fields(Level::Error, kModule, "worker", "http route handler panicked",
                           {{"method", method}, {"route", route}});
        write_internal_server_error(c.stream, *req, "handler_panic");
        return nullptr;
    }

    if (outcome->is_error()) {
        const std::string& text = outcome->error_text();
        if (text.find("401 Unauthorized") == std::string::npos && detail::log_enabled(Level::Warn))
            detail::log_fields(Level::Warn, kModule, "worker", "http route handler failed",
                               {{"method", method}, {"route", route}, {"error", text}});
        write_internal_server_error(c.stream, *req, "handler_error");
        return nullptr;
    }
    if (outcome->is_handled()) return request_wants_close(*req) || c.stream.answer_cut_short() ? nullptr : conn;

    Response& resp = outcome->response();
    bool close = should_close(resp, *req);
    if (!close && !resp.header("keep-alive"))
        resp.headers.emplace_back("Keep-Alive", fmt::format("timeout={}", s.cfg.keep_alive_secs));
    auto w = write_response_head(c.stream, *req, resp);
    if (!w) {
        if (detail::log_enabled(Level::Warn)) {
            std::string e = w.error().message();
            detail::log_fields(Level::Warn, kModule, "worker", "failed to write http response",
                               {{"method", method}, {"route", route}, {"error", e}});
        }
        return nullptr;
    }
    if (close || *w) return nullptr;
    return conn;
}

// Queues a connection with the monitor, armed for one readability report. Arming here,
// before the hand-over, spares the monitor a wake-up per connection; the monitor copes
// with a report that arrives before the connection does. The monitor is woken early
// once the queue is half full, so that it never fills while the monitor sleeps.
// Returns the queue's answer; the connection is closed unless it was sent.
common::SendResult to_monitor(Server::State& s, ConnPtr conn, std::string_view function, bool blocking) {
    conn->key = s.next_key.fetch_add(1);
    conn->parked_at = s.clock->steady_now();
    if (auto r = s.poller->arm(conn->stream.fd(), conn->key, conn->registered); !r) {
        detail::log_null(Level::Warn, kModule, function, "failed to add keep-alive stream to poller");
        return common::SendResult::Sent;  // dropping it closes it
    }
    conn->registered = true;
    auto sent = blocking ? s.keepalive_queue->send(conn) : s.keepalive_queue->try_send(conn);
    if (sent != common::SendResult::Sent) {
        // Taken out again, so that no readiness report for it reaches the monitor.
        (void)s.poller->remove(conn->stream.fd());
        return sent;
    }
    if (s.keepalive_queue->size() * 2 >= s.keepalive_queue->capacity()) {
        if (auto n = s.poller->notify(); !n && detail::log_enabled(Level::Warn)) {
            std::string e = n.error().message();
            detail::log_fields(Level::Warn, kModule, function, "failed to notify keep-alive poller", {{"error", e}});
        }
    }
    return sent;
}

// Waits up to the configured linger for the next request on a connection that has just
// been answered, reading what comes into `pending`. False when the peer closed the
// connection or it failed: it is then dropped.
bool await_next_request(Server::State& s, ClientConnection& c) {
    if (s.cfg.keep_alive_linger.count() <= 0) return true;
    pollfd p{c.stream.fd(), POLLIN, 0};
    const auto us = s.cfg.keep_alive_linger.count();
    const timespec limit{static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000) * 1000};
    int n;
    do {
        n = ::ppoll(&p, 1, &limit, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return true;  // nothing yet: the monitor waits for it
    char buf[request_parser::kReadBytes];
    auto got = c.stream.read_nowait(std::span<char>(buf, sizeof buf));
    if (got && *got > 0) {
        c.pending.append(buf, *got);
        return true;
    }
    return !got && got.error().timed_out();
}

// Hands a kept-alive (or lingering) connection back to the monitor. False when the
// keep-alive queue is closed.
bool park(Server::State& s, ConnPtr conn) {
    if (to_monitor(s, std::move(conn), "worker", true) == common::SendResult::Sent) return true;
    detail::log_null(Level::Warn, kModule, "worker", "failed to return keep-alive stream to monitor");
    return false;
}

// Takes one worker out of `total` while the pool is larger than `bound()` (read again on
// every try, as other workers leave and handlers enter or leave blocking sections); true
// when this worker is the one to leave.
template <typename Bound>
bool leave_pool_above(std::atomic<unsigned>& total, Bound bound) {
    unsigned t = total.load();
    while (t > bound()) {
        if (total.compare_exchange_weak(t, t - 1)) return true;
    }
    return false;
}

void worker(std::shared_ptr<Server::State> sp) {
    auto& s = *sp;
    PoolBlockingHook hook(sp);
    detail::set_blocking_hook(&hook);
    ConnPtr carry;  // a pipelined request that found the job queue full
    // Leaves the pool when it is larger than it may be now: the workers added while handlers
    // waited in blocking sections are surplus once those waits end, and under steady traffic
    // each of them gets work often enough never to reach its idle wait.
    auto surplus = [&] { return leave_pool_above(s.total, [&] { return s.cfg.max_workers + s.blocked.load(); }); };
    auto end_thread = [&] {
        detail::set_blocking_hook(nullptr);
        thread_ended(s);
    };
    for (;;) {
        ConnPtr job = std::move(carry);
        if (!job && surplus()) return end_thread();
        if (!job) {
            s.idle.fetch_add(1);
            auto got = s.job_queue->recv_for(s.cfg.worker_idle_wait);
            s.idle.fetch_sub(1);
            if (!got) {
                if (s.job_queue->closed()) break;
                if (leave_pool_above(s.total, [&] { return s.cfg.initial_workers; })) return end_thread();
                continue;
            }
            job = std::move(*got);
        }
        ConnPtr back = worker_turn(s, std::move(job));
        if (!back) continue;
        if (back->incoming) {
            // Its head passed the route's check: the monitor gathers the body.
            if (!park(s, std::move(back))) break;
            continue;
        }
        // Stopping: no next request is awaited or served here, or a client that keeps asking
        // would hold this worker, and so the stop, for as long as it likes.
        if (s.stopping.load()) {
            if (!park(s, std::move(back))) break;
            continue;
        }
        bool waited = false;
        if (!back->linger_until && back->pending.empty() && s.job_queue->size() == 0) {
            if (!await_next_request(s, *back)) continue;
            waited = true;
        }
        if (!back->linger_until && !back->pending.empty()) {
            if (auto len = request_parser::find_head_end(back->pending, back->scanned); len != 0) {
                auto next = admit(s, *back, len);
                if (next == Admission::Closed) continue;
                if (next == Admission::Check || (next == Admission::Serve && waited)) {
                    carry = std::move(back);  // short, or nobody else waits: this worker serves it
                    continue;
                }
                if (next == Admission::Serve) {
                    // The next request is already buffered: it skips the monitor and goes to
                    // the back of the job queue (or, when that is full, straight to this worker).
                    maybe_grow(sp);
                    auto sent = s.job_queue->try_send(back);
                    if (sent == common::SendResult::Full) carry = std::move(back);
                    if (sent == common::SendResult::Closed) break;
                    continue;
                }
                // Its body is still arriving, or it was refused: the monitor takes it.
            } else {
                // Part of a head: the monitor gathers the rest, against the head's deadline.
                back->head_since = s.clock->steady_now();
            }
        }
        if (!park(s, std::move(back))) break;
    }
    s.total.fetch_sub(1);
    end_thread();
}

// ---- monitor

void monitor(std::shared_ptr<Server::State> sp) {
    auto& s = *sp;
    // Every connection the monitor holds, by the key it is armed under.
    std::unordered_map<std::uint64_t, ConnPtr> table;
    // Keys reported readable before their connection came through the queue, and when
    // (real time: this only bridges the moment between a producer's arming and its send).
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> early;
    std::vector<ConnPtr> incoming;
    std::vector<epoll_event> events(1024);
    std::vector<char> body_buf(1 << 16);
    auto last_sweep = s.clock->steady_now();
    const auto idle_limit = std::chrono::seconds(s.cfg.keep_alive_secs);
    bool done = false;

    // Waits for the connection's next bytes (a fresh key each time, never reused).
    auto wait_again = [&](ConnPtr c) {
        c->key = s.next_key.fetch_add(1);
        if (auto r = s.poller->arm(c->stream.fd(), c->key, c->registered); !r) {
            detail::log_null(Level::Warn, kModule, "monitor", "failed to add keep-alive stream to poller");
            return;
        }
        c->registered = true;
        auto key = c->key;
        table.emplace(key, std::move(c));
    };
    auto answer = [&](ConnPtr c, const ParseError& e) {
        record_parse_error(c->stream, e);
        if (auto a = e.canned_answer()) {
            write_canned_nowait(c->stream, a->first, a->second);
            start_linger(s, *c);
            wait_again(std::move(c));
        }
    };
    auto to_workers = [&](ConnPtr c) {
        maybe_grow(sp);
        auto sent = s.job_queue->try_send(c);
        if (sent == common::SendResult::Sent) return;
        if (sent == common::SendResult::Closed) {
            done = true;
            return;
        }
        // A thousand requests already wait for a worker: the server is overloaded. The
        // event loop never blocks on the queue, or every other connection would stall.
        write_canned_nowait(c->stream, "HTTP/1.1 503 Service Unavailable", "Server is overloaded");
        start_linger(s, *c);
        wait_again(std::move(c));
    };
    // The poller reported the connection: take what arrived without blocking. A complete
    // head sends it to the workers; a partial one waits for more (within the size limit
    // and the head's deadline). End of stream or an error closes it without costing a
    // worker turn.
    auto readable = [&](ConnPtr c) {
        char buf[request_parser::kReadBytes];
        if (c->linger_until) {
            for (;;) {
                auto got = c->stream.read_nowait(std::span<char>(buf, sizeof buf));
                if (got && *got > 0) {
                    c->drained += *got;
                    if (c->drained >= kLingerBytes) return;
                    continue;
                }
                if (!got && got.error().timed_out()) wait_again(std::move(c));
                return;
            }
        }
        std::size_t budget = kReadBudget;
        auto next_step = [&](Admission next) {
            switch (next) {
                case Admission::Serve:
                case Admission::Check: to_workers(std::move(c)); return true;
                case Admission::Refused: wait_again(std::move(c)); return true;
                case Admission::Closed: return true;
                case Admission::Gather: return false;
            }
            return true;
        };
        for (;;) {
            if (c->incoming) {
                // The body: what the socket holds now, up to this turn's budget.
                auto got = c->stream.read_nowait(std::span<char>(body_buf.data(), std::min(body_buf.size(), budget)));
                if (got && *got > 0) {
                    c->pending.append(body_buf.data(), *got);
                    c->incoming->pace->arrived(*got);
                    budget -= *got;
                    if (next_step(feed_body(s, *c))) return;
                    if (auto e = c->incoming->pace->check()) {
                        if (refuse(s, *c, *e) == Admission::Refused) wait_again(std::move(c));
                        return;
                    }
                    // Level-triggered: what is left is reported at once, after the others.
                    if (budget == 0) {
                        wait_again(std::move(c));
                        return;
                    }
                    continue;
                }
                if (!got && got.error().timed_out()) {
                    wait_again(std::move(c));
                    return;
                }
                record_parse_error(c->stream, got ? ParseError::connection_closed()
                                                  : ParseError::io("failed to read body", got.error().message()));
                return;
            }
            if (auto len = request_parser::find_head_end(c->pending, c->scanned); len != 0) {
                // A head that cannot declare a body is a complete request: the worker parses
                // it, which keeps that work off this one thread.
                if (!request_parser::may_declare_body(std::string_view(c->pending.data(), len))) {
                    c->head_since.reset();
                    c->scanned = 0;
                    to_workers(std::move(c));
                    return;
                }
                if (next_step(admit(s, *c, len))) return;
                continue;
            }
            if (c->pending.size() >= request_parser::kMaxHeadBytes) {
                answer(std::move(c), ParseError::headers_too_large());
                return;
            }
            auto got = c->stream.read_nowait(std::span<char>(buf, sizeof buf));
            if (got && *got > 0) {
                if (!c->head_since) c->head_since = s.clock->steady_now();
                c->pending.append(buf, *got);
                continue;
            }
            if (!got && got.error().timed_out()) {
                wait_again(std::move(c));
                return;
            }
            // Closed or broken. Between the requests of a kept-alive connection that is
            // its normal end; otherwise a request was cut short.
            if (!c->served || !c->pending.empty())
                record_parse_error(c->stream, got ? ParseError::connection_closed()
                                                  : ParseError::io("failed to read request", got.error().message()));
            return;
        }
    };
    auto take_incoming = [&] {
        incoming.clear();
        s.keepalive_queue->drain(incoming);
        for (auto& c : incoming) {
            if (early.erase(c->key)) {
                readable(std::move(c));
                continue;
            }
            auto key = c->key;
            table.emplace(key, std::move(c));
        }
    };

    while (!done) {
        take_incoming();
        if (done) break;
        if (s.keepalive_queue->closed() && s.keepalive_queue->size() == 0) break;
        s.parked.store(table.size());

        // A connection reported early is on its way through the queue: look again soon
        // rather than after a whole wait.
        int n = s.poller->wait(events, early.empty() ? static_cast<int>(s.cfg.monitor_wait.count()) : 1);
        bool drained = false;
        for (int i = 0; i < n && !done; ++i) {
            std::uint64_t key = events[i].data.u64;
            if (key == detail::Poller::kWakeKey) {
                s.poller->clear_wake();
                continue;
            }
            auto it = table.find(key);
            if (it == table.end() && !drained) {
                take_incoming();
                drained = true;
                it = table.find(key);
            }
            if (it == table.end()) {
                early.emplace(key, std::chrono::steady_clock::now());
                continue;
            }
            ConnPtr c = std::move(it->second);
            table.erase(it);
            // Counted out before a worker can see it, so the count never lags behind.
            s.parked.store(table.size());
            readable(std::move(c));
        }

        auto now = s.clock->steady_now();
        if (now - last_sweep >= std::chrono::seconds(1)) {
            // Closing a socket also takes it out of the poller.
            for (auto it = table.begin(); it != table.end();) {
                auto& c = *it->second;
                if (c.linger_until) {
                    if (now >= *c.linger_until) {
                        it = table.erase(it);
                        continue;
                    }
                } else if (c.head_since) {
                    if (now - *c.head_since >= s.cfg.head_timeout) {
                        // Bytes keep no head alive past its deadline, however they trickle.
                        ParseError e = ParseError::timeout("failed to read request", IoError{ETIMEDOUT}.message());
                        record_parse_error(c.stream, e);
                        auto a = e.canned_answer();
                        write_canned_nowait(c.stream, a->first, a->second);
                        start_linger(s, c);  // stays armed under its key
                    }
                } else if (c.incoming) {
                    // A body that stopped or slowed below the floor: answered, then lingers.
                    if (auto e = c.incoming->pace->check(); e && refuse(s, c, *e) == Admission::Closed) {
                        it = table.erase(it);
                        continue;
                    }
                } else if (now - c.parked_at >= idle_limit) {
                    it = table.erase(it);
                    continue;
                }
                ++it;
            }
            last_sweep = now;
        }
        if (!early.empty()) {
            // A report whose connection never came (its hand-over failed) is forgotten.
            auto real_now = std::chrono::steady_clock::now();
            std::erase_if(early, [&](const auto& e) { return real_now - e.second >= std::chrono::seconds(1); });
        }
        s.parked.store(table.size());
    }
    table.clear();
    s.parked.store(0);
    thread_ended(s);
}

}  // namespace

// ---- Server

Server::Server(std::shared_ptr<State> s) : state_(std::move(s)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::expected<Server, std::string> Server::bind(std::uint16_t port, ServerConfig config, Router router) {
    // A peer that vanishes mid-answer must not end the process. Writes use MSG_NOSIGNAL;
    // this also covers anything a handler writes by other means.
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);

    auto fail = [&](int err) {
        return std::unexpected(
            fmt::format("failed to bind to port {} due to error {}", port, std::system_category().message(err)));
    };
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family;
    if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, config.bind_address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        family = AF_INET;
    } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
               ::inet_pton(AF_INET6, config.bind_address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        family = AF_INET6;
    } else {
        return fail(EINVAL);
    }
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return fail(e);
    }

    auto st = std::make_shared<State>();
    st->listen_fd = fd;
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    st->address = format_socket_address(&bound);
    st->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    st->clock = config.clock ? config.clock : common::system_clock();
    if (config.max_workers < config.initial_workers) config.max_workers = config.initial_workers;
    if (config.queue_capacity == 0) config.queue_capacity = 1;
    st->cfg = std::move(config);
    st->pace.clock = st->clock;
    st->pace.min_bytes = st->cfg.body_min_bytes;
    st->pace.window = st->cfg.body_rate_window;
    st->pace.silence = st->socket_timeout();
    st->router = std::make_shared<const Router>(std::move(router));
    // Made here, not in run(): stats() counts them from any thread, also while run() starts.
    st->job_queue = std::make_unique<common::Channel<ConnPtr>>(st->cfg.queue_capacity);
    st->keepalive_queue = std::make_unique<common::Channel<ConnPtr>>(st->cfg.queue_capacity);
    // Logged once the socket is bound, with the address actually in use.
    detail::log_text(Level::Info, kModule, "start_server_with_config", "server is listening", st->address);
    return Server(std::move(st));
}

std::uint16_t Server::port() const { return state_->port; }
std::string Server::local_address() const { return state_->address; }

Server::Stats Server::stats() const {
    Stats out;
    out.total_workers = state_->total.load();
    out.idle_workers = state_->idle.load();
    out.blocked_workers = state_->blocked.load();
    out.parked = state_->parked.load() + state_->keepalive_queue->size();
    out.queued_jobs = state_->job_queue->size();
    out.body_bytes_held = state_->body_bytes_held->load();
    return out;
}

void Server::shutdown() {
    auto& s = *state_;
    if (s.stopping.exchange(true)) return;
    // Wakes a blocking accept.
    ::shutdown(s.listen_fd, SHUT_RDWR);
}

std::expected<void, std::string> Server::run() {
    auto sp = state_;
    auto& s = *sp;
    if (s.running.exchange(true)) return std::unexpected(std::string("server is already running"));
    auto poller = detail::Poller::create();
    if (!poller) {
        detail::log_text(Level::Error, kModule, "start_server_with_config", "failed to create poller",
                         poller.error().message());
        return std::unexpected(fmt::format("failed to create poller: {}", poller.error().message()));
    }
    s.poller = std::make_unique<detail::Poller>(std::move(*poller));

    s.threads.fetch_add(1);
    try {
        std::thread(monitor, sp).detach();
    } catch (const std::exception& e) {
        thread_ended(s);
        return std::unexpected(fmt::format("failed to start keep-alive monitor: {}", e.what()));
    }
    for (unsigned i = 0; i < s.cfg.initial_workers; ++i) spawn_worker(sp);

    auto backoff = std::chrono::milliseconds(0);
    while (!s.stopping.load()) {
        int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (s.stopping.load()) break;
            if (e == EINTR) continue;
            detail::log_text(Level::Error, kModule, "start_server_with_config", "tcp listener error",
                             std::system_category().message(e));
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory: accepting again at once would fail again at
                // once. Pause, doubling up to the configured bound, so the loop never spins.
                backoff = std::min(s.cfg.accept_backoff_max,
                                   backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2);
                std::this_thread::sleep_for(backoff);
            }
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        // Every new connection goes to the monitor, which gathers its request head; a
        // worker sees it only once that head is complete.
        auto conn = std::make_shared<ClientConnection>();
        conn->stream = TcpStream(fd);
        auto sent = to_monitor(s, conn, "start_server_with_config", false);
        if (sent == common::SendResult::Sent) continue;
        if (sent == common::SendResult::Full) {
            write_canned_response(conn->stream, "HTTP/1.1 503 Service Unavailable", "Server is overloaded");
            continue;
        }
        break;  // closed
    }

    s.job_queue->close();
    s.keepalive_queue->close();
    (void)s.poller->notify();
    for (int n = s.threads.load(); n > 0; n = s.threads.load()) s.threads.wait(n);
    detail::log_null(Level::Info, kModule, "start_server_with_config", "server shut down");
    return {};
}

std::expected<void, std::string> start_server_with_config(std::uint16_t port, ServerConfig config, Router router) {
    auto server = Server::bind(port, std::move(config), std::move(router));
    if (!server) return std::unexpected(server.error());
    return server->run();
}

}  // namespace httplib::server_runtime
