#pragma once
// Push, pull and the notify long poll.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <httplib/request.hpp>
#include <httplib/response.hpp>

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

// The 426 answer for any schema but the server's, none for the server's.
std::optional<httplib::Response> check_schema(std::int64_t schema);

// POST /api/sync/push: PushRequest -> PushResponse; wakes the waiting polls when a change
// was accepted.
httplib::Response push(ServerState& state, const httplib::Request& req);
// POST /api/sync/changes: ChangesRequest -> ChangesResponse.
httplib::Response changes(ServerState& state, const httplib::Request& req);
// GET /api/sync/notify?scopes=a,b&cursors=1,2 -> NotifyResponse, once a scope moved past
// its cursor or the wait ended.
httplib::Response notify(ServerState& state, const httplib::Request& req);

}  // namespace pixoraserver::server::handlers::sync
