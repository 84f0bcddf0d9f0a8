// The child-process transport: a writer thread feeds the child's standard
// input, a reader thread splits its standard output into answers and
// notifications, and a third thread drains and discards its standard error.
// The threads are detached; they share only the queues and the child's state.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <variant>

#include "common/channel.hpp"
#include "common/process.hpp"
#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "json/reader.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"

namespace mcp::transport {

namespace {

using protocol::JsonRpcNotification;
using protocol::JsonRpcRequest;
using protocol::JsonRpcResponse;

// A line from the child (an answer or a notification), or the news that one was too long.
struct Line {
    std::string line;
    bool oversize = false;
};

// The child's pid, reaped exactly once: by close(), or by the reader thread
// once the child has ended after its output closed.
struct ChildState {
    std::mutex mu;
    pid_t pid = -1;
    bool reaped = false;
};

// A text for the child; a refusal of one of its requests is marked, to be counted.
struct Outgoing {
    std::string text;
    bool refusal = false;
};

// Refusals waiting to be written at most, in bytes: a child that asks and never reads its
// input would otherwise have them pile up without end (each echoes the child's id and method).
constexpr std::size_t kMaxPendingRefusalBytes = kMaxLineBytes;

// Lines from the child that wait to be taken, newest last. It keeps the newest kMaxQueued
// and at most kMaxQueuedBytes of text: a server that floods us cannot grow our memory, as
// long lines (up to kMaxLineBytes each) would with a bound on their number alone. Lines are
// kept as text, whose size is known, not as parsed values, which can be many times larger.
constexpr std::size_t kMaxQueuedBytes = 4 * kMaxLineBytes;

class LineQueue {
public:
    bool push_newest(Line line) {
        const std::size_t size = line.line.size();
        while (ch_.size() >= kMaxQueued || bytes_.load() + size > kMaxQueuedBytes) {
            if (!take(ch_.try_recv())) break;
        }
        bytes_ += size;
        if (ch_.try_send(std::move(line)) == common::SendResult::Sent) return true;
        bytes_ -= size;
        return false;
    }
    std::optional<Line> recv_for(std::chrono::steady_clock::duration d) { return take(ch_.recv_for(d)); }
    std::optional<Line> try_recv() { return take(ch_.try_recv()); }
    bool closed() const { return ch_.closed(); }
    void close() { ch_.close(); }

private:
    std::optional<Line> take(std::optional<Line> line) {
        if (line) bytes_ -= line->line.size();
        return line;
    }

    common::Channel<Line> ch_;
    std::atomic<std::size_t> bytes_{0};
};

struct Shared {
    common::Channel<Outgoing> outgoing;
    std::atomic<std::size_t> pending_refusal_bytes{0};
    LineQueue answers;
    LineQueue notifications;  // lines known to read as a notification
    ChildState child;
};

void writer_loop(std::shared_ptr<Shared> s, common::process::UniqueFd in) {
    while (auto out = s->outgoing.recv()) {
        std::string& text = out->text;
        const std::size_t size = text.size();
        text.push_back('\n');
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        const bool written = common::process::write_all(in.get(), {p, text.size()}).has_value();
        if (out->refusal) s->pending_refusal_bytes -= size;
        if (!written) break;
    }
    // Later sends fail; the child reads end of file.
    s->outgoing.close();
    in.reset();
}

void drain_loop(common::process::UniqueFd err) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(err.get(), buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

// One trimmed line: an answer, a request of the server's (answered here), a
// notification, or nothing worth keeping. False when the transport is gone.
bool dispatch(Shared& s, std::string_view line) {
    auto v = json::parse(line, json::ObjectKeys::SortedLastWins);
    if (!v) return true;
    if (const json::Object* o = v->as_object()) {
        if (const json::Value* id = o->find("id")) {
            const json::Value* method = o->find("method");
            if (method && method->is_string()) {
                // A request from the server is never the answer to ours: we offer no methods.
                std::string reply = mcp::jsonrpc::method_not_found(*id, *method->as_string()).to_json();
                // Only the reader thread adds to the count, so the test and the addition agree.
                const std::size_t size = reply.size();
                if (s.pending_refusal_bytes.load() + size > kMaxPendingRefusalBytes) return true;
                s.pending_refusal_bytes += size;
                if (s.outgoing.send(Outgoing{std::move(reply), true}) != common::SendResult::Sent)
                    s.pending_refusal_bytes -= size;
                return true;
            }
            return s.answers.push_newest(Line{std::string(line), false});
        }
    }
    if (!JsonRpcNotification::from_json(line)) return true;
    return s.notifications.push_newest(Line{std::string(line), false});
}

void reap_after_exit(ChildState& c) {
    pid_t pid;
    {
        std::lock_guard lock(c.mu);
        if (c.reaped) return;
        pid = c.pid;
    }
    // Wait for the end without reaping, so that the pid stays ours until it is reaped under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(c.mu);
    if (c.reaped) return;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    c.reaped = true;
}

void reader_loop(std::shared_ptr<Shared> s, common::process::UniqueFd out) {
    char buf[8192];
    std::string line;
    bool oversize = false;  // dropping the rest of a line that went past the bound
    bool alive = true;
    auto finish_line = [&]() -> bool {
        if (oversize) {
            oversize = false;
            line.clear();
            return s->answers.push_newest(Line{{}, true});
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLineBytes) {
            line.clear();
            return s->answers.push_newest(Line{{}, true});
        }
        bool ok = true;
        if (!encoding::utf8::is_valid(line)) {
            ok = false;  // not UTF-8: the output cannot be trusted any more
        } else if (auto t = encoding::trim_white_space(line); !t.empty()) {
            ok = dispatch(*s, t);
        }
        line.clear();
        return ok;
    };
    while (alive) {
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0 && (!line.empty() || oversize)) (void)finish_line();
            break;
        }
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t nl = chunk.find('\n');
            const std::string_view part = chunk.substr(0, nl);
            if (!oversize) {
                if (line.size() + part.size() > kMaxLineBytes + 1) {  // +1: a final "\r"
                    oversize = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!finish_line()) {
                alive = false;
                break;
            }
        }
    }
    out.reset();
    s->answers.close();
    s->notifications.close();
    reap_after_exit(s->child);
}

class StdioTransport final : public McpTransport {
public:
    StdioTransport(std::shared_ptr<Shared> s, std::chrono::milliseconds timeout)
        : s_(std::move(s)), timeout_(timeout) {}

    ~StdioTransport() override {
        // The writer closes the child's input; a well-behaved server then exits and is reaped.
        s_->outgoing.close();
        s_->answers.close();
        s_->notifications.close();
    }

    std::expected<JsonRpcResponse, McpError> request(const JsonRpcRequest& req) override {
        if (s_->outgoing.send(Outgoing{req.to_json()}) != common::SendResult::Sent) {
            return std::unexpected(McpError::transport("Failed to send request"));
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            auto answer = s_->answers.recv_for(left > left.zero() ? left : left.zero());
            if (!answer) {
                remember_abandoned(req.id);
                return std::unexpected(McpError::transport("Request timeout"));
            }
            // Every way of giving up below leaves the request's own answer possibly still to
            // come (the line taken may have been something else, such as a huge notification);
            // its id is remembered so that answer is dropped rather than read by the next request.
            if (answer->oversize) {
                remember_abandoned(req.id);
                return std::unexpected(McpError::transport("Message line exceeds 10485760 bytes"));
            }
            auto resp = JsonRpcResponse::from_json(answer->line);
            if (!resp) {
                remember_abandoned(req.id);
                return std::unexpected(McpError::serialization(resp.error()));
            }
            const std::string& got = *resp->id.as_string();
            if (got == req.id) return std::move(*resp);
            // The late answer of a request that gave up: not ours, and no reason to fail.
            if (abandoned_set_.contains(got)) continue;
            remember_abandoned(req.id);
            return std::unexpected(
                McpError::protocol("Response ID mismatch: expected " + req.id + ", got " + got));
        }
    }

    std::expected<void, McpError> notify(const JsonRpcNotification& n) override {
        if (s_->outgoing.send(Outgoing{n.to_json()}) != common::SendResult::Sent) {
            return std::unexpected(McpError::transport("Failed to send notification"));
        }
        return {};
    }

    std::expected<std::optional<JsonRpcNotification>, McpError> try_recv_notification() override {
        auto record = [](const Line& a) -> std::optional<JsonRpcNotification> {
            auto n = JsonRpcNotification::from_json(a.line);  // read once already, when it came
            return n ? std::optional<JsonRpcNotification>(std::move(*n)) : std::nullopt;
        };
        if (auto a = s_->notifications.try_recv()) return record(*a);
        if (s_->notifications.closed()) {
            // Anything queued just before the close is still delivered.
            if (auto a = s_->notifications.try_recv()) return record(*a);
            return std::unexpected(McpError::transport("Notification channel disconnected"));
        }
        return std::optional<JsonRpcNotification>{};
    }

    std::expected<void, McpError> close() override {
        ChildState& c = s_->child;
        std::lock_guard lock(c.mu);
        if (c.reaped) return {};
        // The child leads its own process group: this also ends what it started (a launcher's
        // server). Fails harmlessly when all of it has ended.
        ::kill(-c.pid, SIGKILL);
        int st = 0;
        for (;;) {
            if (::waitpid(c.pid, &st, 0) >= 0) break;
            if (errno == EINTR) continue;
            const int e = errno;
            c.reaped = true;
            return std::unexpected(McpError::io(std::system_category().message(e)));
        }
        c.reaped = true;
        return {};
    }

    void set_protocol_version(std::string) override {}

private:
    void remember_abandoned(const std::string& id) {
        if (abandoned_.size() >= kMaxQueued) {
            abandoned_set_.erase(abandoned_.front());
            abandoned_.pop_front();
        }
        abandoned_.push_back(id);
        abandoned_set_.insert(id);
    }

    std::shared_ptr<Shared> s_;
    std::chrono::milliseconds timeout_;
    // Ids of requests that gave up waiting, newest last.
    std::deque<std::string> abandoned_;
    std::unordered_set<std::string> abandoned_set_;
};

}  // namespace

std::expected<std::unique_ptr<McpTransport>, McpError> make_transport(
    const TransportConfig& config, const std::unordered_map<std::string, std::string>& env,
    const TransportOptions& options) {
    if (const auto* stdio = std::get_if<TransportConfig::Stdio>(&config.kind)) {
        return make_stdio_transport(*stdio, env, options);
    }
    return make_http_transport(std::get<TransportConfig::Http>(config.kind));
}

std::expected<std::unique_ptr<McpTransport>, McpError> make_stdio_transport(
    const TransportConfig::Stdio& config, const std::unordered_map<std::string, std::string>& env,
    const TransportOptions& options) {
    common::process::Command cmd(config.command);
    cmd.args(config.args);
    if (config.working_dir) cmd.current_dir(*config.working_dir);
    for (const auto& [k, v] : env) cmd.env(k, v);
    cmd.stdin_to(common::process::Stdio::Piped)
        .stdout_to(common::process::Stdio::Piped)
        .stderr_to(common::process::Stdio::Piped);
    auto child = cmd.spawn();
    if (!child) return std::unexpected(McpError::io(child.error().message()));
    if (!child->stdin_pipe()) return std::unexpected(McpError::transport("Failed to get stdin handle"));
    if (!child->stdout_pipe()) return std::unexpected(McpError::transport("Failed to get stdout handle"));

    auto s = std::make_shared<Shared>();
    common::process::UniqueFd in = std::move(child->stdin_pipe());
    common::process::UniqueFd out = std::move(child->stdout_pipe());
    common::process::UniqueFd err = std::move(child->stderr_pipe());
    // From here on the pid is the shared state's: reaped once, by close() or the reader thread.
    s->child.pid = child->release_pid();
    try {
        std::thread(writer_loop, s, std::move(in)).detach();
        std::thread(reader_loop, s, std::move(out)).detach();
        std::thread(drain_loop, std::move(err)).detach();
    } catch (const std::system_error& e) {
        s->outgoing.close();
        StdioTransport(s, options.stdio_request_timeout).close();
        return std::unexpected(McpError::transport(std::string("Failed to start a thread: ") + e.what()));
    }
    return std::make_unique<StdioTransport>(std::move(s), options.stdio_request_timeout);
}

}  // namespace mcp::transport
