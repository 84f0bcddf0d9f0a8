#pragma once
// The other side of a sync pass: a server over HTTP or the local library in-process.

#include "pixorafe/sync/sync_error.hpp"

#include "pixoraserver_types/messages.hpp"

#include <expected>

namespace pixorafe::sync {

using pixoraserver_types::ChangesRequest;
using pixoraserver_types::ChangesResponse;
using pixoraserver_types::PushRequest;
using pixoraserver_types::PushResponse;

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
};

}  // namespace pixorafe::sync
