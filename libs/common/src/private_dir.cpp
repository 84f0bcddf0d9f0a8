#include "common/private_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace common {

namespace fs = std::filesystem;

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(fmt::format("cannot stat {}: {}", dir.string(), std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} is owned by another user", dir.string()));
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    return {};
}

std::expected<fs::path, std::string> resolve_private_temp_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        fs::path dir = fs::path(xdg) / "pixora";
        if (ensure_private_dir(dir)) return dir;
    }
    const char* tmp = std::getenv("TMPDIR");
    const char* base = (tmp && *tmp) ? tmp : "/tmp";
    // One stable directory per user, so processes do not leave a fresh one behind each run.
    // A name taken by someone else (another owner, a symlink) falls back to a unique one.
    fs::path stable = fmt::format("{}/pixora-{}", base, ::geteuid());
    if (ensure_private_dir(stable)) return stable;
    std::string templ = fmt::format("{}/pixora-{}-XXXXXX", base, ::geteuid());
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::unexpected(fmt::format("cannot create a private directory: {}", std::strerror(errno)));
    }
    fs::path dir(templ);
    if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

std::expected<fs::path, std::string> private_temp_dir() {
    static std::mutex mu;
    static std::expected<fs::path, std::string> cached = std::unexpected(std::string{});
    static bool made = false;
    std::lock_guard lock(mu);
    if (!made || !cached) {
        cached = resolve_private_temp_dir();
        made = true;
    }
    return cached;
}

std::expected<fs::path, std::string> private_temp_file(const std::string& prefix, const std::string& suffix) {
    auto dir = private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = *dir / fmt::format("{}{:016x}{}", prefix, rng(), suffix);
        int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return p;
        }
        if (errno != EEXIST) {
            return std::unexpected(fmt::format("cannot create {}: {}", p.string(), std::strerror(errno)));
        }
    }
    return std::unexpected(std::string("cannot find a free temporary file name"));
}

}  // namespace common
