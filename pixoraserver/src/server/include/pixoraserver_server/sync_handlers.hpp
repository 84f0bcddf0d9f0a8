#pragma once
// Push, pull and the notify long poll.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib/connection.hpp>
#include <httplib/request.hpp>
#include <httplib/response.hpp>
#include <pixoraserver_repo/error.hpp>

namespace pixoraserver::server {
struct ServerState;
}

namespace pixoraserver::server::handlers::sync {

// Bounds of the notify long poll. Each waiting poll costs a thread, so their number is
// capped in all and per user; `wait` is how long a poll waits for news.
struct PollLimits {
    std::size_t max_total = 512;
    std::size_t max_per_user = 32;
    std::chrono::milliseconds wait{25000};
    // How often a waiting poll looks whether its client has gone (and then gives its place
    // back at once instead of at the end of its wait).
    std::chrono::milliseconds liveness_check{1000};
};

// The count of waiting polls, in all and per user.
class PollSlots {
public:
    // One admitted poll; gives its place back when destroyed.
    class Slot {
    public:
        Slot(PollSlots* owner, std::string user) : owner_(owner), user_(std::move(user)) {}
        Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), user_(std::move(o.user_)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        PollSlots* owner_;
        std::string user_;
    };

    explicit PollSlots(PollLimits limits = {}) : limits(limits) {}

    // A place for one more poll of `user`, none when a cap is reached.
    std::optional<Slot> try_acquire(std::string_view user);
    std::size_t waiting() const;

    // Set before the server starts; read-only afterwards.
    PollLimits limits;

private:
    void release(const std::string& user);
    mutable std::mutex mu_;
    std::size_t total_ = 0;
    std::map<std::string, std::size_t, std::less<>> per_user_;
};

// The numbers of (user, scope) pairs as waiting polls last read them, each with the
// notifier generation read before its query started: a query that started after
// generation g had been signalled sees every change committed before g. A signal wakes
// every waiting poll; with this, the polls that watch the same scope for the same user
// make one query per generation between them instead of one each.
class ScopeRevCache {
public:
    using Query = std::function<repo::RepoResult<std::int64_t>()>;
    // The number for (user, scope) as of generation `needed` or later; `current` is the
    // generation now (read by the caller before calling), `query` the store's lookup.
    // Errors are not kept.
    repo::RepoResult<std::int64_t> get(std::string_view user, std::string_view scope, std::uint64_t needed,
                                       std::uint64_t current, const Query& query);

private:
    struct Entry {
        std::mutex mu;  // held during the query, so concurrent polls wait for one answer
        bool valid = false;
        std::uint64_t generation = 0;
        std::int64_t rev = 0;
    };
    // Bounded: when full it starts afresh (entries are only a saving).
    static constexpr std::size_t kMaxEntries = 4096;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>, std::less<>> entries_;
};

// The 426 answer for any schema but the server's, none for the server's.
std::optional<httplib::Response> check_schema(std::int64_t schema);

// POST /api/sync/push: PushRequest -> PushResponse; wakes the waiting polls when a change
// was accepted.
httplib::Response push(ServerState& state, const httplib::Request& req);
// POST /api/sync/changes: ChangesRequest -> ChangesResponse.
httplib::Response changes(ServerState& state, const httplib::Request& req);
// GET /api/sync/notify?scopes=a,b&cursors=1,2 -> NotifyResponse, once a scope moved past
// its cursor or the wait ended. With the client's connection, a poll whose client has
// closed it ends early.
httplib::Response notify(ServerState& state, const httplib::Request& req);
httplib::Response notify(ServerState& state, const httplib::Request& req, httplib::Connection* conn);

}  // namespace pixoraserver::server::handlers::sync
