/*
 * Checks how the data directory and the user name are chosen from environment variables. The
 * lookup reads a map instead of the process environment, so the results don't depend on the
 * machine running the tests.
 */
#include <gtest/gtest.h>

#include <map>

#include "pixorafe/app/data_dir.hpp"

namespace {

using namespace pixorafe::main;

EnvLookup env_of(std::map<std::string, std::string> vars) {
    // A missing name gives nullopt, which keeps unset apart from set but empty.
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DataDir, EnvironmentThenHomeThenWorkingDirectory) {
    EXPECT_EQ(data_dir(env_of({{"PIXORA_DATA_DIR", "/srv/lib"}, {"HOME", "/home/a"}})), "/srv/lib");
    // Set but empty still wins over HOME.
    EXPECT_EQ(data_dir(env_of({{"PIXORA_DATA_DIR", ""}, {"HOME", "/home/a"}})), "");
    EXPECT_EQ(data_dir(env_of({{"HOME", "/home/a"}})), "/home/a/.pixora");
    EXPECT_EQ(data_dir(env_of({})), ".pixora");
}

TEST(UserName, PixoraUserThenUserThenLocal) {
    EXPECT_EQ(user_name(env_of({{"PIXORA_USER", "ann"}, {"USER", "root"}})), "ann");
    EXPECT_EQ(user_name(env_of({{"PIXORA_USER", ""}, {"USER", "root"}})), "");
    // The byte 0xff never occurs in UTF-8; this value is passed over, unlike the empty one above.
    EXPECT_EQ(user_name(env_of({{"PIXORA_USER", "bad\xff"}, {"USER", "root"}})), "root");
    EXPECT_EQ(user_name(env_of({{"USER", "root"}})), "root");
    EXPECT_EQ(user_name(env_of({})), "local");
    EXPECT_EQ(user_scope(""), "user/");
    EXPECT_EQ(user_scope("ann"), "user/ann");
}

}  // namespace
