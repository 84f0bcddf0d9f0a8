/*
 * Flushes an existing file or directory to disk through a short-lived read-only descriptor.
 */
#include "common/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

std::expected<void, std::error_code> sync_to_disk(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // The error is saved here because close may overwrite errno.
    const int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return std::unexpected(std::error_code(err, std::generic_category()));
    return {};
}

}  // namespace common
