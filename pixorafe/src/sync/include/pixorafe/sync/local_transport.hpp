#pragma once
// The in-process transport: runs the library store's push and pull on the user's local
// library, so that a client without a server keeps replica and library in step with the
// same pass.

#include "pixorafe/sync/sync_error.hpp"
#include "pixorafe/sync/transport.hpp"

#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/error.hpp"

#include <string>

namespace pixorafe::sync {

class LocalTransport final : public SyncTransport {
public:
    LocalTransport(pixoraserver::repo::Db db_, std::string user_) : db(std::move(db_)), user(std::move(user_)) {}

    std::expected<PushResponse, SyncError> push(const PushRequest& request) const override;
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& request) const override;

    // The local library ("library.sqlite" in the data directory); the store opens its own
    // connection for every operation.
    pixoraserver::repo::Db db;
    // Every push and pull runs in this user's name.
    std::string user;
};

// Forbidden becomes Denied with the store's bare message; every other kind becomes Server
// with the full text. A busy or locked store is marked as passing by itself.
SyncError local_transport_error(pixoraserver::repo::RepoError e);

}  // namespace pixorafe::sync
