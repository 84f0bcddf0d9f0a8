#include "common/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

TEST(PrivateDir, IsOwnedAndClosedToOthers) {
    auto dir = common::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    auto a = common::private_temp_file("x-", ".tmp");
    auto b = common::private_temp_file("x-", ".tmp");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), *dir);
    std::filesystem::remove(*a);
    std::filesystem::remove(*b);
}

TEST(PrivateDir, RefusesASymlink) {
    auto dir = common::private_temp_dir();
    ASSERT_TRUE(dir);
    auto link = *dir / "link";
    std::filesystem::remove(link);
    std::filesystem::create_directory_symlink("/tmp", link);
    auto r = common::ensure_private_dir(link);
    EXPECT_FALSE(r);
    std::filesystem::remove(link);
}

namespace {
// Resolves the private directory in a child process with the given TMPDIR and no XDG_RUNTIME_DIR.
std::string dir_in_child(const std::filesystem::path& tmpdir) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        auto d = common::resolve_private_temp_dir();
        std::string out = d ? d->string() : "ERR";
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}
}  // namespace

TEST(PrivateDir, StableAcrossProcessesAndNeverAForeignName) {
    auto base = std::filesystem::path(::testing::TempDir()) / "pd-base";
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto stable = base / ("pixora-" + std::to_string(::geteuid()));

    EXPECT_EQ(dir_in_child(base), stable.string());
    EXPECT_EQ(dir_in_child(base), stable.string());  // reused, not one more directory per run

    // The stable name taken by a symlink: a unique directory is made instead.
    std::filesystem::remove_all(stable);
    std::filesystem::create_directory_symlink("/", stable);
    auto other = dir_in_child(base);
    EXPECT_NE(other, stable.string());
    EXPECT_EQ(other.rfind(stable.string() + "-", 0), 0u) << other;
    std::filesystem::remove_all(base);
}

namespace {

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Runs `body` in a child process whose private directory lies under a fresh XDG_RUNTIME_DIR (the
// directory is cached per process); answers the child's exit status: 0, or the number of the first
// failed check.
int in_child(const std::filesystem::path& runtime, int (*body)(const std::filesystem::path& base)) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::_exit(body(runtime / "pixora"));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// A process's scratch directory is "<name>-<pid>"; a new one removes those of ended processes (what a
// killed process left) and keeps those of running ones; the last holder removes its own.
TEST(ProcessScratchDir, OwnDirectoryAndTheLeftoversOfEndedProcesses) {
    auto runtime = std::filesystem::path(::testing::TempDir()) / ("scratch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(runtime);
    std::filesystem::create_directories(runtime / "pixora");
    std::filesystem::permissions(runtime / "pixora", std::filesystem::perms::owner_all);
    const auto base = runtime / "pixora";
    const pid_t dead = dead_pid();
    auto leftover = base / ("imp-" + std::to_string(dead));
    std::filesystem::create_directories(leftover / "pixorafe-ingest-scratch");
    { std::ofstream(leftover / "pixorafe-ingest-scratch" / "a.avif") << "x"; }
    auto running = base / ("imp-" + std::to_string(::getpid()));  // this test process is still running
    std::filesystem::create_directories(running);
    for (const char* keep : {"imp-x", "imp-", "imp-012", "other-1"}) std::filesystem::create_directories(base / keep);
    const auto other_name = base / ("other-" + std::to_string(dead));
    std::filesystem::create_directories(other_name);

    int status = in_child(runtime, [](const std::filesystem::path& base) {
        auto own = base / ("imp-" + std::to_string(::getpid()));
        std::filesystem::create_directories(own / "old");  // left by an earlier process with this pid
        {
            auto held = common::ProcessScratchDir::acquire("imp");
            if (!held) return 1;
            if (held->path() != own) return 2;
            if (std::filesystem::exists(own / "old")) return 3;
            auto tmp = common::private_temp_dir();
            if (!tmp || *tmp != own) return 4;
            struct stat st {};
            if (::lstat(own.c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 5;
            {
                auto inner = common::ProcessScratchDir::acquire("imp");
                if (!inner || inner->path() != own) return 6;
                std::ofstream(own / "file") << "x";
            }
            if (!std::filesystem::exists(own / "file")) return 7;  // still held by the outer holder
        }
        if (std::filesystem::exists(own)) return 8;
        auto tmp = common::private_temp_dir();
        if (!tmp || *tmp != base) return 9;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(running));
    for (const char* keep : {"imp-x", "imp-", "imp-012", "other-1"}) EXPECT_TRUE(std::filesystem::exists(base / keep)) << keep;
    EXPECT_TRUE(std::filesystem::exists(other_name));
    std::filesystem::remove_all(runtime);
}

// A directory of the program's own loses the group's and others' bits and nothing else; one of
// another owner is left open and said so.
TEST(RestrictOwnDir, ClosesOnlyTheDirectoryItself) {
    auto base = common::private_temp_dir();
    ASSERT_TRUE(base) << base.error();
    const auto dir = *base / "restrict-own-dir";
    std::filesystem::remove_all(dir);
    struct Case {
        const char* what;
        mode_t mode;
        bool foreign;
        mode_t want;
    };
    const Case cases[] = {
        {"made under umask 022", 0755, false, 0700},
        {"group-writable", 0770, false, 0700},
        {"setgid kept", 02755, false, 02700},
        {"already private", 0700, false, 0700},
        {"another owner's", 0755, true, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && ::geteuid() != 0) continue;  // only root can give a directory away
        ASSERT_TRUE(std::filesystem::create_directory(dir));
        { std::ofstream(dir / "inside") << "x"; }
        ASSERT_EQ(::chmod((dir / "inside").c_str(), 0644), 0);
        ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        }
        auto r = common::restrict_own_dir(dir);
        EXPECT_EQ(r.has_value(), !c.foreign);
        if (c.foreign && !r) {
            EXPECT_EQ(r.error(), dir.string() + " is owned by another user");
        }
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want);
        ASSERT_EQ(::stat((dir / "inside").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        std::filesystem::remove_all(dir);
    }
    EXPECT_FALSE(common::restrict_own_dir(dir));  // gone: an error, not a crash
}

// A data directory given as "." or as the home directory is the user's own folder, holding far
// more than the program's data: it keeps the modes the user gave it, and the caller hears why.
TEST(RestrictOwnDir, LeavesTheWorkingAndTheHomeDirectoryAsTheyAre) {
    auto base = common::private_temp_dir();
    ASSERT_TRUE(base) << base.error();
    const auto dir = *base / "restrict-shared-place";
    std::filesystem::remove_all(dir);
    std::filesystem::remove(*base / "restrict-shared-link");
    ASSERT_TRUE(std::filesystem::create_directories(dir / "sub"));
    std::filesystem::create_directory_symlink(dir, *base / "restrict-shared-link");
    const auto old_cwd = std::filesystem::current_path();
    const char* old_home_env = std::getenv("HOME");
    const std::optional<std::string> old_home = old_home_env ? std::optional<std::string>(old_home_env) : std::nullopt;
    struct Case {
        const char* what;
        std::filesystem::path cwd, home, given;
        const char* place;
    };
    const Case cases[] = {
        {"the working directory as \".\"", dir, "/nonexistent", ".", "the working directory"},
        {"the working directory by its path", dir, "/nonexistent", dir, "the working directory"},
        {"the home directory", "/", dir, dir, "the home directory"},
        {"the home directory through a link", "/", dir, *base / "restrict-shared-link", "the home directory"},
        {"a folder inside the working directory", dir, "/nonexistent", dir / "sub", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir / "sub").c_str(), 0755), 0);
        std::filesystem::current_path(c.cwd);
        ::setenv("HOME", c.home.c_str(), 1);
        auto r = common::restrict_own_dir(c.given);
        std::filesystem::current_path(old_cwd);
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        if (c.place) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.given.string() + " is " + c.place);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        } else {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
    }
    if (old_home) ::setenv("HOME", old_home->c_str(), 1);
    else ::unsetenv("HOME");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(*base / "restrict-shared-link");
}
