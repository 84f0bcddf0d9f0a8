#pragma once
// The client's HTTP side: one agent (libcurl) shared by every call, the RemoteClient that
// carries a server's base URL and bearer, the request forms, the reading of answers and
// the mapping of failures onto SyncError.
//
// Every call blocks its thread. Connections, DNS answers and TLS sessions are shared by
// the whole process, so calls reuse an open connection whichever client makes them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "pixorafe/sync/sync_error.hpp"
#include "pixorafe/sync/transport.hpp"

namespace pixorafe::sync::http {

// An answer body larger than this is refused, valid JSON or not.
inline constexpr std::size_t MAX_ANSWER_BYTES = 10'485'760;

// How long a call may wait. The defaults make sure no call hangs while leaving the
// server's 25-second notify wait well inside: a connection must be up in 30 s, and a
// transfer that moves less than 1 KiB a second for 60 s is given up (an answer trickled
// out a few bytes at a time would otherwise hold a pass, or an import, for days).
struct AgentLimits {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::seconds low_speed_time{60};
    long low_speed_bytes_per_second = 1024;
};

struct AgentOptions {
    AgentLimits limits;
    // Tests only: a CA bundle trusted instead of the system's. Verification stays on.
    std::optional<std::filesystem::path> ca_file;
};

// The HTTP agent: its settings. Copies are cheap and all go through the one process-wide
// connection pool.
class Agent {
public:
    Agent() : options_(std::make_shared<const AgentOptions>()) {}
    explicit Agent(AgentOptions options) : options_(std::make_shared<const AgentOptions>(std::move(options))) {}
    const AgentOptions& options() const { return *options_; }

private:
    std::shared_ptr<const AgentOptions> options_;
};

class Interrupt;

// The server's base URL, the complete "Authorization" value and the agent, and optionally an
// interrupt that cuts its pushes and pulls short (a stopping session's). Nothing in it changes
// after construction; it is the HTTP SyncTransport too.
class RemoteClient final : public SyncTransport {
public:
    RemoteClient(std::string url, std::string bearer, Agent agent, Interrupt* interrupt = nullptr)
        : url_(std::move(url)), bearer_(std::move(bearer)), agent_(std::move(agent)), interrupt_(interrupt) {}

    const std::string& url() const { return url_; }
    const std::string& bearer() const { return bearer_; }
    const Agent& agent() const { return agent_; }
    Interrupt* interrupt() const { return interrupt_; }

    // POST "/api/sync/push" and "/api/sync/changes".
    std::expected<PushResponse, SyncError> push(const PushRequest& request) const override;
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& request) const override;
    // The pull request leaves at once; its answer is read when asked for.
    std::unique_ptr<PendingPull> start_pull(const ChangesRequest& request) const override;
    // Likewise the push request.
    std::unique_ptr<PendingPush> start_push(const PushRequest& request) const override;

private:
    std::string url_;
    std::string bearer_;  // "Bearer <token>": the token is kept nowhere else
    Agent agent_;
    Interrupt* interrupt_ = nullptr;  // outlives the client
};

// A client for `url` that sends "Bearer <token>".
RemoteClient bearer_client(std::string_view url, std::string_view token, Agent agent = Agent(),
                           Interrupt* interrupt = nullptr);

// Whether a token can travel in a header line: no control characters (CR, LF, NUL, tab,
// DEL...), which would end the line and add headers or requests of the token's choosing.
bool is_sendable_token(std::string_view token);

// Letters, digits and !()*-._~ stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view value);

using QueryParams = std::vector<std::pair<std::string_view, std::string_view>>;

// "?k=v&k2=v2" with keys and values percent-encoded, in the given order; empty for none.
std::string query_string(const QueryParams& params);

// Cuts waiting calls short from another thread: once fired, the calls attached to it (and
// every call started with it until reset) end at once as Offline. One with a parent counts as
// fired when its parent is, so a call can be cut short by either.
class Interrupt {
public:
    Interrupt() = default;
    explicit Interrupt(Interrupt* parent) : parent_(parent) {}
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    void fire();
    void reset();
    bool fired() const;
    // For the transfer: false when already fired (the call is not to start).
    bool attach(void* multi);
    void detach(void* multi);

private:
    Interrupt* parent_ = nullptr;
    mutable std::mutex mu_;
    bool fired_ = false;
    std::vector<void*> multis_;  // the transfers under way
};

// One request. The URL is complete (base, path and query).
struct Request {
    std::string_view method;  // "GET", "POST", "PUT" or "DELETE"
    std::string url;
    const std::string* authorization = nullptr;  // the bearer value, or none
    std::optional<std::string_view> body;        // sent with its length
    std::string_view content_type;               // empty: no content type at all
    Interrupt* interrupt = nullptr;              // none: the call runs to its end
};

// Connections opened by this process so far (new TCP connections, reused ones not counted).
std::uint64_t connections_opened();

// A request under way, after its answer head: the status, and the body as a byte source
// that pulls from the connection as the reader asks (nothing is buffered whole).
class Transfer : public json::ByteSource {
public:
    ~Transfer() override;
    // The answer's status; 0 until the head of a launched transfer has been awaited.
    long status() const { return status_; }
    // The answer's Content-Length, if it gave one.
    std::optional<std::uint64_t> content_length() const;
    std::expected<std::size_t, std::string> read(std::span<char> buf) override;

    struct State;

private:
    friend std::expected<std::unique_ptr<Transfer>, SyncError> launch(const Agent&, const Request&, std::string_view);
    friend std::expected<void, SyncError> await_head(Transfer&);
    explicit Transfer(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
    long status_ = 0;
};

// Sends the request and waits for the answer head. A failure without a status is
// Offline with the transport's description (no token, header or query value in it).
std::expected<std::unique_ptr<Transfer>, SyncError> start(const Agent& agent, const Request& request);
// The same with one further header line ("Name: value"), e.g. a Range.
std::expected<std::unique_ptr<Transfer>, SyncError> start(const Agent& agent, const Request& request,
                                                          std::string_view extra_header);

// `start` in two steps. `launch` sends what can leave without waiting (on a kept connection,
// the whole request) and returns, so that the caller can work while the other side answers;
// the request's body must outlive the transfer. `await_head` then waits for the answer head,
// with `start`'s failures; it is needed once, before the status is read.
std::expected<std::unique_ptr<Transfer>, SyncError> launch(const Agent& agent, const Request& request,
                                                           std::string_view extra_header = {});
std::expected<void, SyncError> await_head(Transfer& t);

// The SyncError of a failure status: 426 schema mismatch; other 4xx "http N" refusals
// (a 403 whose body says "not a member of this scope" marks the scope as lost); 5xx
// "http N" server errors. `body` is read only for 403, and only a little of it.
SyncError map_http_error(long status, json::ByteSource* body = nullptr);

// Sends a request and maps a failure status; on success the transfer is ready to read.
std::expected<std::unique_ptr<Transfer>, SyncError> send(const Agent& agent, const Request& request);
std::expected<std::unique_ptr<Transfer>, SyncError> send(const Agent& agent, const Request& request,
                                                         std::string_view extra_header);
// The second half of `send` for a launched transfer: waits for the head, maps a failure status.
std::expected<void, SyncError> await_answer(Transfer& t);

// Reads one whole answer document from a successful transfer: at most MAX_ANSWER_BYTES,
// only white space after the value. Any fault is Server "bad response body: ...".
template <class T>
std::expected<T, SyncError> read_answer(Transfer& t);
std::expected<json::Value, SyncError> read_json_answer(Transfer& t);

// Drains a successful answer that the call does not read (bounded like any answer).
void discard_answer(Transfer& t);

// The indented JSON text of a body.
template <class T>
std::string json_body(const T& value);

// POST url+path with the bearer and a JSON body; the answer as a generic value.
std::expected<json::Value, SyncError> post_json(const RemoteClient& client, std::string_view path,
                                                const json::Value& body);

}  // namespace pixorafe::sync::http

// ---- templates ----
#include "json/writer.hpp"

namespace pixorafe::sync::http {

namespace detail {
SyncError bad_body(const json::ReadError& e);
// The same, marked as too large when the read ran past the answer cap.
SyncError bad_body(const json::ReadError& e, const json::LimitedSource& src);
json::LimitedSource limited(Transfer& t);
}  // namespace detail

template <class T>
std::expected<T, SyncError> read_answer(Transfer& t) {
    json::LimitedSource src = detail::limited(t);
    json::Reader r(src);
    auto v = T::deserialize(r);
    if (!v) return std::unexpected(detail::bad_body(v.error(), src));
    if (auto f = r.finish(); !f) return std::unexpected(detail::bad_body(f.error(), src));
    return std::move(*v);
}

template <class T>
std::string json_body(const T& value) {
    std::string out;
    json::Writer w(out, json::Style::Indented);
    json::write(w, value);
    return out;
}

}  // namespace pixorafe::sync::http
