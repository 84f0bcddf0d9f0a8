#pragma once
// Turns taken on one replica by threads and processes alike (the App's workers and a `pixorafe`
// command on the same library): an advisory lock on a file beside the replica, one file per
// kind of work, so that work of one kind takes turns and other kinds go on.

#include <string_view>

#include "pixorafe/sync/replica/replica.hpp"

namespace pixorafe::sync::replica {

// The lock file "<replica file>-<name>.lock". A replica in memory has no other user, and
// without the file the work goes on as before, without turns.
class TurnFile {
public:
    TurnFile(Replica& r, std::string_view name);
    ~TurnFile();
    TurnFile(const TurnFile&) = delete;
    TurnFile& operator=(const TurnFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// One turn on the file, held while it lives.
class Turn {
public:
    explicit Turn(const TurnFile& file);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    int fd_ = -1;
};

}  // namespace pixorafe::sync::replica
