/*
 * Creates and checks directories closed to group and others, and hands out temporary paths inside
 * them. The per-user base comes from XDG_RUNTIME_DIR, TMPDIR or /tmp and is cached. A scratch
 * directory below it is shared by reference count under one mutex: the first holder clears
 * leftovers and creates it, the last one removes it. While it is held, temporary files go there
 * instead of the base.
 */
#include "common/private_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <signal.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace common {

namespace fs = std::filesystem;

// A directory that already exists is accepted if it passes the checks below. lstat does not follow
// a symbolic link at that name, so a link fails as not being a directory.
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
    // Mode 0755 & 0077 leaves 0055, so it is reset to 0700; an owner-only mode is left as it is.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    return {};
}

namespace {

// The working directory and the home directory hold far more than a program's data (a data
// directory given as "." or as $HOME): what others may reach there is the user's to decide.
const char* shared_place(const struct stat& st) {
    // Device and inode identify a directory however its path is spelled. An unset or empty HOME
    // matches nothing.
    const auto same = [&](const char* path) {
        struct stat other {};
        return path && *path && ::stat(path, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
    };
    if (same(".")) return "the working directory";
    if (same(std::getenv("HOME"))) return "the home directory";
    return nullptr;
}

}  // namespace

// Takes access from group and others but keeps the owner and special bits: 02755 & 07700 gives
// 02700. The directory must already exist.
std::expected<void, std::string> restrict_own_dir(const fs::path& dir) {
    // Through a descriptor, so the directory checked is the one changed. A symbolic link the user
    // made in its place (the data kept on another disk) is followed, as every open of the data is.
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno)));
    // Failures are collected here instead of returned, so that every path below reaches the one
    // close.
    std::expected<void, std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out = std::unexpected(fmt::format("cannot stat {}: {}", dir.string(), std::strerror(errno)));
    } else if (st.st_uid != ::geteuid()) {
        out = std::unexpected(fmt::format("{} is owned by another user", dir.string()));
    } else if (const char* place = shared_place(st)) {
        // An error even when the mode is already private; the mode of such a place is left alone.
        out = std::unexpected(fmt::format("{} is {}", dir.string(), place));
    } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
        out = std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    ::close(fd);
    return out;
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
    // mkdtemp replaces the X characters in this buffer, so the path is built from it only
    // afterwards.
    std::string templ = fmt::format("{}/pixora-{}-XXXXXX", base, ::geteuid());
    if (::mkdtemp(templ.data()) == nullptr) {
        return std::unexpected(fmt::format("cannot create a private directory: {}", std::strerror(errno)));
    }
    fs::path dir(templ);
    if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
    return dir;
}

std::expected<fs::path, std::string> private_user_dir() {
    static std::mutex mu;
    // Starts as an error so that the first call resolves it; a failed result is likewise tried
    // again on the next call.
    static std::expected<fs::path, std::string> cached = std::unexpected(std::string{});
    static std::string cached_for;
    // Worked out again when the variables it rests on change (a process that sets its own).
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    // The NUL separates the two values: without it "a" with "b" and "ab" with an empty one would
    // share a key.
    std::string key = env("XDG_RUNTIME_DIR") + '\0' + env("TMPDIR");
    std::lock_guard lock(mu);
    if (!cached || key != cached_for) {
        cached = resolve_private_temp_dir();
        cached_for = std::move(key);
    }
    return cached;
}

namespace {

// `dir` is set from the first successful acquire until `holders` falls back to 0; `mu` guards
// both.
struct ScratchState {
    std::mutex mu;
    std::optional<fs::path> dir;
    unsigned holders = 0;
};

ScratchState& scratch_state() {
    static ScratchState s;
    return s;
}

// The pid of "<name>-<pid>", when the text is exactly that.
std::optional<pid_t> scratch_pid(std::string_view entry, std::string_view name) {
    if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '-') return std::nullopt;
    std::string_view digits = entry.substr(name.size() + 1);
    // Nine digits at most keep the sum below within a 32-bit pid. Refusing a leading zero leaves
    // one spelling per pid: for the name "job", "job-42" gives 42 and "job-042" nothing.
    if (digits.size() > 9 || digits.front() == '0') return std::nullopt;
    pid_t pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Signal 0 only tests for the process; EPERM means it exists but may not be signalled by us.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::expected<fs::path, std::string> private_temp_dir() {
    {
        auto& s = scratch_state();
        std::lock_guard lock(s.mu);
        if (s.dir) return *s.dir;
    }
    return private_user_dir();
}

std::size_t remove_stale_scratch_dirs(const fs::path& base, std::string_view name) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = scratch_pid(it->path().filename().native(), name);
        if (!pid) continue;
        // An entry with our own pid is removed too, since an earlier process may have had the same
        // number. Calling this for a scratch directory still held would therefore delete it.
        if (*pid != ::getpid() && process_exists(*pid)) continue;
        // Never follows a link out of the private directory.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        // Kept apart from `ec`, so that one failed removal neither ends the loop nor counts as
        // removed.
        std::error_code rm;
        fs::remove_all(it->path(), rm);
        if (!rm) ++removed;
    }
    return removed;
}

std::expected<ProcessScratchDir, std::string> ProcessScratchDir::acquire(std::string_view name) {
    auto& s = scratch_state();
    std::lock_guard lock(s.mu);
    // While a directory is held, later callers share it and their `name` has no effect.
    if (!s.dir) {
        // Takes the cache mutex while holding the scratch one; private_user_dir never takes them
        // the other way round.
        auto base = private_user_dir();
        if (!base) return std::unexpected(base.error());
        remove_stale_scratch_dirs(*base, name);
        fs::path dir = *base / fmt::format("{}-{}", name, ::getpid());
        if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
        s.dir = std::move(dir);
    }
    // Counted only after success, so a failed acquire leaves nothing to release.
    ++s.holders;
    ProcessScratchDir held;
    held.held_ = true;
    return held;
}

ProcessScratchDir::~ProcessScratchDir() {
    if (!held_) return;
    auto& s = scratch_state();
    std::lock_guard lock(s.mu);
    if (--s.holders > 0 || !s.dir) return;
    std::error_code ignored;
    // Removed under the lock, so a concurrent acquire waits and then makes a new directory.
    fs::remove_all(*s.dir, ignored);
    s.dir.reset();
}

fs::path ProcessScratchDir::path() const {
    auto& s = scratch_state();
    std::lock_guard lock(s.mu);
    return s.dir.value_or(fs::path());
}

std::expected<fs::path, std::string> private_temp_file(const std::string& prefix, const std::string& suffix) {
    auto dir = private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = *dir / fmt::format("{}{:016x}{}", prefix, rng(), suffix);
        // O_EXCL claims the name atomically. Only a name already taken is retried; the caller gets
        // the path of an empty, closed file.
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
