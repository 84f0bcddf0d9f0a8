#include "common/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
