/*
 * Lets holders of the same lock file, named after the database file plus a name, take turns
 * through flock. A Turn blocks until it has the exclusive lock and releases it on destruction;
 * with no open descriptor it locks nothing.
 */
#include "pixorafe/sync/replica/turn.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace pixorafe::sync::replica {

TurnFile::TurnFile(Replica& r, std::string_view name) {
    const char* file = sqlite3_db_filename(r.conn().raw(), "main");
    if (!file || !*file) return;
    fd_ = ::open(fmt::format("{}-{}.lock", file, name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

TurnFile::~TurnFile() {
    if (fd_ >= 0) ::close(fd_);
}

Turn::Turn(const TurnFile& file) : fd_(file.fd()) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

Turn::~Turn() {
    if (fd_ >= 0) (void)::flock(fd_, LOCK_UN);
}

}  // namespace pixorafe::sync::replica
