#include "common/read_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/private_dir.hpp"

// A file's bytes whole, also past one read's buffer and with NULs; the folder that a stream would
// open and then throw on, a missing file and a pipe's end-of-file each give their own answer.
TEST(ReadWholeFile, BytesOrTheSystemsError) {
    auto dir = common::private_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    const auto base = *dir / "read-whole-file";
    std::filesystem::create_directories(base / "folder");
    std::string big(200000, 'x');
    big[7] = '\0';
    std::ofstream(base / "big", std::ios::binary) << big;
    std::ofstream(base / "empty", std::ios::binary);
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    // The pipe's writer opens, writes and closes before the read would wait for it.
    std::thread writer([&] { std::ofstream(base / "pipe") << "through a pipe"; });

    EXPECT_EQ(common::read_whole_file(base / "big"), big);
    EXPECT_EQ(common::read_whole_file(base / "empty"), "");
    EXPECT_EQ(common::read_whole_file(base / "pipe"), "through a pipe");
    writer.join();
    auto folder = common::read_whole_file(base / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::errc::is_a_directory);
    auto missing = common::read_whole_file(base / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    std::filesystem::remove_all(base);
}
