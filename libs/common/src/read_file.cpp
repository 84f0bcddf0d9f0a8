/*
 * Reads a whole file into a string through system calls, handing back a failed call as an error
 * code. The loop runs until read reports end of file.
 */
#include "common/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/process.hpp"

namespace common {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto errno_code = [] { return std::error_code(errno, std::system_category()); };
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_code());
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_code());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string out;
    // The size only reserves memory: the file may change meanwhile, and /proc files report 0 yet
    // have content.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal came before any data was read, so trying again loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_code());
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace common
