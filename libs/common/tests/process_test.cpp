#include "common/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string run_out(const common::process::Command& c) {
    auto out = c.output();
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? std::string(out->out.begin(), out->out.end()) : std::string();
}

TEST(Process, EnvironmentOverlayAndWorkingDirectory) {
    ::setenv("PIXORA_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("PIXORA_PROCESS_TEST_REPLACE", "old", 1);
    common::process::Command c("sh");
    c.arg("-c").arg("printf '%s|%s|%s' \"$PIXORA_PROCESS_TEST_KEEP\" \"$PIXORA_PROCESS_TEST_REPLACE\" \"$PIXORA_NEW\"");
    c.env("PIXORA_PROCESS_TEST_REPLACE", "new").env("PIXORA_NEW", "a=b");
    EXPECT_EQ(run_out(c), "kept|new|a=b");

    const auto dir = std::filesystem::temp_directory_path();
    common::process::Command pwd("pwd");
    pwd.current_dir(dir);
    EXPECT_EQ(run_out(pwd), std::filesystem::canonical(dir).string() + "\n");

    common::process::Command bad("pwd");
    bad.current_dir("/nonexistent/pixora-dir");
    EXPECT_FALSE(bad.spawn());
}

}  // namespace
