#pragma once
// The per-user private scratch directory: 0700, owned by this user, never a symlink.
// Temporary files go here and nowhere else.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// Where this process puts its temporary files: its own scratch directory while one is held (see
// ProcessScratchDir), else private_user_dir().
std::expected<std::filesystem::path, std::string> private_temp_dir();

// $XDG_RUNTIME_DIR/pixora when usable, else a fresh mkdtemp directory under $TMPDIR
// (or /tmp). Created once; the result is kept while those variables stay the same.
std::expected<std::filesystem::path, std::string> private_user_dir();

// Works the directory out afresh from the environment, without the cache.
std::expected<std::filesystem::path, std::string> resolve_private_temp_dir();

// A new unique file path inside private_temp_dir(), with the given prefix and suffix.
// The file is created empty (O_EXCL, 0600) so the name cannot be taken by anyone else.
std::expected<std::filesystem::path, std::string> private_temp_file(const std::string& prefix,
                                                                    const std::string& suffix = "");

// Checks that dir is a real directory (not a symlink) owned by us with mode 0700,
// creating it when missing.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Takes the group's and others' permissions off a directory a program keeps as its own (a data
// directory made by an older release with the caller's umask), so nothing inside can be reached
// by other accounts, whatever the modes of its files. Only the directory itself changes. One owned
// by another user, the working directory or the home directory is left as it is; that, or a
// refused change (a read-only file system), is the error, for the caller to report: the
// directory stays usable either way.
std::expected<void, std::string> restrict_own_dir(const std::filesystem::path& dir);

// A scratch directory of this process's own, "<name>-<pid>" inside private_user_dir(), so that what a
// killed process leaves behind can be told apart and removed. While one is held, private_temp_dir()
// answers it, so every temporary file of the process (libraries' included) lands there. Holders in
// one process share the directory; the last one to go removes it with its content.
class ProcessScratchDir {
public:
    // Before making the directory, removes the "<name>-<pid>" directories of processes that no longer
    // exist.
    static std::expected<ProcessScratchDir, std::string> acquire(std::string_view name);

    ProcessScratchDir(ProcessScratchDir&& o) noexcept : held_(std::exchange(o.held_, false)) {}
    ProcessScratchDir& operator=(ProcessScratchDir&&) = delete;
    ProcessScratchDir(const ProcessScratchDir&) = delete;
    ~ProcessScratchDir();

    std::filesystem::path path() const;

private:
    ProcessScratchDir() = default;
    bool held_ = false;
};

// Removes the "<name>-<pid>" directories in `base` whose process no longer exists (this process's
// own pid counts as gone: a directory under it was left by an earlier process). Answers how many.
std::size_t remove_stale_scratch_dirs(const std::filesystem::path& base, std::string_view name);

}  // namespace common
