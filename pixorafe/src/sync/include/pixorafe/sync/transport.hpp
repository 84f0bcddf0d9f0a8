#pragma once
// The other side of a sync pass: a server over HTTP or the local library in-process.

#include "pixorafe/sync/sync_error.hpp"

#include "pixoraserver_types/messages.hpp"

#include <expected>
#include <memory>
#include <utility>

namespace pixorafe::sync {

using pixoraserver_types::ChangesRequest;
using pixoraserver_types::ChangesResponse;
using pixoraserver_types::PushRequest;
using pixoraserver_types::PushResponse;

// A pull that has been started and whose answer is taken later, once.
class PendingPull {
public:
    virtual ~PendingPull() = default;
    // Waits for the answer; the same as `SyncTransport::pull` would have returned.
    virtual std::expected<ChangesResponse, SyncError> answer() = 0;
};

// A push that has been started and whose answer is taken later, once.
class PendingPush {
public:
    virtual ~PendingPush() = default;
    // Waits for the answer; the same as `SyncTransport::push` would have returned.
    virtual std::expected<PushResponse, SyncError> answer() = 0;
};

// Both operations block until the answer is there. A transport keeps no state of a pass,
// so one transport serves any number of passes, one after the other.
class SyncTransport {
public:
    virtual ~SyncTransport() = default;
    // Sends the changes of one scope; the answer names each as accepted or rejected.
    virtual std::expected<PushResponse, SyncError> push(const PushRequest& request) const = 0;
    // Rows of one table of one scope above `since_rev`, ascending, at most `limit`, and
    // the table's newest revision in that scope.
    virtual std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& request) const = 0;
    // A pull whose answer is taken with `PendingPull::answer`, so that the caller can store
    // the previous page while the other side reads the next one. At most one is pending at a
    // time, and no other call is made meanwhile. By default nothing happens before `answer`,
    // which calls `pull`; a transport over a network sends the request at once.
    virtual std::unique_ptr<PendingPull> start_pull(const ChangesRequest& request) const;
    // A push whose answer is taken with `PendingPush::answer`, so that the caller can settle
    // the previous batch while the other side applies this one. The same rules as for
    // `start_pull`: one pending at a time, no other call meanwhile, and by default nothing
    // happens before `answer`, which calls `push`.
    virtual std::unique_ptr<PendingPush> start_push(const PushRequest& request) const;
};

namespace detail {
// The default pending call: `Call` of the request when the answer is asked for.
template <class Pending, class Request, auto Call>
class Deferred final : public Pending {
public:
    Deferred(const SyncTransport& transport, Request request) : transport_(transport), request_(std::move(request)) {}
    auto answer() -> decltype((std::declval<const SyncTransport&>().*Call)(std::declval<const Request&>())) override {
        return (transport_.*Call)(request_);
    }

private:
    const SyncTransport& transport_;
    Request request_;
};
using DeferredPull = Deferred<PendingPull, ChangesRequest, &SyncTransport::pull>;
using DeferredPush = Deferred<PendingPush, PushRequest, &SyncTransport::push>;
}  // namespace detail

inline std::unique_ptr<PendingPush> SyncTransport::start_push(const PushRequest& request) const {
    return std::make_unique<detail::DeferredPush>(*this, request);
}

inline std::unique_ptr<PendingPull> SyncTransport::start_pull(const ChangesRequest& request) const {
    return std::make_unique<detail::DeferredPull>(*this, request);
}

}  // namespace pixorafe::sync
