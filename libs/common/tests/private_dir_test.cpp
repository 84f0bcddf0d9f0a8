#include "common/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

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
